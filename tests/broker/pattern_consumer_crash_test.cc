// A child process runs a durable consumer over a pattern, fetching and
// committing in a loop, creating a matching topic of its own during the
// run and publishing more work when it runs out; it reports each fetch
// before it commits it and each commit that returned, and is killed at
// random moments. After every kill the state file must read back whole,
// with every reported commit in it and nothing committed that was not
// fetched first; the next child must resume in each topic right after the
// position on disk. At the end every message of every matching topic has
// been fetched: committed, or fetched again by the final drain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/pattern_state.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/kill_rounds.h"
#include "vantor/subjects.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::At;

constexpr int kTopics = 4;
constexpr int kPerTopic = 2000;

int Rounds() { return testing::KillRounds(50); }

enum Kind : int64_t { kFetched = 1, kCommitted = 2 };
struct Event {
  int64_t kind;
  int64_t topic;  // k.t<n>: n; k.r<round>: 1000 + round
  int64_t id;
};

// The position of `topic` in `positions`, 0 when it has none.
int64_t At(const std::map<int64_t, int64_t>& positions, int64_t topic) {
  auto it = positions.find(topic);
  return it == positions.end() ? 0 : it->second;
}

int64_t TopicIndex(const std::string& name) {
  if (name.rfind("k.t", 0) == 0) return std::stoll(name.substr(3));
  return 1000 + std::stoll(name.substr(3));  // k.r<round>
}

[[noreturn]] void ConsumeForever(const std::string& dir, int round, int fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  auto c = OpenPatternConsumer(**b, "k.*", "c");
  if (!c) _exit(4);
  auto report = [&](Kind kind, const std::string& topic, int64_t id) {
    Event e{kind, TopicIndex(topic), id};
    if (write(fd, &e, sizeof e) != sizeof e) _exit(6);
  };
  bool made_topic = false;
  for (;;) {
    auto batch = (*c)->Fetch(32, 0ms);
    if (!batch) _exit(5);
    if (batch->empty()) {
      // Out of work: more of it, so the kill still finds the loop busy.
      std::vector<std::string> more(64, "more");
      if (!(*b)->PublishBatch((*b)->NewTopic("k.t0"), std::move(more)).Error.ok()) _exit(7);
      continue;
    }
    for (const Message& m : *batch) report(kFetched, m.Topic->Name, m.ID);
    if (!(*c)->Commit(*batch).ok()) _exit(8);
    std::map<std::string, int64_t> last;
    for (const Message& m : *batch) last[m.Topic->Name] = std::max(last[m.Topic->Name], m.ID);
    for (const auto& [topic, id] : last) report(kCommitted, topic, id);
    if (!made_topic) {
      // A topic created during the read, which the consumer must join.
      made_topic = true;
      TopicPtr t = (*b)->NewTopic("k.r" + std::to_string(round));
      for (int i = 0; i < 20; ++i) {
        if (!(*b)->Publish(t, "late")) _exit(9);
      }
    }
  }
}

TEST(PatternConsumerCrash, EveryMessageIsCommittedOrFetchedAgainAcrossSigkills) {
  testing::TempDir dir;
  {
    auto b = testing::MustOpen({At(dir.path())});
    ASSERT_NE(b, nullptr);
    for (int t = 0; t < kTopics; ++t) {
      std::vector<std::string> payloads(kPerTopic, "p");
      ASSERT_TRUE(b->PublishBatch(b->NewTopic("k.t" + std::to_string(t)), std::move(payloads)).Error.ok());
    }
    ASSERT_TRUE(b->Publish(b->NewTopic("other"), "not matched").has_value());
  }
  std::mt19937 rng(std::random_device{}());
  std::map<int64_t, std::set<int64_t>> fetched;  // by topic index
  std::map<int64_t, int64_t> on_disk;            // the state file's positions
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ConsumeForever(dir.path(), round, fds[1]);
    }
    close(fds[1]);
    Event e{};
    bool started = read(fds[0], &e, sizeof e) == sizeof e;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(started && WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    std::map<int64_t, int64_t> reported;  // the last commit that returned, by topic
    std::set<int64_t> seen_this_round;
    do {
      if (e.kind == kFetched) {
        // The first fetch of a topic in a round comes right after what the
        // state file held.
        if (seen_this_round.insert(e.topic).second) {
          ASSERT_EQ(e.id, At(on_disk, e.topic) + 1) << "round " << round << ", topic " << e.topic;
        }
        fetched[e.topic].insert(e.id);
      } else {
        reported[e.topic] = e.id;
      }
    } while (read(fds[0], &e, sizeof e) == sizeof e);
    close(fds[0]);

    auto state = LoadPatternState(platform::fs::Default(), dir.path(), "c");
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().Text();
    // No file only before the first commit ever returned or reached it.
    ASSERT_TRUE(state->has_value() || (on_disk.empty() && reported.empty()))
        << "round " << round << ": no state file, though " << on_disk.size() << " positions were on disk and "
        << reported.size() << " commits reported";
    on_disk.clear();
    if (state->has_value()) {
      for (const auto& [name, pos] : (*state)->positions) on_disk[TopicIndex(name)] = pos.id;
    }
    for (const auto& [topic, id] : reported) {
      ASSERT_GE(At(on_disk, topic), id)
          << "round " << round << ": a reported commit is missing, topic " << topic;
    }
    for (const auto& [topic, pos] : on_disk) {
      for (int64_t id = 1; id <= pos; ++id) {
        ASSERT_EQ(fetched[topic].count(id), 1u)
            << "round " << round << ": committed but never fetched: topic " << topic << " ID " << id;
      }
    }
  }
  // The final drain, in this process, from the positions on disk: with what
  // was fetched before, every message of every matching topic.
  auto b = testing::MustOpen({At(dir.path())});
  ASSERT_NE(b, nullptr);
  auto c = OpenPatternConsumer(*b, "k.*", "c");
  ASSERT_TRUE(c) << c.error().Text();
  std::set<int64_t> drained_first;
  for (;;) {
    auto batch = (*c)->Fetch(512, 0ms);
    ASSERT_TRUE(batch) << batch.error().Text();
    if (batch->empty()) break;
    for (const Message& m : *batch) {
      int64_t t = TopicIndex(m.Topic->Name);
      if (drained_first.insert(t).second) {
        ASSERT_EQ(m.ID, At(on_disk, t) + 1) << "topic " << t;
      }
      fetched[t].insert(m.ID);
    }
  }
  int64_t total = 0, late_topics = 0;
  for (const TopicPtr& t : b->Topics()) {
    if (!SubjectMatches("k.*", t->Name)) continue;
    auto stats = b->Read(t, 1, 1000000);
    ASSERT_TRUE(stats) << stats.error().Text();
    const std::set<int64_t>& got = fetched[TopicIndex(t->Name)];
    for (const Message& m : *stats) {
      ASSERT_EQ(got.count(m.ID), 1u) << t->Name << "#" << m.ID << " was skipped";
    }
    total += static_cast<int64_t>(stats->size());
    late_topics += t->Name.rfind("k.r", 0) == 0 && !stats->empty();
  }
  EXPECT_GE(total, kTopics * kPerTopic);
  EXPECT_GT(late_topics, 0);
}

}  // namespace
}  // namespace vantor
