// The power-cut campaign: a child process runs a broker on the power-cut file
// system and reports everything acknowledged through a pipe: messages
// published from several threads with Publish, Put and PublishBatch on
// small segments (so rollovers are frequent), a consumer's commits, an
// acknowledging consumer's fetches and acks, a topic whose retention
// removes segments, and topics made and deleted. The file
// system freezes after a number of calls drawn from the round's seed (so
// the cut lands anywhere: in the start-up and its torn-tail repair, mid-put,
// mid-rollover, mid-removal), the child is killed and the power is cut by
// the same seed. Then, on a copy of what survived (the next round starts on
// the cut state itself, repairs and all):
//   - a broker starts without help;
//   - every acknowledged message is there under its ID with its payload,
//     IDs run without gaps, and nothing acknowledged was cut away;
//   - the consumer resumes at or after its last acknowledged commit;
//   - no message whose ack returned success is pending or handed out again,
//     and no fetched message is handed out as new again;
//   - a topic whose DeleteTopic returned is gone.
//
// Rounds use the seeds 1..VANTOR_POWERCUT_ROUNDS (default 100; `make stress`
// runs 1,000), 50 rounds to a directory. A failure names its round's seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/scratch_dir.h"
#include "tests/support/powercut_fuse.h"
#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

namespace sfs = std::filesystem;
using platform::Error;
using testing::PowerCutFs;

constexpr int64_t kSegmentSize = 4096;
constexpr int64_t kRetained = 20;  // messages topic "r" keeps
constexpr int kEpochRounds = 50;   // rounds on one directory

enum Kind : int32_t { kStarted, kMessage, kCommit, kDeleted, kFetched, kAcked };

// One acknowledgement, written whole to the pipe (under PIPE_BUF bytes).
struct Ack {
  int32_t kind;
  int32_t topic;  // kMessage: an index into kTopics
  // the message's ID, the committed ID, the deleted topic's number, the
  // highest ID a fetch handed out, or the acknowledged ID
  int64_t id;
  int64_t round;
  int64_t call;  // which call made the payload, for PayloadFor
};

const char* const kTopics[] = {"t", "p", "r"};

// A payload naming its round and call, of a length that varies from a few
// bytes to a few sectors, so entries straddle sectors and segments.
std::string PayloadFor(int64_t round, int64_t call) {
  std::string p = "r" + std::to_string(round) + "c" + std::to_string(call) + "-";
  uint64_t h = static_cast<uint64_t>(round * 1000003 + call) * 0x9e3779b97f4a7c15ull;
  size_t len = (h >> 40) % 5 == 0 ? (h >> 20) % 1500 : (h >> 20) % 120;
  while (p.size() < len) p.push_back(static_cast<char>('a' + p.size() % 26));
  return p;
}

Option Options(const std::string& dir) {
  return [dir](vantor::Options& o) {
    o.LogPath = dir;
    o.SegmentSize = kSegmentSize;
    o.TopicRetention["r"] = Retention{.MaxMessages = kRetained};
    return Error();
  };
}

// The child: every thread loops until the process is killed; any failure
// before that ends the process with a status naming it.
[[noreturn]] void Work(const std::string& dir, int fd, int64_t round) {
  auto report = [fd](const Ack& a) {
    if (write(fd, &a, sizeof a) != sizeof a) _exit(20);
  };
  auto b = NewVantor({Options(dir)});
  if (!b) {
    std::fprintf(stderr, "child: %s\n", b.error().Text().c_str());
    _exit(10);
  }
  report({kStarted, 0, 0, round, 0});
  Vantor& v = **b;
  std::atomic<int64_t> calls{0};
  auto next_call = [&] { return calls.fetch_add(1) + 1; };
  std::vector<std::thread> threads;
  // "t": Publish and PublishBatch from three threads.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      TopicPtr t = v.NewTopic("t");
      for (int64_t j = 0;; ++j) {
        if ((j + i) % 3 == 0) {
          std::vector<int64_t> cs;
          std::vector<std::string> payloads;
          for (int k = 0; k < 3; ++k) {
            cs.push_back(next_call());
            payloads.push_back(PayloadFor(round, cs.back()));
          }
          BatchResult r = v.PublishBatch(t, payloads);
          if (!r.Error.ok() || r.Stored.size() != cs.size()) _exit(11);
          for (size_t k = 0; k < cs.size(); ++k) report({kMessage, 0, r.Stored[k].ID, round, cs[k]});
        } else {
          int64_t c = next_call();
          Result<Message> m = v.Publish(t, PayloadFor(round, c));
          if (!m) _exit(12);
          report({kMessage, 0, m->ID, round, c});
        }
      }
    });
  }
  // "p": NewMessage and Put from two threads.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      TopicPtr p = v.NewTopic("p");
      for (;;) {
        int64_t c = next_call();
        Message m = v.NewMessage(p, PayloadFor(round, c));
        if (!v.Put(m).ok()) _exit(13);
        report({kMessage, 1, m.ID, round, c});
      }
    });
  }
  // "r": retention removes its old segments as it goes.
  threads.emplace_back([&] {
    TopicPtr r = v.NewTopic("r");
    for (;;) {
      int64_t c = next_call();
      Result<Message> m = v.Publish(r, PayloadFor(round, c));
      if (!m) _exit(14);
      report({kMessage, 2, m->ID, round, c});
    }
  });
  // A consumer of "t" commits what it fetched.
  threads.emplace_back([&] {
    auto c = v.Consumer(v.NewTopic("t"), "c");
    if (!c) _exit(15);
    for (;;) {
      auto batch = (*c)->Fetch(50, std::chrono::milliseconds(200));
      if (!batch) _exit(16);
      if (batch->empty()) continue;
      int64_t id = batch->back().ID;
      if (!(*c)->Commit(id).ok()) _exit(17);
      report({kCommit, 0, id, round, 0});
    }
  });
  // An acknowledging consumer of "p" acks what it fetched, one by one or a
  // batch at a time.
  threads.emplace_back([&] {
    auto a = v.AckConsumer(v.NewTopic("p"), "a");
    if (!a) {
      std::fprintf(stderr, "child: ack consumer: %s\n", a.error().Text().c_str());
      _exit(21);
    }
    for (int64_t k = 0;; ++k) {
      auto batch = (*a)->Fetch(10, std::chrono::milliseconds(200));
      if (!batch) {
        std::fprintf(stderr, "child: fetch: %s\n", batch.error().Text().c_str());
        _exit(22);
      }
      if (batch->empty()) continue;
      int64_t top = 0;
      for (const Delivery& d : *batch) top = std::max(top, d.Message.ID);
      report({kFetched, 1, top, round, 0});
      if (k % 2 == 0) {
        if (!(*a)->AckAll(*batch).ok()) _exit(23);
        for (const Delivery& d : *batch) report({kAcked, 1, d.Message.ID, round, 0});
        continue;
      }
      for (const Delivery& d : *batch) {
        if (!(*a)->Ack(d).ok()) _exit(23);
        report({kAcked, 1, d.Message.ID, round, 0});
      }
    }
  });
  // Topics made, filled and deleted.
  threads.emplace_back([&] {
    for (int64_t k = 0;; ++k) {
      std::string name = "d" + std::to_string(round) + "-" + std::to_string(k);
      TopicPtr d = v.NewTopic(name);
      for (int n = 0; n < 3; ++n) {
        if (!v.Publish(d, PayloadFor(round, next_call()))) _exit(18);
      }
      if (!v.DeleteTopic(name).ok()) _exit(19);
      report({kDeleted, 0, k, round, 0});
    }
  });
  for (;;) pause();
}

int Rounds() {
  const char* env = std::getenv("VANTOR_POWERCUT_ROUNDS");
  int rounds = env != nullptr && *env != '\0' ? std::atoi(env) : 100;
  return rounds < 1 ? 1 : rounds;
}

// Everything acknowledged over all rounds.
struct Acked {  // NOLINT(bugprone-reserved-identifier): the check misreads the array member's implicit
                // constructor
  std::map<int64_t, Ack> messages[3];  // by ID, per topic
  int64_t commit = 0;
  int64_t fetched = 0;      // the highest ID the acknowledging consumer was handed
  std::set<int64_t> acked;  // the IDs it acknowledged
  std::set<std::string> deleted;
  void Add(const Ack& a) {
    switch (a.kind) {
      case kMessage:
        EXPECT_TRUE(messages[a.topic].emplace(a.id, a).second)
            << kTopics[a.topic] << " ID " << a.id << " acknowledged twice";
        break;
      case kCommit:
        commit = std::max(commit, a.id);
        break;
      case kDeleted:
        deleted.insert("d" + std::to_string(a.round) + "-" + std::to_string(a.id));
        break;
      case kFetched:
        fetched = std::max(fetched, a.id);
        break;
      case kAcked:
        acked.insert(a.id);
        break;
      default:
        break;
    }
  }
};

// The checks after a cut, on a copy of what survived.
void Check(const std::string& dir, const Acked& acked, uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const std::string& name : acked.deleted) {
    ASSERT_FALSE(sfs::exists(dir + "/" + name)) << "deleted topic " << name << " is back";
  }
  auto b = NewVantor({Options(dir)});
  ASSERT_TRUE(b) << "the broker does not start: " << b.error().Text();
  for (int t = 0; t < 3; ++t) {
    const auto& want = acked.messages[t];
    TopicPtr topic = (*b)->NewTopic(kTopics[t]);
    std::vector<Message> got;
    for (int64_t from = 1;;) {
      auto part = (*b)->Read(topic, from, 1000);
      ASSERT_TRUE(part) << kTopics[t] << ": " << part.error().Text();
      if (part->empty()) break;
      got.insert(got.end(), part->begin(), part->end());
      from = part->back().ID + 1;
    }
    int64_t first = got.empty() ? 1 : got.front().ID;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].ID, first + static_cast<int64_t>(k)) << kTopics[t] << ": IDs run without gaps";
    }
    if (t != 2) {
      ASSERT_EQ(first, 1) << kTopics[t] << " lost its first messages";
    }
    if (want.empty()) continue;
    int64_t last = got.empty() ? 0 : got.back().ID;
    ASSERT_GE(last, want.rbegin()->first)
        << kTopics[t] << ": acknowledged ID " << want.rbegin()->first << " lost (last stored " << last << ")";
    for (auto it = want.lower_bound(first); it != want.end(); ++it) {
      const Message& m = got[static_cast<size_t>(it->first - first)];
      ASSERT_EQ(*m.Payload, PayloadFor(it->second.round, it->second.call))
          << kTopics[t] << " ID " << it->first;
    }
  }
  auto c = (*b)->Consumer((*b)->NewTopic("t"), "c");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GE((*c)->Committed(), acked.commit) << "an acknowledged commit was lost";
  auto a = (*b)->AckConsumer((*b)->NewTopic("p"), "a");
  ASSERT_TRUE(a) << a.error().Text();
  auto info = (*a)->Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_GT(info->Next, acked.fetched) << "a fetched message would be handed out as new again";
  std::set<int64_t> pending;
  for (const PendingMessage& m : (*a)->Pending()) pending.insert(m.ID);
  for (int64_t id : acked.acked) {
    ASSERT_EQ(pending.count(id), 0u) << "acknowledged ID " << id << " is pending again";
    ASSERT_LT(id, info->Next) << "acknowledged ID " << id << " would be handed out again";
  }
  auto fetched = (*a)->Fetch(1, std::chrono::milliseconds(0));
  ASSERT_TRUE(fetched) << "the acknowledging consumer cannot fetch: " << fetched.error().Text();
}

TEST(PowerCutCampaign, EveryAcknowledgedMessageAndCommitSurvivesTheCut) {
  if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  platform::testing::ScratchDir scratch;
  const std::string backing = scratch / "backing", mnt = scratch / "mnt", copy = scratch / "copy";
  sfs::create_directories(backing);
  sfs::create_directories(mnt);
  Acked acked;
  int during_start = 0;
  const int rounds = Rounds();
  auto began = std::chrono::steady_clock::now();
  int64_t total_messages = 0, commits = 0, deletions = 0, consumer_acks = 0;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t seed = static_cast<uint64_t>(round) + 1;
    if (round % kEpochRounds == 0) {
      // A fresh directory now and then keeps a round's start-up, copy and
      // checks from growing with the campaign.
      total_messages += static_cast<int64_t>(acked.messages[0].size() + acked.messages[1].size() +
                                             acked.messages[2].size());
      acked = Acked();
      std::error_code ec;
      sfs::remove_all(backing, ec);
      sfs::create_directories(backing);
      if (round > 0) std::fprintf(stderr, "power cuts: %d of %d\n", round, rounds);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto fs = PowerCutFs::Mount(backing, mnt);
    ASSERT_TRUE(fs) << fs.error().Text();
    // A third of the cuts come early, mostly in the start-up (its restore
    // and torn-tail repair take a few hundred calls); the rest once the
    // child has started, within its first few hundred puts.
    const bool early = rng() % 3 == 0;
    if (early) (*fs)->FreezeAfter(static_cast<int64_t>(rng() % 400));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (*fs)->ForgetInChild();
      close(fds[0]);
      Work(mnt, fds[1], round);
    }
    close(fds[1]);
    std::vector<Ack> acks;
    if (!early) {
      pollfd p{fds[0], POLLIN, 0};
      Ack first{};
      ASSERT_TRUE(poll(&p, 1, 60000) == 1 && read(fds[0], &first, sizeof first) == sizeof first)
          << "the child did not start";
      acks.push_back(first);
      (*fs)->FreezeAfter(static_cast<int64_t>(rng() % 1200));
    }
    int status = 0;
    bool exited = false;
    for (int waited = 0; !(*fs)->WaitFrozen(100) && !exited; waited += 100) {
      exited = waitpid(pid, &status, WNOHANG) == pid;
      ASSERT_LT(waited, 120000) << "the file system never froze";
    }
    if (!exited) kill(pid, SIGKILL);
    Error cut = (*fs)->Cut(seed);
    if (!exited) {
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    fs->reset();
    ASSERT_TRUE(cut.ok()) << cut.Text();
    ASSERT_TRUE(!exited && WIFSIGNALED(status))
        << "the child stopped by itself with status " << WEXITSTATUS(status);
    Ack a{};
    while (read(fds[0], &a, sizeof a) == sizeof a) acks.push_back(a);
    bool started = false;
    for (const Ack& x : acks) {
      started |= x.kind == kStarted;
      commits += x.kind == kCommit;
      deletions += x.kind == kDeleted;
      consumer_acks += x.kind == kAcked;
      acked.Add(x);
    }
    close(fds[0]);
    during_start += !started;

    std::error_code ec;
    sfs::remove_all(copy, ec);
    sfs::copy(backing, copy, sfs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copy: " << ec.message();
    Check(copy, acked, seed);
    if (HasFatalFailure()) return;
  }
  double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  int64_t messages =
      total_messages +
      static_cast<int64_t>(acked.messages[0].size() + acked.messages[1].size() + acked.messages[2].size());
  std::printf(
      "power cuts: %d (%d during start-up and repair), acknowledged: %lld messages, %lld commits, %lld "
      "consumer acks, %lld deletions; rounds per minute: %.0f\n",
      rounds, during_start, static_cast<long long>(messages), static_cast<long long>(commits),
      static_cast<long long>(consumer_acks), static_cast<long long>(deletions), rounds / minutes);
  EXPECT_GT(messages, 0);
  EXPECT_GT(commits, 0);
  EXPECT_GT(consumer_acks, 0);
  EXPECT_GT(deletions, 0);
}

}  // namespace
}  // namespace vantor
