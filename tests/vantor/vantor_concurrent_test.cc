// Many threads putting and getting at once: every put message is got exactly
// once, and a new broker over the same directory restores every topic.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/metrics/metrics.h"
#include "tests/vantor/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

// Four putters with two topics each and forty messages per topic make 320 messages, drained by
// three getters while the putting goes on. Afterwards a second broker is opened on the same
// directory and must know all eight topics.
TEST(BrokerConcurrency, PutsAndGetsLoseAndDuplicateNothing) {
  testing::TempDir dir;
  // Declared before the broker, like the directory, so that both outlive it.
  platform::metrics::Registry registry;
  auto opts = [&](Options& o) {
    o.LogPath = dir.path();
    o.Metrics = true;
    o.Registry = &registry;
    return Error();
  };
  auto made = NewVantor({opts});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;

  constexpr int kPutters = 4, kTopicsEach = 2, kPerTopic = 40, kGetters = 3;
  std::vector<TopicPtr> topics;
  for (int i = 0; i < kPutters * kTopicsEach; ++i) topics.push_back(b.NewTopic("t" + std::to_string(i)));

  std::atomic<int> put_failures{0};
  std::atomic<bool> putting{true};
  std::mutex got_mu;
  // A multiset keeps a repeated ID, which a set would hide.
  std::map<std::string, std::multiset<int64_t>> got;

  std::vector<std::thread> threads;
  for (int p = 0; p < kPutters; ++p) {
    threads.emplace_back([&, p] {
      // Each putter owns its topics, so its IDs reach the log in order.
      for (int n = 0; n < kPerTopic; ++n) {
        for (int k = 0; k < kTopicsEach; ++k) {
          // Putter 1, for example, uses topics 2 and 3. The vector is complete before the threads
          // start, so they can read it without a lock.
          const TopicPtr& t = topics[p * kTopicsEach + k];
          if (!b.Put(b.NewMessage(t, "payload")).ok()) put_failures++;
        }
      }
    });
  }
  for (int g = 0; g < kGetters; ++g) {
    threads.emplace_back([&] {
      for (;;) {
        // The flag is read before the sweep. If putting had already ended by then, a sweep that
        // finds nothing means the queues are empty; read afterwards, the flag could hide a message
        // put behind the sweep.
        bool done = !putting.load();
        bool any = false;
        for (const TopicPtr& t : topics) {
          while (auto m = b.Get(t)) {
            any = true;
            std::lock_guard lock(got_mu);
            got[m->Topic->Name].insert(m->ID);
          }
        }
        if (done && !any) return;
      }
    });
  }
  // The putters are joined first and the flag cleared next, since the getters return only after
  // seeing it cleared.
  for (int p = 0; p < kPutters; ++p) threads[p].join();
  putting = false;
  for (size_t i = kPutters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(put_failures.load(), 0);
  for (const TopicPtr& t : topics) {
    const auto& ids = got[t->Name];
    ASSERT_EQ(ids.size(), static_cast<size_t>(kPerTopic)) << t->Name;
    int64_t want = 1;
    // The multiset is sorted, so the IDs must read 1 to 40; a duplicate or a gap breaks the count
    // at that place.
    for (int64_t id : ids) EXPECT_EQ(id, want++) << t->Name << ": each message exactly once";
    EXPECT_EQ(b.metrics()->GaugeVec("queue", "len")->WithLabelValues({t->Name})->Value(), 0);
  }
  EXPECT_EQ(b.metrics()->Counter("bus", "fetched")->Value(), kPutters * kTopicsEach * kPerTopic);

  auto again = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto restored = (*again)->Topics();
  ASSERT_EQ(restored.size(), topics.size());
  // The restored sequence equals the last ID given out for the topic, 40.
  for (const TopicPtr& t : restored) EXPECT_EQ(t->Sequence.load(), kPerTopic) << t->Name;
}

TEST(BrokerConcurrency, ConcurrentNewMessageNeverRepeatsAnID) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(made.has_value());
  Vantor& b = **made;
  TopicPtr t = b.NewTopic("t");
  constexpr int kThreads = 8, kEach = 2000;
  // One list per thread, all created beforehand, so no thread touches another's and no lock is
  // needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The messages are never put: the ID is assigned by NewMessage itself.
      for (int n = 0; n < kEach; ++n) ids[i].push_back(b.NewMessage(t, "").ID);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // The set merges duplicates, so 16000 distinct IDs with lowest 1 and highest 16000 leave neither
  // repeats nor gaps.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(t->Sequence.load(), kThreads * kEach);
}

}  // namespace
}  // namespace vantor
