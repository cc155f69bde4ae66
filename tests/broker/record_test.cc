// Options, topics, messages and the process-wide error value.
#include "vantor/record.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(RecordTest, DefaultOptionsHoldTheDocumentedDefaults) {
  EXPECT_EQ(DefaultOptions.LogPath, "./logs");
  EXPECT_EQ(DefaultOptions.BufferLength, 256);
  EXPECT_EQ(DefaultOptions.MaxQueueSize, 1024);
  EXPECT_EQ(DefaultOptions.MaxPayloadSize, 8192);
  EXPECT_FALSE(DefaultOptions.Metrics);
  EXPECT_FALSE(DefaultOptions.NoSync);
  // A fresh record starts from the same defaults.
  Options fresh;
  EXPECT_EQ(fresh.LogPath, DefaultOptions.LogPath);
  EXPECT_EQ(fresh.MaxQueueSize, DefaultOptions.MaxQueueSize);
}

TEST(RecordTest, TopicStringIsItsName) {
  Topic t("foo", 0, Time());
  EXPECT_EQ(t.String(), "foo");
}

TEST(RecordTest, NextIdContinuesFromTheSequence) {
  Topic fresh("a", 0, Time());
  EXPECT_EQ(fresh.NextID(), 1);
  EXPECT_EQ(fresh.NextID(), 2);
  EXPECT_EQ(fresh.Sequence.load(), 2);
  // A restored topic continues from its log's last index.
  Topic restored("b", 41, Time());
  EXPECT_EQ(restored.NextID(), 42);
}

TEST(RecordTest, SubscriberBufferFullKeepsItsTextAndIdentity) {
  EXPECT_EQ(ErrSubscriberBufferFull.Text(), "error: subscriber buffer full");
  Error wrapped = Error::Wrap("offer", ErrSubscriberBufferFull);
  EXPECT_TRUE(wrapped.Is(ErrSubscriberBufferFull));
  EXPECT_FALSE(Error::New("error: subscriber buffer full").Is(ErrSubscriberBufferFull));
}

// Decoding makes a topic record of its own: changing it leaves the original
// topic alone.
TEST(RecordTest, DecodedTopicIsNotTheOriginal) {
  auto topic = std::make_shared<Topic>("foo", 3, Time::Unix(10, 0));
  Message m;
  m.ID = 3;
  m.Topic = topic;
  Result<std::string> bytes = m.Bytes();
  ASSERT_TRUE(bytes.has_value());
  Result<Message> back = LoadMessage(*bytes);
  ASSERT_TRUE(back.has_value()) << back.err().Text();
  ASSERT_NE(back->Topic, nullptr);
  back->Topic->NextID();
  back->Topic->Name = "bar";
  EXPECT_EQ(topic->Sequence.load(), 3);
  EXPECT_EQ(topic->Name, "foo");
}

}  // namespace
}  // namespace vantor
