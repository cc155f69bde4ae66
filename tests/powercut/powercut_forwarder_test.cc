// The power-cut campaign of the JetStream forwarder: a child process runs a
// broker on the power-cut file system that forwards its topics to a
// nats-server the test started (on a free port, with a store directory of
// its own, outside the cut), publishes from several threads and reports
// every acknowledged message through a pipe. The file system freezes after
// a number of calls drawn from the round's seed, the child is killed and
// the power is cut. Then, on a copy of what survived (the next round starts
// on the cut state itself, reconciling with the stream):
//   - a broker starts without help, and every acknowledged message is there;
//   - every message the stream holds is in the local log under its ID with
//     its payload: nothing is forwarded before it is durable;
//   - the stored forwarded position is at most the stream's last ID and the
//     local log's last ID: it never passes what was acknowledged and durable.
//
// Rounds use the seeds 1..VANTOR_POWERCUT_ROUNDS / 4 (25 by default; `make
// stress` runs 250), 50 rounds to a directory and a stream name prefix. A
// failure names its round's seed.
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
#include <string>
#include <thread>
#include <vector>

#include "replication/names.h"
#include "replication/nats_client.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/support/powercut_fuse.h"
#include "vantor/consumer.h"
#include "vantor/jetstream.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

namespace sfs = std::filesystem;
using platform::Error;
using testing::PowerCutFs;

constexpr int64_t kSegmentSize = 4096;
constexpr int kEpochRounds = 50;
const char* const kTopics[] = {"t", "p"};

// One acknowledged message, written whole to the pipe.
struct Ack {
  int32_t started;  // 1: the broker is up (no message)
  int32_t topic;    // an index into kTopics
  int64_t id;
  int64_t round;
  int64_t call;  // which call made the payload, for PayloadFor
};

std::string PayloadFor(int64_t round, int64_t call) {
  std::string p = "r" + std::to_string(round) + "c" + std::to_string(call) + "-";
  uint64_t h = static_cast<uint64_t>(round * 1000003 + call) * 0x9e3779b97f4a7c15ull;
  size_t len = (h >> 20) % 300;
  while (p.size() < len) p.push_back(static_cast<char>('a' + p.size() % 26));
  return p;
}

Option At(const std::string& dir) {
  return [dir](vantor::Options& o) {
    o.LogPath = dir;
    o.SegmentSize = kSegmentSize;
    return Error();
  };
}

std::string StreamPrefix(int epoch) { return "vantor_e" + std::to_string(epoch) + "_"; }

[[noreturn]] void Work(const std::string& dir, const std::string& url, int epoch, int fd, int64_t round) {
  auto report = [fd](const Ack& a) {
    if (write(fd, &a, sizeof a) != sizeof a) _exit(20);
  };
  jetstream::Options js;
  js.Url = url;
  js.StreamPrefix = StreamPrefix(epoch);
  auto b = NewVantor({At(dir), jetstream::Replicate(js)});
  if (!b) {
    std::fprintf(stderr, "child: %s\n", b.error().Text().c_str());
    _exit(10);
  }
  report({1, 0, 0, round, 0});
  Vantor& v = **b;
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      TopicPtr t = v.NewTopic("t");
      for (;;) {
        int64_t c = calls.fetch_add(1) + 1;
        Result<Message> m = v.Publish(t, PayloadFor(round, c));
        if (!m) _exit(11);
        report({0, 0, m->ID, round, c});
      }
    });
  }
  threads.emplace_back([&] {
    TopicPtr p = v.NewTopic("p");
    for (;;) {
      std::vector<int64_t> cs;
      std::vector<std::string> payloads;
      for (int k = 0; k < 4; ++k) {
        cs.push_back(calls.fetch_add(1) + 1);
        payloads.push_back(PayloadFor(round, cs.back()));
      }
      BatchResult r = v.PublishBatch(p, payloads);
      if (!r.Error.ok() || r.Stored.size() != cs.size()) _exit(12);
      for (size_t k = 0; k < cs.size(); ++k) report({0, 1, r.Stored[k].ID, round, cs[k]});
    }
  });
  for (;;) pause();
}

int Rounds() {
  const char* env = std::getenv("VANTOR_POWERCUT_ROUNDS");
  int rounds = env != nullptr && *env != '\0' ? std::atoi(env) / 4 : 25;
  return rounds < 1 ? 1 : rounds;
}

// Each topic's stream as read so far (it only grows), by stream sequence
// from 1: each message's ID and data.
using StreamCopy = std::vector<std::pair<int64_t, std::string>>;

// The checks after a cut, on a copy of what survived. `acked` holds every
// acknowledged message of the epoch by topic and ID.
void Check(const std::string& dir, const std::map<int64_t, Ack> (&acked)[2], jetstream::Client& client,
           int epoch, uint64_t seed, StreamCopy (&streams)[2], int64_t& forwarded) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto b = NewVantor({At(dir)});
  ASSERT_TRUE(b) << "the broker does not start: " << b.error().Text();
  for (int t = 0; t < 2; ++t) {
    TopicPtr topic = (*b)->NewTopic(kTopics[t]);
    std::vector<Message> local;
    for (int64_t from = 1;;) {
      auto part = (*b)->Read(topic, from, 1000);
      ASSERT_TRUE(part) << kTopics[t] << ": " << part.error().Text();
      if (part->empty()) break;
      local.insert(local.end(), part->begin(), part->end());
      from = part->back().ID + 1;
    }
    for (size_t k = 0; k < local.size(); ++k) ASSERT_EQ(local[k].ID, static_cast<int64_t>(k) + 1);
    const int64_t last = static_cast<int64_t>(local.size());
    for (const auto& [id, a] : acked[t]) {
      ASSERT_LE(id, last) << kTopics[t] << ": acknowledged ID " << id << " lost";
      ASSERT_EQ(*local[static_cast<size_t>(id - 1)].Payload, PayloadFor(a.round, a.call));
    }
    // What the stream holds was durable before it was forwarded.
    const std::string stream = jetstream::StreamFor(StreamPrefix(epoch), kTopics[t]);
    StreamCopy& held = streams[t];
    if (auto has = client.HasStream(stream); has && *has) {
      auto tail = client.Tail(stream);
      ASSERT_TRUE(tail) << tail.error().Text();
      ASSERT_LE(tail->first_seq, 1u) << "the stream lost its first messages";
      for (uint64_t seq = held.size() + 1; seq <= tail->last_seq; ++seq) {
        auto m = client.MessageAt(stream, seq);
        ASSERT_TRUE(m) << m.error().Text();
        auto id = jetstream::ParseMsgId(m->msg_id);
        ASSERT_TRUE(id) << m->msg_id;
        held.emplace_back(id->id, m->data);
      }
    }
    for (size_t k = 0; k < held.size(); ++k) {
      const auto& [id, data] = held[k];
      ASSERT_EQ(id, static_cast<int64_t>(k) + 1)
          << "the stream holds " << kTopics[t] << "'s IDs in order, once";
      ASSERT_LE(id, last) << kTopics[t] << ": ID " << id << " was forwarded but is not in the log";
      ASSERT_EQ(data, *local[static_cast<size_t>(id - 1)].Payload) << kTopics[t] << " ID " << id;
    }
    const auto stream_last = static_cast<int64_t>(held.size());
    auto position = (*b)->Consumer(topic, "jetstream-forwarded");
    ASSERT_TRUE(position) << position.error().Text();
    EXPECT_LE((*position)->Committed(), stream_last) << kTopics[t] << ": past the stream's last ID";
    EXPECT_LE((*position)->Committed(), last) << kTopics[t] << ": past the log's last ID";
    forwarded += (*position)->Committed();
  }
}

TEST(PowerCutCampaign, ForwardedPositionNeverPassesWhatWasDurable) {
  if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  platform::testing::ScratchDir scratch;
  const std::string backing = scratch / "backing", mnt = scratch / "mnt", copy = scratch / "copy";
  const std::string nats = scratch / "nats";
  sfs::create_directories(backing);
  sfs::create_directories(mnt);
  sfs::create_directories(nats);
  jetstream::testing::NatsServer server(nats);
  ASSERT_TRUE(server.Start()) << "nats-server did not start";
  jetstream::ClientConfig cfg;
  cfg.url = server.url();
  auto client = jetstream::Client::Connect(cfg, {});
  ASSERT_TRUE(client) << client.error().Text();
  std::map<int64_t, Ack> acked[2];
  StreamCopy streams[2];
  const int rounds = Rounds();
  int64_t messages = 0, positions = 0;
  auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const uint64_t seed = static_cast<uint64_t>(round) + 1;
    const int epoch = round / kEpochRounds;
    if (round % kEpochRounds == 0) {
      acked[0].clear();
      acked[1].clear();
      streams[0].clear();
      streams[1].clear();
      std::error_code ec;
      sfs::remove_all(backing, ec);
      sfs::create_directories(backing);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto fs = PowerCutFs::Mount(backing, mnt);
    ASSERT_TRUE(fs) << fs.error().Text();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (*fs)->ForgetInChild();
      close(fds[0]);
      Work(mnt, server.url(), epoch, fds[1], round);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    Ack first{};
    ASSERT_TRUE(poll(&p, 1, 60000) == 1 && read(fds[0], &first, sizeof first) == sizeof first)
        << "the child did not start";
    // Far enough in for the forwarder to have stored positions (the first
    // acknowledgement's at once).
    (*fs)->FreezeAfter(200 + static_cast<int64_t>(rng() % 2000));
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
    while (read(fds[0], &a, sizeof a) == sizeof a) {
      if (a.started != 0) continue;
      EXPECT_TRUE(acked[a.topic].emplace(a.id, a).second) << kTopics[a.topic] << " ID " << a.id << " twice";
      ++messages;
    }
    close(fds[0]);
    std::error_code ec;
    sfs::remove_all(copy, ec);
    sfs::copy(backing, copy, sfs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "copy: " << ec.message();
    Check(copy, acked, **client, epoch, seed, streams, positions);
    if (HasFatalFailure()) return;
  }
  double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  std::printf(
      "forwarder power cuts: %d, acknowledged: %lld messages, sum of stored positions: %lld; rounds "
      "per minute: %.0f\n",
      rounds, static_cast<long long>(messages), static_cast<long long>(positions), rounds / minutes);
  EXPECT_GT(messages, 0);
  EXPECT_GT(positions, 0) << "no round stored a forwarded position";
}

}  // namespace
}  // namespace vantor
