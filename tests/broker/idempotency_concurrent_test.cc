// Idempotent and conditional publishes racing: sixteen threads publishing
// the same thousand keys store each key once and all learn the same ID, and
// of publishers racing on one expected last ID exactly one wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

// Both tests start their threads against one broker in a fresh directory and judge the outcome
// only after every thread is joined. Workers record results in atomics and preallocated slots
// instead of asserting, because a fatal gtest assertion would only return from the worker's own
// lambda.
constexpr int kThreads = 16;
constexpr int kKeys = 1000;

TEST(IdempotencyConcurrentTest, SixteenThreadsRacingAThousandKeysStoreEachOnce) {
  TempDir dir;
  auto b = MustOpen({At(dir.path())});
  TopicPtr t = b->NewTopic("race");
  // ids[thread][key]: the ID each caller was told.
  std::vector<std::vector<int64_t>> ids(kThreads, std::vector<int64_t>(kKeys, 0));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::vector<int> order(kKeys);
      for (int k = 0; k < kKeys; ++k) order[k] = k;
      // Seeding with the thread's index gives the threads different orders, so they meet on the
      // keys at varying points, while the seeds stay the same from run to run.
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(th)));
      for (int k : order) {
        PublishOptions opts;
        opts.IdempotencyKey = "key-" + std::to_string(k);
        Result<Published> p = b->Publish(t, "payload of " + opts.IdempotencyKey, opts);
        if (!p) {
          ++failures;
          continue;
        }
        // No lock is needed: each thread writes only its own row, and the main thread reads the
        // rows after the joins.
        ids[th][k] = p->Message.ID;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  // The limit of 32,000 is twice the 16,000 publishes, so duplicates would show in the size check
  // instead of being cut off.
  Result<std::vector<Message>> all = b->Read(t, 1, 2 * kKeys * kThreads);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), static_cast<size_t>(kKeys));
  std::map<std::string, int64_t> stored;
  for (const Message& m : *all) {
    EXPECT_EQ(*m.Payload, "payload of " + m.IdempotencyKey);
    EXPECT_TRUE(stored.emplace(m.IdempotencyKey, m.ID).second) << m.IdempotencyKey << " stored twice";
  }
  for (int k = 0; k < kKeys; ++k) {
    int64_t want = stored["key-" + std::to_string(k)];
    for (int th = 0; th < kThreads; ++th) ASSERT_EQ(ids[th][k], want) << "thread " << th << ", key " << k;
  }
}

TEST(IdempotencyConcurrentTest, OfPublishersExpectingOneLastIDOneWins) {
  TempDir dir;
  auto b = MustOpen({At(dir.path())});
  TopicPtr t = b->NewTopic("cas");
  for (int64_t round = 0; round < 20; ++round) {
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 8; ++th) {
      threads.emplace_back([&] {
        PublishOptions opts;
        // Round 0 expects 0, the empty topic; its single winner stores ID 1, which round 1 then
        // expects.
        opts.ExpectedLastID = round;
        Result<Published> p = b->Publish(t, "x", opts);
        if (p) {
          ++won;
        } else if (p.error().Is(ErrLastIDMismatch)) {
          // An error of another kind adds to neither counter, so the check for seven losers fails
          // on it.
          ++lost;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(lost.load(), 7) << "round " << round;
  }
}

}  // namespace
}  // namespace vantor::testing
