// Pattern consumer state files: where a durable consumer over a pattern
// keeps its committed position in each topic it follows. Internal to the
// broker; tests and the fuzzer include it directly.
//
// One file per consumer, directly in LogPath (the restore takes only
// directories, and no topic may be named so: the first token is ">"):
//
//   <LogPath>/>.<name>.pconsumer       the state
//   <LogPath>/>.<name>.pconsumer.tmp   the next one while a commit writes it
//
//   "vantor-pattern-consumer 1\n"       26 bytes
//   u32 length, u32 crc, body            exactly one record, nothing after it
//
//   body: u16 pattern length, the pattern, u32 n, then n entries in
//         ascending name order, each u16 name length, the topic name,
//         i64 committed ID (>= 1), i64 that message's stored time
//         (nanoseconds since 1970, UTC)
//
// Integers are little-endian; `crc` is the CRC-32 (IEEE 802.3, as zlib's
// crc32()) of the body. doc/format.md ("Pattern consumer state") describes
// the same, with the checks made on load.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace vantor {

inline constexpr std::string_view kPatternStatePrefix = ">.";
inline constexpr std::string_view kPatternStateSuffix = ".pconsumer";
inline constexpr std::string_view kPatternStateMagic = "vantor-pattern-consumer 1\n";
// The largest state file read; a larger one is damaged. At most 255 + 18
// bytes an entry, so about 240,000 topics.
inline constexpr size_t kMaxPatternStateBytes = size_t{64} << 20;
// The longest pattern consumer name: its temporary file's name must fit in
// the 255 bytes a file name may have.
inline constexpr size_t kMaxPatternConsumerName =
    255 - kPatternStatePrefix.size() - kPatternStateSuffix.size() - 4 /* ".tmp" */;

// A committed position in one topic.
struct PatternPosition {
  int64_t id = 0;       // the last committed ID
  int64_t created = 0;  // that message's stored time, in nanoseconds
  friend bool operator==(const PatternPosition&, const PatternPosition&) = default;
};

struct PatternState {
  std::string pattern;
  std::map<std::string, PatternPosition> positions;  // by topic name
  friend bool operator==(const PatternState&, const PatternState&) = default;
};

// Empty when `name` may name a pattern consumer: a consumer name (see
// ValidConsumerName) of at most kMaxPatternConsumerName bytes.
platform::Error ValidPatternConsumerName(std::string_view name);
// The state file's name for consumer `name`.
std::string PatternStateFileName(std::string_view name);

std::string EncodePatternState(const PatternState& state);
// The state the bytes hold, or what is wrong with them: the magic, the
// record's length (exactly the rest of the file) and checksum, the body's
// layout with nothing left over, a pattern that is valid, names in strictly
// ascending order, each a topic name the pattern matches, IDs of at least 1.
platform::Result<PatternState> ParsePatternState(std::string_view bytes);

// The state of consumer `name` in directory `dir` (LogPath); nothing when it
// has no file. Only a regular file of at most kMaxPatternStateBytes is read;
// anything else there, or a file that does not parse, is an error naming it
// ("damaged pattern consumer state <path>: ...").
platform::Result<std::optional<PatternState>> LoadPatternState(platform::fs::FileSystem& fs,
                                                               const std::string& dir, std::string_view name);
// Replaces the state durably: the temporary file written and synced, renamed
// over the state, the directory synced.
platform::Error StorePatternState(platform::fs::FileSystem& fs, const std::string& dir, std::string_view name,
                                  const PatternState& state);

}  // namespace vantor
