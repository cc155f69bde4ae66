// Readers that lose nothing: an iterator over a topic's log, durable named
// consumers and lossless subscriptions. The broker makes them
// (Vantor::Scan, Vantor::Consumer, Vantor::SubscribeFrom); every message
// they hand out comes from the topic's log or, for a subscription that is
// keeping up, from the put itself, and carries the broker's topic record.
//
// Durable consumer (the offset-commit model):
//
//   auto c = broker->Consumer(orders, "billing");        // resumes after a restart
//   if (!c) return c.error();
//   for (;;) {
//     auto batch = (*c)->Fetch(100, std::chrono::seconds(1));  // waits for a put
//     if (!batch) return batch.error();
//     for (const vantor::Message& m : *batch) handle(m);
//     if (!batch->empty()) {
//       if (auto err = (*c)->Commit(batch->back().ID); !err.ok()) return err;
//     }
//   }
//
// Delivery is at-least-once: what was fetched and not committed is fetched
// again after a restart. Within one process each message is handed out
// once; a consumer shared by several threads is a work queue, each message
// going to one of them.
//
// Ownership: the broker keeps each consumer for its topic's life and hands
// out the same object for the same name; callers share it. Consumers,
// iterators and subscriptions may outlive the broker: once it is closed,
// they read nothing and their errors say the broker is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantor/channel.h"
#include "vantor/detail/mutex.h"
#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/thread_annotations.h"
#include "vantor/time.h"

namespace vantor::platform::fs {
class FileSystem;
}  // namespace vantor::platform::fs

namespace vantor {

class TopicFeed;
class PositionFile;
namespace detail {
// The broker's way of making the readers below (they have no public
// constructors); defined inside the library.
class ReaderFactory;
}  // namespace detail

// Walks a topic's stored messages in ID order, a bounded batch at a time,
// so a whole topic can be scanned without holding it in memory. Next gives
// nothing once it reaches the last stored message; messages stored later
// are found by calling it again.
//
// Thread-safety: one thread at a time.
class VANTOR_EXPORT MessageIterator {
 public:
  MessageIterator(const MessageIterator&) = delete;
  MessageIterator& operator=(const MessageIterator&) = delete;

  // The next stored message, or nothing at the end.
  Result<std::optional<Message>> Next();

 private:
  friend class detail::ReaderFactory;
  MessageIterator(std::shared_ptr<TopicFeed> feed, int64_t from_id);

  std::shared_ptr<TopicFeed> feed_;
  int64_t next_;
  // The batch read last, handed out from `batch_pos_` on.
  std::vector<Message> batch_;
  size_t batch_pos_ = 0;
};

// How a consumer learns that messages are done.
enum class AckMode {
  // Commit(id) moves one position (Consumer).
  kOffset,
  // Each message is acknowledged on its own (AckConsumer,
  // vantor/ack_consumer.h).
  kExplicit,
};

struct ConsumerOptions {
  // A damaged position or state file makes Consumer (AckConsumer) fail with
  // an error naming the file (the default); when true the consumer starts at
  // the first kept message instead, with a warning line, and its next
  // Commit (its opening) replaces the file.
  bool StartAtFirstIfDamaged = false;

  // The options below are the acknowledging consumer's; Consumer refuses
  // kExplicit and ignores the rest. They are taken when the consumer is
  // first opened by a broker, not stored.
  AckMode Ack = AckMode::kOffset;
  // How long a delivery waits for its answer before the message goes again.
  std::chrono::nanoseconds AckWait = std::chrono::seconds(30);
  // Deliveries after which an unanswered message is not delivered again:
  // it goes to DeadLetter, or without one is terminated with a warning
  // line. 0: unlimited.
  uint32_t MaxDeliver = 0;
  // A fetch hands out no new message while this many are pending (it still
  // hands out redeliveries). 0: unlimited.
  size_t MaxAckPending = 1000;
  // The topic that receives the messages given up on (after MaxDeliver
  // deliveries, or by Term asking for it); empty: none. An ordinary topic,
  // not the consumer's own.
  std::string DeadLetter{};
};

// A named, durable position in one topic. Commit(id) records that the
// messages up to `id` are done; a restart resumes after the committed ID.
//
// With several threads: Commit acknowledges only what Fetch handed to the
// calling thread (and IDs nobody fetched), and the committed position never
// passes a message another thread fetched and has not committed yet. So a
// crash loses no fetched message whichever thread commits first; commit
// from the thread that fetched.
//
// Thread-safety: every method may be called from any thread. Fetches of one
// consumer run one at a time; a Commit's file write runs outside the fetch
// lock, one commit at a time.
class VANTOR_EXPORT Consumer {
 public:
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  const std::string& Name() const { return name_; }

  // Up to `max` messages after those handed out so far (after the
  // committed position, for the first fetch), waiting up to `wait` for the
  // first one; woken by the put. Nothing when the wait runs out, when
  // `max` is 0, or once the broker is closed (a waiting fetch wakes then).
  // Once the topic is deleted it fails with "topic <name> was deleted"
  // (a waiting fetch wakes then too).
  // A position below the first kept message (retention removed the ones in
  // between) moves up to it, with a warning line and the skip counted.
  Result<std::vector<Message>> Fetch(size_t max, std::chrono::nanoseconds wait) VANTOR_EXCLUDES(mu_);

  // Records that the messages up to `id` are done and makes the resulting
  // position durable before returning: the first commit writes the position
  // file whole (a temporary file, synced, renamed, directory synced), later
  // ones overwrite the older of its two copies in place and flush the data. An ID at or below
  // the committed one changes nothing; an ID beyond what was fetched skips
  // the messages in between. Refused: a negative ID and one beyond the last
  // stored message.
  Error Commit(int64_t id) VANTOR_EXCLUDES(mu_, commit_mu_);

  // The committed position (0: nothing committed yet).
  int64_t Committed() const { return committed_.load(std::memory_order_acquire); }

  // Makes `id - 1` the committed position, durably, whatever was committed
  // or fetched before (backwards replays, forwards skips), so the next
  // fetch starts at `id`. Refused: an ID below 1 or past the one after the
  // last stored message.
  Error Seek(int64_t id) VANTOR_EXCLUDES(mu_, commit_mu_);
  // Seek to the ID Vantor::FindTime gives for `since`: the next fetch
  // starts with the first message stored at or after it (by the running
  // maximum of stored times), or with the next one stored when none is.
  Error Seek(Time since) VANTOR_EXCLUDES(mu_, commit_mu_);

 private:
  friend class detail::ReaderFactory;
  // DeleteConsumer's end: every later Fetch, Commit and Seek fails with
  // `err`. The caller removes the position file.
  void remove(Error err) VANTOR_EXCLUDES(mu_, commit_mu_);
  // DeleteTopic's end: the position file (gone with the directory) is
  // closed at once, not when the last holder lets the consumer go.
  void end() VANTOR_EXCLUDES(commit_mu_);
  // Opens the consumer `name` of the feed's topic, reading its position
  // file from the topic's log directory.
  static Result<std::shared_ptr<Consumer>> open(std::shared_ptr<TopicFeed> feed, std::string name,
                                                platform::fs::FileSystem& fs, const ConsumerOptions& options);
  Consumer(std::shared_ptr<TopicFeed> feed, std::string name, std::string dir, platform::fs::FileSystem& fs,
           int64_t committed);

  // A run of IDs handed out by one Fetch and not yet acknowledged.
  struct Batch {
    int64_t last;
    std::thread::id owner;
  };

  const std::shared_ptr<TopicFeed> feed_;
  const std::string name_;
  const std::string dir_;
  platform::fs::FileSystem& fs_;

  // Taken before the feed's lock; a fetch holds it while it reads.
  detail::PlainMutex mu_;
  int64_t next_ VANTOR_GUARDED_BY(mu_);                          // the next ID to hand out
  int64_t acked_ VANTOR_GUARDED_BY(mu_);                         // the highest ID any Commit named
  std::map<int64_t, Batch> outstanding_ VANTOR_GUARDED_BY(mu_);  // by first ID
  Error removed_ VANTOR_GUARDED_BY(mu_);

  // Serialises the position file writes; taken before mu_ (or after it is
  // released).
  detail::PlainMutex commit_mu_;
  std::atomic<int64_t> committed_;
  // The position file, kept open from the first commit on.
  std::unique_ptr<PositionFile> file_ VANTOR_GUARDED_BY(commit_mu_);
  // Makes `id` the position on disk.
  Error store(int64_t id) VANTOR_REQUIRES(commit_mu_);
};

// A subscription that never misses a message: it is offered each put
// message like any subscriber, and when its channel is full or it starts
// behind, it catches up from the log inside Next, on the caller's thread.
// Each message is handed out once, in ID order.
//
// Thread-safety: Next from one thread at a time (calls are serialised);
// Close from any thread, also while Next waits.
class VANTOR_EXPORT Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message, waiting up to `wait` for one; nothing when the wait
  // runs out or the subscription (or the broker) is closed. Once the topic
  // is deleted it fails with "topic <name> was deleted".
  Result<std::optional<Message>> Next(std::chrono::nanoseconds wait) VANTOR_EXCLUDES(mu_);
  // Ends the subscription: a waiting Next wakes and gives nothing, and so
  // does every later one. Calling it again does nothing.
  void Close();

 private:
  friend class detail::ReaderFactory;
  // `channel` is registered with the topic's subscribers, `missed` is set
  // by a refused offer, `unsubscribe` takes the channel out of the topic's
  // subscribers.
  Subscription(std::shared_ptr<TopicFeed> feed, int64_t next_id, std::shared_ptr<Channel<Message>> channel,
               std::shared_ptr<std::atomic<bool>> missed, std::function<void()> unsubscribe);

  const std::shared_ptr<TopicFeed> feed_;
  const std::shared_ptr<Channel<Message>> channel_;
  const std::shared_ptr<std::atomic<bool>> missed_;
  std::function<void()> unsubscribe_;  // guarded by close_once_
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};

  detail::PlainMutex mu_;
  int64_t next_ VANTOR_GUARDED_BY(mu_);
  bool behind_ VANTOR_GUARDED_BY(mu_);
  std::deque<Message> backlog_ VANTOR_GUARDED_BY(mu_);
};

}  // namespace vantor
