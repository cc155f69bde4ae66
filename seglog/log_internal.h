// What the parts of the log (open, write, read, segment cache) share: the
// sizes of their reads and the searches of a segment's checkpoints.
// Internal to seglog.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"
#include "seglog/log.h"
#include "seglog/segment.h"

namespace vantor::seglog {

// The size of the reads that scan a segment file. Large enough that the
// read calls cost little next to the copying, small enough to stay in the
// CPU caches and to let the kernel's read-ahead work on a cold file.
inline constexpr size_t kScanChunk = size_t{1} << 20;
// The most of an older segment's bytes a scan keeps for the reads that
// follow it (the log's scan window).
inline constexpr size_t kWindowBytes = 2 * kScanChunk;
// How far ahead of the entry at hand a scan asks for the bytes of its
// piece to be brought into the cache.
inline constexpr size_t kScanPrefetch = 4096;
// The tail of the last segment is indexed finer than its checkpoints: a
// mark per this many bytes, so that a read of a recent entry walks past a
// few entries at most (16 bytes per mark: 8 KiB for a full tail).
inline constexpr int64_t kTailMarkBytes = 256;
// What one read of an entry fetches from its checkpoint on: every length
// prefix up to the entry's (a checkpoint is at most kCheckpointBytes before
// it) and, for small entries, the data too.
inline constexpr size_t kReadBlock = 2 * kCheckpointBytes;
// The most a torn entry's partial data may hold for the tail check to see
// it; a longer one counts as damage rather than being read whole.
inline constexpr int64_t kMaxTornBytes = int64_t{256} << 20;

// The last of `n` checkpoints, ascending by entry, at or before entry `k`;
// the first must be. Without branches on the data (the compare becomes a
// conditional move), as a read makes this search every time and its
// branches would go either way.
inline const Checkpoint& lastAtOrBefore(const Checkpoint* c, size_t n, uint64_t k) {
  while (n > 1) {
    size_t half = n / 2;
    c = c[half].entry <= k ? c + half : c;
    n -= half;
  }
  return *c;
}

// The same for the tail's marks, whose entries are spread about evenly
// (a mark per kTailMarkBytes): a guess from where `k` lies between the
// first and the last, moved a step or two, and a search only when that
// does not find it.
inline const Checkpoint& markFor(std::span<const Checkpoint> marks, uint64_t k) {
  const size_t n = marks.size();
  const uint64_t first = marks.front().entry, width = marks.back().entry - first;
  size_t i = n - 1;
  if (k - first < width) i = static_cast<size_t>(static_cast<unsigned __int128>(k - first) * (n - 1) / width);
  for (int step = 0; step < 4; ++step) {
    if (marks[i].entry > k) {
      --i;  // marks[0] is at or before k
    } else if (i + 1 < n && marks[i + 1].entry <= k) {
      ++i;
    } else {
      return marks[i];
    }
  }
  return lastAtOrBefore(marks.data(), n, k);
}

// The checkpoint at or before entry `k` of `s`, which must have one: from
// `marks` (the finer index of the last segment's tail) when they begin at
// or before `k`, else from the segment's own.
inline Checkpoint checkpointFor(const Segment& s, uint64_t k, std::span<const Checkpoint> marks) {
  if (!marks.empty() && marks.front().entry <= k) return markFor(marks, k);
  return s.checkpoints.LastAtOrBefore(k);
}

// The alignment of the buffers of large reads: a read from the page cache
// into a buffer off a page boundary (as malloc gives) copies several times
// slower than into an aligned one.
inline constexpr size_t kReadAlign = 4096;
// Reads at least this large are made aligned; below it the extra bytes
// would cost more than the slower copy.
inline constexpr size_t kAlignedReadMin = size_t{64} << 10;

struct AlignedFree {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kReadAlign}); }
};
using AlignedBuffer = std::unique_ptr<char[], AlignedFree>;

// An uninitialised buffer of `n` bytes (at least one) at a kReadAlign
// boundary.
inline AlignedBuffer alignedBuffer(size_t n) {
  return AlignedBuffer(static_cast<char*>(::operator new[](n == 0 ? 1 : n, std::align_val_t{kReadAlign})));
}

// Reads exactly `n` bytes at `off` into `dst`; a file shorter than the log
// knows it to be is corrupt.
inline platform::Error readExactly(platform::fs::File& f, int64_t off, char* dst, size_t n) {
  platform::Result<size_t> got = f.ReadAt(off, dst, n);
  if (!got) return got.error();
  if (*got != n) return ErrCorrupt;
  return platform::Error();
}

}  // namespace vantor::seglog
