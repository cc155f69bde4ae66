// DuplicateWindow: the idempotency keys of a topic's newest publishes, by
// which a publish that repeats a key is told from a new message. Internal
// to the broker; each topic's writer holds one.
//
// A key counts as seen while its message is among the topic's newest
// `messages` IDs and was created no longer than `span` ago, so the memory
// stays bounded by `messages` entries whatever the publish rate. The window
// is kept in memory only: after a restart the writer rebuilds it from the
// newest `messages` entries of the log (see TopicWriter), by the same rule,
// so a retry is caught the same way before and after.
//
// Thread-safety: none; its writer uses it only while it writes a group.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantor/time.h"

namespace vantor {

class DuplicateWindow {
 public:
  DuplicateWindow(std::chrono::nanoseconds span, int64_t messages);

  // The ID stored under `key`, if that message is still within the window
  // when the topic's last ID is `last_id` and the time `now`.
  std::optional<int64_t> Find(std::string_view key, int64_t last_id, Time now);
  // Notes that message `id`, created at `created`, was stored under `key`
  // (IDs come in ascending order).
  void Add(std::string key, int64_t id, Time created);
  // Drops what is no longer within the window.
  void Expire(int64_t last_id, Time now);

  size_t Size() const { return order_.size(); }
  int64_t Messages() const { return messages_; }
  // Whether `created` is recent enough to be within the window at `now`.
  bool Recent(Time created, Time now) const;

 private:
  struct Entry {
    std::string key;
    int64_t id;
    Time created;
  };
  const std::chrono::nanoseconds span_;
  const int64_t messages_;
  std::deque<Entry> order_;  // ascending IDs
  // Each key's entry in `order_` (whose key the view points into; a deque
  // keeps its elements in place as its ends grow and shrink).
  std::unordered_map<std::string_view, int64_t> ids_;
};

}  // namespace vantor
