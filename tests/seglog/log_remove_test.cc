// Removing whole older segments from the front of a log, and listing them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

using platform::fs::FaultFileSystem;
using platform::fs::Op;
using testing::DataFor;
using testing::ScratchDir;

// Entries of 30 bytes in segments of 64 bytes: the third entry of a segment
// closes it, so segments start at 1, 4, 7, 10, ... and entry 12 closes the
// fourth, leaving an empty last segment for 13.
constexpr int64_t kSegmentSize = 64;
constexpr uint64_t kEntries = 12;

class LogRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.segment_size = kSegmentSize;
    config.fs = &faulty;
    auto opened = Open(dir.path(), config);
    ASSERT_TRUE(opened) << opened.error().Text();
    log = std::move(*opened);
    for (uint64_t i = 1; i <= kEntries; ++i) ASSERT_TRUE(log->Write(i, DataFor(i, 30)).ok()) << i;
  }

  std::vector<uint64_t> Firsts() {
    std::vector<uint64_t> out;
    for (const SegmentInfo& s : log->Segments()) out.push_back(s.first_index);
    return out;
  }

  // Every entry from FirstIndex to LastIndex reads back as written.
  void ExpectReadable(Log& l) {
    uint64_t first = *l.FirstIndex(), last = *l.LastIndex();
    for (uint64_t i = first; i <= last; ++i) {
      auto data = l.Read(i);
      ASSERT_TRUE(data) << i << ": " << data.error().Text();
      EXPECT_EQ(*data, DataFor(i, 30)) << i;
    }
    if (first > 1) {
      EXPECT_TRUE(l.Read(first - 1).error().Is(ErrNotFound));
    }
  }

  ScratchDir dir;
  FaultFileSystem faulty;
  Config config;
  std::unique_ptr<Log> log;
};

TEST_F(LogRemoveTest, SegmentsListsFirstIndexAndEntryCounts) {
  std::vector<SegmentInfo> segs = log->Segments();
  ASSERT_EQ(segs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(segs[i].first_index, 1 + 3 * i);
    EXPECT_EQ(segs[i].entries, 3u);
    EXPECT_EQ(segs[i].path, dir.path() + "/" + segmentName(1 + 3 * i));
  }
  EXPECT_EQ(segs[4].first_index, 13u);
  EXPECT_EQ(segs[4].entries, 0u);
}

TEST_F(LogRemoveTest, RemovesOnlySegmentsWhollyBelowTheIndexAndNeverTheLast) {
  struct Case {
    uint64_t index;
    int removed;
    std::vector<uint64_t> firsts;
  };
  // Applied one after the other to the same log.
  const Case cases[] = {
      {0, 0, {1, 4, 7, 10, 13}},  // nothing lies below 0 or 1
      {3, 0, {1, 4, 7, 10, 13}},  // entry 3 still lives in the first segment
      {4, 1, {4, 7, 10, 13}},     // the first segment ends at 3
      {9, 1, {7, 10, 13}},        // 7..9 stays: 9 is not below 9
      {1000, 2, {13}},            // everything, but the (empty) last segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto removed = log->RemoveBefore(c.index);
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(Firsts(), c.firsts);
    EXPECT_EQ(*log->FirstIndex(), c.firsts.front());
    EXPECT_EQ(*log->LastIndex(), kEntries);
    for (uint64_t f : c.firsts) EXPECT_TRUE(std::filesystem::exists(dir.Sub(segmentName(f)))) << f;
    ExpectReadable(*log);
  }
  // The log goes on from where it was, and a reopened log agrees.
  ASSERT_TRUE(log->Write(13, DataFor(13, 30)).ok());
  log.reset();
  auto reopened = Open(dir.path(), config);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ(*(*reopened)->FirstIndex(), 13u);
  EXPECT_EQ(*(*reopened)->LastIndex(), 13u);
  ExpectReadable(**reopened);
}

// The cache is keyed by position in the segment list, which a removal
// shifts: a cached segment must not answer for another one afterwards.
TEST_F(LogRemoveTest, ReadsAfterRemovalFindTheRightSegmentsWhateverWasCached) {
  for (uint64_t i : {2, 5, 8}) ASSERT_TRUE(log->Read(i)) << i;  // caches segments 4 and 7
  ASSERT_EQ(*log->RemoveBefore(4), 1);
  ExpectReadable(*log);
  int reads = faulty.Count(Op::ReadFile);
  for (uint64_t i = 4; i <= kEntries; ++i) ASSERT_TRUE(log->Read(i)) << i;
  // The walk reads segments 4, 7 and 10 at most once each.
  EXPECT_LE(faulty.Count(Op::ReadFile) - reads, 3);
}

TEST_F(LogRemoveTest, RemovalFlushesTheDirectory) {
  int syncs = faulty.Count(Op::SyncDir);
  ASSERT_EQ(*log->RemoveBefore(7), 2);
  EXPECT_EQ(faulty.Count(Op::SyncDir) - syncs, 1);
  syncs = faulty.Count(Op::SyncDir);
  ASSERT_EQ(*log->RemoveBefore(7), 0);
  EXPECT_EQ(faulty.Count(Op::SyncDir), syncs);  // nothing removed, nothing to flush
}

TEST_F(LogRemoveTest, AFailedRemovalKeepsWhatWasRemovedAndTheRestReadable) {
  faulty.FailNth(Op::Remove, 2);
  auto removed = log->RemoveBefore(10);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Errno(), EIO);
  EXPECT_EQ(Firsts(), (std::vector<uint64_t>{4, 7, 10, 13}));
  EXPECT_EQ(*log->FirstIndex(), 4u);
  ExpectReadable(*log);
  // Trying again finishes the job.
  ASSERT_EQ(*log->RemoveBefore(10), 2);
  EXPECT_EQ(Firsts(), (std::vector<uint64_t>{10, 13}));
  ExpectReadable(*log);
}

}  // namespace
}  // namespace vantor::seglog
