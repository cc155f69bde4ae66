#include "seglog/log.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "seglog/segment.h"

namespace seglog {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

namespace {

// The absolute, cleaned form of `path`.
Result<std::string> abs(std::string_view path, fs::FileSystem& fsys) {
  if (path == ":memory:") return Error::New("in-memory log not supported");
  return fs::Abs(path, fsys);
}

// Drops a segment's contents and gives their memory back.
void releaseContents(segment& s) {
  std::string().swap(s.ebuf);
  std::vector<bpos>().swap(s.epos);
}

}  // namespace

Result<std::unique_ptr<Log>> Open(std::string_view path) { return Open(path, Config{}); }

Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config) {
  fs::FileSystem& fsys = config.fs != nullptr ? *config.fs : fs::Default();
  Result<std::string> p = abs(path, fsys);
  if (!p) return p.error();
  std::unique_ptr<Log> log(new Log(std::move(*p), config));
  if (Error err = log->makeDir(); !err.ok()) return err;
  {
    // Nothing else can see the log yet; the lock only satisfies the checks.
    platform::PlainWriteLock lock(log->mu);
    if (Error err = log->load(); !err.ok()) return err;
  }
  return log;
}

Log::Log(std::string p, const Config& config)
    : path(std::move(p)),
      segmentSize(config.segment_size < 1 ? 1 : config.segment_size),
      tail_check_(config.tail_check),
      fs(config.fs != nullptr ? *config.fs : fs::Default()),
      scache(SegmentCacheSize) {}

Log::~Log() {
  // The log has no way to report a failed close here; every acknowledged
  // entry has been flushed already.
  if (sfile) (void)sfile->Close();
}

// Creates the log directory and its missing parents. A new directory entry
// becomes durable only when the directory holding it is flushed, so the
// parent of every directory made here is flushed too; otherwise a crash
// could lose the whole log along with its acknowledged entries.
Error Log::makeDir() {
  std::vector<std::string> missing;  // deepest first
  for (std::string p = path;;) {
    Result<fs::DirEntry> st = fs.Stat(p);
    if (st || st.error().Errno() != ENOENT) break;
    missing.push_back(p);
    std::string parent = fs::Dir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (Error err = fs.MkdirAll(path, DirPerms); !err.ok()) return err;
  for (const std::string& d : missing) {
    if (Error err = fs.SyncDir(fs::Dir(d)); !err.ok()) return err;
  }
  return Error();
}

Error Log::load() {
  Result<std::vector<fs::DirEntry>> entries = fs.ReadDir(path);
  if (!entries) return entries.error();
  int startPos = -1, endPos = -1;
  for (const fs::DirEntry& e : *entries) {
    std::optional<ParsedName> name = parseSegmentName(e.name, e.IsDir());
    if (!name) continue;
    int pos = static_cast<int>(segments.size());
    if (name->kind == SegmentKind::Start) {
      startPos = pos;  // the last one in name order wins
    } else if (name->kind == SegmentKind::End && endPos < 0) {
      endPos = pos;  // the first one in name order wins
    }
    auto s = std::make_unique<segment>();
    s->path = fs::Join(path, e.name);
    s->index = name->index;
    segments.push_back(std::move(s));
  }
  if (segments.empty()) return createFirstSegment();
  if (startPos >= 0 || endPos >= 0) {
    if (Error err = recover(startPos, endPos); !err.ok()) return err;
  }
  firstIndex = segments.front()->index;

  segment& last = *segments.back();
  Result<std::unique_ptr<fs::File>> f = fs.OpenWriteOnly(last.path);
  if (!f) return f.error();
  sfile = std::move(*f);
  if (Result<int64_t> end = sfile->SeekEnd(); !end) return end.error();
  if (Error err = loadLastSegment(last); !err.ok()) return err;
  uint64_t n = last.epos.size();
  // A segment whose entries would run past the largest index cannot have
  // been written by a log.
  if (n > 0 && n - 1 > UINT64_MAX - last.index) return ErrCorrupt;
  lastIndex = last.index + n - 1;
  return Error();
}

// A directory without segments becomes a new log with one empty segment for
// index 1. The file and its directory entry are flushed before the log is
// used.
Error Log::createFirstSegment() {
  auto s = std::make_unique<segment>();
  s->index = 1;
  s->path = fs::Join(path, segmentName(1));
  Result<std::unique_ptr<fs::File>> f = fs.Create(s->path, FilePerms);
  if (!f) return f.error();
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  if (Error err = fs.SyncDir(path); !err.ok()) return err;
  segments.push_back(std::move(s));
  firstIndex = 1;
  lastIndex = 0;
  sfile = std::move(*f);
  return Error();
}

// Finishes a switch-over that a ".START" or ".END" file shows was left
// unfinished. Each step leaves a directory from which the next Open resumes
// the same recovery: the obsolete segments are removed and the removals made
// durable before the rename takes the marker away.
Error Log::recover(int startPos, int endPos) {
  if (startPos >= 0) {
    if (endPos >= 0) return ErrCorrupt;
    for (int i = 0; i < startPos; ++i) {
      if (Error err = fs.Remove(segments[i]->path); !err.ok()) return err;
    }
    segments.erase(segments.begin(), segments.begin() + startPos);
    if (startPos > 0) {
      if (Error err = fs.SyncDir(path); !err.ok()) return err;
    }
    segment& s = *segments.front();
    std::string plain = s.path.substr(0, s.path.size() - kStartSuffix.size());
    if (Error err = fs.Rename(s.path, plain); !err.ok()) return err;
    s.path = std::move(plain);
    return fs.SyncDir(path);
  }
  int lastPos = static_cast<int>(segments.size()) - 1;
  for (int i = lastPos; i > endPos; --i) {
    if (Error err = fs.Remove(segments[i]->path); !err.ok()) return err;
  }
  segments.resize(static_cast<size_t>(endPos) + 1);
  if (lastPos > endPos) {
    if (Error err = fs.SyncDir(path); !err.ok()) return err;
  }
  if (segments.size() > 1 && segments[segments.size() - 2]->index == segments.back()->index) {
    // The rename below replaces the older file of the same name.
    segments.erase(segments.end() - 2);
  }
  segment& s = *segments.back();
  std::string plain = s.path.substr(0, s.path.size() - kEndSuffix.size());
  if (Error err = fs.Rename(s.path, plain); !err.ok()) return err;
  s.path = std::move(plain);
  return fs.SyncDir(path);
}

// Reads a whole segment file and measures its entries. On any error the
// segment is left as it was.
Error Log::loadSegmentEntries(segment& s) {
  Result<std::string> data = fs.ReadFile(s.path);
  if (!data) return data.error();
  std::vector<bpos> spans;
  std::string_view rest = *data;
  int64_t pos = 0;
  while (!rest.empty()) {
    Result<int64_t> n = loadNextBinaryEntry(rest);
    if (!n) return n.error();
    spans.push_back(bpos{pos, pos + *n});
    pos += *n;
    rest.remove_prefix(static_cast<size_t>(*n));
  }
  s.ebuf = std::move(*data);
  s.epos = std::move(spans);
  return Error();
}

// Reads the last segment like loadSegmentEntries, and cuts a torn tail
// (see log.h) back to the end of the last whole entry when the log has a
// tail check. The cut is synced before the log is used.
Error Log::loadLastSegment(segment& s) {
  Result<std::string> data = fs.ReadFile(s.path);
  if (!data) return data.error();
  std::vector<bpos> spans;
  std::string_view rest = *data;
  int64_t pos = 0;
  while (!rest.empty()) {
    Result<int64_t> n = loadNextBinaryEntry(rest);
    if (!n) {
      std::string_view prev;
      if (!spans.empty()) {
        const bpos& p = spans.back();
        std::string_view entry = std::string_view(*data).substr(static_cast<size_t>(p.pos),
                                                                static_cast<size_t>(p.end - p.pos));
        uint64_t len = 0;
        prev = entry.substr(decodeUvarint(entry, &len));
      }
      uint64_t prev_index = s.index + spans.size() - 1;
      if (classifyEnd(rest, s.index, !spans.empty(), prev_index, prev, tail_check_) != TailKind::Torn) {
        return n.error();
      }
      if (Error err = sfile->Truncate(pos); !err.ok()) return err;
      if (Error err = sfile->DataSync(); !err.ok()) return err;
      repaired_ = TailRepair{s.path, pos, static_cast<int64_t>(data->size()) - pos};
      data->resize(static_cast<size_t>(pos));
      break;
    }
    spans.push_back(bpos{pos, pos + *n});
    pos += *n;
    rest.remove_prefix(static_cast<size_t>(*n));
  }
  s.ebuf = std::move(*data);
  s.epos = std::move(spans);
  return Error();
}

void Log::pushCache(int position) {
  std::optional<std::pair<int, segment*>> evicted = scache.Put(position, segments[position].get());
  // The last segment never leaves memory: only older segments are cached.
  if (evicted && evicted->second != segments.back().get()) releaseContents(*evicted->second);
}

Error Log::Write(uint64_t index, std::string_view data) {
  platform::PlainWriteLock lock(mu);
  wbatch.Clear();
  wbatch.Write(index, data);
  return writeBatch(wbatch);
}

Error Log::WriteBatch(uint64_t first, std::span<const std::string_view> datas, size_t* appended) {
  platform::PlainWriteLock lock(mu);
  if (appended != nullptr) *appended = 0;
  wbatch.Clear();
  for (size_t i = 0; i < datas.size(); ++i) wbatch.Write(first + i, datas[i]);
  uint64_t before = lastIndex;
  Error err = writeBatch(wbatch);
  // Each flushed part advanced lastIndex; whatever failed was taken back.
  if (appended != nullptr) *appended = static_cast<size_t>(lastIndex - before);
  wbatch.Clear();
  return err;
}

Error Log::writeBatch(Batch& b) {
  if (!broken.ok()) return broken;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    // Index 0 names no entry; it only matches "last + 1" when the index space
    // is used up.
    uint64_t want = lastIndex + 1 + i;
    if (b.entries[i].index != want || want == 0) return ErrOutOfOrder;
  }
  if (b.entries.empty()) return Error();

  segment* s = segments.back().get();
  // Close a segment that is already over the size (loaded from disk so), or
  // one whose rollover did not finish (no append file).
  if (static_cast<int64_t>(s->ebuf.size()) > segmentSize || !sfile) {
    if (Error err = cycle(false); !err.ok()) return err;
    s = segments.back().get();
  }

  // The bytes from mark onwards are not in the file yet.
  size_t mark = s->ebuf.size();
  size_t spans = s->epos.size();
  std::string_view datas = b.datas;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    const batchEntry& e = b.entries[i];
    std::string_view data = datas.substr(0, static_cast<size_t>(e.size));
    datas.remove_prefix(static_cast<size_t>(e.size));
    s->epos.push_back(appendEntry(s->ebuf, data));
    if (static_cast<int64_t>(s->ebuf.size()) < segmentSize) continue;

    // This entry closes the segment: write and flush what is pending in one
    // go, then roll over.
    std::string_view pending = std::string_view(s->ebuf).substr(mark);
    if (Error err = sfile->Write(pending); !err.ok()) return rollback(*s, mark, spans, err);
    if (Error err = sfile->DataSync(); !err.ok()) return rollback(*s, mark, spans, err);
    lastIndex = e.index;
    if (Error err = cycle(true); !err.ok()) {
      // Everything up to this entry is on stable storage and counts. With
      // nothing after it the Write has done its job, and the next Write makes
      // the rollover again; otherwise the rest cannot be appended.
      bool more = i + 1 < b.entries.size();
      b.Clear();
      return more ? err : Error();
    }
    // Usually a fresh, empty segment; the same one when no index is left to
    // begin another, with nothing pending either way.
    s = segments.back().get();
    mark = s->ebuf.size();
    spans = s->epos.size();
  }
  if (s->ebuf.size() > mark) {
    std::string_view pending = std::string_view(s->ebuf).substr(mark);
    if (Error err = sfile->Write(pending); !err.ok()) return rollback(*s, mark, spans, err);
    if (Error err = sfile->DataSync(); !err.ok()) return rollback(*s, mark, spans, err);
    lastIndex = b.entries.back().index;
  }
  b.Clear();
  return Error();
}

// Undoes the unflushed part of a write after `cause` made it fail: memory
// goes back to the mark and the file is cut back to the same length and
// flushed, so the next write does not land behind a partial entry. If the
// file cannot be brought back, later writes are refused.
Error Log::rollback(segment& s, size_t mark, size_t spans, const Error& cause) {
  s.ebuf.resize(mark);
  s.epos.resize(spans);
  Error err = sfile->Truncate(static_cast<int64_t>(mark));
  if (err.ok()) err = sfile->DataSync();
  if (!err.ok()) {
    broken = Error::Wrap(ErrUnusable.Text(), cause, ErrUnusable);
    return broken;
  }
  return cause;
}

// Closes the last segment and begins an empty one for the next index;
// `flushed` tells that the caller has just flushed the closing segment. A
// failure leaves the old segment last; once its file is closed, `sfile` stays
// null and the next Write calls this again.
Error Log::cycle(bool flushed) {
  // No index follows the largest one, so there is nothing to begin (and no
  // write can be accepted any more).
  if (lastIndex == UINT64_MAX) return Error();
  if (sfile) {
    if (!flushed) {
      if (Error err = sfile->DataSync(); !err.ok()) return err;
    }
    Error err = sfile->Close();
    sfile.reset();
    if (!err.ok()) return err;
  }
  auto next = std::make_unique<segment>();
  next->index = lastIndex + 1;
  next->path = fs::Join(path, segmentName(next->index));
  Result<std::unique_ptr<fs::File>> f = fs.Create(next->path, FilePerms);
  if (!f) return f.error();
  // The new file's name must survive a crash before entries go into it.
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  if (Error err = fs.SyncDir(path); !err.ok()) return err;
  // The closed segment takes no more entries: give back the slack its
  // buffers grew while it was appended to (up to about half again its size).
  segment& closed = *segments.back();
  closed.ebuf.shrink_to_fit();
  closed.epos.shrink_to_fit();
  {
    platform::PlainLock lock(cmu);
    pushCache(static_cast<int>(segments.size()) - 1);
  }
  segments.push_back(std::move(next));
  sfile = std::move(*f);
  return Error();
}

Result<std::string> Log::Read(uint64_t index) {
  platform::PlainReadLock lock(mu);
  if (index == 0 || index < firstIndex || index > lastIndex) return ErrNotFound;
  const segment& last = *segments.back();
  // The last segment changes only under the exclusive lock.
  if (index >= last.index) return copyEntry(last, index);
  platform::PlainLock cacheLock(cmu);
  Result<segment*> s = loadSegment(index);
  if (!s) return s.error();
  return copyEntry(**s, index);
}

bpos Log::appendEntry(std::string& dst, std::string_view data) { return appendBinaryEntry(dst, data); }

Result<std::string> Log::copyEntry(const segment& s, uint64_t index) {
  uint64_t off = index - s.index;
  // An index past the segment's entries means the segments leave a gap.
  if (off >= s.epos.size()) return ErrCorrupt;
  const bpos& span = s.epos[off];
  std::string_view entry = std::string_view(s.ebuf).substr(static_cast<size_t>(span.pos),
                                                           static_cast<size_t>(span.end - span.pos));
  uint64_t len = 0;
  size_t n = decodeUvarint(entry, &len);
  if (n == 0 || len > entry.size() - n) return ErrCorrupt;
  return std::string(entry.substr(n, static_cast<size_t>(len)));
}

Result<segment*> Log::loadSegment(uint64_t index) {
  if (index >= segments.back()->index) return segments.back().get();
  // Only the most recently used cache entry is tried; a hit keeps the order.
  segment* hit = nullptr;
  scache.Visit([&](int, segment* s) {
    if (s->index <= index && index - s->index < s->epos.size()) hit = s;
    return false;
  });
  if (hit != nullptr) return hit;
  size_t p = findSegment(index);
  segment& s = *segments[p];
  if (s.epos.empty()) {
    if (Error err = loadSegmentEntries(s); !err.ok()) return err;
  }
  pushCache(static_cast<int>(p));
  return &s;
}

size_t Log::findSegment(uint64_t index) {
  size_t lo = 0, hi = segments.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (index < segments[mid]->index) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

Result<uint64_t> Log::FirstIndex() {
  platform::PlainReadLock lock(mu);
  return lastIndex == 0 ? 0 : firstIndex;
}

bool Log::Unusable() const {
  platform::PlainReadLock lock(mu);
  return !broken.ok();
}

Result<uint64_t> Log::LastIndex() {
  platform::PlainReadLock lock(mu);
  return lastIndex;
}

}  // namespace seglog
