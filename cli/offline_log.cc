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

#include "broker/ack_state.h"
#include "broker/message_record.h"
#include "broker/position.h"
#include "broker/time_index.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/posix_file.h"
#include "seglog/log.h"
#include "seglog/segment_index.h"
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

// What the bytes at the break of a segment are, for a damage line: `head`
// is their first bytes (up to a length prefix's worth), `rest` how many
// there are to the end of the file, `index` the index the entry there
// would have had.
std::string describeBreak(std::string_view head, int64_t rest, uint64_t index) {
  uint64_t len = 0;
  size_t plen = seglog::decodeUvarint(head, &len);
  if (plen != 0) {
    return "entry " + u64(index) + " claims " + u64(len) + " bytes but the file holds " +
           u64(static_cast<uint64_t>(rest) - plen) + " after its prefix";
  }
  bool short_prefix = rest < static_cast<int64_t>(seglog::kMaxUvarintLen) &&
                      std::all_of(head.begin(), head.end(), [](char c) { return (c & 0x80) != 0; });
  return "entry " + u64(index) +
         (short_prefix ? " has a length prefix cut short by the end of the file"
                       : " has a malformed length prefix");
}

// The most bytes after the last whole entry of a newest segment that can
// be a torn tail; the log's open judges more as damage unread.
constexpr int64_t kMaxTornBytes = int64_t{256} << 20;

}  // namespace

Result<Dir> Dir::Open(const std::string& path) {
  int fd = fs::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOTDIR) return Error::New(path + ": not a directory");
    return Error::Sys("open", path, errno);
  }
  return Dir(std::shared_ptr<const int>(new int(fd),
                                        [](const int* p) {
                                          ::close(*p);
                                          delete p;
                                        }),
             path);
}

Result<Dir> Dir::Sub(const std::string& name) const {
  const std::string path = fs::Join(path_, name);
  int fd = fs::RetryEintr([&] {
    return ::openat(*fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(*fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Error::New(path +
                        (S_ISLNK(st.st_mode) ? ": a symbolic link, not a directory" : ": not a directory"));
    }
    return Error::Sys("open", path, e);
  }
  return Dir(std::shared_ptr<const int>(new int(fd),
                                        [](const int* p) {
                                          ::close(*p);
                                          delete p;
                                        }),
             path);
}

Result<std::vector<fs::DirEntry>> Dir::List() const {
  // ReadDirFd takes over the descriptor it is given, so it gets its own,
  // open on the same directory (a dup would share the read position).
  int fd = fs::RetryEintr([&] { return ::openat(*fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::Sys("open", path_, errno);
  return fs::ReadDirFd(fd, path_);
}

Result<std::vector<SegmentFile>> ListSegments(const Dir& dir) {
  Result<std::vector<fs::DirEntry>> entries = dir.List();
  if (!entries) return entries.error();
  std::vector<SegmentFile> plain, leftover;
  for (const fs::DirEntry& e : *entries) {
    std::optional<seglog::ParsedName> p = seglog::parseSegmentName(e.name, e.IsDir());
    if (!p) continue;
    SegmentFile s{e.name, fs::Join(dir.path(), e.name), p->index, p->kind, 0};
    // Sizes come from opening the file; listing stays cheap and a scan
    // fills them in.
    (p->kind == seglog::SegmentKind::Plain ? plain : leftover).push_back(std::move(s));
  }
  // 20-digit names sort as their indexes, and the listing is in byte order.
  plain.insert(plain.end(), leftover.begin(), leftover.end());
  return plain;
}

Result<std::vector<SegmentFile>> ListSegments(const std::string& dir) {
  Result<Dir> d = Dir::Open(dir);
  if (!d) return d.error();
  return ListSegments(*d);
}

Result<std::unique_ptr<fs::File>> OpenSegment(const Dir& dir, const SegmentFile& s, bool writable,
                                              int64_t* size) {
  Result<std::unique_ptr<fs::File>> f = fs::OpenRegularAt(dir.fd(), s.name.c_str(), s.path, writable);
  if (!f) return f.error();
  Result<fs::FileInfo> info = (*f)->Info();
  if (!info) return info.error();
  if (info->size > seglog::MaxSegmentFileSize) {
    return Error::New("open " + s.path + ": segment file too large to load: " + std::to_string(info->size) +
                      " bytes (at most " + std::to_string(seglog::MaxSegmentFileSize) + ")");
  }
  *size = info->size;
  return f;
}

Result<TopicListing> ListTopicDirs(const Dir& log_path) {
  Result<std::vector<fs::DirEntry>> entries = log_path.List();
  if (!entries) return entries.error();
  TopicListing out;
  for (const fs::DirEntry& e : *entries) {
    if (e.IsDir()) {
      out.topics.push_back(e.name);
    } else if (e.type == fs::FileType::Symlink) {
      out.linked.push_back(e.name);
    }
  }
  return out;
}

namespace {

bool sideFile(std::string_view name) {
  auto ends = [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); };
  if (name == kSegmentTimesName || name == kSegmentTimesTempName) return true;
  for (std::string_view suffix : {kPositionSuffix, kAckStateSuffix}) {
    if (ends(suffix)) return true;
    if (name.ends_with(kPositionTempSuffix) && ends(std::string(suffix) + std::string(kPositionTempSuffix)))
      return true;
  }
  for (std::string_view suffix : {seglog::kIndexSuffix, seglog::kIndexTempSuffix}) {
    if (!ends(suffix)) continue;
    std::optional<seglog::ParsedName> p =
        seglog::parseSegmentName(name.substr(0, name.size() - suffix.size()), false);
    if (p && p->kind == seglog::SegmentKind::Plain) return true;
  }
  return false;
}

}  // namespace

Result<LogPathCheck> CheckLogPath(const Dir& log_path) {
  Result<TopicListing> listing = ListTopicDirs(log_path);
  if (!listing) return listing.error();
  LogPathCheck out;
  out.linked = std::move(listing->linked);
  for (std::string& t : listing->topics) {
    Result<Dir> dir = log_path.Sub(t);
    if (!dir) return dir.error();
    Result<std::vector<fs::DirEntry>> entries = dir->List();
    if (!entries) return entries.error();
    bool segment = false, side = false;
    for (const fs::DirEntry& e : *entries) {
      segment = segment || seglog::parseSegmentName(e.name, e.IsDir()).has_value();
      side = side || (e.type == fs::FileType::Regular && sideFile(e.name));
    }
    if (segment || entries->empty()) {
      out.topics.push_back(std::move(t));
    } else if (side) {
      out.leftovers.push_back(std::move(t));
    } else {
      out.foreign.push_back(std::move(t));
    }
  }
  return out;
}

Result<std::vector<std::string>> ListTopics(const std::string& log_path) {
  Result<Dir> d = Dir::Open(log_path);
  if (!d) return d.error();
  Result<TopicListing> l = ListTopicDirs(*d);
  if (!l) return l.error();
  return std::move(l->topics);
}

namespace {

// Reads the whole entries of one open segment in blocks, from its start:
// the unparsed bytes are buf[lo, hi), which begin at file offset pos().
// Memory stays within the block size or the largest entry, whichever is
// larger; no entry larger than the file is believed.
class EntryReader {
 public:
  EntryReader(fs::File& f, int64_t size, size_t block, std::vector<char>& buf)
      : f_(f), size_(size), block_(std::max<size_t>(block, 1)), buf_(buf) {}

  // The next whole entry, or false where whole entries end: at the end of
  // the file when pos() == size(), else at bytes that do not parse as one.
  // `data` stays valid until the next call.
  Result<bool> Next(int64_t* offset, std::string_view* data) {
    if (Error err = fill(seglog::kMaxUvarintLen); !err.ok()) return err;
    if (lo_ == hi_) return false;
    uint64_t len = 0;
    std::string_view head(buf_.data() + lo_, std::min(hi_ - lo_, seglog::kMaxUvarintLen));
    size_t plen = seglog::decodeUvarint(head, &len);
    if (plen == 0 || len > static_cast<uint64_t>(size_ - pos_) - plen) return false;
    size_t entry = plen + static_cast<size_t>(len);
    if (Error err = fill(entry); !err.ok()) return err;
    if (hi_ - lo_ < entry) return false;  // the file shrank under the read
    *offset = pos_;
    *data = std::string_view(buf_.data() + lo_ + plen, static_cast<size_t>(len));
    lo_ += entry;
    pos_ += static_cast<int64_t>(entry);
    return true;
  }

  // Steps over the zero bytes from pos() on, each an empty entry, at most
  // `most` of them, and says how many there were. A file of zeros (a sparse
  // one reads as zeros) is walked at the speed of reading it.
  Result<uint64_t> SkipZeros(uint64_t most) {
    uint64_t n = 0;
    while (n < most) {
      if (Error err = fill(1); !err.ok()) return err;
      if (lo_ == hi_) break;
      size_t run = 0;
      const size_t avail = static_cast<size_t>(std::min<uint64_t>(hi_ - lo_, most - n));
      while (run < avail && buf_[lo_ + run] == 0) ++run;
      lo_ += run;
      pos_ += static_cast<int64_t>(run);
      n += run;
      if (run < avail) break;
    }
    return n;
  }

  int64_t pos() const { return pos_; }
  int64_t size() const { return size_; }
  int64_t BytesRead() const { return read_to_; }

 private:
  // Buffers at least `need` bytes from buf[lo] on, or all the file has.
  Error fill(size_t need) {
    if (hi_ - lo_ >= need) return Error();
    if (lo_ > 0) {
      std::memmove(buf_.data(), buf_.data() + lo_, hi_ - lo_);
      hi_ -= lo_;
      lo_ = 0;
    }
    const size_t want_cap = std::max(need, block_);
    if (buf_.size() < want_cap) buf_.resize(want_cap);
    while (hi_ < need && read_to_ < size_) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_.size() - hi_), size_ - read_to_));
      Result<size_t> n = f_.ReadAt(read_to_, buf_.data() + hi_, want);
      if (!n) return n.error();
      if (*n == 0) {
        size_ = read_to_;  // the file shrank: it ends here
        break;
      }
      hi_ += *n;
      read_to_ += static_cast<int64_t>(*n);
    }
    return Error();
  }

  fs::File& f_;
  int64_t size_;
  const size_t block_;
  std::vector<char>& buf_;
  int64_t read_to_ = 0;     // file offset just past the buffered bytes
  size_t lo_ = 0, hi_ = 0;  // the unparsed bytes
  int64_t pos_ = 0;         // file offset of buf[lo]
};

// What the bytes of a segment from `end` (where its whole entries end) to
// the end of the file are, judged as a log's open judges them: in the
// newest segment, a torn final entry when the log's tail check says so;
// anything else is damage. `prev_off` is where the last whole entry
// begins (-1: none). Sets `*head` to the first bytes there and `*rest` to
// their count, for the damage line.
Result<seglog::TailKind> judgeEnd(fs::File& f, int64_t size, int64_t end, uint64_t first_index,
                                  uint64_t entries, int64_t prev_off, bool newest, std::string* head,
                                  int64_t* rest_size) {
  *rest_size = size - end;
  head->assign(static_cast<size_t>(std::min<int64_t>(*rest_size, seglog::kMaxUvarintLen)), '\0');
  Result<size_t> got = f.ReadAt(end, head->data(), head->size());
  if (!got) return got.error();
  head->resize(*got);
  if (!newest || *rest_size > kMaxTornBytes) return seglog::TailKind::Damaged;
  std::string rest(static_cast<size_t>(*rest_size), '\0');
  got = f.ReadAt(end, rest.data(), rest.size());
  if (!got) return got.error();
  rest.resize(*got);
  std::string prev;
  if (prev_off >= 0) {
    prev.resize(static_cast<size_t>(end - prev_off));
    got = f.ReadAt(prev_off, prev.data(), prev.size());
    if (!got) return got.error();
    prev.resize(*got);
    uint64_t len = 0;
    prev.erase(0, seglog::decodeUvarint(prev, &len));
  }
  return seglog::classifyEnd(rest, first_index, prev_off >= 0, first_index + entries - 1, prev,
                             StoredEntryCheck());
}

}  // namespace

class LogScan::Reader {
 public:
  Reader(std::unique_ptr<fs::File> f, int64_t size)
      : file(std::move(f)), entries(*file, size, kScanBlock, buf) {}
  static constexpr size_t kScanBlock = size_t{1} << 20;
  std::unique_ptr<fs::File> file;
  std::vector<char> buf;
  EntryReader entries;
  int64_t prev_off = -1;
  uint64_t count = 0;
};

LogScan::LogScan(Dir dir) : dir_(std::move(dir)) {}
LogScan::LogScan(LogScan&&) noexcept = default;
LogScan& LogScan::operator=(LogScan&&) noexcept = default;
LogScan::~LogScan() = default;

Result<LogScan> LogScan::Open(const Dir& dir, uint64_t from) {
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) return segs.error();
  LogScan scan(dir);
  for (SegmentFile& s : *segs) {
    if (s.kind == seglog::SegmentKind::Plain) scan.segments_.push_back(std::move(s));
  }
  while (scan.seg_ + 1 < scan.segments_.size() && scan.segments_[scan.seg_ + 1].index <= from) ++scan.seg_;
  if (!scan.segments_.empty()) scan.next_index_ = scan.segments_[scan.seg_].index;
  return scan;
}

Result<LogScan> LogScan::Open(const std::string& dir, uint64_t from) {
  Result<Dir> d = Dir::Open(dir);
  if (!d) return d.error();
  return Open(*d, from);
}

Result<Bounds> LogBounds(const Dir& dir) {
  Result<LogScan> scan = LogScan::Open(dir, UINT64_MAX);
  if (!scan) return scan.error();
  Bounds b;
  b.segments = scan->segments().size();
  if (b.segments == 0) return b;
  uint64_t last = 0;
  for (;;) {
    Result<std::optional<Entry>> e = scan->Next();
    if (!e) return e.error();
    if (!*e || (*e)->data.empty()) break;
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
    if (!reader_) {
      if (s.index != next_index_) {
        damage_ = Damage{
            s.path, 0,
            "segment starts at index " + u64(s.index) + " where index " + u64(next_index_) + " was due",
            false};
        break;
      }
      int64_t size = 0;
      Result<std::unique_ptr<fs::File>> f = OpenSegment(dir_, s, false, &size);
      if (!f) return f.error();
      s.size = size;
      bytes_read_ += size;
      reader_ = std::make_unique<Reader>(std::move(*f), size);
    }
    Entry e;
    Result<bool> got = reader_->entries.Next(&e.offset, &e.data);
    if (!got) return got.error();
    if (*got) {
      e.index = next_index_++;
      e.file = &s;
      reader_->prev_off = e.offset;
      ++reader_->count;
      return std::optional<Entry>(e);
    }
    const int64_t end = reader_->entries.pos();
    if (end == reader_->entries.size()) {
      ++seg_;
      reader_.reset();
      continue;
    }
    // Only the newest segment can end in a tear, as only it is appended
    // to; it is judged by the rule the broker's open applies.
    std::string head;
    int64_t rest = 0;
    Result<seglog::TailKind> kind = judgeEnd(*reader_->file, reader_->entries.size(), end, s.index,
                                             reader_->count, reader_->prev_off, newest, &head, &rest);
    if (!kind) return kind.error();
    damage_ = Damage{s.path, end, describeBreak(head, rest, next_index_), *kind == seglog::TailKind::Torn};
    break;
  }
  return std::optional<Entry>();
}

seglog::EntryCheck StoredEntryCheck() {
  seglog::EntryCheck check;
  // The partial record must be one of the next index, as far as it goes.
  check.is_prefix = [](uint64_t index, std::string_view data) {
    return index <= static_cast<uint64_t>(INT64_MAX) &&
           IsStoredRecordPrefixOf(data, static_cast<int64_t>(index));
  };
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

// What is checked of each entry besides its being a stored record of its
// own index (and its checksum, when it carries one).
struct EntryRules {
  bool deep = false;
  std::string topic;
};

// The deeper look at a record without a checksum, where nothing else would
// tell a damaged key, count or length that still decodes: the record is
// exactly what the writer makes of the message it holds, and names its log's
// topic. Empty when it passes.
std::string deepCheck(std::string_view data, const std::string& topic) {
  if (data.size() >= record::kChecksumSize &&
      data.substr(data.size() - record::kChecksumSize, record::kChecksumTrailer.size()) ==
          record::kChecksumTrailer) {
    return std::string();  // the checksum, already checked, covers it all
  }
  Result<Message> m = LoadMessage(data);
  if (!m) return std::string();  // reported as not a record already
  if (m->Topic && m->Topic->Name != topic) {
    return "names topic \"" + TerminalEscape(m->Topic->Name) + "\", not its log's";
  }
  Result<std::string> again = EncodeRecord(*m, false);
  if (!again || *again != data) {
    return "is not laid out as the writer lays out the message it decodes to (a key, count or length may be "
           "damaged)";
  }
  return std::string();
}

// Checks the entry of `index` at `offset` of `s` as a stored record of its
// own index.
void checkEntry(const SegmentFile& s, uint64_t index, int64_t offset, std::string_view data,
                const EntryRules& rules, std::vector<Damage>& damage) {
  if (damage.size() >= kMaxDamage) return;  // nothing more would be kept
  int64_t id = 0;
  if (Error err = CheckStoredRecord(data, &id); !err.ok()) {
    addDamage(damage, Damage{s.path, offset,
                             "entry " + u64(index) + " is not a message record: " + err.Text(), false});
  } else if (id != static_cast<int64_t>(index)) {
    addDamage(damage, Damage{s.path, offset,
                             "entry " + u64(index) + " holds message ID " + std::to_string(id), false});
  } else if (rules.deep) {
    if (std::string what = deepCheck(data, rules.topic); !what.empty()) {
      addDamage(damage, Damage{s.path, offset, "entry " + u64(index) + " " + what, false});
    }
  }
}

// Checks segment `s` of `dir` entry by entry, read in blocks of `block`
// bytes through `buf`, and judges its end as the broker's open judges it
// (only the newest segment can end in a tear).
SegmentResult checkSegment(const Dir& dir, const SegmentFile& s, bool newest, size_t block,
                           std::vector<char>& buf, const EntryRules& rules) {
  SegmentResult r;
  int64_t size = 0;
  Result<std::unique_ptr<fs::File>> f = OpenSegment(dir, s, false, &size);
  if (!f) {
    r.error = f.error();
    return r;
  }
  EntryReader reader(**f, size, block, buf);
  int64_t prev_off = -1;
  auto failed = [&](const Error& err) {
    SegmentResult e;
    e.error = err;
    e.bytes = reader.BytesRead();
    return e;
  };
  for (;;) {
    if (r.damage.size() >= kMaxDamage) {
      // Nothing more of this segment can be reported, so a run of empty
      // entries (zeros) is only counted.
      Result<uint64_t> zeros = reader.SkipZeros(UINT64_MAX);
      if (!zeros) return failed(zeros.error());
      if (*zeros > 0) {
        r.entries += *zeros;
        prev_off = reader.pos() - 1;
      }
    }
    int64_t offset = 0;
    std::string_view data;
    Result<bool> got = reader.Next(&offset, &data);
    if (!got) return failed(got.error());
    if (!*got) break;
    checkEntry(s, s.index + r.entries, offset, data, rules, r.damage);
    ++r.entries;
    prev_off = offset;
  }
  r.bytes = reader.BytesRead();
  const int64_t end = reader.pos();
  if (end == reader.size()) return r;
  std::string head;
  int64_t rest = 0;
  Result<seglog::TailKind> kind =
      judgeEnd(**f, reader.size(), end, s.index, r.entries, prev_off, newest, &head, &rest);
  if (!kind) return failed(kind.error());
  addDamage(r.damage, Damage{s.path, end, describeBreak(head, rest, s.index + r.entries),
                             *kind == seglog::TailKind::Torn});
  r.broken = true;
  return r;
}

}  // namespace

LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress) {
  return VerifyLog(dir, topic, progress, VerifyTuning{});
}

LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress, const VerifyTuning& tuning) {
  Result<Dir> d = Dir::Open(dir);
  if (!d) {
    LogReport r;
    r.topic = topic;
    addDamage(r.damage, Damage{dir, 0, d.error().Text(), false});
    return r;
  }
  return VerifyLog(*d, topic, progress, tuning);
}

LogReport VerifyLog(const Dir& topic_dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress, const VerifyTuning& tuning) {
  const size_t block = std::max<size_t>(tuning.block_bytes, 1);
  const EntryRules rules{tuning.deep, topic};
  const std::string& dir = topic_dir.path();
  LogReport r;
  r.topic = topic;
  Result<std::vector<SegmentFile>> listed = ListSegments(topic_dir);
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
      SegmentResult res = checkSegment(topic_dir, segs[k], k + 1 == segs.size(), block, buf, rules);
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
      res = checkSegment(topic_dir, s, k + 1 == segs.size(), block, buf, rules);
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

Result<std::optional<Cut>> PlanCut(const Dir& dir) {
  LogReport r = VerifyLog(dir, dir.path(), nullptr);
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
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) return segs.error();
  for (const SegmentFile& s : *segs) {
    if (s.path != tear->file) continue;
    int64_t size = 0;
    Result<std::unique_ptr<fs::File>> f = OpenSegment(dir, s, false, &size);
    if (!f) return f.error();
    return std::optional<Cut>(Cut{s.path, s.name, tear->offset, size - tear->offset});
  }
  return Error::New(tear->file + ": gone since it was checked");
}

Error ApplyCut(const Dir& dir, const Cut& cut) {
  SegmentFile s;
  s.name = cut.name;
  s.path = cut.file;
  int64_t size = 0;
  Result<std::unique_ptr<fs::File>> f = OpenSegment(dir, s, true, &size);
  if (!f) return f.error();
  if (size != cut.offset + cut.bytes) {
    return Error::New(cut.file + ": changed since it was checked (" + std::to_string(size) + " bytes, not " +
                      std::to_string(cut.offset + cut.bytes) + "); nothing cut");
  }
  if (Error err = (*f)->Truncate(cut.offset); !err.ok()) return err;
  if (Error err = (*f)->Sync(); !err.ok()) return err;
  return (*f)->Close();
}

Result<std::unique_ptr<LogPathLock>> LogPathLock::Take(const Dir& log_path) {
  const std::string& path = log_path.path();
  int fd = fs::RetryEintr([&] { return ::openat(log_path.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::Sys("open", path, errno);
  if (fs::RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Error::New("log path " + path + " is in use by another broker");
    return Error::Sys("flock", path, e);
  }
  return std::unique_ptr<LogPathLock>(new LogPathLock(fd));
}

LogPathLock::~LogPathLock() { ::close(fd_); }

}  // namespace vantor::inspect
