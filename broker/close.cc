// Close: the replication component first, then the readers and writers
// (outside the broker's lock, as they may wait on the disk), then the
// queues, subscriber channels, metrics and LogPath's descriptor.
#include <unistd.h>

#include <memory>
#include <vector>

#include "broker/broker.h"

namespace vantor {

namespace fs = platform::fs;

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
  {
    platform::PlainWriteLock lock(log_tap_->mu);
    log_tap_->broker = nullptr;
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
  // The acknowledging pattern consumers' state files close now, while the
  // file layer they were opened through is still there.
  {
    std::vector<std::shared_ptr<PatternAckConsumer>> acking;
    {
      platform::PlainLock lock(pattern_consumers_mu_);
      for (const auto& [name, c] : pattern_ack_consumers_) acking.push_back(c);
    }
    for (const auto& c : acking) c->end(ErrClosed);
  }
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
  fs_ = seams_.FileSystem != nullptr ? seams_.FileSystem : &fs::Default();
  confined_.reset();
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = -1;
}

}  // namespace vantor
