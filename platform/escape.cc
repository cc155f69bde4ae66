#include "platform/escape.h"

namespace vantor::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes of a well-formed sequence starting with `lead`: how many there
// are (0 when `lead` starts none) and the range the second one lies in (the
// others lie in 0x80..0xBF). The ranges leave out overlong forms, surrogates
// and code points above U+10FFFF.
struct Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead leadOf(unsigned char c) {
  Lead l;
  if (c < 0x80) {
    l.len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    l.len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.len = 3;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.len = 4;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// How many bytes at the start of `s` (not empty) begin a well-formed
// sequence: all of it when the sequence is complete, else at least 1.
size_t wellFormedPrefix(std::string_view s, const Lead& l) {
  size_t good = 1;
  while (good < l.len && good < s.size()) {
    auto b = static_cast<unsigned char>(s[good]);
    if (good == 1 ? (b < l.lo || b > l.hi) : (b < 0x80 || b > 0xBF)) break;
    ++good;
  }
  return good;
}

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// An ASCII control (below 0x20, or DEL) in `style`.
void appendControl(std::string& out, unsigned char c, const EscapeStyle& style) {
  // The letters of \a \b \t \n \v \f \r, for the controls 0x07..0x0D.
  static constexpr char kLetters[] = "abtnvfr";
  if (c >= 0x07 && c <= 0x0D && style.named.find(static_cast<char>(c)) != std::string_view::npos) {
    out += '\\';
    out += kLetters[c - 0x07];
    return;
  }
  switch (style.control) {
    case EscapeStyle::Control::kCopy:
      out += static_cast<char>(c);
      break;
    case EscapeStyle::Control::kUnicode:
      appendHex(out, "\\u00", c);
      break;
    case EscapeStyle::Control::kHex:
      appendHex(out, "\\x", c);
      break;
  }
}

}  // namespace

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  Lead l = leadOf(static_cast<unsigned char>(s[0]));
  if (l.len == 0) return 0;
  return wellFormedPrefix(s, l) == l.len ? l.len : 0;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = UTF8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void AppendEscaped(std::string& out, std::string_view s, const EscapeStyle& style) {
  while (!s.empty()) {
    // A run of printable ASCII that needs no escape is copied at once.
    size_t plain = 0;
    while (plain < s.size()) {
      auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7F || b == '\\' || (b == '"' && style.quote)) break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.data(), plain);
      s.remove_prefix(plain);
      continue;
    }
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"' && style.quote) {
        out += "\\\"";
      } else if (c < 0x20 || c == 0x7F) {
        appendControl(out, c, style);
      } else {
        out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    Lead l = leadOf(c);
    size_t good = l.len == 0 ? 1 : wellFormedPrefix(s, l);
    if (l.len > 0 && good == l.len) {
      auto second = static_cast<unsigned char>(s[1]);
      if (style.c1 && c == 0xC2 && second <= 0x9F) {
        appendHex(out, "\\u00", second);
      } else {
        out.append(s.substr(0, good));
      }
      s.remove_prefix(good);
      continue;
    }
    switch (style.invalid) {
      case EscapeStyle::Invalid::kCopy:
        out += static_cast<char>(c);
        break;
      case EscapeStyle::Invalid::kEscapedReplacement:
        out += "\\ufffd";
        break;
      case EscapeStyle::Invalid::kHex:
        appendHex(out, "\\x", c);
        break;
      case EscapeStyle::Invalid::kReplacement:
        out += "\xEF\xBF\xBD";
        s.remove_prefix(good);
        continue;
    }
    s.remove_prefix(1);
  }
}

std::string Escaped(std::string_view s, const EscapeStyle& style) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, style);
  return out;
}

std::string Quoted(std::string_view s, const EscapeStyle& style) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, style);
  out += '"';
  return out;
}

}  // namespace vantor::platform
