// Position files: where a durable consumer's committed position is kept.
// Internal to the broker; tests and the fuzzer include it directly.
//
// Each consumer of a topic has one file, <name>.consumer, in the topic's log
// directory, replaced through <name>.consumer.tmp at every commit; the file's
// format, names and commit protocol are described in doc/format.md
// ("Consumer position files").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/result.h"

namespace vantor {

inline constexpr std::string_view kPositionSuffix = ".consumer";
inline constexpr std::string_view kPositionTempSuffix = ".tmp";
// The longest consumer name: its temporary file's name must still fit in
// the 255 bytes a file name may have.
inline constexpr size_t kMaxConsumerName = 255 - kPositionSuffix.size() - kPositionTempSuffix.size();

// Empty when `name` may name a consumer; otherwise why not. Refused are the
// empty name, "." and "..", names with "/" or a NUL byte (they could reach
// outside the topic's directory), names longer than kMaxConsumerName, and
// names the log would take for one of its segment files.
platform::Error ValidConsumerName(std::string_view name);

// The longest position file: the magic, 19 digits, a blank, the checksum
// and the newline.
inline constexpr size_t kMaxPositionFileBytes = 18 + 19 + 1 + 8 + 1;

// The position file's name for consumer `name`.
std::string PositionFileName(std::string_view name);

// The file contents for position `id`. REQUIRES: id >= 0.
std::string EncodePosition(int64_t id);
// The position a file's contents hold, or an error saying what is wrong.
platform::Result<int64_t> ParsePosition(std::string_view contents);

// The committed position of consumer `name` in directory `dir`; nothing
// when the consumer has no position file. A damaged file is an error that
// names the file; so is anything there but a regular file, and a file
// longer than kMaxPositionFileBytes (read no further).
platform::Result<std::optional<int64_t>> LoadPosition(platform::fs::FileSystem& fs, const std::string& dir,
                                                      std::string_view name);
// Makes `id` the consumer's committed position, durably (see above).
platform::Error StorePosition(platform::fs::FileSystem& fs, const std::string& dir, std::string_view name,
                              int64_t id);

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32()) of `data`.
uint32_t Crc32(std::string_view data);

}  // namespace vantor
