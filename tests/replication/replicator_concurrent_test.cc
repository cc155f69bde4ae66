// The replicator against a real nats-server, with topics held in memory
// (the broker's own tests are in broker_replication_test.cc): forwarding
// what a commit hands over and what is read back, concurrent replicated
// acknowledgements, a server killed mid-forwarding under concurrent
// appends, resuming after the stream's last message, and following with
// gaps and redeliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "replication/replicator.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/replication/replication_testutil.h"
#include "vantor/replication_hook.h"

namespace vantor::jetstream {
namespace {

using namespace testing;

class ReplicatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  ReplicatorConfig config() {
    ReplicatorConfig c;
    c.client.url = server_.url();
    return c;
  }
  platform::testing::ScratchDir dir_;
  NatsServer server_{dir_.path()};
};

// What a broker's commit hands over is forwarded from memory, without
// reading the log back.
TEST_F(ReplicatorTest, HandedOverMessagesAreNotReadBack) {
  MemoryLocal local;
  std::vector<LocalMessage> group;
  for (int i = 1; i <= 300; ++i) {
    group.push_back(local.Add("t", "m" + std::to_string(i)));
  }
  Replicator r(config(), &local);
  r.Appended("t", std::move(group));
  ASSERT_TRUE(r.Start().ok());
  ASSERT_TRUE(r.AwaitReplicated("t", 300).ok()) << r.Forwarding()[0].Error;
  r.Stop();
  EXPECT_EQ(local.ReadBack(), 0);
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  auto entries = ReadStream(*c, "vantor_t");
  ASSERT_EQ(entries.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(entries[i].data, "m" + std::to_string(i + 1));
}

// Publishers on several threads, each waiting for its replicated
// acknowledgement, their groups handed over or only announced (then read
// back from the log), in a window smaller than what is handed over at
// times: every acknowledgement comes, and the stream holds each message
// once, in ID order.
TEST_F(ReplicatorTest, ConcurrentReplicatedAcknowledgementsOverMemoryAndLog) {
  MemoryLocal local;
  ReplicatorConfig cfg = config();
  cfg.window = 64;
  cfg.batch = 16;
  Replicator r(cfg, &local);
  ASSERT_TRUE(r.Start().ok());
  constexpr int kThreads = 8, kGroups = 30;
  std::mutex commit_mu;  // groups are committed one at a time, in ID order
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int g = 0; g < kGroups; ++g) {
        int kind = (th + g) % 3;                // 0, 1: handed over; 2: announced only
        int size = kind == 1 ? 70 : 1 + g % 4;  // 70 is more than the window
        int64_t last;
        {
          std::lock_guard l(commit_mu);
          std::vector<LocalMessage> group;
          for (int k = 0; k < size; ++k) {
            group.push_back(
                local.Add("t", "t" + std::to_string(th) + "g" + std::to_string(g) + "k" + std::to_string(k)));
          }
          last = group.back().id;
          if (kind == 2) {
            r.Appended("t", last);
          } else {
            r.Appended("t", std::move(group));
          }
        }
        if (platform::Error err = r.AwaitReplicated("t", last); !err.ok()) {
          ADD_FAILURE() << err.Text();
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  r.Stop();
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  auto entries = ReadStream(*c, "vantor_t");
  auto held = local.All("t");
  ASSERT_EQ(entries.size(), held.size());
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(entries[i].id, held[i].id);
    ASSERT_EQ(entries[i].data, *held[i].payload);
  }
}

// The server dies with SIGKILL while messages are in flight and comes back
// on the same port and store: the stream ends up with every message once.
TEST_F(ReplicatorTest, ServerKilledMidForwardingLosesNothingAndDuplicatesNothing) {
  MemoryLocal local;
  ReplicatorConfig cfg = config();
  cfg.window = 256;  // keep messages in flight at the kill
  Replicator r(cfg, &local);
  ASSERT_TRUE(r.Start().ok());
  constexpr int kTotal = 6000;
  std::thread producer([&] {
    for (int i = 1; i <= kTotal; ++i) {
      local.Add("t", "m" + std::to_string(i));
      r.Appended("t", i);
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{producer};
  ASSERT_TRUE(Eventually([&] { return !r.Forwarding().empty() && r.Forwarding()[0].Forwarded > 1000; }));
  server_.Kill(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Local puts go on while the server is away.
  ASSERT_TRUE(server_.Start());
  producer.join();
  ASSERT_TRUE(Eventually([&] { return r.Forwarding()[0].Forwarded == kTotal; })) << r.Forwarding()[0].Error;
  r.Stop();
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  auto entries = ReadStream(*c, "vantor_t");
  ASSERT_EQ(entries.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_EQ(entries[i].id, i + 1);
    ASSERT_EQ(entries[i].data, "m" + std::to_string(i + 1));
  }
}

// A stream that already holds more of the topic than the stored position
// says (the position was not stored before a crash) is continued after its
// last message, not filled twice; a stream that holds IDs the local log
// never had is refused.
TEST_F(ReplicatorTest, ResumesAfterTheStreamsLastMessage) {
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->EnsureStream("vantor_t", "vantor.t", 1, std::chrono::minutes(2)).ok());
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(c->Publish("vantor.t", MsgIdFor("t", i), "m" + std::to_string(i), 5s));
  ASSERT_TRUE(c->EnsureStream("vantor_u", "vantor.u", 1, std::chrono::minutes(2)).ok());
  ASSERT_TRUE(c->Publish("vantor.u", MsgIdFor("u", 9), "from elsewhere", 5s));

  MemoryLocal local;
  for (int i = 1; i <= 5; ++i) local.Add("t", "m" + std::to_string(i));
  local.Add("u", "one");
  Replicator r(config(), &local);
  ASSERT_TRUE(r.Start().ok());
  ASSERT_TRUE(Eventually([&] {
    auto f = r.Forwarding();
    return f.size() == 2 && f[0].Forwarded == 5 && !f[1].Error.empty();
  }));
  auto f = r.Forwarding();
  EXPECT_NE(f[1].Error.find("beyond the local log"), std::string::npos) << f[1].Error;
  EXPECT_EQ(f[1].Forwarded, 0);
  r.Stop();
  auto entries = ReadStream(*c, "vantor_t");
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i].id, i + 1);
}

ReplicatorConfig FollowerOf(ReplicatorConfig c, const std::string& topic) {
  c.forward = false;
  c.consumer_prefix = "follower";
  c.follows = {{topic, ""}};
  return c;
}

TEST_F(ReplicatorTest, FollowerAppendsTheOriginsMessagesUnderTheirIds) {
  MemoryLocal origin, follower;
  Replicator out(config(), &origin);
  Replicator in(FollowerOf(config(), "t"), &follower);
  ASSERT_TRUE(out.Start().ok());
  ASSERT_TRUE(in.Start().ok());
  for (int i = 1; i <= 1000; ++i) {
    origin.Add("t", "m" + std::to_string(i));
    out.Appended("t", i);
  }
  ASSERT_TRUE(Eventually([&] { return follower.All("t").size() == 1000; })) << in.Following()[0].Error;
  auto a = origin.All("t"), b = follower.All("t");
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(b[i].id, a[i].id);
    ASSERT_EQ(*b[i].payload, *a[i].payload);
    ASSERT_EQ(b[i].created, a[i].created);
  }
  EXPECT_EQ(in.Following()[0].Applied, 1000);
  EXPECT_TRUE(in.Forwarding().empty()) << "a follower that does not forward makes no streams";
}

// The stream lacks IDs 3 and 4: the follower takes 1 and 2 and refuses to
// go on past the gap; a follower whose log already holds some IDs skips the
// redelivered ones.
TEST_F(ReplicatorTest, FollowerRefusesGapsAndSkipsWhatItHolds) {
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->EnsureStream("vantor_t", "vantor.t", 1, std::chrono::minutes(2)).ok());
  for (int id : {1, 2, 5, 6})
    ASSERT_TRUE(c->Publish("vantor.t", MsgIdFor("t", id), "m" + std::to_string(id), 5s));

  MemoryLocal holds_one;
  holds_one.Add("t", "m1");
  Replicator in(FollowerOf(config(), "t"), &holds_one);
  ASSERT_TRUE(in.Start().ok());
  ASSERT_TRUE(Eventually([&] { return in.Following()[0].Refused; }));
  auto state = in.Following()[0];
  EXPECT_NE(state.Error.find("gap"), std::string::npos) << state.Error;
  EXPECT_EQ(state.Applied, 2);
  auto got = holds_one.All("t");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].payload, "m1");
  EXPECT_EQ(*got[1].payload, "m2");
}

}  // namespace
}  // namespace vantor::jetstream
