// PositionHolder: a reader of topics that keeps positions of its own (a
// durable consumer over a subject pattern, say), which retention that
// spares unread messages must ask before it removes a segment. Internal to
// the broker: a holder registers with Broker::AddPositionHolder; the broker
// asks it, and it never calls into the broker from these calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantor {

class PositionHolder {
 public:
  virtual ~PositionHolder() = default;
  // The lowest ID of `topic` the holder still needs (the next one it has
  // not finished with); nothing when it holds no position on the topic.
  // Called with no broker lock held, from a writer's commit or SetRetention.
  virtual std::optional<int64_t> RetainFrom(const std::string& topic) = 0;
  // The holder's name in warnings and metrics, e.g. "pattern consumer p".
  virtual std::string HolderName() const = 0;
};

}  // namespace vantor
