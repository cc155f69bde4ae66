// The subscriber set and its channels.
#include "broker/subscribers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/broker/broker_testutil.h"

namespace vantor {
namespace {

using platform::log::Level;
using testing::LogCapture;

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
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(Channel, CapacityZeroTakesAnOfferOnlyWhenAReceiverIsWaiting) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TryOffer(1));
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  while (ch.Waiting() == 0) std::this_thread::yield();
  EXPECT_TRUE(ch.TryOffer(2));
  EXPECT_FALSE(ch.TryOffer(3)) << "the one waiting receiver is already promised a value";
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  Channel<int> ch(1);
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
  EXPECT_FALSE(ch->TryOffer(MessageOn("foo", 1))) << "a removed subscriber's channel is closed";
}

}  // namespace
}  // namespace vantor
