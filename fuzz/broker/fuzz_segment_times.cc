// Parses arbitrary bytes as a topic's segment-times file. Nothing may crash,
// nothing may take memory beyond the file's own size, and whatever parses
// must be exactly what the encoder writes for those segments: the format
// has one spelling per list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "broker/time_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vantor::platform::Result<std::vector<vantor::SegmentTimes>> segs = vantor::DecodeSegmentTimes(in);
  if (!segs) return 0;
  if (vantor::EncodeSegmentTimes(*segs) != in) {
    std::fprintf(stderr, "%zu segments parsed from bytes the encoder does not write\n", segs->size());
    std::abort();
  }
  return 0;
}
