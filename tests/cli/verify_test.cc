// verify's check of a log, read in blocks on several threads, against the
// plain reading of the same log entry by entry (tests/cli/verify_oracle.h),
// over logs of several segments damaged in the ways that matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cli/offline_log.h"
#include "seglog/segment.h"
#include "tests/cli/verify_oracle.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/record.h"

namespace vantor::testing {
namespace {

namespace fsys = std::filesystem;

// Builds a small log in memory, damages it as each case says, writes it to disk and checks
// VerifyLog against OracleVerify. A Seg pairs a segment's first index with its raw bytes, and a
// Case edits a vector of them before anything is written. The oracle's report is first held to the
// case's own numbers, and then VerifyLog must give the same report under every tuning in the list.
struct Seg {
  uint64_t index = 0;
  std::string bytes;
};

// The times are fixed, so the bytes depend only on the ID and the payload size.
std::string StoredRecord(int64_t id, size_t payload_size) {
  Message m;
  m.ID = id;
  m.Topic = std::make_shared<Topic>("t", 0, Time::Unix(1700000000, 0));
  m.Payload = std::make_shared<const std::string>(payload_size, 'x');
  m.Created = Time::Unix(1700000000, 5);
  return *m.Bytes();
}

// Five segments of eight entries each; payloads of 10, 300 and 5000 bytes
// in turn, so that entries cross small blocks and outgrow them.
std::vector<Seg> FiveSegments() {
  const size_t sizes[] = {10, 300, 5000};
  std::vector<Seg> segs;
  uint64_t id = 1;
  for (int s = 0; s < 5; ++s) {
    // IDs run on across segments, so each segment's index is the ID of its first entry: 1, 9, 17,
    // 25 and 33.
    Seg seg{id, {}};
    for (int i = 0; i < 8; ++i, ++id)
      seglog::appendBinaryEntry(seg.bytes, StoredRecord(static_cast<int64_t>(id), sizes[id % 3]));
    segs.push_back(std::move(seg));
  }
  return segs;
}

// Replaces entry `n` (from 0) of `seg` with `data`.
void ReplaceEntry(Seg& seg, int n, const std::string& data) {
  std::string_view rest = seg.bytes;
  size_t pos = 0;
  // Each call gives the whole length of the entry at pos, so adding n of them lands on entry n.
  for (int i = 0; i < n; ++i) pos += static_cast<size_t>(*seglog::loadNextBinaryEntry(rest.substr(pos)));
  size_t len = static_cast<size_t>(*seglog::loadNextBinaryEntry(rest.substr(pos)));
  std::string entry;
  seglog::appendBinaryEntry(entry, data);
  // The new entry may differ in length; those after it shift but keep their order, and so their
  // indexes. The view in rest must not be used after this.
  seg.bytes.replace(pos, len, entry);
}

struct Case {
  const char* name;
  std::function<void(std::vector<Seg>&)> damage;
  uint64_t entries;     // what the report counts
  size_t damage_lines;  // and how many damage lines it has
  bool torn;            // whether the last one is a repairable tear
};

const Case kCases[] = {
    {"clean", [](std::vector<Seg>&) {}, 40, 0, false},
    {"bad records in middle segments are reported and the check goes on",
     [](std::vector<Seg>& s) {
       // Both replacements are well framed, so all 40 entries still count. The first is not a
       // message record; the second, at index 3 * 8 + 7 + 1 = 32, decodes but holds ID 99.
       ReplaceEntry(s[1], 3, "\xc1\xc1");
       ReplaceEntry(s[3], 7, StoredRecord(99, 300));
     },
     40, 2, false},
    {"a malformed prefix in an older segment ends the check there",
     [](std::vector<Seg>& s) {
       // Every one of these bytes has its high bit set, so the length prefix never ends. They
       // follow the third segment's last entry, which leaves 3 * 8 = 24 entries counted.
       s[2].bytes += std::string(10, '\xff');
       ReplaceEntry(s[4], 0, StoredRecord(7, 10));  // never reached
     },
     24, 1, false},
    {"a length past the end of an older segment is damage, not a tear",
     [](std::vector<Seg>& s) { s[1].bytes.resize(s[1].bytes.size() - 5); }, 15, 1, false},
    {"a torn final entry of the newest segment",
     [](std::vector<Seg>& s) { s[4].bytes.resize(s[4].bytes.size() - 5); }, 39, 1, true},
    {"a newest segment holding only a cut length prefix", [](std::vector<Seg>& s) { s[4].bytes = "\x80"; },
     32, 1, true},
    {"an empty newest segment", [](std::vector<Seg>& s) { s[4].bytes.clear(); }, 32, 0, false},
    {"a gap between segments", [](std::vector<Seg>& s) { s.erase(s.begin() + 3); }, 24, 1, false},
    {"damage lines stop at a hundred, the break after them too",
     [](std::vector<Seg>& s) {
       // Every record holds ID 1, so of 5 * 30 = 150 entries only the first matches its index. The
       // other 149 are damage, of which a hundred lines are kept.
       uint64_t id = 1;
       for (Seg& seg : s) {
         seg.bytes.clear();
         for (int i = 0; i < 30; ++i, ++id) seglog::appendBinaryEntry(seg.bytes, StoredRecord(1, 10));
         // The inner loop has already moved id past this segment; after the first one id is 31,
         // which gives index 1.
         seg.index = id - 30;
       }
       s[4].bytes += std::string(10, '\xff');
     },
     150, 100, false},
};

class VerifyTest : public ::testing::TestWithParam<Case> {};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

TEST_P(VerifyTest, AgreesWithAnEntryByEntryReading) {
  const Case& c = GetParam();
  platform::testing::ScratchDir scratch;
  const std::string dir = scratch / "t";
  fsys::create_directory(dir);
  std::vector<Seg> segs = FiveSegments();
  c.damage(segs);
  int64_t total = 0;
  for (const Seg& s : segs) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // either reader opens it.
    std::ofstream(dir + "/" + seglog::segmentName(s.index), std::ios::binary) << s.bytes;
    total += static_cast<int64_t>(s.bytes.size());
  }
  const inspect::LogReport want = OracleVerify(dir, "t");
  ASSERT_EQ(want.entries, c.entries);
  ASSERT_EQ(want.damage.size(), c.damage_lines);
  // With no damage expected there is no last line, and back() on an empty vector is undefined.
  if (c.damage_lines > 0) {
    EXPECT_EQ(want.damage.back().torn_tail, c.torn);
  }

  // The defaults come first, then blocks far smaller than the larger entries, with several threads
  // and with one.
  const inspect::VerifyTuning tunings[] = {{}, {16, 3}, {16, 1}, {1, 8}};
  for (const inspect::VerifyTuning& t : tunings) {
    SCOPED_TRACE("block " + std::to_string(t.block_bytes) + ", threads " + std::to_string(t.max_threads));
    std::vector<int64_t> seen;
    const std::thread::id caller = std::this_thread::get_id();
    bool other_thread = false;
    inspect::LogReport got = inspect::VerifyLog(
        dir, "t",
        [&](int64_t n) {
          seen.push_back(n);
          other_thread = other_thread || std::this_thread::get_id() != caller;
        },
        t);
    EXPECT_EQ(ReportDifference(got, want), "");
    EXPECT_FALSE(other_thread) << "progress is reported on the calling thread";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Only a log without damage has to report progress up to its full size in bytes.
    if (c.damage_lines == 0) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), total);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, VerifyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             // Test names may hold only letters, digits and underscores. The cast
                             // keeps a negative char out of isalnum, where it would be undefined.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace vantor::testing
