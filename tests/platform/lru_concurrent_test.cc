#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/lru.h"

namespace vantor::platform {
namespace {

// Threads put disjoint keys (each once), get and visit at the same time.
// Every put either still sits in the cache at the end or was reported
// evicted exactly once, and values always belong to their keys.
TEST(LruConcurrentTest, EveryEntryIsKeptOrEvictedExactlyOnce) {
  constexpr int kThreads = 4, kPerThread = 2000;
  constexpr size_t kCapacity = 64;
  LruCache<int, std::string> cache(kCapacity);
  std::vector<std::vector<int>> evicted(kThreads);
  std::atomic<int> mismatches{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int key = t * kPerThread + i;
        if (auto out = cache.Put(key, std::to_string(key))) {
          if (out->second != std::to_string(out->first)) mismatches.fetch_add(1);
          evicted[t].push_back(out->first);
        }
        int probe = (key * 7919) % (kThreads * kPerThread);
        if (auto v = cache.Get(probe); v && *v != std::to_string(probe)) mismatches.fetch_add(1);
        if (i % 50 == 0) {
          size_t n = 0;
          cache.Visit([&](int k, const std::string& v) {
            if (v != std::to_string(k)) mismatches.fetch_add(1);
            return ++n < kCapacity + 1;
          });
          if (n > kCapacity) mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(mismatches.load(), 0);
  std::vector<int> seen(kThreads * kPerThread, 0);
  for (const auto& list : evicted) {
    for (int k : list) ++seen[k];
  }
  cache.Visit([&](int k, const std::string&) {
    ++seen[k];
    return true;
  });
  EXPECT_EQ(cache.Len(), kCapacity);
  for (int k = 0; k < kThreads * kPerThread; ++k) ASSERT_EQ(seen[k], 1) << "key " << k;
}

}  // namespace
}  // namespace vantor::platform
