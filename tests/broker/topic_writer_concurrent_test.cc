// Many callers on one writer at once: puts whose IDs come from a shared
// counter all go in, publishes never share an ID, commits arrive in ID
// order, and waiters on commits see every one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "broker/topic_writer.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"

namespace vantor {
namespace {

using platform::Error;

// Records every committed ID and checks that each commit continues the last;
// counts the messages the commits say publishes created.
struct CommitLog {
  std::mutex mu;
  std::vector<int64_t> ids;
  bool in_order = true;
  size_t created = 0;
  void operator()(std::span<const Message> ms, size_t made) {
    std::lock_guard lock(mu);
    created += made;
    for (const Message& m : ms) {
      if (m.ID != static_cast<int64_t>(ids.size()) + 1) in_order = false;
      ids.push_back(m.ID);
    }
  }
};

std::vector<int64_t> OneTo(int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// The way a new user writes it: take an ID, make the message, put it. The
// IDs reach the writer in any order; every put must succeed.
TEST(WriterConcurrency, PutsWithIDsFromOneCounterAllSucceed) {
  testing::TempDir dir;
  CommitLog commits;
  auto topic = std::make_shared<Topic>("t", 0, platform::Time::Now());
  {
    TopicWriter w(dir.sub("t"), {}, WriterConfig{}, std::ref(commits));
    constexpr int kThreads = 16, kEach = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kEach; ++n) {
          Message m;
          m.ID = topic->NextID();
          m.Topic = topic;
          m.Payload = std::make_shared<const std::string>("payload");
          if (Error err = w.Put(m, m.Bytes().value()); !err.ok()) {
            ADD_FAILURE() << err.Text();
            failures++;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(commits.in_order);
    EXPECT_EQ(commits.ids, OneTo(kThreads * kEach));
    EXPECT_EQ(commits.created, 0u);
  }
  EXPECT_EQ(testing::LoggedIDs(dir.sub("t")), OneTo(16 * 15));
}

TEST(WriterConcurrency, PublishersNeverShareAnIDAndWaitersSeeEveryCommit) {
  testing::TempDir dir;
  CommitLog commits;
  auto topic = std::make_shared<Topic>("t", 0, platform::Time::Now());
  constexpr int kThreads = 16, kEach = 10, kBatch = 3;
  constexpr int64_t kTotal = kThreads * kEach * kBatch;
  {
    TopicWriter w(dir.sub("t"), {}, WriterConfig{}, std::ref(commits));
    std::mutex got_mu;
    std::set<int64_t> got;
    std::atomic<bool> ids_ok{true};
    // A waiter follows the commits until it has seen them all.
    std::thread waiter([&] {
      uint64_t seen = 0;
      for (;;) {
        {
          std::lock_guard lock(commits.mu);
          if (static_cast<int64_t>(commits.ids.size()) == kTotal) return;
        }
        if (w.TEST_WaitForCommit(seen, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
          seen = w.TEST_CommitCount();
        }
      }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kEach; ++n) {
          BatchResult r = w.Publish(topic, {"a", "b", "c"});
          if (!r.Error.ok() || r.Stored.size() != kBatch) {
            ADD_FAILURE() << r.Error.Text();
            continue;
          }
          // A batch has consecutive IDs.
          for (int k = 1; k < kBatch; ++k) {
            if (r.Stored[k].ID != r.Stored[0].ID + k) ids_ok = false;
          }
          std::lock_guard lock(got_mu);
          for (const Message& m : r.Stored) {
            if (!got.insert(m.ID).second) ids_ok = false;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    waiter.join();
    EXPECT_TRUE(ids_ok.load());
    EXPECT_EQ(static_cast<int64_t>(got.size()), kTotal);
    EXPECT_TRUE(commits.in_order);
    EXPECT_EQ(commits.created, static_cast<size_t>(kTotal));
    EXPECT_EQ(topic->Sequence.load(), kTotal);
  }
  EXPECT_EQ(testing::LoggedIDs(dir.sub("t")), OneTo(kTotal));
}

}  // namespace
}  // namespace vantor
