#include "replication/replicator.h"

#include <algorithm>
#include <charconv>

#include "broker/metrics.h"
#include "platform/log.h"
#include "platform/metrics/metrics.h"
#include "replication/names.h"
#include "vantor/replication_hook.h"

namespace vantor::jetstream {

using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One forwarded topic. The fields under "guarded" are shared with the
// acknowledgement callback and the publishers; the rest belong to the
// replicator thread.
struct Replicator::Topic {
  std::string name, token, subject, stream;
  // guarded by mu_
  int64_t local_last = 0;
  int64_t acked = 0;   // the forwarded position
  bool broken = true;  // must reconcile before publishing again
  std::string error;
  // Messages Appended handed over and not yet sent: consecutive IDs, the
  // latest ones within the window and the replicator's byte budget (older
  // ones are read from the log when their turn comes).
  std::deque<LocalMessage> fresh;
  // Publishers in AwaitReplicated, by the ID each waits for.
  std::multimap<int64_t, std::condition_variable*> waiters;
  // The window is full: the next acknowledgement wakes the replicator.
  bool window_full = false;
  // replicator thread only
  bool position_loaded = false;
  bool stream_ok = false;
  bool legacy_checked = false;  // whether a stream of the earlier naming was looked for
  int64_t sent = 0;             // highest ID handed to the client since the last reconcile
  uint64_t base_seq = 0;        // stream sequence holding base_id (0: none)
  int64_t base_id = 0;
  int failures = 0;
  Clock::time_point retry_at{};
  int64_t stored = -1;
  Clock::time_point stored_at{};
  std::deque<std::pair<int64_t, platform::Time>> created;  // IDs in flight and when they were made
  int64_t probe_id = 0;                                    // a message read for the lag gauge
  platform::Time probe_created;
};

struct Replicator::Follow {
  FollowRule rule;
  std::string stream, subject, durable;
  // replicator thread only
  std::unique_ptr<PullConsumer> consumer;
  int64_t requested = 0;  // messages the open pull request may still bring
  Clock::time_point pull_deadline{};
  int failures = 0;
  Clock::time_point retry_at{};
  int64_t local_last = -1;  // the local topic's last ID; -1: read it from the log
  // When the stream last answered (a delivery, a heartbeat, or a pull that
  // found nothing more), and what it said was left to deliver then.
  Clock::time_point in_touch{};
  uint64_t pending = 0;
  bool out_of_touch = false;  // warned about, until the stream answers again
  bool legacy_checked = false;
  // guarded by mu_
  std::deque<Delivery> inbox;
  int64_t applied = 0;
  bool refused = false;
  std::string error;
};

namespace {

constexpr int64_t kPullBatch = 512;
constexpr auto kPullExpires = 5s;
constexpr auto kFlushWait = 5ms;
// Payload bytes of handed-over messages kept, over all topics.
constexpr size_t kFreshBudget = 32 << 20;

size_t freshSize(const LocalMessage& m) { return 64 + (m.payload ? m.payload->size() : 0); }

int64_t parseInt(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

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
  for (const auto& [name, t] : topics_) out.push_back({name, t->acked, t->local_last, t->error});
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
        if (!t->position_loaded || [&] {
              std::lock_guard l(mu_);
              return t->broken;
            }()) {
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
  for (Topic* t : topics) storePosition(*t, true);
  for (auto& f : follows_) f->consumer.reset();
  client_.reset();
}

void Replicator::reconcile(Topic& t) {
  auto fail = [&](const Error& err) {
    ++t.failures;
    t.retry_at = Clock::now() + backoff(t.failures);
    const std::string why = shown(err.Text());
    if (t.failures == 1 || t.failures % 50 == 0) {
      platform::log::Warnf("replication of topic %s: %s", t.name.c_str(), why.c_str());
    }
    std::lock_guard l(mu_);
    t.error = why;
  };
  if (!t.position_loaded) {
    auto p = local_->LoadPosition(t.name);
    if (!p) return fail(p.error());
    std::lock_guard l(mu_);
    t.acked = std::max(t.acked, *p);
    t.stored = *p;
    t.position_loaded = true;
  }
  if (!t.stream_ok && !t.legacy_checked) {
    // A stream of the earlier naming and none of today's: forward the
    // whole local log again, into today's stream, which followers can read.
    const std::string legacy = LegacyStreamFor(config_.stream_prefix, t.name);
    if (legacy != t.stream) {
      Result<bool> current = client_->HasStream(t.stream);
      if (!current) return fail(current.error());
      if (!*current) {
        Result<bool> earlier = client_->HasStream(legacy);
        if (!earlier) return fail(earlier.error());
        if (*earlier) {
          platform::log::Warnf(
              "replication of topic %s: stream %s, named by an earlier version, is left as it is (its "
              "names stop a follower's deliveries); the topic is forwarded into stream %s, subject %s, "
              "from the first message the local log holds",
              t.name.c_str(), legacy.c_str(), t.stream.c_str(), t.subject.c_str());
          std::lock_guard l(mu_);
          t.acked = 0;
        }
      }
    }
    t.legacy_checked = true;
  }
  if (!t.stream_ok) {
    if (Error err = client_->EnsureStream(t.stream, t.subject, config_.replicas, config_.duplicate_window);
        !err.ok()) {
      return fail(err);
    }
    t.stream_ok = true;
  }
  auto tail = client_->Tail(t.stream);
  if (!tail) return fail(tail.error());
  int64_t first = 0, last = 0;
  if (Error err = local_->Bounds(t.name, first, last); !err.ok()) return fail(err);

  int64_t resume_after;
  {
    std::lock_guard l(mu_);
    resume_after = t.acked;
  }
  if (!tail->last_msg_id.empty()) {
    auto id = ParseMsgId(tail->last_msg_id);
    if (!id || id->topic != t.name) {
      return fail(Error::New("stream " + t.stream + " ends with message " + tail->last_msg_id +
                             ", which is not of this topic"));
    }
    if (id->id > last) {
      return fail(Error::New(platform::Sprintf("stream %s holds ID %lld, beyond the local log's last %lld",
                                               t.stream.c_str(), static_cast<long long>(id->id),
                                               static_cast<long long>(last))));
    }
    // The stream is the truth: it may hold more than the stored position
    // says (acknowledgements lost with a crash) or less (a stream that lost
    // messages gets them again).
    resume_after = id->id;
  }
  if (first > resume_after + 1) {
    platform::log::Warnf(
        "replication of topic %s: IDs %lld to %lld are no longer in the local log and are not forwarded",
        t.name.c_str(), static_cast<long long>(resume_after) + 1, static_cast<long long>(first - 1));
    resume_after = first - 1;
  }
  t.base_seq = tail->last_seq;
  t.base_id = resume_after;
  t.sent = resume_after;
  t.created.clear();
  t.failures = 0;
  std::lock_guard l(mu_);
  t.acked = resume_after;
  t.local_last = std::max(t.local_last, last);
  t.broken = false;
  t.error.clear();
  wakeWaitersLocked(t);
}

void Replicator::forward(Topic& t) {
  int64_t local_last, acked_then;
  {
    std::lock_guard l(mu_);
    if (t.broken || !t.position_loaded) return;
    local_last = t.local_last;
    acked_then = t.acked;
  }
  while (!t.created.empty() && t.created.front().first <= acked_then) t.created.pop_front();
  // At most a window's worth per call, so that a topic whose publishers and
  // acknowledgements keep pace does not keep the others (and following)
  // waiting; the loop comes back at once.
  int64_t budget = config_.window;
  for (;;) {
    int64_t acked;
    std::vector<LocalMessage> msgs;
    {
      std::lock_guard l(mu_);
      acked = t.acked;
      local_last = std::max(local_last, t.local_last);
      if (t.sent >= local_last) return;
      if (budget <= 0) {
        woken_ = true;
        return;
      }
      // Refill only when a whole batch (or the rest) fits, so that a full
      // window does not turn into one read per acknowledgement.
      int64_t want = std::min({config_.batch, config_.window, local_last - t.sent});
      int64_t room = config_.window - (t.sent - acked);
      if (room < want) {
        t.window_full = true;
        return;
      }
      // What Appended handed over is taken from memory.
      while (!t.fresh.empty() && t.fresh.front().id <= t.sent) {
        fresh_bytes_ -= freshSize(t.fresh.front());
        t.fresh.pop_front();
      }
      while (!t.fresh.empty() && t.fresh.front().id == t.sent + 1 + static_cast<int64_t>(msgs.size()) &&
             static_cast<int64_t>(msgs.size()) < want) {
        fresh_bytes_ -= freshSize(t.fresh.front());
        msgs.push_back(std::move(t.fresh.front()));
        t.fresh.pop_front();
      }
    }
    if (msgs.empty()) {
      int64_t n = std::min({config_.batch, config_.window - (t.sent - acked), local_last - t.sent});
      auto read = local_->Read(t.name, t.sent + 1, static_cast<size_t>(n));
      if (!read) {
        std::lock_guard l(mu_);
        t.broken = true;
        t.error = read.error().Text();
        t.retry_at = Clock::now() + backoff(++t.failures);
        return;
      }
      if (read->empty()) return;
      msgs = std::move(*read);
    }
    for (const LocalMessage& m : msgs) {
      if (m.id != t.sent + 1) {
        // Retention took these before they were forwarded; the stream's
        // sequence chain goes on from the last one sent.
        platform::log::Warnf(
            "replication of topic %s: IDs %lld to %lld were gone from the local log before forwarding",
            t.name.c_str(), static_cast<long long>(t.sent) + 1, static_cast<long long>(m.id - 1));
        t.base_id += m.id - (t.sent + 1);
        t.sent = m.id - 1;
      }
      uint64_t expect = t.base_seq + static_cast<uint64_t>(m.id - t.base_id - 1);
      int64_t created_ns = m.created.IsUnset() ? 0 : m.created.Seconds() * 1000000000LL + m.created.Nanos();
      Error err = client_->PublishAsync(t.subject, MsgIdFor(t.name, m.id), expect,
                                        m.payload ? std::string_view(*m.payload) : std::string_view(),
                                        created_ns, config_.ack_timeout, m.headers.get(), m.key);
      if (!err.ok()) {
        std::lock_guard l(mu_);
        t.broken = true;
        t.error = err.Text();
        t.retry_at = Clock::now() + backoff(++t.failures);
        return;
      }
      t.sent = m.id;
      t.created.emplace_back(m.id, m.created);
    }
    budget -= static_cast<int64_t>(msgs.size());
  }
}

void Replicator::storePosition(Topic& t, bool force) {
  if (!t.position_loaded) return;
  int64_t acked;
  {
    std::lock_guard l(mu_);
    acked = t.acked;
  }
  if (acked == t.stored) return;
  auto now = Clock::now();
  if (!force && now - t.stored_at < config_.position_interval) return;
  if (Error err = local_->StorePosition(t.name, acked); !err.ok()) {
    platform::log::Warnf("replication of topic %s: storing the forwarded position: %s", t.name.c_str(),
                         err.Text().c_str());
    return;
  }
  t.stored = acked;
  t.stored_at = now;
}

void Replicator::follow(Follow& f) {
  {
    std::lock_guard l(mu_);
    if (f.refused) return;
  }
  auto now = Clock::now();
  if (f.consumer == nullptr) {
    if (now < f.retry_at) return;
    auto c = client_->Consume(f.stream, f.subject, f.durable,
                              [this, fp = &f](Delivery d) { onDelivery(fp, std::move(d)); });
    if (!c) {
      f.retry_at = now + backoff(++f.failures);
      std::string why = shown(c.error().Text());
      if (!f.legacy_checked) {
        const std::string legacy = LegacyStreamFor(config_.stream_prefix, f.rule.remote_topic);
        Result<bool> current = client_->HasStream(f.stream);
        Result<bool> earlier =
            legacy != f.stream && current && !*current ? client_->HasStream(legacy) : Result<bool>(false);
        if (current && earlier) f.legacy_checked = true;
        if (earlier && *earlier) {
          why += "; stream " + legacy +
                 " exists, named by an earlier version of the origin, and is not "
                 "followed (its names stop a consumer's deliveries): the origin forwards into " +
                 f.stream + " once it runs this version";
        }
      }
      if (f.failures == 1 || f.failures % 50 == 0) {
        platform::log::Warnf("following %s: %s", f.rule.remote_topic.c_str(), why.c_str());
      }
      std::lock_guard l(mu_);
      f.error = why;
      return;
    }
    f.consumer = std::move(*c);
    f.requested = 0;
    f.failures = 0;
  }
  std::deque<Delivery> batch;
  {
    std::lock_guard l(mu_);
    batch.swap(f.inbox);
  }
  for (Delivery& d : batch) {
    if (d.status == 404 || d.status == 408 || d.status == 100) {
      // Nothing more to deliver (or a heartbeat): the stream answers.
      f.in_touch = now;
      if (d.status != 100) f.pending = 0;
    } else if (d.status == 0) {
      f.in_touch = now;
      f.pending = d.pending;
    }
    if (f.out_of_touch && f.in_touch == now) {
      f.out_of_touch = false;
      platform::log::Infof("following %s: stream %s answers again", f.rule.remote_topic.c_str(),
                           f.stream.c_str());
      std::lock_guard l(mu_);
      if (!f.refused) f.error.clear();
    }
    if (d.status != 0) {
      if (d.status == 404 || d.status == 408 || d.status == 409) f.requested = 0;
      continue;
    }
    if (f.requested > 0) --f.requested;
    applyDelivery(f, d);
    std::lock_guard l(mu_);
    if (f.refused) return;
  }
  if (f.requested == 0 || now >= f.pull_deadline) {
    if (f.consumer->Pull(static_cast<int>(kPullBatch), kPullExpires).ok()) {
      f.requested = kPullBatch;
      f.pull_deadline = Clock::now() + kPullExpires + 1s;
    }
  }
}

void Replicator::applyDelivery(Follow& f, Delivery& d) {
  auto refuse = [&](const std::string& why) {
    platform::log::Logf(platform::log::Level::Error, "following %s into %s: %s", f.rule.remote_topic.c_str(),
                        f.rule.local_topic.c_str(), why.c_str());
    std::lock_guard l(mu_);
    f.refused = true;
    f.error = why;
  };
  auto id = ParseMsgId(d.msg_id);
  if (!id || id->topic != f.rule.remote_topic) {
    return refuse("stream " + f.stream + " holds message " + d.msg_id +
                  ", which is not of the followed topic");
  }
  if (f.local_last < 0) {
    int64_t first = 0;
    if (Error err = local_->Bounds(f.rule.local_topic, first, f.local_last); !err.ok()) {
      f.local_last = -1;
      std::lock_guard l(mu_);
      f.error = err.Text();
      return;  // not acknowledged: redelivered later
    }
  }
  int64_t& last = f.local_last;
  auto append = [&](int64_t mid, const Delivery& m) -> bool {
    LocalMessage lm;
    lm.id = mid;
    lm.payload = std::make_shared<const std::string>(m.data);
    int64_t ns = parseInt(m.created);
    if (ns != 0) lm.created = platform::Time::Unix(0, ns);
    if (!m.headers.empty()) lm.headers = std::make_shared<const MessageHeaders>(m.headers);
    lm.key = m.key;
    if (Error err = local_->Append(f.rule.local_topic, lm); !err.ok()) {
      f.local_last = -1;  // read the log's end again next time
      std::lock_guard l(mu_);
      f.error = err.Text();
      return false;
    }
    f.local_last = mid;
    std::lock_guard l(mu_);
    f.applied = mid;
    return true;
  };
  if (id->id > last + 1) {
    // Deliveries can come out of order after a restart (unacknowledged
    // ones are redelivered late); the stream holds a topic's IDs on
    // consecutive sequences, so the missing ones are right before this one.
    int64_t missing = id->id - (last + 1);
    if (d.stream_seq == 0 || static_cast<int64_t>(d.stream_seq) <= missing) {
      return refuse(platform::Sprintf("gap: the local log ends at ID %lld and the stream's next is %lld",
                                      static_cast<long long>(last), static_cast<long long>(id->id)));
    }
    for (int64_t k = 0; k < missing; ++k) {
      uint64_t seq = d.stream_seq - static_cast<uint64_t>(missing - k);
      auto m = client_->MessageAt(f.stream, seq);
      if (!m) {
        std::lock_guard l(mu_);
        f.error = m.error().Text();
        return;  // retried with the redelivery
      }
      auto mid = ParseMsgId(m->msg_id);
      if (!mid || mid->topic != f.rule.remote_topic || mid->id != last + 1) {
        return refuse(
            platform::Sprintf("gap: the local log ends at ID %lld and the stream does not hold ID %lld",
                              static_cast<long long>(last), static_cast<long long>(last) + 1));
      }
      if (!append(mid->id, *m)) return;
    }
  }
  if (id->id == last + 1) {
    if (!append(id->id, d)) return;
  } else {
    std::lock_guard l(mu_);
    f.applied = std::max(f.applied, last);
  }
  // Held locally now (or before): the consumer may let it go.
  (void)f.consumer->Ack(d.reply);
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
