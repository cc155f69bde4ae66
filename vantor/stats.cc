#include <algorithm>

#include "vantor/broker.h"

namespace vantor {

std::vector<TopicStats> Broker::Stats() {
  platform::ReadLock lock(mu_);
  std::vector<TopicStats> out;
  if (closed_) return out;
  out.reserve(topics_.size());
  for (const auto& [name, topic] : topics_) {
    TopicStats s;
    s.name = name;
    s.sequence = topic->Sequence.load(std::memory_order_relaxed);
    if (auto q = queues_.find(topic); q != queues_.end()) s.queue_length = q->second->Len();
    // Nothing removes entries from the front of a log, so a log written
    // from ID 1 keeps 1 .. Sequence.
    if (s.sequence > 0) {
      s.first_id = 1;
      s.last_id = s.sequence;
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const TopicStats& a, const TopicStats& b) { return a.name < b.name; });
  return out;
}

}  // namespace vantor
