// Several threads hammer a few watched locks, always in one order, and the
// counters they guard must add up. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace platform {
namespace {

struct Shard {
  RWMutex mu;
  int64_t count GUARDED_BY(mu) = 0;
};

// `total` is the sum of the shard counts whenever `outer` is free: writers
// change both while holding `outer` exclusively.
struct Counters {
  RWMutex outer;
  int64_t total GUARDED_BY(outer) = 0;
  Shard shards[2];
};

TEST(SyncConcurrentTest, GuardedCountersAddUpUnderContention) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kRounds = 20000;
  Counters c;
  std::atomic<int64_t> mismatches{0};
  std::atomic<int64_t> shard_only{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        Shard& s = c.shards[(w + i) % 2];
        {
          WriteLock outer(c.outer);
          WriteLock inner(s.mu);
          ++c.total;
          ++s.count;
        }
        if (i % 8 == 0) {
          // A shard alone, without `outer`: consistent with the order above.
          WriteLock inner(s.mu);
          ++s.count;
          shard_only.fetch_add(1);
          --s.count;
          shard_only.fetch_sub(1);
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReadLock outer(c.outer);
        int64_t sum = 0;
        for (Shard& s : c.shards) {
          ReadLock inner(s.mu);
          sum += s.count;
        }
        // A shard-only writer may be between its two steps.
        if (sum - c.total < 0 || sum - c.total > kWriters) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  WriteLock outer(c.outer);
  EXPECT_EQ(c.total, int64_t{kWriters} * kRounds);
  int64_t sum = 0;
  for (Shard& s : c.shards) {
    ReadLock inner(s.mu);
    sum += s.count;
  }
  EXPECT_EQ(sum, c.total);
}

// Locks made and destroyed on several threads while others nest them: the
// order records of destroyed locks go away without disturbing live ones.
TEST(SyncConcurrentTest, LocksComeAndGoWhileOthersAreNested) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  RWMutex shared_outer;
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        RWMutex local;
        {
          ReadLock outer(shared_outer);
          WriteLock inner(local);
        }
        {
          // The opposite order, on a fresh lock that has never been nested.
          RWMutex fresh;
          WriteLock first(fresh);
          ReadLock second(shared_outer);
        }
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace platform
