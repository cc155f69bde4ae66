/*
 * Hands out the messages of one topic to a named consumer and tracks a delivery until it is
 * acknowledged, terminated, given back or moved to a dead-letter topic. Changes after opening
 * follow one path: under mu_ a record is applied to the in-memory state, encoded and queued to the
 * journal, and only once the lock is released does the call wait for that write. Queuing under the
 * lock keeps the journal in the order of the state changes. Fetch also finds messages that are out
 * of deliveries and passes them to the dead-letter move, which takes mu_ itself in short steps.
 * Opening rebuilds the state from its file and must succeed before anything else can run.
 */
#include "vantor/ack_consumer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "broker/ack_journal.h"
#include "broker/ack_state.h"
#include "broker/dead_letter.h"
#include "broker/feed.h"
#include "broker/position.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

// Wrapped into a refusal when the delivery was superseded, already answered or is being moved, so
// that callers can tell it from other failures. An ID that was never delivered gets an error
// without it.
const Error ErrStaleAck = Error::New("the delivery is no longer current");

namespace {

// The changes since the last snapshot that make the next write a snapshot:
// at least this many bytes, and more than twice the snapshot.
constexpr size_t kCompactMinBytes = size_t{1} << 20;

int64_t nanosOf(const Time& t) { return t.Seconds() * 1000000000 + t.Nanos(); }
int64_t wallNow() { return nanosOf(Time::Now()); }
Time timeOf(int64_t ns) { return Time::Unix(0, ns); }
// Clamps at the top only: a positive b that would pass the int64 maximum yields the maximum, so a
// huge wait means "practically never due" instead of wrapping into the past. The callers here pass
// b >= 0.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// The steady-clock instant at which the wall clock reads `due`.
TopicFeed::Clock::time_point steadyAt(int64_t due, int64_t now_wall) {
  // A due time already reached gives now. The wait is capped at one hour, which also keeps the
  // addition from overflowing: a message due in three hours wakes the fetch after one, and its
  // loop then compares the wall clock again and sleeps on.
  auto now = TopicFeed::Clock::now();
  if (due <= now_wall) return now;
  return now + std::chrono::nanoseconds(std::min<int64_t>(due - now_wall, int64_t{3600} * 1000000000));
}

}  // namespace

// Loads the stored state or starts a new one, rewrites it as one snapshot, and only then builds
// the journal that appends to the same path. An error on the way returns before a consumer exists.
Result<std::shared_ptr<AckConsumer>> AckConsumer::open(std::shared_ptr<TopicFeed> feed, std::string name,
                                                       fs::FileSystem& fsys, const ConsumerOptions& options,
                                                       std::shared_ptr<DeadLetterSink> sink) {
  const std::string topic = feed->topic()->Name;
  if (Error err = ValidConsumerName(name); !err.ok()) {
    return Error::Wrap(Sprintf("invalid consumer name \"%s\" for %s", name.c_str(), topic.c_str()), err);
  }
  if (options.AckWait <= std::chrono::nanoseconds::zero()) {
    return Error::New(
        Sprintf("error opening consumer %s of %s: ack_wait must be positive", name.c_str(), topic.c_str()));
  }
  std::string dir = feed->Dir();
  // Offset consumers keep their position in a file of another name in the same directory. One
  // consumer name may not be used for both kinds, so a position file found here refuses the open.
  if (fsys.Lstat(fs::Join(dir, PositionFileName(name)))) {
    return Error::New(Sprintf("consumer %s of %s is an offset consumer", name.c_str(), topic.c_str()));
  }
  Result<TopicFeed::Bounds> bounds = feed->GetBounds();
  if (!bounds) return bounds.error();
  std::string path = fs::Join(dir, AckStateFileName(name));

  auto state = std::make_unique<AckState>();
  // Without a stored state this stands: the consumer begins at the first kept message with nothing
  // pending. A missing state is not damage.
  state->next = bounds->first;
  Error damaged;
  Result<std::optional<std::string>> data = ReadAckStateFile(fsys, path);
  if (!data) {
    damaged = data.error();
  } else if (data->has_value()) {
    Result<LoadedAckState> loaded = ParseAckState(**data, bounds->last);
    if (!loaded) {
      damaged = loaded.error();
    } else {
      if (loaded->torn > 0) {
        platform::log::Warnf("consumer state %s: left out a torn last write of %zu bytes", path.c_str(),
                             loaded->torn);
      }
      *state = std::move(loaded->state);
    }
  }
  // By default damage refuses the open and leaves the file as it is. With StartAtFirstIfDamaged
  // the old progress is forgotten, so messages that were already acknowledged but are still kept
  // go out again.
  if (!damaged.ok()) {
    Error err = Error::Wrap(Sprintf("damaged consumer state %s", path.c_str()), damaged);
    if (!options.StartAtFirstIfDamaged) return err;
    platform::log::Warnf("consumer %s of %s starts at the first kept message: %s", name.c_str(),
                         topic.c_str(), err.Text().c_str());
    *state = AckState();
    state->next = bounds->first;
  }
  // Opening writes a fresh snapshot: the file starts compact and a torn or
  // damaged tail is gone.
  std::string snapshot = EncodeAckSnapshot(*state);
  Error werr = feed->WhileOpen([&]() -> Error { return AckJournal::Replace(fsys, path, snapshot); });
  if (!werr.ok()) return werr;
  // The callback captures its own reference to the feed, since the local one is moved into the
  // consumer below. The journal's writes thus run inside WhileOpen, as the snapshot above did.
  auto journal = std::make_unique<AckJournal>(
      [feed](const std::function<Error()>& write) { return feed->WhileOpen(write); }, fsys, path);
  return std::shared_ptr<AckConsumer>(new AckConsumer(std::move(feed), std::move(name), std::move(path), fsys,
                                                      options, std::move(state), std::move(journal),
                                                      snapshot.size(), std::move(sink)));
}

AckConsumer::AckConsumer(std::shared_ptr<TopicFeed> feed, std::string name, std::string path,
                         fs::FileSystem& fsys, const ConsumerOptions& options,
                         std::unique_ptr<AckState> state, std::unique_ptr<AckJournal> journal,
                         size_t snapshot_bytes, std::shared_ptr<DeadLetterSink> sink)
    : feed_(std::move(feed)),
      name_(std::move(name)),
      path_(std::move(path)),
      fs_(fsys),
      options_(options),
      state_(std::move(state)),
      snapshot_bytes_(snapshot_bytes),
      journal_(std::move(journal)),
      sink_(std::move(sink)) {}

AckConsumer::~AckConsumer() = default;

// Ok until remove() stores its error. Call it with mu_ held, before touching the state, so that no
// record is queued after a removal.
Error AckConsumer::usable() { return removed_; }

// Call with mu_ held and after the record was applied: the bytes may be dropped in favour of a
// snapshot of *state_, and a change not yet applied would be lost with them. The limit is the
// larger of 1 MiB and twice the last snapshot: after one of 300 KiB it is 1 MiB, after one of 800
// KiB it is 1600 KiB. Returns the sequence to pass to Wait.
uint64_t AckConsumer::queue(const std::string& bytes) {
  journal_bytes_ += bytes.size();
  if (journal_bytes_ > std::max(kCompactMinBytes, 2 * snapshot_bytes_)) {
    std::string snapshot = EncodeAckSnapshot(*state_);
    snapshot_bytes_ = snapshot.size();
    journal_bytes_ = 0;
    return journal_->QueueSnapshot(std::move(snapshot));
  }
  return journal_->Queue(bytes);
}

Result<std::vector<Delivery>> AckConsumer::Fetch(size_t max, std::chrono::nanoseconds wait) {
  return fetch(max, wait, {});
}

// Unlike AckAll, this skips stale entries of `done` silently. With max 0 it only acknowledges and
// returns without waiting for messages.
Result<std::vector<Delivery>> AckConsumer::AckAllAndFetch(std::span<const Delivery> done, size_t max,
                                                          std::chrono::nanoseconds wait) {
  return fetch(max, wait, done);
}

// A pass of the loop takes the answers, raises the floor, collects redeliveries and then new
// messages, all under mu_, and writes the outcome as one journal entry. If that yields nothing it
// sleeps until the feed changes, a pending message falls due or the deadline comes, and looks
// again.
Result<std::vector<Delivery>> AckConsumer::fetch(size_t max, std::chrono::nanoseconds wait,
                                                 std::span<const Delivery> done) {
  std::vector<Delivery> none;
  if (max == 0 && done.empty()) return none;
  const std::string& topic = feed_->topic()->Name;
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error fetching for consumer %s of %s", name_.c_str(), topic.c_str()), err);
  };
  // Nothing once the broker is closed; the deletion's error once the topic
  // was deleted.
  auto ended = [&]() -> Result<std::vector<Delivery>> {
    if (Error err = feed_->EndError(); !err.ok()) return fail(err);
    return none;
  };
  TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  for (;;) {
    // Read before looking, so that a put after the look wakes the wait.
    uint64_t seen = feed_->Version();
    if (feed_->Closed()) return ended();
    std::vector<Delivery> out;
    std::vector<int64_t> to_move;
    uint64_t seq = 0;
    TopicFeed::Clock::time_point wake = deadline;
    {
      platform::PlainLock lock(mu_);
      if (Error err = usable(); !err.ok()) return fail(err);
      Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
      if (!bounds) {
        if (feed_->Closed()) return ended();
        return fail(bounds.error());
      }
      AckState& s = *state_;
      std::string bytes;
      if (!done.empty()) {
        // The answers go into the same write as the deliveries below.
        AckRecord acks{AckRecord::kAck, {}, 0, {}};
        for (const Delivery& d : done) {
          auto p = s.pending.find(d.Message.ID);
          // Skipped are messages no longer pending, answers to an earlier delivery, and messages
          // on their way to the dead-letter topic. Deliveries == 0 matches whichever delivery is
          // current.
          if (p == s.pending.end() || (d.Deliveries != 0 && d.Deliveries != p->second.deliveries) ||
              p->second.moving_after >= 0 || moving_now_.count(d.Message.ID) != 0) {
            continue;
          }
          if (std::none_of(acks.items.begin(), acks.items.end(),
                           [&](const AckRecord::Item& it) { return it.id == d.Message.ID; })) {
            acks.items.push_back({d.Message.ID, 0, 0});
          }
        }
        // Emptied so that a further pass of the loop does not answer them again.
        done = {};
        if (!acks.items.empty()) {
          // Applied before the room for new messages is worked out, so the answers free places in
          // the same call: with MaxAckPending 10, 10 pending and 4 answered, up to 4 new messages
          // can go out.
          if (Error err = ApplyAckRecord(s, acks, bounds->last); !err.ok()) return fail(err);
          AppendAckRecord(bytes, acks);
        }
      }
      if (s.Floor() < bounds->first) {
        // Retention removed messages this consumer had not finished.
        feed_->ReportSkip("consumer " + name_, s.Floor(), bounds->first);
        AckRecord r{AckRecord::kFloor, {}, bounds->first, {}};
        if (Error err = ApplyAckRecord(s, r, bounds->last); !err.ok()) return fail(err);
        AppendAckRecord(bytes, r);
      }
      int64_t now = wallNow();
      int64_t due = addSat(now, options_.AckWait.count());
      AckRecord deliver{AckRecord::kDeliver, {}, 0, {}};
      AckRecord exhausted{AckRecord::kTerm, {}, 0, {}};
      int64_t earliest = std::numeric_limits<int64_t>::max();
      // Redeliveries first, oldest message first.
      for (auto& [id, p] : s.pending) {
        if (moving_now_.count(id) != 0) continue;  // being moved by another call
        if (p.moving_after >= 0) {
          to_move.push_back(id);  // a move a restart interrupted
          continue;
        }
        // This is a continue, placed after the check for interrupted moves, so that those are
        // still collected from the rest of the map when the batch is full or max is 0.
        if (deliver.items.size() >= max) continue;
        // Still out with the client. The earliest such time bounds the sleep below, so that a
        // waiting fetch redelivers it when it falls due.
        if (p.due > now) {
          earliest = std::min(earliest, p.due);
          continue;
        }
        // With MaxDeliver 3, a message whose third delivery ran out is not sent a fourth time: it
        // goes to the dead-letter topic if there is a sink and is terminated otherwise. MaxDeliver
        // 0 sets no limit.
        if (options_.MaxDeliver > 0 && p.deliveries >= options_.MaxDeliver) {
          if (sink_) {
            if (moving_now_.count(id) == 0) to_move.push_back(id);
          } else {
            exhausted.items.push_back({id, 0, 0});
          }
          continue;
        }
        Result<std::vector<Message>> m = feed_->Read(id, 1);
        if (!m) {
          if (feed_->Closed()) return ended();
          return fail(m.error());
        }
        if (m->empty() || m->front().ID != id) continue;  // removed meanwhile; dropped at the next fetch
        // Only noted here. The state changes in one step after the loop, so the map is not altered
        // while it is being walked.
        deliver.items.push_back({id, p.deliveries + 1, due});
        out.push_back(Delivery{std::move(m->front()), p.deliveries + 1, timeOf(due)});
      }
      // Then new messages, within MaxAckPending.
      size_t room = max - deliver.items.size();
      if (options_.MaxAckPending > 0) {
        // The exhausted messages are still in the map but leave it below, so they do not count;
        // redeliveries are already in it. With MaxAckPending 100, 98 pending and 3 exhausted, 95
        // are held and at most 5 new messages fit.
        size_t held = s.pending.size() - exhausted.items.size();
        room = held >= options_.MaxAckPending ? 0 : std::min(room, options_.MaxAckPending - held);
      }
      if (room > 0 && s.next <= bounds->last) {
        // Only up to the end looked at above: a message put since is the
        // next fetch's, as the record below may name no message past it.
        room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), bounds->last - s.next + 1));
        Result<std::vector<Message>> read = feed_->Read(s.next, room);
        if (!read) {
          if (feed_->Closed()) return ended();
          return fail(read.error());
        }
        int64_t id = s.next;
        for (Message& m : *read) {
          // Stopping at the first gap keeps the new IDs consecutive from s.next.
          if (m.ID != id) break;  // retention raced the read; the next fetch moves the floor
          deliver.items.push_back({id, 1, due});
          out.push_back(Delivery{std::move(m), 1, timeOf(due)});
          ++id;
        }
      }
      if (!exhausted.items.empty()) {
        for (const AckRecord::Item& it : exhausted.items) {
          platform::log::Warnf("consumer %s of %s terminates message %lld after %u deliveries", name_.c_str(),
                               topic.c_str(), static_cast<long long>(it.id), options_.MaxDeliver);
        }
        if (Error err = ApplyAckRecord(s, exhausted, bounds->last); !err.ok()) return fail(err);
        AppendAckRecord(bytes, exhausted);
      }
      if (!deliver.items.empty()) {
        if (Error err = ApplyAckRecord(s, deliver, bounds->last); !err.ok()) return fail(err);
        AppendAckRecord(bytes, deliver);
      }
      // Answers, floor, terminations and deliveries share one queued write. A seq left at 0 means
      // nothing changed and there is nothing to wait for.
      if (!bytes.empty()) seq = queue(bytes);
      if (out.empty() && earliest != std::numeric_limits<int64_t>::max()) {
        wake = std::min(wake, steadyAt(earliest, now));
      }
    }
    if (seq != 0) {
      // Deliveries are handed out only after their record is written, so that a restart still
      // knows their counts and due times. The lock is free meanwhile, and other calls can queue
      // their records.
      if (Error err = journal_->Wait(seq); !err.ok()) return fail(err);
    }
    // Done outside the lock, because the move takes mu_ itself and publishes to another topic.
    // Delivery 0 marks a move that a fetch started.
    for (int64_t id : to_move) {
      // A failed move leaves the message pending; the next fetch tries again.
      if (Error err = moveToDeadLetter(id, 0); !err.ok()) platform::log::Warnf("%s", err.Text().c_str());
    }
    if (!out.empty() || max == 0) return out;
    // A false return with time left means only that `wake` came before the deadline, for a due
    // message or the one-hour cap, so control falls through to the next pass.
    if (feed_->WaitChanged(seen, wake)) continue;
    if (feed_->Closed()) return ended();
    if (TopicFeed::Clock::now() >= deadline) return none;
  }
}

Error AckConsumer::Ack(int64_t id, uint32_t delivery) { return answer(Answer::kAck, id, delivery, {}, {}); }

Error AckConsumer::Nak(int64_t id, uint32_t delivery, std::chrono::nanoseconds delay, std::string reason) {
  return answer(Answer::kNak, id, delivery, delay, std::move(reason));
}

Error AckConsumer::InProgress(int64_t id, uint32_t delivery) {
  return answer(Answer::kProgress, id, delivery, {}, {});
}

// Without a sink, or when the caller wants no copy, this is a plain answer. Otherwise the message
// is checked here and moved instead.
Error AckConsumer::Term(int64_t id, uint32_t delivery, bool to_dead_letter) {
  if (!to_dead_letter || !sink_) return answer(Answer::kTerm, id, delivery, {}, {});
  bool current = false;
  {
    platform::PlainLock lock(mu_);
    auto p = state_->pending.find(id);
    if (p != state_->pending.end() && (p->second.moving_after >= 0 || moving_now_.count(id) != 0)) {
      return Error::Wrap(Sprintf("error terminating message %lld for consumer %s of %s",
                                 static_cast<long long>(id), name_.c_str(), feed_->topic()->Name.c_str()),
                         Error::New("it is being moved to the dead-letter topic"), ErrStaleAck);
    }
    current = p != state_->pending.end() && (delivery == 0 || delivery == p->second.deliveries);
    // Replaces a caller's 0 with the real number. moveToDeadLetter reads 0 as "started by a fetch"
    // and would report success if the message had gone in the meantime; with the number it
    // refuses.
    if (current) delivery = p->second.deliveries;
  }
  // Not current: the answer's refusal says why.
  if (!current) return answer(Answer::kTerm, id, delivery, {}, {});
  return moveToDeadLetter(id, delivery);
}

// Moves in three steps so that a restart does not publish a second copy: record the sink's last
// ID, publish, record the copy's ID. If the sink ends at 70, the mark holds 70 and the copy may
// get 71; after a crash before the last record, a fetch sees the mark, searches after 70, finds 71
// and only finishes the bookkeeping.
Error AckConsumer::moveToDeadLetter(int64_t id, uint32_t delivery) {
  const std::string& topic = feed_->topic()->Name;
  std::string context =
      Sprintf("error moving message %lld of consumer %s of %s to %s", static_cast<long long>(id),
              name_.c_str(), topic.c_str(), sink_->topic.c_str());
  int64_t after = -1;
  uint32_t deliveries = 0;
  std::string reason;
  {
    platform::PlainLock lock(mu_);
    if (Error err = usable(); !err.ok()) return Error::Wrap(context, err);
    auto p = state_->pending.find(id);
    if (delivery == 0) {
      // Given up on by a fetch: nothing to do when it went meanwhile.
      if (p == state_->pending.end() || moving_now_.count(id) != 0) return Error();
    } else if (p == state_->pending.end() || p->second.deliveries != delivery ||
               p->second.moving_after >= 0 || moving_now_.count(id) != 0) {
      return Error::Wrap(context, Error::New(Sprintf("delivery %u is no longer current", delivery)),
                         ErrStaleAck);
    }
    // Claims the message while mu_ is released for the publish. Answers, fetches and other moves
    // check this set and leave the message alone. It lives in memory only; across a restart
    // moving_after plays that part.
    moving_now_.insert(id);
    // Copied out, as the iterator may not be used once the lock is released. A value below 0 means
    // no move was begun.
    after = p->second.moving_after;
    deliveries = p->second.deliveries;
    reason = p->second.reason;
  }
  // Whatever happens below, the message is no longer this call's to move.
  auto release = [&]() {
    platform::PlainLock lock(mu_);
    moving_now_.erase(id);
  };
  auto record = [&](const AckRecord& r) -> Error {
    uint64_t seq = 0;
    {
      platform::PlainLock lock(mu_);
      if (Error err = usable(); !err.ok()) return err;
      if (Error err = ApplyAckRecord(*state_, r, std::numeric_limits<int64_t>::max()); !err.ok()) return err;
      std::string bytes;
      AppendAckRecord(bytes, r);
      seq = queue(bytes);
    }
    return journal_->Wait(seq);
  };
  std::optional<int64_t> stored;
  if (after < 0) {
    Result<int64_t> last = sink_->last();
    if (!last) {
      release();
      return Error::Wrap(context, last.error());
    }
    // This must be written before the publish: without the mark, a restart after the publish would
    // start afresh and publish again. The last ID is read first, so the copy lies after it.
    if (Error err = record(AckRecord{AckRecord::kMoving, {{id, 0, 0}}, *last, {}}); !err.ok()) {
      release();
      return Error::Wrap(context, err);
    }
    after = *last;
  } else {
    Result<std::optional<int64_t>> found = sink_->find(after, topic, id, name_);
    if (!found) {
      release();
      return Error::Wrap(context, found.error());
    }
    stored = *found;
  }
  // Set already when an earlier attempt got as far as publishing; only the final record is then
  // missing.
  if (!stored) {
    Result<std::vector<Message>> m = feed_->Read(id, 1);
    if (!m || m->empty() || m->front().ID != id) {
      release();
      return Error::Wrap(context, m ? Error::New("the message is no longer stored") : m.error());
    }
    // These come first, so that the header bounds cut the message's own headers and not the ones
    // that tell where it came from.
    MessageHeaders headers = {
        {std::string(kOriginTopicHeader), topic},
        {std::string(kOriginIDHeader), std::to_string(id)},
        {std::string(kOriginConsumerHeader), name_},
        {std::string(kDeliveriesHeader), std::to_string(deliveries)},
    };
    if (!reason.empty()) headers.push_back({std::string(kNakReasonHeader), reason});
    // The message's own headers follow, as many as the header bound leaves
    // room for beside these.
    size_t bytes = 0;
    for (const MessageHeader& h : headers) bytes += h.Name.size() + h.Value.size();
    if (const auto& own = m->front().Headers) {
      for (const MessageHeader& h : *own) {
        // Stops at the first header that does not fit instead of trying smaller ones later, so
        // what is kept is an unbroken run from the start in its original order.
        if (headers.size() >= MaxHeaderCount || bytes + h.Name.size() + h.Value.size() > MaxHeaderBytes)
          break;
        bytes += h.Name.size() + h.Value.size();
        headers.push_back(h);
      }
    }
    Result<int64_t> published = sink_->publish(m->front().Payload, std::move(headers));
    if (!published) {
      release();
      return Error::Wrap(context, published.error());
    }
    stored = *published;
  }
  // The claim is released only after this record. Released earlier, the message would look to a
  // fetch like an interrupted move, and it would be taken up a second time.
  Error err = record(AckRecord{AckRecord::kDeadLetter, {{id, 0, 0}}, *stored, {}});
  release();
  if (!err.ok()) return Error::Wrap(context, err);
  platform::log::Infof("consumer %s of %s moved message %lld to %s as %lld after %u deliveries",
                       name_.c_str(), topic.c_str(), static_cast<long long>(id), sink_->topic.c_str(),
                       static_cast<long long>(*stored), deliveries);
  return Error();
}

// The common path of Ack, Nak, InProgress and Term: check that the delivery is current, build the
// record, apply and queue it under mu_, then wait for the write and wake fetches if needed.
// Delivery 0 answers whichever delivery is current.
Error AckConsumer::answer(Answer kind, int64_t id, uint32_t delivery, std::chrono::nanoseconds delay,
                          std::string reason) {
  // Indexed by the value of Answer, so the order must follow its enumerators.
  static constexpr const char* kVerb[] = {"acknowledging", "giving back", "extending", "terminating"};
  const std::string& topic = feed_->topic()->Name;
  std::string context = Sprintf("error %s message %lld for consumer %s of %s", kVerb[static_cast<int>(kind)],
                                static_cast<long long>(id), name_.c_str(), topic.c_str());
  uint64_t seq = 0;
  bool wake = false;
  {
    platform::PlainLock lock(mu_);
    if (Error err = usable(); !err.ok()) return Error::Wrap(context, err);
    AckState& s = *state_;
    auto p = s.pending.find(id);
    if (p == s.pending.end()) {
      // IDs from s.next on have not been handed out. Below it, a message that is not pending was
      // finished earlier, and only a repeated ack can still succeed.
      if (id < 1 || id >= s.next) return Error::Wrap(context, Error::New("it was never delivered"));
      // A repeat of an ack that succeeded succeeds once that one is on disk.
      seq = kind == Answer::kAck ? repeatedAck(id, delivery) : 0;
      if (seq == 0) {
        return Error::Wrap(context, Error::New("it is not pending (already acknowledged or given up)"),
                           ErrStaleAck);
      }
    } else {
      if (p->second.moving_after >= 0 || moving_now_.count(id) != 0) {
        return Error::Wrap(context, Error::New("it is being moved to the dead-letter topic"), ErrStaleAck);
      }
      // If the message is on delivery 3, an answer to delivery 2 is refused: that wait ran out or
      // was given up, and another client may hold the message now.
      if (delivery != 0 && delivery != p->second.deliveries) {
        return Error::Wrap(
            context,
            Error::New(Sprintf("delivery %u is no longer current: the message is on delivery %u", delivery,
                               p->second.deliveries)),
            ErrStaleAck);
      }
      int64_t now = wallNow();
      AckRecord r;
      r.items.push_back({id, 0, 0});
      switch (kind) {
        case Answer::kAck:
          r.type = AckRecord::kAck;
          break;
        case Answer::kTerm:
          r.type = AckRecord::kTerm;
          break;
        case Answer::kNak:
          r.type = AckRecord::kNak;
          // A negative delay counts as 0, which makes the message due at once.
          r.items[0].due = addSat(now, std::max<int64_t>(0, delay.count()));
          if (reason.size() > kMaxNakReason) reason.resize(kMaxNakReason);
          r.reason = std::move(reason);
          wake = delay <= std::chrono::nanoseconds::zero();
          break;
        case Answer::kProgress:
          r.type = AckRecord::kProgress;
          r.items[0].due = addSat(now, options_.AckWait.count());
          break;
      }
      if (kind == Answer::kAck || kind == Answer::kTerm) {
        // Read before the record is applied, while the answered message still counts. At 100
        // pending of 100 this answer opens a place and a fetch held back by the limit must wake;
        // at 60 of 100 the limit held nobody back.
        wake = options_.MaxAckPending > 0 && s.pending.size() >= options_.MaxAckPending;
      }
      Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
      // An answer does not depend on the bounds being readable; without them the largest ID serves
      // as the end.
      int64_t last = bounds ? bounds->last : std::numeric_limits<int64_t>::max();
      // Copied before the ack is applied, as that takes the message out of the pending map and p
      // may no longer be used.
      const uint32_t answered = p->second.deliveries;
      if (Error err = ApplyAckRecord(s, r, last); !err.ok()) return Error::Wrap(context, err);
      std::string bytes;
      AppendAckRecord(bytes, r);
      seq = queue(bytes);
      // Keeps the sequence, so that a client repeating this ack waits for the same write instead
      // of being told it is stale.
      if (kind == Answer::kAck) rememberAck(id, answered, seq);
    }
  }
  if (Error err = journal_->Wait(seq); !err.ok()) return Error::Wrap(context, err);
  // Comes after the wait, so that fetches are woken for a change that is already written.
  if (wake) feed_->Notify();
  return Error();
}

// A ring of the latest acks, used under mu_. It grows to kRecentAcks entries, then overwrites the
// oldest: if the size were 3, the fourth ack would replace entry 0 and the fifth entry 1.
void AckConsumer::rememberAck(int64_t id, uint32_t delivery, uint64_t seq) {
  if (recent_acks_.size() < kRecentAcks) {
    recent_acks_.push_back({id, delivery, seq});
    return;
  }
  recent_acks_[recent_next_] = {id, delivery, seq};
  recent_next_ = (recent_next_ + 1) % kRecentAcks;
}

// Returns the sequence of the remembered ack, or 0 when there is none, which relies on real
// sequences not being 0. An ack pushed out of the ring is no longer recognised, and its repeat is
// refused as stale.
uint64_t AckConsumer::repeatedAck(int64_t id, uint32_t delivery) {
  for (const RecentAck& a : recent_acks_) {
    if (a.id == id && (delivery == 0 || delivery == a.delivery)) return a.seq;
  }
  return 0;
}

// Acknowledges what is current even if other entries are stale; the error afterwards only reports
// those. A caller that gets ErrStaleAck must not take the whole batch as refused.
Error AckConsumer::AckAll(std::span<const Delivery> batch) {
  const std::string& topic = feed_->topic()->Name;
  std::string context = Sprintf("error acknowledging %zu messages for consumer %s of %s", batch.size(),
                                name_.c_str(), topic.c_str());
  uint64_t seq = 0;
  bool wake = false;
  size_t stale = 0;
  int64_t first_stale = 0;
  {
    platform::PlainLock lock(mu_);
    if (Error err = usable(); !err.ok()) return Error::Wrap(context, err);
    AckState& s = *state_;
    AckRecord r{AckRecord::kAck, {}, 0, {}};
    std::vector<uint32_t> answered;  // the delivery each item answers
    for (const Delivery& d : batch) {
      const int64_t id = d.Message.ID;
      auto p = s.pending.find(id);
      bool current = p != s.pending.end() && (d.Deliveries == 0 || d.Deliveries == p->second.deliveries) &&
                     p->second.moving_after < 0 && moving_now_.count(id) == 0;
      // The same message twice in the batch is acknowledged once.
      if (current && std::none_of(r.items.begin(), r.items.end(),
                                  [&](const AckRecord::Item& it) { return it.id == id; })) {
        r.items.push_back({id, 0, 0});
        answered.push_back(p->second.deliveries);
      } else if (!current) {
        // A repeat of an ack that succeeded is done once that one is on
        // disk.
        uint64_t repeated =
            p == s.pending.end() && id >= 1 && id < s.next ? repeatedAck(id, d.Deliveries) : 0;
        if (repeated != 0) {
          seq = std::max(seq, repeated);
        } else if (stale++ == 0) {
          first_stale = id;
        }
      }
    }
    if (!r.items.empty()) {
      wake = options_.MaxAckPending > 0 && s.pending.size() >= options_.MaxAckPending;
      if (Error err = ApplyAckRecord(s, r, std::numeric_limits<int64_t>::max()); !err.ok()) {
        return Error::Wrap(context, err);
      }
      std::string bytes;
      AppendAckRecord(bytes, r);
      // Replaces any sequence of a repeated ack found above. This write was queued later, and
      // waiting for it is taken to cover the earlier ones.
      seq = queue(bytes);
      for (size_t i = 0; i < r.items.size(); ++i) rememberAck(r.items[i].id, answered[i], seq);
    }
  }
  // Stays 0 when the batch was empty or wholly stale; then there is no write to wait for.
  if (seq != 0) {
    if (Error err = journal_->Wait(seq); !err.ok()) return Error::Wrap(context, err);
  }
  if (wake) feed_->Notify();
  if (stale > 0) {
    return Error::Wrap(context,
                       Error::New(Sprintf("%zu of them no longer current, the first message %lld", stale,
                                          static_cast<long long>(first_stale))),
                       ErrStaleAck);
  }
  return Error();
}

Error AckConsumer::Seek(Time since) {
  // Turns the time into an ID without holding mu_; the overload below then checks that ID against
  // the bounds of the moment.
  Result<int64_t> id = feed_->Times().Find(*feed_, fs_, since);
  if (!id) {
    return Error::Wrap(Sprintf("error seeking consumer %s of %s to %s", name_.c_str(),
                               feed_->topic()->Name.c_str(), since.RFC3339().c_str()),
                       id.error());
  }
  return Seek(*id);
}

// Accepts 1 up to one past the last message, and raises IDs below the first kept one. With
// messages 10 to 50, seeking 3 starts at 10, 51 waits for the next put, and 52 is refused.
Error AckConsumer::Seek(int64_t id) {
  const std::string& topic = feed_->topic()->Name;
  std::string context = Sprintf("error seeking consumer %s of %s to %lld", name_.c_str(), topic.c_str(),
                                static_cast<long long>(id));
  uint64_t seq = 0;
  {
    platform::PlainLock lock(mu_);
    if (Error err = usable(); !err.ok()) return Error::Wrap(context, err);
    Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
    if (!bounds) return Error::Wrap(context, bounds.error());
    if (id < 1) return Error::Wrap(context, Error::New("the ID is below 1"));
    // The first test keeps last + 1 from overflowing.
    if (bounds->last < std::numeric_limits<int64_t>::max() && id > bounds->last + 1) {
      return Error::Wrap(context, Error::New(Sprintf("past the end: the last message is %lld",
                                                     static_cast<long long>(bounds->last))));
    }
    AckRecord r{AckRecord::kSeek, {}, std::max(id, bounds->first), {}};
    if (Error err = ApplyAckRecord(*state_, r, bounds->last); !err.ok()) return Error::Wrap(context, err);
    std::string bytes;
    AppendAckRecord(bytes, r);
    seq = queue(bytes);
    // The messages from `id` on go out again as new work: an ack of an
    // earlier delivery no longer repeats a current one.
    recent_acks_.clear();
    recent_next_ = 0;
  }
  if (Error err = journal_->Wait(seq); !err.ok()) return Error::Wrap(context, err);
  feed_->Notify();
  return Error();
}

// Returns copies made under the lock, so the list stays valid but may be outdated as soon as it is
// returned.
std::vector<PendingMessage> AckConsumer::Pending() {
  platform::PlainLock lock(mu_);
  std::vector<PendingMessage> out;
  out.reserve(state_->pending.size());
  for (const auto& [id, p] : state_->pending) {
    out.push_back(PendingMessage{id, p.deliveries, timeOf(p.due), p.held, p.reason});
  }
  return out;
}

// The counters are taken together under mu_, the bounds and the message afterwards without it, so
// the lag may include messages put in between.
Result<AckConsumerInfo> AckConsumer::Info() {
  AckConsumerInfo info;
  {
    platform::PlainLock lock(mu_);
    if (Error err = usable(); !err.ok()) return err;
    const AckState& s = *state_;
    info.Floor = s.Floor();
    info.Next = s.next;
    info.Pending = static_cast<int64_t>(s.pending.size());
    info.Redeliveries = s.redeliveries;
    info.DeadLettered = s.dead_lettered;
    info.Terminated = s.terminated;
  }
  Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
  if (!bounds) return bounds.error();
  // Pending messages plus those not yet handed out: with 3 pending, next 41 and last 50, the lag
  // is 3 + 10 = 13. When the consumer has caught up, next is last + 1 and the second part is 0.
  info.LagMessages = info.Pending + std::max<int64_t>(0, bounds->last - info.Next + 1);
  if (info.LagMessages > 0 && info.Floor <= bounds->last) {
    Result<std::vector<Message>> m = feed_->Read(info.Floor, 1);
    if (!m) return m.error();
    if (!m->empty() && !m->front().Created.IsUnset()) {
      // The age of the oldest unfinished message, held at 0 or more in case the clock was set
      // back. It is not set when there is no lag or no creation time.
      info.LagSeconds = std::max(0.0, static_cast<double>(Time::Now().NanosSince(m->front().Created)) / 1e9);
    }
  }
  return info;
}

// Closes the journal but keeps the state file, so the consumer can be opened again later; remove()
// deletes it.
void AckConsumer::end(Error err) { journal_->Close(std::move(err)); }

int64_t AckConsumer::floorID() {
  platform::PlainLock lock(mu_);
  return state_->Floor();
}

// The order matters: removed_ is set first so that later calls queue nothing, then the journal is
// closed, and only then is the file deleted, so that no late write brings it back. A second call
// returns ok at once and keeps the first error.
Error AckConsumer::remove(const Error& err) {
  {
    platform::PlainLock lock(mu_);
    if (!removed_.ok()) return Error();
    removed_ = err;
  }
  journal_->Close(err);
  return feed_->WhileOpen([&]() -> Error {
    // A file already gone counts as removed. The directory sync makes the deletion itself last
    // through a crash.
    if (Error e = fs_.Remove(path_); !e.ok() && e.Errno() != ENOENT) return e;
    return fs_.SyncDir(fs::Dir(path_));
  });
}

}  // namespace vantor
