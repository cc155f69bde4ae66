#include "http/json.h"

#include <cstdio>

namespace vantor::http {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8Len(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8Len(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    size_t n = utf8Len(s);
    if (n == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (n > 1) {
      out.append(s.substr(0, n));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string MessageJSON(const Message& m) {
  std::string out = "{\"id\":" + std::to_string(m.ID) + ",\"time\":";
  AppendJSONString(out, m.Created.RFC3339());
  std::string_view payload = m.Payload ? std::string_view(*m.Payload) : std::string_view();
  if (ValidUTF8(payload)) {
    out += ",\"payload\":";
    AppendJSONString(out, payload);
  } else {
    out += ",\"payload_base64\":\"" + Base64(payload) + "\"";
  }
  out += '}';
  return out;
}

std::string ErrorJSON(std::string_view text) {
  std::string out = "{\"error\":";
  AppendJSONString(out, text);
  out += "}\n";
  return out;
}

}  // namespace vantor::http
