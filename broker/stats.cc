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
  // The first kept ID is the log's (retention moves it); read without the
  // broker's lock, which Read takes itself.
  std::vector<TopicStats> out;
  out.reserve(found.size());
  for (auto& [topic, s] : found) {
    if (s.Sequence > 0) {
      Result<std::vector<Message>> first = Read(topic, 0, 1);
      if (first && !first->empty()) {
        s.FirstID = first->front().ID;
        s.LastID = s.Sequence;
      }
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const TopicStats& a, const TopicStats& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace vantor
