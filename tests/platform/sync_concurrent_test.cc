// Several threads hammer a few watched locks, always in one order, and the
// counters they guard must add up. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace vantor::platform {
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

// Readers that keep the lock held between them at all times must still let
// a writer through: each exclusive acquisition completes while they go on.
// The readers stop on their own only after a long grace period, so a lock
// that starved the writer shows up as writes done after the readers quit.
TEST(SyncConcurrentTest, WriterProgressesAgainstAContinuousStreamOfReaders) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 50;
  const auto grace = std::chrono::seconds(10);
  struct {
    RWMutex mu;
    int64_t value GUARDED_BY(mu) = 0;
  } guarded;
  std::atomic<bool> writer_done{false};
  std::atomic<bool> readers_gave_up{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + grace;
      int64_t last = 0;
      while (!writer_done.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
          readers_gave_up.store(true);
          return;
        }
        ReadLock lock(guarded.mu);
        // Stay inside for a moment so that the readers' holds overlap.
        const auto leave = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < leave) {
        }
        if (guarded.value < last) std::abort();  // writes are only ever increments
        last = guarded.value;
        reads.fetch_add(1);
      }
    });
  }
  // Let the readers get going before the writer starts.
  while (reads.load() < kReaders * 10) std::this_thread::yield();
  for (int i = 0; i < kWrites; ++i) {
    WriteLock lock(guarded.mu);
    ++guarded.value;
  }
  bool gave_up_before_writes = readers_gave_up.load();
  writer_done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_FALSE(gave_up_before_writes) << "the writer got in only after the readers stopped";
  WriteLock lock(guarded.mu);
  EXPECT_EQ(guarded.value, kWrites);
}

}  // namespace
}  // namespace vantor::platform
