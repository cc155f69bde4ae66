#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/platform/scratch_dir.h"
#include "tests/support/fault_fs.h"

namespace vantor::platform::fs {
namespace {

// Planned faults fire exactly as often as planned however the calls of
// several threads interleave, and every call is counted once.
TEST(FaultFsConcurrentTest, EachPlannedFaultFiresOnceAcrossThreads) {
  platform::testing::ScratchDir dir;
  FaultFileSystem faulty;
  constexpr int kThreads = 4, kCalls = 500;
  for (int n : {1, 10, 100, 1000, 1999}) faulty.FailNth(Op::Stat, n, EACCES);

  std::atomic<int> failed{0}, failed_writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto f = faulty.Create(dir / ("f" + std::to_string(t)), 0644);
      ASSERT_TRUE(f);
      for (int i = 0; i < kCalls; ++i) {
        Result<DirEntry> st = faulty.Stat(dir.path());
        if (!st) {
          EXPECT_EQ(st.error().Errno(), EACCES);
          failed.fetch_add(1);
        }
        if (!(*f)->Write("x").ok()) failed_writes.fetch_add(1);
        if (t == 0 && i == kCalls / 2) faulty.FailNth(Op::Write, 1);  // may hit any thread's file
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failed.load(), 5);
  EXPECT_EQ(failed_writes.load(), 1);
  EXPECT_EQ(faulty.Count(Op::Stat), kThreads * kCalls);
  EXPECT_EQ(faulty.Count(Op::Write), kThreads * kCalls);
  EXPECT_EQ(faulty.Count(Op::Create), kThreads);
}

}  // namespace
}  // namespace vantor::platform::fs
