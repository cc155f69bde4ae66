#include "cli/offline_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/posix_file.h"
#include "seglog/log.h"
#include "vantor/message_record.h"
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
        damage_ =
            Damage{s.path, pos_, describeBreak(std::string_view(buf_).substr(static_cast<size_t>(pos_))),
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

std::string LogScan::describeBreak(std::string_view rest) const {
  uint64_t len = 0;
  size_t plen = seglog::decodeUvarint(rest, &len);
  if (plen != 0) {
    return "entry " + u64(next_index_) + " claims " + u64(len) + " bytes but the file holds " +
           u64(rest.size() - plen) + " after its prefix";
  }
  bool short_prefix = rest.size() < seglog::kMaxUvarintLen &&
                      std::all_of(rest.begin(), rest.end(), [](char c) { return (c & 0x80) != 0; });
  return "entry " + u64(next_index_) +
         (short_prefix ? " has a length prefix cut short by the end of the file"
                       : " has a malformed length prefix");
}

seglog::EntryCheck StoredEntryCheck() {
  seglog::EntryCheck check;
  check.is_prefix = [](uint64_t, std::string_view data) { return IsStoredRecordPrefix(data); };
  check.is_entry = [](uint64_t index, std::string_view data) {
    return index <= static_cast<uint64_t>(INT64_MAX) && IsStoredRecordOf(data, static_cast<int64_t>(index));
  };
  return check;
}

LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress) {
  LogReport r;
  r.topic = topic;
  auto add = [&](Damage d) {
    if (r.damage.size() < kMaxDamage) r.damage.push_back(std::move(d));
  };
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) {
    add(Damage{dir, 0, segs.error().Text(), false});
    return r;
  }
  for (const SegmentFile& s : *segs) {
    if (s.kind != seglog::SegmentKind::Plain) r.leftovers.push_back(s.path);
  }
  Result<LogScan> scan = LogScan::Open(dir);
  if (!scan) {
    add(Damage{dir, 0, scan.error().Text(), false});
    return r;
  }
  int64_t reported = 0;
  for (;;) {
    Result<std::optional<Entry>> e = scan->Next();
    if (!e) {
      add(Damage{dir, 0, e.error().Text(), false});
      break;
    }
    if (progress && scan->bytes_read() != reported) {
      reported = scan->bytes_read();
      progress(reported);
    }
    if (!*e) break;
    const Entry& entry = **e;
    if (r.entries == 0) r.first_id = entry.index;
    r.last_id = entry.index;
    ++r.entries;
    Result<Message> m = LoadMessage(entry.data);
    if (!m) {
      add(Damage{entry.file->path, entry.offset,
                 "entry " + u64(entry.index) + " is not a message record: " + m.error().Text(), false});
    } else if (m->ID != static_cast<int64_t>(entry.index)) {
      add(Damage{entry.file->path, entry.offset,
                 "entry " + u64(entry.index) + " holds message ID " + std::to_string(m->ID), false});
    }
  }
  if (scan->damage()) add(*scan->damage());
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
