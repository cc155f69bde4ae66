/*
 * Answers questions about a topic's consumers straight from the files in its directory, and can
 * move one consumer's start. Listing and reset both work out the span of kept IDs first, then hand
 * each consumer file's name and kind to InspectConsumer, along with a callback that finds a
 * message's stored time by scanning the log. Reset is the one path that writes: it stores a new
 * position for an offset consumer, and otherwise loads the state, applies a seek and replaces the
 * file. No state is kept between calls.
 */
#include "cli/consumers.h"

#include <algorithm>
#include <map>

#include "broker/ack_journal.h"
#include "broker/ack_state.h"
#include "broker/message_record.h"
#include "broker/position.h"
#include "broker/time_index.h"

namespace vantor::inspect {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;

namespace {

// The topic's first kept ID and last stored one, as a broker's feed gives
// them: an empty log keeps none, its first ID the one after its last.
struct Span {
  int64_t first = 1;
  int64_t last = 0;
};

// When the bounds give no last ID, the last ID comes from the plain segments' first indexes: an
// empty segment starting at 41 means 40 was the last, so the span is first 41, last 40. With no
// plain segment at all it is first 1, last 0.
Result<Span> spanOf(const Dir& dir) {
  Result<Bounds> b = LogBounds(dir);
  if (!b) return b.error();
  Span s;
  if (b->last_id > 0) {
    s.first = static_cast<int64_t>(b->first_id);
    s.last = static_cast<int64_t>(b->last_id);
    return s;
  }
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) return segs.error();
  for (const SegmentFile& f : *segs) {
    if (f.kind == seglog::SegmentKind::Plain) s.last = std::max(s.last, static_cast<int64_t>(f.index) - 1);
  }
  s.first = s.last + 1;
  return s;
}

Result<std::vector<std::pair<std::string, AckMode>>> consumerFiles(const Dir& dir) {
  Result<std::vector<fs::DirEntry>> entries = dir.List();
  if (!entries) return entries.error();
  return ConsumerFiles(*entries);
}

// The callback holds `dir` by reference, so it must not outlive it. Each call opens a scan of its
// own.
CreatedAt createdIn(const Dir& dir) {
  return [&dir](int64_t id) { return StoredTime(dir, id); };
}

}  // namespace

Result<Time> StoredTime(const Dir& dir, int64_t id) {
  // IDs start at 1, and a negative one would turn into a huge index in the cast below.
  if (id < 1) return Time();
  Result<LogScan> scan = LogScan::Open(dir, static_cast<uint64_t>(id));
  if (!scan) return scan.error();
  for (;;) {
    Result<std::optional<Entry>> e = scan->Next();
    if (!e) return e.error();
    if (!*e) return Time();
    // The scan may start before the wanted ID, so smaller indexes are passed over. The first
    // larger one proves the ID absent, which relies on entries coming in rising order.
    if ((*e)->index < static_cast<uint64_t>(id)) continue;
    if ((*e)->index > static_cast<uint64_t>(id)) return Time();
    Result<Message> m = LoadMessage((*e)->data);
    if (!m)
      return Error::Wrap(Sprintf("message %lld of %s", static_cast<long long>(id), dir.path().c_str()),
                         m.error());
    return m->Created;
  }
}

Result<int64_t> FirstStoredAtOrAfter(const Dir& dir, Time t) {
  Result<Span> span = spanOf(dir);
  if (!span) return span.error();
  // The closed segments the segment-times file vouches for (same first
  // index and size, and the next segment beginning right after its entries)
  // whose greatest time is before `t` hold no message stamped at or after
  // it: the scan begins after them.
  Result<std::vector<SegmentFile>> segs = ListSegments(dir);
  if (!segs) return segs.error();
  Result<std::vector<fs::DirEntry>> entries = dir.List();  // for the segments' sizes
  if (!entries) return entries.error();
  std::map<std::string, int64_t> sizes;
  for (const fs::DirEntry& e : *entries) {
    if (e.type == fs::FileType::Regular) sizes.emplace(e.name, e.size);
  }
  std::vector<SegmentFile> plain;
  for (const SegmentFile& f : *segs) {
    if (f.kind != seglog::SegmentKind::Plain) continue;
    plain.push_back(f);
    auto size = sizes.find(f.name);
    // A segment without a listed size gets -1, meant to fail the size comparison below so that it
    // is scanned and not skipped.
    plain.back().size = size != sizes.end() ? size->second : -1;
  }
  const std::vector<SegmentTimes> times = LoadSegmentTimes(fs::Default(), dir.path());
  uint64_t from = 0;
  // The last segment has no successor to check its entry count against, so it is never skipped. A
  // segment starting at 1 with 100 entries must be followed by one starting at 101; if its
  // greatest time is also before `t`, `from` becomes 101. The first segment to fail a test ends
  // the loop, because the scan reads on from a single starting point.
  for (size_t i = 0; i + 1 < plain.size(); ++i) {
    auto r = std::find_if(times.begin(), times.end(),
                          [&](const SegmentTimes& s) { return s.first_index == plain[i].index; });
    if (r == times.end() || r->bytes != plain[i].size || r->first_index + r->entries != plain[i + 1].index ||
        r->max >= t) {
      break;
    }
    from = plain[i + 1].index;
  }
  Result<LogScan> scan = LogScan::Open(dir, from);
  if (!scan) return scan.error();
  for (;;) {
    Result<std::optional<Entry>> e = scan->Next();
    if (!e) return e.error();
    if (!*e || (*e)->data.empty()) break;
    Result<Message> m = LoadMessage((*e)->data);
    if (!m) {
      return Error::Wrap(
          Sprintf("message %llu of %s", static_cast<unsigned long long>((*e)->index), dir.path().c_str()),
          m.error());
    }
    // The first message stored at or after the time is where the running
    // maximum of stored times first reaches it.
    if (m->Created >= t) return static_cast<int64_t>((*e)->index);
  }
  // A scan can also end at damage. Without this check an unreadable tail would be taken for a log
  // with no message late enough.
  if (const std::optional<Damage>& d = scan->damage()) {
    return Error::New(d->file + " at byte " + std::to_string(d->offset) + ": " + d->what);
  }
  return span->last + 1;
}

Result<std::vector<ConsumerView>> ListConsumers(const Dir& dir) {
  Result<Span> span = spanOf(dir);
  if (!span) return span.error();
  Result<std::vector<std::pair<std::string, AckMode>>> files = consumerFiles(dir);
  if (!files) return files.error();
  std::vector<ConsumerView> out;
  for (const auto& [name, kind] : *files) {
    Result<std::optional<ConsumerView>> v =
        InspectConsumer(fs::Default(), dir.path(), name, kind, span->first, span->last, createdIn(dir));
    if (!v) return v.error();
    // A file for which InspectConsumer gives no view is left out, not reported as an error.
    if (*v) out.push_back(std::move(**v));
  }
  return out;
}

Result<ResetResult> ResetConsumer(const Dir& dir, const std::string& name, int64_t to) {
  if (Error err = ValidConsumerName(name); !err.ok()) {
    return Error::Wrap(Sprintf("invalid consumer name \"%s\"", name.c_str()), err);
  }
  Result<Span> span = spanOf(dir);
  if (!span) return span.error();
  if (to < 1) return Error::New("the ID is below 1");
  // The ID after the last is allowed and means waiting for the next message: with last 40, 41 is
  // accepted and 42 refused.
  if (to > span->last + 1) {
    return Error::New(Sprintf("%lld is past the end: the last message is %lld", static_cast<long long>(to),
                              static_cast<long long>(span->last)));
  }
  Result<std::vector<std::pair<std::string, AckMode>>> files = consumerFiles(dir);
  if (!files) return files.error();
  auto it = std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.first == name; });
  if (it == files->end())
    return Error::New(Sprintf("no such consumer %s in %s", name.c_str(), dir.path().c_str()));
  ResetResult r;
  Result<std::optional<ConsumerView>> before =
      InspectConsumer(fs::Default(), dir.path(), name, it->second, span->first, span->last, createdIn(dir));
  if (!before) return before.error();
  if (!*before) return Error::New(Sprintf("no such consumer %s in %s", name.c_str(), dir.path().c_str()));
  r.before = std::move(**before);
  r.to = to;
  if (it->second == AckMode::kOffset) {
    // The position is the ID before the next one to hand out, so a reset to 1 stores 0.
    if (Error err = StorePosition(fs::Default(), dir.path(), name, to - 1); !err.ok()) return err;
    return r;
  }
  // The state as loaded, moved as a seek moves it, written as a snapshot.
  std::string path = fs::Join(dir.path(), AckStateFileName(name));
  Result<std::optional<std::string>> data = ReadAckStateFile(fs::Default(), path);
  if (!data) return Error::Wrap(Sprintf("damaged consumer state %s", path.c_str()), data.error());
  if (!*data) return Error::New(Sprintf("no such consumer %s in %s", name.c_str(), dir.path().c_str()));
  Result<LoadedAckState> loaded = ParseAckState(**data, span->last);
  if (!loaded) return Error::Wrap(Sprintf("damaged consumer state %s", path.c_str()), loaded.error());
  // A target older than the log is raised to the first kept ID: a reset to 5 in a log starting at
  // 20 seeks to 20.
  AckRecord seek{AckRecord::kSeek, {}, std::max(to, span->first), {}};
  if (Error err = ApplyAckRecord(loaded->state, seek, span->last); !err.ok()) return err;
  // The file is touched only after parsing and seeking have succeeded in memory, so a failure in
  // either leaves the old state in place.
  if (Error err = AckJournal::Replace(fs::Default(), path, EncodeAckSnapshot(loaded->state)); !err.ok()) {
    return err;
  }
  return r;
}

}  // namespace vantor::inspect
