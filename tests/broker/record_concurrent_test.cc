// A topic's sequence advanced from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "vantor/record.h"

namespace vantor {
namespace {

// Eight threads draw IDs from one topic with no lock in the test. Their lists are then merged,
// sorted and compared with the exact run 101 to 160100, so a repeated ID and a skipped one both
// fail.
TEST(RecordConcurrentTest, ConcurrentNextIdNeverRepeatsOrSkips) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  Topic topic("t", 100, Time());
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `mine` is bound while `i` still names this thread's slot. `got` never resizes, so the
    // reference stays valid until the join.
    threads.emplace_back([&topic, &mine = got[i]] {
      mine.reserve(kPerThread);
      for (int k = 0; k < kPerThread; ++k) mine.push_back(topic.NextID());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& v : got) {
    // Each thread sees its own IDs increase.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 101 + static_cast<int64_t>(i));
  EXPECT_EQ(topic.Sequence.load(), 100 + kThreads * kPerThread);
}

}  // namespace
}  // namespace vantor
