// Parses arbitrary bytes as an acknowledging consumer's state file (against
// a topic whose last ID is 1,000). Nothing may crash; whatever parses must
// be a state the consumer can hold (pending IDs below the next one, each
// delivered at least once), the parsed and left-out bytes must make up the
// input, and the state's snapshot must parse back to the same state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/ack_state.h"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

bool same(const vantor::AckState& a, const vantor::AckState& b) {
  if (a.next != b.next || a.redeliveries != b.redeliveries || a.dead_lettered != b.dead_lettered ||
      a.terminated != b.terminated || a.pending.size() != b.pending.size()) {
    return false;
  }
  for (auto i = a.pending.begin(), j = b.pending.begin(); i != a.pending.end(); ++i, ++j) {
    if (i->first != j->first || i->second.deliveries != j->second.deliveries ||
        i->second.due != j->second.due || i->second.held != j->second.held ||
        i->second.reason != j->second.reason || i->second.moving_after != j->second.moving_after) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kLast = 1000;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto loaded = vantor::ParseAckState(in, kLast);
  if (!loaded) return 0;
  const vantor::AckState& s = loaded->state;
  if (loaded->valid + loaded->torn != size) fail("parsed and left-out bytes do not make up the input");
  if (s.next < 1 || s.next > kLast + 1) fail("next ID out of range");
  for (const auto& [id, p] : s.pending) {
    if (id < 1 || id >= s.next || p.deliveries == 0) fail("impossible pending entry");
  }
  auto again = vantor::ParseAckState(vantor::EncodeAckSnapshot(s), kLast);
  if (!again || again->torn != 0 || !same(again->state, s)) fail("the snapshot does not read back the same");
  return 0;
}
