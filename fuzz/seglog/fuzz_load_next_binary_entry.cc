// Measures the entries of arbitrary bytes as a segment file. Checks that a
// measured entry lies within the input, agrees with the prefix decoder, and
// re-encodes to the same bytes when its prefix is minimal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "seglog/log.h"
#include "seglog/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(bytes), size);
  while (!rest.empty()) {
    vantor::platform::Result<int64_t> n = vantor::seglog::loadNextBinaryEntry(rest);
    uint64_t len = 0;
    size_t prefix = vantor::seglog::decodeUvarint(rest, &len);
    if (!n) {
      if (!n.error().Is(vantor::seglog::ErrCorrupt)) std::abort();
      // Rejected: the prefix is malformed or the length runs past the input.
      if (prefix != 0 && len <= rest.size() - prefix) std::abort();
      break;
    }
    if (*n < 1 || static_cast<uint64_t>(*n) > rest.size()) std::abort();
    if (prefix == 0 || prefix > vantor::seglog::kMaxUvarintLen || prefix + len != static_cast<uint64_t>(*n))
      std::abort();
    std::string encoded;
    vantor::seglog::appendUvarint(encoded, len);
    if (encoded.size() == prefix) {
      std::string entry;
      vantor::seglog::EntrySpan span = vantor::seglog::appendBinaryEntry(entry, rest.substr(prefix, len));
      if (entry != rest.substr(0, static_cast<size_t>(*n)) || span.pos != 0 || span.end != *n) std::abort();
    }
    rest.remove_prefix(static_cast<size_t>(*n));
  }
  return 0;
}
