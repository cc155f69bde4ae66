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

#include "broker/ack_state.h"
#include "broker/pattern_ack_state.h"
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

// The acknowledging kind: a child fetches over the pattern, leaves some
// deliveries unanswered (they come again after AckWait) and acknowledges
// the rest, reporting each delivery before it answers it and each ack that
// returned; it is killed at random moments. After every kill the state file
// must read back, hold every reported ack as done, and have nothing done
// that was never delivered; delivery numbers only go up across the kills.
// At the end every message of every matching topic is acknowledged.
enum AckKind : int64_t { kDelivered = 1, kAcked = 2 };
struct AckEvent {
  int64_t kind;
  int64_t topic;
  int64_t id;
  int64_t delivery;
};

[[noreturn]] void AcknowledgeForever(const std::string& dir, int round, int fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  ConsumerOptions o;
  o.AckWait = 50ms;
  auto c = OpenPatternAckConsumer(**b, "k.*", "a", o);
  if (!c) _exit(4);
  auto report = [&](AckKind kind, const Message& m, uint32_t delivery) {
    AckEvent e{kind, TopicIndex(m.Topic->Name), m.ID, delivery};
    if (write(fd, &e, sizeof e) != sizeof e) _exit(6);
  };
  bool made_topic = false;
  for (;;) {
    auto batch = (*c)->Fetch(32, 0ms);
    if (!batch) _exit(5);
    if (batch->empty()) {
      std::vector<std::string> more(64, "more");
      if (!(*b)->PublishBatch((*b)->NewTopic("k.t0"), std::move(more)).Error.ok()) _exit(7);
      continue;
    }
    for (const Delivery& d : *batch) report(kDelivered, d.Message, d.Deliveries);
    for (const Delivery& d : *batch) {
      if (d.Message.ID % 7 == 0 && d.Deliveries < 3) continue;  // comes again after AckWait
      if (!(*c)->Ack(d).ok()) _exit(8);
      report(kAcked, d.Message, d.Deliveries);
    }
    if (!made_topic) {
      made_topic = true;
      TopicPtr t = (*b)->NewTopic("k.r" + std::to_string(round));
      for (int i = 0; i < 20; ++i) {
        if (!(*b)->Publish(t, "late")) _exit(9);
      }
    }
  }
}

// The acknowledging consumer's state on disk, by topic index.
std::map<int64_t, AckState> AckStateOnDisk(const std::string& dir, int round) {
  auto data = ReadAckStateFile(platform::fs::Default(), dir + "/>.a.packq");
  EXPECT_TRUE(data) << "round " << round << ": " << data.error().Text();
  std::map<int64_t, AckState> out;
  if (!data || !data->has_value()) return out;
  auto parsed = ParsePatternAckState(**data);
  EXPECT_TRUE(parsed) << "round " << round << ": " << parsed.error().Text();
  if (!parsed) return out;
  for (auto& [name, acks] : parsed->state.topics) out[TopicIndex(name)] = std::move(acks);
  return out;
}

TEST(PatternConsumerCrash, AcknowledgedMessagesStayDoneAndNoneIsSkippedAcrossSigkills) {
  testing::TempDir dir;
  {
    auto b = testing::MustOpen({At(dir.path())});
    ASSERT_NE(b, nullptr);
    for (int t = 0; t < kTopics; ++t) {
      std::vector<std::string> payloads(500, "p");
      ASSERT_TRUE(b->PublishBatch(b->NewTopic("k.t" + std::to_string(t)), std::move(payloads)).Error.ok());
    }
    ASSERT_TRUE(b->Publish(b->NewTopic("other"), "not matched").has_value());
  }
  std::mt19937 rng(std::random_device{}());
  std::map<std::pair<int64_t, int64_t>, int64_t> delivered;  // the highest delivery number reported
  std::set<std::pair<int64_t, int64_t>> acked;
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      AcknowledgeForever(dir.path(), round, fds[1]);
    }
    close(fds[1]);
    AckEvent e{};
    bool started = read(fds[0], &e, sizeof e) == sizeof e;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(started && WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    do {
      const std::pair<int64_t, int64_t> key{e.topic, e.id};
      if (e.kind == kDelivered) {
        auto [it, first] = delivered.try_emplace(key, e.delivery);
        if (!first) {
          ASSERT_GT(e.delivery, it->second)
              << "round " << round << ": delivery numbers went back for topic " << e.topic << " ID " << e.id;
          it->second = e.delivery;
        }
        ASSERT_FALSE(acked.count(key)) << "round " << round << ": acknowledged, then delivered again: topic "
                                       << e.topic << " ID " << e.id;
      } else {
        acked.insert(key);
      }
    } while (read(fds[0], &e, sizeof e) == sizeof e);
    close(fds[0]);

    std::map<int64_t, AckState> disk = AckStateOnDisk(dir.path(), round);
    for (const auto& [topic, id] : acked) {
      auto s = disk.find(topic);
      ASSERT_TRUE(s != disk.end() && id < s->second.next && s->second.pending.count(id) == 0)
          << "round " << round << ": a reported ack is not on disk, topic " << topic << " ID " << id;
    }
    for (const auto& [topic, s] : disk) {
      for (int64_t id = 1; id < s.next; ++id) {
        if (s.pending.count(id) != 0) continue;
        ASSERT_EQ(delivered.count({topic, id}), 1u)
            << "round " << round << ": done but never delivered: topic " << topic << " ID " << id;
      }
    }
  }
  // The final drain, in this process: everything left comes and is
  // acknowledged; then every message of every matching topic is done.
  auto b = testing::MustOpen({At(dir.path())});
  ASSERT_NE(b, nullptr);
  ConsumerOptions o;
  o.AckWait = 50ms;
  auto c = OpenPatternAckConsumer(*b, "k.*", "a", o);
  ASSERT_TRUE(c) << c.error().Text();
  for (;;) {
    auto batch = (*c)->Fetch(512, 200ms);
    ASSERT_TRUE(batch) << batch.error().Text();
    if (batch->empty() && (*c)->Pending().empty()) break;
    for (const Delivery& d : *batch) {
      ASSERT_FALSE(acked.count({TopicIndex(d.Message.Topic->Name), d.Message.ID}))
          << d.Message.Topic->Name << "#" << d.Message.ID << " came again after its ack";
      ASSERT_TRUE((*c)->Ack(d).ok());
    }
  }
  c->reset();
  b.reset();
  std::map<int64_t, AckState> disk = AckStateOnDisk(dir.path(), -1);
  b = testing::MustOpen({At(dir.path())});
  ASSERT_NE(b, nullptr);
  int64_t total = 0, late_topics = 0;
  for (const TopicPtr& t : b->Topics()) {
    if (!SubjectMatches("k.*", t->Name)) continue;
    auto all = b->Read(t, 1, 1000000);
    ASSERT_TRUE(all) << all.error().Text();
    const AckState& s = disk[TopicIndex(t->Name)];
    EXPECT_TRUE(s.pending.empty()) << t->Name;
    for (const Message& m : *all) ASSERT_LT(m.ID, s.next) << t->Name << "#" << m.ID << " was never delivered";
    total += static_cast<int64_t>(all->size());
    late_topics += t->Name.rfind("k.r", 0) == 0 && !all->empty();
  }
  EXPECT_GE(total, kTopics * 500);
  EXPECT_GT(late_topics, 0);
}

}  // namespace
}  // namespace vantor
