// Publishing with headers, an idempotency key or a condition on the topic's
// last ID: every reader gives the headers back, refused publishes store
// nothing, and the duplicate window holds across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "vantor/consumer.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Chosen to catch lossy handling: a NUL and a non-ASCII byte in a value (hence the explicit length
// of 2), a name that occurs twice, and an empty value. The comparisons also depend on the order.
const MessageHeaders kHeaders = {
    {"Content-Type", "text/plain"}, {"Trace", std::string("\0\xff", 2)}, {"Trace", ""}};

// A message without headers may have a null Headers; mapping that to an empty list lets the tests
// compare both kinds of message in the same way.
MessageHeaders HeadersOf(const Message& m) { return m.Headers ? *m.Headers : MessageHeaders{}; }

// The directory belongs to the fixture and outlives a broker made in a test body, so resetting the
// broker and calling Open again acts as a restart on the same data.
class PublishOptionsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Vantor> Open(const std::function<void(Options&)>& more = nullptr) {
    return MustOpen({At(dir_.path()), [&](Options& o) {
                       // An empty std::function throws when called, and the default argument makes
                       // one, hence the check.
                       if (more) more(o);
                       return Error();
                     }});
  }
  // Reads the messages back, so it shows what was stored and not merely which ID was handed out.
  // It gives 0 for an empty topic, and holds only while a topic has at most 1000 messages.
  int64_t LastID(Vantor& b, const TopicPtr& t) {
    Result<std::vector<Message>> all = b.Read(t, 1, 1000);
    EXPECT_TRUE(all) << all.error().Text();
    return all && !all->empty() ? all->back().ID : 0;
  }

  TempDir dir_;
};

TEST_F(PublishOptionsTest, HeadersReachEveryReader) {
  for (bool checksums : {false, true}) {
    SCOPED_TRACE(checksums ? "checksummed" : "plain");
    // Each setting gets a directory of its own, so both rounds start at ID 1 with nothing stored.
    TempDir dir;
    auto b = MustOpen({At(dir.path()), [&](Options& o) {
                         o.Checksums = checksums;
                         return Error();
                       }});
    TopicPtr t = b->NewTopic("h");
    // The subscription must exist before the first publish, because the channel is expected to
    // offer all five messages.
    std::shared_ptr<MessageChannel> ch = b->Subscribe(t, "sub");
    Result<std::shared_ptr<Consumer>> consumer = b->Consumer(t, "c", ConsumerOptions{});
    ASSERT_TRUE(consumer) << consumer.error().Text();
    PublishOptions opts;
    opts.Headers = kHeaders;
    Result<Published> p = b->Publish(t, "one", opts);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_FALSE(p->Duplicate);
    EXPECT_EQ(HeadersOf(p->Message), kHeaders);
    BatchResult batch = b->PublishBatch(t, {"two", "three"}, opts);
    ASSERT_TRUE(batch.Error.ok()) << batch.Error.Text();
    ASSERT_EQ(batch.Stored.size(), 2u);
    Message put = b->NewMessage(t, "four", kHeaders);
    ASSERT_TRUE(b->Put(put).ok());
    ASSERT_TRUE(b->Publish(t, "five").has_value());  // none

    // Five messages are expected: one published, two from the batch and one put, all with
    // kHeaders, then "five" with none.
    std::vector<MessageHeaders> want(4, kHeaders);
    want.emplace_back();
    // ASSERT_EQ returns from the enclosing function, here the lambda, so a wrong count skips the
    // element comparison for that reader while the test goes on to the next one.
    auto check = [&](const std::vector<Message>& got, const char* reader) {
      ASSERT_EQ(got.size(), want.size()) << reader;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(HeadersOf(got[i]), want[i]) << reader << " " << i;
    };
    std::vector<Message> queued, offered;
    while (std::optional<Message> m = b->Get(t)) queued.push_back(*m);
    check(queued, "Get");
    while (std::optional<Message> m = ch->ReceiveFor(0ms)) offered.push_back(*m);
    check(offered, "Subscribe");
    Result<std::vector<Message>> read = b->Read(t, 1, 10);
    ASSERT_TRUE(read);
    check(*read, "Read");
    Result<std::vector<Message>> fetched = (*consumer)->Fetch(10, 0ms);
    ASSERT_TRUE(fetched);
    check(*fetched, "Fetch");
    Result<std::unique_ptr<MessageIterator>> it = b->Scan(t, 1);
    ASSERT_TRUE(it);
    std::vector<Message> scanned;
    for (;;) {
      Result<std::optional<Message>> m = (*it)->Next();
      ASSERT_TRUE(m);
      // The outer result reports a read error, while an empty inner optional marks the end of the
      // scan.
      if (!*m) break;
      scanned.push_back(**m);
    }
    check(scanned, "Scan");
    // The reopening below does not set Checksums. Whatever the default is, one of the two rounds
    // therefore reads records written under the other setting.
    b.reset();
    // After a restart, from the restored queue and from the log.
    b = MustOpen({At(dir.path())});
    t = b->NewTopic("h");
    // Get already handed out all five messages before the restart, yet the restored queue is
    // expected to deliver all of them again.
    queued.clear();
    while (std::optional<Message> m = b->Get(t)) queued.push_back(*m);
    check(queued, "Get after a restart");
    read = b->Read(t, 1, 10);
    ASSERT_TRUE(read);
    check(*read, "Read after a restart");
  }
}

TEST_F(PublishOptionsTest, HeadersBeyondTheBoundAreRefusedAndNothingIsStored) {
  auto b = Open();
  TopicPtr t = b->NewTopic("h");
  MessageHeaders many(MaxHeaderCount + 1, MessageHeader{"n", "v"});
  // The size counts name and value together: 3 bytes of "big" plus 4094 make 4097, one too many,
  // while the 4093 of at_bound make exactly 4096.
  MessageHeaders large = {{"big", std::string(MaxHeaderBytes - 2, 'x')}};
  MessageHeaders at_bound = {{"big", std::string(MaxHeaderBytes - 3, 'x')}};
  struct Case {
    const char* name;
    MessageHeaders headers;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"at the bound", at_bound, ""},
      {"as many as allowed", MessageHeaders(MaxHeaderCount, MessageHeader{"n", "v"}), ""},
      {"one header too many", many, "65 headers, more than the 64 a message may carry"},
      {"one byte too many", large, "headers of 4097 bytes, more than the 4096 a message may carry"},
      {"an empty name", {{"", "v"}}, "a header with an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because an accepted case stores two messages, one by Publish and
    // one by Put. The two accepted rows come first, so the refused ones start from 4.
    int64_t before = LastID(*b, t);
    PublishOptions opts;
    opts.Headers = c.headers;
    Result<Published> p = b->Publish(t, "x", opts);
    // NewMessage returns a message even for bad headers; the refusal appears when it is put.
    Error put = b->Put(b->NewMessage(t, "x", c.headers));
    if (*c.error == '\0') {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(HeadersOf(p->Message), c.headers);
      EXPECT_TRUE(put.ok()) << put.Text();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrInvalidHeaders));
    EXPECT_EQ(p.error().Text(),
              std::string("error publishing message: ") + c.error + ": invalid message headers");
    EXPECT_TRUE(put.Is(ErrInvalidHeaders)) << put.Text();
    // Covers both attempts: neither the refused Publish nor the refused Put may have added a
    // message.
    EXPECT_EQ(LastID(*b, t), before);
  }
}

TEST_F(PublishOptionsTest, ARepeatedKeyStoresNothingAndReturnsTheFirstMessage) {
  auto b = Open();
  TopicPtr t = b->NewTopic("k");
  PublishOptions a;
  a.IdempotencyKey = "order-1";
  a.Headers = {{"h", "1"}};
  Result<Published> first = b->Publish(t, "first", a);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->Message.IdempotencyKey, "order-1");
  ASSERT_TRUE(b->Publish(t, "plain").has_value());
  // The key alone decides. The payload differs from the first one, and the caller still gets the
  // stored message back, with its original ID, payload and headers.
  Result<Published> again = b->Publish(t, "second", a);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Message.ID, first->Message.ID);
  EXPECT_EQ(*again->Message.Payload, "first");
  EXPECT_EQ(HeadersOf(again->Message), a.Headers);
  // "first" has ID 1 and "plain" ID 2; the repeat used up no ID.
  EXPECT_EQ(LastID(*b, t), 2);
  // Another key, or the same key on another topic, is a new message.
  PublishOptions other = a;
  other.IdempotencyKey = "order-2";
  Result<Published> p2 = b->Publish(t, "other", other);
  ASSERT_TRUE(p2);
  EXPECT_FALSE(p2->Duplicate);
  // Keys are kept per topic, so "order-1" is still unused on k2.
  Result<Published> elsewhere = b->Publish(b->NewTopic("k2"), "first", a);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->Duplicate);

  // Through a restart: the window is rebuilt from the log.
  b.reset();
  b = Open();
  t = b->NewTopic("k");
  Result<Published> after = b->Publish(t, "third", a);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Duplicate);
  EXPECT_EQ(after->Message.ID, first->Message.ID);
  // The message under "order-2" took ID 3 before the restart, and the repeat after it added
  // nothing.
  EXPECT_EQ(LastID(*b, t), 3);
  // A batch of one takes a key too.
  BatchResult batch = b->PublishBatch(t, {"fourth"}, other);
  ASSERT_TRUE(batch.Error.ok()) << batch.Error.Text();
  EXPECT_TRUE(batch.Duplicate);
  ASSERT_EQ(batch.Stored.size(), 1u);
  // For a duplicate, Stored holds the earlier message, here the one with ID 3, and not the payload
  // "fourth".
  EXPECT_EQ(batch.Stored[0].ID, p2->Message.ID);
}

// A key leaves the window once enough newer messages follow it, or once it
// is older than the window's time; by the same rule before and after a
// restart.
TEST_F(PublishOptionsTest, KeysLeaveTheWindowByCountAndByTime) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "live");
    TempDir dir;
    auto opts = [&](std::chrono::nanoseconds span) {
      // The span is captured by value because the option runs after this call has returned and its
      // parameter is gone.
      return std::vector<Option>{At(dir.path()), [span](Options& o) {
                                   o.DuplicateWindowMessages = 3;
                                   o.DuplicateWindow = span;
                                   return Error();
                                 }};
    };
    // An hour is far longer than the test takes, so in this part a key can leave the window by
    // count alone.
    auto b = MustOpen(opts(1h));
    TopicPtr t = b->NewTopic("w");
    PublishOptions k;
    k.IdempotencyKey = "k";
    ASSERT_TRUE(b->Publish(t, "1", k));  // ID 1
    ASSERT_TRUE(b->Publish(t, "2"));
    ASSERT_TRUE(b->Publish(t, "3"));
    if (restart) {
      b.reset();
      b = MustOpen(opts(1h));
      t = b->NewTopic("w");
    }
    Result<Published> within = b->Publish(t, "again", k);  // 1 is among the newest 3
    ASSERT_TRUE(within);
    EXPECT_TRUE(within->Duplicate);
    // The duplicate above took no ID, so this message gets ID 4. The newest three are now 2, 3 and
    // 4, which pushes out ID 1 and its key.
    ASSERT_TRUE(b->Publish(t, "4"));
    if (restart) {
      b.reset();
      b = MustOpen(opts(1h));
      t = b->NewTopic("w");
    }
    Result<Published> beyond = b->Publish(t, "again", k);  // 4 is the last: 1 is out
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(beyond->Duplicate);
    // ID 5 confirms that the publish was stored as a new message, right after 4.
    EXPECT_EQ(beyond->Message.ID, 5);
    // A window of no time at all forgets the key at once.
    b.reset();
    b = MustOpen(opts(std::chrono::nanoseconds(1)));
    t = b->NewTopic("w");
    // The message carrying the key is still among the newest three when the next publish comes, so
    // only its age can release the key.
    ASSERT_TRUE(b->Publish(t, "6", k));
    Result<Published> expired = b->Publish(t, "7", k);
    ASSERT_TRUE(expired);
    EXPECT_FALSE(expired->Duplicate);
  }
}

TEST_F(PublishOptionsTest, KeysOutsideTheirBoundsAreRefused) {
  auto b = Open();
  TopicPtr t = b->NewTopic("k");
  PublishOptions long_key;
  long_key.IdempotencyKey = std::string(MaxIdempotencyKeyBytes + 1, 'k');
  Result<Published> p = b->Publish(t, "x", long_key);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "error publishing message: an idempotency key of 257 bytes, more than the 256 allowed");
  PublishOptions key;
  key.IdempotencyKey = "k";
  // A key with two payloads is refused as a whole, and the batch reports it through Error while
  // Stored stays empty.
  BatchResult batch = b->PublishBatch(t, {"a", "b"}, key);
  EXPECT_EQ(batch.Error.Text(),
            "error publishing message: an idempotency key names one message, not a batch of 2");
  EXPECT_TRUE(batch.Stored.empty());
  EXPECT_EQ(LastID(*b, t), 0);
}

TEST_F(PublishOptionsTest, AConditionOnTheLastIDStoresOnlyWhenItHolds) {
  auto b = Open();
  TopicPtr t = b->NewTopic("c");
  struct Case {
    int64_t expected;
    int64_t last_before;
    bool stored;
  };
  // The rows build on each other and must stay in order: the stored ones get IDs 1, 2 and 3, and
  // the refused ones between them leave the last ID alone. Expecting 0 means an empty topic and
  // not "no condition", as the second row shows. A mismatch is refused in both directions, too low
  // (0 against 1) and too high (5 against 2).
  const Case cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, true}, {5, 2, false}, {2, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PublishOptions opts;
    opts.ExpectedLastID = c.expected;
    Result<Published> p = b->Publish(t, "x", opts);
    if (c.stored) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->Message.ID, c.last_before + 1);
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrLastIDMismatch));
    EXPECT_EQ(p.error().Text(), "error publishing message: the last ID of topic c is " +
                                    std::to_string(c.last_before) + ", not the expected " +
                                    std::to_string(c.expected) + ": last ID mismatch");
    EXPECT_EQ(LastID(*b, t), c.last_before);
  }
  // A batch is stored whole or not at all.
  PublishOptions stale;
  // Three messages are stored by now, so 1 is out of date and 3, used below, is current.
  stale.ExpectedLastID = 1;
  BatchResult refused = b->PublishBatch(t, {"a", "b"}, stale);
  EXPECT_TRUE(refused.Error.Is(ErrLastIDMismatch));
  EXPECT_TRUE(refused.Stored.empty());
  PublishOptions fresh;
  fresh.ExpectedLastID = 3;
  BatchResult taken = b->PublishBatch(t, {"a", "b"}, fresh);
  ASSERT_TRUE(taken.Error.ok()) << taken.Error.Text();
  // The condition is checked against the topic before the batch, not between its messages:
  // expecting 3, the two messages take IDs 4 and 5.
  EXPECT_EQ(taken.Stored.back().ID, 5);
}

}  // namespace
}  // namespace vantor::testing
