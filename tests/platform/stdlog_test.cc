#include "platform/stdlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/capture_stderr.h"

namespace vantor::platform::stdlog {
namespace {

using platform::testing::CaptureStderr;

TEST(StdlogTest, FormatLine) {
  struct Case {
    const char* msg;
    const char* want;
  };
  const Case cases[] = {
      {"hello", "2026/12/20 05:20:05 hello\n"},
      {"hello\n", "2026/12/20 05:20:05 hello\n"},  // the newline is not doubled
      {"", "2026/12/20 05:20:05 \n"},
      {"two\nlines", "2026/12/20 05:20:05 two\nlines\n"},
      {"blank line after\n\n", "2026/12/20 05:20:05 blank line after\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(2026, 12, 20, 5, 20, 5, c.msg), c.want) << c.msg;
  EXPECT_EQ(FormatLine(7, 1, 2, 3, 4, 5, "m"), "0007/01/02 03:04:05 m\n");
}

std::string LocalNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return FormatLine(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec, "");
}

TEST(StdlogTest, PrintWritesOneLocalTimeLineToStandardError) {
  std::string before = LocalNow();
  CaptureStderr capture;
  Print("received 12 bytes");
  Printf("%s: %d", "count", 3);
  std::string out = capture.Finish();
  std::string after = LocalNow();

  std::istringstream lines(out);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first)) << out;
  ASSERT_TRUE(std::getline(lines, second)) << out;
  EXPECT_FALSE(std::getline(lines, extra)) << out;
  EXPECT_EQ(second.substr(20), "count: 3");
  EXPECT_EQ(first.substr(20), "received 12 bytes");
  // The stamp is the local time of the call (allowing a tick of the clock).
  std::string stamp = first.substr(0, 20);
  EXPECT_TRUE(stamp + "\n" == before || stamp + "\n" == after) << stamp << " vs " << before << after;
}

TEST(StdlogTest, LinesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(3000, 'p');  // long lines are the ones that could be split
  CaptureStderr capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Printf("t%d %d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.Finish();

  const std::regex line_re("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d t(\\d+) (\\d+) p{3000}");
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line " << count << ": " << line.substr(0, 80);
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

std::atomic<int> g_alarms{0};
void CountAlarm(int) { g_alarms.fetch_add(1); }

// Signals arriving all the time (without SA_RESTART) cut a blocking write
// to a full pipe short or fail it with EINTR; everything must still arrive,
// once and in order.
TEST(StdlogTest, WriteAllDeliversEverythingThroughInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  struct sigaction sa {};
  sa.sa_handler = CountAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted writes return early
  struct sigaction old_sa {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);

  std::string got;
  std::thread reader([&] {
    // Only the writing thread takes the signals.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // keeps the pipe full
    }
  });
  g_alarms.store(0);
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  bool ok = WriteAll(fds[1], data);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  int alarms = g_alarms.load();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  sigaction(SIGALRM, &old_sa, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_GT(alarms, 0) << "no signal arrived during the write; nothing was interrupted";
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST(StdlogTest, WriteAllReportsAFailedWrite) {
  // A pipe nobody reads any more (EPIPE, with SIGPIPE ignored) and a
  // descriptor that is not open (EBADF).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_sa {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_sa), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(WriteAll(fds[1], "nobody reads this"));
  ::close(fds[1]);
  EXPECT_FALSE(WriteAll(fds[1], "closed descriptor"));
  EXPECT_TRUE(WriteAll(fds[1], "")) << "nothing to write is no failure";
  sigaction(SIGPIPE, &old_sa, nullptr);
}

void SayAtExit() { fputs("atexit handler ran\n", stderr); }

struct SaysWhenDestroyed {
  ~SaysWhenDestroyed() { fputs("static destructor ran\n", stderr); }
};

TEST(StdlogDeathTest, FatalExitsWithStatusOneWithoutCleanUp) {
  // The whole of standard error must be the one line: a clean-up handler
  // that ran would add its own.
  const char* kLineOnly = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} giving up: disk full\n$";
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        static SaysWhenDestroyed noisy;
        (void)noisy;
        Fatal("giving up: disk full");
      },
      ::testing::ExitedWithCode(1), kLineOnly);
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        Fatalf("giving up: %s", "disk full");
      },
      ::testing::ExitedWithCode(1), kLineOnly);
}

}  // namespace
}  // namespace vantor::platform::stdlog
