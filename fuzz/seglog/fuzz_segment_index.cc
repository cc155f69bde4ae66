// Arbitrary bytes as the index file of a fixed segment, cut to a length the
// input chooses. An index that is trusted must say exactly what a scan of
// the segment's bytes says up to its end: the entry count, the checkpoints
// and where the last entry begins; anything else must be refused. The
// input's first two bytes give the segment's length in units of 64 bytes
// (clamped to the whole segment); the rest is the index file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "seglog/segment.h"
#include "seglog/segment_index.h"

namespace {

// The entries of the segment: 300 of 40 to 440 bytes, so that one- and
// two-byte prefixes mix and checkpoints fall between entries.
const std::string& SegmentBytes() {
  static const std::string bytes = [] {
    std::string out;
    for (uint64_t i = 1; i <= 300; ++i) {
      vantor::seglog::appendBinaryEntry(out,
                                        std::string(40 + (i * 37) % 400, static_cast<char>('a' + i % 26)));
    }
    return out;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string& all = SegmentBytes();
  size_t cut = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) * 64;
  const std::string_view segment = std::string_view(all).substr(0, std::min(cut, all.size()));
  const std::string_view index(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto seg_size = static_cast<int64_t>(segment.size());
  auto read = [&](int64_t off, size_t n, std::string* out) {
    // Reads outside the segment are a fault of the index code itself.
    if (off < 0 || off > seg_size || static_cast<int64_t>(n) > seg_size - off) std::abort();
    out->assign(segment.substr(static_cast<size_t>(off), n));
    return true;
  };
  std::optional<vantor::seglog::IndexedPrefix> p =
      vantor::seglog::TrustSegmentIndex(index, 1, seg_size, read);
  if (!p) return 0;
  // The scan's answer for the first p->end bytes.
  vantor::seglog::Segment scan;
  int64_t off = 0, last = -1;
  while (off < p->end) {
    vantor::platform::Result<int64_t> n =
        vantor::seglog::loadNextBinaryEntry(segment.substr(static_cast<size_t>(off)));
    if (!n) std::abort();  // trusted bytes that do not parse
    scan.AddEntry(off, *n);
    last = off;
    off += *n;
  }
  if (off != p->end || scan.count != p->entries || last != p->last_entry) std::abort();
  const std::vector<vantor::seglog::Checkpoint> scanned = scan.checkpoints.all();
  if (scanned.size() != p->checkpoints.size()) std::abort();
  for (size_t i = 0; i < scanned.size(); ++i) {
    if (scanned[i].entry != p->checkpoints[i].entry || scanned[i].offset != p->checkpoints[i].offset) {
      std::abort();
    }
  }
  return 0;
}
