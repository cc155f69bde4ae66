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
// tail to it (cut with a tail check, ErrCorrupt without). When an entry was
// flushed but the rollover it triggered could not create the next segment
// file, the
// entry counts as written and Write succeeds; the next Write makes the
// rollover again before appending and fails, appending nothing, if it still
// cannot.
//
// A log removed under it: after each append the log checks that the last
// segment's file still has a name. When the directory (or the file) was
// removed, the entry went into a file nobody can open again: Write fails
// with an error wrapping ErrRemoved, is not acknowledged, and the log
// refuses later writes as above. A log opened on the directory again (made
// anew if it is gone) begins at Config::first_index, so the caller can keep
// its numbering.
//
// Memory: a Log keeps no segment's entries in memory, only what it needs to
// append and to find them: per segment a sparse index of a checkpoint per
// 2 KiB of file, about 4 bytes each (CheckpointList, seglog/segment.h: 40
// KiB for a full 20 MiB segment, never over 1/128 of the file), and for the
// last segment its newest 16 to 32 KiB (TailBytes), from which recent
// entries are read: under 96 KiB for a log whose last segment is full. Every
// other entry is read from its file (pread) when asked for, so the page
// cache, not the heap, holds the data. Opening a log reads its last
// segment once, in 1 MiB pieces, to count and index its entries (only the
// bytes after what its index file describes, when it has one that proves
// itself); an older segment is read that way when a read first needs it,
// and forgotten again when it leaves the segment cache. Segment files must
// be regular files (a link, FIFO or device is refused before anything is
// read), of at most MaxSegmentFileSize bytes.
//
// Segment indexes: beside a segment of IndexMinBytes or more the log keeps
// "<segment name>.index", the count, end and sparse index of its entries as
// far as they had been flushed when it was written (format in
// doc/format.md). It is written to "<segment name>.index.tmp" and renamed
// into place, without a flush of its own and never by the flush of a
// Write: when the segment is closed, after a Write that brought the last
// segment IndexEveryBytes past its last index, and when the Log is
// destroyed. Opening trusts an index only once it proves it still describes
// the segment (seglog/segment_index.h), and scans the rest of the file from
// where it ends; a missing, stale, damaged or foreign index, or one that is
// not a regular file, is passed over and the whole segment scanned, with
// the same results and errors. A failure to write or remove an index is not
// an error: the next open scans instead. RemoveBefore and the recovery of a
// switch-over remove the index files of the segments they remove.
//
// Ownership: a Log owns its segment records, its open append file (closed
// when the Log is destroyed), its write batch and its segment cache. Write
// copies the caller's bytes; Read returns a fresh string the caller owns,
// and VisitRange lends views of the log's own buffers for the length of
// each call of its visitor.
//
// Thread-safety: every method may be called from several threads. Write
// excludes everything else; Read, FirstIndex and LastIndex run together.
// Open places no lock on the directory: a caller must not let two Logs write
// to one directory.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "platform/function_ref.h"
#include "platform/lru.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "vantor/log_errors.h"

namespace vantor::seglog {

// The size at which the last segment is closed and a new one begun.
inline constexpr int64_t SegmentSize = 20971520;
// How many older segments keep their index and an open file.
inline constexpr int SegmentCacheSize = 2;
// The largest segment file a log loads; a larger one is refused before it
// is read (no segment the log writes comes near it: a segment ends with the
// entry that reaches SegmentSize, and an entry the broker writes is at most
// 4 GiB).
inline constexpr int64_t MaxSegmentFileSize = int64_t{16} << 30;
// How many of the last segment's newest bytes stay in memory, at most (at
// least half as many once the segment is that long).
inline constexpr int64_t TailBytes = 32 << 10;
// A segment of at least IndexMinBytes gets an index file beside it (see
// "Segment indexes" below): when it is closed, and for the last segment
// whenever IndexEveryBytes more have been appended since its last index,
// and when the Log is destroyed.
inline constexpr int64_t IndexMinBytes = int64_t{4} << 20;
inline constexpr int64_t IndexEveryBytes = int64_t{4} << 20;
// Permission bits for a created log directory (and its parents) and for a
// created segment file; the process's umask applies.
inline constexpr mode_t DirPerms = 0750, FilePerms = 0640;

// The error values ErrCorrupt, ErrNotFound, ErrOutOfOrder and ErrUnusable
// are declared in include/vantor/log_errors.h.

// "segment file was removed while the log was open": wrapped, with the
// file's path, in the error of a Write whose file had lost its last name.
extern const platform::Error ErrRemoved;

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
  int64_t segment_size = SegmentSize;      // test-only
  platform::fs::FileSystem* fs = nullptr;  // nullptr = fs::Default(); must outlive the Log
  // When usable, Open cuts a torn tail of the last segment back to the end
  // of its last whole entry, syncs the file and reports it (Log::Repaired);
  // a log opened without it repairs nothing and fails with ErrCorrupt.
  EntryCheck tail_check{};
  // Set by a caller that never writes an empty entry: an empty entry, which
  // is what a zero byte at an entry's start reads as, is then damage. A
  // zero-filled or sparse segment is refused at its first entry, with an
  // error of kind ErrCorrupt naming the file and the offset, instead of
  // being counted as one empty entry per byte; Write refuses empty data.
  bool nonempty_entries = false;
  // The index the first segment of a log that has none begins with: 1 for a
  // new log; a caller that reopens a log whose directory was removed passes
  // the next index it expects, so its numbering goes on.
  uint64_t first_index = 1;
  // When segments get index files (IndexMinBytes, IndexEveryBytes); a
  // minimum of 0 or less writes none.
  int64_t index_min_bytes = IndexMinBytes;      // test-only
  int64_t index_every_bytes = IndexEveryBytes;  // test-only
  // A directory whose own name is the caller's business (the broker's
  // LogPath): when the log directory is this one, the log never syncs the
  // directory above it. Empty: none.
  std::string top_dir{};
};

struct Segment;
struct EntrySpan;
struct Checkpoint;

// True when a file of this name in a log directory is one of the log's own
// (a segment file, or a transitional ".START" or ".END" one). Every other
// name is left alone by the log.
bool IsSegmentFileName(std::string_view name);

// One segment as the log sees it: the index of its first entry, how many
// entries it holds and its file.
struct SegmentInfo {
  uint64_t first_index = 0;
  uint64_t entries = 0;
  std::string path;
};

// Entries read together (Log::ReadRange): entry `first + i` is
// data[ends[i - 1], ends[i]) (from 0 for the first).
struct EntryRun {
  uint64_t first = 0;
  std::string data;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(data).substr(begin, ends[i] - begin);
  }
};

// What a look ahead at a log directory found (Prescan), for its Open.
struct Prescanned;

class Log;
platform::Result<std::unique_ptr<Log>> Open(std::string_view path);
platform::Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config);
// Scans the log directory at `path` ahead of its Open, reading only and
// reporting nothing: it lists the directory and scans the last segment
// (through its index file when that proves itself). Nullptr when the
// directory needs more than reading (no segment yet, a ".START" or ".END"
// file, a last segment whose end does not parse) or cannot be read: the
// Open then does all of it, with its own errors. Many may run at once on
// different directories, with a thread-safe file system.
std::shared_ptr<Prescanned> Prescan(std::string_view path, const Config& config);
// Open, taking the scan of the last segment from `prescanned` (which it
// may move from) when the directory still lists the same segments and
// index files and the last segment has the same size; otherwise, and with
// nullptr, as Open above. Results and errors are those of Open either way.
platform::Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config,
                                            Prescanned* prescanned);

class Log {
 public:
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends `data` as entry `index`, which must be LastIndex() + 1
  // (ErrOutOfOrder otherwise, changing nothing), and flushes it to stable
  // storage before returning.
  platform::Error Write(uint64_t index, std::string_view data) EXCLUDES(mu_);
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
                             size_t* appended = nullptr) EXCLUDES(mu_);
  // WriteBatch for a caller that lays out the entries' bytes itself: entry
  // first + i holds sizes[i] bytes, which `fill(i, dst)` writes at `dst`,
  // straight into the buffer the log writes to the file from, so that they
  // are copied once on their way there. `fill` is called once per entry, in
  // order, under the log's lock: it must not call into this log.
  using EntryFill = platform::FunctionRef<void(size_t i, char* dst)>;
  platform::Error WriteEntries(uint64_t first, std::span<const size_t> sizes, EntryFill fill,
                               size_t* appended = nullptr) EXCLUDES(mu_);
  // A copy of entry `index`; ErrNotFound outside FirstIndex()..LastIndex(),
  // ErrCorrupt for a damaged entry, or the file system's error.
  platform::Result<std::string> Read(uint64_t index) EXCLUDES(mu_);
  // Reads up to `max` entries from `first` on into `*out` (replacing what
  // it held): fewer at the end of the log, and none past the one whose data
  // takes the run to `max_bytes` or beyond. Reads each segment's part in one
  // pass over its bytes, where Read would look each entry up and read it on
  // its own. ErrNotFound when `first` is outside FirstIndex()..LastIndex()
  // (with `max` 0 it reads nothing and succeeds). On any other error `*out` holds the first entries of the
  // run, possibly none, as Read gives them; a Read of the entry after them
  // tells whether that one alone fails (a run may stop at damage a little
  // past it).
  platform::Error ReadRange(uint64_t first, size_t max, size_t max_bytes, EntryRun* out) EXCLUDES(mu_);
  // ReadRange without the copy: calls `visit(index, data)` for each entry
  // of the run in turn, with `data` a view into the log's own buffers (its
  // read buffer, or the tail it holds), valid only until `visit` returns.
  // A visit that returns false ends the run after that entry, and
  // VisitRange then succeeds. Bounds, budget and errors are ReadRange's:
  // on an error the entries visited are the run's first entries, as
  // ReadRange would have held them. `visit` runs under the log's shared
  // lock, so it must not write to this log.
  using EntryVisitor = platform::FunctionRef<bool(uint64_t index, std::string_view data)>;
  platform::Error VisitRange(uint64_t first, size_t max, size_t max_bytes, EntryVisitor visit) EXCLUDES(mu_);
  // The oldest entry's index; 0 for a log that holds no entry yet.
  platform::Result<uint64_t> FirstIndex() EXCLUDES(mu_);
  // The newest entry's index; FirstIndex() - 1 when the log holds no entry.
  platform::Result<uint64_t> LastIndex() EXCLUDES(mu_);
  // True once a failed write could not be undone in the file: every later
  // Write fails (see "Failed writes" above) until the directory is opened
  // anew, by a new Log after this one is destroyed.
  bool Unusable() const EXCLUDES(mu_);
  // Every segment, oldest first; the last is the one appended to. Touches
  // no file.
  std::vector<SegmentInfo> Segments() EXCLUDES(mu_);
  // Where entry `index` is stored: its segment file and the byte offset of
  // its length prefix there, for messages about a damaged entry. Reads the
  // segment file from its start (an error path, not a fast one);
  // ErrNotFound outside FirstIndex()..LastIndex(), ErrCorrupt when the file
  // no longer holds the entry.
  struct Place {
    std::string segment;
    int64_t offset = 0;
  };
  platform::Result<Place> Locate(uint64_t index) EXCLUDES(mu_);
  // Removes every segment whose entries all lie below `index`, oldest first,
  // but never the last segment, then flushes the directory; FirstIndex()
  // gives the first kept entry afterwards. Returns how many segments went.
  // Each removal leaves a valid log behind, so a crash in between leaves a
  // log that merely starts at a lower index than intended. On a failed
  // removal the segments removed so far stay removed and the error is
  // returned.
  platform::Result<int> RemoveBefore(uint64_t index) EXCLUDES(mu_);
  // The log directory, absolute and cleaned.
  const std::string& Path() const { return path_; }
  // What Open cut off a torn tail; nullopt when it cut nothing.
  const std::optional<TailRepair>& Repaired() const { return repaired_; }
  // How many of the last segment's bytes Open took from its index file
  // instead of reading them: 0 when it had none it could trust.
  int64_t IndexedAtOpen() const { return indexed_at_open_; }
  // The bytes this log holds in memory for its segments: their records and
  // indexes, the last segment's tail and the write buffers (not the page
  // cache, and not the Log object itself).
  int64_t HeldBytes() const EXCLUDES(mu_);
  // The bytes of the log's segment files (the last one's whole entries),
  // as of its last write, open or removal: a figure kept, so reading it
  // neither waits for a write nor touches a file.
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  Log(std::string path, const Config& config);
  friend platform::Result<std::unique_ptr<Log>> Open(std::string_view path, const Config& config,
                                                     Prescanned* prescanned);
  friend std::shared_ptr<Prescanned> Prescan(std::string_view path, const Config& config);

  platform::Error listSegments(int* start_pos, int* end_pos) REQUIRES(mu_);
  platform::Error load(bool made_dir, Prescanned* prescanned) REQUIRES(mu_);
  std::shared_ptr<Prescanned> prescan() REQUIRES(mu_);
  platform::Result<bool> makeDir();
  platform::Error createFirstSegment() REQUIRES(mu_);
  platform::Error recover(int start_pos, int end_pos) REQUIRES(mu_);
  platform::Result<std::unique_ptr<platform::fs::File>> openSegment(const Segment& s, bool writable,
                                                                    int64_t* size) const;
  // The bytes a scan of an older segment read last: the segment's bytes
  // from `start` to its end, which reads of that segment take from here
  // rather than reading them again.
  struct ScanWindow {
    const Segment* segment = nullptr;
    std::unique_ptr<char[], void (*)(char*)> bytes{nullptr, nullptr};
    int64_t start = 0;
    size_t size = 0;
    std::string_view view() const { return std::string_view(bytes.get(), size); }
  };
  // `window`: where the scan leaves the bytes of its last piece, when they
  // run to the end of the segment's entries (an older segment's scan only).
  platform::Error scanSegment(Segment& s, platform::fs::File& f, int64_t file_size, bool last,
                              int64_t* resumed_at = nullptr, ScanWindow* window = nullptr);
  // Forgets the scan window if it holds bytes of `s` (any segment: null).
  void dropWindow(const Segment* s) REQUIRES(cache_mu_);
  platform::Error repairTail(Segment& s, platform::fs::File& f, int64_t file_size, int64_t fail_off,
                             int64_t prev_off);
  platform::Error fillTail() REQUIRES(mu_);
  void trimTail(size_t incoming) REQUIRES(mu_);
  platform::Error syncNames() REQUIRES(mu_);
  // The index files: whether `s` may be indexed, its writing (`f` is the
  // segment's open file) and the removal of a known one.
  bool wantsIndex(const Segment& s) const;
  void writeIndex(Segment& s, platform::fs::File& f) const;
  void dropIndex(Segment& s) const;
  // The state of a scan resumed after a trusted index: nullopt to scan `s`
  // from its start.
  struct ScanStart {
    uint64_t count = 0;           // entries before `offset`
    int64_t offset = 0;           // where the scan goes on
    int64_t prev_off = -1;        // where the entry before it begins
    int64_t next_checkpoint = 0;  // the offset from which the next entry gets a checkpoint
  };
  std::optional<ScanStart> loadIndex(Segment& s, platform::fs::File& f, int64_t file_size) const;
  // Where a write began: the tail's length and the last segment's counts.
  struct Mark {
    size_t tail = 0;
    uint64_t count = 0;
    int64_t size = 0;
    size_t checkpoints = 0;
    size_t tail_marks = 0;
  };
  Mark markOf(const Segment& s) const REQUIRES(mu_);
  void backTo(Segment& s, const Mark& mark) REQUIRES(mu_);
  platform::Error writeEntries(uint64_t first, std::span<const size_t> sizes, EntryFill fill) REQUIRES(mu_);
  platform::Error flushPending(Segment& s, const Mark& mark) REQUIRES(mu_);
  platform::Error cycle(bool flushed) REQUIRES(mu_);
  platform::Error rollback(Segment& s, const Mark& mark, const platform::Error& cause) REQUIRES(mu_);
  void pushCache(int position) REQUIRES_SHARED(mu_) REQUIRES(cache_mu_);
  platform::Result<Segment*> loadSegment(uint64_t index) REQUIRES_SHARED(mu_) REQUIRES(cache_mu_);
  size_t findSegment(uint64_t index) REQUIRES_SHARED(mu_);
  // One past the last index read from older segment `s`: its entries end
  // where the next segment begins, if not before.
  uint64_t olderEnd(const Segment& s) REQUIRES_SHARED(mu_);
  platform::Result<std::string> readEntry(const Segment& s, platform::fs::File& f, std::string_view mem,
                                          int64_t mem_start, std::span<const Checkpoint> marks,
                                          uint64_t index) const;
  // How far a run has got: entries and bytes visited, and whether the
  // visitor ended it.
  struct RunState {
    size_t count = 0;
    size_t bytes = 0;
    bool stopped = false;
  };
  platform::Error readRun(const Segment& s, platform::fs::File& f, std::string_view mem, int64_t mem_start,
                          std::span<const Checkpoint> marks, uint64_t index, size_t max, size_t max_bytes,
                          RunState& run, const EntryVisitor& visit) const;
  void addTailMark(uint64_t entry, int64_t offset) REQUIRES(mu_);
  // The log's entry encoder: appends `data` to `dst` with its length prefix.

  // Guards everything below; Write holds it exclusively, the readers shared.
  // Plain locks (no deadlock watchdog), as they are taken on every read and
  // write: they are always taken in the order mu_, then cache_mu_, and while
  // holding them the log calls only the file layer and the segment cache,
  // never code of its callers (the tail check runs in Open, before the log
  // is shared), so no lock-order cycle can run through them.
  mutable platform::PlainRWMutex mu_;
  // Taken inside a shared `mu_` (and inside an exclusive one by a rollover)
  // to scan an older segment, read from it, release it and update the
  // cache, so overlapping reads of older segments do not race. The last
  // segment is changed only under an exclusive `mu_` and read without this
  // lock. Nothing else is locked while it is held (the cache's own internal
  // lock aside).
  mutable platform::PlainMutex cache_mu_ ACQUIRED_AFTER(mu_);

  const std::string path_;
  const int64_t segment_size_;
  platform::fs::FileSystem& fs_;
  const EntryCheck tail_check_;
  const bool nonempty_entries_;
  const uint64_t first_index_for_new_;
  const int64_t index_min_bytes_;
  const int64_t index_every_bytes_;
  const std::string top_dir_;
  std::optional<TailRepair> repaired_;
  int64_t indexed_at_open_ = 0;
  // The files' bytes of every segment but the last, and the total Bytes()
  // reports (set by noteBytes).
  int64_t older_bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> bytes_{0};
  void noteBytes() REQUIRES(mu_);
  // Ascending by first index, never empty once open; only the last one is
  // appended to, and it is always scanned. Records never move, so the cache
  // may point at them.
  std::vector<std::unique_ptr<Segment>> segments_ GUARDED_BY(mu_);
  uint64_t first_index_ GUARDED_BY(mu_) = 0;
  uint64_t last_index_ GUARDED_BY(mu_) = 0;
  // The last segment's file, open for reading and writing and positioned at
  // its end. Null only when the last segment is due to be closed and the
  // rollover did not finish; the next Write finishes it first.
  std::unique_ptr<platform::fs::File> file_ GUARDED_BY(mu_);
  // The last segment's bytes from tail_start_ (a checkpoint's offset, or
  // its end) to its end; during a Write also the bytes being written.
  std::string tail_ GUARDED_BY(mu_);
  int64_t tail_start_ GUARDED_BY(mu_) = 0;
  // A finer index of the tail than the segment's checkpoints (a mark per
  // kTailMarkBytes, as checkpoints of the last segment), which reads of
  // recent entries use. Only entries in the tail are marked.
  std::vector<Checkpoint> tail_marks_ GUARDED_BY(mu_);
  // Set when a failed write could not be undone in the file, to
  // an error of kind ErrUnusable wrapping the cause; every later Write
  // returns it.
  platform::Error broken_ GUARDED_BY(mu_);
  // Set when Open cannot tell that the names of the log's directory and of
  // its empty last segment were made durable (an earlier attempt may have
  // failed between making and syncing them): the next Write syncs the
  // directory and its parent before it appends anything.
  bool names_unsynced_ GUARDED_BY(mu_) = false;
  // Older segments that keep their index and an open file, keyed by
  // position in `segments_`.
  platform::LruCache<int, Segment*> cache_;
  // The bytes of the older segment scanned last, kept while it is cached
  // and until a read reaches its last entry, so that a pass over the log
  // reads each older segment once: at most 2 MiB per log (a segment up to
  // that long is kept whole, a longer one its last MiB).
  ScanWindow window_ GUARDED_BY(cache_mu_);
};

}  // namespace vantor::seglog
