// The kill campaign: a child process puts in a loop and reports each
// acknowledged ID through a pipe; the parent kills it with SIGKILL at random
// moments. After every kill a new broker must be constructed without help
// (a tail torn by the kill is cut by the broker itself, and counted) and
// must hold every acknowledged message, intact.
//
// VANTOR_KILL_ROUNDS sets the number of rounds (default 100; `make stress`
// runs 1,000).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "broker/broker.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/kill_rounds.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using testing::At;
using testing::WithMetrics;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The payload of message `id`: 0 B to 64 KiB, spread evenly over the powers
// of two so that small and page-crossing puts both come often.
std::string PayloadFor(int64_t id) {
  uint64_t h = Mix(static_cast<uint64_t>(id));
  unsigned bits = static_cast<unsigned>(h % 18);  // 0..17
  size_t len = bits == 17 ? 65536 : static_cast<size_t>((h >> 8) % (uint64_t{1} << bits));
  std::string p(len, '\0');
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>('a' + (static_cast<uint64_t>(id) + i) % 26);
  return p;
}

[[noreturn]] void PutForever(const std::string& dir, int ack_fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  TopicPtr t = (*b)->NewTopic("t");
  for (;;) {
    Message m = (*b)->NewMessage(t, PayloadFor(t->Sequence.load() + 1));
    if (!(*b)->Put(m).ok()) _exit(4);
    int64_t id = m.ID;
    if (write(ack_fd, &id, sizeof id) != sizeof id) _exit(5);
  }
}

int Rounds() { return testing::KillRounds(100); }

double Counter(platform::metrics::Registry& registry, const std::string& name) {
  for (const auto& f : registry.Gather()) {
    if (f.name == name) return f.series.empty() ? 0 : f.series[0].value;
  }
  return -1;
}

// Checks entries from..to of the topic log, as stored records of the
// expected messages; returns how many are missing or wrong.
int64_t BadEntries(const std::string& dir, int64_t from, int64_t to) {
  auto l = seglog::Open(dir);
  if (!l) {
    ADD_FAILURE() << l.error().Text();
    return to - from + 1;
  }
  int64_t bad = 0;
  for (int64_t i = from; i <= to; ++i) {
    auto entry = (*l)->Read(static_cast<uint64_t>(i));
    auto m = entry ? LoadMessage(*entry) : platform::Result<Message>(entry.error());
    if (!m || m->ID != i || *m->Payload != PayloadFor(i)) {
      ADD_FAILURE() << "entry " << i << (m ? " holds other data" : ": " + m.error().Text());
      ++bad;
    }
  }
  return bad;
}

TEST(BrokerCrash, EveryAcknowledgedMessageSurvivesSigkill) {
  testing::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  const int rounds = Rounds();
  int64_t acked = 0, acknowledged = 0, verified = 0, lost = 0;
  int done = 0, failures = 0;
  double repairs = 0;
  for (; done < rounds; ++done) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      PutForever(dir.path(), fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    int64_t id = 0;
    while (read(fds[0], &id, sizeof id) == sizeof id) {
      EXPECT_EQ(id, acked + 1);
      acked = id;
      ++acknowledged;
    }
    close(fds[0]);

    int64_t seq = 0;
    {
      platform::metrics::Registry registry;
      auto b = NewVantor({At(dir.path()), WithMetrics()}, {.Registry = &registry});
      if (!b) {
        ++failures;
        ADD_FAILURE() << "construction failed after round " << done << ": " << b.error().Text();
        break;
      }
      repairs += Counter(registry, "vantor_log_repairs");
      seq = (*b)->NewTopic("t")->Sequence.load();
    }
    // At most the one put in flight, never acknowledged, may have landed.
    if (seq < acked) lost += acked - seq;
    EXPECT_TRUE(seq == acked || seq == acked + 1) << "sequence " << seq << ", acknowledged " << acked;
    lost += BadEntries(dir.sub("t"), verified + 1, std::min(seq, acked));
    verified = seq;
    // The next child continues from whatever the log holds.
    acked = seq;
  }
  // Whatever a repair cut, it never reached back into earlier rounds.
  lost += BadEntries(dir.sub("t"), 1, verified);
  std::printf("kill rounds: %d, acknowledged: %lld, lost: %lld, construction failures: %d, repairs: %.0f\n",
              done, static_cast<long long>(acknowledged), static_cast<long long>(lost), failures, repairs);
  RecordProperty("kill_rounds", done);
  RecordProperty("acknowledged", static_cast<int>(acknowledged));
  RecordProperty("repairs", static_cast<int>(repairs));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace vantor
