// What a written group does once it is synced, before its callers return:
// each message queued and offered to the subscribers, the group handed to
// the replication component, retention applied and the readers woken.
#include <memory>
#include <string>

#include "broker/broker.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
namespace log = platform::log;

void Broker::committed(std::span<const Message> messages, size_t created) {
  // Published messages are made here, at their commit, while the broker is
  // certainly alive: once its writer returns, a publisher may find the
  // broker closed and destroyed.
  if (created > 0) countBus("messages", static_cast<double>(created));
  std::shared_ptr<TopicFeed> feed;
  std::shared_ptr<seglog::Log> log;
  std::shared_ptr<LogRetention> state;
  Retention retention;
  std::string name;
  {
    platform::ReadLock lock(mu_);
    // A group that finishes while the broker closes is stored; its callers
    // learn so, but there is no queue left to put it in.
    if (closed_) return;
    for (const Message& m : messages) {
      auto t = topics_.find(m.Topic->Name);
      if (t == topics_.end()) continue;  // registered before anything is written
      const TopicPtr& topic = t->second;
      if (auto q = queues_.find(topic); q != queues_.end()) {
        // A push onto a full queue drops the oldest messages to make room.
        int64_t grown = 1 - q->second->Push(QueuedMessage::Of(m, topic.get()));
        if (grown != 0) {
          if (platform::metrics::Gauge* g = queueLen(topic->Name)) g->Add(static_cast<double>(grown));
        }
      }
      publish(topic, m);
    }
    // Pattern readers get the group through their inboxes, one offer per
    // run of messages of one topic name (names that share a log through a
    // link may share a group).
    if (patterns_->Size() > 0) offerToPatterns(messages);
    // Once per group: the replication component, retention, then the
    // readers waiting for these messages. The group's messages are all of
    // one log.
    if (messages.empty()) return;
    auto t = topics_.find(messages.front().Topic->Name);
    if (t == topics_.end()) return;
    // The replication component gets the group (synced) before its
    // publishers are answered, so it need not read it back from the log.
    if (replicating_) options_.Replication->Appended(t->second, messages);
    auto r = readers_.find(t->second);
    if (r == readers_.end()) return;
    feed = r->second.feed;
    log = r->second.written.lock();
    state = r->second.applied;
    retention = retentionFor(t->second->Name);
    name = t->second->Name;
  }
  // Segments are removed with no broker lock held. The file layer stays
  // valid meanwhile: Close and DeleteTopic wait for the writer, and so for
  // this commit. The messages are stored whatever becomes of the retention
  // (a failure is written as a warning), so the group succeeds.
  if (log) {
    Error retained = applyRetention(name, retention, *log, *state);
    (void)retained;
  }
  feed->Notify();
}

void Broker::publish(const TopicPtr& topic, const Message& message) {
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    log::Debugf("no subscribers for %s", topic->Name.c_str());
    return;
  }
  log::Debugf("notifying subscribers");
  Subscribers& set = *it->second;
  // Refused offers to lossless subscribers are no drops: they catch up.
  int64_t dropped = 0;
  int64_t n = set.NotifyAll(message, &dropped);
  if (n > 0) countBus("delivered", static_cast<double>(n));
  if (dropped > 0 && metrics_) {
    log::Warnf("%lld/%lld subscribers notified", static_cast<long long>(n),
               static_cast<long long>(set.Len()));
    countBus("dropped", static_cast<double>(dropped));
  }
}

}  // namespace vantor
