// The state file of an acknowledging consumer over a pattern. Internal to
// the broker; tests and the fuzzer include it directly.
//
// One file per consumer, directly in LogPath beside the offset kind's
// (the restore takes only directories, and no topic may be named so):
//
//   <LogPath>/>.<name>.packq       the state
//   <LogPath>/>.<name>.packq.tmp   the next snapshot while it is written
//
//   "vantor-pattern-acks 1\n"                       22 bytes
//   frames: u32 length, u32 crc, body               crc: CRC-32 of the body
//
//   the first frame:  'H', u16 pattern length, the pattern
//   each later one:   a kind, u16 topic name length, the topic name, then
//     'S'  the topic's state afresh: the records of an acknowledging
//          consumer's snapshot (an <name>.ackq file without its magic line)
//     'R'  changes to it: one or more records of that file's kinds
//     'X'  the topic left (deleted): its state is dropped
//
// Every topic's 'S' and 'R' bytes, from its last 'S' on, are exactly an
// acknowledging consumer's state file after its magic line, and are read
// by the same parser with the same checks (broker/ack_state.h). A frame cut
// short or failing its check at the end of the file, followed by nothing
// but zero bytes, is what a crash during a write leaves: it is left out.
// The file is at most kMaxAckStateBytes. doc/format.md ("Pattern
// acknowledging consumer state") describes the same.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "broker/ack_state.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace vantor {

inline constexpr std::string_view kPatternAckSuffix = ".packq";
inline constexpr std::string_view kPatternAckMagic = "vantor-pattern-acks 1\n";

// The state file's name for consumer `name` (">.<name>.packq").
std::string PatternAckFileName(std::string_view name);

struct PatternAckState {
  std::string pattern;
  std::map<std::string, AckState> topics;  // by topic name
};

// A whole file: the magic line, the header and one 'S' frame per topic.
std::string EncodePatternAckSnapshot(const PatternAckState& state);
// One frame ('S') setting `topic`'s state afresh: `records` are a snapshot
// as EncodeAckSnapshot gives it, without its magic line.
void AppendPatternAckTopicState(std::string& out, std::string_view topic, std::string_view records);
// One frame of changes ('R') to `topic`: `records` are AppendAckRecord's.
void AppendPatternAckRecords(std::string& out, std::string_view topic, std::string_view records);
// One frame saying `topic` left.
void AppendPatternAckDrop(std::string& out, std::string_view topic);

// What the bytes hold, or what is wrong with them: the magic, each frame's
// length and check, a header first and only there, a valid pattern, topic
// names the pattern matches, changes only to a topic whose state came
// first, and each topic's records as an acknowledging consumer's state file
// checks them (with no bound on the IDs: the caller checks those against
// each topic's log). `torn` is the length of a torn tail left out.
struct LoadedPatternAckState {
  PatternAckState state;
  size_t torn = 0;
};
platform::Result<LoadedPatternAckState> ParsePatternAckState(std::string_view contents);

}  // namespace vantor
