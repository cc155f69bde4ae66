// A child process runs eight worker threads on one acknowledging consumer,
// fetching, acknowledging, giving back, terminating, dead-lettering and
// letting deliveries expire, and reports each delivery and each answer that
// returned; it is killed at random moments. After every kill the state file
// must read back whole, holding every reported answer and no delivery number
// below a reported one, and the dead-letter topic must hold each message at
// most once, none acknowledged and none still pending (unless mid-move);
// across all rounds no delivery number is handed out twice and no answered
// message is delivered again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/ack_state.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::At;

constexpr int64_t kMessages = 20000;
constexpr int kWorkers = 8;

int Rounds() {
  const char* env = std::getenv("VANTOR_KILL_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100;
}

enum Kind : int64_t { kDelivered = 1, kAcked = 2, kTermed = 3, kDeadLettered = 4 };
struct Event {
  int64_t kind;
  int64_t id;
  int64_t delivery;
};

ConsumerOptions Options() {
  ConsumerOptions o;
  o.AckWait = 20ms;  // so that some deliveries expire and go again
  o.MaxAckPending = 64;
  o.MaxDeliver = 4;
  o.DeadLetter = "dlq";
  return o;
}

[[noreturn]] void Work(const std::string& dir, int fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  auto c = (*b)->AckConsumer((*b)->NewTopic("t"), "w", Options());
  if (!c) _exit(4);
  auto report = [fd](Event e) {
    // One write of fewer than PIPE_BUF bytes: never interleaved.
    if (write(fd, &e, sizeof e) != sizeof e) _exit(6);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(getpid() * 31 + w));
      for (;;) {
        auto got = (*c)->Fetch(8, 50ms);
        if (!got) _exit(5);
        // The work never runs out, so that every round has some to kill.
        if (got->empty() && w == 0) {
          if (!(*b)->PublishBatch((*b)->NewTopic("t"), std::vector<std::string>(500, "more")).Error.ok())
            _exit(9);
        }
        for (const Delivery& d : *got) report({kDelivered, d.Message.ID, d.Deliveries});
        for (const Delivery& d : *got) {
          int roll = std::uniform_int_distribution<int>(0, 99)(rng);
          Error err;
          if (roll < 70) {
            err = (*c)->Ack(d);
            if (err.ok()) report({kAcked, d.Message.ID, d.Deliveries});
          } else if (roll < 80) {
            err = (*c)->Nak(d, 0s, "again");
          } else if (roll < 83) {
            err = (*c)->Term(d);
            if (err.ok()) report({kTermed, d.Message.ID, d.Deliveries});
          } else if (roll < 86) {
            err = (*c)->Term(d, true);
            if (err.ok()) report({kDeadLettered, d.Message.ID, d.Deliveries});
          } else {
            continue;  // let it expire
          }
          if (!err.ok() && !err.Is(ErrStaleAck)) _exit(7);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  _exit(8);
}

TEST(AckConsumerCrash, EveryAnswerSurvivesAndNoDeliveryNumberComesTwice) {
  testing::TempDir dir;
  {
    auto b = NewVantor({At(dir.path())});
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    for (int64_t i = 0; i < kMessages / 1000; ++i) {
      ASSERT_TRUE((*b)->PublishBatch(t, std::vector<std::string>(1000, "work")).Error.ok());
    }
  }
  const std::string state_path = dir.sub("t") + "/" + AckStateFileName("w");
  std::mt19937 rng(std::random_device{}());
  std::set<std::pair<int64_t, int64_t>> delivered;  // (id, delivery) ever reported
  std::map<int64_t, int64_t> highest;               // id -> highest reported delivery
  std::map<int64_t, int64_t> answered;              // id -> delivery acknowledged or terminated
  std::set<int64_t> dead_reported;                  // ids a worker's Term moved to the dead letters
  int64_t events = 0;
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Work(dir.path(), fds[1]);
    }
    close(fds[1]);
    std::vector<Event> got;
    std::atomic<bool> started{false};
    std::thread reader([&] {
      Event e;
      while (read(fds[0], &e, sizeof e) == sizeof e) {
        got.push_back(e);
        started.store(true);
      }
    });
    // The kill comes once the child works (its start-up may be slow under a
    // sanitizer), at a random moment after.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !started.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    events += static_cast<int64_t>(got.size());

    for (const Event& e : got) {
      if (e.kind == kDelivered) {
        ASSERT_TRUE(delivered.emplace(e.id, e.delivery).second)
            << "round " << round << ": delivery " << e.delivery << " of message " << e.id << " came twice";
        auto a = answered.find(e.id);
        ASSERT_TRUE(a == answered.end() || a->second >= e.delivery)
            << "round " << round << ": message " << e.id << " delivered as " << e.delivery
            << " after delivery " << a->second << " was answered";
        highest[e.id] = std::max(highest[e.id], e.delivery);
      } else {
        ASSERT_TRUE(answered.emplace(e.id, e.delivery).second)
            << "round " << round << ": message " << e.id << " answered twice";
        if (e.kind == kDeadLettered) dead_reported.insert(e.id);
      }
    }
    for (const auto& [id, n] : answered) {
      ASSERT_EQ(highest[id], n) << "round " << round << ": message " << id
                                << " delivered again after its answer";
    }

    // The state on disk holds every reported answer and delivery.
    std::ifstream in(state_path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The children publish more as they run out; IDs are checked against the
    // log by the consumer itself at each open.
    auto loaded = ParseAckState(contents, std::numeric_limits<int64_t>::max() - 1);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Text();
    const AckState& s = loaded->state;
    for (const auto& [id, n] : answered) {
      ASSERT_TRUE(id < s.next && s.pending.count(id) == 0)
          << "round " << round << ": answer of " << id << " lost";
    }
    // The dead-letter topic: each origin once, none acknowledged or
    // terminated by a worker, none pending unless its move is under way.
    std::set<int64_t> dead;
    if (std::filesystem::exists(dir.sub("dlq"))) {
      // Read as a broker reads it: a final entry torn by the kill (an append
      // never acknowledged) is cut, as the next child's broker cuts it.
      std::vector<Message> letters;
      {
        auto b = NewVantor({At(dir.path())});
        ASSERT_TRUE(b) << "round " << round << ": " << b.error().Text();
        auto read = (*b)->Read((*b)->NewTopic("dlq"), 1, size_t{1} << 20);
        ASSERT_TRUE(read) << "round " << round << ": " << read.error().Text();
        letters = std::move(*read);
      }
      for (const Message& m : letters) {
        ASSERT_TRUE(m.Headers) << "round " << round;
        int64_t origin = 0;
        for (const MessageHeader& h : *m.Headers) {
          if (h.Name == "vantor-origin-id") origin = std::stoll(h.Value);
        }
        ASSERT_TRUE(dead.insert(origin).second)
            << "round " << round << ": message " << origin << " dead-lettered twice";
        auto p = s.pending.find(origin);
        ASSERT_TRUE(p == s.pending.end() || p->second.moving_after >= 0)
            << "round " << round << ": dead-lettered message " << origin << " still pending";
      }
    }
    for (const auto& [id, n] : answered) {
      bool reported_dead = dead_reported.count(id) != 0;
      ASSERT_EQ(dead.count(id) != 0, reported_dead) << "round " << round << ": message " << id;
    }
    for (const auto& [id, n] : highest) {
      ASSERT_LT(id, s.next) << "round " << round;
      auto p = s.pending.find(id);
      if (p != s.pending.end()) {
        ASSERT_GE(static_cast<int64_t>(p->second.deliveries), n)
            << "round " << round << ": message " << id << " went back to delivery " << p->second.deliveries;
      }
    }
  }
  EXPECT_GT(events, 0);
  EXPECT_GT(answered.size(), 0u);
}

}  // namespace
}  // namespace vantor
