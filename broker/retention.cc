#include "broker/retention.h"

#include <algorithm>
#include <vector>

namespace vantor {

using platform::Result;
namespace fs = platform::fs;

uint64_t RetentionCut(std::span<const SegmentStat> segments, const Retention& r, platform::Time now) {
  if (segments.empty()) return 0;
  if (r.Off()) return segments.front().first_index;
  // What the segments after each one hold, newest first.
  std::vector<uint64_t> newer_entries(segments.size(), 0);
  std::vector<int64_t> newer_bytes(segments.size(), 0);
  for (size_t i = segments.size() - 1; i-- > 0;) {
    newer_entries[i] = newer_entries[i + 1] + segments[i + 1].entries;
    newer_bytes[i] = newer_bytes[i + 1] + segments[i + 1].bytes;
  }
  int64_t max_age_ns = r.MaxAge.count() > 0 ? r.MaxAge.count() * 1000000000 : 0;
  size_t keep = 0;
  for (; keep + 1 < segments.size(); ++keep) {
    const SegmentStat& s = segments[keep];
    bool by_count = r.MaxMessages > 0 && newer_entries[keep] >= static_cast<uint64_t>(r.MaxMessages);
    bool by_bytes = r.MaxBytes > 0 && newer_bytes[keep] >= r.MaxBytes;
    bool by_age = max_age_ns > 0 && now.NanosSince(s.mod_time) > max_age_ns;
    if (!by_count && !by_bytes && !by_age) break;
  }
  return segments[keep].first_index;
}

uint64_t ModeCut(std::span<const SegmentStat> segments, const Retention& r, platform::Time now,
                 const std::optional<RetentionFloor>& floor, bool* forced) {
  *forced = false;
  if (segments.empty()) return 0;
  const uint64_t first = segments.front().first_index;
  // A segment may go only once the floor is past every entry of it: the
  // cut is the start of the segment that holds the floor (the last one
  // when the floor is beyond it).
  auto floor_cut = [&](int64_t id) {
    uint64_t cut = first;
    for (const SegmentStat& s : segments) {
      if (id >= 0 && s.first_index <= static_cast<uint64_t>(id)) cut = s.first_index;
    }
    return cut;
  };
  Retention limits{r.MaxMessages, r.MaxBytes, r.MaxAge};
  uint64_t cut = first;
  switch (r.Mode) {
    case RetentionMode::kLimits:
      cut = RetentionCut(segments, limits, now);
      break;
    case RetentionMode::kSpareUnread:
      cut = RetentionCut(segments, limits, now);
      if (floor) cut = std::min(cut, floor_cut(floor->id));
      break;
    case RetentionMode::kWorkQueue:
      cut = floor ? floor_cut(floor->id) : first;
      break;
  }
  if (r.HardMaxBytes > 0) {
    Retention hard;
    hard.MaxBytes = r.HardMaxBytes;
    uint64_t hard_cut = RetentionCut(segments, hard, now);
    if (hard_cut > cut) {
      *forced = floor && static_cast<uint64_t>(std::max<int64_t>(floor->id, 0)) < hard_cut;
      cut = hard_cut;
    }
  }
  return cut;
}

Result<int> LogRetention::Apply(seglog::Log& log, const Retention& r, fs::FileSystem& fsys,
                                platform::Time now, const std::optional<RetentionFloor>& floor,
                                std::optional<uint64_t>* forced) {
  if (r.Off()) return 0;
  platform::PlainLock lock(mu_);
  std::vector<seglog::SegmentInfo> infos = log.Segments();
  if (infos.size() < 2) return 0;
  std::vector<SegmentStat> stats;
  stats.reserve(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    const seglog::SegmentInfo& info = infos[i];
    SegmentStat s{info.first_index, info.entries, 0, platform::Time()};
    bool last = i + 1 == infos.size();
    // The last segment's time and the older ones' sizes matter only to the
    // limits that are set; the last one is still being written.
    const bool bytes = r.MaxBytes > 0 || r.HardMaxBytes > 0;
    bool need = last ? bytes : bytes || r.MaxAge.count() > 0;
    if (need) {
      auto it = closed_.find(info.path);
      if (it == closed_.end() || last) {
        Result<fs::DirEntry> st = fsys.Lstat(info.path);
        if (!st) return st.error();
        if (!last) it = closed_.emplace(info.path, *st).first;
        s.bytes = st->size;
        s.mod_time = st->mod_time;
      } else {
        s.bytes = it->second.size;
        s.mod_time = it->second.mod_time;
      }
    }
    stats.push_back(s);
  }
  bool below_floor = false;
  uint64_t cut = ModeCut(stats, r, now, floor, &below_floor);
  if (cut <= infos.front().first_index) return 0;
  if (below_floor && forced != nullptr) *forced = cut;
  Result<int> removed = log.RemoveBefore(cut);
  // Forget the files that are gone, whether or not all of them went.
  std::vector<seglog::SegmentInfo> left = log.Segments();
  uint64_t first = left.empty() ? 0 : left.front().first_index;
  for (const seglog::SegmentInfo& info : infos) {
    if (info.first_index < first) closed_.erase(info.path);
  }
  return removed;
}

}  // namespace vantor
