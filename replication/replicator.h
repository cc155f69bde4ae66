// The replicator: one thread per broker that forwards the broker's topics to
// JetStream streams and follows remote topics into local ones.
//
// Forwarding. The topic's log is the outbox. For each topic the replicator
// keeps the forwarded position (the highest ID JetStream acknowledged),
// stored through Local like a consumer's position. It reads the log from
// there (or takes the messages a commit handed over, while they follow on
// from what was sent) and publishes asynchronously, each message with
// Nats-Msg-Id
// "<topic token>:<ID>" (JetStream's duplicate window drops repeats) and an
// expected last stream sequence, so that the stream takes a topic's
// messages only in ID order and without gaps: a message that went missing
// makes every later one bounce instead of landing out of order. A failed or
// missing acknowledgement sends the topic back to reconciliation: read the
// stream's last message, resume after its ID, retry with backoff. Nothing of
// this runs on the publisher's thread: a down or slow server only makes
// the lag grow.
//
// Following. A durable pull consumer per followed topic; each delivered
// message is appended to the local topic under the origin's ID. An ID the
// local log already holds is acknowledged and skipped (a redelivery); an ID
// beyond the next one is filled from the stream directly, and refused as a
// gap when the stream does not hold the IDs in between.
//
// Names: replication/names.h maps topic names to subjects, streams and
// consumers. A forwarded topic whose stream is missing while a stream of
// the earlier naming exists (a topic name with bytes beyond A-Z, a-z, 0-9,
// '-' and '_', forwarded by an earlier version) is forwarded again, from
// the first message the local log holds, into the stream of today's name,
// with a warning; the earlier stream is left as it is. A follower never
// reads such a stream: its names stop the consumer's deliveries.
//
// Trouble is never silent: a lost connection, a consumer that cannot be
// made and a stream that stops answering are warned about (the first time
// and every 50th), kept in the states' error, and, for following, shown in
// the follow lag gauges. Every text (warnings, states, errors) shows the
// NATS URL with its user information as "***@".
//
// Threads: Start starts the one replicator thread; Stop ends and joins it.
// The NATS client adds its own connection threads, which only hand
// acknowledgements and deliveries over under the replicator's lock.
//
// Thread-safety: Appended, AwaitReplicated, States and Stop may be called
// from any thread. Local's methods are called from the replicator thread
// only, never under the replicator's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "platform/time.h"
#include "replication/nats_client.h"
#include "vantor/jetstream.h"
#include "vantor/record.h"

namespace vantor::platform::metrics {
class Registry;
class Gauge;
class GaugeVec;
}  // namespace vantor::platform::metrics

namespace vantor {
class Metrics;
}

namespace vantor::jetstream {

// One message as the replicator moves it.
struct LocalMessage {
  int64_t id = 0;
  std::shared_ptr<const std::string> payload;
  platform::Time created;
  // The message's headers (null: none) and idempotency key (empty: none),
  // carried as NATS headers.
  std::shared_ptr<const MessageHeaders> headers = nullptr;
  std::string key = {};
};

// "topic was deleted": the kind of the error Local's methods (but Append)
// give for a topic the broker no longer has. They never make a topic; the
// replicator forgets such a topic until it is published to again.
extern const platform::Error ErrTopicGone;

// What the replicator needs of its broker.
class Local {
 public:
  virtual ~Local() = default;
  // Every topic of the broker.
  virtual std::vector<std::string> TopicNames() = 0;
  // The topic's first kept and last IDs (0, 0 when it holds nothing).
  virtual platform::Error Bounds(const std::string& topic, int64_t& first, int64_t& last) = 0;
  // Up to `max` messages from `from_id` on, in ID order.
  virtual platform::Result<std::vector<LocalMessage>> Read(const std::string& topic, int64_t from_id,
                                                           size_t max) = 0;
  // The stored forwarded position of the topic (0 when none was stored).
  virtual platform::Result<int64_t> LoadPosition(const std::string& topic) = 0;
  virtual platform::Error StorePosition(const std::string& topic, int64_t id) = 0;
  // Appends a followed message to the local topic under its origin's ID,
  // which must be the topic's last ID + 1.
  virtual platform::Error Append(const std::string& topic, const LocalMessage& message) = 0;
};

struct FollowRule {
  std::string remote_topic;
  std::string local_topic;  // empty: the remote topic's name
};

struct ReplicatorConfig {
  ClientConfig client;
  std::string subject_prefix = "vantor";
  std::string stream_prefix = "vantor_";
  // Replicas of each stream the forwarder creates.
  int replicas = 1;
  std::chrono::nanoseconds duplicate_window = std::chrono::minutes(2);
  // How long one publish waits for JetStream's acknowledgement; also how
  // long a replicated acknowledgement waits at most.
  std::chrono::milliseconds ack_timeout{5000};
  // Messages in flight per topic, and messages read from the log at a time.
  int64_t window = 4096;
  int64_t batch = 512;
  // A followed stream that has not answered for this long (a pull request
  // is answered within 5 s, messages or not) is out of touch: warned
  // about, and counted by the follow lag gauge.
  std::chrono::milliseconds follow_silence{8000};
  std::chrono::milliseconds backoff_min{50};
  std::chrono::milliseconds backoff_max{2000};
  // How often an advanced forwarded position is stored (a durable commit,
  // two syncs). A stale position costs nothing but a look at the stream's
  // last message at the next start, so it is stored rarely, to keep the
  // disk for the publishers' syncs.
  std::chrono::milliseconds position_interval{1000};
  // Forward every topic except the followed ones; false forwards none.
  bool forward = true;
  std::vector<FollowRule> follows;
  // Prefix of the durable consumer names; must name this broker uniquely
  // among the followers of one stream.
  std::string consumer_prefix;
  // Where the lag gauges are registered; nullptr: no gauges.
  bool metrics = false;
  platform::metrics::Registry* registry = nullptr;
};

class Replicator {
 public:
  Replicator(ReplicatorConfig config, Local* local);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  // Registers the gauges and starts the thread.
  platform::Error Start();
  // Stores the positions reached, ends the thread and joins it; later calls
  // do nothing. Waiters in AwaitReplicated return.
  void Stop();

  // The local log of `topic` now ends at `last_id`.
  void Appended(const std::string& topic, int64_t last_id);
  // The local log of `topic` now ends with `messages` (consecutive IDs,
  // synced). The replicator keeps the latest of them (a bounded number) and
  // forwards them from there instead of reading them back through Local.
  void Appended(const std::string& topic, std::vector<LocalMessage> messages);
  // Waits until JetStream acknowledged `id` of `topic`, for at most the
  // acknowledgement timeout; an error wrapping ErrNotReplicated otherwise.
  platform::Error AwaitReplicated(const std::string& topic, int64_t id);

  using ForwardState = jetstream::ForwardState;
  using FollowState = jetstream::FollowState;
  std::vector<ForwardState> Forwarding();
  std::vector<FollowState> Following();

 private:
  struct Topic;
  struct Follow;

  void run();
  Topic* topicLocked(const std::string& name);
  void reconcile(Topic& t);
  void forward(Topic& t);
  void storePosition(Topic& t, bool force);
  void follow(Follow& f);
  void applyDelivery(Follow& f, Delivery& d);
  void updateGauges();
  void onAck(const PubAck& ack);
  // Forgets a topic Local says is gone (deleted); true when `err` says so.
  bool forgotten(Topic& t, const platform::Error& err);
  void wakeWaitersLocked(Topic& t);
  void onDelivery(Follow* f, Delivery d);
  // `text` as every text of the replicator shows it: the URL's user
  // information redacted.
  std::string shown(const std::string& text) const;
  std::chrono::milliseconds backoff(int failures) const;

  const ReplicatorConfig config_;
  Local* const local_;
  std::unique_ptr<Client> client_;  // replicator thread only, after Start
  std::unique_ptr<class vantor::Metrics> metrics_;
  platform::metrics::GaugeVec* lag_messages_ = nullptr;
  platform::metrics::GaugeVec* lag_seconds_ = nullptr;
  platform::metrics::GaugeVec* follow_lag_messages_ = nullptr;
  platform::metrics::GaugeVec* follow_lag_seconds_ = nullptr;
  // replicator thread only: whether the client was connected at the last
  // look, and how often the connection was lost
  bool was_connected_ = false;
  int connection_losses_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;                          // the replicator thread waits here
  bool stopping_ = false;                                 // guarded by mu_
  bool woken_ = false;                                    // guarded by mu_
  bool reconnected_ = false;                              // guarded by mu_
  size_t fresh_bytes_ = 0;                                // guarded by mu_ (Topic::fresh of all topics)
  bool flush_wanted_ = false;                             // guarded by mu_: a publisher waits for an ack
  std::map<std::string, std::unique_ptr<Topic>> topics_;  // guarded by mu_ (the map; see Topic)
  std::unordered_map<std::string, Topic*> by_token_;      // guarded by mu_
  std::vector<std::unique_ptr<Follow>> follows_;          // fixed after construction
  std::thread thread_;
  bool started_ = false;
  std::mutex stop_mu_;  // serialises Stop
};

}  // namespace vantor::jetstream
