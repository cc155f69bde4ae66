// What a topic's consumers are, read from their files: for listing the
// consumers a broker has not opened (GET /topics/{t}/consumers) and for the
// command-line tool, which reads a log path with no broker. Nothing here
// writes: an acknowledging consumer's state is parsed, never replaced, and
// a damaged file is reported as an error naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/result.h"
#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"
#include "vantor/time.h"

namespace vantor {

struct ConsumerView {
  std::string name;
  AckMode kind = AckMode::kOffset;
  // The offset consumer's committed position (0: nothing committed).
  int64_t committed = 0;
  // floor, next, pending, the counters and the lag; an offset consumer's
  // floor and next are both the ID after its committed position.
  AckConsumerInfo info;
  // The acknowledging consumer's pending messages, in ID order.
  std::vector<PendingMessage> pending;
};

// The consumers whose files a topic directory listing holds, by name, each
// once: NAME.consumer is an offset consumer, NAME.ackq an acknowledging one
// (temporary files and anything not a regular file are left out).
std::vector<std::pair<std::string, AckMode>> ConsumerFiles(
    const std::vector<platform::fs::DirEntry>& entries);

// The stored time of a message, for the lag in seconds; an unset time when
// it is not known.
using CreatedAt = std::function<platform::Result<Time>(int64_t id)>;

// Sets the view's lag from its floor and next: the messages not yet
// acknowledged (pending ones and those after `next` up to `last`) and the
// seconds since the oldest of them was stored.
platform::Error FillLag(ConsumerView& view, int64_t last, const CreatedAt& created);

// Reads consumer `name` of kind `kind` from the topic directory `dir`, whose
// log keeps IDs `first` to `last`; nothing when it has no file. A damaged
// file is an error naming it ("damaged consumer position <path>: ...",
// "damaged consumer state <path>: ...").
platform::Result<std::optional<ConsumerView>> InspectConsumer(platform::fs::FileSystem& fs,
                                                              const std::string& dir, const std::string& name,
                                                              AckMode kind, int64_t first, int64_t last,
                                                              const CreatedAt& created);

// The view as one JSON object, as GET /topics/{t}/consumers and the tool's
// --json write it: name, kind ("offset" or "explicit"), committed (offset
// consumers), floor, next, pending, redeliveries, dead_lettered,
// terminated, lag_messages, lag_seconds, and with `with_pending` an
// acknowledging consumer's "pending_messages" (id, deliveries, deadline,
// held, reason when there is one).
std::string ConsumerViewJSON(const ConsumerView& view, bool with_pending);

}  // namespace vantor
