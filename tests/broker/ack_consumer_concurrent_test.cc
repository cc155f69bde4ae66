// Many threads on one acknowledging consumer: fetching, acknowledging one by
// one and in batches, giving back, extending and inspecting at once. Each
// message ends acknowledged exactly once, and the consumer read back after a
// restart agrees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(AckConsumerConcurrent, EveryMessageIsAcknowledgedOnceWhateverTheThreadsDo) {
  constexpr int64_t kMessages = 3000;
  testing::TempDir dir;
  auto broker = testing::MustOpen({testing::At(dir.path())});
  ASSERT_TRUE(broker);
  TopicPtr topic = broker->NewTopic("t");
  ASSERT_TRUE(broker->PublishBatch(topic, std::vector<std::string>(kMessages, "job")).Error.ok());
  ConsumerOptions o;
  o.AckWait = 50ms;
  o.MaxAckPending = 100;
  auto c = broker->AckConsumer(topic, "w", o);
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::atomic<int>> acked(kMessages + 1);
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w));
      while (done.load() < kMessages) {
        auto got = (*c)->Fetch(16, 20ms);
        ASSERT_TRUE(got) << got.error().Text();
        if (w % 2 == 0) {
          // Whole batches, some of it perhaps stale by now.
          Error err = (*c)->AckAll(*got);
          ASSERT_TRUE(err.ok() || err.Is(ErrStaleAck)) << err.Text();
          continue;
        }
        for (const Delivery& d : *got) {
          int roll = std::uniform_int_distribution<int>(0, 9)(rng);
          Error err = roll < 2 ? (*c)->Nak(d) : roll < 3 ? (*c)->InProgress(d) : (*c)->Ack(d);
          ASSERT_TRUE(err.ok() || err.Is(ErrStaleAck)) << err.Text();
          if (err.ok() && roll >= 3) {
            ASSERT_EQ(acked[d.Message.ID].fetch_add(1), 0) << d.Message.ID;
            done.fetch_add(1);
          }
        }
      }
    });
  }
  // An inspector: nothing pending below the floor; it ends the run once
  // nothing is left unacknowledged (the batch ackers are not counted above).
  threads.emplace_back([&] {
    while (done.load() < kMessages) {
      auto info = (*c)->Info();
      ASSERT_TRUE(info) << info.error().Text();
      for (const PendingMessage& p : (*c)->Pending()) ASSERT_GE(p.ID, info->Floor);
      if (info->LagMessages == 0) done.store(kMessages);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& t : threads) t.join();
  auto info = (*c)->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Floor, kMessages + 1);
  EXPECT_EQ(info->Pending, 0);
  c->reset();
  broker.reset();
  broker = testing::MustOpen({testing::At(dir.path())});
  auto again = broker->AckConsumer(broker->NewTopic("t"), "w", o);
  ASSERT_TRUE(again);
  auto reread = (*again)->Info();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Floor, kMessages + 1);
  EXPECT_EQ(reread->Pending, 0);
}

// Fetches while messages are being put: a message stored after the fetch
// looked at the topic's end, but before it read, is left for the next
// fetch; every fetch succeeds, and each message comes once, in ID order.
TEST(AckConsumerConcurrent, FetchRacingPutsHandsOutEachMessageOnce) {
  constexpr int64_t kMessages = 1000;
  testing::TempDir dir;
  auto broker = testing::MustOpen({testing::At(dir.path())});
  ASSERT_TRUE(broker);
  TopicPtr topic = broker->NewTopic("t");
  auto c = broker->AckConsumer(topic, "w");
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&] {
      for (int64_t i = 0; i < kMessages / 2; ++i)
        ASSERT_TRUE(broker->Put(broker->NewMessage(topic, "m")).ok());
    });
  }
  int64_t next = 1;
  while (next <= kMessages) {
    auto got = (*c)->Fetch(7, 2s);
    ASSERT_TRUE(got) << got.error().Text();
    for (const Delivery& d : *got) ASSERT_EQ(d.Message.ID, next++);
    ASSERT_TRUE((*c)->AckAll(*got).ok());
  }
  for (std::thread& t : publishers) t.join();
}

// Two first opens of one acknowledging consumer at once: the one both get
// writes its answers to the state file a restart reads, never to one the
// other open replaced.
TEST(AckConsumerConcurrent, AnswersGivenAfterTwoRacingOpensSurviveARestart) {
  testing::TempDir dir;
  auto open = [&] {
    return NewVantor({[&](Options& o) {
      o.LogPath = dir.path();
      return Error();
    }});
  };
  constexpr int kRounds = 20;
  {
    auto b = open();
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    ASSERT_TRUE((*b)->Publish(t, "work").has_value());
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "k" + std::to_string(round);
      std::atomic<int> ready{0};
      std::shared_ptr<AckConsumer> got[2];
      std::string errors[2];
      std::thread openers[2];
      for (int i = 0; i < 2; ++i) {
        openers[i] = std::thread([&, i] {
          ready++;
          while (ready.load() < 2) std::this_thread::yield();
          auto c = (*b)->AckConsumer(t, name, ConsumerOptions{});
          if (c) {
            got[i] = *c;
          } else {
            errors[i] = c.error().Text();
          }
        });
      }
      for (auto& th : openers) th.join();
      ASSERT_TRUE(got[0] && got[1]) << name << ": " << errors[0] << errors[1];
      EXPECT_EQ(got[0], got[1]) << name;
      auto d = got[0]->Fetch(1, 0s);
      ASSERT_TRUE(d && d->size() == 1u) << name;
      ASSERT_TRUE(got[0]->Ack(d->front()).ok()) << name;
    }
  }
  auto b = open();
  ASSERT_TRUE(b) << b.error().Text();
  TopicPtr t = (*b)->NewTopic("t");
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "k" + std::to_string(round);
    auto c = (*b)->AckConsumer(t, name, ConsumerOptions{});
    ASSERT_TRUE(c) << c.error().Text();
    auto again = (*c)->Fetch(1, 0s);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->size(), 0u) << name << ": an acknowledged message delivered again";
  }
}

}  // namespace
}  // namespace vantor
