// The torn-tail rule: which ends of a segment count as a tear left by a
// killed write, and what Open does with one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

using platform::fs::FaultFileSystem;
using platform::fs::Op;
using testing::Entries;
using testing::ReadRaw;
using testing::ScratchDir;
using testing::WriteRaw;

// A toy record format standing in for the caller's: entry i holds "<i>", and
// a record ends at its first '>'.
std::string Rec(uint64_t i) { return "<" + std::to_string(i) + ">"; }

EntryCheck ToyCheck() {
  EntryCheck c;
  c.is_prefix = [](uint64_t, std::string_view d) {
    // Empty data passes because a write can stop right after the length prefix. A '>' means the
    // record ended before its declared length, as in "<2>xx" under a length of 9, so that is not a
    // cut-off write.
    return (d.empty() || d[0] == '<') && d.find('>') == std::string_view::npos;
  };
  // Comparing with the record for this exact index, not just its shape, is what makes a
  // well-formed "<7>" fail at index 1.
  c.is_entry = [](uint64_t i, std::string_view d) { return d == Rec(i); };
  return c;
}

// Takes numeric byte values, so zero bytes are kept and no hex escape can run into the text after
// it.
std::string Bytes(std::initializer_list<uint8_t> bs) { return std::string(bs.begin(), bs.end()); }

TEST(TornTailRule, Classification) {
  const std::string two = Entries({Rec(1), Rec(2)});  // 4 + 4 bytes
  const std::string one = Entries({Rec(1)});
  struct Case {
    const char* name;
    std::string bytes;
    TailKind kind;
    // Offset just past the last entry whose declared length fits in the file, whatever the verdict
    // on the rest. Its content need not be a valid record: "junk" still counts as one entry ending
    // at 5.
    int64_t whole_end;
    uint64_t entries;
  };
  const Case cases[] = {
      {"empty file", "", TailKind::Clean, 0, 0},
      {"whole entries", two, TailKind::Clean, 8, 2},
      {"empty entries are whole", Bytes({0, 0, 0}), TailKind::Clean, 3, 3},
      {"prefix cut after one byte", two + Bytes({0x85}), TailKind::Torn, 8, 2},
      {"prefix cut after nine bytes", one + std::string(9, '\xff'), TailKind::Torn, 4, 1},
      {"prefix whole, no data yet", one + Bytes({5}), TailKind::Torn, 4, 1},
      {"data cut short", one + Bytes({5}) + "<2", TailKind::Torn, 4, 1},
      {"tear as the only entry", Bytes({5}) + "<1", TailKind::Torn, 0, 0},
      {"ten continuation bytes", one + std::string(10, '\xff'), TailKind::Damaged, 4, 1},
      {"tenth prefix byte above 1", one + std::string(9, '\xff') + Bytes({2}), TailKind::Damaged, 4, 1},
      {"partial data completes early", one + Bytes({9}) + "<2>xx", TailKind::Damaged, 4, 1},
      {"partial data is no record", one + Bytes({5}) + "xy", TailKind::Damaged, 4, 1},
      {"entry before is not its own index", Entries({Rec(7)}) + Bytes({5}) + "<2", TailKind::Damaged, 4, 1},
      {"entry before is no record", Entries({"junk"}) + Bytes({5}), TailKind::Damaged, 5, 1},
      // A flipped bit in a length in the middle also makes the data run past
      // the end; the records swallowed behind it give it away.
      {"length flipped mid-segment", one + Bytes({0x7f}) + "<2>" + Entries({Rec(3)}), TailKind::Damaged, 4,
       1},
  };
  const EntryCheck check = ToyCheck();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry has index 1, so in rows with one whole entry the tail is judged as entry 2.
    TailScan got = ScanSegment(c.bytes, 1, check);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.whole_end, c.whole_end);
    EXPECT_EQ(got.entries, c.entries);
    // Without a check nothing is a tear.
    TailScan unchecked = ScanSegment(c.bytes, 1, EntryCheck{});
    // With an empty check, the Torn rows turn into Damaged while the clean ones stay Clean; the
    // measured end is the same either way.
    EXPECT_EQ(unchecked.kind, c.kind == TailKind::Clean ? TailKind::Clean : TailKind::Damaged);
    EXPECT_EQ(unchecked.whole_end, c.whole_end);
  }
}

TEST(TornTailRule, IndexesFollowTheSegmentsFirstIndex) {
  const EntryCheck check = ToyCheck();
  // Two whole entries, then a length of 3 with only one byte of data behind it.
  std::string bytes = Entries({Rec(41), Rec(42)}) + Bytes({3}) + "<";
  EXPECT_EQ(ScanSegment(bytes, 41, check).kind, TailKind::Torn);
  // Counting from 40 gives the second entry index 41, but it holds "<42>". The entry before the
  // tail then fails is_entry, and the same bytes become damage.
  EXPECT_EQ(ScanSegment(bytes, 40, check).kind, TailKind::Damaged);
  // The index handed to is_prefix is the one the torn entry would have had.
  uint64_t asked = 0;
  EntryCheck spy = check;
  // Records the index and passes the call on, so the verdict is unchanged. The tail follows
  // entries 41 and 42, hence 43.
  spy.is_prefix = [&](uint64_t i, std::string_view d) {
    asked = i;
    return check.is_prefix(i, d);
  };
  ScanSegment(bytes, 41, spy);
  EXPECT_EQ(asked, 43u);
}

// Each test starts with two segments: entries 1 to 3 whole, then entries 4 and 5 followed by a
// torn entry 6. A segment is named after its first index, so the last one is segmentName(4).
class TornTailOpen : public ::testing::Test {
 protected:
  std::string Last() const { return dir.Sub(segmentName(4)); }
  void SetUp() override {
    WriteRaw(dir.Sub(segmentName(1)), Entries({Rec(1), Rec(2), Rec(3)}));
    // The tail is three bytes, a length of 6 and "<6", starting at offset 4 + 4 = 8.
    WriteRaw(Last(), Entries({Rec(4), Rec(5)}) + Bytes({6}) + "<6");
  }
  Config WithCheck() {
    // The config points at the fixture's own file system, so injected faults and call counts apply
    // to the logs opened here. The logs are locals of the test bodies and are gone before it is
    // destroyed.
    Config c{.fs = &faulty};
    c.tail_check = ToyCheck();
    return c;
  }
  ScratchDir dir;
  FaultFileSystem faulty;
};

TEST_F(TornTailOpen, WithoutACheckNothingIsRepaired) {
  std::string before = ReadRaw(Last());
  auto log = Open(dir.path(), Config{.fs = &faulty});
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), ErrCorrupt);
  EXPECT_EQ(ReadRaw(Last()), before);
  // Equal bytes alone would not rule out a truncate that was tried and failed; the count does.
  EXPECT_EQ(faulty.Count(Op::Truncate), 0);
}

TEST_F(TornTailOpen, CutsBackSyncsAndReports) {
  auto log = Open(dir.path(), WithCheck());
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_TRUE((*log)->Repaired());
  EXPECT_EQ((*log)->Repaired()->segment, Last());
  EXPECT_EQ((*log)->Repaired()->offset, 8);
  // The length byte plus "<6".
  EXPECT_EQ((*log)->Repaired()->cut, 3);
  EXPECT_EQ(ReadRaw(Last()), Entries({Rec(4), Rec(5)}));
  EXPECT_EQ(faulty.Count(Op::DataSync), 1) << "the cut is synced";
  // The torn entry does not count, so index 6 is free to be written again.
  EXPECT_EQ(*(*log)->LastIndex(), 5u);
  ASSERT_TRUE((*log)->Write(6, Rec(6)).ok());
  // Destroys the first log before the same directory is opened a second time.
  log->reset();

  auto again = Open(dir.path(), WithCheck());
  ASSERT_TRUE(again) << again.error().Text();
  // The first Open left whole entries only, so the second has nothing to repair or report.
  EXPECT_FALSE((*again)->Repaired());
  for (uint64_t i = 1; i <= 6; ++i) EXPECT_EQ(*(*again)->Read(i), Rec(i));
}

// The length 0x7f claims 127 bytes and runs past the end as a tear would, but the data already
// holds the '>' of "<5>", so is_prefix refuses it and nothing is cut.
TEST_F(TornTailOpen, DamageStaysCorruptAndUntouched) {
  WriteRaw(Last(), Entries({Rec(4)}) + Bytes({0x7f}) + "<5>" + Entries({Rec(6)}));
  std::string before = ReadRaw(Last());
  auto log = Open(dir.path(), WithCheck());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), ErrCorrupt);
  EXPECT_EQ(ReadRaw(Last()), before);
}

TEST_F(TornTailOpen, AFailedCutFailsOpenAndCutsNothing) {
  // Only the first truncate fails, which lets the second Open below go through on the same file
  // system.
  faulty.FailNth(Op::Truncate, 1);
  std::string before = ReadRaw(Last());
  auto log = Open(dir.path(), WithCheck());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().Errno(), EIO) << log.error().Text();
  EXPECT_EQ(ReadRaw(Last()), before);
  // The next Open repairs it.
  auto again = Open(dir.path(), WithCheck());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Repaired());
}

// The truncate itself goes through here. An unsynced cut is not enough for Open to hand out a log,
// so the sync error is returned.
TEST_F(TornTailOpen, AFailedSyncOfTheCutFailsOpen) {
  faulty.FailNth(Op::DataSync, 1);
  auto log = Open(dir.path(), WithCheck());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().Errno(), EIO) << log.error().Text();
}

TEST_F(TornTailOpen, OnlyTheLastSegmentIsRepaired) {
  // A tear-shaped end of an older segment is damage in the middle of the log.
  WriteRaw(dir.Sub(segmentName(1)), Entries({Rec(1), Rec(2)}) + Bytes({6}) + "<3");
  // Replaces the torn last segment from SetUp with a whole one, leaving the older segment as the
  // only place with a bad end.
  WriteRaw(Last(), Entries({Rec(4), Rec(5)}));
  auto log = Open(dir.path(), WithCheck());
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_FALSE((*log)->Repaired());
  // Open succeeds and the damage shows up on reading. Even entry 1 fails, though its own bytes are
  // intact, because it shares a segment with the bad end.
  EXPECT_EQ((*log)->Read(1).error(), ErrCorrupt);
}

}  // namespace
}  // namespace vantor::seglog
