// Segment files of the log: their names and the encoding of their entries.
// Internal to seglog; tests include it to check the format directly.
//
// A log directory holds segment files named after the index of their first
// entry, in decimal with leading zeros to 20 digits:
//
//   00000000000000000001        entries 1 .. k
//   00000000000000000501        entries 501 .. (the last segment, appended to)
//   <20 digits>.START           replacement for the first segment, unfinished
//   <20 digits>.END             replacement for the last segment, unfinished
//
// A segment file is a plain sequence of entries with nothing before, between
// or after them:
//
//   +---------------------------+------------------+
//   | length L, LEB128 (1..10B) | data (L bytes)   |   ... next entry
//   +---------------------------+------------------+
//
// The length prefix holds seven bits per byte, low bits first; bit 7 set
// means another byte follows. Entries carry no checksum and no index: an
// entry's index is the segment's first index plus its position in the file.
// Damage is detected only where it breaks a prefix or makes a length run past
// the end of the file, and is then reported as ErrCorrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/result.h"

namespace vantor::seglog {

// Length of a segment name without suffix, and the two suffixes.
inline constexpr size_t kNameDigits = 20;
inline constexpr std::string_view kStartSuffix = ".START";
inline constexpr std::string_view kEndSuffix = ".END";
// The longest LEB128 encoding of a 64-bit value.
inline constexpr size_t kMaxUvarintLen = 10;

// Span of one entry in a segment's bytes: `pos` is the offset of its length
// prefix, `end` the offset just past its last data byte.
struct EntrySpan {
  int64_t pos = 0;
  int64_t end = 0;
};

// The sparse index of a segment holds one checkpoint per this many bytes of
// the file (the first entry that begins at least this far past the previous
// checkpoint), so that finding an entry reads at most this much plus one
// length prefix from its checkpoint on, and the index takes under 1/128 of
// the file's size.
inline constexpr int64_t kCheckpointBytes = 2048;

// Where one entry begins: its position in the segment (from 0) and the
// offset of its length prefix in the file.
struct Checkpoint {
  uint64_t entry = 0;
  int64_t offset = 0;
};

// The sparse index of a segment in memory: its checkpoints held in about 4
// bytes each instead of 16 (seglog/checkpoints.cc). Checkpoints come in
// groups of kGroup: the first of each group is held whole, the others as
// the differences from the one before (entries, then offset, each LEB128:
// one byte and two for the usual segment, whose checkpoints are a few
// entries and a little over kCheckpointBytes apart). Finding a checkpoint
// is a binary search over the groups' first ones and a walk of at most
// kGroup - 1 differences. A full 20 MiB segment's index takes about 40 KiB
// this way, where its 10,240 checkpoints took 160 KiB. The buffers grow by
// a quarter at a time, not double, so that what they hold beyond their use
// stays small.
class CheckpointList {
 public:
  static constexpr size_t kGroup = 32;

  CheckpointList() = default;
  CheckpointList(const CheckpointList&) = default;
  CheckpointList& operator=(const CheckpointList&) = default;
  // A list moved from is empty.
  CheckpointList(CheckpointList&& o) noexcept
      : heads_(std::move(o.heads_)),
        starts_(std::move(o.starts_)),
        deltas_(std::move(o.deltas_)),
        size_(std::exchange(o.size_, 0)),
        last_(std::exchange(o.last_, Checkpoint{})) {}
  CheckpointList& operator=(CheckpointList&& o) noexcept {
    heads_ = std::move(o.heads_);
    starts_ = std::move(o.starts_);
    deltas_ = std::move(o.deltas_);
    size_ = std::exchange(o.size_, 0);
    last_ = std::exchange(o.last_, Checkpoint{});
    return *this;
  }
  // The checkpoints of `all`, ascending by entry and offset.
  explicit CheckpointList(std::span<const Checkpoint> all);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The last one; the list must not be empty.
  const Checkpoint& back() const { return last_; }
  // Appends `c`, which must lie past back() in entry and offset.
  void PushBack(const Checkpoint& c);
  // Keeps the first `n` (at most size()).
  void truncate(size_t n);
  // Forgets them all and gives the memory back.
  void release();
  // Gives back what the buffers hold beyond their use.
  void ShrinkToFit();

  // The last checkpoint at or before entry `k`; the first must be.
  Checkpoint LastAtOrBefore(uint64_t k) const;
  // The first checkpoint at or past `offset`, if any.
  bool FirstFrom(int64_t offset, Checkpoint* out) const;
  // The first checkpoint past entry `k`, if any.
  bool FirstAfter(uint64_t k, Checkpoint* out) const;
  // All of them, in order.
  std::vector<Checkpoint> all() const;

  // The bytes the list holds in memory, the unused capacity included.
  size_t HeldBytes() const {
    return heads_.capacity() * sizeof(Checkpoint) + starts_.capacity() * sizeof(uint32_t) +
           deltas_.capacity();
  }

 private:
  // Calls `f(c, after)` for each checkpoint of group `g` in order, `after`
  // being where its difference ends in `deltas_` (its group's start for
  // the first), until it returns false.
  template <class F>
  void walkGroup(size_t g, F&& f) const;

  // The first checkpoint of each group, and where each group's differences
  // begin in `deltas_`.
  std::vector<Checkpoint> heads_;
  std::vector<uint32_t> starts_;
  std::vector<char> deltas_;
  size_t size_ = 0;
  Checkpoint last_{};
};

// What the log keeps in memory of one segment: its entry count and length
// and a sparse index of its entries. The entries themselves stay in the
// file. An older segment is scanned when a read first needs it and forgotten
// again (`scanned` false, index released, file closed) when it leaves the
// segment cache.
struct Segment {
  std::string path;
  uint64_t index = 0;
  bool scanned = false;
  uint64_t count = 0;  // whole entries
  int64_t size = 0;    // their length in bytes
  // The file's length as the log last knew it (listed at open, or its
  // entries' length when it stopped being the last segment); kept when the
  // rest is released.
  int64_t file_bytes = 0;
  CheckpointList checkpoints;
  // Whether an index file of this segment is known to be there (listed when
  // the log was opened, or written since), and where the last one this log
  // wrote or trusted ends (0: none).
  bool has_index = false;
  int64_t indexed_end = 0;
  // Open for reading while an older segment is cached; the last segment is
  // read through the log's append file.
  std::unique_ptr<platform::fs::File> file;

  // Counts the entry of `length` bytes that begins at `offset`, the end of
  // the entries so far.
  void AddEntry(int64_t offset, int64_t length) {
    if (checkpoints.empty() || offset >= checkpoints.back().offset + kCheckpointBytes) {
      checkpoints.PushBack(Checkpoint{count, offset});
    }
    ++count;
    size = offset + length;
  }
  // Forgets everything but the name and gives the memory back.
  void release() {
    scanned = false;
    count = 0;
    size = 0;
    checkpoints.release();
    file.reset();
  }
};

// What a look ahead at a log directory found (Prescan, seglog/log.h): the
// directory's segments and the scan of its last one.
struct Prescanned {
  std::vector<std::string> names;  // segment paths, in order
  std::vector<bool> indexed;       // whether each had an index file
  int64_t file_size = 0;           // the last segment's, when scanned
  int64_t indexed_at_open = 0;
  struct {
    uint64_t count = 0;
    int64_t size = 0;
    int64_t indexed_end = 0;
    CheckpointList checkpoints;
  } last;
  // Whether `segments`, as an Open lists them, and the last one's size are
  // what was scanned.
  bool Matches(const std::vector<std::unique_ptr<Segment>>& segments, int64_t file_size) const;
};

// The file name of the segment whose first entry is `index`.
std::string segmentName(uint64_t index);

enum class SegmentKind { Plain, Start, End };

struct ParsedName {
  uint64_t index = 0;
  SegmentKind kind = SegmentKind::Plain;
};

// Whether a directory entry is a segment, and if so its first index and
// kind. Directories, index 0, values beyond 64 bits and any other name are
// not segments.
std::optional<ParsedName> parseSegmentName(std::string_view name, bool is_dir);

// Appends the LEB128 encoding of `value` to `dst`.
void appendUvarint(std::string& dst, uint64_t value);

// The general case of decodeUvarint, for prefixes of three bytes or more.
size_t decodeLongUvarint(std::string_view data, uint64_t* value);

// Decodes the length prefix at the start of `data` into `*value` and returns
// its length in bytes, or 0 when the prefix is malformed: the bytes run out
// before the last prefix byte, more than ten bytes would be needed, or the
// value does not fit in 64 bits. Inline for the one- and two-byte prefixes
// of entries under 16 KiB, as it runs once per entry when a segment is
// scanned.
inline size_t decodeUvarint(std::string_view data, uint64_t* value) {
  if (data.empty()) return 0;
  auto b0 = static_cast<uint8_t>(data[0]);
  if (b0 < 0x80) {
    *value = b0;
    return 1;
  }
  if (data.size() >= 2) {
    auto b1 = static_cast<uint8_t>(data[1]);
    if (b1 < 0x80) {
      *value = (b0 & uint64_t{0x7f}) | (uint64_t{b1} << 7);
      return 2;
    }
  }
  return decodeLongUvarint(data, value);
}

// Appends one entry (prefix and data) to `dst` and returns its span.
EntrySpan appendBinaryEntry(std::string& dst, std::string_view data);

// The size of the entry at the start of `data` (prefix plus data), or
// ErrCorrupt when its prefix is malformed or its length runs past `data`.
platform::Result<int64_t> loadNextBinaryEntry(std::string_view data);

struct EntryCheck;
enum class TailKind;

// Classifies bytes that do not parse as an entry, `rest` running from the
// first such byte to the end of the segment whose first index is
// `first_index`, by the torn-tail rule of seglog/log.h. `prev` is the data
// of the whole entry before them and `prev_index` its index, when
// `has_prev`.
TailKind classifyEnd(std::string_view rest, uint64_t first_index, bool has_prev, uint64_t prev_index,
                     std::string_view prev, const EntryCheck& check);

}  // namespace vantor::seglog
