// Log::Locate: the file and offset of one entry, found by reading its
// segment from the start.
#include <string>

#include "seglog/log.h"
#include "seglog/segment.h"

namespace vantor::seglog {

platform::Result<Log::Place> Log::Locate(uint64_t index) {
  std::vector<SegmentInfo> segments = Segments();
  const SegmentInfo* seg = nullptr;
  for (const SegmentInfo& s : segments) {
    if (index >= s.first_index && index - s.first_index < s.entries) seg = &s;
  }
  if (seg == nullptr) return ErrNotFound;
  // Read without the log's lock: an append only adds bytes after the entry,
  // and a segment removed meanwhile fails the read.
  platform::Result<std::string> bytes = fs_.ReadFile(seg->path);
  if (!bytes) return bytes.error();
  std::string_view rest = *bytes;
  int64_t offset = 0;
  for (uint64_t i = seg->first_index;; ++i) {
    uint64_t len = 0;
    size_t plen = decodeUvarint(rest, &len);
    if (plen == 0 || len > rest.size() - plen) return ErrCorrupt;
    if (i == index) return Place{seg->path, offset};
    rest.remove_prefix(plen + static_cast<size_t>(len));
    offset += static_cast<int64_t>(plen + len);
  }
}

}  // namespace vantor::seglog
