// Opening LogPath (its lock and confinement) and the restore: every topic
// log found under it opened, its retention applied, its newest entries
// replayed into the topic's queue; topics left out as damaged, and their
// later restore.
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
#include "broker/message_record.h"
#include "platform/log.h"
#include "platform/posix_file.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;
namespace log = platform::log;

namespace {

// The newest entries the restore replays into an unbounded queue.
constexpr int64_t kUnboundedReplayWindow = DefaultMaxQueueSize;
// The most entries, and about the most bytes, the restore reads from a log
// at a time while it replays them.
constexpr __int128 kReplayRunEntries = 4096;
constexpr size_t kReplayRunBytes = size_t{1} << 20;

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
  // No stored record is empty, so zero bytes where an entry begins are
  // damage, found at once rather than read as an empty entry per byte.
  config.nonempty_entries = true;
  if (options_.SegmentSize > 0) config.segment_size = options_.SegmentSize;
  return config;
}

void Broker::noteFirst(const std::string& name, seglog::Log& log) {
  Result<uint64_t> first = log.FirstIndex();
  Result<uint64_t> last = log.LastIndex();
  if (!first || !last) return;
  // FirstIndex is 0 for a log that never held an entry.
  const auto kept = static_cast<int64_t>(*first == 0 ? *last + 1 : *first);
  platform::PlainLock lock(first_mu_);
  first_kept_[name] = kept;
  stored_bytes_[name] = log.Bytes();
}

void Broker::noteRepair(const seglog::Log& log) {
  const std::optional<seglog::TailRepair>& r = log.Repaired();
  if (!r) return;
  log::Warnf("cut a torn tail off log %s: segment file %s, offset %lld, %lld bytes cut", log.Path().c_str(),
             r->segment.c_str(), static_cast<long long>(r->offset), static_cast<long long>(r->cut));
  if (!metrics_) return;
  if (platform::metrics::Counter* c = metrics_->Counter("log", "repairs")) c->Inc();
}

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
  if (seams_.FileSystem == nullptr && dirs.size() > 1) {
    std::vector<std::string> paths;
    paths.reserve(dirs.size());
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
    Error retained = applyRetention(dir.name, retentionFor(dir.name), tlog, once, /*restoring=*/true);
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
  std::unique_ptr<Queue<QueuedMessage>> queue = newQueue();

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
  // The replayed messages are kept compactly (broker/message_queue.h).
  StoredDecoder decoder(dir.name);
  std::vector<QueuedMessage> pending;
  auto replay = [&](uint64_t index, std::string_view entry) {
    if (Error err = decoder.Add(entry); !err.ok()) {
      // A checksum mismatch also says where the damaged entry is.
      Error cause = err.Is(ErrChecksumMismatch) ? WithEntryPlace(tlog, dir.name, index, err) : err;
      return Error::Wrap(Sprintf("error deserialing log %llu", static_cast<unsigned long long>(index)),
                         cause);
    }
    return Error();
  };
  // The decoded messages go into the queue a run at a time, under one
  // taking of its lock; older replayed messages may be dropped to make
  // room.
  auto flush = [&] {
    decoder.Finish(&pending);
    queued += static_cast<int64_t>(pending.size()) - queue->PushAll(pending);
    pending.clear();
  };
  // The entries are read in runs, one pass over the bytes each, and decoded
  // straight from the log's buffers. Where a run stops at an error, the
  // entry after what it gave is read on its own, so that a damaged entry
  // fails the restore exactly as reading it would.
  for (__int128 i = start; i <= end;) {
    auto index = static_cast<uint64_t>(i);
    auto most = static_cast<size_t>(std::min<__int128>(end - i + 1, kReplayRunEntries));
    size_t given = 0;
    Error failed;  // the first entry that does not decode
    Error run_err = tlog.VisitRange(index, most, kReplayRunBytes, [&](uint64_t at, std::string_view entry) {
      failed = replay(at, entry);
      if (!failed.ok()) return false;
      ++given;
      return true;
    });
    if (!failed.ok()) return failed;
    flush();
    i += static_cast<__int128>(given);
    if ((run_err.ok() && given > 0) || i > end) continue;
    index = static_cast<uint64_t>(i);
    Result<std::string> entry = tlog.Read(index);
    if (!entry) {
      return Error::Wrap(Sprintf("error reading log %llu", static_cast<unsigned long long>(index)),
                         entry.error());
    }
    if (Error err = replay(index, *entry); !err.ok()) return err;
    flush();
    ++i;
  }

  noteFirst(dir.name, tlog);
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

Error Broker::damagedCheck(const std::string& name) {
  {
    platform::ReadLock lock(mu_);
    if (damaged_.find(name) == damaged_.end()) return Error();
  }
  platform::WriteLock lock(mu_);
  return checkDamaged(name);
}

}  // namespace vantor
