// Retention: which older segments of a topic's log a Retention (record.h)
// lets go, and removing them. Internal to the broker.
//
// Thread-safety: RetentionCut is a pure function. LogRetention may be used
// from several threads; its cache has a lock of its own, taken before the
// log's (through RemoveBefore) and never while calling anything else.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/plain_mutex.h"
#include "platform/result.h"
#include "platform/time.h"
#include "seglog/log.h"
#include "vantor/record.h"

namespace vantor {

struct SegmentStat {
  uint64_t first_index = 0;
  uint64_t entries = 0;
  int64_t bytes = 0;
  platform::Time mod_time;  // when the file was last written
};

// The first index to keep by the limits alone (MaxMessages, MaxBytes,
// MaxAge; the mode and HardMaxBytes are not looked at): every segment
// before the one that starts there may go. Segments are oldest first; the
// last is never given up, and a segment goes only when every older one goes
// too.
uint64_t RetentionCut(std::span<const SegmentStat> segments, const Retention& retention, platform::Time now);

// The lowest ID a topic's readers still need, and who needs it.
struct RetentionFloor {
  int64_t id = 0;
  std::string holder;  // e.g. "consumer billing"
};

// The first index to keep under `retention`'s mode, where `floor` is the
// lowest ID the readers need (nothing: no reader), and then HardMaxBytes.
// `forced` is set when the hard bound cut below the floor.
uint64_t ModeCut(std::span<const SegmentStat> segments, const Retention& retention, platform::Time now,
                 const std::optional<RetentionFloor>& floor, bool* forced);

// Applies retentions to one log, reading each closed segment's size and
// time once (closed segments do not change) and the last one's each time.
class LogRetention {
 public:
  // Removes what `retention` lets go, sparing what `floor` asks for as its
  // mode says; returns how many segments went. When HardMaxBytes removed
  // messages below the floor, `forced` (if given) gets the first index kept.
  platform::Result<int> Apply(seglog::Log& log, const Retention& retention, platform::fs::FileSystem& fs,
                              platform::Time now, const std::optional<RetentionFloor>& floor = std::nullopt,
                              std::optional<uint64_t>* forced = nullptr);

 private:
  platform::PlainMutex mu_;
  std::unordered_map<std::string, platform::fs::DirEntry> closed_ GUARDED_BY(mu_);  // by path
};

}  // namespace vantor
