// The replicator's thread and its loop, what the broker hands over
// (Appended), the waits for a replicated acknowledgement, the states and the
// gauges. The forwarding of one topic is in forwarder.cc, the following of
// one remote topic in follower.cc.
#include "replication/replicator.h"

#include <algorithm>

#include "broker/metrics.h"
#include "platform/log.h"
#include "platform/metrics/metrics.h"
#include "replication/names.h"
#include "replication/replicator_state.h"
#include "vantor/replication_hook.h"

namespace vantor::jetstream {

using platform::Error;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kFlushWait = 5ms;

}  // namespace

const Error ErrTopicGone = Error::New("topic was deleted");

Replicator::Replicator(ReplicatorConfig config, Local* local) : config_(std::move(config)), local_(local) {
  for (const FollowRule& rule : config_.follows) {
    auto f = std::make_unique<Follow>();
    f->rule = rule;
    if (f->rule.local_topic.empty()) f->rule.local_topic = rule.remote_topic;
    f->stream = StreamFor(config_.stream_prefix, rule.remote_topic);
    f->subject = SubjectFor(config_.subject_prefix, rule.remote_topic);
    f->durable = ConsumerFor(config_.consumer_prefix, f->rule.local_topic);
    follows_.push_back(std::move(f));
  }
}

Replicator::~Replicator() { Stop(); }

Error Replicator::Start() {
  if (!follows_.empty() && config_.consumer_prefix.empty()) {
    return Error::New("following needs a consumer name prefix that names this broker");
  }
  if (config_.metrics) {
    metrics_ = std::make_unique<vantor::Metrics>("vantor", config_.registry);
    auto m = metrics_->NewGaugeVec("replication", "lag_messages",
                                   "Messages of each topic not yet acknowledged by JetStream", {"topic"});
    if (!m) return m.error();
    lag_messages_ = m->get();
    auto s = metrics_->NewGaugeVec(
        "replication", "lag_seconds",
        "Age in seconds of the oldest message of each topic not yet acknowledged by JetStream", {"topic"});
    if (!s) {
      metrics_->UnregisterAll();
      return s.error();
    }
    lag_seconds_ = s->get();
    if (!follows_.empty()) {
      auto fm = metrics_->NewGaugeVec("replication", "follow_lag_messages",
                                      "Messages of each followed stream not yet appended locally, as the "
                                      "stream last said",
                                      {"topic"});
      if (!fm) {
        metrics_->UnregisterAll();
        return fm.error();
      }
      auto fs = metrics_->NewGaugeVec("replication", "follow_lag_seconds",
                                      "Seconds each followed stream has been out of touch (no answer to pull "
                                      "requests, no connection); 0 while it answers",
                                      {"topic"});
      if (!fs) {
        metrics_->UnregisterAll();
        return fs.error();
      }
      follow_lag_messages_ = fm->get();
      follow_lag_seconds_ = fs->get();
    }
  }
  for (auto& f : follows_) f->in_touch = Clock::now();
  if (config_.forward) {
    std::vector<std::string> names = local_->TopicNames();
    std::lock_guard l(mu_);
    for (const std::string& n : names) topicLocked(n);
  }
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return Error();
}

void Replicator::Stop() {
  std::lock_guard stop(stop_mu_);
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_all();
    for (auto& [name, t] : topics_) {
      for (auto& [id, cv] : t->waiters) cv->notify_one();
    }
  }
  if (thread_.joinable()) thread_.join();
  if (metrics_) metrics_->UnregisterAll();
}

Replicator::Topic* Replicator::topicLocked(const std::string& name) {
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second.get();
  for (const auto& f : follows_) {
    if (f->rule.local_topic == name) return nullptr;  // a followed topic is never forwarded back
  }
  auto t = std::make_unique<Topic>();
  t->name = name;
  t->token = TopicToken(name);
  t->subject = SubjectFor(config_.subject_prefix, name);
  t->stream = StreamFor(config_.stream_prefix, name);
  Topic* raw = t.get();
  by_token_[t->token] = raw;
  topics_[name] = std::move(t);
  return raw;
}

void Replicator::Appended(const std::string& topic, int64_t last_id) {
  std::lock_guard l(mu_);
  if (stopping_ || !config_.forward) return;
  Topic* t = topicLocked(topic);
  if (t == nullptr) return;
  t->gone = false;
  if (last_id > t->local_last) t->local_last = last_id;
  woken_ = true;
  wake_.notify_one();
}

void Replicator::Appended(const std::string& topic, std::vector<LocalMessage> messages) {
  if (messages.empty()) return;
  std::lock_guard l(mu_);
  if (stopping_ || !config_.forward) return;
  Topic* t = topicLocked(topic);
  if (t == nullptr) return;
  t->gone = false;
  for (LocalMessage& m : messages) {
    if (!t->fresh.empty() && t->fresh.back().id + 1 != m.id) {
      for (const LocalMessage& f : t->fresh) fresh_bytes_ -= freshSize(f);
      t->fresh.clear();
    }
    fresh_bytes_ += freshSize(m);
    t->fresh.push_back(std::move(m));
    while (!t->fresh.empty() &&
           (static_cast<int64_t>(t->fresh.size()) > config_.window || fresh_bytes_ > kFreshBudget)) {
      fresh_bytes_ -= freshSize(t->fresh.front());
      t->fresh.pop_front();
    }
  }
  t->local_last = std::max(t->local_last, messages.back().id);
  woken_ = true;
  wake_.notify_one();
}

void Replicator::wakeWaitersLocked(Topic& t) {
  for (auto it = t.waiters.begin(); it != t.waiters.end() && it->first <= t.acked; ++it) {
    it->second->notify_one();
  }
}

Error Replicator::AwaitReplicated(const std::string& topic, int64_t id) {
  std::unique_lock l(mu_);
  Topic* t = config_.forward ? topicLocked(topic) : nullptr;
  if (t == nullptr) {
    return Error::Wrap(platform::Sprintf("message %s#%lld: the topic is not forwarded", topic.c_str(),
                                         static_cast<long long>(id)),
                       ErrNotReplicated);
  }
  if (id > t->local_last) {
    t->local_last = id;
    woken_ = true;
    wake_.notify_one();
  }
  auto deadline = Clock::now() + config_.ack_timeout;
  // Each waiter has its own condition, woken only once its ID is in.
  std::condition_variable cv;
  auto waiting = t->waiters.emplace(id, &cv);
  if (t->acked < id) {
    // The client holds publishes back for a while to write more at once;
    // someone waiting has the replicator write them out now.
    flush_wanted_ = true;
    woken_ = true;
    wake_.notify_one();
  }
  cv.wait_until(l, deadline, [&] { return t->acked >= id || stopping_; });
  t->waiters.erase(waiting);
  if (t->acked >= id) return Error();
  std::string why = stopping_ ? "the broker is closing"
                              : platform::Sprintf("no JetStream acknowledgement within %lld ms",
                                                  static_cast<long long>(config_.ack_timeout.count()));
  if (!t->error.empty() && !stopping_) why += " (" + t->error + ")";
  return Error::Wrap(
      platform::Sprintf("message %s#%lld: %s", topic.c_str(), static_cast<long long>(id), why.c_str()),
      ErrNotReplicated);
}

std::vector<Replicator::ForwardState> Replicator::Forwarding() {
  std::lock_guard l(mu_);
  std::vector<ForwardState> out;
  for (const auto& [name, t] : topics_) {
    if (!t->gone) out.push_back({name, t->acked, t->local_last, t->error});
  }
  return out;
}

std::vector<Replicator::FollowState> Replicator::Following() {
  std::lock_guard l(mu_);
  std::vector<FollowState> out;
  for (const auto& f : follows_) {
    out.push_back({f->rule.remote_topic, f->rule.local_topic, f->applied, f->refused, f->error});
  }
  return out;
}

std::chrono::milliseconds Replicator::backoff(int failures) const {
  auto d = config_.backoff_min;
  for (int i = 1; i < failures && d < config_.backoff_max; ++i) d *= 2;
  return std::min(d, config_.backoff_max);
}

void Replicator::onAck(const PubAck& ack) {
  auto parsed = ParseMsgId(ack.msg_id);
  if (!parsed) return;
  std::lock_guard l(mu_);
  auto it = by_token_.find(TopicToken(parsed->topic));
  if (it == by_token_.end()) return;
  Topic* t = it->second;
  if (ack.error.ok()) {
    // The stream takes an ID only right after the one before it, so an
    // acknowledged ID means every earlier one is there too.
    if (parsed->id > t->acked) {
      t->acked = parsed->id;
      wakeWaitersLocked(*t);
    }
    // The replicator has nothing to do for an acknowledgement unless it
    // waits for room in the window.
    if (!t->window_full) return;
    t->window_full = false;
  } else if (parsed->id > t->acked && !t->broken) {
    t->broken = true;
    t->error = ack.error.Text();
  }
  woken_ = true;
  wake_.notify_one();
}

void Replicator::onDelivery(Follow* f, Delivery d) {
  std::lock_guard l(mu_);
  f->inbox.push_back(std::move(d));
  woken_ = true;
  wake_.notify_one();
}

void Replicator::run() {
  int connect_failures = 0;
  Clock::time_point connect_at{};
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stopping_) break;
    }
    auto now = Clock::now();
    if (client_ == nullptr && now >= connect_at) {
      auto c = Client::Connect(
          config_.client, [this](const PubAck& a) { onAck(a); },
          [this] {
            std::lock_guard l(mu_);
            reconnected_ = true;
            woken_ = true;
            wake_.notify_one();
          });
      if (c) {
        client_ = std::move(*c);
        connect_failures = 0;
      } else {
        ++connect_failures;
        connect_at = now + backoff(connect_failures);
        const std::string why = shown(c.error().Text());
        if (connect_failures == 1 || connect_failures % 50 == 0) {
          platform::log::Warnf("replication: %s", why.c_str());
        }
        std::lock_guard l(mu_);
        for (auto& [n, t] : topics_) t->error = why;
        for (auto& f : follows_) f->error = why;
      }
    }
    std::vector<Topic*> topics;
    {
      std::lock_guard l(mu_);
      if (reconnected_) {
        // Whatever was in flight when the connection went may be lost:
        // learn from the streams where to go on, and ask for deliveries again.
        reconnected_ = false;
        for (auto& [n, t] : topics_) t->broken = true;
        for (auto& f : follows_) f->requested = 0;
      }
      for (auto& [n, t] : topics_) topics.push_back(t.get());
      woken_ = false;
    }
    if (client_ != nullptr) {
      const bool connected = client_->Connected();
      if (was_connected_ && !connected) {
        ++connection_losses_;
        const std::string why = "connection to " + RedactURL(config_.client.url) + " lost; reconnecting";
        if (connection_losses_ == 1 || connection_losses_ % 50 == 0) {
          platform::log::Warnf("replication: %s (%d times so far)", why.c_str(), connection_losses_);
        }
        std::lock_guard l(mu_);
        for (auto& [n, t] : topics_) t->error = why;
        for (auto& f : follows_) {
          if (!f->refused) f->error = why;
        }
      }
      was_connected_ = connected;
    }
    if (client_ != nullptr && client_->Connected()) {
      for (Topic* t : topics) {
        bool gone, broken;
        {
          std::lock_guard l(mu_);
          gone = t->gone;
          broken = t->broken;
        }
        if (gone) continue;
        if (!t->position_loaded || broken) {
          if (Clock::now() >= t->retry_at) reconcile(*t);
        }
        forward(*t);
        storePosition(*t, false);
      }
      for (auto& f : follows_) follow(*f);
      bool flush;
      {
        std::lock_guard l(mu_);
        flush = flush_wanted_;
        flush_wanted_ = false;
      }
      // A bulk catch-up leaves the client to buffer; a waiting publisher
      // gets its message written at once (the wait for the server's answer
      // is short, and the write does not depend on it).
      if (flush) (void)client_->Flush(kFlushWait);
    }
    updateGauges();

    std::unique_lock l(mu_);
    if (stopping_) break;
    bool pending = false;
    for (auto& f : follows_) pending = pending || !f->inbox.empty();
    if (!woken_ && !pending)
      wake_.wait_for(l, std::chrono::milliseconds(100), [&] { return woken_ || stopping_; });
  }
  // Keep what was reached.
  std::vector<Topic*> topics;
  {
    std::lock_guard l(mu_);
    for (auto& [n, t] : topics_) topics.push_back(t.get());
  }
  for (Topic* t : topics) {
    bool gone;
    {
      std::lock_guard l(mu_);
      gone = t->gone;
    }
    if (!gone) storePosition(*t, true);
  }
  for (auto& f : follows_) f->consumer.reset();
  client_.reset();
}

bool Replicator::forgotten(Topic& t, const Error& err) {
  if (!err.Is(ErrTopicGone)) return false;
  // Everything known of the deleted topic goes; a new topic of its name
  // starts from its stored position, as any topic does.
  t.position_loaded = false;
  t.stream_ok = false;
  t.legacy_checked = false;
  t.sent = 0;
  t.base_seq = 0;
  t.base_id = 0;
  t.failures = 0;
  t.stored = -1;
  t.stored_at = {};
  t.created.clear();
  t.probe_id = 0;
  std::lock_guard l(mu_);
  t.gone = true;
  t.acked = 0;
  t.local_last = 0;
  t.broken = true;
  t.window_full = false;
  t.error.clear();
  for (const LocalMessage& f : t.fresh) fresh_bytes_ -= freshSize(f);
  t.fresh.clear();
  return true;
}

std::string Replicator::shown(const std::string& text) const { return RedactURLIn(text, config_.client.url); }

void Replicator::updateGauges() {
  // A follower out of touch is warned about once, whatever the cause (no
  // connection, a consumer that cannot be made, a server that drops the
  // connection at each request), and its gauge counts the seconds.
  const auto steady_now = Clock::now();
  for (auto& f : follows_) {
    const auto silent = steady_now - f->in_touch;
    const bool out = silent > config_.follow_silence;
    if (out && !f->out_of_touch) {
      f->out_of_touch = true;
      std::lock_guard l(mu_);
      std::string why = platform::Sprintf(
          "no answer from stream %s for %lld s", f->stream.c_str(),
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
      if (!f->error.empty()) why += " (" + f->error + ")";
      platform::log::Warnf("following %s: %s", f->rule.remote_topic.c_str(), why.c_str());
      if (!f->refused && f->error.empty()) f->error = why;
    }
    if (follow_lag_seconds_ != nullptr) {
      follow_lag_messages_->WithLabelValues({f->rule.remote_topic})->Set(static_cast<double>(f->pending));
      const double secs = out ? std::chrono::duration<double>(silent).count() : 0.0;
      follow_lag_seconds_->WithLabelValues({f->rule.remote_topic})->Set(secs);
    }
  }
  if (lag_messages_ == nullptr) return;
  struct Snap {
    Topic* t;
    int64_t acked, local_last;
  };
  std::vector<Snap> snaps;
  {
    std::lock_guard l(mu_);
    for (auto& [name, t] : topics_) snaps.push_back({t.get(), t->acked, t->local_last});
  }
  auto now = platform::Time::Now();
  for (const Snap& s : snaps) {
    Topic& t = *s.t;
    int64_t lag = std::max<int64_t>(0, s.local_last - s.acked);
    lag_messages_->WithLabelValues({t.name})->Set(static_cast<double>(lag));
    double secs = 0;
    if (lag > 0) {
      // The oldest message not yet acknowledged: in flight, or else read
      // from the log (once per ID).
      platform::Time created;
      while (!t.created.empty() && t.created.front().first <= s.acked) t.created.pop_front();
      if (!t.created.empty()) created = t.created.front().second;
      if (created.IsUnset()) {
        if (t.probe_id != s.acked + 1) {
          auto m = local_->Read(t.name, s.acked + 1, 1);
          if (m && !m->empty()) {
            t.probe_id = s.acked + 1;
            t.probe_created = m->front().created;
          }
        }
        if (t.probe_id == s.acked + 1) created = t.probe_created;
      }
      if (!created.IsUnset()) secs = std::max(0.0, static_cast<double>(now.NanosSince(created)) / 1e9);
    }
    lag_seconds_->WithLabelValues({t.name})->Set(secs);
  }
}

}  // namespace vantor::jetstream
