// Broker: the broker's state and work behind the public vantor::Vantor
// (include/vantor/vantor.h), which forwards every call here. Its operations
// are the public ones, documented there; this header adds what only the
// library sees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/ack_journal.h"
#include "broker/consumer_views.h"
#include "broker/feed.h"
#include "broker/message_queue.h"
#include "broker/metrics.h"
#include "broker/pattern_state.h"
#include "broker/position_holder.h"
#include "broker/queue.h"
#include "broker/retention.h"
#include "broker/seams.h"
#include "broker/sublist.h"
#include "broker/subscribers.h"
#include "broker/topic_writer.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "seglog/log.h"
#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"
#include "vantor/record.h"
#include "vantor/replication_hook.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor {

// Locks, in the order they are taken (none is held while one before it is
// taken):
//   fs_mu_   keeps the file layer (fs_, confined_, root_fd_) alive for the
//            calls that use it with no broker lock held: resolving a topic's
//            path, opening a consumer (its position file), applying
//            retention from SetRetention, and DeleteTopic's removal and
//            directory sync. Close takes it exclusively before it releases
//            the layer. It is held across disk calls, so it is a plain lock,
//            which the deadlock watchdog does not watch.
//   mu_      the broker's lock: guards the maps (topics, queues, writers,
//            readers, subscriber sets, damaged topics, deletions under way)
//            and closed_. Held shared to find entries and exclusively to add
//            or remove them, never across a log's read or write, a file's
//            read, removal or sync; the one exception is the restore of a
//            topic left out as damaged, which a put to it runs under the
//            exclusive lock (reading its log), as construction does.
//   lru_mu_  the open-log list; only a writer's own lock comes after it.
// The consumer gauges' tap lock (tap_->mu) is taken before mu_ by a metrics
// collection, and by Close with no other lock held.
// Each topic's feed, queue, subscriber set, writer and log has a lock of
// its own, taken after these and never while taking one of them; a writer
// runs its commit function (committed), which takes mu_ shared, with none
// of its locks held.
class Broker {
 public:
  // Calls Close.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the replication component (Options::Replication), if any, with
  // the public handle it is to use; NewVantor calls it once the handle
  // exists. On error the broker's metrics are withdrawn.
  platform::Error StartReplication(Vantor& handle);
  // The public handle on `broker`, with its replication started.
  static platform::Result<std::unique_ptr<Vantor>> NewHandle(std::unique_ptr<Broker> broker);

  // The operations of the public Vantor, documented there.
  TopicPtr NewTopic(std::string_view name) EXCLUDES(mu_);
  Message NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload);
  Message NewMessage(const TopicPtr& topic, std::string payload);
  platform::Error Put(const Message& message) EXCLUDES(mu_);
  platform::Result<Message> Publish(const TopicPtr& topic, std::string payload) EXCLUDES(mu_);
  BatchResult PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads) EXCLUDES(mu_);
  platform::Result<Published> Publish(const TopicPtr& topic, std::string payload,
                                      const PublishOptions& options) EXCLUDES(mu_);
  BatchResult PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads,
                           const PublishOptions& options) EXCLUDES(mu_);
  BatchResult publishBatch(const TopicPtr& topic, std::vector<std::string> payloads, PublishExtras extras)
      EXCLUDES(mu_);
  std::optional<Message> Get(const TopicPtr& topic) EXCLUDES(mu_);
  // Puts a message that Get handed out back in front of its topic's queue,
  // for a caller that could not hand it on (its client went away). A queue
  // with no room for it (its count or byte bound) keeps its newer messages
  // instead, with a warning; false then, and after Close.
  bool GiveBack(const Message& message) EXCLUDES(mu_);
  std::shared_ptr<MessageChannel> Subscribe(const TopicPtr& topic, const std::string& id) EXCLUDES(mu_);
  bool Unsubscribe(const TopicPtr& topic, const std::string& id) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  std::vector<DamagedTopic> DamagedTopics() const EXCLUDES(mu_);
  platform::Error AwaitReplicated(const Message& message);
  const Options& options() const { return options_; }
  // The registry the broker's metrics are (or would be) registered in.
  platform::metrics::Registry& registry() const;
  const class Metrics* metrics() const { return metrics_.get(); }
  std::vector<TopicPtr> Topics() EXCLUDES(mu_);
  uint64_t TopicsGeneration() const { return topics_generation_.load(std::memory_order_acquire); }
  std::vector<TopicStats> Stats() EXCLUDES(mu_);

  // For the readers over patterns (broker/subjects.cc, broker/patterns.cc).
  // The live patterns, which every commit is offered through.
  const std::shared_ptr<Sublist>& Patterns() const { return patterns_; }
  // The capacity of a pattern reader's inbox.
  size_t PatternInboxCapacity() const;
  // The feed of `topic`, which must be the broker's record of its name, with
  // its log open; null when nothing was ever stored on it (its Sequence is
  // 0 and it has no log), so that following a topic never makes its
  // directory. "topic <name> was deleted" once the record is not the
  // broker's any more; ErrClosed.
  platform::Result<std::shared_ptr<TopicFeed>> PatternFeed(const TopicPtr& topic) EXCLUDES(mu_);
  // True when `topic` is the broker's record of its name.
  bool IsCurrentTopic(const TopicPtr& topic) EXCLUDES(mu_);
  // Durable consumers over patterns, open in this broker, by name.
  std::shared_ptr<PatternConsumer> FindPatternConsumer(const std::string& name)
      EXCLUDES(pattern_consumers_mu_);
  // Registers `consumer` unless one of that name is registered; returns the
  // registered one.
  std::shared_ptr<PatternConsumer> RegisterPatternConsumer(const std::string& name,
                                                           std::shared_ptr<PatternConsumer> consumer)
      EXCLUDES(pattern_consumers_mu_);
  std::shared_ptr<PatternConsumer> UnregisterPatternConsumer(const std::string& name)
      EXCLUDES(pattern_consumers_mu_);
  // The lowest ID of `topic` that a pattern consumer open in this broker
  // still needs (the one after its committed position there); nothing when
  // none follows the topic. For retention that spares unread work.
  std::optional<int64_t> PatternConsumersHold(const std::string& topic) EXCLUDES(pattern_consumers_mu_);
  // A pattern consumer's state file, directly in LogPath, through the file
  // layer (see broker/pattern_state.h). ErrClosed after Close.
  platform::Result<std::optional<PatternState>> LoadPatternConsumerState(const std::string& name)
      EXCLUDES(mu_);
  platform::Error StorePatternConsumerState(const std::string& name, const PatternState& state) EXCLUDES(mu_);
  // Removes it, of either kind (and syncs LogPath); false when there was
  // none.
  platform::Result<bool> RemovePatternConsumerState(const std::string& name) EXCLUDES(mu_);
  // The acknowledging pattern consumers open in this broker, by name.
  std::shared_ptr<PatternAckConsumer> FindPatternAckConsumer(const std::string& name)
      EXCLUDES(pattern_consumers_mu_);
  std::shared_ptr<PatternAckConsumer> RegisterPatternAckConsumer(const std::string& name,
                                                                 std::shared_ptr<PatternAckConsumer> consumer)
      EXCLUDES(pattern_consumers_mu_);
  std::shared_ptr<PatternAckConsumer> UnregisterPatternAckConsumer(const std::string& name)
      EXCLUDES(pattern_consumers_mu_);
  // Whether a pattern consumer `name` of that kind is open here or has its
  // state file.
  platform::Result<bool> HasPatternConsumer(const std::string& name, AckMode kind) EXCLUDES(mu_);
  // Held by an open of a pattern consumer, of either kind, for its whole
  // length: one open at a time, as each may write its state file afresh.
  // First in the lock order.
  platform::PlainMutex& PatternOpenMutex() { return pattern_open_mu_; }
  // The acknowledging kind's state file (see ReadAckStateFile): nothing
  // when there is none. ErrClosed after Close.
  platform::Result<std::optional<std::string>> ReadPatternAckFile(const std::string& name) EXCLUDES(mu_);
  // Writes `contents` as its state file afresh and returns the journal
  // that appends to it, whose writes find the broker closed after Close.
  platform::Result<std::unique_ptr<AckJournal>> OpenPatternAckJournal(const std::string& name,
                                                                      const std::string& contents)
      EXCLUDES(mu_);
  // Runs `fn` with the file layer held open; ErrClosed after Close.
  platform::Error whileFilesOpen(const std::function<platform::Error()>& fn) EXCLUDES(mu_);
  // The path of a file directly in LogPath.
  std::string PatternStatePath(const std::string& file) const;
  // The dead-letter topic `topic` as a pattern consumer's sink.
  std::shared_ptr<DeadLetterSink> PatternDeadLetterSink(const std::string& topic) {
    return deadLetterSink(topic);
  }

  // Test hook (used by no part of the library): when set, called with the
  // record at the start of every feed lookup, with no broker lock held, so
  // that a test can run a deletion in between a reader's checks and its
  // lookup. Set it before any reader runs.
  std::function<void(const TopicPtr&)> TEST_before_feed;
  // Test hook (used by no part of the library): when set, called with a
  // pattern consumer's name (either kind) right after its open registered
  // it, before the open returns, so that a test can run retention there.
  std::function<void(const std::string&)> TEST_after_pattern_register;

  std::optional<Message> Get(const TopicPtr& topic, std::chrono::nanoseconds wait) EXCLUDES(mu_);
  platform::Result<std::vector<Message>> Read(const TopicPtr& topic, int64_t from_id, size_t max)
      EXCLUDES(mu_);
  platform::Result<size_t> Visit(const TopicPtr& topic, int64_t from_id, size_t max,
                                 const MessageVisitor& visit) EXCLUDES(mu_);
  platform::Result<std::unique_ptr<MessageIterator>> Scan(const TopicPtr& topic, int64_t from_id)
      EXCLUDES(mu_);
  platform::Result<int64_t> FindTime(const TopicPtr& topic, Time since) EXCLUDES(mu_);
  platform::Result<std::vector<Message>> Read(const TopicPtr& topic, Time since, size_t max) EXCLUDES(mu_);
  platform::Result<std::unique_ptr<MessageIterator>> Scan(const TopicPtr& topic, Time since) EXCLUDES(mu_);
  platform::Result<std::shared_ptr<Subscription>> SubscribeFrom(const TopicPtr& topic, Time since)
      EXCLUDES(mu_);
  platform::Result<std::shared_ptr<vantor::Consumer>> Consumer(const TopicPtr& topic, const std::string& name,
                                                               const ConsumerOptions& options) EXCLUDES(mu_);
  platform::Result<std::shared_ptr<vantor::AckConsumer>> AckConsumer(const TopicPtr& topic,
                                                                     const std::string& name,
                                                                     const ConsumerOptions& options)
      EXCLUDES(mu_);
  platform::Error DeleteConsumer(const TopicPtr& topic, const std::string& name) EXCLUDES(mu_);
  // The topic's consumers of both kinds in name order: those this broker has
  // open as they are now, the others as their files say (nothing is opened
  // or written). With `only`, that consumer alone, or none. `with_pending`
  // fills the acknowledging consumers' pending lists. A damaged file is an
  // error naming it.
  platform::Result<std::vector<ConsumerView>> ConsumerViews(const TopicPtr& topic, const std::string* only,
                                                            bool with_pending) EXCLUDES(mu_);
  // The kind of the topic's consumer `name`, open here or only a file;
  // nothing when it has none of that name.
  platform::Result<std::optional<AckMode>> ConsumerKind(const TopicPtr& topic, const std::string& name)
      EXCLUDES(mu_);
  platform::Result<std::shared_ptr<Subscription>> SubscribeFrom(const TopicPtr& topic, int64_t from_id)
      EXCLUDES(mu_);
  platform::Error SetRetention(const TopicPtr& topic, const Retention& retention) EXCLUDES(mu_);
  platform::Error DeleteTopic(std::string_view name) EXCLUDES(mu_);

 private:
  friend platform::Result<std::unique_ptr<Broker>> NewBroker(const std::vector<Option>& options,
                                                             const Seams& seams);
  Broker(Options options, const Seams& seams, std::unique_ptr<class Metrics> metrics);

  platform::Error openLogPath() EXCLUDES(mu_);
  platform::Error readLogs() EXCLUDES(mu_);
  // `prescanned`, when given, is the scan of the log made ahead (see
  // seglog::Prescan).
  platform::Error readLog(const platform::fs::DirEntry& dir, seglog::Prescanned* prescanned = nullptr)
      REQUIRES(mu_);
  // Success unless `name` was left out as damaged and still cannot be
  // restored; a repaired topic is restored here.
  platform::Error checkDamaged(const std::string& name) REQUIRES(mu_);
  // checkDamaged without the exclusive lock for the topics never damaged.
  platform::Error damagedCheck(const std::string& name) EXCLUDES(mu_);
  TopicPtr newTopic(std::string_view name) REQUIRES(mu_);
  // A topic queue with the options' limits.
  std::unique_ptr<Queue<QueuedMessage>> newQueue() const;
  // The broker's topic of that name, registered if needed; nullptr after
  // Close.
  TopicPtr brokerTopic(const std::string& name) EXCLUDES(mu_);
  // The writer of the topic's log directory, made on first use.
  platform::Result<std::shared_ptr<TopicWriter>> writerFor(const TopicPtr& topic) EXCLUDES(mu_);
  // A writer for the log directory `path` of topic `name`.
  std::shared_ptr<TopicWriter> newWriter(const std::string& path, const std::string& name);
  void adoptLog(const TopicPtr& topic, std::unique_ptr<seglog::Log> log) REQUIRES(mu_);
  // Marks the writer's log the most recently used one and asks the least
  // recently used others beyond MaxOpenLogs to close theirs, with the feeds
  // reading them. `feed`, when given, holds the writer's log now and joins
  // its entry, so that it lets the log go with the writer.
  void touchLog(const std::shared_ptr<TopicWriter>& writer, const std::shared_ptr<TopicFeed>& feed = nullptr)
      EXCLUDES(lru_mu_);
  // The feeds' reopen function: opens the topic's log again for `feed`,
  // which the broker had asked to let it go, and counts it as open.
  platform::Result<std::shared_ptr<seglog::Log>> reopenLog(const TopicPtr& topic,
                                                           const std::shared_ptr<TopicFeed>& feed)
      EXCLUDES(mu_);
  // The writers' commit function: queues and offers a committed group and
  // counts the messages its publishes created.
  void committed(std::span<const Message> messages, size_t created) EXCLUDES(mu_);
  void publish(const TopicPtr& topic, const Message& message) REQUIRES_SHARED(mu_);
  // Offers a committed group to the pattern readers whose patterns match.
  void offerToPatterns(std::span<const Message> messages) REQUIRES_SHARED(mu_);
  platform::metrics::Gauge* queueLen(const std::string& topic_name) REQUIRES_SHARED(mu_);
  void countBus(std::string_view name, double amount = 1);
  seglog::Config logConfig() const;
  // Writes the warning for, and counts, a torn tail the log cut at open.
  void noteRepair(const seglog::Log& log);
  // Records where topic `name`'s log begins now (after an open, a restore
  // or a retention that removed segments), for Stats, which so never reads
  // a log (nor waits for one whose disk stalls).
  void noteFirst(const std::string& name, seglog::Log& log) EXCLUDES(first_mu_);

  // What the readers of one topic share. Made with the topic's writer.
  struct Readers {
    std::shared_ptr<TopicFeed> feed;
    std::map<std::string, std::shared_ptr<vantor::Consumer>> consumers;
    std::map<std::string, std::shared_ptr<vantor::AckConsumer>> ack_consumers;
    std::optional<::vantor::Retention> retention;  // in place of the broker's
    // Has a lock of its own; shared, so that retention is applied with no
    // broker lock held (the topic may be deleted meanwhile).
    std::shared_ptr<LogRetention> applied = std::make_shared<LogRetention>();
    // The writer's log as last opened, for retention; not kept open by this.
    std::weak_ptr<seglog::Log> written;
    // The floors of the consumers only on disk (not opened by this broker),
    // read by the first retention that asks; shared so that it is read with
    // no broker lock held. Consumers on disk change only when opened here.
    struct DiskFloors {
      platform::PlainMutex mu;
      bool read GUARDED_BY(mu) = false;
      std::map<std::string, RetentionFloor> floors GUARDED_BY(mu);
    };
    std::shared_ptr<DiskFloors> disk_floors = std::make_shared<DiskFloors>();
  };
  Readers& readersOf(const TopicPtr& topic) REQUIRES(mu_);
  // The feed of the broker's topic of the record's name, on its open log
  // (opened if needed). Takes the broker's lock only briefly. With
  // `exact`, the feed of that very record, which must still be the
  // broker's ("topic <name> was deleted" otherwise): a record a deletion
  // took out never registers its name again.
  platform::Result<std::shared_ptr<TopicFeed>> feedFor(const TopicPtr& topic, bool exact = false)
      EXCLUDES(mu_);
  // Hands a (re)opened log to the feed of the topic of that name.
  void logOpened(const std::string& name, const std::shared_ptr<seglog::Log>& log) EXCLUDES(mu_);
  ::vantor::Retention retentionFor(const std::string& name) const REQUIRES_SHARED(mu_);
  // Applies `retention` (retentionFor the topic `name`) to its log with
  // `state`'s cache; a failure is also written as a warning line. Removes
  // files: called with no broker lock held, except by the restore
  // (`restoring`).
  platform::Error applyRetention(const std::string& name, const ::vantor::Retention& retention,
                                 seglog::Log& log, LogRetention& state, bool restoring = false);
  // The lowest ID the readers of topic `name` (log directory `dir`) still
  // need: its consumers opened here, those only on disk (read once per
  // topic and remembered), and the position holders. Nothing when it has
  // no reader. With `restoring` (the restore, which holds the broker's lock
  // and has opened no consumer yet), from the disk and the holders only.
  std::optional<RetentionFloor> floorOf(const std::string& name, const std::string& dir, bool restoring)
      EXCLUDES(holders_mu_);
  // The floors of the consumers whose files are in `dir`, by name.
  std::map<std::string, RetentionFloor> diskFloors(const std::string& dir);
  // The lowest floor on topic `topic` of the pattern consumers known only
  // from their state files in LogPath (none of that name open here): the
  // one after a matching consumer's position there, 1 where it has none,
  // and 0 for a state file that does not load (its pattern unknown, it
  // spares every topic until it is opened or deleted). The files are read
  // by the first retention that asks and remembered: they change only
  // through consumers opened here. Called with fs_mu_ held shared or by
  // the restore.
  std::optional<RetentionFloor> patternFileFloor(const std::string& topic)
      EXCLUDES(pattern_files_mu_, pattern_consumers_mu_);
  // Removes files and syncs: called with no broker lock held, with fs_mu_
  // held shared.
  platform::Error removeTopicDir(const std::string& dir) REQUIRES_SHARED(fs_mu_) EXCLUDES(mu_);
  // Whether the file layer lets DeleteTopic remove the entries of `dir`,
  // found by making and removing a probe file (kDeleteProbeName) in it.
  platform::Error probeRemoval(const std::string& dir) REQUIRES_SHARED(fs_mu_) EXCLUDES(mu_);
  static constexpr const char* kDeleteProbeName = ".vantor-delete-probe";
  bool isClosed() const EXCLUDES(mu_);
  std::shared_ptr<Subscribers> newSubscribers();

  // The acknowledging consumers' figures for the metrics, by topic and
  // consumer name.
  struct ConsumerFigures {
    std::string topic;
    std::string consumer;
    AckConsumerInfo info;
  };
  std::vector<ConsumerFigures> ackConsumerFigures() EXCLUDES(mu_);
  // Registers the consumer gauges, which read the broker through `tap_`.
  platform::Error addConsumerMetrics();
  // What the consumer gauges reach the broker through; cleared by Close
  // (before the broker's lock is taken, which a collection takes after it).
  struct ConsumerTap {
    platform::PlainMutex mu;
    Broker* broker GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<ConsumerTap> tap_ = std::make_shared<ConsumerTap>();
  // What dead-letter topics reach the broker through: moves hold it shared
  // while they store or look for a dead letter; Close clears it (taking it
  // exclusively, so it waits for those moves) before it takes any other lock.
  struct DeadLetterTap {
    platform::PlainRWMutex mu;
    Broker* broker GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<DeadLetterTap> dlq_tap_ = std::make_shared<DeadLetterTap>();
  // What feeds reach the broker through to reopen a log they let go, and
  // acknowledging pattern consumers to write their state files: held
  // shared while reopening or writing; Close clears it (after dlq_tap_, whose moves
  // read topics) before it takes any other lock.
  std::shared_ptr<DeadLetterTap> log_tap_ = std::make_shared<DeadLetterTap>();
  // Held while one acknowledging consumer is opened: waits for another open
  // of the same topic record and name to finish first.
  class OpeningAck {
   public:
    OpeningAck(Broker& broker, TopicPtr topic, std::string name);
    ~OpeningAck();
    OpeningAck(const OpeningAck&) = delete;
    OpeningAck& operator=(const OpeningAck&) = delete;

   private:
    Broker& broker_;
    const std::pair<TopicPtr, std::string> key_;
  };
  // The acknowledging consumers being opened. A leaf lock, never held
  // across an open (only while waiting for one to end).
  platform::PlainMutex opening_mu_;
  platform::PlainCondVar opening_cv_;
  std::set<std::pair<TopicPtr, std::string>> opening_ GUARDED_BY(opening_mu_);
  // The position holders retention asks (see position_holder.h); gone ones
  // are dropped as they are met. A leaf lock.
  platform::PlainMutex holders_mu_;
  std::vector<std::weak_ptr<PositionHolder>> holders_ GUARDED_BY(holders_mu_);

 public:
  // Registers a position holder for retention to ask (see
  // position_holder.h); it counts until it is destroyed.
  void AddPositionHolder(std::weak_ptr<PositionHolder> holder) EXCLUDES(holders_mu_);

 private:
  // The dead-letter topic `name` as a consumer's sink.
  std::shared_ptr<DeadLetterSink> deadLetterSink(const std::string& name);

  // Taken shared by the calls that use the file layer with no broker lock
  // held, exclusively by Close before it releases the layer. First in the
  // lock order (see the class comment).
  platform::PlainRWMutex fs_mu_ ACQUIRED_BEFORE(mu_);
  mutable platform::RWMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<TopicPtr, Readers> readers_ GUARDED_BY(mu_);
  uint64_t lossless_ids_ GUARDED_BY(mu_) = 0;
  // Topics DeleteTopic is removing: no writer is made for them meanwhile.
  std::set<std::string> deleting_ GUARDED_BY(mu_);
  // The writers DeleteTopic took out of the maps and is closing: Close
  // waits for them too, since their last group may still open the log
  // through the file layer Close releases.
  std::set<std::shared_ptr<TopicWriter>> retiring_ GUARDED_BY(mu_);
  // True from the replication component's start until Close stops it (once).
  std::atomic<bool> replicating_{false};
  const Options options_;
  const Seams seams_;
  const std::unique_ptr<class Metrics> metrics_;
  // The file layer every log goes through: confined to LogPath (resolved
  // from root_fd_) when the chosen file layer can confine itself.
  platform::fs::FileSystem* fs_;
  std::unique_ptr<platform::fs::FileSystem> confined_;
  // LogPath, open and locked from construction to Close; -1 before and after.
  int root_fd_ = -1;
  // LogPath made absolute at construction; the logs leave its own name alone.
  std::string root_path_;
  std::unordered_map<std::string, TopicPtr> topics_ GUARDED_BY(mu_);
  // Raised whenever a topic is registered or removed, so that a reader
  // following a set of topics (a pattern subscription) lists them again only
  // when they changed.
  std::atomic<uint64_t> topics_generation_{0};
  // The pattern readers' inboxes by pattern. Offered to by commits under the
  // shared lock; told of removed topics under the exclusive one.
  const std::shared_ptr<Sublist> patterns_ = std::make_shared<Sublist>();
  // The durable consumers over patterns opened by this broker. A leaf lock.
  platform::PlainMutex pattern_consumers_mu_;
  std::map<std::string, std::shared_ptr<PatternConsumer>> pattern_consumers_
      GUARDED_BY(pattern_consumers_mu_);
  std::map<std::string, std::shared_ptr<PatternAckConsumer>> pattern_ack_consumers_
      GUARDED_BY(pattern_consumers_mu_);
  platform::PlainMutex pattern_open_mu_;
  // The pattern consumers' state files as patternFileFloor read them, by
  // consumer name (nothing: the file did not load). Held across the read of
  // the files; taken after mu_ and fs_mu_, never before another lock.
  platform::PlainMutex pattern_files_mu_;
  bool pattern_files_read_ GUARDED_BY(pattern_files_mu_) = false;
  // The floors a state file puts on each topic it holds, and its pattern.
  struct PatternFile {
    std::string pattern;
    std::map<std::string, int64_t> floors;
  };
  // By file name (nothing: the file did not load).
  std::map<std::string, std::optional<PatternFile>> pattern_files_ GUARDED_BY(pattern_files_mu_);
  std::unordered_map<TopicPtr, std::unique_ptr<Queue<QueuedMessage>>> queues_ GUARDED_BY(mu_);
  std::unordered_map<TopicPtr, std::shared_ptr<TopicWriter>> writers_ GUARDED_BY(mu_);
  // Shared with lossless subscriptions, which take themselves out on Close.
  std::unordered_map<TopicPtr, std::shared_ptr<Subscribers>> subscribers_ GUARDED_BY(mu_);
  // Topics left out of the restore as damaged (SkipDamagedTopics), with why.
  std::map<std::string, Error> damaged_ GUARDED_BY(mu_);
  // The writers by absolute log directory path: every entry of `writers_`
  // is one of these, so one directory never has two writers.
  std::unordered_map<std::string, std::shared_ptr<TopicWriter>> writers_by_path_ GUARDED_BY(mu_);
  // The writers whose logs may be open, most recently used first, and where
  // each one stands, with the feeds that read each one's log (Read, Scan,
  // consumers and subscriptions hold a log through their topic's feed): a
  // log is counted once, whoever holds it. A leaf lock: only a writer's and
  // a feed's own locks are taken after it (by ReleaseLog, which runs
  // outside it).
  struct LruEntry {
    TopicWriter* key;
    std::weak_ptr<TopicWriter> writer;
    std::vector<std::weak_ptr<TopicFeed>> feeds;
  };
  // The first kept ID of each topic whose log was restored or opened (the
  // one after its last ID while it holds none). A leaf lock.
  platform::PlainMutex first_mu_;
  std::unordered_map<std::string, int64_t> first_kept_ GUARDED_BY(first_mu_);
  // Each topic's log's bytes (seglog::Log::Bytes), as of its last write,
  // open or retention: what Stats reports without the log.
  std::unordered_map<std::string, int64_t> stored_bytes_ GUARDED_BY(first_mu_);
  platform::PlainMutex lru_mu_;
  std::list<LruEntry> lru_ GUARDED_BY(lru_mu_);
  std::unordered_map<TopicWriter*, std::list<LruEntry>::iterator> lru_pos_ GUARDED_BY(lru_mu_);
};

// Constructs a broker (see NewVantor in include/vantor/vantor.h and
// broker/seams.h).
platform::Result<std::unique_ptr<Broker>> NewBroker(const std::vector<Option>& options, const Seams& seams);

// The broker behind a public Vantor, for vantor's own tests and tools.
Broker& BrokerOf(Vantor& vantor);
const Broker& BrokerOf(const Vantor& vantor);

}  // namespace vantor
