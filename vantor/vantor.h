// Vantor: an embeddable, durable publish-subscribe broker.
//
//   auto broker = vantor::NewVantor();              // restores ./logs
//   if (!broker) return fail(broker.error());
//   vantor::TopicPtr foo = (*broker)->NewTopic("foo");
//   vantor::Message m = (*broker)->NewMessage(foo, "Hello World!");
//   if (platform::Error err = (*broker)->Put(m); !err.ok()) return fail(err);
//   std::optional<vantor::Message> got = (*broker)->Get(foo);   // oldest queued
//
// Guarantees:
//   - Durability: a Put that returns success has appended the message's
//     stored record to the topic's log under LogPath and synced it to stable
//     storage. The process may end at any moment between calls without
//     losing an acknowledged message.
//   - Order: a topic's messages get consecutive IDs from 1 (NewMessage); the
//     log accepts them only in that order, and Get hands out the queued
//     messages oldest first, each once.
//   - Restore: construction rebuilds every topic found under LogPath. Its
//     sequence continues from the log's last index and its queue holds the
//     newest MaxQueueSize entries again (messages fetched before the restart
//     included: the log cannot tell which were fetched). With MaxQueueSize 0
//     (unbounded queues) the restore replays the newest
//     DefaultMaxQueueSize (1024) entries, so that start-up never reads a
//     whole long log by surprise.
//   - A full queue drops its oldest message to make room for a new one; the
//     dropped message stays in the log.
//   - Subscribers are offered each put message without the publisher ever
//     waiting; a subscriber whose channel is full misses it.
//   - One log directory has at most one open log in a broker: a topic record
//     the broker did not hand out (for example the topic carried by a
//     restored message) and topic names that resolve to one directory
//     ("x" and "../x") reach the same log, whose index check keeps it
//     consistent.
//
// Not guaranteed: two brokers (or processes) must not use one LogPath at the
// same time; nothing locks the directory.
//
// Ownership: the broker owns its topics, queues, logs and subscriber sets for
// its whole life; topics are shared with callers and messages refer to them.
//
// Thread-safety: every operation may be called from any thread. Put and
// NewTopic are serialised by the broker's lock (Put holds it across its disk
// write and sync); Get calls run side by side; NewMessage takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "seglog/log.h"
#include "vantor/metrics.h"
#include "vantor/queue.h"
#include "vantor/record.h"
#include "vantor/subscribers.h"

namespace vantor {

class Vantor {
 public:
  ~Vantor();
  Vantor(const Vantor&) = delete;
  Vantor& operator=(const Vantor&) = delete;

  // The broker's topic of that name, created (Sequence 0, Created now) if it
  // does not exist yet.
  TopicPtr NewTopic(std::string_view name) EXCLUDES(mu_);

  // A new message on `topic` with the next ID of the topic; the payload
  // bytes are shared, not copied. Nothing is stored until the message is
  // put. A null topic gives a message with ID 0 and no topic.
  Message NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload);
  Message NewMessage(const TopicPtr& topic, std::string payload);

  // Appends the message to its topic's log and syncs it, queues it and
  // offers it to the topic's subscribers. On error nothing was queued or
  // offered. The message's ID must be the next index of the topic's log, so
  // a message created and never put blocks later puts on its topic.
  platform::Error Put(const Message& message) EXCLUDES(mu_);

  // The oldest queued message of `topic`, or nothing when none is queued.
  std::optional<Message> Get(const TopicPtr& topic) EXCLUDES(mu_);

  // Subscribes `id` to `topic` and returns its channel, whose capacity is
  // the option BufferLength. Subscribing an id again returns its channel.
  std::shared_ptr<MessageChannel> Subscribe(const TopicPtr& topic, const std::string& id) EXCLUDES(mu_);
  // Removes the subscriber and closes its channel; false when it was not
  // subscribed.
  bool Unsubscribe(const TopicPtr& topic, const std::string& id) EXCLUDES(mu_);

  // The options in force.
  const Options& options() const { return options_; }
  // The broker's metric registry, or nullptr when metrics are off.
  const class Metrics* metrics() const { return metrics_.get(); }
  // Every topic, by name.
  std::vector<TopicPtr> Topics() EXCLUDES(mu_);

 private:
  friend platform::Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options);
  Vantor(Options options, std::unique_ptr<class Metrics> metrics);

  platform::Error readLogs() EXCLUDES(mu_);
  platform::Error readLog(const platform::fs::DirEntry& dir) REQUIRES(mu_);
  TopicPtr newTopic(std::string_view name) REQUIRES(mu_);
  platform::Result<seglog::Log*> logFor(const TopicPtr& topic) REQUIRES(mu_);
  void publish(const Message& message) REQUIRES(mu_);
  platform::metrics::Gauge* queueLen(const std::string& topic_name) REQUIRES_SHARED(mu_);
  void countBus(std::string_view name, double amount = 1);
  seglog::Config logConfig() const;
  void dropLog(seglog::Log* log) REQUIRES(mu_);

  platform::RWMutex mu_;
  const Options options_;
  const std::unique_ptr<class Metrics> metrics_;
  platform::fs::FileSystem& fs_;
  std::unordered_map<std::string, TopicPtr> topics GUARDED_BY(mu_);
  std::unordered_map<TopicPtr, std::unique_ptr<Queue<Message>>> queues GUARDED_BY(mu_);
  std::unordered_map<TopicPtr, seglog::Log*> logs GUARDED_BY(mu_);
  std::unordered_map<TopicPtr, std::unique_ptr<Subscribers>> subscribers GUARDED_BY(mu_);
  // The open logs, by absolute directory path: every entry of `logs` points
  // here, so one directory never has two writers.
  std::unordered_map<std::string, std::unique_ptr<seglog::Log>> logsByPath GUARDED_BY(mu_);
};

// Constructs a broker: applies the option functions in order to a copy of
// DefaultOptions (the first error is returned unchanged), creates the metric
// registry when Metrics is set, and restores every topic under LogPath,
// which must exist. Errors of the restore read "error reading logs: ...".
platform::Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options = {});

}  // namespace vantor
