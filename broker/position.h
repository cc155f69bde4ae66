// Position files: where a durable consumer's committed position is kept.
// Internal to the broker; tests and the fuzzer include it directly.
//
// Each consumer of a topic has one file, <name>.consumer, in the topic's log
// directory. StorePosition replaces it through <name>.consumer.tmp with the
// one-line form; a consumer's commits go through a PositionFile, which makes
// the two-copy form once that way and then overwrites one copy in place per
// commit. Both forms load. The formats, names and commit protocols are
// described in doc/format.md ("Consumer position files").
#pragma once

#include <cstdint>
#include <memory>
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

// The longest one-line position file: the magic, 19 digits, a blank, the
// checksum and the newline.
inline constexpr size_t kMaxPositionFileBytes = 18 + 19 + 1 + 8 + 1;

// The two-copy form: two copies of one fixed-width line, each with its own
// commit count and checksum, at offset 0 and at kPositionCopyStride (apart
// by a page, so that one write never touches both), zero bytes between.
inline constexpr size_t kPositionCopyBytes = 18 + 20 + 1 + 19 + 1 + 8 + 1;
inline constexpr size_t kPositionCopyStride = 4096;
inline constexpr size_t kPositionFileBytes = kPositionCopyStride + kPositionCopyBytes;

// The position file's name for consumer `name`.
std::string PositionFileName(std::string_view name);

// The file contents for position `id`. REQUIRES: id >= 0.
std::string EncodePosition(int64_t id);
// The position a file's contents hold, or an error saying what is wrong.
platform::Result<int64_t> ParsePosition(std::string_view contents);

// One copy of the two-copy form: commit count `seq`, position `id`.
// REQUIRES: id >= 0.
std::string EncodePositionCopy(uint64_t seq, int64_t id);
// What a two-copy file's contents (exactly kPositionFileBytes long) hold:
// the intact copy with the higher count. One copy that does not check is
// what a crash while it was being overwritten leaves, and is passed over;
// none intact, bytes between the copies that are not zero, or two intact
// copies of one count that differ, are damage.
struct PositionCopy {
  uint64_t seq = 0;
  int64_t id = 0;
};
platform::Result<PositionCopy> ParsePositionCopies(std::string_view contents);

// The committed position of consumer `name` in directory `dir`, from a
// file of either form; nothing when the consumer has no position file. A
// damaged file is an error that names the file; so is anything there but a
// regular file, and a file longer than either form (read no further).
platform::Result<std::optional<int64_t>> LoadPosition(platform::fs::FileSystem& fs, const std::string& dir,
                                                      std::string_view name);
// Makes `id` the consumer's committed position, durably (see above).
platform::Error StorePosition(platform::fs::FileSystem& fs, const std::string& dir, std::string_view name,
                              int64_t id);

// A consumer's position file between commits. Open writes the two-copy
// form holding `id` through the temporary file (synced, renamed, directory
// synced), as StorePosition does; each Store then overwrites the older copy
// in place with the next count and flushes the file's data (fdatasync: the
// file's size and blocks do not change), so after a crash the file holds
// the old position or the new one. No descriptor is held between commits:
// each Store opens the file by its name and closes it again, so that open
// consumers, however many, hold no descriptors of their own beyond the
// broker's bound on open logs.
//
// Thread-safety: one thread at a time. After a failed Store the object is
// not to be used again (open a new one).
class PositionFile {
 public:
  static platform::Result<std::unique_ptr<PositionFile>> Open(platform::fs::FileSystem& fs,
                                                              const std::string& dir, std::string_view name,
                                                              int64_t id);
  ~PositionFile();
  PositionFile(const PositionFile&) = delete;
  PositionFile& operator=(const PositionFile&) = delete;

  platform::Error Store(int64_t id);
  platform::Error Close();

 private:
  PositionFile(platform::fs::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  platform::fs::FileSystem& fs_;
  const std::string path_;
  bool closed_ = false;
  uint64_t seq_ = 1;  // the count of the newest copy, which is at offset 0 when odd
};

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32()) of `data`.
uint32_t Crc32(std::string_view data);

}  // namespace vantor
