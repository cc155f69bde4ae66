// A child process appends in a loop and reports each acknowledged index
// through a pipe; the parent kills it with SIGKILL at random moments. After
// every kill, every acknowledged entry must be in the directory, intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "seglog/log.h"
#include "tests/seglog/helpers.h"

namespace vantor::seglog {
namespace {

using testing::DataFor;
using testing::ScratchDir;

constexpr int64_t kSegmentSize = 64 * 1024;

// Entry lengths up to a few pages, so that some entries cross page
// boundaries of the file.
size_t LenFor(uint64_t i) { return (i * 2654435761u) % 9000; }

// Entry i holds DataFor(i, LenFor(i)): a tear is a proper prefix of that,
// after an entry that is exactly its own.
Config CrashConfig() {
  Config c{.segment_size = kSegmentSize};
  c.tail_check.is_prefix = [](uint64_t i, std::string_view d) {
    std::string want = DataFor(i, LenFor(i));
    return d.size() < want.size() && want.compare(0, d.size(), d) == 0;
  };
  c.tail_check.is_entry = [](uint64_t i, std::string_view d) { return d == DataFor(i, LenFor(i)); };
  return c;
}

[[noreturn]] void AppendForever(const std::string& path, int ack_fd) {
  auto log = Open(path, CrashConfig());
  if (!log) _exit(3);
  for (uint64_t i = *(*log)->LastIndex() + 1;; ++i) {
    if (!(*log)->Write(i, DataFor(i, LenFor(i))).ok()) _exit(4);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(5);
  }
}

TEST(LogCrash, AcknowledgedEntriesSurviveSigkill) {
  ScratchDir dir;
  std::mt19937 rng(std::random_device{}());
  uint64_t acked = 0;
  int torn = 0, rounds = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (rounds < 8 || (std::chrono::steady_clock::now() < deadline && rounds < 60)) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendForever(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    uint64_t i = 0;
    while (::read(fds[0], &i, sizeof i) == sizeof i) {
      EXPECT_EQ(i, acked + 1);
      acked = i;
    }
    ::close(fds[0]);

    // A torn final entry (never acknowledged) is cut by Open itself.
    auto log = Open(dir.path(), CrashConfig());
    ASSERT_TRUE(log) << log.error().Text();
    if ((*log)->Repaired()) ++torn;
    uint64_t last = *(*log)->LastIndex();
    ASSERT_GE(last, acked);
    ASSERT_LE(last, acked + 1);  // at most the entry written but not yet reported
    for (uint64_t k = 1; k <= last; ++k) {
      auto data = (*log)->Read(k);
      ASSERT_TRUE(data) << k << ": " << data.error().Text();
      ASSERT_EQ(*data, DataFor(k, LenFor(k))) << k;
    }
    acked = last;  // the next child continues after it
  }
  std::printf("crash rounds: %d, entries: %llu, torn tails after SIGKILL: %d\n", rounds,
              static_cast<unsigned long long>(acked), torn);
  RecordProperty("torn_tails", torn);
  EXPECT_GT(acked, 0u);
}

}  // namespace
}  // namespace vantor::seglog
