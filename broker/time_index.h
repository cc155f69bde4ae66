// Finding a topic's messages by stored time. Internal to the broker.
//
// A message's stored time (Created) comes from its publisher's wall clock,
// so it need not rise with the ID: clocks step back, and Put stores
// whatever time the caller's message carries. The place of a time t is the
// first kept message stamped at or after t, which is where the running
// maximum of stored times (from the first kept message on) first reaches t;
// since that maximum only rises with the ID, the place is found through
// maxima alone. A reader started there gets every message from the first
// one stamped at or after t on, with any that a stepped-back clock stamped
// earlier interleaved as they were stored.
//
// The index keeps per segment its greatest stored time, and for segments
// read in this process the greatest time of each block of kBlockEntries
// entries. A lookup walks the segments' maxima in memory to the first
// segment that reaches t, then that segment's blocks, and reads one block's
// entries to find the message. Segments are read the first time a lookup
// needs them (the last one from where the previous lookup left off), and
// closed segments' maxima are kept in the topic directory's file
// "segment-times" (doc/format.md), so that after a restart only the last
// segment is read again, and the segment a lookup lands in once.
//
// The file is a cache, never the truth: written without a sync, read
// bounded and only from a regular file, and each segment's line is used
// only while the segment still has the first index, the entry count and
// the file size it names. Anything else in it is passed over and the
// segment read instead.
//
// Thread-safety: lookups of one index run one at a time (a lock of its own,
// taken before the feed's locks and held while segments are read).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "vantor/time.h"

namespace vantor {

class TopicFeed;

// The name of the file in a topic's directory, and of the file it is
// written to before it is renamed into place.
inline constexpr std::string_view kSegmentTimesName = "segment-times";
inline constexpr std::string_view kSegmentTimesTempName = "segment-times.tmp";

// One closed segment as the file records it.
struct SegmentTimes {
  uint64_t first_index = 0;
  uint64_t entries = 0;
  int64_t bytes = 0;  // the segment file's size
  Time max;           // the greatest stored time of its entries
};

// The most segments the file holds (the newest ones), and so the longest
// file a reader loads.
inline constexpr size_t kMaxSegmentTimes = 65536;
size_t SegmentTimesFileBytes(size_t segments);

// The file's bytes for `segments`, oldest first (at most kMaxSegmentTimes).
std::string EncodeSegmentTimes(const std::vector<SegmentTimes>& segments);
// Decodes the file's bytes; an error for anything that is not exactly what
// EncodeSegmentTimes makes (segments strictly ascending, each with entries,
// nanoseconds below a second, the checksum matching).
platform::Result<std::vector<SegmentTimes>> DecodeSegmentTimes(std::string_view bytes);
// The segment-times file of the topic directory `dir`: nothing when there is
// none, or when it is not a regular file or does not decode (a cache, passed
// over); read no further than the longest file.
std::vector<SegmentTimes> LoadSegmentTimes(platform::fs::FileSystem& fs, const std::string& dir);

class TimeIndex {
 public:
  // Entries per block whose greatest time is kept in memory (16 bytes per
  // block) for segments read in this process.
  static constexpr uint64_t kBlockEntries = 1024;

  // The ID of the first message of `feed`'s topic at which the running
  // maximum of stored times reaches `t`, or the one after the last stored
  // message when it never does. `fs` is the file layer the topic's log
  // uses, for the times file. Errors: the feed's (closed, deleted) and
  // those of reading the log.
  platform::Result<int64_t> Find(TopicFeed& feed, platform::fs::FileSystem& fs, Time t) EXCLUDES(mu_);

 private:
  struct Segment {
    uint64_t entries = 0;  // how many of its entries the maxima cover
    Time max;              // of those entries; unset while there are none
    // Per block of kBlockEntries from the segment's start; empty for a
    // segment known only from the file.
    std::vector<Time> blocks;
    bool from_file = false;
    int64_t bytes = 0;  // its file's size, once looked up (closed segments)
  };
  // Reads entries `seg.entries` to `entries - 1` of the segment beginning
  // at `first` into its maxima. False when the log no longer holds them
  // (retention removed the segment meanwhile).
  platform::Result<bool> extend(TopicFeed& feed, uint64_t first, uint64_t entries, Segment& seg)
      REQUIRES(mu_);
  // Loads the file once; keeps what still describes the log's segments.
  void load(TopicFeed& feed, platform::fs::FileSystem& fs, const std::string& dir) REQUIRES(mu_);
  // Writes the file for the closed segments known whole.
  void store(TopicFeed& feed, platform::fs::FileSystem& fs, const std::string& dir,
             const std::vector<std::pair<uint64_t, std::string>>& closed) REQUIRES(mu_);

  platform::PlainMutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  // Loaded from the file, until checked against the log's segments.
  std::vector<SegmentTimes> on_file_ GUARDED_BY(mu_);
  // By first index.
  std::map<uint64_t, Segment> segments_ GUARDED_BY(mu_);
  // The closed segments the file holds as last written (first index and
  // entries), so that it is written again only when that changed.
  std::vector<std::pair<uint64_t, uint64_t>> stored_ GUARDED_BY(mu_);
};

}  // namespace vantor
