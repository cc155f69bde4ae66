// Opening a log: its directory, the recovery of an unfinished switch-over,
// the scan of the last segment and the cut of a torn tail.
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
#include "seglog/segment_index.h"

namespace vantor::seglog {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

namespace {

// The absolute, cleaned form of `path`.
Result<std::string> abs(std::string_view path, fs::FileSystem& fsys) {
  if (path == ":memory:") return Error::New("in-memory log not supported");
  return fs::Abs(path, fsys);
}

}  // namespace

const Error ErrRemoved = Error::New("segment file was removed while the log was open");

bool IsSegmentFileName(std::string_view name) { return parseSegmentName(name, false).has_value(); }

Result<std::unique_ptr<Log>> Open(std::string_view path) { return Open(path, Config{}); }

Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config) {
  return Open(path, config, nullptr);
}

bool Prescanned::Matches(const std::vector<std::unique_ptr<Segment>>& segments, int64_t file_size) const {
  if (segments.size() != names.size() || file_size != this->file_size) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i]->path != names[i] || segments[i]->has_index != indexed[i]) return false;
  }
  return true;
}

std::shared_ptr<Prescanned> Prescan(std::string_view path, const Config& config) {
  fs::FileSystem& fsys = config.fs != nullptr ? *config.fs : fs::Default();
  Result<std::string> p = abs(path, fsys);
  if (!p) return nullptr;
  Log log(std::move(*p), config);
  platform::PlainWriteLock lock(log.mu_);
  return log.prescan();
}

// Lists the directory and scans the last segment without changing anything:
// nullptr where Open would change something or fail.
std::shared_ptr<Prescanned> Log::prescan() {
  int start_pos = -1, end_pos = -1;
  if (!listSegments(&start_pos, &end_pos).ok() || segments_.empty() || start_pos >= 0 || end_pos >= 0) {
    return nullptr;
  }
  auto out = std::make_shared<Prescanned>();
  for (const auto& s : segments_) {
    out->names.push_back(s->path);
    out->indexed.push_back(s->has_index);
  }
  Segment& last = *segments_.back();
  Result<std::unique_ptr<fs::File>> f = openSegment(last, false, &out->file_size);
  if (!f) return nullptr;
  // As an older segment is scanned: bytes at the end that do not parse
  // fail the scan, and Open then makes its own (and its repair).
  if (!scanSegment(last, **f, out->file_size, false, &out->indexed_at_open).ok()) return nullptr;
  if (last.size != out->file_size) return nullptr;
  out->last.count = last.count;
  out->last.size = last.size;
  out->last.indexed_end = last.indexed_end;
  out->last.checkpoints = std::move(last.checkpoints);
  return out;
}

Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config, Prescanned* prescanned) {
  fs::FileSystem& fsys = config.fs != nullptr ? *config.fs : fs::Default();
  Result<std::string> p = abs(path, fsys);
  if (!p) return p.error();
  std::unique_ptr<Log> log(new Log(std::move(*p), config));
  Result<bool> made = log->makeDir();
  if (!made) return made.error();
  {
    // Nothing else can see the log yet; the lock only satisfies the checks.
    platform::PlainWriteLock lock(log->mu_);
    if (Error err = log->load(*made, prescanned); !err.ok()) return err;
  }
  return log;
}

Log::Log(std::string p, const Config& config)
    : path_(std::move(p)),
      segment_size_(config.segment_size < 1 ? 1 : config.segment_size),
      fs_(config.fs != nullptr ? *config.fs : fs::Default()),
      tail_check_(config.tail_check),
      nonempty_entries_(config.nonempty_entries),
      first_index_for_new_(config.first_index == 0 ? 1 : config.first_index),
      index_min_bytes_(config.index_min_bytes),
      index_every_bytes_(config.index_every_bytes < 1 ? 1 : config.index_every_bytes),
      top_dir_(config.top_dir.empty() ? std::string() : fs::Clean(config.top_dir)),
      cache_(SegmentCacheSize) {}

Log::~Log() {
  platform::PlainWriteLock lock(mu_);
  // A last segment grown since its last index gets a new one, so that the
  // next open scans nothing of it. Not after a write that could not be
  // undone: what the file holds is not known then.
  if (file_ && broken_.ok() && !segments_.empty()) {
    Segment& last = *segments_.back();
    if (wantsIndex(last) && last.indexed_end != last.size) writeIndex(last, *file_);
  }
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

// Lists the log directory into `segments_` (which must be empty), and says
// where the last ".START" and the first ".END" file lie (-1: none).
Error Log::listSegments(int* start_pos_out, int* end_pos_out) {
  Result<std::vector<fs::DirEntry>> entries = fs_.ReadDir(path_);
  if (!entries) return entries.error();
  int start_pos = -1, end_pos = -1;
  // The first indexes that name an index file; a listing is in name order,
  // and a segment's index comes right after the segment.
  std::vector<uint64_t> indexed;
  for (const fs::DirEntry& e : *entries) {
    if (!e.IsDir()) {
      if (std::optional<uint64_t> i = parseIndexName(e.name)) indexed.push_back(*i);
    }
  }
  std::sort(indexed.begin(), indexed.end());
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
    // For a ".START" or ".END" file this is the index of the segment it
    // replaces, which the recovery removes.
    s->has_index = std::binary_search(indexed.begin(), indexed.end(), name->index);
    s->file_bytes = e.size;
    segments_.push_back(std::move(s));
  }
  *start_pos_out = start_pos;
  *end_pos_out = end_pos;
  return Error();
}

Error Log::load(bool made_dir, Prescanned* prescanned) {
  int start_pos = -1, end_pos = -1;
  if (Error err = listSegments(&start_pos, &end_pos); !err.ok()) return err;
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
  if (prescanned != nullptr && prescanned->Matches(segments_, size)) {
    // Scanned ahead, and the directory is as it was then.
    last.count = prescanned->last.count;
    last.size = prescanned->last.size;
    last.checkpoints = std::move(prescanned->last.checkpoints);
    last.indexed_end = prescanned->last.indexed_end;
    last.scanned = true;
    indexed_at_open_ = prescanned->indexed_at_open;
  } else if (Error err = scanSegment(last, *file_, size, true, &indexed_at_open_); !err.ok()) {
    return err;
  }
  // A segment whose entries would run past the largest index cannot have
  // been written by a log.
  if (last.count > 0 && last.count - 1 > UINT64_MAX - last.index) return ErrCorrupt;
  last_index_ = last.index + last.count - 1;
  // An empty last segment may have been created by an attempt that failed
  // before its name was synced.
  names_unsynced_ = last.count == 0;
  older_bytes_ = 0;
  for (size_t i = 0; i + 1 < segments_.size(); ++i) older_bytes_ += segments_[i]->file_bytes;
  noteBytes();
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
      dropIndex(*segments_[i]);
    }
    segments_.erase(segments_.begin(), segments_.begin() + start_pos);
    if (start_pos > 0) {
      if (Error err = fs_.SyncDir(path_); !err.ok()) return err;
    }
    Segment& s = *segments_.front();
    dropIndex(s);
    std::string plain = s.path.substr(0, s.path.size() - kStartSuffix.size());
    if (Error err = fs_.Rename(s.path, plain); !err.ok()) return err;
    s.path = std::move(plain);
    return fs_.SyncDir(path_);
  }
  int last_pos = static_cast<int>(segments_.size()) - 1;
  for (int i = last_pos; i > end_pos; --i) {
    if (Error err = fs_.Remove(segments_[i]->path); !err.ok()) return err;
    dropIndex(*segments_[i]);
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
  dropIndex(s);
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
Error Log::scanSegment(Segment& s, fs::File& f, int64_t file_size, bool last, int64_t* resumed_at,
                       ScanWindow* window) {
  s.release();
  // A trusted index gives the entries it describes, their checkpoints
  // included; the scan goes on after them.
  ScanStart start = loadIndex(s, f, file_size).value_or(ScanStart{});
  if (resumed_at != nullptr) *resumed_at = start.offset;
  // Reused for every piece and never zero-filled: each read overwrites
  // what is used of it. Page-aligned, and each piece read from an offset
  // with the same alignment, so that the kernel's copy runs at full speed.
  size_t chunk =
      static_cast<size_t>(std::min<int64_t>(file_size - start.offset, static_cast<int64_t>(kScanChunk)));
  // A scan whose bytes are kept for the reads after it takes a segment of
  // up to kWindowBytes in one piece, so that all of it is kept (segments end
  // a little past the size they are cut at).
  if (window != nullptr && file_size - start.offset <= static_cast<int64_t>(kWindowBytes)) {
    chunk = static_cast<size_t>(file_size - start.offset);
  }
  AlignedBuffer buf = alignedBuffer(chunk + kReadAlign);
  int64_t off = start.offset, chunk_off = 0, chunk_end = off, prev_off = start.prev_off;
  bool have_piece = false;  // whether buf holds the bytes from chunk_off to chunk_end
  // Counted here and stored once the scan ends; the next entry to begin at
  // or past `next_checkpoint` gets a checkpoint.
  uint64_t count = start.count;
  int64_t next_checkpoint = start.next_checkpoint;
  size_t prefetched = 0;  // bytes of the piece asked for so far
  bool failed = false;
  // Where an empty entry begins, in a log that has none (-1: none found).
  const bool nonempty = nonempty_entries_;
  int64_t empty_at = -1;
  while (off < file_size) {
    // Read on from the current entry when its prefix might not be in the
    // piece at hand.
    if (off + static_cast<int64_t>(kMaxUvarintLen) > chunk_end && chunk_end < file_size) {
      const int64_t from = off - off % static_cast<int64_t>(kReadAlign);
      size_t want =
          static_cast<size_t>(std::min<int64_t>(file_size - off, static_cast<int64_t>(chunk)) + (off - from));
      Result<size_t> got = f.ReadAt(from, buf.get(), want);
      if (!got) {
        s.release();
        return got.error();
      }
      chunk_off = from;
      chunk_end = from + static_cast<int64_t>(*got);
      have_piece = true;
      prefetched = static_cast<size_t>(off - from);
      if (*got < want) file_size = chunk_end;  // the file shrank meanwhile
      if (chunk_end <= off) break;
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
          if (q[0] == 0 && nonempty) break;  // judged below
          step = 1 + int64_t{q[0]};
        } else if (q[1] < 0x80) {
          step = 2 + int64_t{q[0] & 0x7f} + (int64_t{q[1]} << 7);
        } else {
          break;
        }
        if (step > file_size - o) break;
        if (o >= next_cp) {
          s.checkpoints.PushBack(Checkpoint{c, o});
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
    if (len == 0 && nonempty) {
      empty_at = off;
      break;
    }
    if (off >= next_checkpoint) {
      s.checkpoints.PushBack(Checkpoint{count, off});
      next_checkpoint = off + kCheckpointBytes;
    }
    ++count;
    prev_off = off;
    off += static_cast<int64_t>(n + len);
  }
  s.count = count;
  s.size = off;
  if (empty_at >= 0) {
    // Not a torn tail either: an empty entry is whole. Zeros from here on
    // are most likely a file that was extended, or made sparse, without
    // its data; nothing past them is read.
    s.release();
    return Error::Wrap(platform::Sprintf("segment file %s: zero bytes at offset %lld, where an entry begins "
                                         "(a zero-filled or sparse file?)",
                                         s.path.c_str(), static_cast<long long>(empty_at)),
                       ErrCorrupt);
  }
  if (failed) {
    Error err = last ? repairTail(s, f, file_size, off, prev_off) : ErrCorrupt;
    if (!err.ok()) {
      s.release();
      return err;
    }
  }
  s.scanned = true;
  // The last piece holds the segment's bytes from chunk_off to the end of
  // its entries (a segment that scans whole ends where its entries end).
  if (window != nullptr && have_piece && chunk_end > chunk_off && chunk_end == s.size) {
    window->segment = &s;
    window->bytes = {buf.release(), [](char* p) { AlignedFree{}(p); }};
    window->start = chunk_off;
    window->size = static_cast<size_t>(chunk_end - chunk_off);
  }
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
  Checkpoint from{};
  const bool any = s.checkpoints.FirstFrom(s.size - TailBytes, &from);
  tail_start_ = any ? from.offset : s.size;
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
  uint64_t entry = from.entry;
  for (size_t pos = 0; pos < tail_.size(); ++entry) {
    uint64_t len = 0;
    size_t n = decodeUvarint(std::string_view(tail_).substr(pos), &len);
    if (n == 0 || len > tail_.size() - pos - n) break;
    addTailMark(entry, tail_start_ + static_cast<int64_t>(pos));
    pos += n + static_cast<size_t>(len);
  }
  return Error();
}

}  // namespace vantor::seglog
