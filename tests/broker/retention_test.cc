// Which segments a retention lets go, and applying it to a log on disk.
#include "broker/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using platform::Time;

const Time kNow = Time::Unix(1700000000, 0);

// Four segments of 10 messages and 1000 bytes, written 40, 30, 20 and 10
// minutes ago, and the last one (5 messages, 500 bytes) being written.
std::vector<SegmentStat> Log() {
  std::vector<SegmentStat> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(
        {static_cast<uint64_t>(1 + 10 * i), 10, 1000, Time::Unix(kNow.Seconds() - 600 * (4 - i), 0)});
  }
  out.push_back({41, 5, 500, kNow});
  return out;
}

TEST(RetentionCut, KeepsWhatEachLimitNeedsAndNeverTheNewestSegment) {
  const struct {
    const char* what;
    Retention r;
    uint64_t cut;
  } cases[] = {
      {"off", {}, 1},
      {"count met by the newer segments", {.MaxMessages = 15}, 31},
      {"count one beyond them", {.MaxMessages = 16}, 21},
      {"count of everything", {.MaxMessages = 45}, 1},
      {"count below the last segment", {.MaxMessages = 1}, 41},
      {"bytes met exactly", {.MaxBytes = 1500}, 31},
      {"bytes one beyond", {.MaxBytes = 1501}, 21},
      {"age", {.MaxAge = 25min}, 21},
      {"age of everything", {.MaxAge = 1s}, 41},
      {"age of nothing", {.MaxAge = 60min}, 1},
      {"the most demanding limit wins", {.MaxMessages = 100, .MaxBytes = 100000, .MaxAge = 15min}, 31},
  };
  std::vector<SegmentStat> log = Log();
  for (const auto& c : cases) EXPECT_EQ(RetentionCut(log, c.r, kNow), c.cut) << c.what;
}

TEST(RetentionCut, AnOldSegmentAfterAYoungOneStays) {
  std::vector<SegmentStat> log = Log();
  log[0].mod_time = kNow;  // clock set back, or a file touched
  EXPECT_EQ(RetentionCut(log, {.MaxAge = 25min}, kNow), 1u);
}

class LogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seglog::Config config;
    config.segment_size = 100;
    config.fs = &faulty;
    auto opened = seglog::Open(dir.sub("t"), config);
    ASSERT_TRUE(opened) << opened.error().Text();
    log = std::move(*opened);
    // 50-byte entries (51 with their prefix): two to a segment, so segments
    // start at 1, 3, 5, 7 and the last one, 9, is empty.
    for (uint64_t i = 1; i <= 8; ++i) ASSERT_TRUE(log->Write(i, std::string(50, 'x')).ok());
  }

  testing::TempDir dir;
  platform::fs::FaultFileSystem faulty;
  std::unique_ptr<seglog::Log> log;
  LogRetention retention;
};

TEST_F(LogRetentionTest, RemovesBySizeAndAgeReadingEachClosedSegmentOnce) {
  auto removed = retention.Apply(*log, {.MaxBytes = 204}, faulty, Time::Now());
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2);  // 5..8 hold 204 bytes
  EXPECT_EQ(*log->FirstIndex(), 5u);
  int stats = faulty.Count(platform::fs::Op::Lstat);
  ASSERT_TRUE(retention.Apply(*log, {.MaxBytes = 204}, faulty, Time::Now()));
  EXPECT_EQ(faulty.Count(platform::fs::Op::Lstat) - stats, 1);  // only the last segment again

  // Segment 5 was written an hour ago, 7 just now.
  auto hour_ago = std::filesystem::file_time_type::clock::now() - 1h;
  std::filesystem::last_write_time(dir.sub("t/00000000000000000005"), hour_ago);
  LogRetention fresh;  // a new broker reads the times anew
  removed = fresh.Apply(*log, {.MaxAge = 30min}, faulty, Time::Now());
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(*log->FirstIndex(), 7u);
}

TEST_F(LogRetentionTest, AnUnreadableSegmentIsAnErrorAndRemovesNothing) {
  faulty.FailNth(platform::fs::Op::Lstat, 1);
  auto removed = retention.Apply(*log, {.MaxBytes = 1}, faulty, Time::Now());
  ASSERT_FALSE(removed);
  EXPECT_EQ(*log->FirstIndex(), 1u);
}

}  // namespace
}  // namespace vantor
