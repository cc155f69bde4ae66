// The plain reading of a log that VerifyLog must agree with: every entry in
// index order through LogScan (whole segments, one thread), each decoded by
// LoadMessage. Shared by the verify test and its fuzzer.
#pragma once

#include <string>

#include "cli/offline_log.h"
#include "vantor/record.h"

namespace vantor::testing {

// Produces the expected LogReport for a log directory from one forward pass, and turns two reports
// into text so that a mismatch can be read. OracleVerify lists the segments, opens the scan, then
// pulls entries until the scan yields an empty optional; a listing or opening failure returns
// early with that one damage line. ReportDifference compares the rendered text alone, so a field
// that is not rendered is not compared.
inline inspect::LogReport OracleVerify(const std::string& dir, const std::string& topic) {
  inspect::LogReport r;
  r.topic = topic;
  auto add = [&](inspect::Damage d) {
    // Past a hundred lines further damage is dropped, while entries are still counted.
    if (r.damage.size() < 100) r.damage.push_back(std::move(d));
  };
  platform::Result<std::vector<inspect::SegmentFile>> segs = inspect::ListSegments(dir);
  if (!segs) {
    add(inspect::Damage{dir, 0, segs.error().Text(), false});
    return r;
  }
  for (const inspect::SegmentFile& s : *segs) {
    if (s.kind != seglog::SegmentKind::Plain) r.leftovers.push_back(s.path);
  }
  platform::Result<inspect::LogScan> scan = inspect::LogScan::Open(dir);
  if (!scan) {
    add(inspect::Damage{dir, 0, scan.error().Text(), false});
    return r;
  }
  for (;;) {
    platform::Result<std::optional<inspect::Entry>> e = scan->Next();
    if (!e) {
      add(inspect::Damage{dir, 0, e.error().Text(), false});
      break;
    }
    if (!*e) break;
    const inspect::Entry& entry = **e;
    if (r.entries == 0) r.first_id = entry.index;
    r.last_id = entry.index;
    ++r.entries;
    platform::Result<Message> m = LoadMessage(entry.data);
    const std::string idx = std::to_string(entry.index);
    if (!m) {
      // A record that does not decode, or holds the wrong ID, costs a damage line but does not end
      // the loop.
      add(inspect::Damage{entry.file->path, entry.offset,
                          "entry " + idx + " is not a message record: " + m.error().Text(), false});
    } else if (m->ID != static_cast<int64_t>(entry.index)) {
      add(inspect::Damage{entry.file->path, entry.offset,
                          "entry " + idx + " holds message ID " + std::to_string(m->ID), false});
    }
  }
  // Added after the loop, so a break in the log comes last in the list, or is dropped if a hundred
  // lines are already there.
  if (scan->damage()) add(*scan->damage());
  return r;
}

// Where two reports differ, or "" when they agree.
inline std::string ReportDifference(const inspect::LogReport& got, const inspect::LogReport& want) {
  auto line = [](const inspect::LogReport& r) {
    std::string s = r.topic + " entries " + std::to_string(r.entries) + " first " +
                    std::to_string(r.first_id) + " last " + std::to_string(r.last_id) + "\n";
    for (const inspect::Damage& d : r.damage) {
      s += "  " + d.file + " @" + std::to_string(d.offset) + (d.torn_tail ? " torn: " : ": ") + d.what + "\n";
    }
    for (const std::string& l : r.leftovers) s += "  leftover " + l + "\n";
    return s;
  };
  std::string a = line(got), b = line(want);
  return a == b ? std::string() : "got:\n" + a + "want:\n" + b;
}

}  // namespace vantor::testing
