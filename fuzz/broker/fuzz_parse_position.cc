// Parses arbitrary bytes as a consumer's position file. Nothing may crash,
// and whatever parses must be exactly what the encoder writes for that
// position: the format has one spelling per position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/position.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vantor::platform::Result<int64_t> id = vantor::ParsePosition(in);
  if (!id) return 0;
  if (*id < 0 || vantor::EncodePosition(*id) != in) {
    std::fprintf(stderr, "position %lld parsed from bytes the encoder does not write\n",
                 static_cast<long long>(*id));
    std::abort();
  }
  return 0;
}
