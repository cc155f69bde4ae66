// The older segments a log keeps scanned and open, their lookup and their
// removal, and what the log holds in memory.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "seglog/log.h"
#include "seglog/log_internal.h"
#include "seglog/segment.h"

namespace vantor::seglog {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

int64_t Log::HeldBytes() const {
  platform::PlainReadLock lock(mu_);
  platform::PlainLock cache_lock(cache_mu_);
  int64_t n = static_cast<int64_t>(segments_.capacity() * sizeof(segments_[0]));
  for (const auto& s : segments_) {
    n += static_cast<int64_t>(sizeof(Segment) + s->path.capacity() + s->checkpoints.HeldBytes());
  }
  n += static_cast<int64_t>(tail_.capacity() + tail_marks_.capacity() * sizeof(Checkpoint));
  n += static_cast<int64_t>(window_.size);
  return n;
}

void Log::pushCache(int position) {
  std::optional<std::pair<int, Segment*>> evicted = cache_.Put(position, segments_[position].get());
  // The last segment is never forgotten: only older segments are cached.
  if (evicted && evicted->second != segments_.back().get()) {
    dropWindow(evicted->second);
    evicted->second->release();
  }
}

void Log::dropWindow(const Segment* s) {
  if (s == nullptr || window_.segment == s) window_ = ScanWindow{};
}

Result<Segment*> Log::loadSegment(uint64_t index) {
  if (index >= segments_.back()->index) return segments_.back().get();
  // Only the most recently used cache entry is tried; a hit keeps the order.
  Segment* hit = nullptr;
  int hit_pos = 0;
  cache_.Visit([&](int pos, Segment* s) {
    if (s->scanned && s->index <= index && index - s->index < s->count) {
      hit = s;
      hit_pos = pos;
    }
    return false;
  });
  // Where segments overlap (hostile files), an index belongs to the last
  // segment that begins at or below it, as findSegment finds it.
  auto next = static_cast<size_t>(hit_pos) + 1;
  if (hit != nullptr && next < segments_.size() && index >= segments_[next]->index) hit = nullptr;
  if (hit != nullptr) return hit;
  size_t p = findSegment(index);
  Segment& s = *segments_[p];
  if (!s.scanned || !s.file) {
    dropWindow(&s);
    int64_t size = 0;
    Result<std::unique_ptr<fs::File>> f = openSegment(s, false, &size);
    if (!f) return f.error();
    // The scan's last piece stays for the reads that follow (the whole of
    // a segment up to kScanChunk long), in place of the window of the
    // segment scanned before.
    ScanWindow fresh;
    if (Error err = scanSegment(s, **f, size, false, nullptr, &fresh); !err.ok()) return err;
    if (fresh.segment != nullptr) window_ = std::move(fresh);
    s.file = std::move(*f);
  }
  pushCache(static_cast<int>(p));
  return &s;
}

size_t Log::findSegment(uint64_t index) {
  size_t lo = 0, hi = segments_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (index < segments_[mid]->index) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

Result<int> Log::RemoveBefore(uint64_t index) {
  platform::PlainWriteLock lock(mu_);
  // Segment i may go when the next one starts at or below `index`.
  size_t n = 0;
  while (n + 1 < segments_.size() && segments_[n + 1]->index <= index) ++n;
  if (n == 0) return 0;
  size_t removed = 0;
  Error err;
  for (; removed < n; ++removed) {
    err = fs_.Remove(segments_[removed]->path);
    if (!err.ok()) break;
    dropIndex(*segments_[removed]);
    older_bytes_ -= segments_[removed]->file_bytes;
  }
  if (removed > 0) {
    // Cache keys are positions in `segments_`, which shift: empty the cache
    // and release what it held, as the segments would be after eviction.
    platform::PlainLock cache_lock(cache_mu_);
    dropWindow(nullptr);
    for (auto& [pos, seg] : cache_.Clear()) {
      if (seg != segments_.back().get()) seg->release();
    }
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(removed));
    first_index_ = segments_.front()->index;
    noteBytes();
    if (Error sync = fs_.SyncDir(path_); !sync.ok() && err.ok()) err = sync;
  }
  if (!err.ok()) return err;
  return static_cast<int>(removed);
}

}  // namespace vantor::seglog
