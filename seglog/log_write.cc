// Appending to a log: batches, their flush and rollback, the rollover to a
// new segment and the in-memory tail of the last segment.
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

// Marks the entry at `offset` (the `entry`th of the last segment, in its
// tail) when it is the first at least kTailMarkBytes past the last mark.
void Log::addTailMark(uint64_t entry, int64_t offset) {
  if (tail_marks_.empty() || offset >= tail_marks_.back().offset + kTailMarkBytes) {
    tail_marks_.push_back(Checkpoint{entry, offset});
  }
}

// Makes room for `incoming` bytes: when they would take the tail past
// TailBytes, its front is dropped at the first checkpoint at most
// TailBytes / 2 before the end, so the tail keeps between half of TailBytes
// and all of it (more only while one write is larger). A tail grown large by
// such a write gives its memory back.
void Log::trimTail(size_t incoming) {
  const Segment& s = *segments_.back();
  if (static_cast<int64_t>(tail_.size() + incoming) > TailBytes) {
    Checkpoint from{};
    int64_t start = s.checkpoints.FirstFrom(s.size - TailBytes / 2, &from) ? from.offset : s.size;
    if (start > tail_start_) {
      tail_.erase(0, static_cast<size_t>(start - tail_start_));
      tail_start_ = start;
      auto kept = std::lower_bound(tail_marks_.begin(), tail_marks_.end(), start,
                                   [](const Checkpoint& c, int64_t off) { return c.offset < off; });
      tail_marks_.erase(tail_marks_.begin(), kept);
    }
  }
  if (static_cast<int64_t>(tail_.capacity()) > 2 * TailBytes &&
      static_cast<int64_t>(tail_.size() + incoming) <= TailBytes) {
    tail_.shrink_to_fit();
    tail_marks_.shrink_to_fit();
  }
}

Error Log::Write(uint64_t index, std::string_view data) {
  const size_t size = data.size();
  return WriteEntries(index, std::span<const size_t>(&size, 1),
                      [&](size_t, char* dst) { std::memcpy(dst, data.data(), data.size()); });
}

// Makes the names of the log directory and of its last segment durable when
// Open could not tell they were.
Error Log::syncNames() {
  if (!names_unsynced_) return Error();
  if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
  if (path_ != top_dir_) {
    if (Error err = fs_.SyncDir(fs::Dir(path_)); !err.ok()) return err;
  }
  names_unsynced_ = false;
  return Error();
}

Error Log::WriteBatch(uint64_t first, std::span<const std::string_view> datas, size_t* appended) {
  // A handful of entries sizes itself on the stack; more on the heap.
  constexpr size_t kOnStack = 64;
  size_t stack_sizes[kOnStack];
  std::vector<size_t> heap_sizes;
  std::span<size_t> sizes(stack_sizes, std::min(datas.size(), kOnStack));
  if (datas.size() > kOnStack) {
    heap_sizes.resize(datas.size());
    sizes = heap_sizes;
  }
  for (size_t i = 0; i < datas.size(); ++i) sizes[i] = datas[i].size();
  return WriteEntries(
      first, sizes, [&](size_t i, char* dst) { std::memcpy(dst, datas[i].data(), datas[i].size()); },
      appended);
}

Error Log::WriteEntries(uint64_t first, std::span<const size_t> sizes, EntryFill fill, size_t* appended) {
  platform::PlainWriteLock lock(mu_);
  if (appended != nullptr) *appended = 0;
  uint64_t before = last_index_;
  Error err = writeEntries(first, sizes, fill);
  // Each flushed part advanced last_index_; whatever failed was taken back.
  if (appended != nullptr) *appended = static_cast<size_t>(last_index_ - before);
  noteBytes();
  return err;
}

void Log::noteBytes() { bytes_.store(older_bytes_ + segments_.back()->size, std::memory_order_relaxed); }

Error Log::writeEntries(uint64_t first, std::span<const size_t> sizes, EntryFill fill) {
  if (!broken_.ok()) return broken_;
  // Index 0 names no entry; it only matches "last + 1" when the index space
  // is used up, and the batch must not run past the largest index.
  if (!sizes.empty() && (first != last_index_ + 1 || first == 0 || sizes.size() - 1 > UINT64_MAX - first)) {
    return ErrOutOfOrder;
  }
  if (sizes.empty()) return Error();
  size_t total = 0;
  for (size_t n : sizes) {
    if (n == 0 && nonempty_entries_) return Error::New("empty entry refused: this log holds none");
    total += n;
  }
  if (Error err = syncNames(); !err.ok()) return err;

  Segment* s = segments_.back().get();
  // Close a segment that is already over the size (loaded from disk so), or
  // one whose rollover did not finish (no append file).
  if (s->size > segment_size_ || !file_) {
    if (Error err = cycle(false); !err.ok()) return err;
    s = segments_.back().get();
  }

  trimTail(total + sizes.size() * kMaxUvarintLen);
  // The tail's bytes from mark.tail onwards are not in the file yet.
  Mark mark = markOf(*s);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The entry's length prefix, then its bytes laid out by the caller in
    // place.
    const auto pos = static_cast<int64_t>(tail_.size());
    appendUvarint(tail_, sizes[i]);
    const size_t at = tail_.size();
    tail_.resize(at + sizes[i]);
    fill(i, tail_.data() + at);
    const auto end = static_cast<int64_t>(tail_.size());
    s->AddEntry(tail_start_ + pos, end - pos);
    addTailMark(s->count - 1, tail_start_ + pos);
    if (s->size < segment_size_) continue;

    // This entry closes the segment: write and flush what is pending in one
    // go, then roll over.
    if (Error err = flushPending(*s, mark); !err.ok()) return err;
    last_index_ = first + i;
    if (Error err = cycle(true); !err.ok()) {
      // Everything up to this entry is on stable storage and counts. With
      // nothing after it the Write has done its job, and the next Write makes
      // the rollover again; otherwise the rest cannot be appended.
      bool more = i + 1 < sizes.size();
      trimTail(0);
      return more ? err : Error();
    }
    // Usually a fresh, empty segment; the same one when no index is left to
    // begin another, with nothing pending either way.
    s = segments_.back().get();
    mark = markOf(*s);
  }
  if (tail_.size() > mark.tail) {
    if (Error err = flushPending(*s, mark); !err.ok()) return err;
    last_index_ = first + sizes.size() - 1;
  }
  trimTail(0);
  // A checkpoint of the last segment's index, after the flush and outside
  // it: what is indexed is on stable storage already.
  if (file_ && wantsIndex(*s) && s->size - s->indexed_end >= index_every_bytes_) writeIndex(*s, *file_);
  return Error();
}

Log::Mark Log::markOf(const Segment& s) const {
  return Mark{tail_.size(), s.count, s.size, s.checkpoints.size(), tail_marks_.size()};
}

void Log::backTo(Segment& s, const Mark& mark) {
  tail_.resize(mark.tail);
  tail_marks_.resize(mark.tail_marks);
  s.count = mark.count;
  s.size = mark.size;
  s.checkpoints.truncate(mark.checkpoints);
}

// Writes the tail's bytes from `mark` on to the file in one write, flushes
// them, and checks that the file still has a name. On failure the write is
// taken back (see rollback).
Error Log::flushPending(Segment& s, const Mark& mark) {
  std::string_view pending = std::string_view(tail_).substr(mark.tail);
  if (Error err = file_->Write(pending); !err.ok()) return rollback(s, mark, err);
  if (Error err = file_->DataSync(); !err.ok()) return rollback(s, mark, err);
  // One fstat: a removed directory (or file) leaves the entry in a file
  // nobody can open again, so it must not be acknowledged. A file layer
  // that cannot tell (no Info) is taken at its word.
  Result<fs::FileInfo> info = file_->Info();
  if (info && info->links == 0) {
    backTo(s, mark);
    broken_ = Error::Wrap(ErrUnusable.Text(), Error::Wrap(s.path, ErrRemoved), ErrUnusable);
    return broken_;
  }
  return Error();
}

// Undoes the unflushed part of a write after `cause` made it fail: memory
// goes back to the mark and the file is cut back to the same length and
// flushed, so the next write does not land behind a partial entry. If the
// file cannot be brought back, later writes are refused.
Error Log::rollback(Segment& s, const Mark& mark, const Error& cause) {
  backTo(s, mark);
  Error err = file_->Truncate(s.size);
  if (err.ok()) err = file_->DataSync();
  if (!err.ok()) {
    broken_ = Error::Wrap(ErrUnusable.Text(), cause, ErrUnusable);
    return broken_;
  }
  return cause;
}

// Closes the last segment and begins an empty one for the next index;
// `flushed` tells that the caller has just flushed the closing segment. The
// closing segment keeps its file, open for the reads that follow, in the
// segment cache. A failure leaves the old segment last; once its file has
// moved to the cache, `file_` stays null and the next Write calls this
// again.
Error Log::cycle(bool flushed) {
  // No index follows the largest one, so there is nothing to begin (and no
  // write can be accepted any more).
  if (last_index_ == UINT64_MAX) return Error();
  Segment& closing = *segments_.back();
  if (file_) {
    if (!flushed) {
      if (Error err = file_->DataSync(); !err.ok()) return err;
    }
    // The closing segment's index, final now.
    if (wantsIndex(closing) && closing.indexed_end != closing.size) writeIndex(closing, *file_);
    platform::PlainLock lock(cache_mu_);
    closing.file = std::move(file_);
    pushCache(static_cast<int>(segments_.size()) - 1);
  }
  auto next = std::make_unique<Segment>();
  next->index = last_index_ + 1;
  next->path = fs::Join(path_, segmentName(next->index));
  next->scanned = true;
  Result<std::unique_ptr<fs::File>> f = fs_.Create(next->path, FilePerms);
  if (!f) return f.error();
  // The new file's name must survive a crash before entries go into it.
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
  closing.checkpoints.ShrinkToFit();
  closing.file_bytes = closing.size;
  older_bytes_ += closing.size;
  segments_.push_back(std::move(next));
  file_ = std::move(*f);
  tail_.clear();
  tail_marks_.clear();
  tail_start_ = 0;
  return Error();
}

}  // namespace vantor::seglog
