#include <algorithm>

#include "vantor/vantor.h"

namespace vantor {

std::vector<TopicStats> Vantor::Stats() {
  // Exclusive: finding a topic's log may open it.
  platform::WriteLock lock(mu_);
  std::vector<TopicStats> out;
  out.reserve(topics.size());
  for (const auto& [name, topic] : topics) {
    TopicStats s;
    s.name = name;
    s.sequence = topic->Sequence.load(std::memory_order_relaxed);
    auto q = queues.find(topic);
    // A topic without a queue was neither restored nor put to, so it has no
    // log directory, and asking for figures must not create one.
    if (q == queues.end()) {
      out.push_back(std::move(s));
      continue;
    }
    s.queue_length = q->second->Len();
    if (Result<seglog::Log*> l = logFor(topic)) {
      Result<uint64_t> first = (*l)->FirstIndex();
      Result<uint64_t> last = (*l)->LastIndex();
      if (first && last) {
        s.first_id = static_cast<int64_t>(*first);
        s.last_id = static_cast<int64_t>(*last);
      }
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const TopicStats& a, const TopicStats& b) { return a.name < b.name; });
  return out;
}

}  // namespace vantor
