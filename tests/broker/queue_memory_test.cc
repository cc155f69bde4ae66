// The topic queue's messages (broker/message_queue.h): what a queued message
// costs in memory, measured by counting the heap bytes the test's allocations
// hold, and that a message leaves the queue exactly as it came in: a put
// message with its payload and topic, a restored one as LoadMessage decodes
// its record.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "broker/message_queue.h"
#include "broker/message_record.h"
#include "broker/queue.h"
#include "tests/support/counting_heap.h"
#include "vantor/record.h"

namespace vantor {
namespace {

constexpr int64_t kQueued = 1024;
// What a queued message may hold beyond its payload's bytes.
constexpr double kPerMessageBound = 48;

Time At(int64_t sec, int64_t nsec) { return Time::Unix(sec, nsec); }

// The record of message `id` on topic `name`, as the broker writes it.
std::string Record(const std::string& name, int64_t id, const std::string& payload, int64_t sequence,
                   Time topic_created, bool checksum = false) {
  Message m;
  m.ID = id;
  m.Topic = std::make_shared<Topic>(name, sequence, topic_created);
  m.Payload = std::make_shared<const std::string>(payload);
  m.Created = At(1650000000 + id, 987654321);
  return EncodeRecord(m, checksum).value();
}

// The first lock a thread takes sets up the lock watchdog's state for the
// thread, once; taken here, so that the measurements hold only the queue.
void WarmUp() {
  Queue<QueuedMessage> q(2);
  q.Push(QueuedMessage());
  (void)q.Pop();
}

// Decodes `records` as a restore does, a run of them at a time.
Error Decode(const std::string& name, const std::vector<std::string>& records,
             std::vector<QueuedMessage>* out, size_t* failed = nullptr) {
  StoredDecoder decoder(name);
  for (size_t i = 0; i < records.size(); ++i) {
    if (Error err = decoder.Add(records[i]); !err.ok()) {
      if (failed != nullptr) *failed = i;
      decoder.Finish(out);
      return err;
    }
    if (i % 100 == 99) decoder.Finish(out);
  }
  decoder.Finish(out);
  return Error();
}

// The heap bytes per message a full queue of kQueued restored messages holds
// beyond their payloads, for payloads of each size.
TEST(QueueMemoryTest, RestoredMessagesCostTheirPayloadAndAtMost48Bytes) {
  for (size_t size : {size_t{0}, size_t{6}, size_t{105}, size_t{1000}, size_t{4000}}) {
    SCOPED_TRACE(::testing::Message() << "payload of " << size << " bytes");
    std::vector<std::string> records;
    for (int64_t id = 1; id <= kQueued; ++id) {
      records.push_back(Record("orders", id, std::string(size, 'p'), id, At(1650000000, 123456789)));
    }
    Queue<QueuedMessage> queue(kQueued);
    WarmUp();
    const int64_t before = ::vantor::testing::gLiveBytes.load();
    {
      std::vector<QueuedMessage> pending;
      ASSERT_TRUE(Decode("orders", records, &pending).ok());
      EXPECT_EQ(queue.PushAll(pending), 0);
    }
    const int64_t held = ::vantor::testing::gLiveBytes.load() - before;
    ASSERT_EQ(queue.Len(), kQueued);
    // The payloads themselves are held: a count that saw nothing fails here.
    EXPECT_GE(held, kQueued * static_cast<int64_t>(size));
    const double beyond = static_cast<double>(held) / kQueued - static_cast<double>(size);
    EXPECT_LE(beyond, kPerMessageBound) << held << " bytes held for " << kQueued << " messages";
  }
}

// Put messages share their payload with the caller's message, so the queue
// adds only its slot.
TEST(QueueMemoryTest, PutMessagesCostTheirSlotAndShareThePayload) {
  auto topic = std::make_shared<Topic>("orders", 0, Time::Now());
  std::vector<Message> made;
  for (int64_t id = 1; id <= kQueued; ++id) {
    Message m;
    m.ID = id;
    m.Topic = topic;
    m.Payload = std::make_shared<const std::string>(105, 'p');
    m.Created = At(1650000000, id);
    made.push_back(m);
  }
  Queue<QueuedMessage> queue(kQueued);
  WarmUp();
  const int64_t before = ::vantor::testing::gLiveBytes.load();
  for (const Message& m : made) queue.Push(QueuedMessage::Of(m, topic.get()));
  const int64_t held = ::vantor::testing::gLiveBytes.load() - before;
  EXPECT_LE(static_cast<double>(held) / kQueued, kPerMessageBound);
  for (const Message& m : made) {
    std::optional<QueuedMessage> q = queue.Pop();
    ASSERT_TRUE(q.has_value());
    Message got = q->Release(topic);
    EXPECT_EQ(got.ID, m.ID);
    EXPECT_EQ(got.Topic, topic);
    EXPECT_EQ(got.Payload.get(), m.Payload.get()) << "the payload's storage is shared, not copied";
    EXPECT_EQ(got.Created, m.Created);
  }
}

// Messages of every kind come out of the queue as they went in.
TEST(QueueMemoryTest, PutMessagesOfEveryKindComeOutUnchanged) {
  auto topic = std::make_shared<Topic>("orders", 0, Time::Now());
  auto other = std::make_shared<Topic>("orders", 7, Time::Now());  // a record of the same name
  auto headers = std::make_shared<const MessageHeaders>(MessageHeaders{{"k", "v"}});
  struct Case {
    const char* what;
    TopicPtr topic;
    bool payload;
    bool headers;
    std::string key;
  };
  const Case cases[] = {
      {"plain", topic, true, false, ""},
      {"no payload", topic, false, false, ""},
      {"another record of the topic", other, true, false, ""},
      {"no topic", nullptr, true, false, ""},
      {"headers", topic, true, true, ""},
      {"an idempotency key", topic, true, false, "order-4711"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.ID = 42;
    m.Topic = c.topic;
    if (c.payload) m.Payload = std::make_shared<const std::string>("hello");
    m.Created = At(-5, 999999999);
    if (c.headers) m.Headers = headers;
    m.IdempotencyKey = c.key;
    Queue<QueuedMessage> queue(4, 1 << 20, [](const QueuedMessage& q) { return q.PayloadSize(); });
    queue.Push(QueuedMessage::Of(m, topic.get()));
    EXPECT_EQ(queue.Bytes(), c.payload ? 5 : 0);
    Message got = queue.Pop()->Release(topic);
    EXPECT_EQ(got.ID, m.ID);
    EXPECT_EQ(got.Topic, m.Topic);
    EXPECT_EQ(got.Payload.get(), m.Payload.get());
    EXPECT_EQ(got.Created, m.Created);
    EXPECT_EQ(got.Headers, m.Headers);
    EXPECT_EQ(got.IdempotencyKey, m.IdempotencyKey);
  }
}

void ExpectSameAsLoaded(const Message& got, std::string_view record, const TopicPtr& queue_topic) {
  Message want = LoadMessage(record).value();
  EXPECT_EQ(got.ID, want.ID);
  ASSERT_EQ(got.Topic == nullptr, want.Topic == nullptr);
  if (want.Topic) {
    EXPECT_NE(got.Topic, queue_topic) << "a restored message keeps a topic record of its own";
    EXPECT_EQ(got.Topic->Name, want.Topic->Name);
    EXPECT_EQ(got.Topic->Sequence.load(), want.Topic->Sequence.load());
    EXPECT_EQ(got.Topic->Created, want.Topic->Created);
  }
  ASSERT_EQ(got.Payload == nullptr, want.Payload == nullptr);
  if (want.Payload) {
    EXPECT_EQ(*got.Payload, *want.Payload);
  }
  EXPECT_EQ(got.Created, want.Created);
  ASSERT_EQ(got.Headers == nullptr, want.Headers == nullptr);
  if (want.Headers) {
    EXPECT_EQ(*got.Headers, *want.Headers);
  }
  EXPECT_EQ(got.IdempotencyKey, want.IdempotencyKey);
}

// Restored records, each as LoadMessage reads it, whichever way the queue
// keeps it: compactly, or whole for what the compact form cannot hold.
TEST(QueueMemoryTest, RestoredMessagesComeOutAsLoadMessageReadsTheirRecords) {
  const Time created = At(1650000000, 123456789);
  auto with = [&](auto change) {
    Message m = LoadMessage(Record("orders", 9, "body", 9, created)).value();
    change(m);
    return EncodeRecord(m, false).value();
  };
  std::vector<std::string> records = {
      Record("orders", 1, "first", 1, created),
      Record("orders", 2, "", 2, created),
      Record("orders", 3, "seq ahead", 5, created),
      Record("orders", 4, "seq behind", -100, created),
      Record("orders", 5, "seq far off", INT64_MAX, created),
      Record("orders", 6, "after a restart", 6, At(1700000000, 0)),
      Record("orders", 7, "back again", 7, created),
      Record("orders", 8, "checksummed", 8, created, true),
      Record("shipping", 9, "another name", 9, created),
      with([](Message& m) { m.Topic.reset(); }),
      with([](Message& m) { m.Payload.reset(); }),
      with([](Message& m) {
        m.Headers = std::make_shared<const MessageHeaders>(MessageHeaders{{"a", "b"}});
      }),
      with([](Message& m) { m.IdempotencyKey = "key"; }),
      std::string("\x94\x01\xc0\xc4\x00\xd6\xff\x00\x00\x00\x00", 11),  // the array form
  };
  auto topic = std::make_shared<Topic>("orders", 0, Time::Now());
  std::vector<QueuedMessage> pending;
  ASSERT_TRUE(Decode("orders", records, &pending).ok());
  ASSERT_EQ(pending.size(), records.size());
  Queue<QueuedMessage> queue(0, 1 << 20, [](const QueuedMessage& q) { return q.PayloadSize(); });
  queue.PushAll(pending);
  int64_t payload_bytes = 0;
  for (const std::string& r : records) {
    Message m = LoadMessage(r).value();
    payload_bytes += m.Payload ? static_cast<int64_t>(m.Payload->size()) : 0;
  }
  EXPECT_EQ(queue.Bytes(), payload_bytes);
  for (const std::string& r : records) {
    SCOPED_TRACE(::testing::Message() << "record of " << r.size() << " bytes");
    std::optional<QueuedMessage> q = queue.Pop();
    ASSERT_TRUE(q.has_value());
    ExpectSameAsLoaded(q->Release(topic), r, topic);
  }
}

// A record that does not decode is refused with LoadMessage's error, and
// the ones before it are decoded.
TEST(QueueMemoryTest, ADamagedRecordStopsTheRunWithLoadMessagesError) {
  const Time created = At(1650000000, 0);
  std::string damaged = Record("orders", 3, "third", 3, created, true);
  damaged[damaged.find("third")] ^= 0x01;  // a payload byte, under the checksum
  std::vector<std::string> records = {Record("orders", 1, "first", 1, created),
                                      Record("orders", 2, "second", 2, created), damaged,
                                      Record("orders", 4, "fourth", 4, created)};
  std::vector<QueuedMessage> pending;
  size_t failed = 99;
  Error err = Decode("orders", records, &pending, &failed);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), LoadMessage(damaged).error().Text());
  EXPECT_TRUE(err.Is(ErrChecksumMismatch));
  EXPECT_EQ(failed, 2u);
  ASSERT_EQ(pending.size(), 2u);
  auto topic = std::make_shared<Topic>("orders", 0, Time::Now());
  ExpectSameAsLoaded(pending[1].Release(topic), records[1], topic);
}

}  // namespace
}  // namespace vantor
