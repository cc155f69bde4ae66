// Many threads putting and getting at once: every put message is got exactly
// once, and a new broker over the same directory restores every topic.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "broker/broker.h"
#include "platform/fs.h"
#include "platform/metrics/metrics.h"
#include "tests/broker/broker_testutil.h"
#include "tests/broker/gate_fs.h"
#include "tests/broker/listing_gate_fs.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

TEST(BrokerConcurrency, PutsAndGetsLoseAndDuplicateNothing) {
  testing::TempDir dir;
  platform::metrics::Registry registry;
  auto opts = [&](Options& o) {
    o.LogPath = dir.path();
    o.Metrics = true;
    return Error();
  };
  auto made = NewVantor({opts}, {.Registry = &registry});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;

  constexpr int kPutters = 4, kTopicsEach = 2, kPerTopic = 40, kGetters = 3;
  std::vector<TopicPtr> topics;
  for (int i = 0; i < kPutters * kTopicsEach; ++i) topics.push_back(b.NewTopic("t" + std::to_string(i)));

  std::atomic<int> put_failures{0};
  std::atomic<bool> putting{true};
  std::mutex got_mu;
  std::map<std::string, std::multiset<int64_t>> got;

  std::vector<std::thread> threads;
  for (int p = 0; p < kPutters; ++p) {
    threads.emplace_back([&, p] {
      // Each putter owns its topics, so its IDs reach the log in order.
      for (int n = 0; n < kPerTopic; ++n) {
        for (int k = 0; k < kTopicsEach; ++k) {
          const TopicPtr& t = topics[p * kTopicsEach + k];
          if (!b.Put(b.NewMessage(t, "payload")).ok()) put_failures++;
        }
      }
    });
  }
  for (int g = 0; g < kGetters; ++g) {
    threads.emplace_back([&] {
      for (;;) {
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
  for (int p = 0; p < kPutters; ++p) threads[p].join();
  putting = false;
  for (size_t i = kPutters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(put_failures.load(), 0);
  for (const TopicPtr& t : topics) {
    const auto& ids = got[t->Name];
    ASSERT_EQ(ids.size(), static_cast<size_t>(kPerTopic)) << t->Name;
    int64_t want = 1;
    for (int64_t id : ids) EXPECT_EQ(id, want++) << t->Name << ": each message exactly once";
    EXPECT_EQ(BrokerOf(b).metrics()->GaugeVec("queue", "len")->WithLabelValues({t->Name})->Value(), 0);
  }
  EXPECT_EQ(BrokerOf(b).metrics()->Counter("bus", "fetched")->Value(), kPutters * kTopicsEach * kPerTopic);

  b.Close();  // one broker per LogPath at a time
  auto again = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto restored = (*again)->Topics();
  ASSERT_EQ(restored.size(), topics.size());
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
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) ids[i].push_back(b.NewMessage(t, "").ID);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(t->Sequence.load(), kThreads * kEach);
}

TEST(BrokerConcurrency, NewMessageAtTheTopOfTheRangeHandsOutEachLastIdOnce) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int kLeft = 100, kThreads = 8, kEach = 50;
  auto t = std::make_shared<Topic>("t", kMax - kLeft, platform::Time());
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) ids[i].push_back(t->NextID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> given;
  int zeros = 0;
  for (auto& v : ids) {
    for (int64_t id : v) {
      ASSERT_GE(id, 0);
      if (id == 0) {
        ++zeros;
      } else {
        EXPECT_TRUE(given.insert(id).second) << id << " handed out twice";
      }
    }
  }
  EXPECT_EQ(given.size(), static_cast<size_t>(kLeft));
  EXPECT_EQ(*given.begin(), kMax - kLeft + 1);
  EXPECT_EQ(zeros, kThreads * kEach - kLeft);
  EXPECT_EQ(t->Sequence.load(), kMax);
}

// A broker may be closed and destroyed while a call is inside a topic's
// writer: the destructor waits for the write, and once the write is done the
// call touches nothing of the broker any more (under ThreadSanitizer, any
// access after the write races with the destruction and fails the test).
TEST(BrokerClose, DestructionWaitsForTheWriteInFlight) {
  struct Case {
    const char* name;
    std::function<Error(Vantor&, const TopicPtr&)> call;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"Put",
       [](Vantor& b, const TopicPtr& t) { return b.Put(b.NewMessage(t, "in flight")); },
       {"in flight"}},
      {"Publish",
       [](Vantor& b, const TopicPtr& t) {
         auto m = b.Publish(t, "in flight");
         return m ? Error() : m.error();
       },
       {"in flight"}},
      {"PublishBatch",
       [](Vantor& b, const TopicPtr& t) {
         return b.PublishBatch(t, {"a", "b"}).Error;
       },
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::GateFs disk(platform::fs::Default());
    platform::metrics::Registry registry;
    auto made = NewVantor({[&](Options& o) {
                            o.LogPath = dir.path();
                            o.Metrics = true;
                            return Error();
                          }},
                          {.FileSystem = &disk, .Registry = &registry});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::unique_ptr<Vantor> b = std::move(*made);
    Vantor* raw = b.get();
    TopicPtr t = b->NewTopic("t");

    disk.Close();
    Error result = Error::New("not run");
    std::thread caller([&] { result = c.call(*raw, t); });
    ASSERT_TRUE(disk.WaitStopped(1));  // the write is in the writer, at its sync
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      b.reset();
      destroyed = true;
    });
    // Give the destructor time to start waiting; the outcome does not
    // depend on how long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the destructor did not wait for the write";
    disk.Open();
    destroyer.join();
    caller.join();
    EXPECT_TRUE(result.ok()) << result.Text();

    std::vector<std::string> logged;
    for (const Message& m : testing::LoggedMessages(dir.sub("t"))) logged.push_back(*m.Payload);
    EXPECT_EQ(logged, c.stored);
  }
}

// A put whose log the open-log bound had let go reopens it while a
// DeleteTopic of its topic waits for it; Close meanwhile must wait for that
// writer too before it releases the file layer the reopen goes through.
TEST(BrokerClose, WaitsForTheWriterADeleteTopicIsClosing) {
  testing::TempDir dir;
  testing::ListingGateFs disk;
  auto made = NewVantor({[&](Options& o) {
                          o.LogPath = dir.path();
                          o.MaxOpenLogs = 1;
                          return Error();
                        }},
                        {.FileSystem = &disk});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::unique_ptr<Vantor> b = std::move(*made);
  TopicPtr a = b->NewTopic("a"), other = b->NewTopic("other");
  ASSERT_TRUE(b->Publish(a, "1"));
  ASSERT_TRUE(b->Publish(other, "1"));  // a's log is let go

  disk.Close(dir.sub("a"));
  std::optional<Result<Message>> put;
  std::thread putter([&] { put = b->Publish(a, "2"); });
  ASSERT_TRUE(disk.WaitStopped());  // the put reopens a's log
  std::shared_ptr<MessageChannel> watch = b->Subscribe(a, "watch");
  Error deleted = Error::New("not run");
  std::thread deleter([&] { deleted = b->DeleteTopic("a"); });
  // DeleteTopic has taken the topic out once its subscribers are closed;
  // it then waits for the put.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !watch->Closed() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(watch->Closed());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    b->Close();
    closed = true;
  });
  // Give Close time to finish if it does not wait; the outcome does not
  // depend on how long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "Close returned while a put was still opening its log";
  disk.Open();
  closer.join();
  deleter.join();
  putter.join();
  EXPECT_FALSE(disk.FreedInUse()) << "the file layer was released under a call";
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(put->has_value()) << put->error().Text();  // requests already made are written
  EXPECT_TRUE(deleted.Is(ErrClosed)) << deleted.Text();
}

// While one topic's disk stalls (a put stopped in its sync, a read waiting
// behind it), the calls on that topic that wait for the disk must not hold
// the broker's lock meanwhile: a call on another topic goes on.
TEST(BrokerLock, NoCallHoldsItWhileOneTopicsDiskStalls) {
  struct Case {
    const char* name;
    std::function<void(Vantor&, const TopicPtr&)> call;
  };
  const std::vector<Case> cases = {
      {"SubscribeFrom", [](Vantor& b, const TopicPtr& t) { (void)b.SubscribeFrom(t, 0); }},
      {"SetRetention",
       [](Vantor& b, const TopicPtr& t) { (void)b.SetRetention(t, Retention{.MaxMessages = 1}); }},
      {"Consumer", [](Vantor& b, const TopicPtr& t) { (void)b.Consumer(t, "c"); }},
      {"DeleteTopic", [](Vantor& b, const TopicPtr&) { (void)b.DeleteTopic("t"); }},
      {"Close", [](Vantor& b, const TopicPtr&) { b.Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::GateFs disk(platform::fs::Default());
    auto made = NewVantor({testing::At(dir.path())}, {.FileSystem = &disk});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    Vantor& b = **made;
    TopicPtr t = b.NewTopic("t");
    ASSERT_TRUE(b.Publish(t, "1"));

    disk.Close(dir.sub("t"));
    std::thread putter([&] { (void)b.Publish(t, "2"); });
    ASSERT_TRUE(disk.WaitStopped(1));
    // A read of the topic waits behind the stalled write.
    std::thread reader([&] { (void)b.Read(t, 1, 10); });
    // Give the reader, then the call, time to reach their waits; a short
    // wait can only let a fault pass unseen, never fail a sound broker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread caller([&] { c.call(b, t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> done{false};
    std::thread other([&] {
      (void)b.NewTopic("other");  // takes the broker's lock exclusively
      done = true;
    });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !done.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done.load()) << "a call on another topic waited for the stalled disk";
    disk.Open();
    other.join();
    caller.join();
    reader.join();
    putter.join();
  }
}

// Stats reads no log: while one topic's write stands in its sync (and a
// read of that topic waits behind it), Stats answers for every topic.
TEST(BrokerStats, AnswerWhileOneTopicsDiskStalls) {
  testing::TempDir dir;
  testing::GateFs disk(platform::fs::Default());
  auto made = NewVantor({testing::At(dir.path())}, {.FileSystem = &disk});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  TopicPtr t = b.NewTopic("t"), other = b.NewTopic("other");
  ASSERT_TRUE(b.Publish(t, "1"));
  ASSERT_TRUE(b.Publish(other, "1"));

  disk.Close(dir.sub("t"));
  std::thread putter([&] { (void)b.Publish(t, "2"); });
  ASSERT_TRUE(disk.WaitStopped(1));
  std::atomic<bool> done{false};
  std::vector<TopicStats> got;
  std::thread stats([&] {
    got = b.Stats();
    done = true;
  });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !done.load() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done.load()) << "Stats waited for the stalled disk";
  disk.Open();
  stats.join();
  putter.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "other");
  EXPECT_EQ(got[0].FirstID, 1);
  EXPECT_EQ(got[1].Name, "t");
  EXPECT_EQ(got[1].FirstID, 1);
}

TEST(BrokerClose, WakesWaitingReceiversAndStopsPutsOnEveryThread) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  constexpr int kTopics = 3;
  std::vector<TopicPtr> topics;
  std::vector<std::shared_ptr<MessageChannel>> channels;
  for (int i = 0; i < kTopics; ++i) {
    topics.push_back(b.NewTopic("t" + std::to_string(i)));
    channels.push_back(b.Subscribe(topics.back(), "s"));
  }
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  // Receivers drain their channel until it is closed.
  for (int i = 0; i < kTopics; ++i) {
    threads.emplace_back([&, i] {
      while (channels[i]->Receive()) {
      }
      woke++;
    });
  }
  // Putters go on until the broker refuses them as closed.
  std::atomic<int> acknowledged{0}, other_errors{0};
  for (int i = 0; i < kTopics; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        Error err = b.Put(b.NewMessage(topics[i], "p"));
        if (err.Is(ErrClosed)) return;
        if (err.ok()) {
          acknowledged++;
        } else {
          other_errors++;
        }
      }
    });
  }
  // A put failing otherwise would never let the count come; it fails below.
  while (acknowledged.load() < 30 && other_errors.load() == 0) std::this_thread::yield();
  b.Close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(woke.load(), kTopics);
  EXPECT_EQ(other_errors.load(), 0);

  auto again = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  int64_t restored = 0;
  for (const TopicPtr& t : (*again)->Topics()) restored += t->Sequence.load();
  EXPECT_EQ(restored, acknowledged.load()) << "every acknowledged put is in the logs, nothing else";
}

}  // namespace
}  // namespace vantor
