#include "replication/jetstream.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "broker/broker.h"
#include "vantor/replication_hook.h"
#include "vantor/vantor.h"

namespace vantor::jetstream {
namespace {

using platform::Error;
using platform::Result;

// The broker as the replicator sees it. Everything but Append works only on
// a topic the broker has: a topic deleted meanwhile is ErrTopicGone, never
// made again by a read or by the store of its forwarded position.
class BrokerLocal final : public Local {
 public:
  explicit BrokerLocal(Vantor& broker) : broker_(broker) {}

  std::vector<std::string> TopicNames() override {
    std::vector<std::string> out;
    for (const TopicPtr& t : broker_.Topics()) out.push_back(t->Name);
    return out;
  }

  Error Bounds(const std::string& topic, int64_t& first, int64_t& last) override {
    Result<TopicPtr> found = existing(topic);
    if (!found) return found.error();
    const TopicPtr& t = *found;
    auto head = broker_.Read(t, 0, 1);
    if (!head) return head.error();
    first = head->empty() ? 0 : head->front().ID;
    // Only the topic's writer moves the log's end; the sequence is at least
    // the last stored ID, and Read finds nothing beyond the end.
    last = t->Sequence.load();
    while (last > 0) {
      auto probe = broker_.Read(t, last, 1);
      if (!probe) return probe.error();
      if (!probe->empty() && probe->front().ID == last) break;
      --last;
    }
    if (first == 0) last = 0;
    return Error();
  }

  Result<std::vector<LocalMessage>> Read(const std::string& topic, int64_t from_id, size_t max) override {
    Result<TopicPtr> t = existing(topic);
    if (!t) return tl::unexpected(t.error());
    auto msgs = broker_.Read(*t, from_id, max);
    if (!msgs) return tl::unexpected(msgs.error());
    std::vector<LocalMessage> out;
    out.reserve(msgs->size());
    for (const Message& m : *msgs) out.push_back({m.ID, m.Payload, m.Created, m.Headers, m.IdempotencyKey});
    return out;
  }

  // The forwarding position is the committed ID of an ordinary consumer on the topic.
  // StorePosition commits to the same consumer name, so changing that name would lose track of the
  // positions already stored.
  Result<int64_t> LoadPosition(const std::string& topic) override {
    auto c = consumer(topic);
    if (!c) return tl::unexpected(c.error());
    return (*c)->Committed();
  }

  Error StorePosition(const std::string& topic, int64_t id) override {
    auto c = consumer(topic);
    if (!c) return c.error();
    return (*c)->Commit(id);
  }

  Error Append(const std::string& topic, const LocalMessage& lm) override {
    TopicPtr t = broker_.NewTopic(topic);
    if (t == nullptr) return ErrClosed;
    Message m;
    m.ID = lm.id;
    m.Topic = t;
    m.Payload = lm.payload;
    m.Created = lm.created;
    m.Headers = lm.headers;
    m.IdempotencyKey = lm.key;
    if (Error err = broker_.Put(m); !err.ok()) return err;
    // Keep the topic's numbering at the stored ID, as a publish does.
    int64_t seq = t->Sequence.load();
    while (seq < lm.id && !t->Sequence.compare_exchange_weak(seq, lm.id)) {
    }
    return Error();
  }

 private:
  // The broker's record of `topic`, found without making one. The list of
  // topics is read again only when the broker's set of topics changed.
  Result<TopicPtr> existing(const std::string& topic) {
    const uint64_t generation = broker_.TopicsGeneration();
    if (generation != generation_ || !listed_) {
      // Read before the listing: a change during it lists again next time.
      generation_ = generation;
      listed_ = true;
      topics_.clear();
      for (TopicPtr& t : broker_.Topics()) topics_.emplace(t->Name, std::move(t));
    }
    auto it = topics_.find(topic);
    if (it == topics_.end())
      return tl::unexpected(Error::Wrap("topic " + topic + " was deleted", ErrTopicGone));
    return it->second;
  }

  // The position consumer of the topic's current record. It is kept: one
  // a deletion ended refuses its commits, so a deletion that comes between
  // the look-up and a commit cannot make the topic's files again either.
  Result<std::shared_ptr<vantor::Consumer>> consumer(const std::string& topic) {
    Result<TopicPtr> t = existing(topic);
    if (!t) {
      positions_.erase(topic);
      return tl::unexpected(t.error());
    }
    auto it = positions_.find(topic);
    if (it != positions_.end() && it->second.first == *t) return it->second.second;
    auto c = broker_.Consumer(*t, kPositionConsumer);
    if (!c) return c;
    positions_[topic] = {*t, *c};
    return c;
  }

  static constexpr char kPositionConsumer[] = "jetstream-forwarded";
  Vantor& broker_;
  // Called from the replicator thread only, so unguarded.
  uint64_t generation_ = 0;
  bool listed_ = false;
  std::map<std::string, TopicPtr> topics_;
  std::map<std::string, std::pair<TopicPtr, std::shared_ptr<vantor::Consumer>>> positions_;
};

// The hook the broker calls.
class Hook final : public ReplicationHook {
 public:
  // The local names are worked out once here and not changed afterwards, which lets
  // AwaitReplicated search them without taking the mutex.
  explicit Hook(ReplicatorConfig config) : config_(std::move(config)) {
    for (const auto& f : config_.follows)
      followed_.push_back(f.local_topic.empty() ? f.remote_topic : f.local_topic);
  }

  Error Start(Vantor& broker) override {
    std::lock_guard l(mu_);
    if (replicator_ != nullptr)
      return Error::New("the JetStream replication option is already in use by a broker");
    local_ = std::make_unique<BrokerLocal>(broker);
    ReplicatorConfig cfg = config_;
    cfg.metrics = broker.options().Metrics;
    cfg.registry = &BrokerOf(broker).registry();
    replicator_ = std::make_shared<Replicator>(cfg, local_.get());
    if (Error err = replicator_->Start(); !err.ok()) {
      replicator_.reset();
      return err;
    }
    return Error();
  }

  void Appended(const TopicPtr& topic, std::span<const Message> messages) override {
    std::shared_ptr<Replicator> r = replicator();
    if (r == nullptr) return;
    std::vector<LocalMessage> local;
    local.reserve(messages.size());
    for (const Message& m : messages)
      local.push_back({m.ID, m.Payload, m.Created, m.Headers, m.IdempotencyKey});
    r->Appended(topic->Name, std::move(local));
  }

  Error AwaitReplicated(const TopicPtr& topic, int64_t id) override {
    // A followed topic's messages came from JetStream: nothing to wait for.
    if (std::find(followed_.begin(), followed_.end(), topic->Name) != followed_.end()) return Error();
    std::shared_ptr<Replicator> r = replicator();
    if (r == nullptr) return Error::Wrap("replication is not running", ErrNotReplicated);
    return r->AwaitReplicated(topic->Name, id);
  }

  std::vector<Replicator::ForwardState> Forwarding() {
    std::lock_guard l(mu_);
    return replicator_ ? replicator_->Forwarding() : std::vector<Replicator::ForwardState>{};
  }
  std::vector<Replicator::FollowState> Following() {
    std::lock_guard l(mu_);
    return replicator_ ? replicator_->Following() : std::vector<Replicator::FollowState>{};
  }

  // A publisher still inside Appended or AwaitReplicated holds the
  // replicator; once stopped it answers them at once.
  void Stop() override {
    // The pointer is moved out under the mutex but stopped outside it, so callers that need the
    // mutex do not wait for the shutdown. A second Stop finds null and does nothing.
    std::shared_ptr<Replicator> r;
    {
      std::lock_guard l(mu_);
      r = std::move(replicator_);
    }
    if (r != nullptr) r->Stop();
  }

 private:
  std::shared_ptr<Replicator> replicator() {
    std::lock_guard l(mu_);
    return replicator_;
  }

  const ReplicatorConfig config_;
  std::mutex mu_;
  // Declared before replicator_ and so destroyed after it, because the replicator holds a plain
  // pointer to this object.
  std::unique_ptr<BrokerLocal> local_;
  std::shared_ptr<Replicator> replicator_;
  std::vector<std::string> followed_;  // the local topics that follow remote ones
};

// Gives null when the broker has no replication hook or one of another type; the two functions
// below then return empty lists.
Hook* hookOf(const Vantor& broker) { return dynamic_cast<Hook*>(broker.options().Replication.get()); }

}  // namespace

std::vector<Replicator::ForwardState> ForwardingOf(const Vantor& broker) {
  Hook* h = hookOf(broker);
  return h ? h->Forwarding() : std::vector<Replicator::ForwardState>{};
}

std::vector<Replicator::FollowState> FollowingOf(const Vantor& broker) {
  Hook* h = hookOf(broker);
  return h ? h->Following() : std::vector<Replicator::FollowState>{};
}

// The settings are copied into the returned function, and the checks run when that function is
// applied, not when Replicate is called.
vantor::Option Replicate(const Options& options) {
  return [options](vantor::Options& o) -> Error {
    if (options.Url.empty()) return Error::New("JetStream replication: no NATS URL");
    if (!options.Following.empty() && options.Name.empty()) {
      return Error::New("JetStream replication: following needs a Name for this broker");
    }
    if (options.Replicas < 1) return Error::New("JetStream replication: Replicas must be at least 1");
    auto creds = ReadCredentials(options.CredentialsFile, options.CredentialsEnv);
    if (!creds) return Error::Wrap("JetStream replication", creds.error());
    ReplicatorConfig cfg;
    cfg.client.url = options.Url;
    cfg.client.credentials = *creds;
    cfg.client.name = options.Name.empty() ? "vantor" : "vantor " + options.Name;
    // Single API calls wait at most 5 seconds even with a longer AckTimeout: 2000 ms stays 2000,
    // 30000 ms becomes 5000. The acknowledgement timeout set below keeps the full value.
    cfg.client.api_timeout =
        std::min<std::chrono::milliseconds>(options.AckTimeout, std::chrono::milliseconds(5000));
    cfg.subject_prefix = options.SubjectPrefix;
    cfg.stream_prefix = options.StreamPrefix;
    cfg.replicas = options.Replicas;
    cfg.duplicate_window = options.DuplicateWindow;
    cfg.ack_timeout = options.AckTimeout;
    cfg.forward = options.Forward;
    cfg.window = options.Window;
    cfg.consumer_prefix = options.Name;
    for (const Follow& f : options.Following) cfg.follows.push_back({f.RemoteTopic, f.LocalTopic});
    o.Replication = std::make_shared<Hook>(std::move(cfg));
    return Error();
  };
}

}  // namespace vantor::jetstream
