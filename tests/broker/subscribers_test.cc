// The subscriber set and its channels.
#include "broker/subscribers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::log::Level;
using testing::LogCapture;

// Builds a message without a broker: the id goes to both the message and its topic, and the
// payload is a fixed "p". The topic has to be set because the warning for a dropped message prints
// its name and the ID, as in foo#2.
Message MessageOn(const std::string& topic, int64_t id) {
  Message m;
  m.ID = id;
  m.Topic = std::make_shared<Topic>(topic, id, platform::Time::Now());
  m.Payload = std::make_shared<const std::string>("p");
  return m;
}

TEST(Channel, OfferFailsWhenFullAndLeavesTheChannelUnchanged) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryOffer(1));
  EXPECT_TRUE(ch.TryOffer(2));
  EXPECT_FALSE(ch.TryOffer(3));
  EXPECT_EQ(ch.Len(), 2);
  // The refused 3 took no slot and displaced nothing: the two accepted values come out in the
  // order they went in.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(Channel, CapacityZeroTakesAnOfferOnlyWhenAReceiverIsWaiting) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TryOffer(1));
  std::optional<int> got;
  // Receive blocks until a value or a close arrives, so it needs its own thread. The loop below
  // holds the next offer back until the receiver is counted as waiting; made earlier, it would be
  // refused like the first one.
  std::thread receiver([&] { got = ch.Receive(); });
  while (ch.Waiting() == 0) std::this_thread::yield();
  EXPECT_TRUE(ch.TryOffer(2));
  // The result does not depend on timing: whether the receiver has already taken 2 or is still
  // waking up, no other receiver is free for 3.
  EXPECT_FALSE(ch.TryOffer(3)) << "the one waiting receiver is already promised a value";
  // The join comes before got is read, since the other thread writes it.
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  Channel<int> ch(1);
  // Starts with a value, so an empty got at the end can only come from Receive returning nothing
  // after the close.
  std::optional<int> got = 7;
  std::thread receiver([&] { got = ch.Receive(); });
  while (ch.Waiting() == 0) std::this_thread::yield();
  ch.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ch.TryOffer(1));
}

TEST(Channel, ReceiveForGivesUp) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.ReceiveFor(std::chrono::milliseconds(5)).has_value());
}

// A byte budget refuses an offer that would take the held values beyond it,
// except into an empty channel, which holds one larger value alone; taking
// a value gives its bytes back.
TEST(Channel, AByteBudgetRefusesOffersBeyondItButHoldsOneLargerValueAlone) {
  // At most 10 values and 100 bytes, each value measured by its length. The steps never hold more
  // than two values, so each refusal comes from the bytes.
  Channel<std::string> ch(10, 100, [](const std::string& v) { return static_cast<int64_t>(v.size()); });
  struct Step {
    char op;  // 'o' offer, 'r' receive
    size_t bytes;
    bool ok;  // the offer's result
    int64_t held;
  };
  // With 60 held, 50 more would make 110 and is refused, while 40 makes exactly 100 and fits.
  // Values leave oldest first: taking the 60 leaves 40, another 60 fills it to 100 again, and
  // taking the 40 leaves 60.
  const Step steps[] = {
      {'o', 60, true, 60},   {'o', 50, false, 60}, {'o', 40, true, 100}, {'o', 1, false, 100},
      {'r', 0, true, 40},    {'o', 60, true, 100}, {'r', 0, true, 60},   {'r', 0, true, 0},
      {'o', 500, true, 500}, {'o', 1, false, 500}, {'r', 0, true, 0},    {'o', 0, true, 0},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& st = steps[i];
    if (st.op == 'o') {
      EXPECT_EQ(ch.TryOffer(std::string(st.bytes, 'x')), st.ok) << "step " << i;
    } else {
      // A zero wait makes a wrong table fail here, where a plain Receive would hang.
      EXPECT_TRUE(ch.ReceiveFor(std::chrono::milliseconds(0)).has_value()) << "step " << i;
    }
    EXPECT_EQ(ch.Bytes(), st.held) << "step " << i;
  }
}

// The broker's subscriber channels keep within MaxQueueBytes: one that is
// never read holds no more than it, the messages beyond it are dropped as
// from a full channel, and a lossless subscription past it still gets every
// message, from the log.
TEST(Subscribers, TheBrokersChannelsKeepWithinMaxQueueBytes) {
  testing::TempDir dir;
  auto b = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.MaxQueueBytes = 1024;
    return Error();
  }});
  ASSERT_TRUE(b) << b.error().Text();
  TopicPtr t = (*b)->NewTopic("t");
  std::shared_ptr<MessageChannel> idle = (*b)->Subscribe(t, "idle");
  auto lossless = (*b)->SubscribeFrom(t, 0);
  ASSERT_TRUE(lossless) << lossless.error().Text();
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE((*b)->Publish(t, std::string(256, 'p')).has_value());
  // Four payloads of 256 bytes make exactly 1024; a fifth would make 1280.
  EXPECT_EQ(idle->Len(), 4);
  EXPECT_EQ(idle->Bytes(), 1024);
  for (int64_t want = 1; want <= kMessages; ++want) {
    auto m = (*lossless)->Next(std::chrono::seconds(10));
    ASSERT_TRUE(m && *m) << want;
    EXPECT_EQ((*m)->ID, want);
  }
}

TEST(Subscribers, EmptySetNotifiesNobodyAndWritesNothing) {
  LogCapture capture;
  Subscribers set(4);
  EXPECT_EQ(set.NotifyAll(MessageOn("foo", 1)), 0);
  EXPECT_EQ(set.Len(), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Subscribers, EverySubscriberWithRoomGetsTheMessage) {
  LogCapture capture;
  Subscribers set(4);
  auto a = set.AddSubscriber("a"), b = set.AddSubscriber("b"), c = set.AddSubscriber("c");
  EXPECT_EQ(set.Len(), 3);
  EXPECT_EQ(set.NotifyAll(MessageOn("foo", 1)), 3);
  for (auto& ch : {a, b, c}) EXPECT_EQ(ch->Receive()->ID, 1);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Subscribers, FullChannelLosesTheMessageWithOneWarning) {
  Subscribers set(1);
  auto slow = set.AddSubscriber("slow");
  auto fast = set.AddSubscriber("fast");
  ASSERT_EQ(set.NotifyAll(MessageOn("foo", 1)), 2);
  ASSERT_EQ(fast->Receive()->ID, 1);

  // Capturing starts only now, so the lines counted below belong to message 2 alone.
  LogCapture capture;
  EXPECT_EQ(set.NotifyAll(MessageOn("foo", 2)), 1);
  EXPECT_EQ(fast->Receive()->ID, 2);
  EXPECT_EQ(slow->Receive()->ID, 1) << "the slow subscriber keeps what it had, and misses message 2";
  EXPECT_EQ(slow->Len(), 0);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Level::Warning);
  EXPECT_EQ(lines[0].second, "cannot publish message foo#2 to slow");
}

TEST(Subscribers, AddGetHasRemoveKeepIdsAndChannelsInStep) {
  Subscribers set(2);
  auto ch = set.AddSubscriber("a");
  EXPECT_EQ(set.AddSubscriber("a"), ch) << "subscribing again keeps the channel";
  EXPECT_TRUE(set.HasSubscriber("a"));
  EXPECT_EQ(set.GetSubscriber("a"), ch);
  EXPECT_EQ(set.GetSubscriber("b"), nullptr);
  EXPECT_EQ(set.Len(), 1);
  EXPECT_TRUE(set.RemoveSubscriber("a"));
  EXPECT_FALSE(set.RemoveSubscriber("a"));
  EXPECT_FALSE(set.HasSubscriber("a"));
  EXPECT_EQ(set.Len(), 0);
  EXPECT_EQ(set.NotifyAll(MessageOn("foo", 1)), 0);
  // The test's own pointer keeps the channel alive after removal. It is empty with room for two,
  // so the refusal comes from the close and not from a lack of space.
  EXPECT_FALSE(ch->TryOffer(MessageOn("foo", 1))) << "a removed subscriber's channel is closed";
}

}  // namespace
}  // namespace vantor
