#include "http/json.h"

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
  if (platform::ValidUTF8(payload)) {
    out += ",\"payload\":";
    AppendJSONString(out, payload);
  } else {
    out += ",\"payload_base64\":\"" + Base64(payload) + "\"";
  }
  if (m.Headers && !m.Headers->empty()) {
    // Name to value; a name given more than once to the array of its values.
    out += ",\"headers\":{";
    const MessageHeaders& hs = *m.Headers;
    bool first = true;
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
  if (!m.IdempotencyKey.empty()) {
    out += ",\"idempotency_key\":";
    AppendJSONString(out, m.IdempotencyKey);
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
