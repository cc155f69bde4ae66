/*
 * Builds stream names, subjects and message IDs from topic names by escaping each topic into one
 * token, and parses message IDs back. The parsers accept only the spelling the builders produce,
 * so equal topics and equal tokens always go together.
 */
#include "replication/names.h"

#include <charconv>

namespace vantor::jetstream {
namespace {

// The ranges are spelled out so that the result does not depend on the locale. '%', '.' and ':'
// must stay outside the set, since they mark escapes and separate the parts of subjects and
// message IDs.
bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is never written, so it is refused
}

}  // namespace

std::string TopicToken(std::string_view topic) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(topic.size());
  for (char ch : topic) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside kHex. For
    // '.', 0x2E, the two halves are 2 and 14, which gives "%2E".
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

platform::Result<std::string> TopicFromToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (kept(c)) {
      out.push_back(token[i]);
      continue;
    }
    if (c != '%') {
      return tl::unexpected(
          platform::Error::New(platform::Sprintf("invalid byte 0x%02x in subject token", c)));
    }
    // The count includes the '%' itself: in "a%2" the escape starts at 1 and leaves 2 bytes, so it
    // is refused before the digits are read.
    if (token.size() - i < 3)
      return tl::unexpected(platform::Error::New("truncated escape in subject token"));
    int hi = hexValue(token[i + 1]);
    int lo = hexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return tl::unexpected(platform::Error::New("invalid escape in subject token"));
    auto decoded = static_cast<unsigned char>(hi << 4 | lo);
    // "%41" would decode to 'A', which is written plainly. Accepting it would give one topic two
    // tokens.
    if (kept(decoded)) return tl::unexpected(platform::Error::New("needless escape in subject token"));
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

std::string SubjectFor(std::string_view subject_prefix, std::string_view topic) {
  if (subject_prefix.empty()) return TopicToken(topic);
  std::string out(subject_prefix);
  out.push_back('.');
  out += TopicToken(topic);
  return out;
}

std::string StreamFor(std::string_view stream_prefix, std::string_view topic) {
  return std::string(stream_prefix) + TopicToken(topic);
}

std::string MsgIdFor(std::string_view topic, int64_t id) {
  return TopicToken(topic) + ":" + std::to_string(id);
}

std::optional<ParsedMsgId> ParseMsgId(std::string_view msg_id) {
  // A token holds no ':', so the last colon is the separator; an earlier one stays in the token
  // part and is refused there.
  size_t colon = msg_id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = msg_id.substr(colon + 1);
  // Refuses 0, signs and leading zeros, so "017" is not a second spelling of 17.
  if (digits.empty() || digits[0] == '0' || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Catches numbers beyond int64_t as well as trailing bytes, as in "17x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  auto topic = TopicFromToken(msg_id.substr(0, colon));
  if (!topic) return std::nullopt;
  return ParsedMsgId{std::move(*topic), id};
}

}  // namespace vantor::jetstream
