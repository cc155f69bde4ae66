#include "platform/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/capture_stderr.h"

namespace vantor::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;

// The named helpers below end with a distinct store to this, which keeps
// their calls from becoming tail calls (so their frames are on the recorded
// stacks) and keeps the compiler from folding identical helpers into one.
volatile int g_frame_tag = 0;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` of this process is asleep in the kernel, as a
// thread blocked on a lock is (or has ended), for at most a minute. A fixed
// pause alone may end before a thread starved of CPU has reached the lock.
void WaitUntilAsleep(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    if (!in) return;
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');  // the state follows the command name
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
}

// Bare lock calls for tests that take and release in different places (or
// never release). The named functions show up in the recorded stacks.
void Take(RWMutex& mu, bool shared) NO_THREAD_SAFETY_ANALYSIS {
  if (shared) {
    mu.RLock();
  } else {
    mu.Lock();
  }
}
void Release(RWMutex& mu, bool shared) NO_THREAD_SAFETY_ANALYSIS {
  if (shared) {
    mu.RUnlock();
  } else {
    mu.Unlock();
  }
}
[[gnu::noinline]] void HolderTakes(RWMutex& mu, bool shared) {
  Take(mu, shared);
  g_frame_tag = 1;
}
[[gnu::noinline]] void WaiterTakes(RWMutex& mu, bool shared) {
  Take(mu, shared);
  g_frame_tag = 2;
}
[[gnu::noinline]] void TakeFirst(RWMutex& mu, bool shared) {
  Take(mu, shared);
  g_frame_tag = 3;
}
[[gnu::noinline]] void TakeAgain(RWMutex& mu, bool shared) {
  Take(mu, shared);
  g_frame_tag = 4;
}
// Takes `outer` and, holding it, `inner`; then releases both.
[[gnu::noinline]] void TakeNested(RWMutex& outer, RWMutex& inner, bool shared) {
  Take(outer, shared);
  Take(inner, shared);
  Release(inner, shared);
  Release(outer, shared);
  g_frame_tag = 7;
}
[[gnu::noinline]] void EstablishOrder(RWMutex& outer, RWMutex& inner, bool shared) {
  TakeNested(outer, inner, shared);
  g_frame_tag = 5;
}
[[gnu::noinline]] void InvertOrder(RWMutex& outer, RWMutex& inner, bool shared) {
  TakeNested(outer, inner, shared);
  g_frame_tag = 6;
}

// Every test starts from the default settings and leaves them so.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    watchdog::SetEnabled(true);
    watchdog::SetWaitLimit(30s);
  }
  void TearDown() override {
    watchdog::SetEnabled(true);
    watchdog::SetWaitLimit(30s);
  }
};

TEST_F(SyncTest, ManyReadersHoldTheLockAtOnce) {
  constexpr int kReaders = 4;
  RWMutex mu;
  std::atomic<int> inside{0};
  std::vector<int> seen(kReaders, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      ReadLock lock(mu);
      inside.fetch_add(1);
      // Nobody leaves before all have arrived, so only a lock that admits
      // all readers at once lets every reader see all of them.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (inside.load() < kReaders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      seen[i] = inside.load();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(seen[i], kReaders) << "reader " << i;
}

TEST_F(SyncTest, WriterExcludesEveryoneAndWaitsForReaders) {
  struct Case {
    const char* name;
    bool holder_shared;
    bool waiter_shared;
  };
  const Case cases[] = {
      {"writer holds, reader waits", false, true},
      {"writer holds, writer waits", false, false},
      {"reader holds, writer waits", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RWMutex mu;
    std::atomic<bool> got{false};
    Take(mu, c.holder_shared);
    std::thread waiter([&] {
      Take(mu, c.waiter_shared);
      got.store(true);
      Release(mu, c.waiter_shared);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got.load());
    Release(mu, c.holder_shared);
    waiter.join();
    EXPECT_TRUE(got.load());
  }
}

// A reader that arrives while a writer waits queues behind the writer, so a
// steady flow of readers cannot starve writers. The waits are generous: the
// writer is blocked long before the second reader comes, and a lock that
// admitted that reader would do so at once.
TEST_F(SyncTest, ReaderArrivingWhileAWriterWaitsQueuesBehindIt) {
  RWMutex mu;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> l(order_mu);
    order.emplace_back(who);
  };
  auto recorded = [&] {
    std::lock_guard<std::mutex> l(order_mu);
    return order;
  };

  Take(mu, true);  // the first reader
  std::atomic<pid_t> writer_tid{0}, reader_tid{0};
  std::thread writer([&] {
    writer_tid.store(CurrentTid());
    WriteLock lock(mu);
    record("writer");
  });
  while (writer_tid.load() == 0) std::this_thread::yield();
  WaitUntilAsleep(writer_tid.load());
  std::this_thread::sleep_for(200ms);  // the writer is waiting by now
  std::thread reader([&] {
    reader_tid.store(CurrentTid());
    ReadLock lock(mu);
    record("second reader");
  });
  while (reader_tid.load() == 0) std::this_thread::yield();
  WaitUntilAsleep(reader_tid.load());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded(), std::vector<std::string>{}) << "someone got in while the first reader held the lock";
  Release(mu, true);
  writer.join();
  reader.join();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"writer", "second reader"}));
}

// Runs `scenario` in a child process and expects it to finish without a
// report: a report would end the child with status 2 instead.
void ExpectNoReport(const std::function<void()>& scenario) {
  EXPECT_EXIT(
      {
        scenario();
        fprintf(stderr, "scenario finished\n");
        fflush(stderr);
        _exit(0);
      },
      ExitedWithCode(0), "scenario finished");
}

TEST_F(SyncTest, OrdinaryUseIsNotReported) {
  struct Case {
    const char* name;
    std::function<void()> scenario;
  };
  const Case cases[] = {
      {"locks taken in one order on several threads",
       [] {
         RWMutex a, b, c;
         std::vector<std::thread> threads;
         for (int t = 0; t < 4; ++t) {
           threads.emplace_back([&] {
             for (int i = 0; i < 200; ++i) {
               {
                 WriteLock la(a);
                 ReadLock lb(b);
                 WriteLock lc(c);
               }
               {
                 ReadLock la(a);
                 WriteLock lc(c);
               }
               { WriteLock lb(b); }
             }
           });
         }
         for (auto& t : threads) t.join();
       }},
      {"a released lock taken again",
       [] {
         RWMutex a;
         for (bool first_shared : {false, true}) {
           for (bool again_shared : {false, true}) {
             Take(a, first_shared);
             Release(a, first_shared);
             Take(a, again_shared);
             Release(a, again_shared);
           }
         }
       }},
      {"locks released out of order",
       [] {
         RWMutex a, b, c;
         Take(a, false);
         Take(b, false);
         Release(a, false);
         Take(c, false);
         Release(b, false);
         Release(c, false);
         Take(a, false);  // a, b and c are all free again
         Release(a, false);
       }},
      {"a lock released while the watchdog is off",
       [] {
         RWMutex a;
         Take(a, false);
         watchdog::SetEnabled(false);
         Release(a, false);
         watchdog::SetEnabled(true);
         Take(a, false);
         Release(a, false);
       }},
      {"a lock taken while the watchdog is off",
       [] {
         RWMutex a;
         watchdog::SetEnabled(false);
         Take(a, false);
         watchdog::SetEnabled(true);
         Release(a, false);
         Take(a, false);
         Release(a, false);
       }},
      {"destroyed locks forget their order, even at the same address",
       [] {
         std::optional<RWMutex> a, b;
         a.emplace();
         b.emplace();
         TakeNested(*a, *b, false);
         a.reset();
         b.reset();
         a.emplace();
         b.emplace();
         TakeNested(*b, *a, false);
       }},
      {"more locks held at once than the thread's table",
       [] {
         std::vector<std::unique_ptr<RWMutex>> locks;
         for (int i = 0; i < 24; ++i) locks.push_back(std::make_unique<RWMutex>());
         for (int round = 0; round < 3; ++round) {
           for (auto& mu : locks) Take(*mu, round == 1);
           for (size_t i = 0; i < locks.size(); i += 2) Release(*locks[i], round == 1);
           for (size_t i = 1; i < locks.size(); i += 2) Release(*locks[i], round == 1);
         }
       }},
      {"a wait shorter than the limit",
       [] {
         watchdog::SetWaitLimit(2s);
         RWMutex a;
         std::atomic<bool> held{false};
         std::thread holder([&] {
           WriteLock lock(a);
           held.store(true);
           std::this_thread::sleep_for(100ms);
         });
         while (!held.load()) std::this_thread::yield();
         WriteLock lock(a);
         holder.join();
       }},
      {"a shorter limit set during a wait",
       [] {
         RWMutex a;
         std::atomic<bool> held{false};
         const pid_t waiter = CurrentTid();
         std::thread holder([&] {
           WriteLock lock(a);
           held.store(true);
           WaitUntilAsleep(waiter);
           std::this_thread::sleep_for(50ms);
           watchdog::SetWaitLimit(10ms);  // the main thread is waiting by now
           std::this_thread::sleep_for(400ms);
         });
         while (!held.load()) std::this_thread::yield();
         WriteLock lock(a);
         holder.join();
       }},
      {"the watchdog switched off",
       [] {
         watchdog::SetEnabled(false);
         watchdog::SetWaitLimit(50ms);
         RWMutex a, b;
         // re-entry, shared after shared
         Take(a, true);
         Take(a, true);
         Release(a, true);
         Release(a, true);
         // inversion
         TakeNested(a, b, false);
         TakeNested(b, a, false);
         // a wait far over the limit
         std::atomic<bool> held{false};
         std::thread holder([&] {
           WriteLock lock(a);
           held.store(true);
           std::this_thread::sleep_for(400ms);
         });
         while (!held.load()) std::this_thread::yield();
         WriteLock lock(a);
         holder.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNoReport(c.scenario);
  }
}

TEST_F(SyncTest, WaitOverTheLimitReportsWaiterAndHolders) {
  struct Case {
    bool holder_shared;
    bool waiter_shared;
    const char* regex;
  };
  const Case cases[] = {
      {false, false,
       "POTENTIAL DEADLOCK:.*waited.*for exclusive access.*WaiterTakes.*held \\(exclusive\\) by "
       "thread.*HolderTakes"},
      {false, true,
       "POTENTIAL DEADLOCK:.*waited.*for shared access.*WaiterTakes.*held \\(exclusive\\) by "
       "thread.*HolderTakes"},
      {true, false,
       "POTENTIAL DEADLOCK:.*waited.*for exclusive access.*WaiterTakes.*held \\(shared\\) by "
       "thread.*HolderTakes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex);
    EXPECT_EXIT(
        {
          watchdog::SetWaitLimit(200ms);
          RWMutex mu;
          HolderTakes(mu, c.holder_shared);
          std::thread waiter([&] { WaiterTakes(mu, c.waiter_shared); });
          waiter.join();  // the watchdog ends the process meanwhile
        },
        ExitedWithCode(2), ContainsRegex(c.regex));
  }
}

TEST_F(SyncTest, WaitReportPrintsAddressedFrames) {
  EXPECT_EXIT(
      {
        watchdog::SetWaitLimit(100ms);
        RWMutex mu;
        HolderTakes(mu, false);
        std::thread waiter([&] { WaiterTakes(mu, false); });
        waiter.join();
      },
      ExitedWithCode(2),
      ContainsRegex("POTENTIAL DEADLOCK:\n.*\n    #0 0x[0-9a-f]+ in .*\n    #1 0x[0-9a-f]+"));
}

// Runs `child` in a forked copy of this process, with its standard error
// going to `err`, and returns its wait status; kills it and returns -1 when
// it has not ended within `limit`.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

int RunForked(const std::function<int()>& child, std::string* err, std::chrono::seconds limit) {
  platform::testing::CaptureStderr capture;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(child());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (got != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  *err = capture.Finish();
  return status;
}

// A forked child runs its own watchdog: the parent's thread does not come
// along, and fork waits for other threads to leave the watchdog's tables,
// so the child is neither left unwatched nor stuck on an inherited mutex.
TEST_F(SyncTest, ForkedChildReportsItsOwnLongWaits) {
  struct Case {
    const char* name;
    bool busy_parent;  // other threads keep using the watchdog's tables during the forks
    int forks;
  };
  const Case cases[] = {
      {"watchdog thread running in the parent", false, 1},
      {"parent threads inside the watchdog's tables", true, 8},
  };
  // A short contended wait in the parent starts its watchdog thread.
  {
    RWMutex mu;
    std::atomic<bool> held{false};
    std::thread holder([&] {
      WriteLock lock(mu);
      held.store(true);
      std::this_thread::sleep_for(50ms);
    });
    while (!held.load()) std::this_thread::yield();
    WriteLock lock(mu);
    holder.join();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.busy_parent && kSanitizedAllocator) {
      // The child of a process whose other threads are busy may call only
      // what is safe after fork. glibc's malloc is, which the child relies
      // on; a sanitizer's allocator can be inherited locked by a thread that
      // was allocating at that moment, and the child then hangs in malloc.
      continue;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    if (c.busy_parent) {
      // Fresh lock pairs nested (the order graph), threads coming and going
      // (the thread registry) and contended waits (the watchdog's list).
      busy.emplace_back([&] {
        while (!stop.load()) {
          RWMutex outer, inner;
          TakeNested(outer, inner, false);
        }
      });
      busy.emplace_back([&] {
        while (!stop.load()) {
          RWMutex mu;
          std::thread([&] { WriteLock lock(mu); }).join();
        }
      });
      busy.emplace_back([&] {
        RWMutex mu;
        while (!stop.load()) {
          std::thread other([&] { WriteLock lock(mu); });
          { WriteLock lock(mu); }
          other.join();
        }
      });
    }
    for (int i = 0; i < c.forks; ++i) {
      std::string err;
      int status = RunForked(
          [] {
            watchdog::SetWaitLimit(50ms);
            RWMutex outer, inner;
            TakeNested(outer, inner, false);
            RWMutex mu;
            HolderTakes(mu, false);
            std::thread([&] { WaiterTakes(mu, false); }).join();
            return 0;  // the watchdog ends the process first
          },
          &err, 20s);
      if (status == -1) {
        ADD_FAILURE() << "fork " << i << ": the child hung\n" << err;
        break;  // still stop the busy threads below
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "fork " << i << ": status " << status;
      EXPECT_THAT(err, ContainsRegex("POTENTIAL DEADLOCK:.*waited.*WaiterTakes.*held \\(exclusive\\) by "
                                     "thread.*HolderTakes"))
          << "fork " << i;
    }
    stop.store(true);
    for (auto& t : busy) t.join();
  }
}

TEST_F(SyncTest, LockOrderInversionReportsBothAcquisitions) {
  struct Case {
    const char* name;
    int locks;
    std::vector<std::pair<int, int>> earlier;  // (outer, inner) orders set up first
    bool earlier_on_other_thread;
    bool shared;
    std::pair<int, int> inverted;
  };
  const Case cases[] = {
      {"same thread", 2, {{0, 1}}, false, false, {1, 0}},
      {"order set by another thread", 2, {{0, 1}}, true, false, {1, 0}},
      {"shared locks", 2, {{0, 1}}, false, true, {1, 0}},
      {"through a chain of three locks", 3, {{0, 1}, {1, 2}}, false, false, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::vector<std::unique_ptr<RWMutex>> mu;
          for (int i = 0; i < c.locks; ++i) mu.push_back(std::make_unique<RWMutex>());
          auto establish = [&] {
            for (auto [outer, inner] : c.earlier) EstablishOrder(*mu[outer], *mu[inner], c.shared);
          };
          if (c.earlier_on_other_thread) {
            std::thread(establish).join();
          } else {
            establish();
          }
          InvertOrder(*mu[c.inverted.first], *mu[c.inverted.second], c.shared);
        },
        ExitedWithCode(2),
        ContainsRegex(
            "POTENTIAL DEADLOCK:.*lock order inversion.*InvertOrder.*earlier order.*EstablishOrder"));
  }
}

TEST_F(SyncTest, TakingAHeldLockAgainReportsBothAcquisitions) {
  struct Case {
    bool first_shared;
    bool again_shared;
    const char* regex;
  };
  const Case cases[] = {
      {true, true,
       "POTENTIAL DEADLOCK:.*\\(shared\\) while already holding it \\(shared\\).*TakeAgain.*first taken "
       "at.*TakeFirst"},
      {true, false,
       "POTENTIAL DEADLOCK:.*\\(exclusive\\) while already holding it \\(shared\\).*TakeAgain.*first taken "
       "at.*TakeFirst"},
      {false, false,
       "POTENTIAL DEADLOCK:.*\\(exclusive\\) while already holding it \\(exclusive\\).*TakeAgain.*first "
       "taken at.*TakeFirst"},
      {false, true,
       "POTENTIAL DEADLOCK:.*\\(shared\\) while already holding it \\(exclusive\\).*TakeAgain.*first taken "
       "at.*TakeFirst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regex);
    EXPECT_EXIT(
        {
          RWMutex mu;
          TakeFirst(mu, c.first_shared);
          TakeAgain(mu, c.again_shared);
        },
        ExitedWithCode(2), ContainsRegex(c.regex));
  }
}

// With the watchdog off nothing is recorded, but the system still refuses a
// lock to the thread that holds it exclusively; that ends the process with a
// report instead of going on as if the lock had been taken.
TEST_F(SyncTest, WithTheWatchdogOffTakingAnExclusivelyHeldLockAgainIsReported) {
  for (bool again_shared : {false, true}) {
    SCOPED_TRACE(again_shared ? "shared again" : "exclusive again");
    EXPECT_EXIT(
        {
          watchdog::SetEnabled(false);
          RWMutex mu;
          TakeFirst(mu, false);
          TakeAgain(mu, again_shared);
        },
        ExitedWithCode(2),
        ContainsRegex(std::string("POTENTIAL DEADLOCK:.*\\(") + (again_shared ? "shared" : "exclusive") +
                      "\\) while already holding it \\(exclusive\\).*TakeAgain"));
  }
}

}  // namespace
}  // namespace vantor::platform
