/*
 * Builds JSON text by appending to a caller's string, and decodes the inside of JSON strings for
 * the parsers of request bodies. Both message forms, the owning one and the view, are reduced to
 * the same fields and written by one helper, so their output cannot drift apart. Text goes through
 * AppendJSONString, which adds the quotes and the escapes. Reading works the other way:
 * ReadJSONStringBody walks the input through a position it shares with its caller, and reports a
 * problem as a fixed message instead of throwing.
 */
#include "http/json.h"

#include <cstdint>
#include <vector>

#include "platform/escape.h"

namespace vantor::http {

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  platform::AppendEscaped(out, s, platform::kJSONString);
  out += '"';
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // The one or two bytes left are placed at the top of the 24 bits, with zeros below, and '='
    // fills the group to four characters. The single byte 'M' (0x4D) gives indexes 19 and 16, so
    // "TQ==".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The JSON of a message from its fields, appended to `out`.
void appendMessageJSON(std::string& out, int64_t id, const Time& created, std::string_view payload,
                       const MessageHeaders* headers, std::string_view idempotency_key) {
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"time\":";
  AppendJSONString(out, created.RFC3339());
  if (platform::ValidUTF8(payload)) {
    out += ",\"payload\":";
    AppendJSONString(out, payload);
  } else {
    // The Base64 alphabet has no quote, backslash or control character, so this value needs no
    // escaping.
    out += ",\"payload_base64\":\"" + Base64(payload) + "\"";
  }
  if (headers != nullptr && !headers->empty()) {
    // Name to value; a name given more than once to the array of its values.
    out += ",\"headers\":{";
    const MessageHeaders& hs = *headers;
    bool first = true;
    // Each name is written at its first occurrence, together with the values of its later ones;
    // later occurrences are skipped. Headers a=1, b=2, a=3 become {"a":["1","3"],"b":"2"}. The
    // scan is quadratic in the number of headers but needs no map and keeps the order.
    for (size_t i = 0; i < hs.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = hs[j].Name == hs[i].Name;
      if (seen) continue;
      std::vector<const std::string*> values;
      for (size_t j = i; j < hs.size(); ++j) {
        if (hs[j].Name == hs[i].Name) values.push_back(&hs[j].Value);
      }
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, hs[i].Name);
      out += ':';
      if (values.size() == 1) {
        AppendJSONString(out, *values[0]);
        continue;
      }
      out += '[';
      for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) out += ',';
        AppendJSONString(out, *values[k]);
      }
      out += ']';
    }
    out += '}';
  }
  if (!idempotency_key.empty()) {
    out += ",\"idempotency_key\":";
    AppendJSONString(out, idempotency_key);
  }
  out += '}';
}

}  // namespace

std::string MessageJSON(const Message& m) {
  std::string out;
  // A message with a null payload pointer is written like one with an empty payload.
  appendMessageJSON(out, m.ID, m.Created, m.Payload ? std::string_view(*m.Payload) : std::string_view(),
                    m.Headers.get(), m.IdempotencyKey);
  return out;
}

void AppendMessageJSON(std::string& out, const MessageView& v) {
  appendMessageJSON(out, v.ID, v.Created, v.Payload, v.Headers, v.IdempotencyKey);
}

std::string ErrorJSON(std::string_view text) {
  std::string out = "{\"error\":";
  AppendJSONString(out, text);
  out += "}\n";
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `*pos`, moved past on success.
bool hex4(std::string_view in, size_t* pos, uint32_t* out) {
  // The subtraction is unsigned, so `*pos` must not lie beyond the end of the input; the reader
  // below keeps to that.
  if (in.size() - *pos < 4) return false;
  uint32_t r = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexDigit(in[*pos + i]);
    if (h < 0) return false;
    r = r * 16 + static_cast<uint32_t>(h);
  }
  *pos += 4;
  *out = r;
  return true;
}

// Appends the UTF-8 encoding of code point `cp` (at most U+10FFFF).
void appendUTF8(std::string& out, uint32_t cp) {
  // The first byte carries the length and the top bits, each further byte six bits. U+20AC takes
  // the three-byte branch and becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

const char* ReadJSONStringBody(std::string_view in, size_t* pos, std::string& out) {
  // A reference, not a copy: hex4 advances the same position through `pos`, so the two stay in
  // step.
  size_t& p = *pos;
  while (p < in.size()) {
    auto c = static_cast<unsigned char>(in[p]);
    if (c == '"') {
      ++p;
      return nullptr;
    }
    // The byte was made unsigned above, so those from 0x80 up are not mistaken for control
    // characters. The position stays on the refused byte.
    if (c < 0x20) return "control character in a string";
    ++p;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // A backslash as the last byte leaves nothing to escape and ends as an unterminated string.
    if (p >= in.size()) break;
    char e = in[p++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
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
        if (!hex4(in, pos, &cp)) return "malformed \\u escape";
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          auto take = [&](char want) { return p < in.size() && in[p] == want && (++p, true); };
          // The order matters: each step consumes input only if the one before it succeeded, so
          // the second escape must follow the first directly.
          const bool paired = take('\\') && take('u') && hex4(in, pos, &lo);
          if (!paired || lo < 0xDC00 || lo > 0xDFFF) return "unpaired surrogate";
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return "unpaired surrogate";
        }
        appendUTF8(out, cp);
        break;
      }
      default:
        return "unknown escape";
    }
  }
  return "unterminated string";
}

}  // namespace vantor::http
