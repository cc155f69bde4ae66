// The index files of a log's segments: their writing when a segment is
// closed or the last one has grown, their proof and use when a segment is
// scanned, and their removal with their segments.
#include <string>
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

std::string indexPath(const Segment& s) { return s.path + std::string(kIndexSuffix); }

// Reads of the segment for the index's checksums: whole, and within the
// `size` bytes known to be there.
SegmentReader readerOf(fs::File& f, int64_t size) {
  return [&f, size](int64_t off, size_t n, std::string* out) {
    if (off < 0 || off > size || static_cast<int64_t>(n) > size - off) return false;
    out->resize(n);
    return readExactly(f, off, out->data(), n).ok();
  };
}

}  // namespace

bool Log::wantsIndex(const Segment& s) const {
  return index_min_bytes_ > 0 && s.size >= index_min_bytes_ && s.count > 0;
}

// Writes the index of `s` as far as its entries go (all flushed) to a
// temporary file and renames it into place. Not flushed: an index lost or
// half written by a crash fails its proof and the segment is scanned. A
// failure leaves the previous index, if any, and is not reported.
void Log::writeIndex(Segment& s, fs::File& f) const {
  std::optional<std::string> bytes =
      EncodeSegmentIndex(s.index, s.count, s.size, s.checkpoints.all(), readerOf(f, s.size));
  if (!bytes) return;
  const std::string path = indexPath(s), temp = s.path + std::string(kIndexTempSuffix);
  Result<std::unique_ptr<fs::File>> out = fs_.Create(temp, FilePerms);
  if (!out) return;
  Error err = (*out)->Write(*bytes);
  if (Error closed = (*out)->Close(); err.ok()) err = closed;
  if (err.ok()) err = fs_.Rename(temp, path);
  if (!err.ok()) {
    (void)fs_.Remove(temp);
    return;
  }
  s.has_index = true;
  s.indexed_end = s.size;
}

void Log::dropIndex(Segment& s) const {
  if (!s.has_index) return;
  // A leftover index of a removed segment is never trusted for another one
  // (it names its segment's first index and proves itself against the
  // file), so a failed removal costs only the file.
  (void)fs_.Remove(indexPath(s));
  s.has_index = false;
  s.indexed_end = 0;
}

std::optional<Log::ScanStart> Log::loadIndex(Segment& s, fs::File& f, int64_t file_size) const {
  if (!s.has_index) return std::nullopt;
  // A link, FIFO or device is refused by the open, before anything is read.
  Result<std::unique_ptr<fs::File>> in = fs_.OpenRegular(indexPath(s), false);
  if (!in) return std::nullopt;
  Result<fs::FileInfo> info = (*in)->Info();
  // No larger than an index of this segment can be: a header and trailer
  // of 52 bytes and two prefixes of at most ten bytes per checkpoint.
  const int64_t most = 64 + (file_size / kCheckpointBytes + 1) * 2 * static_cast<int64_t>(kMaxUvarintLen);
  if (!info || info->size > most) return std::nullopt;
  std::string bytes(static_cast<size_t>(info->size), '\0');
  if (!readExactly(**in, 0, bytes.data(), bytes.size()).ok()) return std::nullopt;
  (void)(*in)->Close();
  std::optional<IndexedPrefix> p = TrustSegmentIndex(bytes, s.index, file_size, readerOf(f, file_size));
  if (!p) return std::nullopt;
  s.checkpoints = CheckpointList(p->checkpoints);
  s.indexed_end = p->end;
  return ScanStart{p->entries, p->end, p->last_entry, s.checkpoints.back().offset + kCheckpointBytes};
}

}  // namespace vantor::seglog
