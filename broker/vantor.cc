#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "broker/broker.h"
#include "vantor/subjects.h"
#include "broker/message_record.h"
#include "platform/confined_join.h"
#include "platform/escape.h"
#include "platform/log.h"
#include "platform/posix_file.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;
namespace log = platform::log;

const Error ErrClosed = Error::New("broker is closed");
const Error ErrNoIDLeft = Error::New("no message ID left on the topic");

namespace {

// The newest entries the restore replays into an unbounded queue.
constexpr int64_t kUnboundedReplayWindow = DefaultMaxQueueSize;
// The most entries, and about the most bytes, the restore reads from a log
// at a time while it replays them.
constexpr __int128 kReplayRunEntries = 4096;
constexpr size_t kReplayRunBytes = size_t{1} << 20;

// The longest name a directory entry can have on the file systems we run on.
constexpr size_t kMaxNameBytes = 255;

// `s` in double quotes with backslash escapes, so that any name prints as
// one readable token.
std::string quote(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

// The threads that scan the topics' logs ahead of the restore, and how many
// topics they may run ahead of it.
constexpr unsigned kPrescanThreads = 4;
constexpr size_t kPrescanAhead = 8;

// Scans the logs at `paths` ahead of their restore, on a few threads. A
// prescan only reads and reports nothing, so the restore, which opens,
// prints, registers and fails in name order, does exactly what it would
// without it, only with less to read. Stopped and joined on destruction.
class PrescanPool {
 public:
  PrescanPool(std::vector<std::string> paths, const seglog::Config& config, unsigned threads)
      : paths_(std::move(paths)), config_(config), results_(paths_.size()), done_(paths_.size(), false) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~PrescanPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  PrescanPool(const PrescanPool&) = delete;
  PrescanPool& operator=(const PrescanPool&) = delete;

  // The scan of paths[i] (nullptr: none), waiting for it. Called for every
  // i in ascending order.
  std::shared_ptr<seglog::Prescanned> Take(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_[i]; });
    taken_ = i + 1;
    cv_.notify_all();
    return std::move(results_[i]);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || next_ >= paths_.size() || next_ < taken_ + kPrescanAhead; });
      if (stop_ || next_ >= paths_.size()) return;
      const size_t i = next_++;
      lock.unlock();
      std::shared_ptr<seglog::Prescanned> r = seglog::Prescan(paths_[i], config_);
      lock.lock();
      results_[i] = std::move(r);
      done_[i] = true;
      cv_.notify_all();
    }
  }

  const std::vector<std::string> paths_;
  const seglog::Config config_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<seglog::Prescanned>> results_;
  std::vector<bool> done_;
  size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Error ValidTopicName(std::string_view name) {
  const char* reason = nullptr;
  if (name.empty()) {
    reason = "empty";
  } else if (name == "." || name == "..") {
    reason = "not a directory entry of its own";
  } else if (name.find('\0') != std::string_view::npos) {
    reason = "contains a NUL byte";
  } else if (name.find('/') != std::string_view::npos) {
    reason = "contains \"/\"";
  } else if (name.size() > kMaxNameBytes) {
    reason = "longer than 255 bytes";
  }
  if (reason == nullptr) return Error();
  return Error::New("invalid topic name " + quote(name) + ": " + reason);
}

Result<std::unique_ptr<Broker>> NewBroker(const std::vector<Option>& option_fns) {
  Options options = DefaultOptions;
  for (const Option& option : option_fns) {
    if (!option) continue;
    if (Error err = option(options); !err.ok()) return err;
  }
  if (options.ReplicatedAck && !options.Replication) {
    return Error::New("replicated acknowledgements need a replication component (Options::Replication)");
  }
  std::unique_ptr<Metrics> metrics;
  if (options.Metrics) {
    Result<std::unique_ptr<Metrics>> m = NewBrokerMetrics(options.Registry);
    if (!m) return Error::Wrap("error creating metrics", m.error());
    if (Error err = AddReaderMetrics(**m); !err.ok()) {
      (*m)->UnregisterAll();
      return Error::Wrap("error creating metrics", err);
    }
    metrics = std::move(*m);
  }
  std::unique_ptr<Broker> broker(new Broker(std::move(options), std::move(metrics)));
  {
    platform::PlainWriteLock lock(broker->dlq_tap_->mu);
    broker->dlq_tap_->broker = broker.get();
  }
  Error err = broker->addConsumerMetrics();
  if (err.ok()) err = broker->openLogPath();
  if (err.ok()) err = broker->readLogs();
  if (!err.ok()) {
    // A failed construction leaves no metrics registered behind it.
    if (broker->metrics_) broker->metrics_->UnregisterAll();
    return err;
  }
  return broker;
}

Error Broker::StartReplication(Vantor& handle) {
  if (!options_.Replication) return Error();
  if (Error err = options_.Replication->Start(handle); !err.ok()) {
    if (metrics_) metrics_->UnregisterAll();
    return Error::Wrap("error starting replication", err);
  }
  replicating_ = true;
  return Error();
}

Error Broker::openLogPath() {
  platform::WriteLock lock(mu_);
  const std::string& path = options_.LogPath;
  // Opened as the listing opens it, so that a missing, unreadable or
  // non-directory LogPath reads exactly as a failed listing, and nothing is
  // made.
  int fd = fs::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    Error listing = Error::Sys("open", path, errno);
    return Error::Wrap("error reading logs", Error::Wrap("error listing logs", listing));
  }
  // The lock belongs to the open directory, not to its name: a second
  // broker in this or another process opens its own and is refused.
  if (fs::RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error::New(Sprintf("log path %s is in use by another broker", path.c_str()));
    return Error::Wrap(Sprintf("error locking log path %s", path.c_str()), Error::Sys("flock", path, e));
  }
  root_fd_ = fd;
  // Every path under LogPath is resolved from this descriptor from now on;
  // relative ones against the working directory of this moment, so a later
  // chdir of the host does not move the broker.
  Result<std::string> wd = fs::Default().Getwd();
  if (!wd) return Error::Wrap("error reading logs", wd.error());
  std::string root = fs::Join(*wd, path);
  if (!path.empty() && path.front() == '/') root = fs::Clean(path);
  root_path_ = root;
  Result<std::unique_ptr<fs::FileSystem>> confined = fs_->Confine(fd, root, *wd);
  if (!confined) return Error::Wrap("error reading logs", confined.error());
  if (*confined != nullptr) {
    confined_ = std::move(*confined);
    fs_ = confined_.get();
  }
  return Error();
}

Broker::Broker(Options options, std::unique_ptr<Metrics> metrics)
    : options_(std::move(options)),
      metrics_(std::move(metrics)),
      fs_(options_.FileSystem != nullptr ? options_.FileSystem : &fs::Default()) {}

seglog::Config Broker::logConfig() const {
  seglog::Config config;
  config.fs = fs_;
  config.top_dir = root_path_;
  // Lets the log cut a tail torn by a kill: only a final entry that is a
  // proper prefix of a stored record, after an entry that is the stored
  // record of its own index, counts as torn.
  // The partial record must be one of the next index, as far as it goes:
  // a part of another message's record is damage, not a tear.
  config.tail_check.is_prefix = [](uint64_t index, std::string_view data) {
    return index <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
           IsStoredRecordPrefixOf(data, static_cast<int64_t>(index));
  };
  config.tail_check.is_entry = [](uint64_t index, std::string_view data) {
    return index <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
           IsStoredRecordOf(data, static_cast<int64_t>(index));
  };
  if (options_.SegmentSize > 0) config.segment_size = options_.SegmentSize;
  return config;
}

void Broker::noteRepair(const seglog::Log& log) {
  const std::optional<seglog::TailRepair>& r = log.Repaired();
  if (!r) return;
  log::Warnf("cut a torn tail off log %s: segment file %s, offset %lld, %lld bytes cut", log.Path().c_str(),
             r->segment.c_str(), static_cast<long long>(r->offset), static_cast<long long>(r->cut));
  if (!metrics_) return;
  if (platform::metrics::Counter* c = metrics_->Counter("log", "repairs")) c->Inc();
}

Broker::~Broker() { Close(); }

Error Broker::readLogs() {
  platform::WriteLock lock(mu_);
  log::Debugf("reading logs...");
  Result<std::vector<fs::DirEntry>> entries = fs_->ReadDir(options_.LogPath);
  if (!entries) return Error::Wrap("error reading logs", Error::Wrap("error listing logs", entries.error()));
  // The listing describes each entry without following links, so a link to
  // a directory is skipped like any other non-directory.
  std::vector<const fs::DirEntry*> dirs;
  for (const fs::DirEntry& entry : *entries) {
    if (entry.IsDir()) dirs.push_back(&entry);
  }
  // The logs are scanned ahead on a few threads, through the broker's own
  // file system only: a caller's file layer is not assumed to take calls
  // from several threads, and sees them in the restore's order.
  std::unique_ptr<PrescanPool> pool;
  if (options_.FileSystem == nullptr && dirs.size() > 1) {
    std::vector<std::string> paths;
    for (const fs::DirEntry* d : dirs) paths.push_back(fs::Join(options_.LogPath, d->name));
    unsigned threads = std::min<unsigned>(kPrescanThreads, std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<unsigned>(std::min<size_t>(threads, dirs.size()));
    pool = std::make_unique<PrescanPool>(std::move(paths), logConfig(), threads);
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    const fs::DirEntry& entry = *dirs[i];
    std::shared_ptr<seglog::Prescanned> prescanned = pool ? pool->Take(i) : nullptr;
    Error err = readLog(entry, prescanned.get());
    if (err.ok()) continue;
    if (!options_.SkipDamagedTopics) return Error::Wrap("error reading logs", err);
    log::Warnf("leaving out damaged topic %s: %s", entry.name.c_str(), err.Text().c_str());
    damaged_[entry.name] = err;
  }
  return Error();
}

// Restores one topic. Nothing is registered unless the whole restore of the
// topic succeeds, so a topic left out as damaged leaves no trace.
Error Broker::readLog(const fs::DirEntry& dir, seglog::Prescanned* prescanned) {
  log::Debugf("reading log %s", dir.name.c_str());
  // The restore's log handle is handed to the topic's writer (adoptLog).
  Result<std::unique_ptr<seglog::Log>> opened =
      seglog::Open(fs::Join(options_.LogPath, dir.name), logConfig(), prescanned);
  if (!opened) return Error::Wrap(Sprintf("error opening log %s", dir.name.c_str()), opened.error());
  seglog::Log& tlog = **opened;
  noteRepair(tlog);

  // Retention runs before the replay, so only kept messages are queued. A
  // failure is written as a warning and loses nothing: the restore goes on.
  {
    LogRetention once;
    Error retained = applyRetention(dir.name, retentionFor(dir.name), tlog, once);
    (void)retained;
  }

  Result<uint64_t> first = tlog.FirstIndex();
  if (!first) return Error::Wrap("error reading first index", first.error());
  Result<uint64_t> last = tlog.LastIndex();
  if (!last) return Error::Wrap("error reading last index", last.error());
  log::Debugf("first index: %llu", static_cast<unsigned long long>(*first));
  log::Debugf("last index: %llu", static_cast<unsigned long long>(*last));

  // Message IDs are signed 64-bit numbers; a log from elsewhere could hold
  // indexes beyond them, which no message of this topic could follow.
  if (*last > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::New(Sprintf("error reading log %s: last index %llu is beyond the largest message ID",
                              dir.name.c_str(), static_cast<unsigned long long>(*last)));
  }
  std::unique_ptr<Queue<Message>> queue = newQueue();

  // The replay window: the newest MaxQueueSize entries, never below the
  // first index or 1. Computed wide so that extreme sizes cannot overflow.
  int64_t window = options_.MaxQueueSize == 0 ? kUnboundedReplayWindow : options_.MaxQueueSize;
  __int128 end = static_cast<__int128>(*last);
  __int128 start = end - window + 1;
  if (start < static_cast<__int128>(*first)) start = *first;
  if (start < 1) start = 1;
  log::Debugf("start: %llu", static_cast<unsigned long long>(start));
  log::Debugf("end: %llu", static_cast<unsigned long long>(end));

  int64_t queued = 0;
  auto replay = [&](uint64_t index, std::string_view entry) {
    Result<Message> message = LoadMessage(entry);
    if (!message) {
      // A checksum mismatch also says where the damaged entry is.
      Error cause = message.error().Is(ErrChecksumMismatch)
                        ? WithEntryPlace(tlog, dir.name, index, message.error())
                        : message.error();
      return Error::Wrap(Sprintf("error deserialing log %llu", static_cast<unsigned long long>(index)),
                         cause);
    }
    // Older replayed messages may be dropped to make room.
    queued += 1 - queue->Push(std::move(*message));
    return Error();
  };
  // The entries are read in runs, one pass over the bytes each. Where a run
  // stops at an error, the entry after what it gave is read on its own, so
  // that a damaged entry fails the restore exactly as reading it would.
  seglog::EntryRun run;
  for (__int128 i = start; i <= end;) {
    auto index = static_cast<uint64_t>(i);
    auto most = static_cast<size_t>(std::min<__int128>(end - i + 1, kReplayRunEntries));
    Error run_err = tlog.ReadRange(index, most, kReplayRunBytes, &run);
    for (size_t k = 0; k < run.size(); ++k) {
      if (Error err = replay(index + k, run[k]); !err.ok()) return err;
    }
    i += static_cast<__int128>(run.size());
    if ((run_err.ok() && run.size() > 0) || i > end) continue;
    index = static_cast<uint64_t>(i);
    Result<std::string> entry = tlog.Read(index);
    if (!entry) {
      return Error::Wrap(Sprintf("error reading log %llu", static_cast<unsigned long long>(index)),
                         entry.error());
    }
    if (Error err = replay(index, *entry); !err.ok()) return err;
    ++i;
  }

  TopicPtr topic = newTopic(dir.name);
  topic->Created = dir.mod_time;
  topic->Sequence.store(static_cast<int64_t>(*last));
  // A topic record made by NewTopic while the topic was left out may have
  // a queue already; the restored one takes its place, gauge and all.
  if (auto old = queues_.find(topic); old != queues_.end() && old->second) queued -= old->second->Len();
  queues_[topic] = std::move(queue);
  // The queue-length gauge always equals the number of queued messages.
  if (queued != 0) {
    if (platform::metrics::Gauge* g = queueLen(topic->Name)) g->Add(static_cast<double>(queued));
  }
  adoptLog(topic, std::move(*opened));
  return Error();
}

Error Broker::checkDamaged(const std::string& name) {
  auto it = damaged_.find(name);
  if (it == damaged_.end()) return Error();
  // Repaired meanwhile? Then the topic is restored now, as construction
  // would have, and the put goes on.
  Result<fs::DirEntry> dir = fs_->Lstat(fs::Join(options_.LogPath, name));
  Error err = dir ? readLog(*dir) : dir.error();
  if (err.ok()) {
    log::Infof("damaged topic %s is restored", name.c_str());
    damaged_.erase(it);
    return Error();
  }
  it->second = err;
  return Error::Wrap(Sprintf("topic %s is left out as damaged until its log is repaired", name.c_str()), err);
}

std::vector<DamagedTopic> Broker::DamagedTopics() const {
  platform::ReadLock lock(mu_);
  std::vector<DamagedTopic> out;
  for (const auto& [name, err] : damaged_) out.push_back(DamagedTopic{name, err});
  return out;
}

std::unique_ptr<Queue<Message>> Broker::newQueue() const {
  return NewQueue<Message>(options_.MaxQueueSize, options_.MaxQueueBytes, [](const Message& m) {
    return m.Payload ? static_cast<int64_t>(m.Payload->size()) : 0;
  });
}

TopicPtr Broker::newTopic(std::string_view name) {
  if (auto it = topics_.find(std::string(name)); it != topics_.end()) return it->second;
  auto topic = std::make_shared<Topic>(std::string(name), 0, platform::Time::Now());
  topics_.emplace(topic->Name, topic);
  topics_generation_.fetch_add(1, std::memory_order_acq_rel);
  // Every broker topic has its queue from the start, so that a commit only
  // has to find it.
  queues_.emplace(topic, newQueue());
  countBus("topics");
  return topic;
}

TopicPtr Broker::NewTopic(std::string_view name) {
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  return newTopic(name);
}

Message Broker::NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload) {
  Message m;
  m.Created = platform::Time::Now();
  m.Payload = std::move(payload);
  if (!topic) return m;
  m.ID = topic->NextID();
  m.Topic = topic;
  countBus("messages");
  return m;
}

Message Broker::NewMessage(const TopicPtr& topic, std::string payload) {
  return NewMessage(topic, std::make_shared<const std::string>(std::move(payload)));
}

Error Broker::damagedCheck(const std::string& name) {
  {
    platform::ReadLock lock(mu_);
    if (damaged_.find(name) == damaged_.end()) return Error();
  }
  platform::WriteLock lock(mu_);
  return checkDamaged(name);
}

TopicPtr Broker::brokerTopic(const std::string& name) {
  {
    platform::ReadLock lock(mu_);
    if (closed_) return nullptr;
    if (auto it = topics_.find(name); it != topics_.end()) return it->second;
  }
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  return newTopic(name);
}

Result<std::shared_ptr<TopicWriter>> Broker::writerFor(const TopicPtr& topic) {
  std::string path, key;
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    if (auto it = writers_.find(topic); it != writers_.end()) return it->second;
  }
  {
    // The path is resolved on the disk (links are read) with no broker lock
    // held; Close, which releases the file layer used here, waits.
    platform::PlainReadLock files(fs_mu_);
    if (isClosed()) return ErrClosed;
    Result<std::string> joined = fs::ConfinedJoin(options_.LogPath, topic->Name, *fs_);
    if (!joined) {
      return Error::Wrap(Sprintf("error creating logfile filename for %s", topic->Name.c_str()),
                         joined.error());
    }
    path = std::move(*joined);
    // A token "*" or ">" names a pattern: no new topic may have one, while
    // a directory of such a name already on disk keeps its topic.
    if (HasWildcardToken(topic->Name) && !fs_->Lstat(path)) {
      return Error::New("invalid topic name " + quote(topic->Name) + ": a token is \"*\" or \">\"");
    }
    // Names that resolve to one directory must share its writer; a second
    // one would overwrite the first one's entries.
    Result<std::string> abs = fs::Abs(path, *fs_);
    if (!abs) return Error::Wrap(Sprintf("error opening logfile %s", path.c_str()), abs.error());
    key = std::move(*abs);
  }

  platform::WriteLock lock(mu_);
  if (closed_) return ErrClosed;
  if (auto it = writers_.find(topic); it != writers_.end()) return it->second;
  if (deleting_.count(topic->Name) != 0) {
    return Error::New(Sprintf("topic %s is being deleted", topic->Name.c_str()));
  }
  readersOf(topic);  // commits find the topic's feed and retention state
  std::shared_ptr<TopicWriter>& w = writers_by_path_[key];
  // The writer opens the log when it first writes, outside this lock.
  if (!w) w = newWriter(path, topic->Name);
  writers_.emplace(topic, w);
  return w;
}

std::shared_ptr<TopicWriter> Broker::newWriter(const std::string& path, const std::string& name) {
  WriterConfig config;
  config.order_wait = options_.PutOrderWait;
  config.checksums = options_.Checksums;
  config.duplicate_window = options_.DuplicateWindow;
  config.duplicate_window_messages = options_.DuplicateWindowMessages;
  // A log the writer opens (first, or in place of one it let go or that
  // refused writes) reaches the topic's readers and its retention.
  config.on_open = [this, name](const std::shared_ptr<seglog::Log>& l) {
    noteRepair(*l);
    logOpened(name, l);
  };
  return std::make_shared<TopicWriter>(
      path, logConfig(), config,
      [this](std::span<const Message> ms, size_t created) { committed(ms, created); });
}

// Hands the log the restore opened to the topic's writer. It holds only its
// last segment's index and a short tail in memory, so keeping it costs
// little, and the first put appends at once instead of reading the segment
// again. Where the topic's path does not resolve to that log's directory
// (or a writer has it already, or MaxOpenLogs logs are open), the log is
// closed and the writer opens its own.
void Broker::adoptLog(const TopicPtr& topic, std::unique_ptr<seglog::Log> log) {
  Result<std::string> path = fs::ConfinedJoin(options_.LogPath, topic->Name, *fs_);
  if (!path) return;
  Result<std::string> key = fs::Abs(*path, *fs_);
  if (!key || *key != log->Path() || writers_.count(topic) > 0 || writers_by_path_.count(*key) > 0) return;
  // Within the open-log limit: past it, the topic's first put opens the log
  // itself, so that many topics do not hold a descriptor each.
  if (options_.MaxOpenLogs > 0 && static_cast<int64_t>(writers_by_path_.size()) >= options_.MaxOpenLogs)
    return;
  std::shared_ptr<TopicWriter> w = newWriter(*path, topic->Name);
  std::shared_ptr<seglog::Log> shared = std::move(log);
  // Commits find the topic's feed and apply its retention to this log; the
  // adopted log announces itself through no open.
  readersOf(topic).written = shared;
  w->Adopt(std::move(shared));
  writers_by_path_.emplace(*key, w);
  writers_.emplace(topic, w);
  // Counted among the open logs like any other (the cap above keeps the
  // restore from closing any of them here).
  touchLog(w);
}

// With replicated acknowledgements, waits for the replication component's
// acknowledgement of a write (the component was handed the messages by the
// commit). Works on the caller's copies only: the broker may be closed and
// destroyed once the write is done (a component stopped by Close answers at
// once).
static Error replicate(const std::shared_ptr<ReplicationHook>& hook, bool wait, const TopicPtr& topic,
                       int64_t last_id) {
  if (!hook || !wait) return Error();
  return hook->AwaitReplicated(topic, last_id);
}

// The success value for headers within the bound; otherwise the error of
// kind ErrInvalidHeaders saying what is beyond it.
static Error checkHeaders(const MessageHeaders& headers) {
  auto invalid = [](const std::string& why) {
    return Error::Wrap(why, ErrInvalidHeaders, ErrInvalidHeaders);
  };
  if (headers.size() > MaxHeaderCount) {
    return invalid(Sprintf("%zu headers, more than the %zu a message may carry", headers.size(), MaxHeaderCount));
  }
  size_t bytes = 0;
  for (const MessageHeader& h : headers) {
    if (h.Name.empty()) return invalid("a header with an empty name");
    bytes += h.Name.size() + h.Value.size();
  }
  if (bytes > MaxHeaderBytes) {
    return invalid(Sprintf("headers of %zu bytes, more than the %zu a message may carry", bytes, MaxHeaderBytes));
  }
  return Error();
}

Error Broker::Put(const Message& message) {
  auto closed = [&] {
    return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), ErrClosed);
  };
  {
    platform::ReadLock lock(mu_);
    if (closed_) return closed();
  }
  if (!message.Topic) {
    return Error::New(
        Sprintf("error putting message %lld: message has no topic", static_cast<long long>(message.ID)));
  }
  if (Error err = ValidTopicName(message.Topic->Name); !err.ok()) return err;
  if (message.Headers) {
    if (Error err = checkHeaders(*message.Headers); !err.ok()) {
      return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), err);
    }
  }
  // The broker's own record of that name carries the log, the queue and the
  // subscribers, whichever record the message came with.
  TopicPtr topic = brokerTopic(message.Topic->Name);
  if (!topic) return closed();

  // IDs start at 1. A negative ID would pass the log's check as an unsigned
  // index right after INT64_MAX and break the next restore, so it is refused
  // here like any other ID that cannot be the next one.
  if (message.ID < 1) {
    bool exhausted = message.ID == 0 && topic->Sequence.load() == std::numeric_limits<int64_t>::max();
    return Error::Wrap(Sprintf("error writing message %lld to logfile", static_cast<long long>(message.ID)),
                       exhausted ? ErrNoIDLeft : seglog::ErrOutOfOrder);
  }

  if (Error err = damagedCheck(topic->Name); !err.ok()) {
    return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), err);
  }

  Result<std::shared_ptr<TopicWriter>> w = writerFor(topic);
  if (!w) return w.error() == ErrClosed ? closed() : w.error();
  touchLog(*w);

  Result<std::string> record = EncodeRecord(message, options_.Checksums);
  if (!record) {
    return Error::Wrap(Sprintf("error serializing message %lld", static_cast<long long>(message.ID)),
                       record.error());
  }
  std::shared_ptr<ReplicationHook> hook = replicating_ ? options_.Replication : nullptr;
  const bool wait = options_.ReplicatedAck;
  // The writer queues and offers the message (committed) before it returns.
  Error err = (*w)->Put(message, std::move(*record));
  if (!err.ok()) return err == ErrClosed ? closed() : err;
  return replicate(hook, wait, topic, message.ID);
}

Error Broker::AwaitReplicated(const Message& message) {
  ReplicationHook* hook = options_.Replication.get();
  if (hook == nullptr || !replicating_ || !message.Topic) {
    return Error::Wrap(
        Sprintf("message %lld: the broker replicates nothing", static_cast<long long>(message.ID)),
        ErrNotReplicated);
  }
  return hook->AwaitReplicated(message.Topic, message.ID);
}

Result<Message> Broker::Publish(const TopicPtr& topic, std::string payload) {
  std::vector<std::string> payloads;
  payloads.push_back(std::move(payload));
  BatchResult r = PublishBatch(topic, std::move(payloads));
  if (!r.Error.ok()) return r.Error;
  return std::move(r.Stored.front());
}

Result<Published> Broker::Publish(const TopicPtr& topic, std::string payload, const PublishOptions& options) {
  std::vector<std::string> payloads;
  payloads.push_back(std::move(payload));
  BatchResult r = PublishBatch(topic, std::move(payloads), options);
  if (!r.Error.ok()) return r.Error;
  return Published{std::move(r.Stored.front()), r.Duplicate};
}

BatchResult Broker::PublishBatch(const TopicPtr& given, std::vector<std::string> payloads,
                                 const PublishOptions& options) {
  if (Error err = checkHeaders(options.Headers); !err.ok()) {
    return BatchResult{{}, Error::Wrap("error publishing message", err)};
  }
  PublishExtras extras;
  if (!options.Headers.empty()) extras.headers = std::make_shared<const MessageHeaders>(options.Headers);
  if (!options.IdempotencyKey.empty()) {
    if (options.IdempotencyKey.size() > MaxIdempotencyKeyBytes) {
      return BatchResult{{}, Error::New(Sprintf("error publishing message: an idempotency key of %zu bytes, more "
                                                "than the %zu allowed",
                                                options.IdempotencyKey.size(), MaxIdempotencyKeyBytes))};
    }
    if (payloads.size() > 1) {
      return BatchResult{{}, Error::New("error publishing message: an idempotency key names one message, not a "
                                        "batch of " +
                                        std::to_string(payloads.size()))};
    }
    extras.key = options.IdempotencyKey;
  }
  extras.expected_last = options.ExpectedLastID;
  return publishBatch(given, std::move(payloads), std::move(extras));
}

BatchResult Broker::PublishBatch(const TopicPtr& given, std::vector<std::string> payloads) {
  return publishBatch(given, std::move(payloads), PublishExtras{});
}

BatchResult Broker::publishBatch(const TopicPtr& given, std::vector<std::string> payloads, PublishExtras extras) {
  const Error closed = Error::Wrap("error publishing message", ErrClosed);
  {
    platform::ReadLock lock(mu_);
    if (closed_) return BatchResult{{}, closed};
  }
  if (!given) return BatchResult{{}, Error::New("error publishing message: no topic")};
  if (Error err = ValidTopicName(given->Name); !err.ok()) return BatchResult{{}, err};
  TopicPtr topic = brokerTopic(given->Name);
  if (!topic) return BatchResult{{}, closed};
  if (Error err = damagedCheck(topic->Name); !err.ok()) {
    return BatchResult{{}, Error::Wrap("error publishing message", err)};
  }
  if (payloads.empty()) return BatchResult{};
  Result<std::shared_ptr<TopicWriter>> w = writerFor(topic);
  if (!w) return BatchResult{{}, w.error() == ErrClosed ? closed : w.error()};
  touchLog(*w);
  std::shared_ptr<ReplicationHook> hook = replicating_ ? options_.Replication : nullptr;
  const bool wait = options_.ReplicatedAck;
  // The writer queues, offers and counts the messages (committed) before it
  // returns; from then on only copies are used, as the broker may be closed
  // and destroyed.
  BatchResult r = (*w)->Publish(topic, std::move(payloads), std::move(extras));
  if (r.Error == ErrClosed) r.Error = closed;
  if (!r.Stored.empty() && !r.Duplicate) {
    Error replicated = replicate(hook, wait, topic, r.Stored.back().ID);
    if (r.Error.ok()) r.Error = replicated;
  }
  return r;
}

void Broker::touchLog(const std::shared_ptr<TopicWriter>& writer) {
  std::vector<std::shared_ptr<TopicWriter>> idle;
  {
    platform::PlainLock lock(lru_mu_);
    if (auto it = lru_pos_.find(writer.get()); it != lru_pos_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      lru_.push_front(LruEntry{writer.get(), writer});
      lru_pos_.emplace(writer.get(), lru_.begin());
    }
    // Each writer in the list may hold its log's file open; beyond the
    // limit the least recently used ones are asked to let theirs go.
    const auto limit = static_cast<size_t>(std::max<int64_t>(options_.MaxOpenLogs, 1));
    while (lru_.size() > limit) {
      LruEntry oldest = std::move(lru_.back());
      lru_pos_.erase(oldest.key);
      lru_.pop_back();
      if (auto w = oldest.writer.lock()) idle.push_back(std::move(w));
    }
  }
  // A writer in the middle of a group keeps its log: it is not idle. It goes
  // back to the front of the list, so that its log is still counted and is
  // closed once it is the least recently used idle one.
  for (const auto& w : idle) {
    if (w->ReleaseLog()) continue;
    platform::PlainLock lock(lru_mu_);
    if (lru_pos_.count(w.get()) != 0) continue;
    lru_.push_front(LruEntry{w.get(), w});
    lru_pos_.emplace(w.get(), lru_.begin());
  }
}

void Broker::committed(std::span<const Message> messages, size_t created) {
  // Published messages are made here, at their commit, while the broker is
  // certainly alive: once its writer returns, a publisher may find the
  // broker closed and destroyed.
  if (created > 0) countBus("messages", static_cast<double>(created));
  std::shared_ptr<TopicFeed> feed;
  std::shared_ptr<seglog::Log> log;
  std::shared_ptr<LogRetention> state;
  Retention retention;
  std::string name;
  {
    platform::ReadLock lock(mu_);
    // A group that finishes while the broker closes is stored; its callers
    // learn so, but there is no queue left to put it in.
    if (closed_) return;
    for (const Message& m : messages) {
      auto t = topics_.find(m.Topic->Name);
      if (t == topics_.end()) continue;  // registered before anything is written
      const TopicPtr& topic = t->second;
      if (auto q = queues_.find(topic); q != queues_.end()) {
        // A push onto a full queue drops the oldest messages to make room.
        int64_t grown = 1 - q->second->Push(m);
        if (grown != 0) {
          if (platform::metrics::Gauge* g = queueLen(topic->Name)) g->Add(static_cast<double>(grown));
        }
      }
      publish(topic, m);
    }
    // Pattern readers get the group through their inboxes, one offer per
    // run of messages of one topic name (names that share a log through a
    // link may share a group).
    if (patterns_->Size() > 0) offerToPatterns(messages);
    // Once per group: the replication component, retention, then the
    // readers waiting for these messages. The group's messages are all of
    // one log.
    if (messages.empty()) return;
    auto t = topics_.find(messages.front().Topic->Name);
    if (t == topics_.end()) return;
    // The replication component gets the group (synced) before its
    // publishers are answered, so it need not read it back from the log.
    if (replicating_) options_.Replication->Appended(t->second, messages);
    auto r = readers_.find(t->second);
    if (r == readers_.end()) return;
    feed = r->second.feed;
    log = r->second.written.lock();
    state = r->second.applied;
    retention = retentionFor(t->second->Name);
    name = t->second->Name;
  }
  // Segments are removed with no broker lock held. The file layer stays
  // valid meanwhile: Close and DeleteTopic wait for the writer, and so for
  // this commit. The messages are stored whatever becomes of the retention
  // (a failure is written as a warning), so the group succeeds.
  if (log) {
    Error retained = applyRetention(name, retention, *log, *state);
    (void)retained;
  }
  feed->Notify();
}

void Broker::Close() {
  // The replication component reads and writes through the broker, so it
  // ends first, while everything is open, and before any lock is taken.
  if (replicating_.exchange(false)) options_.Replication->Stop();
  {
    platform::PlainLock lock(tap_->mu);
    tap_->broker = nullptr;
  }
  {
    platform::PlainWriteLock lock(dlq_tap_->mu);
    dlq_tap_->broker = nullptr;
  }
  std::vector<std::shared_ptr<TopicWriter>> open;
  std::vector<std::shared_ptr<TopicFeed>> feeds;
  {
    platform::WriteLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [topic, r] : readers_) feeds.push_back(r.feed);
    readers_.clear();
    for (auto& [path, w] : writers_by_path_) open.push_back(std::move(w));
    open.insert(open.end(), retiring_.begin(), retiring_.end());
    writers_.clear();
    writers_by_path_.clear();
  }
  // Waiting calls wake; consumers and subscriptions read nothing more, and
  // no read or commit of theirs is left running on the file layer. Not under
  // the broker's lock: closing a feed waits for the reads and commits in
  // flight, which may be waiting on the disk.
  for (const auto& f : feeds) f->Close(ErrClosed);
  feeds.clear();
  patterns_->CloseAll();
  // Each writer finishes the group it is writing (whose commit finds the
  // broker closed) and fails the waiting ones; not under the broker's lock,
  // which a commit takes. Every acknowledged entry is on disk already;
  // closing a log only gives its file back.
  for (const auto& w : open) w->Close(ErrClosed);
  open.clear();
  {
    platform::PlainLock lock(lru_mu_);
    lru_.clear();
    lru_pos_.clear();
  }
  // The calls using the file layer with no broker lock held are done once
  // this is held; later ones find the broker closed.
  platform::PlainWriteLock files(fs_mu_);
  platform::WriteLock lock(mu_);
  queues_.clear();
  for (auto& [topic, set] : subscribers_) set->CloseAll();
  subscribers_.clear();
  if (metrics_) metrics_->UnregisterAll();
  // The logs that used the confined file system are gone; the lock goes
  // with the last descriptor of the directory.
  fs_ = options_.FileSystem != nullptr ? options_.FileSystem : &fs::Default();
  confined_.reset();
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = -1;
}

std::optional<Message> Broker::Get(const TopicPtr& topic) {
  platform::ReadLock lock(mu_);
  if (closed_) return std::nullopt;
  auto it = queues_.find(topic);
  if (it == queues_.end()) return std::nullopt;
  std::optional<Message> m = it->second->Pop();
  if (!m) return std::nullopt;
  countBus("fetched");
  if (platform::metrics::Gauge* g = queueLen(topic->Name)) g->Dec();
  return m;
}

bool Broker::GiveBack(const Message& message) {
  if (!message.Topic) return false;
  platform::ReadLock lock(mu_);
  if (closed_) return false;
  auto t = topics_.find(message.Topic->Name);
  if (t == topics_.end()) return false;
  auto it = queues_.find(t->second);
  if (it == queues_.end() || !it->second->PushFront(message)) {
    log::Warnf("message %lld of %s was not handed on and could not go back to its queue (full)",
               static_cast<long long>(message.ID), message.Topic->Name.c_str());
    return false;
  }
  if (platform::metrics::Gauge* g = queueLen(t->second->Name)) g->Inc();
  return true;
}

void Broker::publish(const TopicPtr& topic, const Message& message) {
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    log::Debugf("no subscribers for %s", topic->Name.c_str());
    return;
  }
  log::Debugf("notifying subscribers");
  Subscribers& set = *it->second;
  // Refused offers to lossless subscribers are no drops: they catch up.
  int64_t dropped = 0;
  int64_t n = set.NotifyAll(message, &dropped);
  if (n > 0) countBus("delivered", static_cast<double>(n));
  if (dropped > 0 && metrics_) {
    log::Warnf("%lld/%lld subscribers notified", static_cast<long long>(n),
               static_cast<long long>(set.Len()));
    countBus("dropped", static_cast<double>(dropped));
  }
}

std::shared_ptr<MessageChannel> Broker::Subscribe(const TopicPtr& topic, const std::string& id) {
  if (!topic) return nullptr;
  platform::WriteLock lock(mu_);
  if (closed_) return nullptr;
  auto& set = subscribers_[topic];
  if (!set) set = newSubscribers();
  return set->AddSubscriber(id);
}

bool Broker::Unsubscribe(const TopicPtr& topic, const std::string& id) {
  platform::WriteLock lock(mu_);
  if (closed_) return false;
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return false;
  return it->second->RemoveSubscriber(id);
}

std::vector<TopicPtr> Broker::Topics() {
  platform::ReadLock lock(mu_);
  std::vector<TopicPtr> out;
  out.reserve(topics_.size());
  for (const auto& [name, t] : topics_) out.push_back(t);
  return out;
}

platform::metrics::Gauge* Broker::queueLen(const std::string& topic_name) {
  if (!metrics_) return nullptr;
  platform::metrics::GaugeVec* vec = metrics_->GaugeVec("queue", "len");
  if (vec == nullptr) return nullptr;
  return vec->WithLabelValues({topic_name});
}

void Broker::countBus(std::string_view name, double amount) {
  if (!metrics_) return;
  if (platform::metrics::Counter* c = metrics_->Counter("bus", name)) c->Add(amount);
}

}  // namespace vantor
