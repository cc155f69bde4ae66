// One queue shared by producer and consumer threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "broker/queue.h"

namespace vantor {
namespace {

struct Item {
  int producer = 0;
  int seq = 0;
};

// Runs `producers` threads pushing kPerProducer numbered items each and
// `consumers` threads popping until every item is accounted for (popped, or
// dropped by a full bounded queue). Checks that no item is seen twice, that
// each consumer sees every producer's items in push order, and that the
// drops reported by Push account for every item not popped.
void RunProducersAndConsumers(int64_t maxlen, int producers, int consumers) {
  constexpr int kPerProducer = 20000;
  auto q = NewQueue<Item>(maxlen);
  std::atomic<int64_t> dropped{0};
  std::atomic<int64_t> popped{0};
  const int64_t total = int64_t{producers} * kPerProducer;
  std::vector<std::vector<int>> seenCount(producers, std::vector<int>(kPerProducer, 0));

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; ++s) {
        if (q->Push(Item{p, s})) dropped.fetch_add(1);
      }
    });
  }
  std::vector<std::vector<Item>> got(consumers);
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, c] {
      while (popped.load() + dropped.load() < total) {
        if (std::optional<Item> it = q->Pop()) {
          got[c].push_back(*it);
          popped.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  int64_t received = 0;
  for (int c = 0; c < consumers; ++c) {
    std::vector<int> last(producers, -1);
    for (const Item& it : got[c]) {
      ASSERT_GT(it.seq, last[it.producer])
          << "consumer " << c << " saw producer " << it.producer << " out of order";
      last[it.producer] = it.seq;
      ASSERT_EQ(++seenCount[it.producer][it.seq], 1) << "item seen twice";
      ++received;
    }
  }
  EXPECT_EQ(received + dropped.load(), total);
  if (maxlen == 0) {
    EXPECT_EQ(dropped.load(), 0);
  }
  EXPECT_EQ(q->Len(), 0);
  EXPECT_TRUE(q->Empty());
}

TEST(QueueConcurrentTest, UnboundedQueueLosesNothingAndKeepsOrder) { RunProducersAndConsumers(0, 4, 3); }

TEST(QueueConcurrentTest, BoundedQueueAccountsForEveryDrop) { RunProducersAndConsumers(8, 4, 2); }

// Observers read a consistent queue while it changes.
TEST(QueueConcurrentTest, ObserversSeeConsistentStateWhileItChanges) {
  auto q = NewQueue<int>(64);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 50000; ++i) {
      (void)q->Push(i);
      if (i % 3 == 0) q->Pop();
    }
    stop.store(true);
  });
  while (!stop.load()) {
    int64_t len = q->Len();
    int64_t size = q->Size();
    EXPECT_LE(len, 64);
    EXPECT_LE(size, 64);
    std::vector<int> seen;
    q->ForEach([&seen](const int& v) { seen.push_back(v); });
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  }
  writer.join();
}

}  // namespace
}  // namespace vantor
