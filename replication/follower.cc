// Following one remote topic: its durable pull consumer, and each delivery
// appended to the local topic under the origin's ID (a redelivery skipped,
// a gap filled from the stream or refused).
#include <charconv>

#include "platform/log.h"
#include "replication/names.h"
#include "replication/replicator.h"
#include "replication/replicator_state.h"

namespace vantor::jetstream {

using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Messages asked for in one pull. f.requested counts down from this as they arrive, and follow
// pulls again when it reaches zero.
constexpr int64_t kPullBatch = 512;
constexpr auto kPullExpires = 5s;

// The whole string must be a number that fits: "17a", an empty string or an overflow gives 0,
// which append takes as no creation time.
int64_t parseInt(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Runs one pass: opens the consumer if there is none, applies what the inbox holds, then pulls
// again if needed. The inbox, error, refused and applied are touched under mu_; the client and the
// local log are called without it.
void Replicator::follow(Follow& f) {
  {
    std::lock_guard l(mu_);
    if (f.refused) return;
  }
  auto now = Clock::now();
  if (f.consumer == nullptr) {
    if (now < f.retry_at) return;
    // The callback keeps a raw pointer to f, so f must stay at its address for as long as the
    // consumer can deliver.
    auto c = client_->Consume(f.stream, f.subject, f.durable,
                              [this, fp = &f](Delivery d) { onDelivery(fp, std::move(d)); });
    if (!c) {
      f.retry_at = now + backoff(++f.failures);
      std::string why = shown(c.error().Text());
      if (!f.legacy_checked) {
        const std::string legacy = LegacyStreamFor(config_.stream_prefix, f.rule.remote_topic);
        Result<bool> current = client_->HasStream(f.stream);
        // The legacy name is looked up only if it differs and today's stream is known to be
        // absent. If either lookup fails, legacy_checked stays false and the next failed attempt
        // asks again.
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
    // Zero makes the check at the end of this same pass issue the first pull.
    f.requested = 0;
    f.failures = 0;
  }
  std::deque<Delivery> batch;
  {
    std::lock_guard l(mu_);
    // Taking the whole inbox at once lets the loop run unlocked, which it must, as applyDelivery
    // locks mu_ itself.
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
    // The comparison works because now is read once per pass: equality means that this pass heard
    // from the stream.
    if (f.out_of_touch && f.in_touch == now) {
      f.out_of_touch = false;
      platform::log::Infof("following %s: stream %s answers again", f.rule.remote_topic.c_str(),
                           f.stream.c_str());
      std::lock_guard l(mu_);
      if (!f.refused) f.error.clear();
    }
    if (d.status != 0) {
      // These statuses end the outstanding pull, so the next one need not wait for the deadline.
      if (d.status == 404 || d.status == 408 || d.status == 409) f.requested = 0;
      continue;
    }
    if (f.requested > 0) --f.requested;
    applyDelivery(f, d);
    std::lock_guard l(mu_);
    if (f.refused) return;
  }
  // The deadline covers a pull whose end was never reported: with 200 of 512 delivered,
  // f.requested stays at 312 until it passes. A failed Pull changes neither field, so the next
  // pass tries again.
  if (f.requested == 0 || now >= f.pull_deadline) {
    if (f.consumer->Pull(static_cast<int>(kPullBatch), kPullExpires).ok()) {
      f.requested = kPullBatch;
      f.pull_deadline = Clock::now() + kPullExpires + 1s;
    }
  }
}

// The acknowledgement comes last, so each early return leaves the message unacknowledged. Passing
// errors only set f.error; refuse stops the follow.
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
  // A negative value means that the end of the local log is unknown and must be read.
  if (f.local_last < 0) {
    int64_t first = 0;
    if (Error err = local_->Bounds(f.rule.local_topic, first, f.local_last); !err.ok()) {
      f.local_last = -1;
      std::lock_guard l(mu_);
      f.error = err.Text();
      return;  // not acknowledged: redelivered later
    }
  }
  // A reference, so each successful append also moves last, on which the gap loop and the final
  // check rely.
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
    // Without enough earlier sequences the subtraction below would reach zero or wrap around.
    if (d.stream_seq == 0 || static_cast<int64_t>(d.stream_seq) <= missing) {
      return refuse(platform::Sprintf("gap: the local log ends at ID %lld and the stream's next is %lld",
                                      static_cast<long long>(last), static_cast<long long>(id->id)));
    }
    for (int64_t k = 0; k < missing; ++k) {
      // With last 7 and ID 10 at sequence 30, missing is 2: sequences 28 and 29 must hold IDs 8
      // and 9, after which 10 is next.
      uint64_t seq = d.stream_seq - static_cast<uint64_t>(missing - k);
      auto m = client_->MessageAt(f.stream, seq);
      if (!m) {
        std::lock_guard l(mu_);
        f.error = m.error().Text();
        // IDs appended so far stay, so the retry has a smaller gap to fill.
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

}  // namespace vantor::jetstream
