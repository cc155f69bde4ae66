// Publish and PublishBatch through the broker: IDs taken at commit, what is
// stored, queued, offered and counted, the errors, and a sync that hangs
// while the rest of the broker carries on. (A failed group is the topic
// writer's test.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "platform/metrics/metrics.h"
#include "platform/sync.h"
#include "tests/broker/broker_testutil.h"
#include "tests/broker/gate_fs.h"
#include "tests/support/fault_fs.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using testing::At;
using testing::MustOpen;
using testing::WithMetrics;
using namespace std::chrono_literals;

std::vector<int64_t> IDs(const std::vector<Message>& ms) {
  std::vector<int64_t> out;
  for (const Message& m : ms) out.push_back(m.ID);
  return out;
}

std::vector<int64_t> Drain(Vantor& b, const TopicPtr& t) {
  std::vector<int64_t> out;
  while (auto m = b.Get(t)) out.push_back(m->ID);
  return out;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b = MustOpen({At(dir.path()), WithMetrics()}, {.FileSystem = &disk, .Registry = &registry});
  }
  double Messages() { return BrokerOf(*b).metrics()->Counter("bus", "messages")->Value(); }

  testing::TempDir dir;
  platform::fs::FaultFileSystem disk;
  platform::metrics::Registry registry;
  std::unique_ptr<Vantor> b;
};

TEST_F(PublishTest, StoresQueuesOffersAndCountsEachMessage) {
  TopicPtr t = b->NewTopic("t");
  auto ch = b->Subscribe(t, "s");
  Result<Message> one = b->Publish(t, "one");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(one->ID, 1);
  EXPECT_EQ(one->Topic, t);
  EXPECT_EQ(*one->Payload, "one");
  BatchResult three = b->PublishBatch(t, {"a", "b", "c"});
  ASSERT_TRUE(three.Error.ok()) << three.Error.Text();
  EXPECT_EQ(IDs(three.Stored), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(t->Sequence.load(), 4);
  EXPECT_EQ(Messages(), 4);
  EXPECT_EQ(BrokerOf(*b).metrics()->GaugeVec("queue", "len")->WithLabelValues({"t"})->Value(), 4);

  // Queued, offered and logged in ID order, with their payloads.
  for (int64_t id = 1; id <= 4; ++id) {
    auto got = ch->ReceiveFor(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, id);
  }
  EXPECT_EQ(Drain(*b, t), (std::vector<int64_t>{1, 2, 3, 4}));
  std::vector<Message> logged = testing::LoggedMessages(dir.sub("t"));
  ASSERT_EQ(IDs(logged), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(*logged[2].Payload, "b");

  // A message made afterwards follows on; an empty batch stores nothing.
  EXPECT_EQ(b->NewMessage(t, "next").ID, 5);
  BatchResult none = b->PublishBatch(t, {});
  EXPECT_TRUE(none.Error.ok());
  EXPECT_TRUE(none.Stored.empty());
}

// A topic record the broker did not hand out reaches the broker's topic of
// that name, as with Put.
TEST_F(PublishTest, ForeignTopicRecordReachesTheBrokersTopic) {
  TopicPtr t = b->NewTopic("t");
  auto foreign = std::make_shared<Topic>("t", 0, platform::Time::Now());
  Result<Message> m = b->Publish(foreign, "x");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Topic, t);
  EXPECT_EQ(Drain(*b, t), (std::vector<int64_t>{1}));
}

TEST_F(PublishTest, BatchTakesOneWriteAndOneSync) {
  TopicPtr t = b->NewTopic("t");
  ASSERT_TRUE(b->Publish(t, "opens the log").has_value());
  int writes = disk.Count(platform::fs::Op::Write), syncs = disk.Count(platform::fs::Op::DataSync);
  std::vector<std::string> payloads(100, "payload");
  BatchResult r = b->PublishBatch(t, payloads);
  ASSERT_TRUE(r.Error.ok()) << r.Error.Text();
  EXPECT_EQ(r.Stored.size(), 100u);
  EXPECT_EQ(disk.Count(platform::fs::Op::Write) - writes, 1);
  EXPECT_EQ(disk.Count(platform::fs::Op::DataSync) - syncs, 1);
}

TEST_F(PublishTest, RefusalsNameTheCauseAndStoreNothing) {
  TopicPtr t = b->NewTopic("t");
  struct Case {
    const char* what;
    TopicPtr topic;
    std::string text;
  } cases[] = {
      {"no topic", nullptr, "error publishing message: no topic"},
      {"empty name", std::make_shared<Topic>("", 0, platform::Time::Now()), "invalid topic name \"\": empty"},
      {"slash", std::make_shared<Topic>("a/b", 0, platform::Time::Now()),
       "invalid topic name \"a/b\": contains \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Message> one = b->Publish(c.topic, "x");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().Text(), c.text);
    BatchResult many = b->PublishBatch(c.topic, {"x", "y"});
    EXPECT_EQ(many.Error.Text(), c.text);
    EXPECT_TRUE(many.Stored.empty());
  }
  b->Close();
  Result<Message> closed = b->Publish(t, "x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "error publishing message: broker is closed");
  EXPECT_TRUE(closed.error().Is(ErrClosed));
  EXPECT_EQ(b->PublishBatch(t, {"x"}).Error.Text(), "error publishing message: broker is closed");
}

// While one topic's sync hangs far longer than the lock watchdog's limit,
// everything else goes on: Get, NewTopic, Subscribe and Unsubscribe on the
// stuck topic, puts and publishes on another, Topics. A second publish on
// the stuck topic waits for it without the watchdog taking it for a
// deadlock (which would end this process with status 2).
TEST(SlowDisk, AHangingSyncStopsOnlyItsOwnTopic) {
  testing::TempDir dir;
  testing::GateFs gate(platform::fs::Default());
  auto limit = platform::watchdog::WaitLimit();
  platform::watchdog::SetWaitLimit(300ms);
  {
    auto b = MustOpen({At(dir.path())}, {.FileSystem = &gate});
    TopicPtr slow = b->NewTopic("slow"), other = b->NewTopic("other");
    ASSERT_TRUE(b->Publish(slow, "before").has_value());
    ASSERT_TRUE(b->Publish(other, "before").has_value());

    gate.Close(dir.sub("slow") + "/");
    std::thread stuck([&] { EXPECT_TRUE(b->Publish(slow, "stuck").has_value()); });
    ASSERT_TRUE(gate.WaitStopped(1));
    std::thread behind([&] { EXPECT_TRUE(b->Publish(slow, "behind").has_value()); });

    std::atomic<int> done{0};
    std::vector<std::thread> others;
    others.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(b->Put(b->NewMessage(other, "put")).ok());
        ASSERT_TRUE(b->Publish(other, "publish").has_value());
      }
      done++;
    });
    others.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)b->Get(slow);
        (void)b->Get(other);
        ASSERT_NE(b->NewTopic("new" + std::to_string(i)), nullptr);
        ASSERT_NE(b->Subscribe(slow, "s"), nullptr);
        ASSERT_TRUE(b->Unsubscribe(slow, "s"));
        ASSERT_FALSE(b->Topics().empty());
      }
      done++;
    });
    for (auto& th : others) th.join();
    EXPECT_EQ(done.load(), 2);
    // Well past the limit, with the stuck topic's second publisher waiting.
    std::this_thread::sleep_for(1s);
    gate.Open();
    stuck.join();
    behind.join();
    EXPECT_EQ(IDs(testing::LoggedMessages(dir.sub("slow"))), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(testing::LoggedMessages(dir.sub("other")).size(), 41u);
  }
  platform::watchdog::SetWaitLimit(limit);
}

}  // namespace
}  // namespace vantor
