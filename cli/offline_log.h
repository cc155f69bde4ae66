// Offline inspection of topic logs, for the command-line tool: list the
// segments of a log, walk its entries with their file and byte offset, check
// a whole log, and plan and apply the cut of a torn final entry.
//
// Everything here but ApplyCut only reads: nothing is created, no leftover
// rollover file (.START, .END) is recovered or removed, nothing is cut.
//
// Files are reached as a broker reaches them, so that a hostile log path can
// neither lead the tool outside it nor stop it: a directory is held open and
// its entries are opened from it by name (never by a path built from names),
// no symbolic link below the directory named by the caller is followed, a
// segment must be a regular file (a FIFO or device is refused before any
// byte is read, without waiting for it) of at most MaxSegmentFileSize bytes,
// and segments are read in bounded blocks, never whole.
//
// Thread-safety: plain functions over their arguments; a LogScan is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "seglog/log.h"
#include "seglog/segment.h"

namespace vantor::inspect {

// The check a broker's open uses to tell a torn final entry from damage:
// the torn bytes are a proper prefix of a stored record of the next index,
// and the entry before them is the stored record of its own index.
seglog::EntryCheck StoredEntryCheck();

// One segment file of a log directory.
struct SegmentFile {
  std::string name;
  std::string path;
  uint64_t index = 0;  // first index, from the name
  seglog::SegmentKind kind = seglog::SegmentKind::Plain;
  int64_t size = 0;
};

// A directory held open by descriptor; copies share the descriptor, which
// the last one closes.
class Dir {
 public:
  // Opens `path` as a directory. A link named by `path` itself is followed,
  // as the caller chose it; Sub follows none.
  static platform::Result<Dir> Open(const std::string& path);
  // Opens the entry `name` of this directory as a directory without
  // following a link: a link fails "<path>: a symbolic link, not a
  // directory", anything else that is not a directory "<path>: not a
  // directory".
  platform::Result<Dir> Sub(const std::string& name) const;
  // Every entry but "." and "..", in byte order of names, described
  // without following links.
  platform::Result<std::vector<platform::fs::DirEntry>> List() const;
  int fd() const { return *fd_; }
  // The path it was opened as (what errors name).
  const std::string& path() const { return path_; }

 private:
  Dir(std::shared_ptr<const int> fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::shared_ptr<const int> fd_;
  std::string path_;
};

// The segment files of `dir`, plain ones in index order first, then any
// leftover rollover files. Other entries are ignored; an entry named like
// a segment that is no regular file is listed, to be refused when opened.
platform::Result<std::vector<SegmentFile>> ListSegments(const Dir& dir);
platform::Result<std::vector<SegmentFile>> ListSegments(const std::string& dir);

// Opens segment `s` of `dir` as a log opens it: the entry itself, a regular
// file ("open <path>: not a regular file (a named pipe)" and so on
// otherwise), of at most MaxSegmentFileSize bytes ("open <path>: segment
// file too large to load: ..."). Sets `*size` to its size.
platform::Result<std::unique_ptr<platform::fs::File>> OpenSegment(const Dir& dir, const SegmentFile& s,
                                                                  bool writable, int64_t* size);

// The directories under a log path, in name order: `topics` the real ones,
// `linked` the names that are symbolic links (to a directory or not),
// which a broker's restore skips and no command here reads.
struct TopicListing {
  std::vector<std::string> topics;
  std::vector<std::string> linked;
};
platform::Result<TopicListing> ListTopicDirs(const Dir& log_path);

// What the directories under a log path hold, for a check that the path is
// one before anything is read or written there.
struct LogPathCheck {
  std::vector<std::string> topics;     // with a segment file, or empty
  std::vector<std::string> leftovers;  // only the system's own side files
  std::vector<std::string> foreign;    // files, but no segment and no side file
  std::vector<std::string> linked;     // symbolic links
};
// Looks into every directory under `log_path`. A side file is a consumer's
// position (NAME.consumer) or acknowledgement state (NAME.ackq), either
// one's temporary file (.tmp), or a segment's index (SEGMENT.index and
// its .tmp); a directory holding only such files is what a topic deletion
// interrupted between its removals leaves.
platform::Result<LogPathCheck> CheckLogPath(const Dir& log_path);
// The topic directories under a log path, in name order.
platform::Result<std::vector<std::string>> ListTopics(const std::string& log_path);

// One problem found in a log: the file, the byte offset where it starts and
// what it is. `torn_tail` marks the one kind a repair may cut: a final entry
// of the newest segment that stops short at the end of the file, as a write
// interrupted by a crash leaves it (StoredEntryCheck tells it apart).
struct Damage {
  std::string file;
  int64_t offset = 0;
  std::string what;
  bool torn_tail = false;
};

// One entry as stored.
struct Entry {
  uint64_t index = 0;
  const SegmentFile* file = nullptr;
  int64_t offset = 0;     // of its length prefix
  std::string_view data;  // valid until the scan moves to the next segment
};

// Walks the entries of a log's plain segments in index order, each segment
// read in blocks as the scan reaches it (a block holds at least the entry
// being returned).
class LogScan {
 public:
  // Fails when the directory cannot be listed. With `from` above the first
  // index, segments wholly before `from` are skipped unread and Next starts
  // at the segment holding `from` (entries before it are still returned).
  static platform::Result<LogScan> Open(const Dir& dir, uint64_t from = 0);
  LogScan(LogScan&&) noexcept;
  LogScan& operator=(LogScan&&) noexcept;
  ~LogScan();
  static platform::Result<LogScan> Open(const std::string& dir, uint64_t from = 0);

  // The next entry; nothing at the end of the log or at the first damage,
  // which damage() then describes (the scan stops there).
  platform::Result<std::optional<Entry>> Next();
  const std::optional<Damage>& damage() const { return damage_; }
  const std::vector<SegmentFile>& segments() const { return segments_; }
  // Bytes of segment files read so far.
  int64_t BytesRead() const { return bytes_read_; }

 private:
  class Reader;
  explicit LogScan(Dir dir);
  Dir dir_;
  std::vector<SegmentFile> segments_;  // plain ones only
  size_t seg_ = 0;                     // the segment being read, or the count when done
  std::unique_ptr<Reader> reader_;     // of segments_[seg_], once opened
  uint64_t next_index_ = 0;
  std::optional<Damage> damage_;
  int64_t bytes_read_ = 0;
};

// The first and last index of a log, from its segment names and its newest
// segment alone; {0, 0} for a log without entries. Damage in the newest
// segment ends the count where it starts.
struct Bounds {
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  size_t segments = 0;
};
// An empty entry, which no stored record is, counts as damage here.
platform::Result<Bounds> LogBounds(const Dir& dir);

// `s` made safe to print on a terminal: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 as escapes (\n, \t, \xNN, \u0085), and a
// backslash doubled; printable text unchanged (platform::kTerminalText).
std::string TerminalEscape(std::string_view s);

// What VerifyLog reports for one topic.
struct LogReport {
  std::string topic;
  uint64_t entries = 0;
  uint64_t first_id = 0;  // 0 when the log holds no entry
  uint64_t last_id = 0;
  std::vector<Damage> damage;
  std::vector<std::string> leftovers;  // rollover files a broker would recover at open
};

// Reads every entry of the log in `dir` and checks that each is a stored
// message record whose ID is its entry's index (and, for a record that
// carries a checksum, that its bytes match it). Segments are read in
// blocks and checked on up to eight threads (started and joined here);
// the report is the same as a reading of the entries in order, stopping
// at the first gap or break, would give. `progress`, when set, is called
// on the calling thread with the bytes read so far, after each segment.
LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress = nullptr);

// How VerifyLog reads; tests use small blocks to put entries across their
// boundaries.
struct VerifyTuning {
  size_t block_bytes = size_t{1} << 20;  // grown for an entry that is larger
  unsigned max_threads = 8;              // and at most one per segment
  // Also checks each record without a checksum as far as its structure
  // allows: that it is laid out exactly as the writer lays out the message
  // it decodes to, and names its log's topic (verify --deep).
  bool deep = false;
};
LogReport VerifyLog(const std::string& dir, const std::string& topic,
                    const std::function<void(int64_t)>& progress, const VerifyTuning& tuning);
LogReport VerifyLog(const Dir& dir, const std::string& topic, const std::function<void(int64_t)>& progress,
                    const VerifyTuning& tuning = VerifyTuning{});

// The cut a repair would make: the newest segment cut to `offset` bytes,
// dropping `bytes` of a torn final entry.
struct Cut {
  std::string file;  // its path, for people
  std::string name;  // its name in the log directory
  int64_t offset = 0;
  int64_t bytes = 0;
};

// The cut of a torn final entry. Nothing when the log is whole; an error
// naming the damage when it has damage of any other kind (or leftover
// rollover files), which needs a person.
platform::Result<std::optional<Cut>> PlanCut(const Dir& dir);

// Cuts the segment of `dir` and syncs it; refuses a file that is no longer
// the size the plan saw, or no longer a regular file.
platform::Error ApplyCut(const Dir& dir, const Cut& cut);

// The lock a broker holds on its log path (an exclusive flock on the open
// directory), held by a repair so that it never cuts a log a broker has
// open. Released when destroyed.
class LogPathLock {
 public:
  // Fails "log path %s is in use by another broker" while a broker (or
  // another repair) holds it.
  // The lock belongs to the directory itself, whatever name reached it.
  static platform::Result<std::unique_ptr<LogPathLock>> Take(const Dir& log_path);
  ~LogPathLock();
  LogPathLock(const LogPathLock&) = delete;
  LogPathLock& operator=(const LogPathLock&) = delete;

 private:
  explicit LogPathLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vantor::inspect
