// Publishers, two durable consumers with two threads each, a lossless
// subscriber and retention, all at once on one topic. Each consumer must see
// every message exactly once, and the subscriber every message in order,
// except what retention removed before they got to it, which they must
// report as skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::log::Level;

constexpr int kPublishers = 3;
constexpr int kPerPublisher = 200;
constexpr int64_t kTotal = kPublishers * kPerPublisher;

// The IDs `who` reported skipped in lines "<who> of t skipped messages A to
// B, removed by retention".
std::vector<int64_t> Skipped(testing::LogCapture& logs, const std::string& who) {
  std::vector<int64_t> out;
  std::string prefix = who + " of t skipped messages ";
  for (const auto& [level, line] : logs.lines()) {
    if (level != Level::Warning || line.rfind(prefix, 0) != 0) continue;
    long long a = 0, b = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%lld to %lld", &a, &b) != 2) continue;
    for (long long i = a; i <= b; ++i) out.push_back(i);
  }
  return out;
}

TEST(ReadersConcurrent, ConsumersAndALosslessSubscriberMissNothingWhileRetentionRuns) {
  testing::TempDir dir;
  testing::LogCapture logs;
  auto opened = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.SegmentSize = 2000;
    o.Retention = {.MaxMessages = 100};
    o.BufferLength = 8;
    return Error();
  }});
  ASSERT_TRUE(opened) << opened.error().Text();
  Vantor& b = **opened;
  TopicPtr t = b.NewTopic("t");
  auto sub = b.SubscribeFrom(t, 1);
  ASSERT_TRUE(sub) << sub.error().Text();

  std::atomic<bool> published{false};
  std::atomic<int64_t> puts{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerPublisher; ++i) {
        auto m = b.Publish(t, "payload");
        ASSERT_TRUE(m) << m.error().Text();
        ++puts;
      }
    });
  }

  struct Seen {
    std::mutex mu;
    std::map<int64_t, int> count;
  };
  std::map<std::string, Seen> seen;
  for (const char* name : {"a", "b"}) {
    auto c = b.Consumer(t, name);
    ASSERT_TRUE(c) << c.error().Text();
    Seen& s = seen[name];
    for (int k = 0; k < 2; ++k) {
      // Consumer b starts late, behind the retention cut, so its reads race
      // with the removal of the segments it reads.
      bool late = std::string(name) == "b";
      threads.emplace_back([&, consumer = *c, late] {
        while (late && puts.load() < kTotal / 2) std::this_thread::sleep_for(1ms);
        for (;;) {
          bool done = published.load();
          auto batch = consumer->Fetch(7, 20ms);
          ASSERT_TRUE(batch) << batch.error().Text();
          if (batch->empty()) {
            if (done) return;
            continue;
          }
          {
            std::lock_guard lock(s.mu);
            for (const Message& m : *batch) ++s.count[m.ID];
          }
          Error err = consumer->Commit(batch->back().ID);
          ASSERT_TRUE(err.ok()) << err.Text();
        }
      });
    }
  }
  std::vector<int64_t> streamed;
  std::thread subscriber([&] {
    for (;;) {
      bool done = published.load();
      auto m = (*sub)->Next(20ms);
      ASSERT_TRUE(m) << m.error().Text();
      if (!m->has_value()) {
        if (done) return;
        continue;
      }
      streamed.push_back((*m)->ID);
    }
  });

  for (int p = 0; p < kPublishers; ++p) threads[p].join();
  published = true;
  for (size_t i = kPublishers; i < threads.size(); ++i) threads[i].join();
  subscriber.join();

  for (auto& [name, s] : seen) {
    SCOPED_TRACE(name);
    std::set<int64_t> all;
    for (const auto& [id, n] : s.count) {
      EXPECT_EQ(n, 1) << "message " << id << " handed out " << n << " times";
      all.insert(id);
    }
    for (int64_t id : Skipped(logs, "consumer " + name)) {
      EXPECT_TRUE(all.insert(id).second) << "message " << id << " both delivered and skipped";
    }
    std::printf("consumer %s: %zu delivered, %zu skipped\n", name.c_str(), s.count.size(),
                all.size() - s.count.size());
    EXPECT_EQ(static_cast<int64_t>(all.size()), kTotal);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kTotal);
    auto c = b.Consumer(t, name);
    EXPECT_EQ((*c)->Committed(), kTotal);
  }
  std::vector<int64_t> skipped = Skipped(logs, "subscription");
  std::set<int64_t> all(skipped.begin(), skipped.end());
  for (size_t i = 1; i < streamed.size(); ++i) ASSERT_LT(streamed[i - 1], streamed[i]) << "out of order";
  for (int64_t id : streamed) EXPECT_TRUE(all.insert(id).second) << id;
  std::printf("subscription: %zu delivered, %zu skipped\n", streamed.size(), skipped.size());
  EXPECT_EQ(static_cast<int64_t>(all.size()), kTotal);
  EXPECT_EQ(*all.rbegin(), kTotal);
  auto first = b.Read(t, 0, 1);
  ASSERT_TRUE(first && !first->empty());
  EXPECT_GT(first->front().ID, 1) << "retention ran";
}

// DeleteTopic racing every kind of reader, and publishes, on a few names:
// no log or consumer state of a deleted topic stays open, and a consumer's
// commit never writes into a directory while it is being removed.
TEST(DeleteTopicRace, NothingOfADeletedTopicStaysOpenAndRemovalsNeverMeetACommit) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  const std::vector<std::string> names = {"a", "b", "c"};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> delete_errors;
  std::atomic<int> deletions{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      Error err = b.DeleteTopic(names[i % names.size()]);
      if (err.ok()) {
        deletions++;
      } else if (err.Text().find("no such topic") == std::string::npos) {
        std::lock_guard<std::mutex> lock(mu);
        delete_errors.insert(err.Text());
      }
    }
  });
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (unsigned i = p; !stop.load(); ++i) (void)b.Publish(b.NewTopic(names[i % names.size()]), "p");
    });
  }
  // Readers keep their topic records and consumers across deletions, as an
  // application would, and take new ones only once theirs fail.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::map<std::string, TopicPtr> topics;
      std::map<std::string, std::shared_ptr<Consumer>> consumers;
      std::map<std::string, std::shared_ptr<AckConsumer>> acks;
      for (unsigned i = r; !stop.load(); ++i) {
        const std::string& name = names[i % names.size()];
        TopicPtr& t = topics[name];
        if (!t) t = b.NewTopic(name);
        if (!b.Read(t, 1, 10)) t = nullptr;
        if (!t) continue;
        std::shared_ptr<Consumer>& c = consumers[name];
        if (!c) {
          if (auto opened = b.Consumer(t, "c", ConsumerOptions{})) c = *opened;
        }
        if (c) {
          auto got = c->Fetch(5, 0s);
          if (!got || (!got->empty() && !c->Commit(got->back().ID).ok())) c = nullptr;
        }
        std::shared_ptr<AckConsumer>& a = acks[name];
        if (!a) {
          if (auto opened = b.AckConsumer(t, "k", ConsumerOptions{})) a = *opened;
        }
        if (a) {
          auto got = a->Fetch(5, 0s);
          if (!got) a = nullptr;
          for (const Delivery& d : got ? *got : std::vector<Delivery>{}) (void)a->Ack(d);
        }
        if (auto s = b.SubscribeFrom(t, 1)) (void)(*s)->Next(0s);
      }
    });
  }
  std::this_thread::sleep_for(1500ms);  // the length of the run, not a wait for an event
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GT(deletions.load(), 0);
  EXPECT_EQ(delete_errors, std::set<std::string>{});
  // The readers' own objects are gone with their threads.
  EXPECT_EQ(testing::DeletedFilesOpenUnder(dir.path()), std::vector<std::string>{});
  std::printf("delete race: %d deletions\n", deletions.load());
}

}  // namespace
}  // namespace vantor
