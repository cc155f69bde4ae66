// seglog: a durable, append-only log of byte strings kept in one directory.
//
// Entries are numbered by consecutive 64-bit indexes, starting at 1 for a new
// log. The directory holds segment files named after the index of their
// first entry (the format is drawn in seglog/segment.h); when the segment
// being appended to reaches the segment size, it is closed and a new, empty
// one named after the next index is begun.
//
//   auto log = seglog::Open("/var/lib/app/topic");
//   if (!log) return log.error();
//   uint64_t next = *(*log)->LastIndex() + 1;
//   if (platform::Error err = (*log)->Write(next, "payload"); !err.ok()) return err;
//   platform::Result<std::string> data = (*log)->Read(next);
//
// Durability: a successful Write has flushed the entry to stable storage, and
// every new segment file and every directory made for the log has had its
// directory entry flushed too, so an acknowledged entry survives a crash.
// A process killed in the middle of a Write can leave part of that one
// (unacknowledged) entry at the end of the last segment, since the kernel
// may cut a write that spans pages short when the process dies. Given a
// tail check (Config::tail_check, see "Torn tails" below), Open cuts such a
// torn tail off and reports it; without one it fails with ErrCorrupt.
//
// Failed writes: a Write that returns an error has appended nothing. The log
// cuts the segment file back to its length before the write and drops the
// entry from memory, whether the write itself, its flush (a failed flush
// leaves the file's contents unknown) or the flush of a closing segment
// failed. If the file cannot be cut back and flushed, the entry may or may
// not be on disk; the log then refuses every later Write with an error
// reading "log is unusable after a failed write: <cause>" (the cause stays
// reachable through Is) until the directory is opened again; Unusable()
// and err.Is(ErrUnusable) tell that state apart from other failures. Open reads
// back whatever the file holds; a partial entry left at its end is a torn
// tail to it (cut with a tail check, ErrCorrupt without). When an entry was flushed but the rollover it
// triggered could not close the segment or create the next segment file, the
// entry counts as written and Write succeeds; the next Write makes the
// rollover again before appending and fails, appending nothing, if it still
// cannot.
//
// Ownership: a Log owns its segment records, its open append file (closed
// when the Log is destroyed), its write batch and its segment cache. Write
// copies the caller's bytes; Read returns a fresh string the caller owns.
//
// Thread-safety: every method may be called from several threads. Write
// excludes everything else; Read, FirstIndex and LastIndex run together.
// Open places no lock on the directory: a caller must not let two Logs write
// to one directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lru.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "vantor/log_errors.h"

namespace seglog {

// The size at which the last segment is closed and a new one begun.
inline constexpr int64_t SegmentSize = 20971520;
// How many older segments keep their contents in memory.
inline constexpr int SegmentCacheSize = 2;
// Permission bits for a created log directory (and its parents) and for a
// created segment file; the process's umask applies.
inline constexpr mode_t DirPerms = 0750, FilePerms = 0640;

// The error values ErrCorrupt, ErrNotFound, ErrOutOfOrder and ErrUnusable
// are declared in include/vantor/log_errors.h.

// Torn tails. A process killed in the middle of a Write can leave part of
// that one, unacknowledged entry at the end of the last segment. Entries
// carry no checksum, so such a tear is told from damage by evidence only the
// log's caller can give: what its entries hold. The end of a segment is torn
// when all of these hold:
//   - its final entry is incomplete: the length prefix stops before its last
//     byte (every byte so far has bit 7 set, fewer than ten of them), or the
//     prefix is whole and the data runs past the end of the file; a
//     malformed prefix (ten bytes with bit 7 set, or a tenth byte above 1)
//     is damage;
//   - the partial data (possibly none) is, by `is_prefix`, a proper prefix
//     of an entry the caller writes at the next index;
//   - the whole entry before it in the segment, if there is one, is, by
//     `is_entry`, an entry the caller wrote at its own index.
// Anything else that does not parse is damage.
struct EntryCheck {
  // True when `data` is a proper prefix of an entry the caller writes as
  // entry `index`: reading it runs out of input and never completes early.
  // Called with empty data too.
  std::function<bool(uint64_t index, std::string_view data)> is_prefix;
  // True when `data` is a whole entry the caller wrote as entry `index`.
  std::function<bool(uint64_t index, std::string_view data)> is_entry;
  // Whether both tests are given; a check without them finds no tear.
  bool Usable() const { return is_prefix && is_entry; }
};

enum class TailKind {
  Clean,    // every byte belongs to a whole entry
  Torn,     // a torn final entry follows the whole entries
  Damaged,  // bytes that do not parse, and no evidence of a tear
};

// What a scan of one segment's bytes found.
struct TailScan {
  TailKind kind = TailKind::Clean;
  // The offset just past the last whole entry before the first byte that
  // does not parse (the length of the bytes when Clean). For Torn, the
  // bytes from here to the end are the tear; for Damaged, here begins the
  // entry that does not parse.
  int64_t whole_end = 0;
  // The number of whole entries before whole_end.
  uint64_t entries = 0;
};

// Scans the bytes of a segment whose first entry is `first_index` and
// classifies its end by the rule above. Without a usable check every tail
// that does not parse is Damaged. Reads nothing but `bytes`; the log uses
// the same rule on the last segment when it is opened.
TailScan ScanSegment(std::string_view bytes, uint64_t first_index, const EntryCheck& check);

// What Open cut off the end of the last segment.
struct TailRepair {
  std::string segment;  // the segment file's path
  int64_t offset = 0;   // where the cut was made: the new length of the file
  int64_t cut = 0;      // the number of bytes cut
};

// Settings of one log; the shipped settings are the constants above.
struct Config {
  int64_t segment_size = SegmentSize;              // test-only
  platform::fs::FileSystem* fs = nullptr;          // nullptr = fs::Default(); must outlive the Log
  // When usable, Open cuts a torn tail of the last segment back to the end
  // of its last whole entry, syncs the file and reports it (Log::Repaired);
  // a log opened without it repairs nothing and fails with ErrCorrupt.
  EntryCheck tail_check{};
};

struct segment;
struct bpos;

class Log;
platform::Result<std::unique_ptr<Log>> Open(std::string_view path);
platform::Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config);

class Log {
 public:
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends `data` as entry `index`, which must be LastIndex() + 1
  // (ErrOutOfOrder otherwise, changing nothing), and flushes it to stable
  // storage before returning.
  platform::Error Write(uint64_t index, std::string_view data) EXCLUDES(mu);
  // Appends `datas` as entries first, first + 1, ...; `first` must be
  // LastIndex() + 1 (ErrOutOfOrder otherwise, changing nothing). The entries
  // go to the file with one write and are flushed with one flush, unless
  // they cross the segment size: then the entries up to and including the
  // one that fills the segment are written and flushed, the segment is
  // closed and the rest continue in the next one, the same way. A failure
  // takes back the part being written at that moment, file and memory, to
  // where it began (see "Failed writes" above); the parts flushed before it
  // stay. `*appended`, when given, is set to the number of entries appended,
  // always a prefix of `datas`: all of them on success, possibly some on
  // error. An empty `datas` appends nothing and succeeds.
  platform::Error WriteBatch(uint64_t first, std::span<const std::string_view> datas,
                             size_t* appended = nullptr) EXCLUDES(mu);
  // A copy of entry `index`; ErrNotFound outside FirstIndex()..LastIndex(),
  // ErrCorrupt for a damaged entry, or the file system's error.
  platform::Result<std::string> Read(uint64_t index) EXCLUDES(mu);
  // The oldest entry's index; 0 for a log that holds no entry yet.
  platform::Result<uint64_t> FirstIndex() EXCLUDES(mu);
  // The newest entry's index; FirstIndex() - 1 when the log holds no entry.
  platform::Result<uint64_t> LastIndex() EXCLUDES(mu);
  // True once a failed write could not be undone in the file: every later
  // Write fails (see "Failed writes" above) until the directory is opened
  // anew, by a new Log after this one is destroyed.
  bool Unusable() const EXCLUDES(mu);
  // The log directory, absolute and cleaned.
  const std::string& Path() const { return path; }
  // What Open cut off a torn tail; nullopt when it cut nothing.
  const std::optional<TailRepair>& Repaired() const { return repaired_; }

 private:
  struct batchEntry {
    uint64_t index = 0;
    int64_t size = 0;
  };
  // The entries of one write, their data concatenated in `datas`. Reused by
  // every Write, so its buffers keep their capacity.
  struct Batch {
    std::vector<batchEntry> entries;
    std::string datas;
    void Clear() {
      entries.clear();
      datas.clear();
    }
    void Write(uint64_t index, std::string_view data) {
      entries.push_back(batchEntry{index, static_cast<int64_t>(data.size())});
      datas.append(data);
    }
  };

  Log(std::string path, const Config& config);
  friend platform::Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config);

  platform::Error load() REQUIRES(mu);
  platform::Error makeDir();
  platform::Error createFirstSegment() REQUIRES(mu);
  platform::Error recover(int start_pos, int end_pos) REQUIRES(mu);
  platform::Error loadSegmentEntries(segment& s);
  platform::Error loadLastSegment(segment& s) REQUIRES(mu);
  platform::Error writeBatch(Batch& b) REQUIRES(mu);
  platform::Error cycle(bool flushed) REQUIRES(mu);
  platform::Error rollback(segment& s, size_t mark, size_t spans, const platform::Error& cause) REQUIRES(mu);
  void pushCache(int position) REQUIRES_SHARED(mu) REQUIRES(cmu);
  platform::Result<segment*> loadSegment(uint64_t index) REQUIRES_SHARED(mu) REQUIRES(cmu);
  size_t findSegment(uint64_t index) REQUIRES_SHARED(mu);
  static platform::Result<std::string> copyEntry(const segment& s, uint64_t index);
  // The log's entry encoder: appends `data` to `dst` with its length prefix.
  static bpos appendEntry(std::string& dst, std::string_view data);

  // Guards everything below; Write holds it exclusively, the readers shared.
  // Plain locks (no deadlock watchdog), as they are taken on every read and
  // write: they are always taken in the order mu, then cmu, and while holding
  // them the log calls only the file layer and the segment cache, never code
  // of its callers, so no lock-order cycle can run through them.
  mutable platform::PlainRWMutex mu;
  // Taken inside a shared `mu` (and inside an exclusive one by a rollover) to
  // load an older segment's contents, copy from them, release them and update
  // the cache, so overlapping reads of older segments do not race. The last
  // segment is changed only under an exclusive `mu` and read without this
  // lock. Nothing else is locked while it is held (the cache's own internal
  // lock aside).
  platform::PlainMutex cmu ACQUIRED_AFTER(mu);

  const std::string path;
  const int64_t segmentSize;
  const EntryCheck tail_check_;
  std::optional<TailRepair> repaired_;
  platform::fs::FileSystem& fs;
  // Ascending by first index, never empty once open; only the last one is
  // appended to. Records never move, so the cache may point at them.
  std::vector<std::unique_ptr<segment>> segments GUARDED_BY(mu);
  uint64_t firstIndex GUARDED_BY(mu) = 0;
  uint64_t lastIndex GUARDED_BY(mu) = 0;
  // The last segment's file, positioned at its end. Null only when the last
  // segment is due to be closed and the rollover did not finish; the next
  // Write finishes it first.
  std::unique_ptr<platform::fs::File> sfile GUARDED_BY(mu);
  Batch wbatch GUARDED_BY(mu);
  // Set when a failed write could not be undone in the file, to
  // an error of kind ErrUnusable wrapping the cause; every later Write
  // returns it.
  platform::Error broken GUARDED_BY(mu);
  // Older segments with their contents in memory, keyed by position in
  // `segments`.
  platform::LruCache<int, segment*> scache;
};

}  // namespace seglog
