/*
 * Turns JSON text into a tree of values by recursive descent, and decodes padded base64. ParseJSON
 * runs a Parser over a view of the text: value() looks at the first byte and hands over to object,
 * array, string or number, and the first two call value() again for what they hold. They share one
 * cursor, i_, and each reader that succeeds leaves it just past what it read. The first error goes
 * up through every level, so a caller gets a whole tree or an error, not part of a tree.
 */
#include "cli/json_reader.h"

#include <charconv>

#include "platform/error.h"

namespace vantor::client {

using platform::Error;
using platform::Result;

// Only objects have names, so a value of another kind gives null too. The pointer is into this
// value's own items and lives no longer than they do.
const JSONValue* JSONValue::Get(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &items[i];
  }
  return nullptr;
}

// Reads the number as written and must use up all its text: "12" gives 12, while "1.0" and "1e3"
// stop at the '.' or the 'e' and give nothing, as does a number out of range.
std::optional<int64_t> JSONValue::Int() const {
  if (kind != Kind::kNumber) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
  if (ec != std::errc() || p != str.data() + str.size()) return std::nullopt;
  return v;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JSONValue> Document() {
    JSONValue v;
    if (Error err = value(v, 0); !err.ok()) return err;
    space();
    // Trailing white space is skipped first, so "1 " passes and "1 2" fails at byte 2.
    if (i_ != s_.size()) return fail("text after the value");
    return v;
  }

 private:
  // The offset is where the cursor stands, which can be past the byte at fault: an unknown escape
  // has already been stepped over.
  Error fail(const std::string& what) const {
    return Error::New("malformed JSON at byte " + std::to_string(i_) + ": " + what);
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // The cursor moves only on a match, so value() can try one word after another. What follows the
  // word is left to the caller: "truex" fails in Document as text after the value.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Error value(JSONValue& v, int depth) {
    // Bounds the recursion, and so the stack that nested input can use. The outermost value has
    // depth 0: 65 nested arrays parse when the innermost is empty, but an element in it would have
    // depth 65 and fail.
    if (depth > 64) return fail("nested too deep");
    space();
    if (i_ >= s_.size()) return fail("a value was due");
    // Set after the white space is skipped, and the end before any that follows: " 12 " has the
    // span 1 to 3.
    v.begin = i_;
    char c = s_[i_];
    Error err;
    if (c == '{') {
      err = object(v, depth);
    } else if (c == '[') {
      err = array(v, depth);
    } else if (c == '"') {
      v.kind = JSONValue::Kind::kString;
      err = string(v.str);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      err = number(v);
    } else if (literal("true")) {
      v.kind = JSONValue::Kind::kBool;
      v.boolean = true;
    } else if (literal("false")) {
      v.kind = JSONValue::Kind::kBool;
    } else if (literal("null")) {
      v.kind = JSONValue::Kind::kNull;
    } else {
      return fail("not a value");
    }
    if (!err.ok()) return err;
    v.end = i_;
    return Error();
  }

  Error object(JSONValue& v, int depth) {
    v.kind = JSONValue::Kind::kObject;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Error();
    }
    for (;;) {
      space();
      // Also reached after a comma, so "{\"a\":1,}" is refused here.
      if (i_ >= s_.size() || s_[i_] != '"') return fail("a member name was due");
      std::string name;
      if (Error err = string(name); !err.ok()) return err;
      space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("':' was due");
      ++i_;
      JSONValue member;
      if (Error err = value(member, depth + 1); !err.ok()) return err;
      // Name and value are added together, once the value has parsed, which keeps the two lists in
      // step for Get. Duplicate names are all kept.
      v.names.push_back(std::move(name));
      v.items.push_back(std::move(member));
      space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return Error();
      }
      return fail("',' or '}' was due");
    }
  }

  Error array(JSONValue& v, int depth) {
    v.kind = JSONValue::Kind::kArray;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Error();
    }
    for (;;) {
      JSONValue item;
      // After a comma a value must follow: in "[1,]" value() meets the ']' and fails.
      if (Error err = value(item, depth + 1); !err.ok()) return err;
      v.items.push_back(std::move(item));
      space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Error();
      }
      return fail("',' or ']' was due");
    }
  }

  // Checks the grammar and keeps the text unconverted, so no digits are lost and Int can decide
  // later whether it fits.
  Error number(JSONValue& v) {
    v.kind = JSONValue::Kind::kNumber;
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: "012" ends as a number after the 0, and the caller then fails
    // on the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("a digit was due");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("a digit was due");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("a digit was due");
    }
    v.str = std::string(s_.substr(start, i_ - start));
    return Error();
  }

  // Takes a code point that string() has already cleared of surrogates. U+20AC takes the
  // three-byte form: e2, 82, ac.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Moves the cursor past the four digits only when all are valid.
  bool hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + static_cast<size_t>(k)];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i_ += 4;
    *out = v;
    return true;
  }

  // The length of the UTF-8 sequence at s_[i_], 0 when it is not one.
  size_t utf8Length() const {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short by the end
    // of the text fails without a check of its own.
    auto b = [&](size_t k) { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u; };
    unsigned c = b(0);
    auto cont = [&](size_t k) { return (b(k) & 0xc0) == 0x80; };
    if (c < 0x80) return 1;
    // The bytes c0 and c1 could only start overlong forms; they and stray continuation bytes fall
    // through to 0.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      // Refuses overlong forms after e0, and on the next line the surrogates U+D800 to U+DFFF
      // after ed.
      if (c == 0xe0 && b(1) < 0xa0) return 0;
      if (c == 0xed && b(1) > 0x9f) return 0;
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // Refuses overlong forms after f0, and on the next line code points above U+10FFFF after f4.
      if (c == 0xf0 && b(1) < 0x90) return 0;
      if (c == 0xf4 && b(1) > 0x8f) return 0;
      return 4;
    }
    return 0;
  }

  // Reads member names as well as string values; the cursor must be on the opening quote.
  Error string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return fail("an unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c < 0x20) return fail("a control byte in a string");
      if (c != '\\') {
        size_t n = utf8Length();
        if (n == 0) return fail("a string that is not UTF-8");
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (++i_ >= s_.size()) return fail("an unterminated escape");
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return fail("a malformed \\u escape");
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("a lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo = 0;
            if (s_.substr(i_, 2) != "\\u") return fail("a lone high surrogate");
            i_ += 2;
            if (!hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return fail("a lone high surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<JSONValue> ParseJSON(std::string_view text) { return Parser(text).Document(); }

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int a = val(text[i]), b = val(text[i + 1]);
    // Padding counts only at the end of the last group; an '=' anywhere else gets -1 from val and
    // refuses the text.
    int pad = last && text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    int c = pad >= 2 ? 0 : val(text[i + 2]);
    int d = pad >= 1 ? 0 : val(text[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) return std::nullopt;
    // Four 6-bit values make 24 bits, or three bytes, less one for each pad. "QQ==" gives 16, 16,
    // 0, 0, so v is 0x410000 and only the byte 0x41, "A", is written.
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace vantor::client
