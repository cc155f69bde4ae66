// Acknowledging consumers through the broker: deliveries and their numbers,
// redelivery, stale answers, MaxAckPending, MaxDeliver, seek, deletion,
// restarts and damaged state files.
#include "vantor/ack_consumer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "broker/ack_state.h"
#include "broker/position.h"
#include "platform/metrics/registry.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MustOpen;

// Fixture that gives a test a fresh scratch directory, a broker on it and the topic t. A restart
// is played by dropping the consumer handle and calling Reopen, after which a test sees only what
// the old broker left on disk.
class AckConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // The old broker is destroyed before the new one opens the same directory; a plain assignment
  // would have both alive for a moment. The topic is fetched anew because the old pointer came
  // from the broker that is gone.
  void Reopen() {
    broker.reset();
    broker = MustOpen({testing::At(dir.path())});
    ASSERT_TRUE(broker);
    topic = broker->NewTopic("t");
  }

  // Counts on from the topic's current sequence, so a call adds only what is missing: after
  // PublishUpTo(4), PublishUpTo(5) stores just m5, and a repeated call stores nothing. The payload
  // thus matches the ID.
  void PublishUpTo(int64_t last) {
    for (int64_t id = topic->Sequence.load() + 1; id <= last; ++id) {
      auto m = broker->Publish(topic, "m" + std::to_string(id));
      ASSERT_TRUE(m) << m.error().Text();
    }
  }

  // The consumer is called w in each call, so opening again after a restart picks up the same
  // state file. On failure the test is marked failed and the result is null.
  std::shared_ptr<AckConsumer> Open(const ConsumerOptions& o = Short()) {
    auto c = broker->AckConsumer(topic, "w", o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // With an AckWait of 100 ms a delivery expires within the test. Tests that need a message to
  // stay pending set a longer one.
  static ConsumerOptions Short() {
    ConsumerOptions o;
    o.AckWait = 100ms;
    return o;
  }

  // With the default wait of zero this returns what is ready now, which lets a test check that
  // nothing is due. An error marks the test failed and also gives an empty list.
  static std::vector<Delivery> Fetch(AckConsumer& c, size_t max, std::chrono::nanoseconds wait = 0s) {
    auto got = c.Fetch(max, wait);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<Delivery>{};
  }

  // (id, delivery number) of each delivery.
  static std::vector<std::pair<int64_t, uint32_t>> Numbers(const std::vector<Delivery>& ds) {
    std::vector<std::pair<int64_t, uint32_t>> out;
    for (const Delivery& d : ds) out.emplace_back(d.Message.ID, d.Deliveries);
    return out;
  }

  // Fetches until something comes (redeliveries wait for a deadline).
  static std::vector<Delivery> FetchSome(AckConsumer& c, size_t max) {
    // The 20 s limit is looked at only between fetches, so a last fetch of up to 5 s may run past
    // it. An empty fetch is no failure by itself, only running out of time is.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::vector<Delivery> got = Fetch(c, max, 5s);
      if (!got.empty()) return got;
    }
    ADD_FAILURE() << "nothing was delivered";
    return {};
  }

  // The file lies in the topic's own directory. Tests use this path to damage it, extend it or
  // check its size behind the broker's back.
  std::string StatePath() const { return dir.sub("t") + "/" + AckStateFileName("w"); }

  // Members are destroyed in reverse order, so the directory must stay declared before the broker:
  // it is removed only once the broker is gone.
  testing::TempDir dir;
  std::unique_ptr<Vantor> broker;
  TopicPtr topic;
};

using Pairs = std::vector<std::pair<int64_t, uint32_t>>;

TEST_F(AckConsumerTest, AcknowledgedMessagesAreNeverDeliveredAgainAcrossARestart) {
  PublishUpTo(5);
  auto c = Open();
  std::vector<Delivery> got = Fetch(*c, 3);
  ASSERT_EQ(Numbers(got), (Pairs{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(*got[0].Message.Payload, "m1");
  EXPECT_GT(got[0].Deadline, Time::Now());
  ASSERT_TRUE(c->Ack(got[0]).ok());
  ASSERT_TRUE(c->Ack(got[2]).ok());
  auto info = c->Info();
  ASSERT_TRUE(info);
  // The floor is the lowest ID not yet finished. Acking 1 moves it to 2, while the ack of 3 lies
  // above the gap and cannot move it further.
  EXPECT_EQ(info->Floor, 2);
  EXPECT_EQ(info->Pending, 1);
  EXPECT_EQ(info->LagMessages, 3);  // 2 pending, 4 and 5 never fetched

  c.reset();
  Reopen();
  c = Open();
  // 4 and 5 come as first deliveries, 2 (once its deadline passed) as the
  // second; 1 and 3 never.
  std::map<int64_t, uint32_t> first;
  // Nothing is acknowledged here, so 4 and 5 may expire and come again while the loop waits for 2.
  // emplace keeps the number seen first for an ID and ignores those later deliveries.
  while (first.count(2) == 0) {
    for (const Delivery& d : FetchSome(*c, 10)) {
      ASSERT_TRUE(d.Message.ID == 2 || d.Message.ID == 4 || d.Message.ID == 5) << d.Message.ID;
      first.emplace(d.Message.ID, d.Deliveries);
    }
  }
  EXPECT_EQ(first, (std::map<int64_t, uint32_t>{{2, 2}, {4, 1}, {5, 1}}));
}

TEST_F(AckConsumerTest, AnExpiredDeliveryGoesAgainAndItsOldAnswersAreStale) {
  PublishUpTo(2);
  ConsumerOptions o = Short();
  o.MaxAckPending = 1;  // so that 2 waits
  auto c = Open(o);
  std::vector<Delivery> first = Fetch(*c, 1);
  ASSERT_EQ(Numbers(first), (Pairs{{1, 1}}));
  std::vector<Delivery> again = FetchSome(*c, 1);
  ASSERT_EQ(Numbers(again), (Pairs{{1, 2}}));
  using Call = std::function<Error(AckConsumer&, const Delivery&)>;
  // Each kind of answer is tried with delivery 1 while the message is already on delivery 2. None
  // may take effect, or the ack of delivery 2 below would fail.
  for (const auto& [what, call] : std::vector<std::pair<std::string, Call>>{
           {"ack", [](AckConsumer&a, const Delivery&d) { return a.Ack(d); }},
           {"nak", [](AckConsumer&a, const Delivery&d) { return a.Nak(d); }},
           {"progress", [](AckConsumer&a, const Delivery&d) { return a.InProgress(d); }},
           {"term", [](AckConsumer&a, const Delivery&d) { return a.Term(d); }},
       }) {
    Error err = call(*c, first[0]);
    EXPECT_TRUE(err.Is(ErrStaleAck)) << what << ": " << err.Text();
  }
  EXPECT_EQ(
      c->Ack(first[0]).Text(),
      "error acknowledging message 1 for consumer w of t: delivery 1 is no longer current: the message is on "
      "delivery 2");
  ASSERT_TRUE(c->Ack(again[0]).ok());
  // Acknowledged now: a repeat of that ack (a client retrying after a lost
  // answer) succeeds, alone or in a batch; the older delivery's is still
  // refused, with the same words.
  EXPECT_TRUE(c->Ack(again[0]).ok());
  EXPECT_TRUE(c->AckAll(again).ok());
  // By ID and with number 0, which is no number handed out here since deliveries count from 1, the
  // ack of a finished message succeeds as well.
  EXPECT_TRUE(c->Ack(1, 0).ok());
  Error older = c->Ack(first[0]);
  EXPECT_TRUE(older.Is(ErrStaleAck));
  EXPECT_EQ(
      older.Text(),
      "error acknowledging message 1 for consumer w of t: it is not pending (already acknowledged or given "
      "up)");
  // A batch made up only of an outdated delivery reports it, even though the message itself is
  // acknowledged.
  EXPECT_TRUE(c->AckAll(first).Is(ErrStaleAck));
  // Other answers to it are refused as before.
  EXPECT_TRUE(c->Nak(again[0]).Is(ErrStaleAck));
  EXPECT_TRUE(c->Term(again[0]).Is(ErrStaleAck));
  // Message 2 was never handed out, as the limit of one pending message held it back. That is a
  // different error from a stale answer, so a caller can tell the two apart.
  Error never = c->Ack(2, 1);
  EXPECT_FALSE(never.ok());
  EXPECT_FALSE(never.Is(ErrStaleAck)) << never.Text();
  auto info = c->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Redeliveries, 1u);
}

// Three deliveries go unanswered, so the count stands at 3 when the broker goes down. The next one
// must be 4; a count kept only in memory would begin at 1 again.
TEST_F(AckConsumerTest, DeliveryNumbersGoOnAfterARestart) {
  PublishUpTo(1);
  auto c = Open();
  ASSERT_EQ(Numbers(Fetch(*c, 1)), (Pairs{{1, 1}}));
  ASSERT_EQ(Numbers(FetchSome(*c, 1)), (Pairs{{1, 2}}));
  ASSERT_EQ(Numbers(FetchSome(*c, 1)), (Pairs{{1, 3}}));
  c.reset();
  Reopen();
  c = Open();
  EXPECT_EQ(Numbers(FetchSome(*c, 1)), (Pairs{{1, 4}}));
}

TEST_F(AckConsumerTest, MaxAckPendingHoldsBackNewMessagesButNotRedeliveries) {
  PublishUpTo(5);
  ConsumerOptions o = Short();
  // Long enough for both messages to stay pending through the steps up to the ack, yet short
  // enough to expire within the time FetchSome allows.
  o.AckWait = 2s;
  o.MaxAckPending = 2;
  auto c = Open(o);
  std::vector<Delivery> got = Fetch(*c, 10);
  ASSERT_EQ(Numbers(got), (Pairs{{1, 1}, {2, 1}}));
  // 3, 4 and 5 are stored, but 1 and 2 fill both places and neither is due again.
  EXPECT_TRUE(Fetch(*c, 10).empty());
  // An ack makes room, and wakes a waiting fetch.
  std::thread acker([&] {
    // The pause makes it likely that the fetch is already waiting when the ack comes. If the ack
    // did not wake it, message 2 would expire after 2 s and be delivered, and the check for 3
    // alone would fail.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(c->Ack(got[0]).ok());
  });
  std::vector<Delivery> more = Fetch(*c, 10, 10s);
  acker.join();
  ASSERT_EQ(Numbers(more), (Pairs{{3, 1}}));
  // Both pending ones expire and come again; nothing new is handed out.
  std::map<int64_t, uint32_t> again;
  // 2 was handed out before 3 and expires earlier, so they may arrive in separate fetches. Had 4
  // slipped in, it would be in the map and the comparison would fail.
  while (again.size() < 2) {
    for (const Delivery& d : FetchSome(*c, 10)) again.emplace(d.Message.ID, d.Deliveries);
  }
  EXPECT_EQ(again, (std::map<int64_t, uint32_t>{{2, 2}, {3, 2}}));
}

TEST_F(AckConsumerTest, NakGivesTheMessageBackAfterItsDelayWithItsReason) {
  PublishUpTo(2);
  ConsumerOptions o = Short();
  // With an hour to answer, no deadline passes during the test, so a message that comes back does
  // so because of its nak.
  o.AckWait = 1h;
  auto c = Open(o);
  std::vector<Delivery> got = Fetch(*c, 2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(c->Nak(got[0], 0s, "db down").ok());
  ASSERT_TRUE(c->Nak(got[1], 1h, "later").ok());
  std::vector<PendingMessage> p = c->Pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Reason, "db down");
  // A message given back stays in the pending list with its reason, but no longer counts as held
  // by a client.
  EXPECT_FALSE(p[0].Held);
  EXPECT_EQ(Numbers(Fetch(*c, 10)), (Pairs{{1, 2}}));
  EXPECT_TRUE(Fetch(*c, 10).empty());
  // A nak's delay survives a restart.
  c.reset();
  Reopen();
  c = Open(o);
  // Message 1 is out on its second delivery with an hour to go, and 2 still waits out its delay.
  // If either time were lost in the restart, that message would be delivered here.
  EXPECT_TRUE(Fetch(*c, 10).empty());
  EXPECT_EQ(c->Pending()[1].Reason, "later");
}

TEST_F(AckConsumerTest, AckAllAndFetchAcknowledgesTheBatchAndHandsOutTheNext) {
  PublishUpTo(5);
  ConsumerOptions o = Short();
  o.AckWait = 1h;
  auto c = Open(o);
  std::vector<Delivery> first = Fetch(*c, 2);
  ASSERT_EQ(Numbers(first), (Pairs{{1, 1}, {2, 1}}));
  Delivery stale = first[1];
  // The made-up number is passed over without an error: 1 is acknowledged, 2 stays pending, and
  // the fetch goes on to 3 and 4.
  stale.Deliveries = 7;  // no such delivery: left alone
  std::vector<Delivery> done = {first[0], stale};
  auto next = c->AckAllAndFetch(done, 2, 0s);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(Numbers(*next), (Pairs{{3, 1}, {4, 1}}));
  // With nothing left to hand out the acks are still on disk when it returns.
  ASSERT_TRUE(c->Ack(first[1]).ok());
  // This takes message 5, the last one. It is acknowledged by the next call, whose maximum of 0
  // leaves the acks as its only work.
  std::vector<Delivery> last = Fetch(*c, 1);
  auto empty = c->AckAllAndFetch(last, 0, 0s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  c.reset();
  Reopen();
  c = Open(o);
  std::vector<int64_t> pending;
  for (const PendingMessage& p : c->Pending()) pending.push_back(p.ID);
  // 1, 2 and 5 were acknowledged through three different calls and must all be gone after the
  // restart, leaving the two that were handed out and never answered.
  EXPECT_EQ(pending, (std::vector<int64_t>{3, 4}));
}

TEST_F(AckConsumerTest, InProgressMovesTheDeadline) {
  PublishUpTo(1);
  ConsumerOptions o = Short();
  o.AckWait = 2s;
  auto c = Open(o);
  std::vector<Delivery> got = Fetch(*c, 1);
  ASSERT_EQ(got.size(), 1u);
  Time before = c->Pending()[0].Deadline;
  // Lets the clock move on, so that a deadline counted afresh from now is strictly later than the
  // old one.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c->InProgress(got[0]).ok());
  EXPECT_GT(c->Pending()[0].Deadline, before);
  // InProgress does not change the delivery number, so the delivery fetched at the start can still
  // be acknowledged.
  ASSERT_TRUE(c->Ack(got[0]).ok());
}

TEST_F(AckConsumerTest, TermAndMaxDeliverEndAMessage) {
  PublishUpTo(2);
  ConsumerOptions o = Short();
  o.MaxDeliver = 2;
  auto c = Open(o);
  std::vector<Delivery> got = Fetch(*c, 2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(c->Term(got[0]).ok());
  EXPECT_EQ(Numbers(FetchSome(*c, 10)), (Pairs{{2, 2}}));
  // Installed before the wait in which the second delivery of 2 runs out, 100 ms against a fetch
  // of 400 ms, because only lines logged while it lives are recorded.
  LogCapture logs;
  // After its second delivery 2 is not delivered again.
  EXPECT_TRUE(Fetch(*c, 10, 400ms).empty());
  auto info = c->Info();
  ASSERT_TRUE(info);
  // One was ended by Term and one by reaching MaxDeliver; both count. With nothing left open the
  // floor is one past the last message, 3.
  EXPECT_EQ(info->Terminated, 2u);
  EXPECT_EQ(info->Pending, 0);
  EXPECT_EQ(info->Floor, 3);
  EXPECT_TRUE(
      logs.Has(platform::log::Level::Warning, "consumer w of t terminates message 2 after 2 deliveries"));
}

// The value of each header of a message.
std::map<std::string, std::string> HeadersOf(const Message& m) {
  std::map<std::string, std::string> out;
  // A message may carry no header list at all, which gives an empty map. If a name occurs twice,
  // the last value stands.
  if (m.Headers) {
    for (const MessageHeader& h : *m.Headers) out[h.Name] = h.Value;
  }
  return out;
}

TEST_F(AckConsumerTest, MessagesGivenUpOnMoveToTheDeadLetterTopicOnceWithTheirOrigin) {
  PublishUpTo(2);
  ConsumerOptions o = Short();
  o.MaxDeliver = 2;
  o.DeadLetter = "dlq";
  auto c = Open(o);
  std::vector<Delivery> got = Fetch(*c, 2);
  ASSERT_EQ(got.size(), 2u);
  // 2 asks for it at once; 1 is given back twice and then given up on.
  ASSERT_TRUE(c->Term(got[1], true).ok());
  ASSERT_TRUE(c->Nak(got[0], 0s, "first try").ok());
  std::vector<Delivery> again = Fetch(*c, 2);
  ASSERT_EQ(Numbers(again), (Pairs{{1, 2}}));
  // This is the second of two allowed deliveries, so the nak ends the message instead of giving it
  // back. Its reason, not that of the first nak, goes into the dead letter.
  ASSERT_TRUE(c->Nak(again[0], 0s, "db down").ok());
  EXPECT_TRUE(Fetch(*c, 2).empty());
  auto info = c->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->DeadLettered, 2u);
  EXPECT_EQ(info->Pending, 0);
  // Given up on is not acknowledged: an ack that repeats the last delivery is refused here,
  // whereas after a real ack it would succeed.
  EXPECT_TRUE(c->Ack(again[0]).Is(ErrStaleAck));

  auto dead = broker->Read(broker->NewTopic("dlq"), 1, 10);
  ASSERT_TRUE(dead) << dead.error().Text();
  ASSERT_EQ(dead->size(), 2u);
  // m2 comes first because it was moved first; the order is that of giving up, not of the original
  // IDs.
  EXPECT_EQ(*(*dead)[0].Payload, "m2");
  // Message 2 was ended on its first delivery without a nak, so there is no reason header.
  EXPECT_EQ(HeadersOf((*dead)[0]), (std::map<std::string, std::string>{{"vantor-origin-topic", "t"},
                                                                       {"vantor-origin-id", "2"},
                                                                       {"vantor-origin-consumer", "w"},
                                                                       {"vantor-deliveries", "1"}}));
  EXPECT_EQ(*(*dead)[1].Payload, "m1");
  EXPECT_EQ(HeadersOf((*dead)[1]), (std::map<std::string, std::string>{{"vantor-origin-topic", "t"},
                                                                       {"vantor-origin-id", "1"},
                                                                       {"vantor-origin-consumer", "w"},
                                                                       {"vantor-deliveries", "2"},
                                                                       {"vantor-nak-reason", "db down"}}));
  // Bad dead-letter topics are refused.
  ConsumerOptions own = o;
  // Neither the consumer's own topic nor a name with a slash will do. The consumers get unused
  // names, so that the refusal cannot come from the existing w.
  own.DeadLetter = "t";
  EXPECT_FALSE(broker->AckConsumer(topic, "x", own));
  own.DeadLetter = "a/b";
  EXPECT_FALSE(broker->AckConsumer(topic, "y", own));
}

// A restart between the record that a move began and the one that it ended:
// the dead letter is stored once whether or not it was stored before.
TEST_F(AckConsumerTest, AMoveARestartInterruptedEndsWithOneDeadLetter) {
  for (bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before);
    (void)broker->DeleteTopic("dlq");  // the first pass has none yet
    PublishUpTo(1);
    ConsumerOptions o = Short();
    o.DeadLetter = "dlq";
    auto c = Open(o);
    ASSERT_TRUE(c->Seek(1).ok());
    ASSERT_EQ(Fetch(*c, 1).size(), 1u);
    c.reset();
    if (stored_before) {
      TopicPtr dlq = broker->NewTopic("dlq");
      Message m = broker->NewMessage(dlq, "m1");
      // A dead letter as an earlier run would have stored it. These three origin headers must be
      // enough to recognise it, since the delivery count is left out.
      m.Headers = std::make_shared<const MessageHeaders>(MessageHeaders{
          {"vantor-origin-topic", "t"}, {"vantor-origin-id", "1"}, {"vantor-origin-consumer", "w"}});
      ASSERT_TRUE(broker->Put(m).ok());
    }
    Reopen();
    {
      std::string moving;
      // A begun move with no record of its end after it, which is how the file looks when the
      // process stops in between.
      AppendAckRecord(moving, AckRecord{AckRecord::kMoving, {{1, 0, 0}}, 0, {}});
      // The stream is a temporary, closed at the end of this statement, so the record is in the
      // file before the consumer is opened.
      std::ofstream(StatePath(), std::ios::binary | std::ios::app) << moving;
    }
    c = Open(o);
    EXPECT_TRUE(Fetch(*c, 1).empty());
    auto dead = broker->Read(broker->NewTopic("dlq"), 1, 10);
    ASSERT_TRUE(dead) << dead.error().Text();
    EXPECT_EQ(dead->size(), 1u);
    EXPECT_TRUE(c->Pending().empty());
    c.reset();
    // The next pass needs a new consumer without the finished move in its state.
    ASSERT_TRUE(broker->DeleteConsumer(topic, "w").ok());
  }
}

TEST_F(AckConsumerTest, SeekStartsOverAndRefusesAnIDPastTheEnd) {
  PublishUpTo(4);
  auto c = Open();
  std::vector<Delivery> got = Fetch(*c, 4);
  for (const Delivery& d : got) ASSERT_TRUE(c->Ack(d).ok());
  // With four messages stored, 1 to 5 are valid targets: 5 stands for the next message to be
  // published, while 6 and 0 lie outside.
  EXPECT_FALSE(c->Seek(6).ok());
  EXPECT_FALSE(c->Seek(0).ok());
  ASSERT_TRUE(c->Seek(2).ok());
  // Seeking back forgets the acks, and the delivery numbers begin at 1 again.
  EXPECT_EQ(Numbers(Fetch(*c, 10)), (Pairs{{2, 1}, {3, 1}, {4, 1}}));
  ASSERT_TRUE(c->Seek(5).ok());  // only what comes next
  EXPECT_TRUE(c->Pending().empty());
  PublishUpTo(5);
  EXPECT_EQ(Numbers(Fetch(*c, 10)), (Pairs{{5, 1}}));

  // The offset consumer seeks too, durably.
  auto off = broker->Consumer(topic, "o");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->Seek(7).ok());
  ASSERT_TRUE((*off)->Seek(3).ok());
  // The committed offset is the last message done, so a seek to 3 leaves it at 2 and the next
  // fetch starts with 3.
  EXPECT_EQ((*off)->Committed(), 2);
  auto batch = (*off)->Fetch(10, 0s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ(batch->front().ID, 3);
}

TEST_F(AckConsumerTest, ANameBelongsToOneKindAndDeleteConsumerEndsIt) {
  PublishUpTo(1);
  auto c = Open();
  auto off = broker->Consumer(topic, "w");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "consumer w of t is an acknowledging consumer");
  ConsumerOptions explicit_acks;
  explicit_acks.Ack = AckMode::kExplicit;
  // The offset consumer call refuses explicit acks even for a name nobody uses.
  EXPECT_FALSE(broker->Consumer(topic, "x", explicit_acks));
  ASSERT_TRUE(broker->Consumer(topic, "o"));
  EXPECT_FALSE(broker->AckConsumer(topic, "o"));

  // The handle c is still open while its consumer is deleted. It stays usable, but its calls now
  // report the deletion.
  ASSERT_TRUE(broker->DeleteConsumer(topic, "w").ok());
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
  auto gone = c->Fetch(1, 0s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "error fetching for consumer w of t: consumer w of t was deleted");
  EXPECT_EQ(broker->DeleteConsumer(topic, "w").Text(), "error deleting consumer w of t: no such consumer");
  ASSERT_TRUE(broker->DeleteConsumer(topic, "o").ok());
  // A new one of the name starts afresh.
  c = Open();
  std::vector<Delivery> afresh = Fetch(*c, 1);
  ASSERT_EQ(Numbers(afresh), (Pairs{{1, 1}}));
  // Acknowledged so that the next fetch has nothing to hand out. Left pending, message 1 would
  // expire after 100 ms and could be delivered before the deletion is seen.
  ASSERT_TRUE(c->Ack(afresh[0]).ok());
  // Once the topic is gone, a fetch says so, also one that waits.
  std::thread deleter([&] { EXPECT_TRUE(broker->DeleteTopic("t").ok()); });
  auto deleted = c->Fetch(1, 10s);
  deleter.join();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "error fetching for consumer w of t: topic t was deleted");
}

TEST_F(AckConsumerTest, ManyThreadsAckingEachGetTheirMessagesOnceAndTheStateStaysBounded) {
  constexpr int64_t kMessages = 60000;
  std::vector<std::string> payloads(1000, std::string(8, 'p'));
  for (int64_t i = 0; i < kMessages / 1000; ++i)
    ASSERT_TRUE(broker->PublishBatch(topic, payloads).Error.ok());
  // The default AckWait is kept on purpose: with the 100 ms of Short a slow worker could lose a
  // message to redelivery, and it would be counted twice.
  ConsumerOptions o;
  // Four workers hold at most 50 messages each, 200 in all, so the limit of 400 never holds one
  // back.
  o.MaxAckPending = 400;
  auto c = Open(o);
  // Indexed by message ID, which begins at 1, hence the extra place; slot 0 stays unused. The
  // counters are atomic because the workers share them.
  std::vector<std::atomic<int>> seen(kMessages + 1);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        auto got = c->Fetch(50, 50ms);
        ASSERT_TRUE(got) << got.error().Text();
        // All messages are published before the workers start, so a fetch that stays empty for 50
        // ms means there is nothing left for this worker.
        if (got->empty()) return;
        for (const Delivery& d : *got) seen[d.Message.ID].fetch_add(1);
        ASSERT_TRUE(c->AckAll(*got).ok());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (int64_t id = 1; id <= kMessages; ++id) ASSERT_EQ(seen[id].load(), 1) << id;
  auto info = c->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Floor, kMessages + 1);
  EXPECT_EQ(info->LagMessages, 0);
  // The file was compacted on the way: never much more than the 1 MiB of
  // changes a snapshot allows.
  EXPECT_LT(std::filesystem::file_size(StatePath()), (size_t{1} << 20) + (64 << 10));
  c.reset();
  Reopen();
  c = Open();
  EXPECT_TRUE(Fetch(*c, 10).empty());
}

TEST(AckConsumerMetricsTest, GaugesByTopicAndConsumerFollowTheConsumers) {
  testing::TempDir dir;
  // Declared before the broker so that it outlives it, and so that it can be gathered once more
  // after Close.
  platform::metrics::Registry registry;
  auto broker = MustOpen({testing::At(dir.path()), testing::WithMetrics()}, {.Registry = &registry});
  ASSERT_TRUE(broker);
  TopicPtr topic = broker->NewTopic("t");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(broker->Publish(topic, "x"));
  auto c = broker->AckConsumer(topic, "w");
  ASSERT_TRUE(c);
  auto got = (*c)->Fetch(2, 0s);
  ASSERT_TRUE(got);
  ASSERT_TRUE((*c)->Ack((*got)[0]).ok());
  std::map<std::string, double> values;
  for (const platform::metrics::Family& f : registry.Gather()) {
    // rfind with position 0 tests for the prefix. The skipped family is left out of the checks on
    // labels and series.
    if (f.name.rfind("vantor_consumer_", 0) != 0 || f.name == "vantor_consumer_skipped") continue;
    ASSERT_EQ(f.label_names, (std::vector<std::string>{"topic", "consumer"}));
    ASSERT_EQ(f.series.size(), 1u) << f.name;
    EXPECT_EQ(f.series[0].label_values, (std::vector<std::string>{"t", "w"}));
    values[f.name] = f.series[0].value;
  }
  // Three messages, two fetched, one acknowledged: 2 is pending, and the lag of two is that one
  // plus 3, which was never fetched.
  EXPECT_EQ(values["vantor_consumer_pending"], 1);
  EXPECT_EQ(values["vantor_consumer_lag_messages"], 2);
  EXPECT_GE(values["vantor_consumer_lag_seconds"], 0);
  // Looked up with count, because operator[] would add a missing name with the value 0 and hide
  // that the gauge is absent.
  EXPECT_EQ(values.count("vantor_consumer_redeliveries"), 1u);
  EXPECT_EQ(values.count("vantor_consumer_dead_lettered"), 1u);
  broker->Close();
  for (const platform::metrics::Family& f : registry.Gather()) EXPECT_NE(f.name, "vantor_consumer_pending");
}

// Each way a state file can be damaged: refused naming the file, or, when
// asked, started afresh at the first kept message with a warning.
TEST_F(AckConsumerTest, ADamagedStateFileIsRefusedOrRestartedAsAsked) {
  PublishUpTo(3);
  ConsumerOptions expired;
  expired.AckWait = 1ns;  // so that 2 is due at once when read back
  auto c = Open(expired);
  ASSERT_EQ(Fetch(*c, 2).size(), 2u);
  // The saved state now has 1 acknowledged, 2 pending on its first delivery and 3 untouched. The
  // cases below build on this.
  ASSERT_TRUE(c->Ack(1, 1).ok());
  c.reset();
  Reopen();
  std::ifstream in(StatePath(), std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), kAckStateMagic.size() + 8);
  // Builds the record of a first delivery with a valid checksum, so that where it is refused, the
  // reason is its content: message 9 is not stored, and 1 is already finished.
  auto deliver = [](int64_t id) {
    std::string out;
    AppendAckRecord(out, AckRecord{AckRecord::kDeliver, {{id, 1, 0}}, 0, {}});
    return out;
  };
  // One bit is changed in the record after the good bytes. The case that uses it puts an intact
  // record behind, so that the damage is not at the end, where it could pass for a torn last
  // write.
  std::string flipped = good + deliver(3);
  flipped[good.size() + 10] ^= 1;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string why;
  };
  std::vector<Case> cases = {
      {"foreign", [](const std::string& p) { std::ofstream(p) << "hello"; }, "not a consumer state file"},
      {"bad snapshot",
       [&](const std::string& p) {
         std::string b = good;
         b[kAckStateMagic.size() + 9] ^= 1;
         std::ofstream(p, std::ios::binary) << b;
       },
       "the snapshot is cut short or checks wrong"},
      {"damaged middle",
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << flipped + deliver(3); },
       "the record at byte " + std::to_string(good.size()) + " checks wrong"},
      {"past the end", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << good + deliver(9); },
       "the record at byte " + std::to_string(good.size()) + ": a delivery of the unstored message 9"},
      {"out of turn", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << good + deliver(1); },
       "the record at byte " + std::to_string(good.size()) + ": a delivery out of turn of message 1"},
      {"not regular",
       [&](const std::string& p) {
         // mkfifo fails if the name exists, so the regular file goes first. A plain blocking open
         // of a pipe for reading would wait for a writer and hang the test.
         std::filesystem::remove(p);
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       "open " + StatePath() + ": not a regular file (a named pipe)"},
      {"too large", [&](const std::string& p) { std::filesystem::resize_file(p, kMaxAckStateBytes + 1); },
       "larger than 67108864 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from the same good bytes in a new regular file, whatever the one before
    // left there.
    std::filesystem::remove(StatePath());
    std::ofstream(StatePath(), std::ios::binary) << good;
    k.damage(StatePath());
    // A refusal must leave the damaged file as it is, for the second open below has to meet the
    // same damage.
    auto refused = broker->AckConsumer(topic, "w", Short());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "damaged consumer state " + StatePath() + ": " + k.why);

    LogCapture logs;
    ConsumerOptions o = Short();
    o.StartAtFirstIfDamaged = true;
    auto fresh = broker->AckConsumer(topic, "w", o);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    EXPECT_EQ(logs.Count(platform::log::Level::Warning), 1);
    // Starting afresh loses the ack of 1 and the delivery count of 2, so all three come as first
    // deliveries.
    EXPECT_EQ(Numbers(Fetch(**fresh, 10)), (Pairs{{1, 1}, {2, 1}, {3, 1}}));
    ASSERT_TRUE(broker->DeleteConsumer(topic, "w").ok());
  }

  // A torn last write is what a crash leaves: it is left out with a warning.
  std::string torn = good + deliver(3);
  // Three bytes short and with nothing after it, the record is incomplete at the very end of the
  // file. The delivery it held is not counted, so 3 still comes as number 1.
  torn.resize(torn.size() - 3);
  std::ofstream(StatePath(), std::ios::binary | std::ios::trunc) << torn;
  LogCapture logs;
  c = Open();
  EXPECT_EQ(logs.Count(platform::log::Level::Warning), 1);
  // 2 is pending (long expired), 3 new.
  EXPECT_EQ(Numbers(Fetch(*c, 10)), (Pairs{{2, 2}, {3, 1}}));
}

}  // namespace
}  // namespace vantor
