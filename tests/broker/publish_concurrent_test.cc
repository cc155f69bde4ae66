// Everything at once on one broker: putters (NewMessage + Put) and
// publishers (Publish, PublishBatch) over four topics, getters, subscribers
// coming and going, and new topics. Afterwards every message is in its log
// exactly once and in ID order, Get handed each out at most once, and every
// subscriber saw its messages in ID order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

TEST(PublishConcurrency, PuttersPublishersGettersAndSubscribersAtOnce) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.MaxQueueSize = 0;  // unbounded: Get must see every message
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;

  // Topics 0 and 1 take puts, 2 and 3 publishes: the two are not mixed on
  // one topic by concurrent callers.
  constexpr int kTopics = 4, kPutters = 8, kPublishers = 8, kCalls = 12;
  std::vector<TopicPtr> topics;
  for (int i = 0; i < kTopics; ++i) topics.push_back(b.NewTopic("t" + std::to_string(i)));

  std::atomic<int> failures{0};
  std::atomic<int> writers_left{kPutters + kPublishers};
  std::mutex mu;
  std::map<std::string, std::multiset<int64_t>> got;
  std::atomic<bool> subscriber_order_ok{true};
  int64_t expected[kTopics] = {};
  for (int p = 0; p < kPutters; ++p) expected[p % 2] += kCalls;
  // Publishers alternate a Publish (one entry) and a batch of three.
  for (int p = 0; p < kPublishers; ++p) expected[2 + p % 2] += kCalls / 2 * 4;

  std::vector<std::thread> threads;
  for (int p = 0; p < kPutters; ++p) {
    threads.emplace_back([&, p] {
      const TopicPtr& t = topics[p % 2];
      for (int n = 0; n < kCalls; ++n) {
        if (Error err = b.Put(b.NewMessage(t, "put")); !err.ok()) {
          ADD_FAILURE() << err.Text();
          failures++;
        }
      }
      writers_left--;
    });
  }
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      const TopicPtr& t = topics[2 + p % 2];
      for (int n = 0; n < kCalls; ++n) {
        bool ok =
            n % 2 == 0 ? b.Publish(t, "one").has_value() : b.PublishBatch(t, {"a", "b", "c"}).Error.ok();
        if (!ok) failures++;
      }
      writers_left--;
    });
  }
  for (int g = 0; g < 2; ++g) {
    threads.emplace_back([&] {
      for (;;) {
        bool done = writers_left.load() == 0;
        for (const TopicPtr& t : topics) {
          while (auto m = b.Get(t)) {
            std::lock_guard lock(mu);
            got[t->Name].insert(m->ID);
          }
        }
        if (done) return;
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      std::string id = "sub" + std::to_string(s);
      while (writers_left.load() > 0) {
        const TopicPtr& t = topics[s + 1];  // one put topic, one publish topic
        auto ch = b.Subscribe(t, id);
        if (!ch) return;
        int64_t last = 0;
        for (int k = 0; k < 20; ++k) {
          auto m = ch->ReceiveFor(std::chrono::milliseconds(5));
          if (!m) break;
          if (m->ID <= last) subscriber_order_ok = false;
          last = m->ID;
        }
        b.Unsubscribe(t, id);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; writers_left.load() > 0; ++i) {
      if (!b.NewTopic("extra" + std::to_string(i % 50))) failures++;
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(subscriber_order_ok.load());
  for (int i = 0; i < kTopics; ++i) {
    const TopicPtr& t = topics[i];
    SCOPED_TRACE(t->Name);
    std::vector<Message> logged = testing::LoggedMessages(dir.sub(t->Name));
    ASSERT_EQ(static_cast<int64_t>(logged.size()), expected[i]);
    for (size_t k = 0; k < logged.size(); ++k) {
      ASSERT_EQ(logged[k].ID, static_cast<int64_t>(k) + 1) << "each message once, in ID order";
    }
    const std::multiset<int64_t>& ids = got[t->Name];
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "a message got twice";
    EXPECT_EQ(static_cast<int64_t>(ids.size()), expected[i]) << "the unbounded queue loses nothing";
    EXPECT_EQ(t->Sequence.load(), expected[i]);
  }
}

// The way a new user writes it, with no lock of their own: 16 threads each
// call NewMessage and then Put on one topic. Every put succeeds.
TEST(PublishConcurrency, SixteenThreadsNewMessageThenPutOnOneTopic) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  TopicPtr t = b.NewTopic("t");
  constexpr int kThreads = 16, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        if (Error err = b.Put(b.NewMessage(t, "payload")); !err.ok()) {
          ADD_FAILURE() << err.Text();
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Message> logged = testing::LoggedMessages(dir.sub("t"));
  ASSERT_EQ(logged.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t k = 0; k < logged.size(); ++k) EXPECT_EQ(logged[k].ID, static_cast<int64_t>(k) + 1);
  std::vector<int64_t> queued;
  while (auto m = b.Get(t)) queued.push_back(m->ID);
  ASSERT_EQ(queued.size(), logged.size());
  for (size_t k = 0; k < queued.size(); ++k)
    EXPECT_EQ(queued[k], static_cast<int64_t>(k) + 1) << "queued in ID order";
}

}  // namespace
}  // namespace vantor
