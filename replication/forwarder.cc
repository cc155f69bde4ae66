// Forwarding one topic: reconciling with its stream (where to go on, the
// stream made if missing), publishing from the forwarded position in ID
// order within the window, and storing that position now and then.
#include <algorithm>

#include "platform/log.h"
#include "replication/names.h"
#include "replication/replicator.h"
#include "replication/replicator_state.h"

namespace vantor::jetstream {

using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Replicator::reconcile(Topic& t) {
  auto fail = [&](const Error& err) {
    if (forgotten(t, err)) return;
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
      if (!read && forgotten(t, read.error())) return;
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
    if (forgotten(t, err)) return;
    platform::log::Warnf("replication of topic %s: storing the forwarded position: %s", t.name.c_str(),
                         err.Text().c_str());
    return;
  }
  t.stored = acked;
  t.stored_at = now;
}

}  // namespace vantor::jetstream
