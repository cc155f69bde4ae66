// Acknowledging consumers: a work queue in which every message is
// acknowledged on its own, from whichever thread handled it.
//
//   vantor::ConsumerOptions o;
//   o.AckWait = std::chrono::seconds(30);             // redelivered after that
//   auto c = broker->AckConsumer(orders, "billing", o);  // resumes after a restart
//   if (!c) return c.error();
//   for (;;) {
//     auto batch = (*c)->Fetch(100, std::chrono::seconds(1));
//     if (!batch) return batch.error();
//     for (const vantor::Delivery& d : *batch) {
//       vantor::Error err = handle(d.Message) ? (*c)->Ack(d) : (*c)->Nak(d, std::chrono::seconds(5), "busy");
//       if (err.Is(vantor::ErrStaleAck)) continue;     // it went to another worker meanwhile
//       if (!err.ok()) return err;
//     }
//   }
//
// Each fetched message is a delivery with a number (1 the first time) and a
// deadline. Until it is acknowledged it is pending: once its deadline passes
// (or a nak's delay ends) it goes again, as the next delivery, to whichever
// fetch asks next, oldest message first. An ack, nak, progress or term names
// the delivery it answers; one for a delivery that is no longer current
// (the message was handed out again, or is already acknowledged) is refused
// with ErrStaleAck and changes nothing, so a slow worker cannot answer for a
// newer attempt. The one exception: an ack repeating one that succeeded,
// for the same delivery (a client retrying after its answer was lost),
// succeeds again once the first one is on disk, while the consumer
// remembers it: among its last 1,024 acks in this process (after a restart,
// or further back, it is refused as already acknowledged).
//
// Durability: every call that changes the consumer (Fetch handing out
// messages included) has its change on disk before it returns, so after a
// crash no acknowledged message is delivered again and delivery numbers go
// on from where they were. Calls of many threads share one write and one
// sync. A failed write makes the consumer refuse every later call; open it
// again from a new broker.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vantor/consumer.h"
#include "vantor/detail/mutex.h"
#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/thread_annotations.h"
#include "vantor/time.h"

namespace vantor {

class AckJournal;
struct AckState;
struct DeadLetterSink;

// The kind of the error for an answer to a delivery that is no longer
// current ("delivery 2 of message 17 is no longer current: ...").
VANTOR_EXPORT extern const Error ErrStaleAck;

// One fetched message.
struct Delivery {
  ::vantor::Message Message;
  // 1 on the first delivery, one more on each later one.
  uint32_t Deliveries = 0;
  // When it goes to another fetcher unless answered (or extended).
  Time Deadline;
};

// One pending message as Pending() reports it.
struct PendingMessage {
  int64_t ID = 0;
  uint32_t Deliveries = 0;
  // The current delivery's deadline, or the end of a nak's delay.
  Time Deadline;
  // False once a nak gave the delivery back (it waits for Deadline).
  bool Held = true;
  // The last nak's reason.
  std::string Reason;
};

struct AckConsumerInfo {
  // The lowest unacknowledged ID (the next new one when none is pending).
  int64_t Floor = 1;
  // The first ID no fetch has handed out yet.
  int64_t Next = 1;
  int64_t Pending = 0;
  uint64_t Redeliveries = 0;
  uint64_t DeadLettered = 0;
  uint64_t Terminated = 0;
  // Stored messages not acknowledged yet (pending ones and those never
  // fetched), and the seconds since the oldest of them was stored (0 when
  // there is none).
  int64_t LagMessages = 0;
  double LagSeconds = 0;
};

class VANTOR_EXPORT AckConsumer {
 public:
  ~AckConsumer();
  AckConsumer(const AckConsumer&) = delete;
  AckConsumer& operator=(const AckConsumer&) = delete;

  const std::string& Name() const { return name_; }
  const ConsumerOptions& Options() const { return options_; }

  // Up to `max` deliveries, waiting up to `wait` for the first one: first
  // the pending messages whose deadline passed, oldest first, then new
  // messages, as long as fewer than MaxAckPending are pending. Nothing
  // when the wait runs out, when `max` is 0, or once the broker is closed.
  Result<std::vector<Delivery>> Fetch(size_t max, std::chrono::nanoseconds wait) VANTOR_EXCLUDES(mu_);

  // AckAll of `done` and then Fetch, with one write and one sync for both
  // (the worker loop "finish a batch, ask for the next" at the cost of one
  // sync): the acks are on disk when it returns, also when the fetch finds
  // nothing or fails later in its wait. Stale deliveries in `done` are
  // left alone without an error (they went to another fetcher).
  Result<std::vector<Delivery>> AckAllAndFetch(std::span<const Delivery> done, size_t max,
                                               std::chrono::nanoseconds wait) VANTOR_EXCLUDES(mu_);

  // The message is done. `delivery` 0 answers whichever delivery is current.
  Error Ack(int64_t id, uint32_t delivery = 0) VANTOR_EXCLUDES(mu_);
  Error Ack(const Delivery& d) { return Ack(d.Message.ID, d.Deliveries); }
  // Acknowledges every current delivery of the batch with one record; the
  // stale ones are left alone and make the result ErrStaleAck.
  Error AckAll(std::span<const Delivery> batch) VANTOR_EXCLUDES(mu_);
  // Gives the delivery back: the message goes again after `delay`. The
  // reason (at most 1,024 bytes kept) is kept with it.
  Error Nak(int64_t id, uint32_t delivery, std::chrono::nanoseconds delay = {}, std::string reason = {})
      VANTOR_EXCLUDES(mu_);
  Error Nak(const Delivery& d, std::chrono::nanoseconds delay = {}, std::string reason = {}) {
    return Nak(d.Message.ID, d.Deliveries, delay, std::move(reason));
  }
  // Still working on it: the deadline moves to AckWait from now.
  Error InProgress(int64_t id, uint32_t delivery = 0) VANTOR_EXCLUDES(mu_);
  Error InProgress(const Delivery& d) { return InProgress(d.Message.ID, d.Deliveries); }
  // Never deliver it again: it counts as terminated, or, when
  // `to_dead_letter` and the consumer has a dead-letter topic, it moves
  // there (before this returns) and counts as dead-lettered.
  Error Term(int64_t id, uint32_t delivery = 0, bool to_dead_letter = false) VANTOR_EXCLUDES(mu_);
  Error Term(const Delivery& d, bool to_dead_letter = false) {
    return Term(d.Message.ID, d.Deliveries, to_dead_letter);
  }

  // Starts over at `id`: every pending message is dropped and the next
  // fetch hands out `id` and the ones after it. Refused: an ID below 1 or
  // past the one after the last stored message.
  Error Seek(int64_t id) VANTOR_EXCLUDES(mu_);
  // Seek to the ID Vantor::FindTime gives for `since` (see there).
  Error Seek(Time since) VANTOR_EXCLUDES(mu_);

  // The pending messages in ID order.
  std::vector<PendingMessage> Pending() VANTOR_EXCLUDES(mu_);
  Result<AckConsumerInfo> Info() VANTOR_EXCLUDES(mu_);

 private:
  friend class detail::ReaderFactory;
  // Opens the acknowledging consumer `name` of the feed's topic, reading
  // its state file from the topic's log directory.
  static Result<std::shared_ptr<AckConsumer>> open(std::shared_ptr<TopicFeed> feed, std::string name,
                                                   platform::fs::FileSystem& fs,
                                                   const ConsumerOptions& options,
                                                   std::shared_ptr<DeadLetterSink> sink);
  // Moves pending message `id` to the dead-letter topic (see
  // broker/dead_letter.h). With `delivery` 0 (a fetch gave up on it),
  // nothing when it is gone or another call is moving it; otherwise only
  // while that delivery is current (ErrStaleAck).
  Error moveToDeadLetter(int64_t id, uint32_t delivery) VANTOR_EXCLUDES(mu_);
  // DeleteConsumer's end: every later call fails with `err`, and the state
  // file is removed.
  Error remove(const Error& err) VANTOR_EXCLUDES(mu_);
  // DeleteTopic's end: the state file (gone with the directory) is closed
  // at once, not when the last holder lets the consumer go; later answers
  // fail with `err`.
  void end(Error err);
  // The lowest ID not acknowledged yet (Info's floor), without the log.
  int64_t floorID() VANTOR_EXCLUDES(mu_);
  AckConsumer(std::shared_ptr<TopicFeed> feed, std::string name, std::string path,
              platform::fs::FileSystem& fs, const ConsumerOptions& options, std::unique_ptr<AckState> state,
              std::unique_ptr<AckJournal> journal, size_t snapshot_bytes,
              std::shared_ptr<DeadLetterSink> sink);

  Result<std::vector<Delivery>> fetch(size_t max, std::chrono::nanoseconds wait,
                                      std::span<const Delivery> done) VANTOR_EXCLUDES(mu_);
  enum class Answer { kAck, kNak, kProgress, kTerm };
  Error answer(Answer kind, int64_t id, uint32_t delivery, std::chrono::nanoseconds delay, std::string reason)
      VANTOR_EXCLUDES(mu_);
  // Queues a record, already applied to the state, and a new snapshot when
  // the file has grown enough; returns the sequence number to wait for.
  uint64_t queue(const std::string& bytes) VANTOR_REQUIRES(mu_);
  Error usable() VANTOR_REQUIRES(mu_);

  const std::shared_ptr<TopicFeed> feed_;
  const std::string name_;
  const std::string path_;
  platform::fs::FileSystem& fs_;
  const ConsumerOptions options_;

  detail::PlainMutex mu_;
  std::unique_ptr<AckState> state_ VANTOR_GUARDED_BY(mu_);
  // Bytes queued since the last snapshot, and that snapshot's size.
  size_t journal_bytes_ VANTOR_GUARDED_BY(mu_) = 0;
  size_t snapshot_bytes_ VANTOR_GUARDED_BY(mu_) = 0;
  Error removed_ VANTOR_GUARDED_BY(mu_);
  // The messages a call is moving to the dead-letter topic right now.
  std::set<int64_t> moving_now_ VANTOR_GUARDED_BY(mu_);
  // The last kRecentAcks acks that succeeded (a ring, oldest overwritten),
  // each with the delivery it answered and the write that holds it, so that
  // a repeat of one succeeds once that write is on disk.
  struct RecentAck {
    int64_t id = 0;
    uint32_t delivery = 0;
    uint64_t seq = 0;
  };
  static constexpr size_t kRecentAcks = 1024;
  std::vector<RecentAck> recent_acks_ VANTOR_GUARDED_BY(mu_);
  size_t recent_next_ VANTOR_GUARDED_BY(mu_) = 0;
  void rememberAck(int64_t id, uint32_t delivery, uint64_t seq) VANTOR_REQUIRES(mu_);
  // The write of a remembered ack of message `id` that `delivery` (0: any)
  // repeats; 0 when there is none.
  uint64_t repeatedAck(int64_t id, uint32_t delivery) VANTOR_REQUIRES(mu_);
  const std::unique_ptr<AckJournal> journal_;
  const std::shared_ptr<DeadLetterSink> sink_;
};

}  // namespace vantor
