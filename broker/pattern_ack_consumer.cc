// Durable consumers over a pattern, of the acknowledging kind (see
// vantor/subjects.h): per topic the state an acknowledging consumer keeps
// (broker/ack_state.h), changed by the same records with the same checks,
// all in one file directly in LogPath (broker/pattern_ack_state.h) written
// through the same group-committing journal (broker/ack_journal.h); new
// messages come from a PatternReader.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "broker/ack_journal.h"
#include "broker/ack_state.h"
#include "broker/broker.h"
#include "broker/dead_letter.h"
#include "broker/pattern_ack_state.h"
#include "broker/pattern_holder.h"
#include "broker/pattern_reader.h"
#include "broker/pattern_state.h"
#include "platform/escape.h"
#include "platform/log.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// The changes since the last snapshot that make the next write a snapshot:
// at least this many bytes, and more than twice the snapshot.
constexpr size_t kCompactMinBytes = size_t{1} << 20;

std::string quoted(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

int64_t nanosOf(const Time& t) { return t.Seconds() * 1000000000 + t.Nanos(); }
int64_t wallNow() { return nanosOf(Time::Now()); }
Time timeOf(int64_t ns) { return Time::Unix(0, ns); }
// Adds without overflowing upwards: a sum past the int64_t maximum becomes the maximum. With a
// huge AckWait, now plus the wait would otherwise be signed overflow, which is undefined; here the
// due time simply lies as far ahead as the type can say.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}
// Due times are kept in wall time, because they are stored and outlive the process, while waits
// run on the feed's clock. This turns one into the other: a time already reached gives now, and a
// later one is capped at an hour ahead. A message due in 3 hours thus ends the wait after 1 hour,
// and Fetch's loop then works out the remainder afresh from the wall clock.
TopicFeed::Clock::time_point steadyAt(int64_t due, int64_t now_wall) {
  auto now = TopicFeed::Clock::now();
  if (due <= now_wall) return now;
  return now + std::chrono::nanoseconds(std::min<int64_t>(due - now_wall, int64_t{3600} * 1000000000));
}

}  // namespace

// Everything the consumer's calls share. There are two locks: fetch_mu lets one Fetch run at a
// time, and mu guards the acknowledgement state. Changes follow one pattern: under mu, apply a
// record to the topic's state and queue the same record to the journal, so file order matches
// memory order; then let go of mu and wait for the disk.
struct PatternAckConsumer::State {
  State(Broker& b, std::string p, std::string n, const ConsumerOptions& o)
      : broker(b),
        name(std::move(n)),
        pattern(std::move(p)),
        options(o),
        reader(b, pattern, "pattern consumer " + quoted(name)) {}

  Broker& broker;
  const std::string name;
  const std::string pattern;
  const ConsumerOptions options;
  // Null when the options name no dead-letter topic; messages given up on are then terminated in
  // place.
  std::shared_ptr<DeadLetterSink> sink;
  // Set by OpenPatternAckConsumer before the consumer is handed to anyone, so the methods use it
  // without a check.
  std::unique_ptr<AckJournal> journal;
  std::shared_ptr<PositionHolder> holder;

  // Serialises Fetch, which the reader belongs to; taken before mu.
  platform::PlainMutex fetch_mu;
  PatternReader reader;

  // What is kept for one topic the pattern matches. An entry appears when the topic's first
  // message is handed out, or from the state file at open, and goes when the reader drops the
  // topic.
  struct Topic {
    TopicPtr topic;
    std::shared_ptr<TopicFeed> feed;  // found when first read
    // Pending messages by ID, and `next`, the first ID not yet handed out. An ID below `next` that
    // is not pending has been dealt with.
    AckState acks;
  };
  mutable platform::PlainMutex mu;
  platform::PlainCondVar answered;  // an answer freed room under MaxAckPending
  std::map<std::string, Topic> topics GUARDED_BY(mu);
  // Bytes of changes queued since the last snapshot; compared with snapshot_bytes to decide when
  // to compact.
  size_t journal_bytes GUARDED_BY(mu) = 0;
  size_t snapshot_bytes GUARDED_BY(mu) = 0;
  // OK while the consumer is live, and the reason once it was removed. Calls that change state
  // check it after taking mu, so nothing more is applied after a removal.
  Error removed GUARDED_BY(mu);
  // The messages a call is moving to the dead-letter topic right now.
  std::set<std::pair<std::string, int64_t>> moving_now GUARDED_BY(mu);

  // Walks the topics and adds up their pending counts, since MaxAckPending limits the whole
  // consumer and not each topic.
  size_t pendingCount() const REQUIRES(mu) {
    size_t n = 0;
    for (const auto& [name, t] : topics) n += t.acks.pending.size();
    return n;
  }

  // Queues a frame of `records` (already applied) for `topic`, or a new
  // snapshot of everything once the changes outgrew the last one.
  uint64_t queue(const std::string& topic, const std::string& records) REQUIRES(mu) {
    std::string frame;
    AppendPatternAckRecords(frame, topic, records);
    return queueFrame(frame);
  }
  uint64_t queueFrame(const std::string& frame) REQUIRES(mu) {
    journal_bytes += frame.size();
    // With a 100-byte snapshot the changes may grow to 1 MiB before a new one is written; with a 3
    // MiB snapshot they may grow to 6 MiB. Tying the limit to the snapshot's size keeps a large
    // state from being rewritten after every few changes.
    if (journal_bytes > std::max(kCompactMinBytes, 2 * snapshot_bytes)) {
      // The frame itself is not queued in this case. Callers change the state in memory before
      // they queue, so the snapshot already holds what the frame says, and writing both would
      // apply the change twice on load.
      std::string snapshot = snapshotLocked();
      snapshot_bytes = snapshot.size();
      journal_bytes = 0;
      return journal->QueueSnapshot(std::move(snapshot));
    }
    return journal->Queue(frame);
  }
  std::string snapshotLocked() const REQUIRES(mu) {
    PatternAckState all;
    all.pattern = pattern;
    for (const auto& [name, t] : topics) all.topics.emplace(name, t.acks);
    return EncodePatternAckSnapshot(all);
  }

  // The feed of a topic followed, for reading its pending messages.
  Result<std::shared_ptr<TopicFeed>> feedOf(Topic& t) REQUIRES(mu) {
    // Looked up once and then kept; Fetch resets it when the topic's name comes to stand for
    // another topic object.
    if (t.feed) return t.feed;
    Result<std::shared_ptr<TopicFeed>> feed = broker.PatternFeed(t.topic);
    if (!feed) return feed.error();
    if (!*feed) return Error::New(Sprintf("topic %s holds no message", t.topic->Name.c_str()));
    t.feed = *feed;
    return t.feed;
  }

  // Publishes one pending message to the dead-letter topic and then records it as gone. A
  // `delivery` of 0 means a fetch gave the message up, and a message no longer pending is then no
  // error; another number must match the current delivery.
  Error moveToDeadLetter(const std::string& topic, int64_t id, uint32_t delivery) EXCLUDES(mu);
  Error answer(int kind, const std::string& topic, int64_t id, uint32_t delivery,
               std::chrono::nanoseconds delay, std::string reason) EXCLUDES(mu);
};

namespace {

// The order matters: these values index the kVerb table in State::answer.
enum Answer { kAck, kNak, kProgress, kTerm };

}  // namespace

PatternAckConsumer::PatternAckConsumer(std::shared_ptr<State> state) : state_(std::move(state)) {}

PatternAckConsumer::~PatternAckConsumer() = default;

const std::string& PatternAckConsumer::Name() const { return state_->name; }
const std::string& PatternAckConsumer::Pattern() const { return state_->pattern; }

// Works in passes until something can be returned or the deadline is reached. Each pass hands out
// due redeliveries first, then moves exhausted messages to the dead-letter topic, then takes new
// messages from the reader. Deliveries are returned only after their records are on disk, so a
// restart knows about each message a caller was given. An empty result means nothing came in time,
// or the broker closed.
Result<std::vector<Delivery>> PatternAckConsumer::Fetch(size_t max, std::chrono::nanoseconds wait) {
  State& s = *state_;
  std::vector<Delivery> none;
  if (max == 0) return none;
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error fetching for pattern consumer %s", quoted(s.name).c_str()), err);
  };
  platform::PlainLock fetching(s.fetch_mu);
  const TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  for (;;) {
    std::vector<Delivery> out;
    std::vector<std::pair<std::string, int64_t>> to_move;
    uint64_t seq = 0;
    // The soonest due time among pending messages not yet due. It shortens the waits below, so
    // that a redelivery is not held up by a long wait for new messages.
    int64_t earliest = std::numeric_limits<int64_t>::max();
    size_t room = 0;
    const int64_t now = wallNow();
    // One due time for everything handed out in this pass. It goes both into the record and into
    // the Delivery, so caller and state agree on when the message comes back.
    const int64_t due = addSat(now, s.options.AckWait.count());
    {
      platform::PlainLock lock(s.mu);
      if (!s.removed.ok()) return s.removed;
      // Redeliveries first, each topic's oldest message first.
      for (auto& [name, t] : s.topics) {
        // Changes are gathered per topic and applied after the walk over `pending`, so the map is
        // not altered while it is iterated, and one record covers many messages.
        AckRecord deliver{AckRecord::kDeliver, {}, 0, {}};
        AckRecord exhausted{AckRecord::kTerm, {}, 0, {}};
        for (auto& [id, p] : t.acks.pending) {
          // Another call, such as a Term with dead-lettering, has claimed this message and is
          // publishing it; delivering or moving it here as well would duplicate it.
          if (s.moving_now.count({name, id}) != 0) continue;
          if (p.moving_after >= 0) {
            to_move.emplace_back(name, id);  // a move a restart interrupted
            continue;
          }
          // Goes on rather than stopping, because a later message may still need an interrupted
          // move finished, and those do not count against `max`.
          if (out.size() >= max) continue;
          if (p.due > now) {
            earliest = std::min(earliest, p.due);
            continue;
          }
          // With MaxDeliver 3, a message is handed out as deliveries 1, 2 and 3; when the third
          // falls due unanswered, `deliveries` is 3 and it is given up instead of going out a
          // fourth time. A MaxDeliver of 0 sets no limit.
          if (s.options.MaxDeliver > 0 && p.deliveries >= s.options.MaxDeliver) {
            if (s.sink) {
              to_move.emplace_back(name, id);
            } else {
              exhausted.items.push_back({id, 0, 0});
            }
            continue;
          }
          Result<std::shared_ptr<TopicFeed>> feed = s.feedOf(t);
          if (!feed) return fail(feed.error());
          Result<std::vector<Message>> m = (*feed)->Read(id, 1);
          if (!m) {
            // Leaves only this topic's walk. What was gathered from it so far is still applied and
            // queued below, since those messages are already in `out`.
            if ((*feed)->Closed()) break;  // the topic is leaving; its notice follows
            return fail(m.error());
          }
          // The entry stays pending here and is only skipped; the check on the ID matters because
          // a read from a removed position may return a later message.
          if (m->empty() || m->front().ID != id) continue;  // removed by retention meanwhile
          deliver.items.push_back({id, p.deliveries + 1, due});
          out.push_back(Delivery{std::move(m->front()), p.deliveries + 1, timeOf(due)});
        }
        std::string bytes;
        if (!exhausted.items.empty()) {
          for (const AckRecord::Item& it : exhausted.items) {
            platform::log::Warnf("pattern consumer %s terminates message %lld of %s after %u deliveries",
                                 quoted(s.name).c_str(), static_cast<long long>(it.id), quoted(name).c_str(),
                                 s.options.MaxDeliver);
          }
          if (Error err = ApplyAckRecord(t.acks, exhausted, std::numeric_limits<int64_t>::max()); !err.ok())
            return fail(err);
          AppendAckRecord(bytes, exhausted);
        }
        if (!deliver.items.empty()) {
          if (Error err = ApplyAckRecord(t.acks, deliver, std::numeric_limits<int64_t>::max()); !err.ok())
            return fail(err);
          AppendAckRecord(bytes, deliver);
        }
        // Each topic's records go into a frame of their own, but only the newest sequence number
        // is kept: waiting for it stands for the earlier ones too, as the journal takes them in
        // order.
        if (!bytes.empty()) seq = s.queue(name, bytes);
      }
      // How many new messages may still go out. With max 10, 4 redeliveries, MaxAckPending 100 and
      // 97 pending, room is min(6, 3) = 3. Redeliveries are not limited by MaxAckPending, as they
      // were pending already and add nothing to the count.
      room = max - out.size();
      if (s.options.MaxAckPending > 0) {
        const size_t held = s.pendingCount();
        room = held >= s.options.MaxAckPending ? 0 : std::min(room, s.options.MaxAckPending - held);
      }
    }
    // The redeliveries are on disk before anything else happens, and the
    // messages given up on move before the wait below.
    if (seq != 0) {
      if (Error err = s.journal->Wait(seq); !err.ok()) return fail(err);
      seq = 0;
    }
    // Runs without mu, which moveToDeadLetter takes itself and lets go of while it reads and
    // publishes.
    for (const auto& [topic, id] : to_move) {
      // A failed move leaves the message pending; the next fetch tries again.
      if (Error err = s.moveToDeadLetter(topic, id, 0); !err.ok())
        platform::log::Warnf("%s", err.Text().c_str());
    }
    // Then new messages, from the reader (outside the lock: it may read a
    // log), up to the room left; waiting for one only when nothing else
    // came.
    std::vector<Message> fresh;
    while (fresh.size() < room) {
      // Only a pass with nothing to return may block. Once there is one message, `until` is the
      // clock's minimum, so Next gives what is at hand and the caller gets it without waiting for
      // a full batch.
      const bool waiting = out.empty() && fresh.empty();
      TopicFeed::Clock::time_point until = TopicFeed::Clock::time_point::min();
      if (waiting) {
        until = deadline;
        if (earliest != std::numeric_limits<int64_t>::max()) until = std::min(until, steadyAt(earliest, now));
      }
      Result<std::optional<Message>> m = s.reader.Next(until);
      if (!m) {
        if (!out.empty() || !fresh.empty()) break;  // handed out now; the error comes again
        return fail(m.error());
      }
      if (!*m) break;
      fresh.push_back(std::move(**m));
    }
    if (!fresh.empty()) {
      platform::PlainLock lock(s.mu);
      if (!s.removed.ok()) return s.removed;
      // Grouped by topic, each topic's in ID order as the reader gave them.
      std::map<std::string, std::vector<Message*>> by_topic;
      // Pointers into `fresh` are good here because the vector no longer grows; the messages are
      // moved out through them below.
      for (Message& m : fresh) by_topic[m.Topic->Name].push_back(&m);
      for (auto& [name, ms] : by_topic) {
        auto [it, made] = s.topics.try_emplace(name);
        State::Topic& t = it->second;
        std::string bytes;
        if (made) {
          // A topic met for the first time: its state starts at its first
          // message handed out.
          t.topic = ms.front()->Topic;
          t.acks.next = ms.front()->ID;
          std::string snapshot = EncodeAckSnapshot(t.acks);
          std::string frame;
          // The topic's state is encoded as a snapshot of its own, and the leading magic is cut
          // off because the frame sits inside a file that has its own start.
          AppendPatternAckTopicState(frame, name, std::string_view(snapshot).substr(kAckStateMagic.size()));
          seq = s.queueFrame(frame);
        } else if (!t.topic || t.topic != ms.front()->Topic) {
          // The same name now stands for another topic object. The feed belonged to the old one,
          // so it is dropped and feedOf finds the new one when a redelivery needs it.
          t.topic = ms.front()->Topic;
          t.feed.reset();
        }
        AckRecord deliver{AckRecord::kDeliver, {}, 0, {}};
        Error err;
        // Applies and records the deliveries gathered so far. It must run before a floor record,
        // so that records stay in ID order. With next = 5 and messages 5, 6 and 9, the records are
        // deliver {5, 6}, floor 9, deliver {9}. After a first error it does nothing, and the error
        // is returned after the loop.
        auto flush = [&]() {
          if (deliver.items.empty() || !err.ok()) return;
          err = ApplyAckRecord(t.acks, deliver, std::numeric_limits<int64_t>::max());
          AppendAckRecord(bytes, deliver);
          deliver.items.clear();
        };
        int64_t expect = t.acks.next;
        for (Message* m : ms) {
          // Below the topic's position, so it was handed out before; giving it out again as
          // delivery 1 would reset its count.
          if (m->ID < expect) continue;
          if (m->ID > expect) {
            // Retention removed what lay before (the reader said so).
            flush();
            AckRecord floor{AckRecord::kFloor, {}, m->ID, {}};
            if (err.ok()) err = ApplyAckRecord(t.acks, floor, std::numeric_limits<int64_t>::max());
            AppendAckRecord(bytes, floor);
          }
          deliver.items.push_back({m->ID, 1, due});
          out.push_back(Delivery{std::move(*m), 1, timeOf(due)});
          expect = m->ID + 1;
        }
        flush();
        if (!err.ok()) return fail(err);
        if (!bytes.empty()) seq = s.queue(name, bytes);
      }
    }
    if (seq != 0) {
      // The messages are in `out` already, but the caller gets them only after this. If the write
      // fails the call fails, though the state in memory has them pending.
      if (Error err = s.journal->Wait(seq); !err.ok()) return fail(err);
    }
    if (!out.empty()) return out;
    // Checked only when nothing is left to return, so messages gathered before the end still reach
    // the caller.
    if (s.reader.Ended()) {
      // Deleted (the error), or the broker closed (nothing).
      platform::PlainLock lock(s.mu);
      if (!s.removed.ok()) return s.removed;
      return none;
    }
    // `out` is empty at this point and max is at least 1, so a room of 0 can come only from
    // MaxAckPending.
    if (room == 0) {
      // Held back by MaxAckPending: an answer, a due redelivery or the
      // deadline ends the wait.
      TopicFeed::Clock::time_point until = deadline;
      if (earliest != std::numeric_limits<int64_t>::max()) until = std::min(until, steadyAt(earliest, now));
      platform::PlainLock lock(s.mu);
      // The count is taken again under the lock: an answer may have freed room since the pass
      // began, and its notification would have come before this wait. Why the wait ended does not
      // matter, as the next pass looks at everything again.
      if (s.pendingCount() >= s.options.MaxAckPending && s.removed.ok())
        (void)s.answered.WaitUntil(s.mu, until);
    }
    // Checked at the end of a pass, so a fetch with a zero wait still makes one full pass over
    // redeliveries and new messages.
    if (TopicFeed::Clock::now() >= deadline) return none;
  }
}

// The common path of Ack, Nak, InProgress and Term. It refuses answers that do not fit the
// message's current delivery, turns the rest into one record, applies and queues that under mu,
// and returns once it is on disk. Refusals of a message already settled, moving or redelivered
// carry ErrStaleAck, so callers can tell them from a message that was never delivered.
Error PatternAckConsumer::State::answer(int kind, const std::string& topic, int64_t id, uint32_t delivery,
                                        std::chrono::nanoseconds delay, std::string reason) {
  static constexpr const char* kVerb[] = {"acknowledging", "giving back", "extending", "terminating"};
  std::string context = Sprintf("error %s message %s#%lld for pattern consumer %s", kVerb[kind],
                                quoted(topic).c_str(), static_cast<long long>(id), quoted(name).c_str());
  uint64_t seq = 0;
  bool wake = false;
  {
    platform::PlainLock lock(mu);
    if (!removed.ok()) return Error::Wrap(context, removed);
    auto t = topics.find(topic);
    if (t == topics.end()) return Error::Wrap(context, Error::New("it was never delivered"));
    AckState& acks = t->second.acks;
    auto p = acks.pending.find(id);
    if (p == acks.pending.end()) {
      // With next = 10, an ID of 7 that is not pending was delivered and settled, so the answer is
      // merely late; an ID of 12 has not been handed out at all.
      if (id >= 1 && id < acks.next) {
        return Error::Wrap(context, Error::New("it is not pending (already acknowledged or given up)"),
                           ErrStaleAck);
      }
      return Error::Wrap(context, Error::New("it was never delivered"));
    }
    if (p->second.moving_after >= 0 || moving_now.count({topic, id}) != 0) {
      return Error::Wrap(context, Error::New("it is being moved to the dead-letter topic"), ErrStaleAck);
    }
    // Keeps a slow worker from settling a message that has since gone to someone else: an answer
    // for delivery 1 is refused once the message is on delivery 2. A `delivery` of 0 skips the
    // check and answers whichever delivery is current.
    if (delivery != 0 && delivery != p->second.deliveries) {
      return Error::Wrap(context,
                         Error::New(Sprintf("delivery %u is no longer current: the message is on delivery %u",
                                            delivery, p->second.deliveries)),
                         ErrStaleAck);
    }
    const int64_t now = wallNow();
    AckRecord r;
    r.items.push_back({id, 0, 0});
    switch (kind) {
      case kAck:
        r.type = AckRecord::kAck;
        break;
      case kTerm:
        r.type = AckRecord::kTerm;
        break;
      case kNak:
        r.type = AckRecord::kNak;
        // A negative delay counts as zero. The message stays pending with the new due time, and
        // the redelivery part of Fetch picks it up from there.
        r.items[0].due = addSat(now, std::max<int64_t>(0, delay.count()));
        if (reason.size() > kMaxNakReason) reason.resize(kMaxNakReason);
        r.reason = std::move(reason);
        wake = delay <= std::chrono::nanoseconds::zero();
        break;
      default:
        r.type = AckRecord::kProgress;
        // The extension counts from now and not from the old due time, so repeated calls do not
        // add up.
        r.items[0].due = addSat(now, options.AckWait.count());
        break;
    }
    // Must be worked out before the record is applied. A fetch is held back only at the limit:
    // with MaxAckPending 100, the answer that takes 100 pending to 99 wakes it, while one at 80
    // has nobody to wake.
    if (kind == kAck || kind == kTerm)
      wake = options.MaxAckPending > 0 && pendingCount() >= options.MaxAckPending;
    if (Error err = ApplyAckRecord(acks, r, std::numeric_limits<int64_t>::max()); !err.ok())
      return Error::Wrap(context, err);
    std::string bytes;
    AppendAckRecord(bytes, r);
    seq = queue(topic, bytes);
    if (wake) answered.NotifyAll();
  }
  // Waits without mu, so other answers can queue meanwhile and share the same disk write.
  if (Error err = journal->Wait(seq); !err.ok()) return Error::Wrap(context, err);
  // A fetch may be blocked inside the reader rather than on `answered`, so both are woken; the
  // next pass then sees the message given back or the room freed.
  if (wake) reader.Wake();
  return Error();
}

// Moves in recorded steps, so that an interruption does not leave two copies. First the
// dead-letter topic's last ID is recorded with kMoving, then the message is published, then
// kDeadLetter is recorded with the copy's ID. If last is 40 and the process stops after publishing
// 41, the next attempt finds moving_after = 40, looks for the copy after 40, finds 41 and only
// writes the final record.
Error PatternAckConsumer::State::moveToDeadLetter(const std::string& topic, int64_t id, uint32_t delivery) {
  std::string context =
      Sprintf("error moving message %s#%lld of pattern consumer %s to %s", quoted(topic).c_str(),
              static_cast<long long>(id), quoted(name).c_str(), sink->topic.c_str());
  int64_t after = -1;
  uint32_t deliveries = 0;
  std::string reason;
  std::shared_ptr<TopicFeed> feed;
  {
    platform::PlainLock lock(mu);
    if (!removed.ok()) return Error::Wrap(context, removed);
    auto t = topics.find(topic);
    const AckPending* p = nullptr;
    if (t != topics.end()) {
      auto it = t->second.acks.pending.find(id);
      if (it != t->second.acks.pending.end()) p = &it->second;
    }
    const bool busy = moving_now.count({topic, id}) != 0;
    if (delivery == 0) {
      // Given up on by a fetch: nothing to do when it went meanwhile.
      if (p == nullptr || busy) return Error();
    } else if (p == nullptr || p->deliveries != delivery || p->moving_after >= 0 || busy) {
      return Error::Wrap(context, Error::New(Sprintf("delivery %u is no longer current", delivery)),
                         ErrStaleAck);
    }
    Result<std::shared_ptr<TopicFeed>> f = feedOf(t->second);
    if (!f) return Error::Wrap(context, f.error());
    feed = *f;
    // Claims the message in the same locked section as the checks, so two calls cannot both pass
    // them. From here on each way out has to call release, or the message would be skipped by
    // fetches and refused to answers until a restart.
    moving_now.insert({topic, id});
    // Copied out because `p` points into the state, which may change as soon as mu is let go.
    after = p->moving_after;
    deliveries = p->deliveries;
    reason = p->reason;
  }
  auto release = [&]() {
    platform::PlainLock lock(mu);
    moving_now.erase({topic, id});
  };
  // Applies, queues and waits like State::answer. The topic is looked up again each time, because
  // the reader may have dropped it while this call was publishing without the lock.
  auto record = [&](AckRecord r) -> Error {
    uint64_t seq = 0;
    {
      platform::PlainLock lock(mu);
      if (!removed.ok()) return removed;
      auto t = topics.find(topic);
      if (t == topics.end()) return Error::New(Sprintf("topic %s was deleted", topic.c_str()));
      if (Error err = ApplyAckRecord(t->second.acks, r, std::numeric_limits<int64_t>::max()); !err.ok())
        return err;
      std::string bytes;
      AppendAckRecord(bytes, r);
      seq = queue(topic, bytes);
    }
    return journal->Wait(seq);
  };
  // The origin consumer a dead letter names: no consumer of a single topic
  // can have a name holding "/".
  const std::string origin = "pattern/" + name;
  std::optional<int64_t> stored;
  if (after < 0) {
    Result<int64_t> last = sink->last();
    if (!last) {
      release();
      return Error::Wrap(context, last.error());
    }
    // Has to be on disk before the publish below; otherwise a restart would find no sign of the
    // move and could publish a second copy.
    if (Error err = record(AckRecord{AckRecord::kMoving, {{id, 0, 0}}, *last, {}}); !err.ok()) {
      release();
      return Error::Wrap(context, err);
    }
    after = *last;
  } else {
    // An earlier attempt recorded its start but not its end. The copy is recognised by origin
    // topic, ID and consumer, so another consumer's dead letter of the same message is not
    // mistaken for it.
    Result<std::optional<int64_t>> found = sink->find(after, topic, id, origin);
    if (!found) {
      release();
      return Error::Wrap(context, found.error());
    }
    stored = *found;
  }
  if (!stored) {
    Result<std::vector<Message>> m = feed->Read(id, 1);
    if (!m || m->empty() || m->front().ID != id) {
      release();
      return Error::Wrap(context, m ? Error::New("the message is no longer stored") : m.error());
    }
    MessageHeaders headers = {
        {std::string(kOriginTopicHeader), topic},
        {std::string(kOriginIDHeader), std::to_string(id)},
        {std::string(kOriginConsumerHeader), origin},
        {std::string(kDeliveriesHeader), std::to_string(deliveries)},
    };
    if (!reason.empty()) headers.push_back({std::string(kNakReasonHeader), reason});
    size_t bytes = 0;
    for (const MessageHeader& h : headers) bytes += h.Name.size() + h.Value.size();
    // The message's own headers follow the ones describing its origin, so those are kept whatever
    // the message carries. Copying stops at the first header that would pass the count or byte
    // limit, rather than letting the publish exceed it.
    if (const auto& own = m->front().Headers) {
      for (const MessageHeader& h : *own) {
        if (headers.size() >= MaxHeaderCount || bytes + h.Name.size() + h.Value.size() > MaxHeaderBytes)
          break;
        bytes += h.Name.size() + h.Value.size();
        headers.push_back(h);
      }
    }
    Result<int64_t> published = sink->publish(m->front().Payload, std::move(headers));
    if (!published) {
      release();
      return Error::Wrap(context, published.error());
    }
    stored = *published;
  }
  // Ends the move in the state. It comes before release, so no other call can claim the message
  // between the publish and this record.
  Error err = record(AckRecord{AckRecord::kDeadLetter, {{id, 0, 0}}, *stored, {}});
  release();
  if (!err.ok()) return Error::Wrap(context, err);
  platform::log::Infof("pattern consumer %s moved message %s#%lld to %s as %lld after %u deliveries",
                       quoted(name).c_str(), quoted(topic).c_str(), static_cast<long long>(id),
                       sink->topic.c_str(), static_cast<long long>(*stored), deliveries);
  {
    // A fetch held back by MaxAckPending counts again, now that this message has been dealt with.
    platform::PlainLock lock(mu);
    answered.NotifyAll();
  }
  return Error();
}

// The overloads taking a Delivery pass its own delivery number, so they are refused once the
// message was redelivered. The check for a null topic avoids following a null pointer for a
// Delivery that carries none.
Error PatternAckConsumer::Ack(const Delivery& d) {
  return Ack(d.Message.Topic ? d.Message.Topic->Name : std::string(), d.Message.ID, d.Deliveries);
}
Error PatternAckConsumer::Ack(const std::string& topic, int64_t id, uint32_t delivery) {
  return state_->answer(kAck, topic, id, delivery, {}, {});
}
Error PatternAckConsumer::Nak(const Delivery& d, std::chrono::nanoseconds delay, std::string reason) {
  return Nak(d.Message.Topic ? d.Message.Topic->Name : std::string(), d.Message.ID, d.Deliveries, delay,
             std::move(reason));
}
Error PatternAckConsumer::Nak(const std::string& topic, int64_t id, uint32_t delivery,
                              std::chrono::nanoseconds delay, std::string reason) {
  return state_->answer(kNak, topic, id, delivery, delay, std::move(reason));
}
Error PatternAckConsumer::InProgress(const Delivery& d) {
  return InProgress(d.Message.Topic ? d.Message.Topic->Name : std::string(), d.Message.ID, d.Deliveries);
}
Error PatternAckConsumer::InProgress(const std::string& topic, int64_t id, uint32_t delivery) {
  return state_->answer(kProgress, topic, id, delivery, {}, {});
}
Error PatternAckConsumer::Term(const Delivery& d, bool to_dead_letter) {
  return Term(d.Message.Topic ? d.Message.Topic->Name : std::string(), d.Message.ID, d.Deliveries,
              to_dead_letter);
}
// Without dead-lettering this is an ordinary answer. Otherwise it checks that the delivery is
// current and hands over to moveToDeadLetter, which checks again under the lock, since the message
// may be answered between the two.
Error PatternAckConsumer::Term(const std::string& topic, int64_t id, uint32_t delivery, bool to_dead_letter) {
  State& s = *state_;
  if (!to_dead_letter || !s.sink) return s.answer(kTerm, topic, id, delivery, {}, {});
  bool current = false;
  {
    platform::PlainLock lock(s.mu);
    auto t = s.topics.find(topic);
    if (t != s.topics.end()) {
      auto p = t->second.acks.pending.find(id);
      if (p != t->second.acks.pending.end() &&
          (p->second.moving_after >= 0 || s.moving_now.count({topic, id}) != 0)) {
        return Error::Wrap(Sprintf("error terminating message %s#%lld for pattern consumer %s",
                                   quoted(topic).c_str(), static_cast<long long>(id), quoted(s.name).c_str()),
                           Error::New("it is being moved to the dead-letter topic"), ErrStaleAck);
      }
      current = p != t->second.acks.pending.end() && (delivery == 0 || delivery == p->second.deliveries);
      // Replaces a 0, meaning any delivery, by the real number. moveToDeadLetter reads 0 as a
      // fetch giving up and would report success for a message that had gone meanwhile, where a
      // caller of Term should get an error.
      if (current) delivery = p->second.deliveries;
    }
  }
  // Not current: the answer's refusal says why.
  if (!current) return s.answer(kTerm, topic, id, delivery, {}, {});
  return s.moveToDeadLetter(topic, id, delivery);
}

// Builds a copy under the lock, so the result is one consistent moment across topics. Topics with
// nothing pending are left out.
std::map<std::string, std::vector<PendingMessage>> PatternAckConsumer::Pending() const {
  platform::PlainLock lock(state_->mu);
  std::map<std::string, std::vector<PendingMessage>> out;
  for (const auto& [name, t] : state_->topics) {
    if (t.acks.pending.empty()) continue;
    std::vector<PendingMessage>& list = out[name];
    for (const auto& [id, p] : t.acks.pending)
      list.push_back(PendingMessage{id, p.deliveries, timeOf(p.due), p.held, p.reason});
  }
  return out;
}

// Sets the reason before closing anything, so a fetch woken by the notification or by the reader's
// end finds it and returns it. The lock is let go first, so that neither Close runs under mu.
void PatternAckConsumer::remove(const Error& why) {
  {
    platform::PlainLock lock(state_->mu);
    state_->removed = why;
    state_->answered.NotifyAll();
  }
  state_->journal->Close(why);
  state_->reader.Close();
}

// Unlike remove, this leaves `removed` unset: the consumer is not deleted, and firstNeeded still
// answers from the state in memory.
void PatternAckConsumer::end(const Error& why) { state_->journal->Close(why); }

// The oldest message of a topic this consumer may still have to read. A topic it has no state for
// gives 1, so everything there counts as needed; a removed consumer needs nothing and gives no
// value.
std::optional<int64_t> PatternAckConsumer::firstNeeded(const std::string& topic) const {
  platform::PlainLock lock(state_->mu);
  if (!state_->removed.ok()) return std::nullopt;
  auto it = state_->topics.find(topic);
  return it == state_->topics.end() ? 1 : it->second.acks.Floor();
}

// Checks the arguments, returns the consumer if the name is already open, and otherwise loads the
// state file, fits it to the topics' logs, writes it afresh, starts the reader and registers the
// result. The reader starts last among the parts because its callback queues to the journal.
Result<std::shared_ptr<PatternAckConsumer>> OpenPatternAckConsumer(Vantor& vantor, std::string_view pattern,
                                                                   const std::string& name,
                                                                   const ConsumerOptions& options) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  if (Error err = ValidPatternConsumerName(name); !err.ok()) {
    return Error::Wrap("invalid consumer name " + quoted(name), err);
  }
  // With a wait of zero each message would be due again the moment it was handed out, and the next
  // fetch would deliver it once more.
  if (options.AckWait <= std::chrono::nanoseconds::zero()) {
    return Error::New(
        Sprintf("error opening pattern consumer %s: ack_wait must be positive", quoted(name).c_str()));
  }
  if (!options.DeadLetter.empty()) {
    if (Error err = ValidTopicName(options.DeadLetter); !err.ok()) {
      return Error::Wrap(Sprintf("invalid dead-letter topic for pattern consumer %s", quoted(name).c_str()),
                         err);
    }
    // The consumer would otherwise receive its own dead letters, and could give those up into the
    // same topic again.
    if (SubjectMatches(pattern, options.DeadLetter)) {
      return Error::New(Sprintf("pattern consumer %s cannot have a dead-letter topic its pattern matches",
                                quoted(name).c_str()));
    }
  }
  Broker& b = BrokerOf(vantor);
  auto mismatch = [&](const std::string& has) {
    return Error::New(Sprintf("pattern consumer %s follows %s, not %s", quoted(name).c_str(),
                              quoted(has).c_str(), quoted(std::string(pattern)).c_str()));
  };
  // One open of a name at a time: each open writes the state file afresh.
  platform::PlainLock opening(b.PatternOpenMutex());
  // The open consumer is shared and keeps the options it was opened with; only the pattern is
  // compared.
  if (std::shared_ptr<PatternAckConsumer> open = b.FindPatternAckConsumer(name)) {
    if (open->Pattern() != pattern) return mismatch(open->Pattern());
    return open;
  }
  Result<bool> offset = b.HasPatternConsumer(name, AckMode::kOffset);
  if (!offset) return offset.error();
  if (*offset) return Error::New(Sprintf("pattern consumer %s is of the offset kind", quoted(name).c_str()));

  Result<std::optional<std::string>> data = b.ReadPatternAckFile(name);
  if (!data) return data.error();
  PatternAckState state;
  state.pattern = std::string(pattern);
  if (data->has_value()) {
    Result<LoadedPatternAckState> loaded = ParsePatternAckState(**data);
    if (!loaded) {
      Error err = Error::Wrap(
          "damaged pattern consumer state " + b.PatternStatePath(PatternAckFileName(name)), loaded.error());
      // Without the option a damaged file stops the open. With it, `state` keeps the bare pattern
      // set above and no topics, so messages acknowledged earlier may be delivered again.
      if (!options.StartAtFirstIfDamaged) return err;
      platform::log::Warnf("%s; pattern consumer %s starts at the first kept message of each topic",
                           err.Text().c_str(), quoted(name).c_str());
    } else {
      if (loaded->state.pattern != pattern) return mismatch(loaded->state.pattern);
      if (loaded->torn > 0) {
        platform::log::Warnf("pattern consumer state %s: left out a torn last write of %zu bytes",
                             b.PatternStatePath(PatternAckFileName(name)).c_str(), loaded->torn);
      }
      state = std::move(loaded->state);
    }
  }

  auto s = std::make_shared<PatternAckConsumer::State>(b, std::string(pattern), name, options);
  if (!options.DeadLetter.empty()) s->sink = b.PatternDeadLetterSink(options.DeadLetter);
  // Each topic's state against its log: one whose topic is gone, or whose
  // log ends before it (deleted and made again meanwhile), is dropped; one
  // whose messages retention removed moves up to the first kept one.
  std::map<std::string, TopicPtr> topics;
  for (const TopicPtr& t : b.Topics()) topics.emplace(t->Name, t);
  {
    platform::PlainLock lock(s->mu);
    for (auto& [topic, acks] : state.topics) {
      const char* why = nullptr;
      auto t = topics.find(topic);
      Result<std::shared_ptr<TopicFeed>> feed = std::shared_ptr<TopicFeed>();
      TopicFeed::Bounds bounds;
      if (t == topics.end()) {
        why = "the topic is gone";
      } else {
        feed = b.PatternFeed(t->second);
        if (!feed) return feed.error();
        if (*feed) {
          Result<TopicFeed::Bounds> got = (*feed)->GetBounds();
          if (!got) return got.error();
          bounds = *got;
        }
        // `next` may be one past the last message, which means all were handed out. With last =
        // 50, a next of 51 fits, while 60 cannot belong to this log.
        if (acks.next > bounds.last + 1) why = "the topic ends before it";
      }
      if (why != nullptr) {
        platform::log::Warnf(
            "pattern consumer %s drops its state in %s (%s) and reads that topic from its first "
            "kept message",
            quoted(name).c_str(), quoted(topic).c_str(), why);
        continue;
      }
      // With a floor of 12 and a first kept message of 20, messages 12 to 19 are gone. The skip is
      // reported and the floor raised to 20, so the state no longer waits for answers to messages
      // that cannot be read.
      if (acks.Floor() < bounds.first) {
        (*feed)->ReportSkip("pattern consumer " + quoted(name), acks.Floor(), bounds.first);
        AckRecord r{AckRecord::kFloor, {}, bounds.first, {}};
        if (Error err = ApplyAckRecord(acks, r, bounds.last); !err.ok()) return err;
      }
      // The feed may be null here for a topic without messages; feedOf then looks it up when it is
      // first needed.
      s->topics.emplace(topic, PatternAckConsumer::State::Topic{t->second, *feed, std::move(acks)});
    }
  }
  // Opening writes a fresh snapshot: the file starts compact and a torn or
  // damaged tail is gone.
  std::string snapshot;
  {
    platform::PlainLock lock(s->mu);
    snapshot = s->snapshotLocked();
    s->snapshot_bytes = snapshot.size();
  }
  Result<std::unique_ptr<AckJournal>> journal = b.OpenPatternAckJournal(name, snapshot);
  if (!journal) return journal.error();
  s->journal = std::move(*journal);

  std::shared_ptr<PatternAckConsumer> c(new PatternAckConsumer(s));
  {
    // Nobody else has the consumer yet, but the reader belongs to fetch_mu, and setting it up
    // under that lock keeps the rule and the lock order.
    platform::PlainLock lock(s->fetch_mu);
    // A plain pointer, because State owns the reader and the reader owns the callback: a
    // shared_ptr captured there would keep State alive for ever.
    PatternAckConsumer::State* raw = s.get();
    // A topic that leaves takes its state with it.
    raw->reader.on_drop = [raw](const std::string& topic) {
      platform::PlainLock pos(raw->mu);
      // Nothing is written for a topic that had no state, nor after a removal. The state in memory
      // is erased in both cases.
      if (raw->topics.erase(topic) == 0 || !raw->removed.ok()) return;
      std::string frame;
      AppendPatternAckDrop(frame, topic);
      (void)raw->queueFrame(frame);  // written with the next change
      raw->answered.NotifyAll();
    };
    // A copy of the positions, so the callback given to Start needs no lock on mu while the reader
    // runs it.
    std::map<std::string, int64_t> next;
    {
      platform::PlainLock lock(s->mu);
      for (const auto& [topic, t] : s->topics) next.emplace(topic, t.acks.next);
    }
    Error err = raw->reader.Start([&next](const TopicPtr& t, const TopicFeed::Bounds& bounds) {
      auto p = next.find(t->Name);
      // A topic with state goes on at `next`, or at the first kept message if retention has passed
      // that; one without starts at the first kept message. With next 12 and first 20, reading
      // starts at 20. Messages before `next` that are still pending come from Fetch's redelivery
      // part and not from the reader.
      return p == next.end() ? bounds.first : std::max(p->second, bounds.first);
    });
    if (!err.ok()) return err;
  }
  // The holder goes in before the name, as for the offset kind.
  s->holder = PatternConsumerHolder::For(name, c);
  b.AddPositionHolder(s->holder);
  std::shared_ptr<PatternAckConsumer> registered = b.RegisterPatternAckConsumer(name, c);
  if (b.TEST_after_pattern_register) b.TEST_after_pattern_register(name);
  return registered;
}

}  // namespace vantor
