/*
 * Builds JSON text by appending to strings, with all free text going through AppendJSONString so
 * that quoting is done in one place. MessageJSON picks between text and Base64 by checking the
 * payload's UTF-8.
 */
#include "http/json.h"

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
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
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
  // One or two bytes are left over. The single byte 0x4D becomes 0x4D0000, whose top two groups
  // are 19 and 16, giving "TQ==".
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
  // A null payload is written as an empty string, like an empty one.
  std::string_view payload = m.Payload ? std::string_view(*m.Payload) : std::string_view();
  if (platform::ValidUTF8(payload)) {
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
