// Parses arbitrary bytes as a pattern consumer's state file. Nothing may
// crash; whatever parses must hold only positions a consumer can resume
// from (IDs of at least 1, topics the pattern matches), and, the format
// having one encoding for each state, encode back to exactly the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/pattern_state.h"
#include "vantor/subjects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = vantor::ParsePatternState(in);
  if (!parsed) return 0;
  for (const auto& [name, pos] : parsed->positions) {
    if (pos.id < 1 || !vantor::SubjectMatches(parsed->pattern, name)) {
      std::fprintf(stderr, "impossible position\n");
      std::abort();
    }
  }
  if (vantor::EncodePatternState(*parsed) != in) {
    std::fprintf(stderr, "the state does not encode back to its bytes\n");
    std::abort();
  }
  return 0;
}
