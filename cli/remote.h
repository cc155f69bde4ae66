// The tool's commands against a running `vantor serve`, over its HTTP
// routes: the topic list, a replay of a topic's log, publishing lines in
// batches, and following a topic's event stream across reconnects.
//
// Thread-safety: plain functions over a Client, which one thread uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/http_client.h"
#include "platform/error.h"
#include "platform/result.h"

namespace vantor::client {

// A message as the server writes it: {"id":N,"time":"...","payload":"..."}
// (or "payload_base64"), with `json` the object's text as sent.
struct RemoteMessage {
  int64_t id = 0;
  std::string time;
  std::string payload;
  std::string topic;  // when the server names it (readers over a pattern)
  std::string json;
};
platform::Result<RemoteMessage> ReadMessage(const struct JSONValue& v, std::string_view source);

// A topic name (or pattern) as one path segment: bytes outside
// [A-Za-z0-9._~-] percent-encoded.
std::string PathSegment(std::string_view name);

struct RemoteTopic {
  std::string name;
  int64_t first_id = 0;
  int64_t last_id = 0;
  int64_t queue_length = 0;
  std::string json;  // the object as sent
};
platform::Result<std::vector<RemoteTopic>> ListTopics(Client& c);

// Reads `topic` from message `from` on, at most `limit` messages, a page
// at a time, calling `each` in ID order until it returns false.
platform::Error Replay(Client& c, const std::string& topic, int64_t from, uint64_t limit,
                       const std::function<bool(const RemoteMessage&)>& each);

// Publishes `lines` as one batch of messages (a line each). `ids` holds the
// IDs of what was stored, also when `error` says the rest was not;
// `not_replicated` says the server stored them without the replica's
// confirmation.
struct PublishResult {
  std::vector<int64_t> ids;
  platform::Error error;
  bool not_replicated = false;
};
PublishResult PublishLines(Client& c, const std::string& topic, const std::vector<std::string_view>& lines);
// The largest batch body sent at once (a server's default body bound);
// a bigger batch is sent in parts, and a refusal as too large halves it.
inline constexpr size_t kMaxBatchBody = 1 << 20;
inline constexpr size_t kMaxBatchLines = 10000;

// Reads a text/event-stream body fed in any pieces into events.
class EventStreamReader {
 public:
  struct Event {
    std::string id;  // the last event ID, kept across events as a browser keeps it
    std::string data;
    bool has_data = false;  // false for a block that only sets the ID
  };
  // Takes the next bytes and calls `on_event` for each event they end (a
  // block with data, or one that sets the ID without data, as the pattern
  // stream sends its positions); fails on a line over the bound (a message
  // is at most a few MiB).
  platform::Error Feed(std::string_view bytes, const std::function<bool(const Event&)>& on_event, bool* stop);

 private:
  std::string line_;
  Event ev_;
  bool has_data_ = false;
  bool has_id_ = false;
  static constexpr size_t kMaxLine = 64 << 20;
};

// A durable consumer of a topic as the server describes it.
struct RemoteConsumer {
  std::string name;
  std::string kind;  // "offset" or "explicit"
  int64_t next = 0;  // the next message it is given
  int64_t pending = 0;
  int64_t lag_messages = 0;
  std::string json;  // the object as sent
};
platform::Result<std::vector<RemoteConsumer>> ListConsumers(Client& c, const std::string& topic);

// Moves consumer `name` of `topic` so that message `id` is the next it is
// given (its pending deliveries dropped).
platform::Error SeekConsumer(Client& c, const std::string& topic, const std::string& name, int64_t id);

// Follows `topic` live from message `from` on (1 for the whole log),
// calling `each` for every message in order. When the connection drops
// (the server restarts, say) it warns through `warn` and reconnects,
// resuming after the last message seen (Last-Event-ID), so that nothing is
// missed or repeated; it retries until `each` returns false. Fails at once
// when the first connection fails, or on an answer that retrying cannot
// mend (401, 404, 400).
platform::Error Follow(Client& c, const std::string& topic, int64_t from,
                       const std::function<bool(const RemoteMessage&)>& each,
                       const std::function<void(const std::string&)>& warn);

// Where a stream over a pattern starts: at the messages stored from now
// on, at each matching topic's first kept message, or right after the
// positions given (topics without one at their first kept message).
enum class PatternFrom { kNow, kStart, kAfter };

// A pattern stream's position, "p1;<id>:<topic>;..." (names %XX-escaped
// but for letters, digits, '.', '_' and '-'), read and written.
std::string EncodePositions(const std::map<std::string, int64_t>& positions);
std::optional<std::map<std::string, int64_t>> DecodePositions(std::string_view token);
// The longest position sent back as Last-Event-ID: the server's header
// section must hold it.
inline constexpr size_t kMaxPositionToken = 8 * 1024;

// Follows every topic matching `pattern` live, calling `each` for every
// message (its `topic` set), in ID order within a topic. It keeps the last
// ID of each topic, taken from the messages and from the positions the
// stream sends; after a dropped connection it reconnects with those as
// Last-Event-ID, so that no topic misses or repeats a message (the server
// may send some again; they are dropped here). Where the positions are too
// many for a header it resumes from each topic's start, dropping what was
// already had. Errors as for Follow.
platform::Error FollowPattern(Client& c, const std::string& pattern, PatternFrom from,
                              std::map<std::string, int64_t> after,
                              const std::function<bool(const RemoteMessage&)>& each,
                              const std::function<void(const std::string&)>& warn);

}  // namespace vantor::client
