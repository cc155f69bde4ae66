// A path component swapped between a directory and a link to the outside
// while the topics' first puts run: no put, acknowledged or not, may create
// or write anything outside LogPath.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;
namespace stdfs = std::filesystem;

// Atomically exchanges two directory entries, whatever their types.
bool Exchange(const std::string& a, const std::string& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

TEST(SwapRace, ComponentSwappedWithALinkNeverLetsAPutOutOfLogPath) {
  testing::TempDir dir;
  const std::string logs = dir.sub("logs"), outside = dir.sub("outside");
  stdfs::create_directories(logs);
  stdfs::create_directories(outside);
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = logs;
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;

  // Each topic's entry flips between a directory and a link to the outside,
  // half of them by a relative climb, half by an absolute path.
  constexpr int kTopics = 16, kPutters = 4, kPutsEach = 6, kAttempts = 40;
  for (int i = 0; i < kTopics; ++i) {
    std::string name = "t" + std::to_string(i);
    stdfs::create_directory(logs + "/" + name);
    stdfs::create_directory_symlink(i % 2 == 0 ? std::string("../outside") : outside, logs + "/x" + name);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      for (int i = 0; i < kTopics; ++i) {
        std::string name = "t" + std::to_string(i);
        if (Exchange(logs + "/" + name, logs + "/x" + name)) swaps++;
      }
    }
  });

  std::atomic<int64_t> acknowledged{0}, refused{0};
  std::vector<std::thread> putters;
  for (int p = 0; p < kPutters; ++p) {
    putters.emplace_back([&, p] {
      for (int i = p; i < kTopics; i += kPutters) {
        TopicPtr t = b.NewTopic("t" + std::to_string(i));
        for (int n = 0; n < kPutsEach; ++n) {
          // The same message is retried, so a refused put does not leave a
          // gap in the topic's IDs. One refused every time does: the later
          // puts of the topic would each wait PutOrderWait for it in vain,
          // so the putter goes on to its next topic.
          Message m = b.NewMessage(t, "p");
          bool stored = false;
          for (int a = 0; a < kAttempts && !stored; ++a) {
            stored = b.Put(m).ok();
            if (stored) {
              acknowledged++;
            } else {
              refused++;
            }
          }
          if (!stored) break;
        }
      }
    });
  }
  for (auto& th : putters) th.join();
  stop = true;
  swapper.join();

  std::vector<std::string> escaped;
  for (const auto& e : stdfs::recursive_directory_iterator(outside)) escaped.push_back(e.path());
  EXPECT_EQ(escaped, std::vector<std::string>{}) << "entries created outside LogPath";
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(acknowledged.load(), 0);
  std::printf("swap race: %lld swaps, %lld puts acknowledged, %lld refused, %zu entries outside\n",
              static_cast<long long>(swaps.load()), static_cast<long long>(acknowledged.load()),
              static_cast<long long>(refused.load()), escaped.size());
}

// Logs closed for the open-log limit while other threads write to theirs
// (and to the same ones): every put is acknowledged and restored.
TEST(OpenLogLimit, IdleLogsAreClosedAndReopenedUnderConcurrentPuts) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.MaxOpenLogs = 3;
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  constexpr int kThreads = 6, kTopics = 12, kRounds = 15;
  std::vector<TopicPtr> topics;
  for (int i = 0; i < kTopics; ++i) topics.push_back(b.NewTopic("t" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([&, p] {
      // Publishes take their IDs at commit, so threads may share topics.
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kTopics; k += 1 + p % 3) {
          if (!b.Publish(topics[k], "p").has_value()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int64_t> want;
  for (int p = 0; p < kThreads; ++p) {
    for (int k = 0; k < kTopics; k += 1 + p % 3) want["t" + std::to_string(k)] += kRounds;
  }
  b.Close();
  auto again = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  std::map<std::string, int64_t> got;
  for (const TopicPtr& t : (*again)->Topics()) got[t->Name] = t->Sequence.load();
  EXPECT_EQ(got, want);
}

// Readers' logs are let go and reopened under the same limit while their
// topics are written: each consumer reads every message once, in order,
// and no read fails.
TEST(OpenLogLimit, ConsumersReadOnWhileTheLimitTakesTheirLogs) {
  testing::TempDir dir;
  auto made = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.MaxOpenLogs = 3;
    return Error();
  }});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Vantor& b = **made;
  constexpr int kTopics = 8, kMessages = 40;
  std::vector<TopicPtr> topics;
  for (int i = 0; i < kTopics; ++i) topics.push_back(b.NewTopic("t" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kTopics);
  std::vector<std::thread> threads;
  for (int k = 0; k < kTopics; ++k) {
    threads.emplace_back([&, k] {
      auto c = b.Consumer(topics[k], "c", ConsumerOptions{});
      if (!c) {
        errors[k] = c.error().Text();
        return;
      }
      int64_t next = 1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (next <= kMessages && std::chrono::steady_clock::now() < deadline) {
        auto got = (*c)->Fetch(5, std::chrono::seconds(1));
        if (!got) {
          errors[k] = got.error().Text();
          return;
        }
        for (const Message& m : *got) {
          if (m.ID != next) {
            errors[k] = "got " + std::to_string(m.ID) + " for " + std::to_string(next);
            return;
          }
          ++next;
        }
      }
      if (next <= kMessages) errors[k] = "stopped at " + std::to_string(next);
    });
  }
  std::thread writer([&] {
    for (int r = 0; r < kMessages; ++r) {
      for (int k = 0; k < kTopics; ++k) {
        if (!b.Publish(topics[k], "p").has_value()) failures++;
      }
    }
  });
  writer.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(errors, std::vector<std::string>(kTopics));
}

}  // namespace
}  // namespace vantor
