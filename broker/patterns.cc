// What the broker does for the readers over patterns: offering each
// committed group to the inboxes of the patterns its topic matches, and
// handing those readers the feeds of the topics they follow.
#include <algorithm>

#include "broker/broker.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

void Broker::offerToPatterns(std::span<const Message> messages) {
  size_t start = 0;
  while (start < messages.size()) {
    const std::string& name = messages[start].Topic->Name;
    size_t end = start + 1;
    while (end < messages.size() && messages[end].Topic->Name == name) ++end;
    if (auto t = topics_.find(name); t != topics_.end()) {
      patterns_->Offer(t->second, messages.subspan(start, end - start));
    }
    start = end;
  }
}

size_t Broker::PatternInboxCapacity() const {
  // A pattern reader follows many topics through one inbox, so it holds
  // several channels' worth before it falls back to reading the logs.
  return static_cast<size_t>(std::max<int64_t>(options_.BufferLength, 1)) * 16;
}

bool Broker::IsCurrentTopic(const TopicPtr& topic) {
  platform::ReadLock lock(mu_);
  if (closed_ || !topic) return false;
  auto it = topics_.find(topic->Name);
  return it != topics_.end() && it->second == topic;
}

Result<std::shared_ptr<TopicFeed>> Broker::PatternFeed(const TopicPtr& topic) {
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto it = topics_.find(topic->Name);
    if (it == topics_.end() || it->second != topic || deleting_.count(topic->Name) != 0) {
      return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
    }
    // A record nothing was created on, and with no log restored, has nothing
    // stored: it is followed without opening (and so making) its log.
    if (topic->Sequence.load(std::memory_order_acquire) == 0 && writers_.count(topic) == 0) return nullptr;
  }
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  if ((*feed)->topic() != topic) return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
  return feed;
}

}  // namespace vantor
