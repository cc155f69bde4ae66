// The broker's construction (option functions, metrics, then the restore in
// restore.cc), its topics and their queues, and the subscriber sets. Puts
// and publishes are in publish.cc, the topic writers and the open-log limit
// in open_logs.cc, what a written group does in commit.cc, Close in close.cc.
#include <string>
#include <utility>

#include "broker/broker.h"
#include "platform/escape.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;
namespace log = platform::log;

const Error ErrClosed = Error::New("broker is closed");
const Error ErrNoIDLeft = Error::New("no message ID left on the topic");

namespace {

// The longest name a directory entry can have on the file systems we run on.
constexpr size_t kMaxNameBytes = 255;

// `s` in double quotes with backslash escapes, so that any name prints as
// one readable token.
std::string quote(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

}  // namespace

// Checks run from the top and the first match gives the reason, so an empty name never reaches the
// later tests. Length counts bytes, not characters: 128 two-byte UTF-8 characters make 256 bytes
// and are refused, while 255 bytes pass.
Error ValidTopicName(std::string_view name) {
  const char* reason = nullptr;
  if (name.empty()) {
    reason = "empty";
  } else if (name == "." || name == "..") {
    reason = "not a directory entry of its own";
  } else if (name.find('\0') != std::string_view::npos) {
    reason = "contains a NUL byte";
  } else if (name.find('/') != std::string_view::npos) {
    reason = "contains \"/\"";
  } else if (name.size() > kMaxNameBytes) {
    reason = "longer than 255 bytes";
  }
  if (reason == nullptr) return Error();
  return Error::New("invalid topic name " + quote(name) + ": " + reason);
}

// Options apply in list order over a copy of DefaultOptions, so a later one can override an
// earlier one, and the first to fail ends construction. Metrics are registered before the broker
// exists, so each later failure has to unregister them.
Result<std::unique_ptr<Broker>> NewBroker(const std::vector<Option>& option_fns, const Seams& seams) {
  Options options = DefaultOptions;
  for (const Option& option : option_fns) {
    // Calling an empty std::function would throw, so such an option is skipped.
    if (!option) continue;
    if (Error err = option(options); !err.ok()) return err;
  }
  // Tested before any metric is registered, so this return has nothing to undo.
  if (options.ReplicatedAck && !options.Replication) {
    return Error::New("replicated acknowledgements need a replication component (Options::Replication)");
  }
  std::unique_ptr<Metrics> metrics;
  if (options.Metrics) {
    Result<std::unique_ptr<Metrics>> m = NewBrokerMetrics(seams.Registry);
    if (!m) return Error::Wrap("error creating metrics", m.error());
    if (Error err = AddReaderMetrics(**m); !err.ok()) {
      (*m)->UnregisterAll();
      return Error::Wrap("error creating metrics", err);
    }
    metrics = std::move(*m);
  }
  // The options and metrics are moved away here; from now on only the broker's own members may be
  // used for them.
  std::unique_ptr<Broker> broker(new Broker(std::move(options), seams, std::move(metrics)));
  {
    platform::PlainWriteLock lock(broker->dlq_tap_->mu);
    broker->dlq_tap_->broker = broker.get();
  }
  {
    platform::PlainWriteLock lock(broker->log_tap_->mu);
    broker->log_tap_->broker = broker.get();
  }
  // Each step runs only if those before it succeeded, so `err` keeps the first failure. Returning
  // it destroys the broker, whose destructor calls Close, so Close must cope with a broker whose
  // logs were not read.
  Error err = broker->addConsumerMetrics();
  if (err.ok()) err = broker->openLogPath();
  if (err.ok()) err = broker->readLogs();
  if (!err.ok()) {
    // A failed construction leaves no metrics registered behind it.
    if (broker->metrics_) broker->metrics_->UnregisterAll();
    return err;
  }
  return broker;
}

// Without a replication component this succeeds and leaves `replicating_` as it was. The flag is
// set only after Start succeeds; a failed start unregisters the broker's metrics.
Error Broker::StartReplication(Vantor& handle) {
  if (!options_.Replication) return Error();
  if (Error err = options_.Replication->Start(handle); !err.ok()) {
    if (metrics_) metrics_->UnregisterAll();
    return Error::Wrap("error starting replication", err);
  }
  replicating_ = true;
  return Error();
}

// `fs_` is initialized from the member `seams_`, and members are initialized in declaration order,
// so the class must declare `seams_` before `fs_`.
Broker::Broker(Options options, const Seams& seams, std::unique_ptr<Metrics> metrics)
    : options_(std::move(options)),
      seams_(seams),
      metrics_(std::move(metrics)),
      fs_(seams_.FileSystem != nullptr ? seams_.FileSystem : &fs::Default()) {}

platform::metrics::Registry& Broker::registry() const {
  return seams_.Registry != nullptr ? *seams_.Registry : platform::metrics::Registry::Default();
}

Broker::~Broker() { Close(); }

std::unique_ptr<Queue<QueuedMessage>> Broker::newQueue() const {
  return NewQueue<QueuedMessage>(options_.MaxQueueSize, options_.MaxQueueBytes,
                                 [](const QueuedMessage& m) { return m.PayloadSize(); });
}

// The caller must hold `mu_` for writing, since both maps may change. A known name returns the
// existing topic and leaves the generation and the topic count alone.
TopicPtr Broker::newTopic(std::string_view name) {
  if (auto it = topics_.find(std::string(name)); it != topics_.end()) return it->second;
  auto topic = std::make_shared<Topic>(std::string(name), 0, platform::Time::Now());
  topics_.emplace(topic->Name, topic);
  topics_generation_.fetch_add(1, std::memory_order_acq_rel);
  // Every broker topic has its queue from the start, so that a commit only
  // has to find it.
  queues_.emplace(topic, newQueue());
  countBus("topics");
  return topic;
}

TopicPtr Broker::NewTopic(std::string_view name) {
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  return newTopic(name);
}

// Takes an ID but stores nothing. Since the topic's writer makes a put wait for the IDs before it,
// a message made here and never put can hold up later ones until `order_wait` runs out. Without a
// topic the message gets no ID and is not counted.
Message Broker::NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload) {
  Message m;
  m.Created = platform::Time::Now();
  m.Payload = std::move(payload);
  if (!topic) return m;
  m.ID = topic->NextID();
  m.Topic = topic;
  countBus("messages");
  return m;
}

Message Broker::NewMessage(const TopicPtr& topic, std::string payload) {
  return NewMessage(topic, std::make_shared<const std::string>(std::move(payload)));
}

// A known topic needs only the shared lock. Between the two locks another thread may create the
// topic or close the broker, so `closed_` is tested again and newTopic repeats the lookup.
TopicPtr Broker::brokerTopic(const std::string& name) {
  {
    platform::ReadLock lock(mu_);
    if (closed_) return nullptr;
    if (auto it = topics_.find(name); it != topics_.end()) return it->second;
  }
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  return newTopic(name);
}

// An empty result means a closed broker, a topic without a queue or an empty queue; the caller
// cannot tell which. The shared lock lets several calls pop at once, so the queue has to do its
// own locking.
std::optional<Message> Broker::Get(const TopicPtr& topic) {
  platform::ReadLock lock(mu_);
  if (closed_) return std::nullopt;
  auto it = queues_.find(topic);
  if (it == queues_.end()) return std::nullopt;
  std::optional<QueuedMessage> m = it->second->Pop();
  if (!m) return std::nullopt;
  countBus("fetched");
  if (platform::metrics::Gauge* g = queueLen(topic->Name)) g->Dec();
  // The queue's key is the broker's record of the topic.
  return m->Release(it->first);
}

// Undoes a Get: the message goes to the front of its queue, ahead of those still waiting, and the
// gauge rises again. The topic is looked up by name, so the queue entry refers to the broker's own
// topic object even if the message carries another one.
bool Broker::GiveBack(const Message& message) {
  if (!message.Topic) return false;
  platform::ReadLock lock(mu_);
  if (closed_) return false;
  auto t = topics_.find(message.Topic->Name);
  if (t == topics_.end()) return false;
  auto it = queues_.find(t->second);
  if (it == queues_.end() || !it->second->PushFront(QueuedMessage::Of(message, t->second.get()))) {
    log::Warnf("message %lld of %s was not handed on and could not go back to its queue (full)",
               static_cast<long long>(message.ID), message.Topic->Name.c_str());
    return false;
  }
  if (platform::metrics::Gauge* g = queueLen(t->second->Name)) g->Inc();
  return true;
}

// The exclusive lock is needed because the first subscription to a topic inserts its set:
// operator[] adds a null entry, which is filled before use.
std::shared_ptr<MessageChannel> Broker::Subscribe(const TopicPtr& topic, const std::string& id) {
  if (!topic) return nullptr;
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  auto& set = subscribers_[topic];
  if (!set) set = newSubscribers();
  return set->AddSubscriber(id);
}

// The set stays in the map even when its last subscriber leaves, and a later Subscribe uses it
// again.
bool Broker::Unsubscribe(const TopicPtr& topic, const std::string& id) {
  platform::WriteLock lock(mu_);
  if (closed_) return false;
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return false;
  return it->second->RemoveSubscriber(id);
}

// Returns a snapshot: topics added later are missing from it, and its shared pointers stay valid
// after the lock is released. Unlike the calls above it does not test `closed_`.
std::vector<TopicPtr> Broker::Topics() {
  platform::ReadLock lock(mu_);
  std::vector<TopicPtr> out;
  out.reserve(topics_.size());
  for (const auto& [name, t] : topics_) out.push_back(t);
  return out;
}

// Null when metrics are off or the gauge is not found, so callers test the pointer before they use
// it.
platform::metrics::Gauge* Broker::queueLen(const std::string& topic_name) {
  if (!metrics_) return nullptr;
  platform::metrics::GaugeVec* vec = metrics_->GaugeVec("queue", "len");
  if (vec == nullptr) return nullptr;
  return vec->WithLabelValues({topic_name});
}

void Broker::countBus(std::string_view name, double amount) {
  if (!metrics_) return;
  if (platform::metrics::Counter* c = metrics_->Counter("bus", name)) c->Add(amount);
}

}  // namespace vantor
