#include "cli/offline_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/posix_file.h"
#include "seglog/log.h"
#include "broker/message_record.h"
#include "vantor/record.h"

namespace vantor::inspect {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

namespace {

// The most damage lines kept for one log; a log of garbage would give one
// per entry.
constexpr size_t kMaxDamage = 100;

std::string u64(uint64_t v) { return std::to_string(v); }

// What the bytes at the break of a segment are, for a damage line; `index`
// is the index the entry there would have had.
std::string describeBreak(std::string_view rest, uint64_t index) {
  uint64_t len = 0;
  size_t plen = seglog::decodeUvarint(rest, &len);
  if (plen != 0) {
    return "entry " + u64(index) + " claims " + u64(len) + " bytes but the file holds " +
           u64(rest.size() - plen) + " after its prefix";
  }
  bool short_prefix = rest.size() < seglog::kMaxUvarintLen &&
                      std::all_of(rest.begin(), rest.end(), [](char c) { return (c & 0x80) != 0; });
  return "entry " + u64(index) +
         (short_prefix ? " has a length prefix cut short by the end of the file"
                       : " has a malformed length prefix");
}

}  // namespace

Result<std::vector<SegmentFile>> ListSegments(const std::string& dir) {
  fs::FileSystem& f = fs::Default();
  Result<std::vector<fs::DirEntry>> entries = f.ReadDir(dir);
  if (!entries) return entries.error();
  std::vector<SegmentFile> plain, leftover;
  for (const fs::DirEntry& e : *entries) {
    std::optional<seglog::ParsedName> p = seglog::parseSegmentName(e.name, e.IsDir());
    if (!p) continue;
    SegmentFile s{e.name, fs::Join(dir, e.name), p->index, p->kind, 0};
    // Sizes come from reading the file, as Stat reports none; listing stays
    // cheap and a scan fills them in.
    (p->kind == seglog::SegmentKind::Plain ? plain : leftover).push_back(std::move(s));
  }
  // 20-digit names sort as their indexes, and ReadDir lists in byte order.
  plain.insert(plain.end(), leftover.begin(), leftover.end());
  return plain;
}

Result<std::vector<std::string>> ListTopics(const std::string& log_path) {
  Result<std::vector<fs::DirEntry>> entries = fs::Default().ReadDir(log_path);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const fs::DirEntry& e : *entries) {
    if (e.IsDir()) out.push_back(e.name);
  }
  return out;
}

Result<LogScan> LogScan::Open(const std::string& dir, uint64_t from) {
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) return segs.error();
  LogScan scan;
  for (SegmentFile& s : *segs) {
    if (s.kind == seglog::SegmentKind::Plain) scan.segments_.push_back(std::move(s));
  }
  while (scan.seg_ + 1 < scan.segments_.size() && scan.segments_[scan.seg_ + 1].index <= from) ++scan.seg_;
  if (!scan.segments_.empty()) scan.next_index_ = scan.segments_[scan.seg_].index;
  return scan;
}

Result<Bounds> LogBounds(const std::string& dir) {
  Result<LogScan> scan = LogScan::Open(dir, UINT64_MAX);
  if (!scan) return scan.error();
  Bounds b;
  b.segments = scan->segments().size();
  if (b.segments == 0) return b;
  uint64_t last = 0;
  for (;;) {
    Result<std::optional<Entry>> e = scan->Next();
    if (!e) return e.error();
    if (!*e) break;
    last = (*e)->index;
  }
  if (last == 0) {
    // The newest segment is empty: the log ends just before it.
    last = scan->segments().back().index - 1;
  }
  if (last >= scan->segments().front().index) {
    b.first_id = scan->segments().front().index;
    b.last_id = last;
  }
  return b;
}

std::string TerminalEscape(std::string_view s) { return platform::Escaped(s, platform::kTerminalText); }

Result<std::optional<Entry>> LogScan::Next() {
  while (seg_ < segments_.size() && !damage_) {
    SegmentFile& s = segments_[seg_];
    const bool newest = seg_ + 1 == segments_.size();
    if (!loaded_) {
      if (s.index != next_index_) {
        damage_ = Damage{
            s.path, 0,
            "segment starts at index " + u64(s.index) + " where index " + u64(next_index_) + " was due",
            false};
        break;
      }
      Result<std::string> data = fs::Default().ReadFile(s.path);
      if (!data) return data.error();
      buf_ = std::move(*data);
      s.size = static_cast<int64_t>(buf_.size());
      bytes_read_ += s.size;
      pos_ = 0;
      loaded_ = true;
      // Only the newest segment can end in a tear, as only it is appended
      // to; it is judged by the rule the broker's open applies.
      seglog::TailScan tail =
          seglog::ScanSegment(buf_, s.index, newest ? StoredEntryCheck() : seglog::EntryCheck{});
      whole_end_ = tail.whole_end;
      tail_ = tail.kind;
    }
    if (pos_ == whole_end_) {
      if (tail_ != seglog::TailKind::Clean) {
        damage_ = Damage{s.path, pos_,
                         describeBreak(std::string_view(buf_).substr(static_cast<size_t>(pos_)), next_index_),
                         tail_ == seglog::TailKind::Torn};
        break;
      }
      ++seg_;
      loaded_ = false;
      continue;
    }
    std::string_view rest = std::string_view(buf_).substr(static_cast<size_t>(pos_));
    uint64_t len = 0;
    size_t plen = seglog::decodeUvarint(rest, &len);
    Entry e;
    e.index = next_index_++;
    e.file = &s;
    e.offset = pos_;
    e.data = rest.substr(plen, static_cast<size_t>(len));
    pos_ += static_cast<int64_t>(plen + len);
    return std::optional<Entry>(e);
  }
  return std::optional<Entry>();
}

seglog::EntryCheck StoredEntryCheck() {
  seglog::EntryCheck check;
  check.is_prefix = [](uint64_t, std::string_view data) { return IsStoredRecordPrefix(data); };
  check.is_entry = [](uint64_t index, std::string_view data) {
    return index <= static_cast<uint64_t>(INT64_MAX) && IsStoredRecordOf(data, static_cast<int64_t>(index));
  };
  return check;
}

namespace {

// What the check of one segment found.
struct SegmentResult {
  Error error;           // the segment could not be read; nothing else is set
  uint64_t entries = 0;  // whole entries, up to a break
  // Damage of single entries, then the break's, if any (`broken`): bytes
  // that do not parse as an entry, after which nothing is read.
  std::vector<Damage> damage;
  bool broken = false;
  int64_t bytes = 0;  // read from the file
};

void addDamage(std::vector<Damage>& to, Damage d) {
  if (to.size() < kMaxDamage) to.push_back(std::move(d));
}

// Checks the entry of `index` at `offset` of `s` as a stored record of its
// own index.
void checkEntry(const SegmentFile& s, uint64_t index, int64_t offset, std::string_view data,
                std::vector<Damage>& damage) {
  int64_t id = 0;
  if (Error err = CheckStoredRecord(data, &id); !err.ok()) {
    addDamage(damage, Damage{s.path, offset,
                             "entry " + u64(index) + " is not a message record: " + err.Text(), false});
  } else if (id != static_cast<int64_t>(index)) {
    addDamage(damage, Damage{s.path, offset,
                             "entry " + u64(index) + " holds message ID " + std::to_string(id), false});
  }
}

// Checks a segment read whole, its end judged as the broker's open judges
// it (only the newest segment can end in a tear). The path for a segment
// whose entries do not run cleanly to its end.
SegmentResult checkWholeSegment(const SegmentFile& s, bool newest) {
  SegmentResult r;
  Result<std::string> data = fs::Default().ReadFile(s.path);
  if (!data) {
    r.error = data.error();
    return r;
  }
  std::string_view bytes = *data;
  r.bytes = static_cast<int64_t>(bytes.size());
  seglog::TailScan tail =
      seglog::ScanSegment(bytes, s.index, newest ? StoredEntryCheck() : seglog::EntryCheck{});
  int64_t pos = 0;
  while (pos < tail.whole_end) {
    std::string_view rest = bytes.substr(static_cast<size_t>(pos));
    uint64_t len = 0;
    size_t plen = seglog::decodeUvarint(rest, &len);
    checkEntry(s, s.index + r.entries, pos, rest.substr(plen, static_cast<size_t>(len)), r.damage);
    ++r.entries;
    pos += static_cast<int64_t>(plen + len);
  }
  if (tail.kind != seglog::TailKind::Clean) {
    addDamage(r.damage,
              Damage{s.path, pos, describeBreak(bytes.substr(static_cast<size_t>(pos)), s.index + r.entries),
                     tail.kind == seglog::TailKind::Torn});
    r.broken = true;
  }
  return r;
}

// Checks a segment read in blocks through `buf`, entry by entry, as far as
// the file (its size when opened) holds whole entries. Sets `*whole` and
// gives up at the first bytes that do not parse as an entry, for
// checkWholeSegment to judge.
SegmentResult checkSegmentInBlocks(const SegmentFile& s, size_t block, std::vector<char>& buf, bool* whole) {
  SegmentResult r;
  *whole = false;
  int fd = fs::RetryEintr([&] { return ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    r.error = Error::Sys("open", s.path, errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    *whole = true;
    return r;
  }
  int64_t size = st.st_size;
  if (buf.size() < block) buf.resize(block);
  int64_t read_to = 0;    // file offset just past the buffered bytes
  size_t lo = 0, hi = 0;  // the unparsed bytes are buf[lo, hi)
  // Buffers at least `need` bytes from buf[lo] on, or all the file has.
  auto fill = [&](size_t need) -> Error {
    if (hi - lo >= need) return Error();
    if (lo > 0) {
      std::memmove(buf.data(), buf.data() + lo, hi - lo);
      hi -= lo;
      lo = 0;
    }
    if (need > buf.size()) buf.resize(need);
    while (hi < need && read_to < size) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size() - hi), size - read_to));
      ssize_t n = fs::RetryEintr([&] { return ::pread(fd, buf.data() + hi, want, read_to); });
      if (n < 0) return Error::Sys("read", s.path, errno);
      if (n == 0) {
        size = read_to;  // the file shrank: it ends here
        break;
      }
      hi += static_cast<size_t>(n);
      read_to += n;
    }
    return Error();
  };
  int64_t pos = 0;  // file offset of buf[lo]
  for (;;) {
    if (Error err = fill(seglog::kMaxUvarintLen); !err.ok()) {
      r = SegmentResult{};
      r.error = err;
      break;
    }
    if (lo == hi) break;  // every byte belongs to a whole entry
    uint64_t len = 0;
    std::string_view head(buf.data() + lo, std::min(hi - lo, seglog::kMaxUvarintLen));
    size_t plen = seglog::decodeUvarint(head, &len);
    if (plen == 0 || len > static_cast<uint64_t>(size - pos) - plen) {
      *whole = true;
      break;
    }
    size_t entry = plen + static_cast<size_t>(len);
    if (Error err = fill(entry); !err.ok()) {
      r = SegmentResult{};
      r.error = err;
      break;
    }
    if (hi - lo < entry) {  // the file shrank under the read
      *whole = true;
      break;
    }
    checkEntry(s, s.index + r.entries, pos,
               std::string_view(buf.data() + lo + plen, static_cast<size_t>(len)), r.damage);
    ++r.entries;
    lo += entry;
    pos += static_cast<int64_t>(entry);
  }
  ::close(fd);
  r.bytes = read_to;
  return r;
}

SegmentResult checkSegment(const SegmentFile& s, bool newest, size_t block, std::vector<char>& buf) {
  bool whole = false;
  SegmentResult r = checkSegmentInBlocks(s, block, buf, &whole);
  return whole ? checkWholeSegment(s, newest) : r;
}

}  // namespace

LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress) {
  return VerifyLog(dir, topic, progress, VerifyTuning{});
}

LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress, const VerifyTuning& tuning) {
  const size_t block = std::max<size_t>(tuning.block_bytes, 1);
  LogReport r;
  r.topic = topic;
  Result<std::vector<SegmentFile>> listed = ListSegments(dir);
  if (!listed) {
    addDamage(r.damage, Damage{dir, 0, listed.error().Text(), false});
    return r;
  }
  std::vector<SegmentFile> segs;
  for (SegmentFile& s : *listed) {
    if (s.kind == seglog::SegmentKind::Plain) {
      segs.push_back(std::move(s));
    } else {
      r.leftovers.push_back(s.path);
    }
  }
  if (segs.empty()) return r;

  // Segments are checked in parallel, each on its own, and their results
  // taken in index order: a gap between segments or a break inside one
  // ends the log's check there, as a reader of the log would stop.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<SegmentResult>> results;
    int64_t bytes = 0;
    bool stop = false;
  } sh;
  sh.results.resize(segs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<char> buf;
    for (;;) {
      size_t k = next.fetch_add(1);
      if (k >= segs.size()) return;
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        if (sh.stop) return;
      }
      SegmentResult res = checkSegment(segs[k], k + 1 == segs.size(), block, buf);
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        sh.bytes += res.bytes;
        sh.results[k] = std::move(res);
      }
      sh.cv.notify_all();
    }
  };
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t nthreads = std::min<size_t>({segs.size(), hw, std::max(tuning.max_threads, 1u)});
  std::vector<std::thread> threads;
  if (nthreads > 1) {
    for (size_t i = 0; i < nthreads; ++i) threads.emplace_back(work);
  }

  uint64_t next_index = segs.front().index;
  int64_t reported = 0;
  std::vector<char> buf;
  for (size_t k = 0; k < segs.size(); ++k) {
    const SegmentFile& s = segs[k];
    if (s.index != next_index) {
      addDamage(r.damage, Damage{s.path, 0,
                                 "segment starts at index " + u64(s.index) + " where index " +
                                     u64(next_index) + " was due",
                                 false});
      break;
    }
    SegmentResult res;
    if (threads.empty()) {
      res = checkSegment(s, k + 1 == segs.size(), block, buf);
      reported += res.bytes;
      if (progress) progress(reported);
    } else {
      std::unique_lock<std::mutex> lock(sh.mu);
      for (;;) {
        if (progress && sh.bytes != reported) {
          reported = sh.bytes;
          lock.unlock();
          progress(reported);
          lock.lock();
          continue;
        }
        if (sh.results[k]) break;
        sh.cv.wait(lock);
      }
      res = std::move(*sh.results[k]);
      sh.results[k].reset();
    }
    if (!res.error.ok()) {
      addDamage(r.damage, Damage{dir, 0, res.error.Text(), false});
      break;
    }
    if (res.entries > 0) {
      if (r.entries == 0) r.first_id = s.index;
      r.last_id = s.index + res.entries - 1;
      r.entries += res.entries;
    }
    for (Damage& d : res.damage) addDamage(r.damage, std::move(d));
    if (res.broken) break;
    next_index = s.index + res.entries;
  }
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    sh.stop = true;
  }
  for (std::thread& t : threads) t.join();
  return r;
}

Result<std::optional<Cut>> PlanCut(const std::string& dir) {
  LogReport r = VerifyLog(dir, dir);
  if (!r.leftovers.empty()) {
    return Error::New("leftover rollover file " + r.leftovers.front() +
                      ": a broker recovers it when it opens the log");
  }
  const Damage* tear = nullptr;
  for (const Damage& d : r.damage) {
    if (!d.torn_tail) {
      return Error::New(d.file + " at byte " + std::to_string(d.offset) + ": " + d.what +
                        "; only a torn final entry can be cut");
    }
    tear = &d;
  }
  if (tear == nullptr) return std::optional<Cut>();
  Result<std::string> data = fs::Default().ReadFile(tear->file);
  if (!data) return data.error();
  return std::optional<Cut>(Cut{tear->file, tear->offset, static_cast<int64_t>(data->size()) - tear->offset});
}

Error ApplyCut(const Cut& cut) {
  Result<std::unique_ptr<fs::File>> f = fs::Default().OpenWriteOnly(cut.file);
  if (!f) return f.error();
  if (Error err = (*f)->Truncate(cut.offset); !err.ok()) return err;
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  return (*f)->Close();
}

Result<std::unique_ptr<LogPathLock>> LogPathLock::Take(const std::string& log_path) {
  int fd = fs::RetryEintr([&] { return ::open(log_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::Sys("open", log_path, errno);
  if (fs::RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error::New("log path " + log_path + " is in use by another broker");
    return Error::Sys("flock", log_path, e);
  }
  return std::unique_ptr<LogPathLock>(new LogPathLock(fd));
}

LogPathLock::~LogPathLock() { ::close(fd_); }

}  // namespace vantor::inspect
