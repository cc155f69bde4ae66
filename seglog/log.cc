#include "seglog/log.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "seglog/segment.h"

namespace vantor::seglog {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

namespace {

// The size of the reads that scan a segment file. Large enough that the
// read calls cost little next to the copying, small enough to stay in the
// CPU caches and to let the kernel's read-ahead work on a cold file.
constexpr size_t kScanChunk = size_t{1} << 20;
// How far ahead of the entry at hand a scan asks for the bytes of its
// piece to be brought into the cache.
constexpr size_t kScanPrefetch = 4096;
// The tail of the last segment is indexed finer than its checkpoints: a
// mark per this many bytes, so that a read of a recent entry walks past a
// few entries at most (16 bytes per mark: 8 KiB for a full tail).
constexpr int64_t kTailMarkBytes = 256;
// What one read of an entry fetches from its checkpoint on: every length
// prefix up to the entry's (a checkpoint is at most kCheckpointBytes before
// it) and, for small entries, the data too.
constexpr size_t kReadBlock = 2 * kCheckpointBytes;
// The most a torn entry's partial data may hold for the tail check to see
// it; a longer one counts as damage rather than being read whole.
constexpr int64_t kMaxTornBytes = int64_t{256} << 20;

// The absolute, cleaned form of `path`.
Result<std::string> abs(std::string_view path, fs::FileSystem& fsys) {
  if (path == ":memory:") return Error::New("in-memory log not supported");
  return fs::Abs(path, fsys);
}

// The last of `n` checkpoints, ascending by entry, at or before entry `k`;
// the first must be. Without branches on the data (the compare becomes a
// conditional move), as a read makes this search every time and its
// branches would go either way.
const Checkpoint& lastAtOrBefore(const Checkpoint* c, size_t n, uint64_t k) {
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
const Checkpoint& markFor(std::span<const Checkpoint> marks, uint64_t k) {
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
const Checkpoint& checkpointFor(const Segment& s, uint64_t k, std::span<const Checkpoint> marks) {
  if (!marks.empty() && marks.front().entry <= k) return markFor(marks, k);
  return lastAtOrBefore(s.checkpoints.data(), s.checkpoints.size(), k);
}

// The first checkpoint of `s` at or past `offset`, and its position.
std::vector<Checkpoint>::const_iterator checkpointFrom(const Segment& s, int64_t offset) {
  return std::lower_bound(s.checkpoints.begin(), s.checkpoints.end(), offset,
                          [](const Checkpoint& c, int64_t off) { return c.offset < off; });
}

// Reads exactly `n` bytes at `off` into `dst`; a file shorter than the log
// knows it to be is corrupt.
Error readExactly(fs::File& f, int64_t off, char* dst, size_t n) {
  Result<size_t> got = f.ReadAt(off, dst, n);
  if (!got) return got.error();
  if (*got != n) return ErrCorrupt;
  return Error();
}

}  // namespace

const Error ErrRemoved = Error::New("segment file was removed while the log was open");

bool IsSegmentFileName(std::string_view name) { return parseSegmentName(name, false).has_value(); }

Result<std::unique_ptr<Log>> Open(std::string_view path) { return Open(path, Config{}); }

Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config) {
  fs::FileSystem& fsys = config.fs != nullptr ? *config.fs : fs::Default();
  Result<std::string> p = abs(path, fsys);
  if (!p) return p.error();
  std::unique_ptr<Log> log(new Log(std::move(*p), config));
  Result<bool> made = log->makeDir();
  if (!made) return made.error();
  {
    // Nothing else can see the log yet; the lock only satisfies the checks.
    platform::PlainWriteLock lock(log->mu_);
    if (Error err = log->load(*made); !err.ok()) return err;
  }
  return log;
}

Log::Log(std::string p, const Config& config)
    : path_(std::move(p)),
      segment_size_(config.segment_size < 1 ? 1 : config.segment_size),
      fs_(config.fs != nullptr ? *config.fs : fs::Default()),
      tail_check_(config.tail_check),
      first_index_for_new_(config.first_index == 0 ? 1 : config.first_index),
      top_dir_(config.top_dir.empty() ? std::string() : fs::Clean(config.top_dir)),
      cache_(SegmentCacheSize) {}

Log::~Log() {
  // The log has no way to report a failed close here; every acknowledged
  // entry has been flushed already.
  if (file_) (void)file_->Close();
}

// Creates the log directory and its missing parents, and says whether it
// made the log directory itself. A new directory entry becomes durable only
// when the directory holding it is flushed, so the parent of every directory
// made here is flushed too; otherwise a crash could lose the whole log along
// with its acknowledged entries.
Result<bool> Log::makeDir() {
  std::vector<std::string> missing;  // deepest first
  for (std::string p = path_;;) {
    Result<fs::DirEntry> st = fs_.Stat(p);
    if (st || st.error().Errno() != ENOENT) break;
    missing.push_back(p);
    std::string parent = fs::Dir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (Error err = fs_.MkdirAll(path_, DirPerms); !err.ok()) return err;
  for (const std::string& d : missing) {
    if (Error err = fs_.SyncDir(fs::Dir(d)); !err.ok()) return err;
  }
  return !missing.empty();
}

Error Log::load(bool made_dir) {
  Result<std::vector<fs::DirEntry>> entries = fs_.ReadDir(path_);
  if (!entries) return entries.error();
  int start_pos = -1, end_pos = -1;
  for (const fs::DirEntry& e : *entries) {
    std::optional<ParsedName> name = parseSegmentName(e.name, e.IsDir());
    if (!name) continue;
    int pos = static_cast<int>(segments_.size());
    if (name->kind == SegmentKind::Start) {
      start_pos = pos;  // the last one in name order wins
    } else if (name->kind == SegmentKind::End && end_pos < 0) {
      end_pos = pos;  // the first one in name order wins
    }
    auto s = std::make_unique<Segment>();
    s->path = fs::Join(path_, e.name);
    s->index = name->index;
    segments_.push_back(std::move(s));
  }
  if (segments_.empty()) {
    if (Error err = createFirstSegment(); !err.ok()) return err;
    // A directory that was there already may be one an earlier attempt made
    // and failed to sync.
    names_unsynced_ = !made_dir;
    return Error();
  }
  if (start_pos >= 0 || end_pos >= 0) {
    if (Error err = recover(start_pos, end_pos); !err.ok()) return err;
  }
  first_index_ = segments_.front()->index;

  Segment& last = *segments_.back();
  int64_t size = 0;
  Result<std::unique_ptr<fs::File>> f = openSegment(last, true, &size);
  if (!f) return f.error();
  file_ = std::move(*f);
  if (Result<int64_t> end = file_->SeekEnd(); !end) return end.error();
  if (Error err = scanSegment(last, *file_, size, true); !err.ok()) return err;
  // A segment whose entries would run past the largest index cannot have
  // been written by a log.
  if (last.count > 0 && last.count - 1 > UINT64_MAX - last.index) return ErrCorrupt;
  last_index_ = last.index + last.count - 1;
  // An empty last segment may have been created by an attempt that failed
  // before its name was synced.
  names_unsynced_ = last.count == 0;
  return fillTail();
}

// A directory without segments becomes a new log with one empty segment for
// the first index (1 unless the caller asked for another). The file and its
// directory entry are flushed before the log is used.
Error Log::createFirstSegment() {
  auto s = std::make_unique<Segment>();
  s->index = first_index_for_new_;
  s->path = fs::Join(path_, segmentName(s->index));
  s->scanned = true;
  Result<std::unique_ptr<fs::File>> f = fs_.Create(s->path, FilePerms);
  if (!f) return f.error();
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
  segments_.push_back(std::move(s));
  first_index_ = first_index_for_new_;
  last_index_ = first_index_for_new_ - 1;
  file_ = std::move(*f);
  return Error();
}

// Finishes a switch-over that a ".START" or ".END" file shows was left
// unfinished. Each step leaves a directory from which the next Open resumes
// the same recovery: the obsolete segments are removed and the removals made
// durable before the rename takes the marker away.
Error Log::recover(int start_pos, int end_pos) {
  if (start_pos >= 0) {
    if (end_pos >= 0) return ErrCorrupt;
    for (int i = 0; i < start_pos; ++i) {
      if (Error err = fs_.Remove(segments_[i]->path); !err.ok()) return err;
    }
    segments_.erase(segments_.begin(), segments_.begin() + start_pos);
    if (start_pos > 0) {
      if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
    }
    Segment& s = *segments_.front();
    std::string plain = s.path.substr(0, s.path.size() - kStartSuffix.size());
    if (Error err = fs_.Rename(s.path, plain); !err.ok()) return err;
    s.path = std::move(plain);
    return fs_.SyncDir(path_);
  }
  int last_pos = static_cast<int>(segments_.size()) - 1;
  for (int i = last_pos; i > end_pos; --i) {
    if (Error err = fs_.Remove(segments_[i]->path); !err.ok()) return err;
  }
  segments_.resize(static_cast<size_t>(end_pos) + 1);
  if (last_pos > end_pos) {
    if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
  }
  if (segments_.size() > 1 && segments_[segments_.size() - 2]->index == segments_.back()->index) {
    // The rename below replaces the older file of the same name.
    segments_.erase(segments_.end() - 2);
  }
  Segment& s = *segments_.back();
  std::string plain = s.path.substr(0, s.path.size() - kEndSuffix.size());
  if (Error err = fs_.Rename(s.path, plain); !err.ok()) return err;
  s.path = std::move(plain);
  return fs_.SyncDir(path_);
}

// Opens a segment file, which must be a regular file no larger than
// MaxSegmentFileSize, and gives its size.
Result<std::unique_ptr<fs::File>> Log::openSegment(const Segment& s, bool writable, int64_t* size) const {
  Result<std::unique_ptr<fs::File>> f = fs_.OpenRegular(s.path, writable);
  if (!f) return f.error();
  Result<fs::FileInfo> info = (*f)->Info();
  if (!info) return info.error();
  if (info->size > MaxSegmentFileSize) {
    return Error::New(platform::Sprintf("open %s: segment file too large to load: %lld bytes (at most %lld)",
                                        s.path.c_str(), static_cast<long long>(info->size),
                                        static_cast<long long>(MaxSegmentFileSize)));
  }
  *size = info->size;
  return f;
}

// Reads a segment file in pieces of kScanChunk and counts and indexes its
// entries; an entry's data is skipped, not read, when its prefix tells
// where the next entry begins. Bytes at the end that do not parse are
// ErrCorrupt, or, in the last segment, a torn tail to cut (see log.h).
// On an error the segment is left unscanned.
Error Log::scanSegment(Segment& s, fs::File& f, int64_t file_size, bool last) {
  s.release();
  // Reused for every piece and never zero-filled: each read overwrites
  // what is used of it.
  size_t chunk = static_cast<size_t>(std::min<int64_t>(file_size, static_cast<int64_t>(kScanChunk)));
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(chunk, 1));
  int64_t off = 0, chunk_off = 0, chunk_end = 0, prev_off = -1;
  // Counted here and stored once the scan ends; the next entry to begin at
  // or past `next_checkpoint` gets a checkpoint.
  uint64_t count = 0;
  int64_t next_checkpoint = 0;
  size_t prefetched = 0;  // bytes of the piece asked for so far
  bool failed = false;
  while (off < file_size) {
    // Read on from the current entry when its prefix might not be in the
    // piece at hand.
    if (off + static_cast<int64_t>(kMaxUvarintLen) > chunk_end && chunk_end < file_size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(file_size - off, static_cast<int64_t>(chunk)));
      Result<size_t> got = f.ReadAt(off, buf.get(), want);
      if (!got) {
        s.release();
        return got.error();
      }
      chunk_off = off;
      chunk_end = off + static_cast<int64_t>(*got);
      prefetched = 0;
      if (*got < want) file_size = chunk_end;  // the file shrank meanwhile
      if (*got == 0) break;
    }
    {
      // The bulk of the piece, with nothing but local state: entries whose
      // prefix, of one or two bytes (data under 16 KiB), lies at least
      // kMaxUvarintLen bytes before the piece's end. Any other entry, and
      // one that runs past the file, is left to the step below.
      const auto* base = reinterpret_cast<const unsigned char*>(buf.get());
      const int64_t stop = chunk_end - static_cast<int64_t>(kMaxUvarintLen);
      int64_t o = off, prev = prev_off, next_cp = next_checkpoint;
      uint64_t c = count;
      while (o <= stop) {
        // Each entry's place depends on the entry before, so the loads
        // would wait on the caches one after another; asking for every
        // cache line up to kScanPrefetch bytes ahead keeps them coming.
        const auto ahead = std::min<size_t>(static_cast<size_t>(o - chunk_off) + kScanPrefetch,
                                            static_cast<size_t>(chunk_end - chunk_off));
        for (; prefetched < ahead; prefetched += 64) __builtin_prefetch(base + prefetched);
        const unsigned char* q = base + (o - chunk_off);
        int64_t step = 0;
        if (q[0] < 0x80) {
          step = 1 + int64_t{q[0]};
        } else if (q[1] < 0x80) {
          step = 2 + int64_t{q[0] & 0x7f} + (int64_t{q[1]} << 7);
        } else {
          break;
        }
        if (step > file_size - o) break;
        if (o >= next_cp) {
          s.checkpoints.push_back(Checkpoint{c, o});
          next_cp = o + kCheckpointBytes;
        }
        ++c;
        prev = o;
        o += step;
      }
      off = o;
      prev_off = prev;
      next_checkpoint = next_cp;
      count = c;
    }
    if (off >= file_size) break;
    // Past the piece, or too close to its end for a whole prefix: read on.
    if (off >= chunk_end ||
        (off + static_cast<int64_t>(kMaxUvarintLen) > chunk_end && chunk_end < file_size)) {
      continue;
    }
    const char* p = buf.get() + (off - chunk_off);
    const auto avail = static_cast<size_t>(chunk_end - off);
    uint64_t len = 0;
    size_t n = decodeUvarint(std::string_view(p, avail), &len);
    if (n == 0 || len > static_cast<uint64_t>(file_size - off) - n) {
      failed = true;
      break;
    }
    if (off >= next_checkpoint) {
      s.checkpoints.push_back(Checkpoint{count, off});
      next_checkpoint = off + kCheckpointBytes;
    }
    ++count;
    prev_off = off;
    off += static_cast<int64_t>(n + len);
  }
  s.count = count;
  s.size = off;
  if (failed) {
    Error err = last ? repairTail(s, f, file_size, off, prev_off) : ErrCorrupt;
    if (!err.ok()) {
      s.release();
      return err;
    }
  }
  s.scanned = true;
  return Error();
}

// The last segment's bytes from `fail_off` on do not parse: if they are a
// torn tail by the log's tail check, cuts the file back to `fail_off`, syncs
// it and records the repair; otherwise returns ErrCorrupt. `prev_off` is
// where the whole entry before them begins (-1: none).
Error Log::repairTail(Segment& s, fs::File& f, int64_t file_size, int64_t fail_off, int64_t prev_off) {
  if (!tail_check_.Usable() || file_size - fail_off > kMaxTornBytes) return ErrCorrupt;
  std::string rest(static_cast<size_t>(file_size - fail_off), '\0');
  if (Error err = readExactly(f, fail_off, rest.data(), rest.size()); !err.ok()) return err;
  std::string prev;
  if (prev_off >= 0) {
    prev.resize(static_cast<size_t>(fail_off - prev_off));
    if (Error err = readExactly(f, prev_off, prev.data(), prev.size()); !err.ok()) return err;
    uint64_t len = 0;
    prev.erase(0, decodeUvarint(prev, &len));
  }
  uint64_t prev_index = s.index + s.count - 1;
  if (classifyEnd(rest, s.index, prev_off >= 0, prev_index, prev, tail_check_) != TailKind::Torn) {
    return ErrCorrupt;
  }
  if (Error err = f.Truncate(fail_off); !err.ok()) return err;
  if (Error err = f.DataSync(); !err.ok()) return err;
  repaired_ = TailRepair{s.path, fail_off, file_size - fail_off};
  return Error();
}

// Reads the newest bytes of the last segment into the tail, from the first
// checkpoint at most TailBytes before its end.
Error Log::fillTail() {
  const Segment& s = *segments_.back();
  auto it = checkpointFrom(s, s.size - TailBytes);
  tail_start_ = it == s.checkpoints.end() ? s.size : it->offset;
  tail_.clear();
  tail_marks_.clear();
  if (tail_start_ == s.size) return Error();
  // Room for the appends up to the next trim (trimTail keeps the tail and
  // what comes in within TailBytes), so that the first write after an open
  // does not copy the whole tail into a larger buffer.
  tail_.reserve(static_cast<size_t>(TailBytes));
  // Fully overwritten by the read below.
  tail_.resize(static_cast<size_t>(s.size - tail_start_));
  if (Error err = readExactly(*file_, tail_start_, tail_.data(), tail_.size()); !err.ok()) return err;
  // The tail's marks, from a walk over its entries (whole ones: the scan
  // counted them).
  uint64_t entry = it->entry;
  for (size_t pos = 0; pos < tail_.size(); ++entry) {
    uint64_t len = 0;
    size_t n = decodeUvarint(std::string_view(tail_).substr(pos), &len);
    if (n == 0 || len > tail_.size() - pos - n) break;
    addTailMark(entry, tail_start_ + static_cast<int64_t>(pos));
    pos += n + static_cast<size_t>(len);
  }
  return Error();
}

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
    auto it = checkpointFrom(s, s.size - TailBytes / 2);
    int64_t start = it == s.checkpoints.end() ? s.size : it->offset;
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

int64_t Log::HeldBytes() const {
  platform::PlainReadLock lock(mu_);
  platform::PlainLock cache_lock(cache_mu_);
  int64_t n = static_cast<int64_t>(segments_.capacity() * sizeof(segments_[0]));
  for (const auto& s : segments_) {
    n += static_cast<int64_t>(sizeof(Segment) + s->path.capacity() +
                              s->checkpoints.capacity() * sizeof(Checkpoint));
  }
  n += static_cast<int64_t>(tail_.capacity() + tail_marks_.capacity() * sizeof(Checkpoint) +
                            batch_.datas.capacity() + batch_.entries.capacity() * sizeof(BatchEntry));
  return n;
}

void Log::pushCache(int position) {
  std::optional<std::pair<int, Segment*>> evicted = cache_.Put(position, segments_[position].get());
  // The last segment is never forgotten: only older segments are cached.
  if (evicted && evicted->second != segments_.back().get()) evicted->second->release();
}

Error Log::Write(uint64_t index, std::string_view data) {
  platform::PlainWriteLock lock(mu_);
  batch_.Clear();
  batch_.Write(index, data);
  return writeBatch(batch_);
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
  platform::PlainWriteLock lock(mu_);
  if (appended != nullptr) *appended = 0;
  batch_.Clear();
  for (size_t i = 0; i < datas.size(); ++i) batch_.Write(first + i, datas[i]);
  uint64_t before = last_index_;
  Error err = writeBatch(batch_);
  // Each flushed part advanced last_index_; whatever failed was taken back.
  if (appended != nullptr) *appended = static_cast<size_t>(last_index_ - before);
  batch_.Clear();
  return err;
}

Error Log::writeBatch(Batch& b) {
  if (!broken_.ok()) return broken_;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    // Index 0 names no entry; it only matches "last + 1" when the index space
    // is used up.
    uint64_t want = last_index_ + 1 + i;
    if (b.entries[i].index != want || want == 0) return ErrOutOfOrder;
  }
  if (b.entries.empty()) return Error();
  if (Error err = syncNames(); !err.ok()) return err;

  Segment* s = segments_.back().get();
  // Close a segment that is already over the size (loaded from disk so), or
  // one whose rollover did not finish (no append file).
  if (s->size > segment_size_ || !file_) {
    if (Error err = cycle(false); !err.ok()) return err;
    s = segments_.back().get();
  }

  trimTail(b.datas.size() + b.entries.size() * kMaxUvarintLen);
  // The tail's bytes from mark.tail onwards are not in the file yet.
  Mark mark = markOf(*s);
  std::string_view datas = b.datas;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    const BatchEntry& e = b.entries[i];
    std::string_view data = datas.substr(0, static_cast<size_t>(e.size));
    datas.remove_prefix(static_cast<size_t>(e.size));
    EntrySpan span = appendEntry(tail_, data);
    s->addEntry(tail_start_ + span.pos, span.end - span.pos);
    addTailMark(s->count - 1, tail_start_ + span.pos);
    if (s->size < segment_size_) continue;

    // This entry closes the segment: write and flush what is pending in one
    // go, then roll over.
    if (Error err = flushPending(*s, mark); !err.ok()) return err;
    last_index_ = e.index;
    if (Error err = cycle(true); !err.ok()) {
      // Everything up to this entry is on stable storage and counts. With
      // nothing after it the Write has done its job, and the next Write makes
      // the rollover again; otherwise the rest cannot be appended.
      bool more = i + 1 < b.entries.size();
      b.Clear();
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
    last_index_ = b.entries.back().index;
  }
  b.Clear();
  trimTail(0);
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
  s.checkpoints.resize(mark.checkpoints);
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
  closing.checkpoints.shrink_to_fit();
  segments_.push_back(std::move(next));
  file_ = std::move(*f);
  tail_.clear();
  tail_marks_.clear();
  tail_start_ = 0;
  return Error();
}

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
  return readEntry(**s, *(*s)->file, std::string_view(), 0, {}, index);
}

Error Log::ReadRange(uint64_t first, size_t max, size_t max_bytes, EntryRun* out) {
  out->first = first;
  out->data.clear();
  out->ends.clear();
  if (max == 0) return Error();
  platform::PlainReadLock lock(mu_);
  if (first == 0 || first < first_index_ || first > last_index_) return ErrNotFound;
  // The entries up to the last index, as far as `max` goes.
  const uint64_t want = std::min<uint64_t>(max, last_index_ - first + 1);
  const Segment& last = *segments_.back();
  while (out->size() < want && (out->size() == 0 || out->data.size() < max_bytes)) {
    const uint64_t index = first + out->size();
    const size_t before = out->size();
    auto rest = static_cast<size_t>(want - before);
    if (index >= last.index) {
      // The last segment changes only under the exclusive lock.
      if (!file_) {
        platform::PlainLock cache_lock(cache_mu_);
        return readRun(last, *last.file, tail_, tail_start_, tail_marks_, index, rest, max_bytes, *out);
      }
      return readRun(last, *file_, tail_, tail_start_, tail_marks_, index, rest, max_bytes, *out);
    }
    // An older segment's entries end where the next segment begins (as
    // Read finds them where segments overlap).
    rest = static_cast<size_t>(std::min<uint64_t>(rest, segments_[findSegment(index) + 1]->index - index));
    platform::PlainLock cache_lock(cache_mu_);
    Result<Segment*> s = loadSegment(index);
    if (!s) return s.error();
    if (Error err = readRun(**s, *(*s)->file, std::string_view(), 0, {}, index, rest, max_bytes, *out);
        !err.ok()) {
      return err;
    }
    // A segment that gave nothing leaves a gap before the next one.
    if (out->size() == before) return ErrCorrupt;
  }
  return Error();
}

EntrySpan Log::appendEntry(std::string& dst, std::string_view data) { return appendBinaryEntry(dst, data); }

// Appends entries `index`, `index` + 1, ... of `s` to `out`, up to `max` of
// them, the segment's end, or the first that takes `out` to `max_bytes` (at
// least one in all). One pass over the segment's bytes from the checkpoint
// (or tail mark) before `index`: from `mem` (its bytes from `mem_start` to
// its end, which `marks` index) where they lie there, else read from `f` in
// pieces that double in size from kReadBlock, so that a short run reads
// little and a long one makes few calls.
Error Log::readRun(const Segment& s, fs::File& f, std::string_view mem, int64_t mem_start,
                   std::span<const Checkpoint> marks, uint64_t index, size_t max, size_t max_bytes,
                   EntryRun& out) const {
  const uint64_t k = index - s.index;
  // An index past the segment's entries means the segments leave a gap.
  if (k >= s.count) return ErrCorrupt;
  const Checkpoint& cp = checkpointFor(s, k, marks);
  std::unique_ptr<char[]> buf;
  size_t buf_size = 0, piece = kReadBlock;
  std::string_view bytes;  // the segment's bytes from bytes_off on
  int64_t bytes_off = cp.offset, off = cp.offset;
  // Makes `bytes` begin at `off`: the rest of `mem` when `off` lies there,
  // else the next piece of the file.
  auto fill = [&]() -> Error {
    bytes_off = off;
    if (!mem.empty() && off >= mem_start) {
      bytes = mem.substr(static_cast<size_t>(off - mem_start));
      return Error();
    }
    auto n = static_cast<size_t>(std::min<int64_t>(s.size - off, static_cast<int64_t>(piece)));
    if (buf_size < n) {
      buf = std::make_unique_for_overwrite<char[]>(n);
      buf_size = n;
    }
    bytes = std::string_view();
    if (Error err = readExactly(f, off, buf.get(), n); !err.ok()) return err;
    bytes = std::string_view(buf.get(), n);
    piece = std::min(piece * 2, kScanChunk);
    return Error();
  };
  size_t added = 0;
  for (uint64_t e = cp.entry; e < s.count && added < max; ++e) {
    if (e >= k && out.size() > 0 && out.data.size() >= max_bytes) break;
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
        out.data.append(data.substr(0, static_cast<size_t>(len)));
      } else {
        // The data runs past the bytes at hand: the rest comes straight
        // from the file.
        size_t start = out.data.size();
        out.data.resize(start + static_cast<size_t>(len));
        std::memcpy(out.data.data() + start, data.data(), data.size());
        int64_t rest_off = off + static_cast<int64_t>(n + data.size());
        if (Error err = readExactly(f, rest_off, out.data.data() + start + data.size(),
                                    static_cast<size_t>(len) - data.size());
            !err.ok()) {
          out.data.resize(start);
          return err;
        }
      }
      out.ends.push_back(out.data.size());
      ++added;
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
    int64_t size = 0;
    Result<std::unique_ptr<fs::File>> f = openSegment(s, false, &size);
    if (!f) return f.error();
    if (Error err = scanSegment(s, **f, size, false); !err.ok()) return err;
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
  }
  if (removed > 0) {
    // Cache keys are positions in `segments_`, which shift: empty the cache
    // and release what it held, as the segments would be after eviction.
    platform::PlainLock cache_lock(cache_mu_);
    for (auto& [pos, seg] : cache_.Clear()) {
      if (seg != segments_.back().get()) seg->release();
    }
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(removed));
    first_index_ = segments_.front()->index;
    if (Error sync = fs_.SyncDir(path_); !sync.ok() && err.ok()) err = sync;
  }
  if (!err.ok()) return err;
  return static_cast<int>(removed);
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
