// The persisted index of a segment: what a scan of the segment's first bytes
// found (entry count, end, checkpoints), kept in a file beside the segment so
// that opening the log scans only the bytes after it. Internal to seglog; the
// format is drawn in doc/format.md ("Segment index files").
//
// An index is a cache, never the truth: it is written without a flush and
// trusted only after it proves that it still describes the segment (its own
// checksum, the segment's first index, a segment at least as long as the
// indexed bytes, checksums of the segment's first bytes and of the bytes from
// its last checkpoint to the indexed end, and a walk of the entries there
// that ends exactly at the indexed end). Anything else sends the opener back
// to the scan of the whole segment, whose answers and errors it keeps.
//
// What the proof does not cover: bytes between the first 4 KiB and the last
// checkpoint. An outside rewrite there that keeps every length prefix in
// place reads back the same way either way; one that moves a prefix is
// found by a whole scan but not through a trusted index (its reads of the
// entries fail with ErrCorrupt or return what the bytes now say).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seglog/segment.h"

namespace vantor::seglog {

// The suffix that makes a segment's name its index's name, and the suffix of
// the file an index is written to before it is renamed into place. Neither
// name is a segment name, so older readers skip them.
inline constexpr std::string_view kIndexSuffix = ".index";
inline constexpr std::string_view kIndexTempSuffix = ".index.tmp";
// How many bytes at the start of the segment the head checksum covers, and
// at most how many bytes at either end of the last checkpoint's region the
// proof reads.
inline constexpr int64_t kIndexProofBytes = 4096;

// The first index of the segment an index file names, when `name` is one
// (the segment's name followed by kIndexSuffix).
std::optional<uint64_t> parseIndexName(std::string_view name);

// Reads `n` bytes at `off` of the segment into `out`; false when it cannot
// (the index is then not trusted).
using SegmentReader = std::function<bool(int64_t off, size_t n, std::string* out)>;

// The index file's bytes for the first `entries` entries of the segment
// whose first index is `first`, ending at `end`, with the segment's
// `checkpoints` (those of Segment::AddEntry's rule) and the proof's two
// checksums computed from the segment through `read`; nullopt when the
// segment cannot be read or holds no entry.
std::optional<std::string> EncodeSegmentIndex(uint64_t first, uint64_t entries, int64_t end,
                                              std::span<const Checkpoint> checkpoints,
                                              const SegmentReader& read);

// What an index proved: the scan state at its end.
struct IndexedPrefix {
  uint64_t entries = 0;
  int64_t end = 0;
  int64_t last_entry = 0;  // offset of the last indexed entry's prefix
  std::vector<Checkpoint> checkpoints;
};

// Decodes the index file `bytes` of the segment whose first index is
// `first` and whose file holds `file_size` bytes, and proves it against the
// segment through `read` (at most three reads of kIndexProofBytes). Nullopt
// for anything that does not prove: damaged, stale, foreign or hostile. The
// memory it takes is bounded by `file_size` (a checkpoint per
// kCheckpointBytes), never by a count the file states.
std::optional<IndexedPrefix> TrustSegmentIndex(std::string_view bytes, uint64_t first, int64_t file_size,
                                               const SegmentReader& read);

}  // namespace vantor::seglog
