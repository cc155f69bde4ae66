// A child process puts in a loop and reports each acknowledged ID; it is
// killed at random moments. After every kill a new broker restores every
// acknowledged message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "seglog/log.h"
#include "tests/vantor/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

Option At(const std::string& dir) {
  return [dir](Options& o) {
    o.LogPath = dir;
    return Error();
  };
}

[[noreturn]] void PutForever(const std::string& dir, int ack_fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  TopicPtr t = (*b)->NewTopic("t");
  for (;;) {
    Message m = (*b)->NewMessage(t, "payload of message " + std::to_string(t->Sequence.load() + 1));
    if (!(*b)->Put(m).ok()) _exit(4);
    int64_t id = m.ID;
    if (write(ack_fd, &id, sizeof id) != sizeof id) _exit(5);
  }
}

TEST(BrokerCrash, EveryAcknowledgedMessageSurvivesSigkill) {
  testing::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  int64_t acked = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      PutForever(dir.path(), fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    int64_t id = 0;
    while (read(fds[0], &id, sizeof id) == sizeof id) {
      EXPECT_EQ(id, acked + 1);
      acked = id;
    }
    close(fds[0]);

    auto b = NewVantor({At(dir.path())});
    ASSERT_TRUE(b.has_value()) << "round " << round << ": " << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    int64_t seq = t->Sequence.load();
    EXPECT_TRUE(seq == acked || seq == acked + 1) << "sequence " << seq << ", acknowledged " << acked;

    auto l = seglog::Open(dir.sub("t"));
    ASSERT_TRUE(l.has_value());
    for (int64_t i = 1; i <= acked; ++i) {
      auto entry = (*l)->Read(static_cast<uint64_t>(i));
      ASSERT_TRUE(entry.has_value()) << i;
      auto m = LoadMessage(*entry);
      ASSERT_TRUE(m.has_value()) << i;
      EXPECT_EQ(m->ID, i);
      EXPECT_EQ(*m->Payload, "payload of message " + std::to_string(i));
    }
    // The next child continues from whatever the log holds, acknowledged or not.
    acked = seq;
  }
  EXPECT_GT(acked, 0);
}

}  // namespace
}  // namespace vantor
