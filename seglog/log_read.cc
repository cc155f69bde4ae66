// Reading a log: single entries, runs of entries, and what the log knows of
// its extent.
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

Result<std::string> Log::Read(uint64_t index) {
  platform::PlainReadLock lock(mu_);
  if (index == 0 || index < first_index_ || index > last_index_) return ErrNotFound;
  const Segment& last = *segments_.back();
  // The last segment changes only under the exclusive lock.
  if (index >= last.index) {
    if (!file_) {
      // The rollover moved its file to the cache and has not finished.
      platform::PlainLock cache_lock(cache_mu_);
      return readEntry(last, *last.file, tail_, tail_start_, tail_marks_, index);
    }
    return readEntry(last, *file_, tail_, tail_start_, tail_marks_, index);
  }
  platform::PlainLock cache_lock(cache_mu_);
  Result<Segment*> s = loadSegment(index);
  if (!s) return s.error();
  const Segment& seg = **s;
  const bool windowed = window_.segment == &seg;
  Result<std::string> entry = readEntry(seg, *seg.file, windowed ? window_.view() : std::string_view(),
                                        windowed ? window_.start : 0, {}, index);
  if (windowed && index + 1 >= olderEnd(seg)) dropWindow(&seg);
  return entry;
}

uint64_t Log::olderEnd(const Segment& s) {
  const uint64_t next = segments_[findSegment(s.index) + 1]->index;
  return std::min(s.index + s.count, next);
}

Error Log::ReadRange(uint64_t first, size_t max, size_t max_bytes, EntryRun* out) {
  out->first = first;
  out->data.clear();
  out->ends.clear();
  return VisitRange(first, max, max_bytes, [out](uint64_t, std::string_view data) {
    out->data.append(data);
    out->ends.push_back(out->data.size());
    return true;
  });
}

Error Log::VisitRange(uint64_t first, size_t max, size_t max_bytes, EntryVisitor visit) {
  if (max == 0) return Error();
  platform::PlainReadLock lock(mu_);
  if (first == 0 || first < first_index_ || first > last_index_) return ErrNotFound;
  // The entries up to the last index, as far as `max` goes.
  const uint64_t want = std::min<uint64_t>(max, last_index_ - first + 1);
  const Segment& last = *segments_.back();
  RunState run;
  while (!run.stopped && run.count < want && (run.count == 0 || run.bytes < max_bytes)) {
    const uint64_t index = first + run.count;
    const size_t before = run.count;
    auto rest = static_cast<size_t>(want - before);
    if (index >= last.index) {
      // The last segment changes only under the exclusive lock.
      if (!file_) {
        platform::PlainLock cache_lock(cache_mu_);
        return readRun(last, *last.file, tail_, tail_start_, tail_marks_, index, rest, max_bytes, run, visit);
      }
      return readRun(last, *file_, tail_, tail_start_, tail_marks_, index, rest, max_bytes, run, visit);
    }
    // An older segment's entries end where the next segment begins (as
    // Read finds them where segments overlap).
    rest = static_cast<size_t>(std::min<uint64_t>(rest, segments_[findSegment(index) + 1]->index - index));
    platform::PlainLock cache_lock(cache_mu_);
    Result<Segment*> s = loadSegment(index);
    if (!s) return s.error();
    const Segment& seg = **s;
    const bool windowed = window_.segment == &seg;
    Error err = readRun(seg, *seg.file, windowed ? window_.view() : std::string_view(),
                        windowed ? window_.start : 0, {}, index, rest, max_bytes, run, visit);
    // A read that got to the segment's last entry is done with its bytes.
    if (windowed && index + (run.count - before) >= olderEnd(seg)) dropWindow(&seg);
    if (!err.ok()) return err;
    // A segment that gave nothing leaves a gap before the next one.
    if (run.count == before) return ErrCorrupt;
  }
  return Error();
}

// Visits entries `index`, `index` + 1, ... of `s`, up to `max` of them, the
// segment's end, or the first that takes the run to `max_bytes` (at least
// one in the whole run), or until the visitor ends the run. One pass over
// the segment's bytes from the checkpoint (or tail mark) before `index`:
// from `mem` (its bytes from `mem_start` to its end, which `marks` index)
// where they lie there, else read from `f` in pieces as long as the run
// needs by the checkpoints, at least kReadBlock and doubling when that
// fell short, so that a short run reads little and a long one makes few
// calls. An entry that runs past the piece at hand is put together in
// a buffer of its own.
Error Log::readRun(const Segment& s, fs::File& f, std::string_view mem, int64_t mem_start,
                   std::span<const Checkpoint> marks, uint64_t index, size_t max, size_t max_bytes,
                   RunState& run, const EntryVisitor& visit) const {
  const uint64_t k = index - s.index;
  // An index past the segment's entries means the segments leave a gap.
  if (k >= s.count) return ErrCorrupt;
  const Checkpoint& cp = checkpointFor(s, k, marks);
  // Where the run's bytes end at the latest, so that a run reads them in
  // one call rather than in pieces that grow: the entry after the last one
  // wanted begins before the first checkpoint past it, and the byte budget
  // ends a run sooner (the entries before `k` from the checkpoint, and the
  // length prefixes, take a little more than the data).
  int64_t want_end = s.size;
  if (k + max < s.count) {
    Checkpoint past{};
    if (s.checkpoints.FirstAfter(k + max, &past)) want_end = past.offset;
  }
  const size_t budget = run.bytes < max_bytes ? max_bytes - run.bytes : 0;
  if (budget < static_cast<size_t>(s.size)) {
    const auto slack = static_cast<int64_t>(2 * kCheckpointBytes);
    want_end = std::min<int64_t>(want_end, cp.offset + slack + static_cast<int64_t>(budget + budget / 16));
  }
  AlignedBuffer buf;
  size_t buf_size = 0, piece = kReadBlock;
  std::string_view bytes;  // the segment's bytes from bytes_off on
  int64_t bytes_off = cp.offset, off = cp.offset;
  std::string whole;  // an entry longer than the bytes at hand
  // Makes `bytes` begin at `off`: the rest of `mem` when `off` lies there,
  // else the next piece of the file.
  auto fill = [&]() -> Error {
    bytes_off = off;
    if (!mem.empty() && off >= mem_start) {
      bytes = mem.substr(static_cast<size_t>(off - mem_start));
      return Error();
    }
    const int64_t wanted =
        std::clamp<int64_t>(want_end - off, static_cast<int64_t>(piece), static_cast<int64_t>(kScanChunk));
    auto n = static_cast<size_t>(std::min<int64_t>(s.size - off, wanted));
    // Every piece is read from the page boundary before it, into an
    // aligned buffer, so that the kernel copies it at full speed (a run's
    // pieces are at least kReadBlock long, and reading into a buffer off
    // the file's page offset copied several times slower).
    const auto lead = static_cast<size_t>(off % static_cast<int64_t>(kReadAlign));
    if (buf_size < n + lead) {
      // The largest piece a run gets to, so the buffer is made once or
      // twice per run rather than per piece.
      buf_size = std::max(n + lead, std::min(2 * buf_size, kScanChunk + kReadAlign));
      buf = alignedBuffer(buf_size);
    }
    bytes = std::string_view();
    if (Error err = readExactly(f, off - static_cast<int64_t>(lead), buf.get(), n + lead); !err.ok())
      return err;
    bytes = std::string_view(buf.get() + lead, n);
    piece = std::min(piece * 2, kScanChunk);
    return Error();
  };
  size_t added = 0;
  for (uint64_t e = cp.entry; e < s.count && added < max; ++e) {
    if (e >= k && run.count > 0 && run.bytes >= max_bytes) break;
    const bool more = bytes_off + static_cast<int64_t>(bytes.size()) < s.size;
    if (off - bytes_off + static_cast<int64_t>(kMaxUvarintLen) > static_cast<int64_t>(bytes.size()) && more) {
      if (Error err = fill(); !err.ok()) return err;
    }
    if (off < bytes_off || off - bytes_off >= static_cast<int64_t>(bytes.size())) return ErrCorrupt;
    std::string_view at = bytes.substr(static_cast<size_t>(off - bytes_off));
    uint64_t len = 0;
    size_t n = decodeUvarint(at, &len);
    if (n == 0 || len > static_cast<uint64_t>(s.size - off) - n) return ErrCorrupt;
    if (e >= k && n + len > at.size() && n + len <= piece && off > bytes_off) {
      // A wanted entry that runs past the bytes at hand but fits in the next
      // piece: read on from its start.
      if (Error err = fill(); !err.ok()) return err;
      at = bytes;
    }
    if (e >= k) {
      std::string_view data = at.substr(n);
      if (len <= data.size()) {
        data = data.substr(0, static_cast<size_t>(len));
      } else {
        // The data runs past the bytes at hand: the rest comes straight
        // from the file.
        whole.resize(static_cast<size_t>(len));
        std::memcpy(whole.data(), data.data(), data.size());
        int64_t rest_off = off + static_cast<int64_t>(n + data.size());
        if (Error err = readExactly(f, rest_off, whole.data() + data.size(), whole.size() - data.size());
            !err.ok()) {
          return err;
        }
        data = whole;
      }
      ++run.count;
      run.bytes += data.size();
      ++added;
      if (!visit(s.index + e, data)) {
        run.stopped = true;
        return Error();
      }
    }
    off += static_cast<int64_t>(n + len);
  }
  return Error();
}

// Entry `index` of `s`, found from its checkpoint (or tail mark) on: in
// `mem` (the bytes of `s` from `mem_start` to its end, which `marks` index)
// when the checkpoint lies there, else read from `f`.
Result<std::string> Log::readEntry(const Segment& s, fs::File& f, std::string_view mem, int64_t mem_start,
                                   std::span<const Checkpoint> marks, uint64_t index) const {
  uint64_t k = index - s.index;
  // An index past the segment's entries means the segments leave a gap.
  if (k >= s.count) return ErrCorrupt;
  const Checkpoint& cp = checkpointFor(s, k, marks);
  std::unique_ptr<char[]> block;
  std::string_view bytes;  // the segment's bytes from cp.offset on, or a prefix of them
  if (cp.offset >= mem_start && !mem.empty()) {
    bytes = mem.substr(static_cast<size_t>(cp.offset - mem_start));
  } else {
    size_t n = static_cast<size_t>(std::min<int64_t>(s.size - cp.offset, static_cast<int64_t>(kReadBlock)));
    block = std::make_unique_for_overwrite<char[]>(n);
    if (Error err = readExactly(f, cp.offset, block.get(), n); !err.ok()) return err;
    bytes = std::string_view(block.get(), n);
  }
  // Skip to the entry; the prefixes on the way are within the bytes at hand.
  uint64_t pos = 0, len = 0;
  const uint64_t limit = static_cast<uint64_t>(s.size - cp.offset);
  for (uint64_t e = cp.entry;; ++e) {
    if (pos >= bytes.size()) return ErrCorrupt;
    size_t n = decodeUvarint(bytes.substr(pos), &len);
    if (n == 0 || len > limit - pos - n) return ErrCorrupt;
    if (e == k) {
      pos += n;
      break;
    }
    pos += n + len;
  }
  if (pos + len <= bytes.size()) return std::string(bytes.substr(pos, len));
  // The data runs past the block: the rest comes straight from the file.
  std::string out(static_cast<size_t>(len), '\0');
  size_t have = bytes.size() - pos;
  std::memcpy(out.data(), bytes.data() + pos, have);
  int64_t off = cp.offset + static_cast<int64_t>(pos + have);
  if (Error err = readExactly(f, off, out.data() + have, out.size() - have); !err.ok()) return err;
  return out;
}

std::vector<SegmentInfo> Log::Segments() {
  platform::PlainReadLock lock(mu_);
  std::vector<SegmentInfo> out;
  out.reserve(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = *segments_[i];
    uint64_t next = i + 1 < segments_.size() ? segments_[i + 1]->index : last_index_ + 1;
    out.push_back(SegmentInfo{s.index, next - s.index, s.path});
  }
  return out;
}

Result<uint64_t> Log::FirstIndex() {
  platform::PlainReadLock lock(mu_);
  return last_index_ == 0 ? 0 : first_index_;
}

bool Log::Unusable() const {
  platform::PlainReadLock lock(mu_);
  return !broken_.ok();
}

Result<uint64_t> Log::LastIndex() {
  platform::PlainReadLock lock(mu_);
  return last_index_;
}

}  // namespace vantor::seglog
