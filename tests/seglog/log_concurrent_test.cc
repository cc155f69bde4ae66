// Overlapping reads of older segments, with and without a writer, so that
// loading segment contents and updating the segment cache under the shared
// lock run side by side (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "seglog/log.h"
#include "tests/seglog/helpers.h"

namespace vantor::seglog {
namespace {

using testing::DataFor;
using testing::ScratchDir;

size_t LenFor(uint64_t i) { return 5 + (i * 7) % 40; }

// Readers pick random indexes up to the last one they saw; each entry must
// read back as written. Segments hold a handful of entries each, so most
// reads load an older segment and push another out of the cache.
void ReadRandomly(Log& log, int seed, int reads, std::atomic<int>& bad) {
  std::mt19937 rng(seed);
  for (int k = 0; k < reads; ++k) {
    uint64_t last = *log.LastIndex();
    uint64_t first = *log.FirstIndex();
    if (last < first) continue;
    uint64_t i = std::uniform_int_distribution<uint64_t>(first, last)(rng);
    platform::Result<std::string> data = log.Read(i);
    if (!data || *data != DataFor(i, LenFor(i))) bad.fetch_add(1);
  }
}

TEST(LogConcurrent, OverlappingReadsOfOlderSegmentsSeeTheirEntries) {
  ScratchDir dir;
  {
    auto log = Open(dir.path(), Config{.segment_size = 128});
    ASSERT_TRUE(log);
    for (uint64_t i = 1; i <= 300; ++i) ASSERT_TRUE((*log)->Write(i, DataFor(i, LenFor(i))).ok());
  }
  // Reopened, so every older segment starts without contents in memory.
  auto log = Open(dir.path(), Config{.segment_size = 128});
  ASSERT_TRUE(log);
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) readers.emplace_back([&, t] { ReadRandomly(**log, t, 2000, bad); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(LogConcurrent, ReadsOverlapAWriterThatRollsOver) {
  ScratchDir dir;
  auto log = Open(dir.path(), Config{.segment_size = 128});
  ASSERT_TRUE(log);
  for (uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE((*log)->Write(i, DataFor(i, LenFor(i))).ok());
  std::atomic<int> bad{0};
  std::atomic<bool> failed_write{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint64_t i = 51; i <= 250; ++i) {
      if (!(*log)->Write(i, DataFor(i, LenFor(i))).ok()) failed_write = true;
    }
  });
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { ReadRandomly(**log, 100 + t, 1500, bad); });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed_write.load());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*(*log)->LastIndex(), 250u);
}

}  // namespace
}  // namespace vantor::seglog
