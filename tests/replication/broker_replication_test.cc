// A broker replicating through a real nats-server: forwarding of several
// topics, a server that is down or killed, replicated acknowledgements per
// publish, the lag gauges, a broker process killed mid-forwarding, and a
// second broker process that follows the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "broker/seams.h"
#include "platform/error.h"
#include "platform/metrics/registry.h"
#include "replication/jetstream.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/replication/replication_testutil.h"
#include "tests/support/tcp_relay.h"
#include "vantor/replication_hook.h"
#include "vantor/vantor.h"

// POSIX leaves it to the program to declare this; SpawnChild copies the parent's environment from
// it.
extern char** environ;

namespace vantor::jetstream {
namespace {

using namespace testing;
using platform::Error;

// The option captures the directory by value, because it runs later than this call and the
// caller's string may be a temporary.
Option At(const std::string& dir) {
  return [dir](vantor::Options& o) {
    o.LogPath = dir;
    return Error();
  };
}

std::unique_ptr<Vantor> Open(const std::string& dir, std::vector<Option> more = {}, const Seams& seams = {}) {
  std::vector<Option> opts = {At(dir)};
  opts.insert(opts.end(), more.begin(), more.end());
  auto b = NewVantor(opts, seams);
  if (!b) {
    ADD_FAILURE() << b.error().Text();
    return nullptr;
  }
  return std::move(*b);
}

int64_t ForwardedOf(const Vantor& b, const std::string& topic) {
  for (const auto& s : ForwardingOf(b)) {
    if (s.Topic == topic) return s.Forwarded;
  }
  return -1;
}

// Reads on from the last ID seen until a batch comes back empty. With IDs 1 to 2500 and full
// batches of 1000, the reads start at 1, 1001, 2001 and 2501. Call it once publishing has stopped,
// or it chases the producer. On an error it records a failure and returns what it has so far.
std::vector<Message> ReadAll(Vantor& b, const std::string& topic) {
  std::vector<Message> out;
  TopicPtr t = b.NewTopic(topic);
  for (int64_t from = 1;;) {
    auto batch = b.Read(t, from, 1000);
    if (!batch) {
      ADD_FAILURE() << batch.error().Text();
      return out;
    }
    if (batch->empty()) return out;
    from = batch->back().ID + 1;
    out.insert(out.end(), batch->begin(), batch->end());
  }
}

// The stream holds exactly the local log's messages of the topic, once
// each, in ID order.
void ExpectStreamEqualsLog(Client& c, Vantor& b, const std::string& topic) {
  auto local = ReadAll(b, topic);
  auto stream = ReadStream(c, StreamFor("vantor_", topic));
  // Equal sizes make the indexing below valid, and a lost or doubled message already shows here. A
  // failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(stream.size(), local.size()) << topic;
  for (size_t i = 0; i < local.size(); ++i) {
    ASSERT_EQ(stream[i].id, local[i].ID) << topic << " at " << i;
    ASSERT_EQ(stream[i].data, *local[i].Payload) << topic << " at " << i;
  }
}

// Gives each test its own scratch directory and a running server. The server's initialiser uses
// the directory, so dir_ must stay declared before server_; destruction then runs the other way
// round, server first.
class BrokerReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "nats");
    std::filesystem::create_directories(dir_ / "logs");
    ASSERT_TRUE(server_.Start());
  }
  Options js() {
    Options o;
    o.Url = server_.url();
    return o;
  }
  platform::testing::ScratchDir dir_;
  NatsServer server_{dir_ / "nats"};
};

TEST_F(BrokerReplicationTest, ForwardsFourTopicsOfTenThousandMessagesOnceEachInIdOrder) {
  auto b = Open(dir_ / "logs", {Replicate(js())});
  ASSERT_NE(b, nullptr);
  const std::vector<std::string> topics = {"orders", "eu.orders", "a b", "x_y"};
  for (int round = 0; round < 10; ++round) {
    for (const auto& name : topics) {
      std::vector<std::string> payloads;
      for (int i = 0; i < 250; ++i) payloads.push_back(name + " " + std::to_string(round * 250 + i));
      auto r = b->PublishBatch(b->NewTopic(name), payloads);
      ASSERT_TRUE(r.Error.ok()) << r.Error.Text();
    }
  }
  ASSERT_TRUE(Eventually([&] {
    for (const auto& name : topics) {
      if (ForwardedOf(*b, name) != 2500) return false;
    }
    return true;
  }));
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  for (const auto& name : topics) ExpectStreamEqualsLog(*c, *b, name);
}

// Headers and idempotency keys travel as NATS headers, and a follower
// stores them again: the headers grouped by name (NATS keeps no order
// between names), a name's values in their order; a header NATS cannot
// carry is left out.
TEST_F(BrokerReplicationTest, HeadersAndKeysTravelAsNatsHeadersBothWays) {
  std::string origin = dir_ / "origin", follower = dir_ / "follower";
  std::filesystem::create_directories(origin);
  std::filesystem::create_directories(follower);
  auto a = Open(origin, {Replicate(js())});
  ASSERT_NE(a, nullptr);
  TopicPtr t = a->NewTopic("h");
  PublishOptions with;
  with.Headers = {{"Trace", "1"}, {"Content-Type", "text/plain"}, {"Trace", "2"}, {"Bad", "line\nbreak"}};
  with.IdempotencyKey = "order-7";
  ASSERT_TRUE(a->Publish(t, "first", with));
  ASSERT_TRUE(a->Publish(t, "second"));
  ASSERT_TRUE(a->Publish(t, "again", with));  // a duplicate: stored and forwarded once
  ASSERT_TRUE(Eventually([&] { return ForwardedOf(*a, "h") == 2; }));

  const MessageHeaders want = {{"Content-Type", "text/plain"}, {"Trace", "1"}, {"Trace", "2"}};
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  auto m1 = c->MessageAt(StreamFor("vantor_", "h"), 1);
  ASSERT_TRUE(m1) << m1.error().Text();
  EXPECT_EQ(m1->headers, want);
  EXPECT_EQ(m1->key, "order-7");
  auto m2 = c->MessageAt(StreamFor("vantor_", "h"), 2);
  ASSERT_TRUE(m2) << m2.error().Text();
  EXPECT_TRUE(m2->headers.empty());
  EXPECT_TRUE(m2->key.empty());

  Options fo = js();
  fo.Forward = false;
  fo.Name = "follower";
  fo.Following = {{"h", "h"}};
  auto b = Open(follower, {Replicate(fo)});
  ASSERT_NE(b, nullptr);
  TopicPtr ft = b->NewTopic("h");
  ASSERT_TRUE(Eventually([&] { return ft->Sequence.load() >= 2; }));
  auto got = ReadAll(*b, "h");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[0].Headers, nullptr);
  EXPECT_EQ(*got[0].Headers, want);
  EXPECT_EQ(got[0].IdempotencyKey, "order-7");
  EXPECT_EQ(got[1].Headers, nullptr);
  // The follower's own window knows the key too.
  PublishOptions retry;
  retry.IdempotencyKey = "order-7";
  Result<Published> dup = b->Publish(ft, "retry", retry);
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_TRUE(dup->Duplicate);
  EXPECT_EQ(dup->Message.ID, 1);
}

// A down server never fails a local publish; the publish that asks for a
// replicated acknowledgement fails with its own error kind, and its message
// is forwarded once the server is back. The lag gauges show the backlog.
TEST_F(BrokerReplicationTest, DownServerNeverFailsLocalPublishesAndTheyAreForwardedLater) {
  platform::metrics::Registry registry;
  Options o = js();
  o.AckTimeout = std::chrono::milliseconds(500);
  auto b = Open(dir_ / "logs",
                {Replicate(o),
                 [&](vantor::Options& opts) {
                   opts.Metrics = true;
                   return Error();
                 }},
                {.Registry = &registry});
  ASSERT_NE(b, nullptr);
  TopicPtr t = b->NewTopic("t");
  auto first = b->Publish(t, "one");
  ASSERT_TRUE(first);
  ASSERT_TRUE(b->AwaitReplicated(*first).ok());

  server_.Kill(SIGKILL);
  for (int i = 2; i <= 20; ++i) ASSERT_TRUE(b->Publish(t, "m" + std::to_string(i))) << i;
  auto last = b->Publish(t, "last");
  ASSERT_TRUE(last);
  Error err = b->AwaitReplicated(*last);
  EXPECT_TRUE(err.Is(ErrNotReplicated)) << err.Text();
  EXPECT_NE(err.Text().find("t#21"), std::string::npos) << err.Text();
  auto gauge = [&](const std::string& name) {
    std::smatch m;
    std::string text = registry.Render();
    std::regex re("vantor_replication_" + name + "\\{topic=\"t\"\\} ([0-9.e+-]+)");
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1.0;
  };
  ASSERT_TRUE(Eventually([&] { return gauge("lag_messages") == 20 && gauge("lag_seconds") > 0; }))
      << registry.Render();

  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(Eventually([&] { return ForwardedOf(*b, "t") == 21; }));
  EXPECT_TRUE(b->AwaitReplicated(*last).ok());
  ASSERT_TRUE(Eventually([&] { return gauge("lag_messages") == 0 && gauge("lag_seconds") == 0; }))
      << registry.Render();
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  ExpectStreamEqualsLog(*c, *b, "t");
}

TEST_F(BrokerReplicationTest, ServerKilledMidForwardingLosesNothingAndDuplicatesNothing) {
  Options o = js();
  o.Window = 256;  // messages in flight at the kill
  auto b = Open(dir_ / "logs", {Replicate(o)});
  ASSERT_NE(b, nullptr);
  TopicPtr t = b->NewTopic("t");
  std::thread producer([&] {
    for (int round = 0; round < 40; ++round) {
      std::vector<std::string> payloads;
      for (int i = 0; i < 100; ++i) payloads.push_back("m" + std::to_string(round * 100 + i));
      auto r = b->PublishBatch(t, payloads);
      if (!r.Error.ok()) ADD_FAILURE() << r.Error.Text();
    }
  });
  ASSERT_TRUE(Eventually([&] { return ForwardedOf(*b, "t") > 500; }));
  server_.Kill(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server_.Start());
  producer.join();
  ASSERT_TRUE(Eventually([&] { return ForwardedOf(*b, "t") == 4000; }));
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  ExpectStreamEqualsLog(*c, *b, "t");
}

// A deleted topic stays deleted: the forwarder, which had not stored the
// position it reached in it yet, stores it when the broker closes, and
// must not make the topic (its directory, a log and a position file)
// again to do so.
TEST_F(BrokerReplicationTest, DeletedTopicIsNotMadeAgainByTheForwarder) {
  const std::string logs = dir_ / "logs";
  auto b = Open(logs, {Replicate(js())});
  ASSERT_NE(b, nullptr);
  TopicPtr d = b->NewTopic("d");
  // The first acknowledgement's position is stored at once, the next one
  // only after the store interval: the second is still to store.
  for (int64_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(b->Publish(d, "m" + std::to_string(id)));
    ASSERT_TRUE(Eventually([&] { return ForwardedOf(*b, "d") == id; }));
  }
  ASSERT_TRUE(b->DeleteTopic("d").ok());
  TopicPtr kept = b->NewTopic("kept");
  ASSERT_TRUE(b->Publish(kept, "k"));
  ASSERT_TRUE(Eventually([&] { return ForwardedOf(*b, "kept") == 1; }));
  b->Close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(logs) / "d")) << "the deleted topic is back";
  auto again = Open(logs);
  ASSERT_NE(again, nullptr);
  std::vector<std::string> names;
  for (const TopicPtr& t : again->Topics()) names.push_back(t->Name);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// --- Broker processes, for the tests that kill or restart them. ---

// Runs this test binary's child entry point with `mode`; returns its pid.
pid_t SpawnChild(const std::string& mode, const std::string& logs, const std::string& url,
                 const std::string& extra = "") {
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=ReplicaChild.DISABLED_Run",
                                   "--gtest_also_run_disabled_tests"};
  // These entries go ahead of the copied environment because getenv in glibc returns the first
  // match, so a variable of the same name in the parent does not win.
  std::vector<std::string> env = {"VANTOR_CHILD_MODE=" + mode, "VANTOR_CHILD_LOGS=" + logs,
                                  "VANTOR_CHILD_URL=" + url, "VANTOR_CHILD_EXTRA=" + extra};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // posix_spawn wants null-terminated arrays of char pointers. They point into the strings of args
  // and env, so neither vector may change from here until the call.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Drops the child's standard output, where gtest prints its progress; standard error is still
  // inherited.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) ADD_FAILURE() << "spawn: " << platform::ErrnoText(rc);
  return pid;
}

// Folds both ways of ending into one number, as shells do: the exit code, or 128 plus the signal.
// A child ended by SIGKILL gives 137, apart from the codes 0 and 3 to 6 that the child uses
// itself.
int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's side. Modes:
//   publish   publish batches of 100 to topic "t" for ever (killed by the test);
//   origin    publish VANTOR_CHILD_EXTRA messages to "t", wait until all are
//             forwarded, close;
//   drain     wait until everything in "t" is forwarded, close;
//   follow    follow "t" until the local "t" holds VANTOR_CHILD_EXTRA messages, close;
//   held      (through a relay whose answers the test holds back at its word)
//             publish 100 to "t" and wait until their forwarding is
//             acknowledged and stored, say so ("acked" beside the log path),
//             wait for "go", publish 100 more and wait until their
//             acknowledgements time out, say so ("sent"), then close when
//             VANTOR_CHILD_EXTRA is "close", else wait to be killed.
TEST(ReplicaChild, DISABLED_Run) {
  std::string mode = getenv("VANTOR_CHILD_MODE") ? getenv("VANTOR_CHILD_MODE") : "";
  if (mode.empty()) GTEST_SKIP();
  std::string logs = getenv("VANTOR_CHILD_LOGS");
  Options o;
  o.Url = getenv("VANTOR_CHILD_URL");
  int64_t n = atoll(getenv("VANTOR_CHILD_EXTRA"));
  if (mode == "follow") {
    o.Forward = false;
    o.Name = "follower";
    o.Following = {{"t", "t"}};
  }
  // Past the interval at which the forwarder stores its position, so that
  // it has had its chances to store by the time the held acknowledgements
  // time out.
  if (mode == "held") o.AckTimeout = std::chrono::milliseconds(2500);
  auto b = Open(logs, {Replicate(o)});
  if (b == nullptr) _exit(3);
  TopicPtr t = b->NewTopic("t");
  auto last = [&] { return t->Sequence.load(); };
  if (mode == "held") {
    const std::filesystem::path signals = std::filesystem::path(logs).parent_path();
    auto publish = [&](int from) {
      std::vector<std::string> payloads;
      for (int i = from; i < from + 100; ++i) payloads.push_back("h" + std::to_string(i));
      return b->PublishBatch(t, payloads).Error.ok();
    };
    auto position = b->Consumer(t, "jetstream-forwarded");
    if (!position || !publish(1)) _exit(4);
    if (!Eventually([&] { return ForwardedOf(*b, "t") == 100 && (*position)->Committed() == 100; })) _exit(5);
    std::ofstream(signals / "acked").close();
    if (!Eventually([&] { return std::filesystem::exists(signals / "go"); })) _exit(6);
    if (!publish(101)) _exit(4);
    auto timed_out = [&] {
      for (const auto& s : ForwardingOf(*b)) {
        if (s.Topic == "t") return !s.Error.empty();
      }
      return false;
    };
    if (!Eventually(timed_out)) _exit(7);
    std::ofstream(signals / "sent").close();
    if (getenv("VANTOR_CHILD_EXTRA") == std::string("close")) {
      b->Close();
      _exit(0);
    }
    for (;;) pause();
  }
  if (mode == "publish") {
    for (int round = 0;; ++round) {
      std::vector<std::string> payloads;
      for (int i = 0; i < 100; ++i) payloads.push_back("p" + std::to_string(round) + "." + std::to_string(i));
      if (!b->PublishBatch(t, payloads).Error.ok()) _exit(4);
    }
  }
  if (mode == "origin") {
    int64_t start = last();
    for (int64_t i = 1; i <= n; ++i) {
      if (!b->Publish(t, "o" + std::to_string(start + i))) _exit(4);
    }
  }
  if (mode == "origin" || mode == "drain") {
    if (!Eventually([&] { return ForwardedOf(*b, "t") == last(); })) _exit(5);
  }
  if (mode == "follow") {
    if (!Eventually([&] { return last() >= n; })) _exit(6);
  }
  b->Close();
  _exit(0);
}

TEST_F(BrokerReplicationTest, BrokerProcessKilledMidForwardingLosesNothingAndDuplicatesNothing) {
  std::string logs = dir_ / "logs";
  pid_t child = SpawnChild("publish", logs, server_.url());
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  // The stream may not exist yet when polling starts; a failed Tail simply counts as not ready.
  ASSERT_TRUE(Eventually([&] {
    auto tail = c->Tail("vantor_t");
    return tail && tail->msgs > 3000;
  }));
  kill(child, SIGKILL);
  // Shows that the child was still publishing when killed, rather than gone early with an error
  // code. It also reaps the process before the next one opens the same log directory.
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  // The restarted broker forwards what is left, from its stored position.
  EXPECT_EQ(WaitChild(SpawnChild("drain", logs, server_.url())), 0);
  // Opened without replication, so this broker just reads the log and cannot fill a gap in the
  // stream before the comparison.
  auto b = Open(logs);
  ASSERT_NE(b, nullptr);
  ExpectStreamEqualsLog(*c, *b, "t");
}

// The forwarder's stored position never passes the last acknowledgement
// JetStream's answers brought, whatever the stream holds: with the answers
// for messages 101 to 200 held back (the server stored them), a broker that
// closes or is killed has stored 100. Restarted against the same stream it
// forwards nothing twice; against an empty one (the stream lost, or a new
// server) it forwards 101 to 200 again.
TEST(ForwardedPosition, NeverPassesTheLastAcknowledgement) {
  struct Case {
    const char* name;
    const char* ending;  // "close" or "kill"
  };
  const Case cases[] = {{"broker closed", "close"}, {"broker killed", "kill"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScratchDir scratch;
    const std::filesystem::path dir = scratch.path();
    std::filesystem::create_directories(dir / "nats");
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "run" / "logs");
    NatsServer server(dir / "nats");
    ASSERT_TRUE(server.Start());
    ::vantor::testing::TcpRelay relay(server.port());
    ASSERT_TRUE(relay.Start());
    const std::filesystem::path signals = dir / "run";
    const std::string logs = signals / "logs";
    pid_t child = SpawnChild("held", logs, "nats://127.0.0.1:" + std::to_string(relay.port()), c.ending);
    auto running = [&] { return waitpid(child, nullptr, WNOHANG) == 0; };
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(signals / "acked") || !running(); }));
    ASSERT_TRUE(std::filesystem::exists(signals / "acked")) << "the child ended early";
    relay.HoldReplies(true);
    std::ofstream(signals / "go").close();
    auto direct = ConnectOrFail(server.url());
    ASSERT_NE(direct, nullptr);
    // The server stored all 200; the answers for the last 100 wait in the
    // relay.
    ASSERT_TRUE(Eventually([&] {
      auto tail = direct->Tail("vantor_t");
      return tail && tail->msgs == 200;
    }));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(signals / "sent") || !running(); }));
    ASSERT_TRUE(std::filesystem::exists(signals / "sent")) << "the child ended early";
    if (std::string(c.ending) == "kill") {
      kill(child, SIGKILL);
      EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    } else {
      EXPECT_EQ(WaitChild(child), 0);
    }
    relay.Stop();
    {
      auto b = Open(logs);
      ASSERT_NE(b, nullptr);
      auto position = b->Consumer(b->NewTopic("t"), "jetstream-forwarded");
      ASSERT_TRUE(position) << position.error().Text();
      EXPECT_EQ((*position)->Committed(), 100);
    }
    const std::string copy = dir / "copy";
    std::filesystem::copy(logs, copy, std::filesystem::copy_options::recursive);

    // Against the same stream: 1 to 200, once each.
    EXPECT_EQ(WaitChild(SpawnChild("drain", logs, server.url())), 0);
    {
      auto b = Open(logs);
      ASSERT_NE(b, nullptr);
      ExpectStreamEqualsLog(*direct, *b, "t");
    }
    // Against an empty stream: 101 to 200 again, once each.
    NatsServer fresh(dir / "empty");
    ASSERT_TRUE(fresh.Start());
    EXPECT_EQ(WaitChild(SpawnChild("drain", copy, fresh.url())), 0);
    auto b = Open(copy);
    ASSERT_NE(b, nullptr);
    auto local = ReadAll(*b, "t");
    ASSERT_EQ(local.size(), 200u);
    auto fc = ConnectOrFail(fresh.url());
    ASSERT_NE(fc, nullptr);
    auto stream = ReadStream(*fc, "vantor_t");
    ASSERT_EQ(stream.size(), 100u);
    for (size_t i = 0; i < stream.size(); ++i) {
      EXPECT_EQ(stream[i].id, local[100 + i].ID);
      EXPECT_EQ(stream[i].data, *local[100 + i].Payload);
    }
  }
}

TEST_F(BrokerReplicationTest, FollowerProcessHoldsTheOriginsTopicAfterBothRestart) {
  std::string origin = dir_ / "origin", follower = dir_ / "follower";
  std::filesystem::create_directories(origin);
  std::filesystem::create_directories(follower);
  pid_t o = SpawnChild("origin", origin, server_.url(), "1500");
  pid_t f = SpawnChild("follow", follower, server_.url(), "1500");
  EXPECT_EQ(WaitChild(o), 0);
  EXPECT_EQ(WaitChild(f), 0);
  // Both come back: the origin publishes more, the follower resumes.
  o = SpawnChild("origin", origin, server_.url(), "500");
  // 1500 earlier messages plus the 500 new ones: the follower waits for the total of 2000.
  f = SpawnChild("follow", follower, server_.url(), "2000");
  EXPECT_EQ(WaitChild(o), 0);
  EXPECT_EQ(WaitChild(f), 0);

  auto a = Open(origin), b = Open(follower);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto ma = ReadAll(*a, "t"), mb = ReadAll(*b, "t");
  ASSERT_EQ(ma.size(), 2000u);
  ASSERT_EQ(mb.size(), ma.size());
  for (size_t i = 0; i < ma.size(); ++i) {
    ASSERT_EQ(mb[i].ID, ma[i].ID);
    ASSERT_EQ(*mb[i].Payload, *ma[i].Payload);
    // The creation time must be carried over from the origin, not set anew when the follower
    // stores the message.
    ASSERT_EQ(mb[i].Created, ma[i].Created);
  }
}

}  // namespace
}  // namespace vantor::jetstream
