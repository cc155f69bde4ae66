// A child process commits a consumer's position in a loop and reports each
// commit that returned; it is killed at random moments. The position file
// must then hold the last reported position or the one after it, never
// something damaged, and a new broker resumes the consumer right after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "broker/position.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/kill_rounds.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using testing::At;

// Enough IDs that the rounds' kills land inside the commit loop even where
// a commit is one fdatasync of a few microseconds (tmpfs).
constexpr int64_t kMessages = 50000;

// Rounds: a bounded number in `make test`; VANTOR_KILL_ROUNDS for more.
int Rounds() { return testing::KillRounds(20); }

[[noreturn]] void CommitForever(const std::string& dir, int ack_fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  auto c = (*b)->Consumer((*b)->NewTopic("t"), "c");
  if (!c) _exit(4);
  for (int64_t id = (*c)->Committed() + 1; id <= kMessages; ++id) {
    if (!(*c)->Commit(id).ok()) _exit(5);
    if (write(ack_fd, &id, sizeof id) != sizeof id) _exit(6);
  }
  // Every ID committed: wait for the kill, so that a quick disk is not taken
  // for a child that stopped by itself.
  for (;;) pause();
}

TEST(ConsumerCrash, APositionIsTheOldOrTheNewOneAfterSigkillDuringCommit) {
  testing::TempDir dir;
  {
    // A log whose IDs the commits may name.
    std::vector<std::string> records;
    for (int64_t id = 1; id <= kMessages; ++id) records.push_back(testing::Record(id, "t", "p"));
    testing::WriteSegment(dir.sub("t"), 1, records);
  }
  std::mt19937 rng(std::random_device{}());
  int64_t acked = 0;
  int ahead = 0;
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CommitForever(dir.path(), fds[1]);
    }
    close(fds[1]);
    // The kill comes once the child commits (its start-up may be slow under
    // a sanitizer), at a random moment of its commit loop.
    int64_t id = 0;
    bool started = read(fds[0], &id, sizeof id) == sizeof id;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(started && WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    ASSERT_EQ(id, acked + 1);
    acked = id;
    while (read(fds[0], &id, sizeof id) == sizeof id) {
      ASSERT_EQ(id, acked + 1);
      acked = id;
    }
    close(fds[0]);

    auto pos = LoadPosition(platform::fs::Default(), dir.sub("t"), "c");
    ASSERT_TRUE(pos) << "round " << round << ": " << pos.error().Text();
    ASSERT_TRUE(pos->has_value() || acked == 0) << "round " << round;
    int64_t committed = pos->value_or(0);
    ASSERT_TRUE(committed == acked || committed == acked + 1)
        << "round " << round << ": position " << committed << ", last acknowledged " << acked;
    ahead += committed == acked + 1;

    // A new broker resumes right after the position on disk.
    auto b = NewVantor({At(dir.path())});
    ASSERT_TRUE(b) << b.error().Text();
    auto c = (*b)->Consumer((*b)->NewTopic("t"), "c");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Committed(), committed);
    acked = committed;
  }
  EXPECT_GT(acked, 0);
  std::printf("rounds killed after the rename and before the report: %d\n", ahead);
}

}  // namespace
}  // namespace vantor
