// A pattern subscription read while publishers write to its topics, create
// new ones and delete one: with an inbox far smaller than the traffic, it
// must catch up from the logs without losing, repeating or reordering a
// message.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/broker/broker_testutil.h"
#include "vantor/subjects.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

TEST(PatternSubscriptionConcurrent, HandsOutEveryMessageOnceInOrderThoughItsInboxOverflows) {
  TempDir dir;
  // An inbox of 16 x 2 messages: most groups do not fit.
  auto broker = MustOpen({At(dir.sub("")), [](Options& o) {
                            o.BufferLength = 2;
                            return Error();
                          }});
  ASSERT_NE(broker, nullptr);
  constexpr int kTopics = 6, kPerTopic = 600;
  // Half the topics exist, with messages, before the subscription; the
  // others are created while it reads. One more is deleted midway.
  for (int t = 0; t < kTopics / 2; ++t) {
    ASSERT_TRUE(broker->Publish(broker->NewTopic("load.t" + std::to_string(t)), "old").has_value());
  }
  ASSERT_TRUE(broker->Publish(broker->NewTopic("load.doomed"), "d").has_value());
  ASSERT_TRUE(broker->Publish(broker->NewTopic("elsewhere"), "x").has_value());
  LogCapture log;
  auto sub = SubscribePattern(*broker, "load.*", PatternStart::kNow);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();

  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kTopics; ++t) {
    publishers.emplace_back([&, t] {
      TopicPtr topic = broker->NewTopic("load.t" + std::to_string(t));
      for (int i = 0; i < kPerTopic; published.store(i)) {
        // Batches as well as single publishes, so groups vary in size.
        if (i % 7 == 0) {
          std::vector<std::string> batch;
          for (int k = 0; k < 5 && i < kPerTopic; ++k) batch.push_back(std::to_string(i++));
          ASSERT_TRUE(broker->PublishBatch(topic, std::move(batch)).Error.ok());
        } else {
          ASSERT_TRUE(broker->Publish(topic, std::to_string(i++)).has_value());
        }
      }
    });
  }
  publishers.emplace_back([&] {
    ASSERT_TRUE(broker->Publish(broker->NewTopic("load.doomed"), "d2").has_value());
    ASSERT_TRUE(broker->DeleteTopic("load.doomed").ok());
  });

  // The reader starts once a third of the traffic is in, so that its inbox
  // has overflowed by then, and then races the rest.
  while (published.load() < kPerTopic / 3) std::this_thread::sleep_for(1ms);
  // What came per topic: the payloads in order, which are the IDs' order.
  std::map<std::string, std::vector<int>> got;
  int total = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (total < kTopics * kPerTopic && std::chrono::steady_clock::now() < deadline) {
    auto m = (*sub)->Next(1s);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    if (!m->has_value()) continue;
    const Message& msg = **m;
    ASSERT_NE(msg.Topic, nullptr);
    if (msg.Topic->Name == "load.doomed") continue;
    ASSERT_NE(msg.Topic->Name, "elsewhere");
    got[msg.Topic->Name].push_back(std::stoi(*msg.Payload));
    ++total;
  }
  for (auto& p : publishers) p.join();
  ASSERT_EQ(total, kTopics * kPerTopic);
  for (int t = 0; t < kTopics; ++t) {
    const std::vector<int>& seq = got["load.t" + std::to_string(t)];
    ASSERT_EQ(seq.size(), static_cast<size_t>(kPerTopic)) << t;
    for (int i = 0; i < kPerTopic; ++i) ASSERT_EQ(seq[static_cast<size_t>(i)], i) << "topic " << t;
  }
  // Nothing more, and the deleted topic was warned of once.
  auto more = (*sub)->Next(100ms);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(more->has_value());
  int warned = 0;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("\"load.doomed\" left the subscription") != std::string::npos) ++warned;
  }
  EXPECT_EQ(warned, 1);
  std::vector<std::string> topics = (*sub)->Topics();
  EXPECT_EQ(std::count(topics.begin(), topics.end(), "load.doomed"), 0);
}

// An acknowledging pattern consumer shared by workers that fetch, ack and
// give back deliveries while publishers write to its topics and make new
// ones: every message is acknowledged exactly once.
TEST(PatternAckConsumerConcurrent, WorkersAcknowledgeEveryMessageOnce) {
  TempDir dir;
  auto broker = MustOpen({At(dir.sub(""))});
  ASSERT_NE(broker, nullptr);
  constexpr int kTopics = 4, kPerTopic = 150, kWorkers = 3;
  ConsumerOptions o;
  o.MaxAckPending = 16;
  auto c = OpenPatternAckConsumer(*broker, "work.*", "w", o);
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::thread> threads;
  for (int t = 0; t < kTopics; ++t) {
    threads.emplace_back([&, t] {
      TopicPtr topic = broker->NewTopic("work.t" + std::to_string(t));
      for (int i = 0; i < kPerTopic; ++i) ASSERT_TRUE(broker->Publish(topic, "job").has_value());
    });
  }
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>> acked;
  std::atomic<int> duplicates{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      int round = 0;
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (acked.size() == static_cast<size_t>(kTopics * kPerTopic)) return;
        }
        auto batch = (*c)->Fetch(4, 50ms);
        ASSERT_TRUE(batch) << batch.error().Text();
        for (const Delivery& d : *batch) {
          // Now and then a delivery is given back, to go to whichever
          // worker fetches next.
          if (++round % 5 == w) {
            Error err = (*c)->Nak(d, 0ms);
            ASSERT_TRUE(err.ok() || err.Is(ErrStaleAck)) << err.Text();
            continue;
          }
          Error err = (*c)->Ack(d);
          if (err.Is(ErrStaleAck)) continue;
          ASSERT_TRUE(err.ok()) << err.Text();
          std::lock_guard lock(mu);
          if (!acked.emplace(d.Message.Topic->Name, d.Message.ID).second) ++duplicates;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(acked.size(), static_cast<size_t>(kTopics * kPerTopic));
  EXPECT_TRUE((*c)->Pending().empty());
}

}  // namespace
}  // namespace vantor::testing
