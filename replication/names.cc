/*
 * Turns topic names into the subjects, stream and consumer names and message IDs used with NATS,
 * and reads message IDs back. Names are built on appendToken, which escapes byte by byte;
 * TopicFromToken is the strict inverse of its '~' form, while bounded shortens stream and consumer
 * names in a way that cannot be undone. The results name things that live on the server, so a
 * change in output makes a broker look for other streams and consumers. The last part masks user
 * information in text meant for people.
 */
#include "replication/names.h"

#include <charconv>
#include <vector>

#include "platform/error.h"

namespace vantor::jetstream {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ranges rather than isalnum, so the answer does not vary with the locale.
bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is never written, so it is refused
}

void appendToken(std::string& out, std::string_view s, char escape) {
  for (char ch : s) {
    // The cast keeps bytes from 0x80 up positive: 0xC3 as a signed char would give a negative
    // index into kHex. As it is, 0xC3 becomes the escape byte, 'C' and '3'.
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back(escape);
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    // Unsigned overflow wraps modulo 2^64, which the hash relies on.
    h *= 1099511628211ull;
  }
  return h;
}

// `name` itself when short enough, else its first bytes (never cutting an
// escape in two), "~~" and the hash of the whole.
std::string bounded(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  // Taken before the cut, so that long names which differ only in their tails still end
  // differently.
  const uint64_t h = fnv1a(name);
  // 18 is "~~" plus 16 hex digits: 182 bytes stay and the result has 200, or 199 or 198 when an
  // escape at the cut is dropped.
  size_t keep = kMaxNameBytes - 18;
  // An escape is '~' and two digits: do not end inside one.
  if (name[keep - 1] == '~') {
    keep -= 1;
  } else if (name[keep - 2] == '~') {
    keep -= 2;
  }
  name.resize(keep);
  name += "~~";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(h >> shift) & 0xF]);
  return name;
}

}  // namespace

std::string TopicToken(std::string_view topic) {
  std::string out;
  out.reserve(topic.size());
  appendToken(out, topic, '~');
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
    if (c != '~') {
      return tl::unexpected(
          platform::Error::New(platform::Sprintf("invalid byte 0x%02x in subject token", c)));
    }
    // The count includes the '~': in "a~2" it stands at 1 and 2 bytes are left, so the two reads
    // below would pass the end.
    if (token.size() - i < 3)
      return tl::unexpected(platform::Error::New("truncated escape in subject token"));
    int hi = hexValue(token[i + 1]);
    int lo = hexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return tl::unexpected(platform::Error::New("invalid escape in subject token"));
    auto decoded = static_cast<unsigned char>(hi << 4 | lo);
    // "~41" is refused because 'A' is written plain; accepting both would give one topic two
    // tokens.
    if (kept(decoded)) return tl::unexpected(platform::Error::New("needless escape in subject token"));
    out.push_back(static_cast<char>(decoded));
    // The loop's own step passes the third byte of the escape.
    i += 2;
  }
  return out;
}

std::string SubjectFor(std::string_view subject_prefix, std::string_view topic) {
  std::string out(subject_prefix);
  for (size_t start = 0;;) {
    size_t dot = topic.find('.', start);
    std::string_view part = topic.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Empty only before the first part and without a prefix, since each part adds at least one
    // byte.
    if (!out.empty()) out.push_back('.');
    if (part.empty()) {
      out.push_back('~');
    } else {
      appendToken(out, part, '~');
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string StreamFor(std::string_view stream_prefix, std::string_view topic) {
  std::string out(stream_prefix);
  appendToken(out, topic, '~');
  return bounded(std::move(out));
}

std::string ConsumerFor(std::string_view consumer_prefix, std::string_view local_topic) {
  std::string out;
  appendToken(out, consumer_prefix, '~');
  out.push_back('-');
  appendToken(out, local_topic, '~');
  return bounded(std::move(out));
}

std::string LegacyStreamFor(std::string_view stream_prefix, std::string_view topic) {
  std::string out(stream_prefix);
  appendToken(out, topic, '%');
  return out;
}

std::string MsgIdFor(std::string_view topic, int64_t id) {
  return TopicToken(topic) + ":" + std::to_string(id);
}

std::optional<ParsedMsgId> ParseMsgId(std::string_view msg_id) {
  // A ':' in a topic is written "~3A", so a made ID has one colon. A stray one would land in the
  // token and be refused there.
  size_t colon = msg_id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = msg_id.substr(colon + 1);
  // Gives each ID a single spelling: "017", "0" and "-5" are refused, so a parsed ID is at least
  // 1.
  if (digits.empty() || digits[0] == '0' || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Catches both a number too large for int64_t and trailing bytes, as in "17x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  auto topic = TopicFromToken(msg_id.substr(0, colon));
  if (!topic) return std::nullopt;
  return ParsedMsgId{std::move(*topic), id};
}

namespace {

// The user information ("user:password", "token") of each URL in a
// comma-separated list, where there is one.
std::vector<std::string_view> userInfos(std::string_view urls) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= urls.size();) {
    size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    std::string_view u = urls.substr(start, comma - start);
    start = comma + 1;
    size_t scheme = u.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The authority ends at the first '/', '?' or '#'; the user
    // information is everything before its last '@'.
    size_t end = u.find_first_of("/?#", from);
    std::string_view authority = u.substr(from, end == std::string_view::npos ? end : end - from);
    size_t at = authority.rfind('@');
    // An empty user information is skipped: its search text would be a bare "@", and each '@' in
    // the text would be masked.
    if (at != std::string_view::npos && at > 0) out.push_back(authority.substr(0, at));
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) { return RedactURLIn(url, url); }

std::string RedactURLIn(std::string_view text, std::string_view url) {
  std::string out(text);
  for (std::string_view info : userInfos(url)) {
    const std::string secret = std::string(info) + "@";
    for (size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos;) {
      out.replace(pos, secret.size(), "***@");
      // Steps over the "***@" just written. With the user information "*", the search text "*@"
      // would otherwise be found in the replacement again, without end.
      pos += 4;
    }
  }
  return out;
}

}  // namespace vantor::jetstream
