#include <algorithm>

#include "broker/broker.h"

namespace vantor {

std::vector<TopicStats> Broker::Stats() {
  std::vector<std::pair<TopicPtr, TopicStats>> found;
  {
    platform::ReadLock lock(mu_);
    if (closed_) return {};
    found.reserve(topics_.size());
    for (const auto& [name, topic] : topics_) {
      TopicStats s;
      s.Name = name;
      s.Sequence = topic->Sequence.load(std::memory_order_relaxed);
      if (auto q = queues_.find(topic); q != queues_.end()) s.QueueLength = q->second->Len();
      found.emplace_back(topic, std::move(s));
    }
  }
  // The first kept ID as last recorded (at the log's open, the restore and
  // every retention that removed segments): no log is read or opened here,
  // so Stats neither waits for a stalled disk nor churns the open logs.
  std::vector<TopicStats> out;
  out.reserve(found.size());
  {
    platform::PlainLock lock(first_mu_);
    for (auto& [topic, s] : found) {
      if (s.Sequence > 0) {
        if (auto f = first_kept_.find(s.Name); f != first_kept_.end() && f->second <= s.Sequence) {
          s.FirstID = f->second;
          s.LastID = s.Sequence;
        }
      }
      if (auto b = stored_bytes_.find(s.Name); b != stored_bytes_.end()) s.Bytes = b->second;
      out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end(), [](const TopicStats& a, const TopicStats& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace vantor
