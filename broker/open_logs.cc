// The topic writers: found or made for a topic (one per log directory,
// whichever names reach it), handed the restore's log, and the limit on the
// logs held open at once (least recently used idle ones let go).
#include <algorithm>
#include <utility>

#include "broker/broker.h"
#include "platform/confined_join.h"
#include "platform/escape.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

// `s` in double quotes with backslash escapes, so that any name prints as
// one readable token.
std::string quote(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

}  // namespace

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
  // A record DeleteTopic took out of the topics (found by a caller before
  // the deletion) gets no writer: it would make the directory again, and
  // its log would stay open with nothing left to close it.
  if (auto it = topics_.find(topic->Name); it == topics_.end() || it->second != topic) {
    return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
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
    noteFirst(name, *l);
    logOpened(name, l);
  };
  config.on_written = [this, name](const seglog::Log& l) {
    platform::PlainLock lock(first_mu_);
    stored_bytes_[name] = l.Bytes();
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

void Broker::touchLog(const std::shared_ptr<TopicWriter>& writer, const std::shared_ptr<TopicFeed>& feed) {
  std::vector<LruEntry> idle;
  {
    platform::PlainLock lock(lru_mu_);
    if (auto it = lru_pos_.find(writer.get()); it != lru_pos_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      lru_.push_front(LruEntry{writer.get(), writer, {}});
      lru_pos_.emplace(writer.get(), lru_.begin());
    }
    if (feed) {
      std::vector<std::weak_ptr<TopicFeed>>& feeds = lru_.front().feeds;
      bool known = false;
      for (auto f = feeds.begin(); f != feeds.end();) {
        std::shared_ptr<TopicFeed> held = f->lock();
        if (!held) {
          f = feeds.erase(f);
          continue;
        }
        known = known || held == feed;
        ++f;
      }
      if (!known) feeds.push_back(feed);
    }
    // Each writer in the list may hold its log's file open; beyond the
    // limit the least recently used ones are asked to let theirs go.
    const auto limit = static_cast<size_t>(std::max<int64_t>(options_.MaxOpenLogs, 1));
    while (lru_.size() > limit) {
      LruEntry oldest = std::move(lru_.back());
      lru_pos_.erase(oldest.key);
      lru_.pop_back();
      idle.push_back(std::move(oldest));
    }
  }
  // The feeds let the log go first (a read in flight finishes on it, and the
  // next read opens it again, counted anew). A writer in the middle of a
  // group keeps its log: it is not idle. It goes back to the front of the
  // list, so that its log is still counted and is closed once it is the
  // least recently used idle one.
  for (LruEntry& e : idle) {
    for (const std::weak_ptr<TopicFeed>& f : e.feeds) {
      if (std::shared_ptr<TopicFeed> held = f.lock()) held->ReleaseLog();
    }
    std::shared_ptr<TopicWriter> w = e.writer.lock();
    if (!w || w->ReleaseLog()) continue;
    platform::PlainLock lock(lru_mu_);
    if (lru_pos_.count(w.get()) != 0) continue;
    lru_.push_front(LruEntry{w.get(), w, {}});
    lru_pos_.emplace(w.get(), lru_.begin());
  }
}

Result<std::shared_ptr<seglog::Log>> Broker::reopenLog(const TopicPtr& topic,
                                                       const std::shared_ptr<TopicFeed>& feed) {
  auto deleted = [&] { return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str())); };
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(topic);
    if (r == readers_.end() || r->second.feed != feed) return deleted();
  }
  Result<std::shared_ptr<TopicWriter>> w = writerFor(topic);
  if (!w) return w.error();
  Result<std::shared_ptr<seglog::Log>> log = (*w)->Log();
  if (!log) return log.error();
  // Held by the feed before it is counted, so that a count that lets it go
  // again finds it there.
  feed->SetLogIfNone(*log);
  touchLog(*w, feed);
  return log;
}

}  // namespace vantor
