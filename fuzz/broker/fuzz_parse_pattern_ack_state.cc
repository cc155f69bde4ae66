// Parses arbitrary bytes as an acknowledging pattern consumer's state file.
// Nothing may crash; whatever parses must hold only states a consumer can
// resume from (topics the pattern matches, pending IDs below each topic's
// next one), and its snapshot must parse back to the same state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/pattern_ack_state.h"
#include "vantor/subjects.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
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
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = vantor::ParsePatternAckState(in);
  if (!parsed) return 0;
  const vantor::PatternAckState& s = parsed->state;
  for (const auto& [topic, acks] : s.topics) {
    if (!vantor::SubjectMatches(s.pattern, topic)) fail("a topic the pattern does not match");
    if (acks.next < 1) fail("a next ID below 1");
    for (const auto& [id, p] : acks.pending) {
      if (id < 1 || id >= acks.next) fail("a pending ID outside [1, next)");
    }
  }
  auto again = vantor::ParsePatternAckState(vantor::EncodePatternAckSnapshot(s));
  if (!again) fail("the snapshot does not parse");
  if (again->state.pattern != s.pattern || again->state.topics.size() != s.topics.size()) {
    fail("the snapshot holds another state");
  }
  for (const auto& [topic, acks] : s.topics) {
    auto t = again->state.topics.find(topic);
    if (t == again->state.topics.end() || !same(t->second, acks)) fail("the snapshot holds another state");
  }
  return 0;
}
