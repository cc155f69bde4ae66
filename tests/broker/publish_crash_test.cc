// The kill campaign with group commit: a child process publishes from 16
// threads on one topic and reports every acknowledged message (its ID and
// which thread's which call it was) through a pipe; the parent kills it
// with SIGKILL at random moments. After every kill a new broker must start,
// every acknowledged message must be in the log under its ID with its
// payload, and no ID and no payload may be there twice.
//
// VANTOR_KILL_ROUNDS / 10 rounds (default 10; `make stress` runs 100).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/kill_rounds.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

constexpr int kThreads = 16;

struct Ack {
  int64_t id;
  int64_t thread;
  int64_t call;
};

// The payload of a thread's call: names both, padded to a length that
// varies from a few bytes to a few pages so that groups cross pages.
std::string PayloadFor(int64_t thread, int64_t call) {
  std::string p = "w" + std::to_string(thread) + "-" + std::to_string(call) + "-";
  uint64_t h = static_cast<uint64_t>(thread * 1000003 + call) * 0x9e3779b97f4a7c15ull;
  size_t len = (h >> 40) % 4 == 0 ? (h >> 20) % 9000 : (h >> 20) % 200;
  while (p.size() < len) p.push_back(static_cast<char>('a' + p.size() % 26));
  return p;
}

[[noreturn]] void PublishForever(const std::string& dir, int ack_fd, int64_t round) {
  auto b = NewVantor({[dir](Options& o) {
    o.LogPath = dir;
    return Error();
  }});
  if (!b) _exit(3);
  TopicPtr t = (*b)->NewTopic("t");
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      int64_t thread = round * kThreads + i;
      for (int64_t call = 0;; ++call) {
        Result<Message> m = (*b)->Publish(t, PayloadFor(thread, call));
        if (!m) _exit(4);
        Ack a{m->ID, thread, call};
        // Writes of up to PIPE_BUF bytes to a pipe are never interleaved.
        if (write(ack_fd, &a, sizeof a) != sizeof a) _exit(5);
      }
    });
  }
  for (;;) pause();
}

int Rounds() {
  int rounds = testing::KillRounds(100) / 10;
  return rounds < 1 ? 1 : rounds;
}

TEST(BrokerCrash, ConcurrentPublishersKeepEveryAcknowledgedMessage) {
  testing::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::map<int64_t, Ack> acked;  // by ID, over all rounds
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      PublishForever(dir.path(), fds[1], round);
    }
    close(fds[1]);
    auto record = [&](const Ack& a) {
      EXPECT_TRUE(acked.emplace(a.id, a).second) << "ID " << a.id << " acknowledged twice";
    };
    // Every other round waits (bounded) for the first acknowledgement before
    // its random delay, so that a slow start (a sanitizer build on a busy
    // machine) cannot leave every round killed before any put was made.
    if (round % 2 == 0) {
      pollfd p{fds[0], POLLIN, 0};
      Ack first{};
      if (poll(&p, 1, 20000) == 1 && read(fds[0], &first, sizeof first) == sizeof first) record(first);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(5000, 60000)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    Ack a{};
    while (read(fds[0], &a, sizeof a) == sizeof a) record(a);
    close(fds[0]);

    // A new broker starts (cutting a tail torn by the kill, if any).
    {
      auto b = NewVantor({[&](Options& o) {
        o.LogPath = dir.path();
        return Error();
      }});
      ASSERT_TRUE(b.has_value()) << "round " << round << ": " << b.error().Text();
    }
    std::vector<Message> logged = testing::LoggedMessages(dir.sub("t"));
    std::set<std::string> payloads;
    for (size_t k = 0; k < logged.size(); ++k) {
      ASSERT_EQ(logged[k].ID, static_cast<int64_t>(k) + 1)
          << "round " << round << ": IDs are the indexes, once each";
      EXPECT_TRUE(payloads.insert(*logged[k].Payload).second) << "stored twice: " << *logged[k].Payload;
    }
    for (const auto& [id, ack] : acked) {
      ASSERT_LE(id, static_cast<int64_t>(logged.size()))
          << "round " << round << ": acknowledged ID " << id << " lost";
      EXPECT_EQ(*logged[static_cast<size_t>(id - 1)].Payload, PayloadFor(ack.thread, ack.call))
          << "ID " << id;
    }
  }
  std::printf("kill rounds: %d, acknowledged: %zu\n", rounds, acked.size());
  EXPECT_FALSE(acked.empty());
}

}  // namespace
}  // namespace vantor
