/*
 * Looks up the first kept message at which the running maximum of stored times reaches a given
 * time, and encodes, loads and rewrites the file that caches closed segments' maxima. Find drives
 * it all under the index's lock: it copies the segment list, loads the file on the first lookup,
 * brings the in-memory maxima up to date through extend, lets store rewrite the file if the closed
 * segments changed, and then narrows from segment to block to message. Whenever the log turns out
 * to have changed during a read, Find starts over with a fresh segment list. Failures around the
 * cache file are swallowed, since the log can be read instead.
 */
#include "broker/time_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "broker/feed.h"
#include "platform/crc32c.h"
#include "platform/error.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kMagic = "VSTIMES1";
constexpr size_t kHeaderBytes = 12;  // magic and count
// Must equal the sum of the fields EncodeSegmentTimes puts per segment: four of 8 bytes and one of
// 4. Two segments thus make a file of 12 + 72 + 4 = 88 bytes.
constexpr size_t kRecordBytes = 36;  // first, entries, bytes, seconds, nanoseconds
constexpr size_t kCrcBytes = 4;

// Appends the value lowest byte first, whatever the machine's own byte order. Shifting the
// unsigned form keeps negative seconds well defined.
template <class T>
void put(std::string& out, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// The inverse of put. The caller must have checked that `at + sizeof(T)` lies within `in`; the
// step through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
// higher ones.
template <class T>
T get(std::string_view in, size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return static_cast<T>(u);
}

// The running maximum after `b`. While nothing has been seen, `a` is ignored, so a default Time
// cannot outrank a real stored time.
Time later(bool have, Time a, Time b) { return have ? std::max(a, b) : b; }

}  // namespace

size_t SegmentTimesFileBytes(size_t segments) { return kHeaderBytes + kRecordBytes * segments + kCrcBytes; }

std::string EncodeSegmentTimes(const std::vector<SegmentTimes>& segments) {
  std::string out;
  out.reserve(SegmentTimesFileBytes(segments.size()));
  out.append(kMagic);
  put<uint32_t>(out, static_cast<uint32_t>(segments.size()));
  for (const SegmentTimes& s : segments) {
    put<uint64_t>(out, s.first_index);
    put<uint64_t>(out, s.entries);
    put<int64_t>(out, s.bytes);
    put<int64_t>(out, s.max.Seconds());
    put<uint32_t>(out, static_cast<uint32_t>(s.max.Nanos()));
  }
  // The checksum is computed before put appends it, so it covers the header and the records but
  // not itself.
  put<uint32_t>(out, platform::Crc32c(out));
  return out;
}

Result<std::vector<SegmentTimes>> DecodeSegmentTimes(std::string_view bytes) {
  // The length test comes first: it guarantees that the count and the checksum can be read within
  // bounds.
  if (bytes.size() < SegmentTimesFileBytes(0) || bytes.substr(0, kMagic.size()) != kMagic) {
    return Error::New("not a segment times file");
  }
  uint32_t count = get<uint32_t>(bytes, kMagic.size());
  // Bounding the count before it is used keeps a damaged header from causing a huge reservation.
  if (count > kMaxSegmentTimes) return Error::New(Sprintf("%u segments, more than a file holds", count));
  if (bytes.size() != SegmentTimesFileBytes(count)) {
    return Error::New(Sprintf("%zu bytes for %u segments", bytes.size(), count));
  }
  size_t body = bytes.size() - kCrcBytes;
  if (get<uint32_t>(bytes, body) != platform::Crc32c(bytes.substr(0, body))) {
    return Error::New("checksum mismatch");
  }
  std::vector<SegmentTimes> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    size_t at = kHeaderBytes + i * kRecordBytes;
    SegmentTimes s;
    s.first_index = get<uint64_t>(bytes, at);
    s.entries = get<uint64_t>(bytes, at + 8);
    s.bytes = get<int64_t>(bytes, at + 16);
    int64_t sec = get<int64_t>(bytes, at + 24);
    uint32_t nsec = get<uint32_t>(bytes, at + 32);
    if (s.first_index == 0 || s.entries == 0 || s.bytes <= 0 || nsec >= 1000000000) {
      return Error::New(Sprintf("segment %zu is not one", i));
    }
    // A segment's entries end before the next one begins (and within the
    // index range).
    if (s.first_index - 1 > UINT64_MAX - s.entries ||
        (!out.empty() && out.back().first_index + out.back().entries > s.first_index)) {
      // After a segment that begins at 1 with 100 entries, the next may begin at 101 or later: a
      // gap is accepted, a start at 100 is not.
      return Error::New(Sprintf("segment %zu overlaps the one before it", i));
    }
    s.max = Time::Unix(sec, nsec);
    out.push_back(s);
  }
  return out;
}

std::vector<SegmentTimes> LoadSegmentTimes(fs::FileSystem& fsys, const std::string& dir) {
  // Only a regular file (a FIFO would block the read), and no more of it
  // than the longest file holds.
  Result<std::unique_ptr<fs::File>> f = fsys.OpenRegular(fs::Join(dir, kSegmentTimesName), false);
  if (!f) return {};
  // One byte more than the longest file, so that an overlong file shows up as too long and fails
  // the decoder's size check, instead of being cut to a length that might pass.
  std::string data(SegmentTimesFileBytes(kMaxSegmentTimes) + 1, '\0');
  Result<size_t> n = (*f)->ReadAt(0, data.data(), data.size());
  (void)(*f)->Close();
  if (!n) return {};
  data.resize(*n);
  Result<std::vector<SegmentTimes>> decoded = DecodeSegmentTimes(data);
  if (!decoded) return {};
  return std::move(*decoded);
}

void TimeIndex::load(TopicFeed& feed, fs::FileSystem& fsys, const std::string& dir) {
  // Set before anything can fail, so the file is tried once per index and a failed load is not
  // repeated.
  loaded_ = true;
  if (dir.empty()) return;
  std::vector<SegmentTimes> loaded;
  (void)feed.WhileOpen([&]() -> Error {
    loaded = LoadSegmentTimes(fsys, dir);
    return Error();
  });
  on_file_ = std::move(loaded);
}

void TimeIndex::store(TopicFeed& feed, fs::FileSystem& fsys, const std::string& dir,
                      const std::vector<std::pair<uint64_t, std::string>>& closed) {
  std::vector<std::pair<uint64_t, uint64_t>> now;
  // Only the newest segments are kept: with 65540 closed ones, the first 4 are left out.
  size_t from = closed.size() > kMaxSegmentTimes ? closed.size() - kMaxSegmentTimes : 0;
  for (size_t i = from; i < closed.size(); ++i)
    now.emplace_back(closed[i].first, segments_[closed[i].first].entries);
  // With no closed segments both lists are empty and nothing is written. Loading does not fill
  // `stored_`, so the first lookup that sees closed segments writes the file even if it is already
  // current.
  if (now == stored_ || dir.empty()) return;
  // The function runs within this call, with mu_ held.
  (void)feed.WhileOpen([&]() NO_THREAD_SAFETY_ANALYSIS -> Error {
    std::vector<SegmentTimes> out;
    out.reserve(now.size());
    for (size_t i = from; i < closed.size(); ++i) {
      const auto& [first, path] = closed[i];
      Segment& s = segments_[first];
      // The size is looked up once per segment and remembered. If that fails nothing is written,
      // and as `stored_` is unchanged the next lookup tries again.
      if (s.bytes <= 0) {
        Result<fs::DirEntry> st = fsys.Lstat(path);
        if (!st) return st.error();
        s.bytes = st->size;
      }
      out.push_back(SegmentTimes{first, s.entries, s.bytes, s.max});
    }
    // A cache: written without a sync (a crash loses at most what the next
    // lookup reads again), replacing the old file whole.
    const std::string path = fs::Join(dir, kSegmentTimesName);
    const std::string tmp = fs::Join(dir, kSegmentTimesTempName);
    Result<std::unique_ptr<fs::File>> f = fsys.Create(tmp, 0640);
    if (!f) return f.error();
    Error err = (*f)->Write(EncodeSegmentTimes(out));
    Error closed_err = (*f)->Close();
    // The first error wins, and a failed close counts like a failed write: the rename runs only
    // after both succeeded, so the old file stays in place otherwise.
    if (err.ok()) err = closed_err;
    if (err.ok()) err = fsys.Rename(tmp, path);
    if (!err.ok()) {
      (void)fsys.Remove(tmp);
      return err;
    }
    stored_ = now;
    return Error();
  });
}

// Resumes after the entries already covered and updates `seg` entry by entry, so progress made
// before a failure is kept. With `first` 5001, 1500 entries covered and `entries` 3000, it visits
// IDs 6501 to 8000; the first of these falls into block 1500 / 1024 = 1, which is already partly
// filled.
Result<bool> TimeIndex::extend(TopicFeed& feed, uint64_t first, uint64_t entries, Segment& seg) {
  uint64_t expect = first + seg.entries;
  const uint64_t end = first + entries;
  bool moved = false;
  while (expect < end) {
    const uint64_t before = expect;
    Result<size_t> r = feed.Visit(static_cast<int64_t>(expect), static_cast<size_t>(end - expect),
                                  [&](const MessageView& v) {
                                    // IDs must follow without a gap, because the block number is
                                    // derived from the count of entries. Any other ID means that
                                    // the wanted entry is gone.
                                    if (static_cast<uint64_t>(v.ID) != expect) {
                                      moved = true;
                                      return false;
                                    }
                                    const uint64_t block = seg.entries / kBlockEntries;
                                    if (block == seg.blocks.size()) {
                                      seg.blocks.push_back(v.Created);
                                    } else {
                                      seg.blocks[block] = std::max(seg.blocks[block], v.Created);
                                    }
                                    seg.max = later(seg.entries > 0, seg.max, v.Created);
                                    ++seg.entries;
                                    ++expect;
                                    return true;
                                  });
    if (!r) return r.error();
    // One visit may deliver only part of the range, so the loop goes on from `expect`; a visit
    // that delivers nothing ends it rather than spinning.
    if (moved || expect == before) return false;
  }
  return true;
}

Result<int64_t> TimeIndex::Find(TopicFeed& feed, fs::FileSystem& fsys, Time t) {
  platform::PlainLock lock(mu_);
  // Retention may remove segments while they are read: the lookup then
  // begins again on the segments kept, a few times at most.
  constexpr int kAttempts = 8;
  // What earlier attempts read stays in `segments_`, so a repeat mostly reads only what is still
  // missing.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<seglog::SegmentInfo> infos;
    int64_t last = 0;
    {
      Result<std::shared_ptr<seglog::Log>> pin = feed.Pin();
      if (!pin) return pin.error();
      infos = (*pin)->Segments();
      Result<uint64_t> l = (*pin)->LastIndex();
      if (!l) return l.error();
      last = static_cast<int64_t>(*l);
    }
    const std::string dir = feed.Dir();
    if (!loaded_) load(feed, fsys, dir);

    // Forget the segments that went; take from the file those it still
    // describes.
    for (auto it = segments_.begin(); it != segments_.end();) {
      bool kept = std::any_of(infos.begin(), infos.end(),
                              [&](const seglog::SegmentInfo& i) { return i.first_index == it->first; });
      it = kept ? std::next(it) : segments_.erase(it);
    }
    if (!on_file_.empty()) {
      for (const SegmentTimes& s : on_file_) {
        // The last segment is left out, as it may still be growing.
        for (size_t i = 0; i + 1 < infos.size(); ++i) {
          if (infos[i].first_index != s.first_index || infos[i].entries != s.entries) continue;
          if (segments_.count(s.first_index) != 0) break;
          std::optional<int64_t> size;
          (void)feed.WhileOpen([&]() -> Error {
            if (Result<fs::DirEntry> st = fsys.Lstat(infos[i].path)) size = st->size;
            return Error();
          });
          // A failed Lstat leaves `size` empty, which equals no number, so the segment is read
          // from the log instead.
          if (size == s.bytes) {
            Segment& seg = segments_[s.first_index];
            seg.entries = s.entries;
            seg.max = s.max;
            seg.bytes = s.bytes;
            seg.from_file = true;
          }
          break;
        }
      }
      // The loaded lines are matched against the log once; those that did not fit are dropped for
      // good.
      on_file_.clear();
    }

    bool again = false;
    std::vector<std::pair<uint64_t, std::string>> closed;
    for (size_t i = 0; i < infos.size() && !again; ++i) {
      const seglog::SegmentInfo& info = infos[i];
      if (info.entries == 0) continue;
      Segment& seg = segments_[info.first_index];
      // A segment that shrank, or one known only from the file that grew,
      // is read again from its start.
      if (seg.entries > info.entries || (seg.from_file && seg.entries != info.entries)) seg = Segment{};
      if (seg.entries < info.entries) {
        Result<bool> ok = extend(feed, info.first_index, info.entries, seg);
        if (!ok) return ok.error();
        if (!*ok) again = true;
      }
      // Every segment but the last counts as closed, and by now its maxima cover all its entries,
      // which store relies on.
      if (i + 1 < infos.size()) closed.emplace_back(info.first_index, info.path);
    }
    if (again) continue;
    store(feed, fsys, dir, closed);

    // The segment where the running maximum reaches t.
    Time run;
    bool have = false;
    for (const seglog::SegmentInfo& info : infos) {
      if (info.entries == 0) continue;
      Segment& seg = segments_[info.first_index];
      // For maxima 50, 40 and 90 and a `t` of 60, the first two segments are passed with `run`
      // staying at 50 and the third is searched. A maximum equal to `t` already reaches it.
      if (later(have, run, seg.max) < t) {
        run = later(have, run, seg.max);
        have = true;
        continue;
      }
      // The file gives only the segment's maximum, so its entries are read again here to get the
      // blocks. They go into `fresh`, and the known entry stays usable if the read fails.
      if (seg.from_file) {
        Segment fresh;
        Result<bool> ok = extend(feed, info.first_index, info.entries, fresh);
        if (!ok) return ok.error();
        if (!*ok) {
          again = true;
          break;
        }
        fresh.bytes = seg.bytes;
        seg = std::move(fresh);
      }
      // Then the block, and the message within it.
      size_t b = 0;
      for (; b < seg.blocks.size(); ++b) {
        if (later(have, run, seg.blocks[b]) >= t) break;
        run = later(have, run, seg.blocks[b]);
        have = true;
      }
      // With `first_index` 5001, 2500 entries and `b` 2, the visit starts at 7049 and covers the
      // remaining 452 entries.
      const uint64_t from = info.first_index + b * kBlockEntries;
      const uint64_t n = std::min<uint64_t>(kBlockEntries, info.entries - b * kBlockEntries);
      std::optional<int64_t> found;
      uint64_t expect = from;
      Result<size_t> r =
          feed.Visit(static_cast<int64_t>(from), static_cast<size_t>(n), [&](const MessageView& v) {
            // A wrong ID stops the visit with `found` unset, which leads to another attempt below.
            if (static_cast<uint64_t>(v.ID) != expect) return false;
            ++expect;
            // `run` carries the maximum of all earlier segments and blocks, so the comparison is
            // with the running maximum and not with this message's time alone.
            Time now = later(have, run, v.Created);
            if (now >= t) {
              found = v.ID;
              return false;
            }
            run = now;
            have = true;
            return true;
          });
      if (!r) return r.error();
      if (found) return *found;
      again = true;  // the segment went, or changed, while it was read
      break;
    }
    if (again) continue;
    return last + 1;
  }
  return Error::New(Sprintf("topic %s kept changing while its messages were looked up by time",
                            feed.topic()->Name.c_str()));
}

}  // namespace vantor
