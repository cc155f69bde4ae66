#include "broker/duplicate_window.h"

#include <limits>
#include <utility>

namespace vantor {

namespace {

// Nanoseconds since 1970, saturated (times far from now only need to
// compare as old).
__int128 nanosOf(Time t) { return static_cast<__int128>(t.Seconds()) * 1000000000 + t.Nanos(); }

}  // namespace

DuplicateWindow::DuplicateWindow(std::chrono::nanoseconds span, int64_t messages)
    : span_(span), messages_(messages < 1 ? 1 : messages) {}

bool DuplicateWindow::Recent(Time created, Time now) const {
  return nanosOf(now) - nanosOf(created) <= static_cast<__int128>(span_.count());
}

std::optional<int64_t> DuplicateWindow::Find(std::string_view key, int64_t last_id, Time now) {
  Expire(last_id, now);
  auto it = ids_.find(key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void DuplicateWindow::Add(std::string key, int64_t id, Time created) {
  if (auto it = ids_.find(key); it != ids_.end()) ids_.erase(it);
  order_.push_back(Entry{std::move(key), id, created});
  ids_.emplace(order_.back().key, id);
}

void DuplicateWindow::Expire(int64_t last_id, Time now) {
  // An entry leaves once `messages_` newer IDs exist or it grew too old;
  // entries are in ID order, and (created by one writer) nearly in time
  // order too, so looking at the oldest suffices.
  while (!order_.empty()) {
    const Entry& e = order_.front();
    bool counted_out = last_id - e.id >= messages_;
    if (!counted_out && Recent(e.created, now)) break;
    if (auto it = ids_.find(e.key); it != ids_.end() && it->second == e.id) ids_.erase(it);
    order_.pop_front();
  }
}

}  // namespace vantor
