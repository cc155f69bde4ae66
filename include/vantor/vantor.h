// Vantor: an embeddable, durable publish-subscribe broker.
//
//   auto broker = vantor::NewVantor();              // restores ./logs
//   if (!broker) return fail(broker.error());
//   vantor::TopicPtr foo = (*broker)->NewTopic("foo");
//   vantor::Message m = (*broker)->NewMessage(foo, "Hello World!");
//   if (vantor::Error err = (*broker)->Put(m); !err.ok()) return fail(err);
//   std::optional<vantor::Message> got = (*broker)->Get(foo);   // oldest queued
//
// Guarantees:
//   - Durability: a Put that returns success has appended the message's
//     stored record to the topic's log under LogPath and synced it to stable
//     storage. The process may end at any moment between calls without
//     losing an acknowledged message.
//   - Order: a topic's messages get consecutive IDs from 1 (NewMessage); the
//     log accepts them only in that order, and Get hands out the queued
//     messages oldest first, each once.
//   - Restore: construction rebuilds every topic found under LogPath. Its
//     sequence continues from the log's last index and its queue holds the
//     newest MaxQueueSize entries again (messages fetched before the restart
//     included: the log cannot tell which were fetched). With MaxQueueSize 0
//     (unbounded queues) the restore replays the newest
//     DefaultMaxQueueSize (1024) entries, so that start-up never reads a
//     whole long log by surprise.
//   - A full queue (MaxQueueSize messages, or MaxQueueBytes payload bytes)
//     drops its oldest messages to make room for a new one; the
//     dropped message stays in the log.
//   - Subscribers are offered each put message without the publisher ever
//     waiting; a subscriber whose channel is full misses it.
//   - One topic per name: a put through a topic record the broker did not
//     hand out (for example the topic carried by a restored message) goes to
//     the broker's topic of that name, its log, queue and subscribers, so
//     Get on the broker's topic hands each message out once. Names that
//     reach one directory through a symbolic link inside LogPath share one
//     open log, whose index check keeps it consistent.
//   - Topic names: a name must be exactly one directory entry directly under
//     LogPath (see ValidTopicName); Put refuses any other name and writes
//     nothing for it.
//   - IDs: no message ever gets a negative ID. A topic whose last ID is the
//     largest (INT64_MAX) has none left: NewMessage gives ID 0 and Put
//     refuses it (ErrNoIDLeft).
//   - Close: ends the broker's work (see Close below); the destructor calls
//     it.
//   - One broker per LogPath: construction opens LogPath once and takes an
//     exclusive lock (flock) on it, held until Close; a second broker on the
//     same directory, in this process or another, fails with "log path %s
//     is in use by another broker".
//   - Never outside LogPath: every topic directory and segment file is
//     reached from that one open descriptor of LogPath, never by its name
//     again. A symbolic link inside LogPath is followed as if LogPath were
//     the file-system root, segment files are opened without following a
//     link, and a relative LogPath keeps meaning the directory it named at
//     construction whatever the host's working directory becomes.
//
// Ownership: the broker owns its topics, queues, logs and subscriber sets
// until Close; topics are shared with callers and messages refer to them.
//
// Writing: every topic log has one writer (vantor/topic_writer.h) that
// appends with group commit: concurrent Put, Publish and PublishBatch calls
// on one topic line up, and each group of them is written with one write
// and one sync, then queued and offered in ID order, before any of its
// callers returns. Puts and publishes on different topics run in parallel.
//
// Thread-safety: every operation may be called from any thread. The
// broker's lock guards only its maps (topics, queues, writers, subscriber
// sets): it is held shared to find them and exclusively only to create or
// remove them, never across a log's read or write, a file's read or
// removal, or a sync, so Get, NewTopic, Subscribe and puts on other topics
// never wait behind a slow disk. The one exception: a put to a topic left
// out as damaged (DamagedTopics) tries its restore again, reading its log,
// under the exclusive lock. Calls on a topic whose disk stalls (its reads,
// SubscribeFrom, SetRetention, Consumer, DeleteTopic, and Stats, which
// reads every topic's first kept ID) wait for it without that lock. Lock
// order: the broker's lock, then a queue's or subscriber set's own lock;
// a topic writer's lock is last and never held while another is taken.
// NewMessage takes no lock. Close waits for the operations in flight; the
// broker itself must outlive every call on it, so a caller destroys it only
// once no other thread can still call in.
//
// Publish and NewMessage+Put: both may be used on one topic, but not by
// concurrent callers: a publish takes the log's next index as its ID, which
// may be the ID a concurrent NewMessage handed out; that put is then refused
// as out of order (a clear error; the log stays whole).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/ack_consumer.h"
#include "vantor/channel.h"
#include "vantor/consumer.h"
#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/time.h"

namespace vantor {

class Broker;

// Put's error after Close (wrapped: "error putting message %d: broker is
// closed").
VANTOR_EXPORT extern const Error ErrClosed;
// The cause of Put's error for a message made when its topic had no ID left
// (wrapped: "error writing message 0 to logfile: no message ID left on the
// topic").
VANTOR_EXPORT extern const Error ErrNoIDLeft;
// The success value when `name` can name a topic: exactly one directory
// entry directly under LogPath. Otherwise the error Put returns for it,
// "invalid topic name %q: <reason>" (the name in double quotes, with
// backslash escapes for quotes, backslashes, control and invalid UTF-8
// bytes), the reason one of "empty", "not a directory entry of its own"
// (for "." and ".."), "contains a NUL byte", "contains \"/\"" or "longer
// than 255 bytes".
VANTOR_EXPORT Error ValidTopicName(std::string_view name);

// A topic the restore left out; see Vantor::DamagedTopics.
struct DamagedTopic {
  std::string Name;
  ::vantor::Error Error;
};

// One topic as Vantor::Stats reports it. FirstID and LastID bound the
// IDs its log keeps (FirstID > LastID when it keeps none); Sequence is the
// ID of the last message created on it. Bytes is the size of its log's
// segment files, as of the last write, open or retention of the log (0
// before the log was first opened).
struct TopicStats {
  std::string Name;
  int64_t Sequence = 0;
  int64_t QueueLength = 0;
  int64_t FirstID = 0;
  int64_t LastID = 0;
  int64_t Bytes = 0;
};

// The broker. Its state lives in the library (a Broker); this class is the
// handle an embedder holds, and every call goes through to that state.
class VANTOR_EXPORT Vantor {
 public:
  // Calls Close.
  ~Vantor();
  Vantor(const Vantor&) = delete;
  Vantor& operator=(const Vantor&) = delete;

  // The broker's topic of that name, created (Sequence 0, Created now) if it
  // does not exist yet. Any name gives a record, but only a name that
  // ValidTopicName accepts (one directory entry directly under LogPath: not
  // empty, ".", "..", nothing with "/" or a NUL byte, at most 255 bytes) can
  // be put to; Put refuses the others. nullptr after Close.
  TopicPtr NewTopic(std::string_view name);

  // A new message on `topic` with the next ID of the topic; the payload
  // bytes are shared, not copied. Nothing is stored until the message is
  // put. A null topic gives a message with ID 0 and no topic; a topic whose
  // Sequence is already the largest ID gives ID 0, which Put refuses with
  // ErrNoIDLeft.
  Message NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload);
  Message NewMessage(const TopicPtr& topic, std::string payload);
  // As above, the message carrying `headers` (checked by Put).
  Message NewMessage(const TopicPtr& topic, std::string payload, MessageHeaders headers);

  // Appends the message to its topic's log and syncs it, queues it and
  // offers it to the topic's subscribers. On error nothing was queued or
  // offered. The message's ID must be the next index of the topic's log, so
  // a message created and never put blocks later puts on its topic. The
  // message goes to the broker's topic of its topic's name (registered if
  // needed), whichever record it carries; the queued message keeps the
  // record it was put with. A name ValidTopicName refuses is refused here
  // with that error, before anything is registered or written. After Close:
  // ErrClosed.
  //
  // Concurrent puts on one topic: a put whose ID is ahead of the log's next
  // index waits up to the option PutOrderWait for the messages before it to
  // be put, so threads that each call NewMessage then Put all succeed; it is
  // refused as out of order only when they do not come in time. A put whose
  // ID is at or below the last index is refused at once. A failed put
  // leaves its ID reserved: put the same message again to go on.
  Error Put(const Message& message);

  // Stores `payload` as a new message on `topic` and returns it: the ID is
  // taken when the message is written, as the next index of the topic's
  // log, so concurrent publishers never collide and a failed publish uses up
  // no ID (the next one gets it). Synced, queued and offered before it
  // returns, as with Put; the topic's Sequence follows the stored ID, and
  // the messages counter rises by one. The message carries the broker's
  // topic of `topic`'s name. Errors: "error publishing message: no topic",
  // "error publishing message: broker is closed" (ErrClosed), the topic-name
  // error, and the write errors of Put ("error writing message <id> to
  // logfile: <cause>", the ID it would have had).
  Result<Message> Publish(const TopicPtr& topic, std::string payload);
  // As above, with headers, an idempotency key and a condition on the
  // topic's last ID (see PublishOptions). Besides Publish's errors: headers
  // beyond the bound (ErrInvalidHeaders), a key longer than
  // MaxIdempotencyKeyBytes, and "error publishing message: the last ID of
  // topic <t> is <last>, not the expected <expected>" (ErrLastIDMismatch);
  // none stores anything. A duplicate is a success with Duplicate set.
  Result<Published> Publish(const TopicPtr& topic, std::string payload, const PublishOptions& options);
  // Stores the payloads as consecutive messages on `topic`, with one write
  // and one sync unless the batch crosses the log's segment size (then one
  // of each per segment). On success Stored holds every message and
  // Error is empty; on error Stored is the prefix that was stored
  // (possibly empty), and Error says why the rest was not. A process that
  // dies during the call may leave a prefix of the batch in the log, though
  // none of it was acknowledged. An empty batch stores nothing and succeeds.
  BatchResult PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads);
  // As above, every message with options.Headers, the batch stored only if
  // the topic's last ID is options.ExpectedLastID when set. A key is taken
  // for a batch of one message only; a duplicate's Stored holds the
  // message stored first.
  BatchResult PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads,
                           const PublishOptions& options);

  // The oldest queued message of `topic`, or nothing when none is queued.
  // Only the broker's own topic records have queues: a record it did not
  // hand out finds nothing. Nothing after Close.
  std::optional<Message> Get(const TopicPtr& topic);
  // As Get, but waits up to `wait` for a message to be queued; woken by the
  // put. Close wakes it, and it then returns nothing.
  std::optional<Message> Get(const TopicPtr& topic, std::chrono::nanoseconds wait);

  // Up to `max` stored messages of the topic from ID `from_id` on, read from
  // its log (not the queue), in ID order. An ID of 0 or below, or below the
  // first message retention kept, reads from the first kept one; an ID
  // beyond the last gives nothing. The messages carry the broker's topic
  // record. Errors: ErrClosed after Close, the topic name's error, and the
  // log's read errors ("error reading message <id> of <topic>: ...").
  // The payloads of one read share a block of storage (one allocation for
  // the read, besides each payload's bytes), freed with the last message
  // of the read: a message kept long after the others keeps theirs too,
  // unless its payload is copied out.
  Result<std::vector<Message>> Read(const TopicPtr& topic, int64_t from_id, size_t max);
  // Read without the copies: hands each of those messages to `visit` in
  // turn as a MessageView into the log's own buffers, and nothing is
  // allocated per message. A view is valid only until `visit` returns; a
  // visit that returns false ends the read after that message. Returns how
  // many messages were visited; the errors are Read's (a message that does
  // not decode fails the read at that message, after the ones before it
  // were visited). `visit` runs while the topic's log is held for reading,
  // so it must not publish to the same topic, wait for such a publish, or
  // delete the topic or close the broker.
  Result<size_t> Visit(const TopicPtr& topic, int64_t from_id, size_t max, const MessageVisitor& visit);
  // An iterator over the topic's stored messages from `from_id` on (as
  // Read), reading a bounded batch at a time.
  Result<std::unique_ptr<MessageIterator>> Scan(const TopicPtr& topic, int64_t from_id);

  // Replay by time. Stored times (Message::Created) come from the
  // publishers' wall clocks and need not rise with the ID, so a time names
  // a place in the topic through the running maximum of stored times: the
  // first kept message at which the greatest time stored so far reaches
  // `since`, which is the first kept message stamped at or after it.
  // Reading from there gives every message from that one on, in ID order,
  // with any that a clock set back stamped earlier among them as they were
  // stored. A time at or before the first kept message gives the first kept
  // one, a time past every stored one the ID after the last. Found from
  // per-segment and per-block maxima (the closed segments' kept in the
  // topic directory's "segment-times" file, see doc/format.md), reading one
  // block of at most 1,024 messages besides what was stored since the last
  // lookup (after a restart: the last segment; the first lookup of a topic
  // written by an older build reads each segment once). Errors: Read's.
  Result<int64_t> FindTime(const TopicPtr& topic, Time since);
  // Read, Scan and SubscribeFrom from the ID FindTime gives for `since`.
  Result<std::vector<Message>> Read(const TopicPtr& topic, Time since, size_t max);
  Result<std::unique_ptr<MessageIterator>> Scan(const TopicPtr& topic, Time since);
  Result<std::shared_ptr<Subscription>> SubscribeFrom(const TopicPtr& topic, Time since);

  // The durable consumer `name` of the topic (see vantor/consumer.h),
  // resuming at its committed position; the same object for the same name.
  // Refused: a name that is empty, ".", "..", holds "/" or a NUL byte, is
  // longer than 242 bytes or is a segment file name ("invalid consumer name
  // ..."); a damaged position file, unless `options` asks to start at the
  // first kept message ("damaged consumer position <path>: ..."); ErrClosed
  // after Close.
  Result<std::shared_ptr<vantor::Consumer>> Consumer(const TopicPtr& topic, const std::string& name,
                                                     const ConsumerOptions& options = {});

  // The acknowledging consumer `name` of the topic (see
  // vantor/ack_consumer.h), resuming from its state file; the same object for
  // the same name (options given later are ignored). Refused: the names
  // Consumer refuses, a name an offset consumer of the topic has ("consumer
  // <name> of <topic> is an offset consumer"), a damaged state file unless
  // `options` asks to start at the first kept message ("damaged consumer
  // state <path>: ..."), a non-positive AckWait, ErrClosed after Close.
  Result<std::shared_ptr<vantor::AckConsumer>> AckConsumer(const TopicPtr& topic, const std::string& name,
                                                           const ConsumerOptions& options = {});
  // Removes the consumer `name` of either kind and its file; the consumer's
  // later calls fail with "consumer <name> of <topic> was deleted". Errors:
  // "no such consumer", the name's error, ErrClosed.
  Error DeleteConsumer(const TopicPtr& topic, const std::string& name);

  // A lossless subscription to the topic starting at `from_id` (0: only
  // messages put from now on; at or below the first kept ID: from the first
  // kept one). It receives the backlog from the log, then live messages,
  // and catches up from the log whenever its channel (of capacity
  // BufferLength) was full; see vantor/consumer.h. Counts in
  // vantor_bus_subscribers; its refused offers are not drops.
  Result<std::shared_ptr<Subscription>> SubscribeFrom(const TopicPtr& topic, int64_t from_id);

  // Sets the topic's retention in place of Options::Retention and applies
  // it at once; a retention with every limit off keeps everything. Kept
  // until the broker is closed (Options::TopicRetention sets it for every
  // broker).
  Error SetRetention(const TopicPtr& topic, const Retention& retention);

  // Removes the topic and its log directory: its consumers, subscriptions
  // and waiting calls end (reads then fail with "topic <name> was
  // deleted"), its files are removed oldest segment first and the removal
  // of the directory is synced, so a crash before the call returns leaves
  // at most a shorter log. A later NewTopic of the name starts afresh at ID
  // 1. Errors: no topic of that name, the name's error, ErrClosed, and the
  // file system's (a directory holding entries the broker did not make
  // keeps them and is not removed).
  Error DeleteTopic(std::string_view name);

  // Subscribes `id` to `topic` and returns its channel, whose capacity is
  // the option BufferLength. Subscribing an id again returns its channel.
  // nullptr after Close.
  std::shared_ptr<MessageChannel> Subscribe(const TopicPtr& topic, const std::string& id);
  // Removes the subscriber and closes its channel; false when it was not
  // subscribed, and after Close.
  bool Unsubscribe(const TopicPtr& topic, const std::string& id);

  // Ends the broker's work: waits for the operations in flight, closes every
  // topic log, empties the queues, closes every subscriber channel (a
  // receiver waiting on one wakes as on a closed channel) and withdraws the
  // broker's metrics from the registry they were registered in, so that
  // another broker with metrics can be constructed there. Afterwards Put
  // returns ErrClosed, Get nothing, NewTopic and Subscribe nullptr; Topics
  // still lists the topic records. Calling it again does nothing.
  void Close();

  // The topics the restore left out as damaged (only with the option
  // SkipDamagedTopics), by name, each with the error that stopped its
  // restore. A put to one of them first tries the restore again: once the
  // log is repaired the topic is restored and leaves this list; until then
  // the put is refused with "error putting message %d: topic %s is left out
  // as damaged until its log is repaired: <the restore's error>".
  std::vector<DamagedTopic> DamagedTopics() const;

  // Waits until the replication component (Options::Replication) holds
  // `message` remotely: the replicated acknowledgement of one publish, for
  // a broker that does not ask it of every one. An error wrapping
  // ErrNotReplicated when it does not within the component's timeout, or
  // when the broker has no replication; the message stays in the local log
  // and is forwarded later.
  Error AwaitReplicated(const Message& message);

  // The options in force.
  const Options& options() const;
  // Every topic, in no particular order.
  std::vector<TopicPtr> Topics();
  // A number that changes whenever a topic is created or removed: a reader
  // of a changing set of topics lists them again only when it moved.
  uint64_t TopicsGeneration() const;
  // Every topic's figures, sorted by name: FirstID is the first message
  // its log keeps (read from the log), LastID its sequence; a topic whose
  // log keeps none reports both 0. Nothing after Close.
  std::vector<TopicStats> Stats();

 private:
  friend class Broker;
  friend Broker& BrokerOf(Vantor& vantor);
  friend const Broker& BrokerOf(const Vantor& vantor);
  explicit Vantor(std::unique_ptr<Broker> broker);

  std::unique_ptr<Broker> broker_;
};

// Constructs a broker: applies the option functions in order to a copy of
// DefaultOptions (the first error is returned unchanged), creates the metric
// registry when Metrics is set, and restores every topic under LogPath,
// which must exist. Errors of the restore read "error reading logs: ...".
VANTOR_EXPORT Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options = {});
// Constructs a broker from a whole options record, as the option functions
// would after starting from DefaultOptions:
//   auto broker = vantor::NewVantor(vantor::Options{.LogPath = "/var/lib/app/logs", .Metrics = true});
// The record's defaults are DefaultOptions'.
VANTOR_EXPORT Result<std::unique_ptr<Vantor>> NewVantor(Options options);

}  // namespace vantor
