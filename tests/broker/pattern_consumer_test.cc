// Durable consumers over a pattern: positions per topic that survive a
// restart, topics joining and leaving, the state file and its checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "broker/broker.h"
#include "broker/pattern_ack_state.h"
#include "broker/pattern_state.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/subjects.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own directory and a broker opened on it. Reopen closes that broker and opens
// another on the same directory, which is how the tests act out a restart; SetUp goes through the
// same path.
class PatternConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    // The old broker has to be closed before another opens the directory. With the assignment
    // alone, MustOpen would run while the old one was still alive. Tests that restart first let
    // their consumer handles go at the end of an inner block.
    broker.reset();
    broker = MustOpen({At(dir.sub(""))});
    ASSERT_NE(broker, nullptr);
  }
  void Pub(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(broker->Publish(broker->NewTopic(topic), payload).has_value());
  }
  std::shared_ptr<PatternConsumer> Open(const std::string& pattern = "orders.*",
                                        const std::string& name = "c") {
    // ASSERT cannot be used in a function that returns a value, so a failed open is recorded with
    // EXPECT and null goes back to the caller. The streamed error text is evaluated only when the
    // check fails.
    auto c = OpenPatternConsumer(*broker, pattern, name);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
  // Fetches until `n` messages came (or a fetch finds none), as
  // "topic:payload".
  static std::vector<std::string> Take(PatternConsumer& c, size_t n,
                                       std::vector<Message>* fetched = nullptr) {
    std::vector<std::string> out;
    while (out.size() < n) {
      // A fetch may bring fewer messages than asked for, hence the loop. Asking only for the rest
      // keeps a message beyond n from being taken here unnoticed and then missed by a later check.
      auto batch = c.Fetch(n - out.size(), 5s);
      EXPECT_TRUE(batch.has_value()) << batch.error().Text();
      // An empty batch after the 5 s wait ends the loop, so a missing message shows up as a short
      // list in the caller's comparison instead of a hang.
      if (!batch || batch->empty()) break;
      for (const Message& m : *batch) {
        out.push_back(m.Topic->Name + ":" + *m.Payload);
        if (fetched) fetched->push_back(m);
      }
    }
    // The order between topics is not fixed, so the texts are sorted before they are compared.
    // `fetched` keeps the order of arrival, so its entries need not line up with the returned
    // strings.
    std::sort(out.begin(), out.end());
    return out;
  }
  static void ExpectNothingMore(PatternConsumer& c) {
    // The wait is short because every passing call sits through all of it. The front of the batch
    // is read only when the check below fails, and then the batch is not empty.
    auto more = c.Fetch(10, 20ms);
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    EXPECT_TRUE(more->empty()) << more->front().Topic->Name << "#" << more->front().ID;
  }

  // Declared before the broker so that it is destroyed after it: members go in reverse order, and
  // the broker still has its directory while it closes.
  TempDir dir;
  std::unique_ptr<Vantor> broker;
};

TEST_F(PatternConsumerTest, ResumesEachTopicAfterItsCommittedPositionAcrossARestart) {
  Pub("orders.eu", "e1");
  Pub("orders.eu", "e2");
  Pub("orders.us", "u1");
  // Does not match "orders.*", so it must not turn up in any of the fetches below.
  Pub("other", "x");
  {
    auto c = Open();
    std::vector<Message> got;
    EXPECT_EQ(Take(*c, 3, &got), (std::vector<std::string>{"orders.eu:e1", "orders.eu:e2", "orders.us:u1"}));
    // A topic created while it reads joins from its first message.
    Pub("orders.new", "n1");
    Pub("orders.eu", "e3");
    EXPECT_EQ(Take(*c, 2), (std::vector<std::string>{"orders.eu:e3", "orders.new:n1"}));
    ExpectNothingMore(*c);
    // Only e1 and u1 are committed: e2, e3 and n1 come again.
    std::vector<Message> done;
    for (const Message& m : got) {
      // Leaves e1 and u1. Since e2 has the higher ID in orders.eu, committing it would move that
      // topic's position to 2 and the restart would no longer bring it back.
      if (*m.Payload != "e2") done.push_back(m);
    }
    ASSERT_TRUE(c->Commit(done).ok());
    // orders.new has been read but nothing of it committed, so it has no entry here; after the
    // restart it starts again from n1.
    EXPECT_EQ(c->Committed(), (std::map<std::string, int64_t>{{"orders.eu", 1}, {"orders.us", 1}}));
    // The same object while the broker is open.
    EXPECT_EQ(Open().get(), c.get());
  }
  Reopen();
  // The state file sits directly in LogPath, and the restore took no topic
  // from it.
  std::ifstream state(dir.sub(">.c.pconsumer"));
  EXPECT_TRUE(state.good());
  // The file's name begins with ">", so a restore that mistook it for a topic's file would show up
  // as a topic with ">" in its name.
  for (const TopicPtr& t : broker->Topics()) EXPECT_EQ(t->Name.find('>'), std::string::npos) << t->Name;
  auto c = Open();
  EXPECT_EQ(c->Committed(), (std::map<std::string, int64_t>{{"orders.eu", 1}, {"orders.us", 1}}));
  // orders.eu goes on after position 1, which gives e2 and e3; orders.us has nothing after its
  // position 1; orders.new has no position and starts at its first message.
  EXPECT_EQ(Take(*c, 3), (std::vector<std::string>{"orders.eu:e2", "orders.eu:e3", "orders.new:n1"}));
  ExpectNothingMore(*c);
}

TEST_F(PatternConsumerTest, RefusalsSayWhy) {
  Pub("orders.eu", "e1");
  auto c = Open();
  auto batch = c->Fetch(10, 1s);
  ASSERT_TRUE(batch.has_value() && batch->size() == 1);
  ConsumerOptions ack;
  ack.Ack = AckMode::kExplicit;
  // Made for a matching topic but never published or fetched. Committed below together with the
  // genuine message of the batch, it shows that one bad message refuses the whole commit.
  Message foreign = broker->NewMessage(broker->NewTopic("orders.eu"), "not handed out");
  // The calls run while the table is built, from top to bottom; the loop afterwards only compares
  // texts. The 240-byte name is one byte over the longest that is allowed.
  const std::vector<std::tuple<std::string, Error>> cases = {
      {"pattern consumer \"c\" follows \"orders.*\", not \"orders.>\"",
       OpenPatternConsumer(*broker, "orders.>", "c").error()},
      {"invalid pattern \"orders..x\": an empty token",
       OpenPatternConsumer(*broker, "orders..x", "d").error()},
      {"invalid consumer name \"a/b\": the name contains \"/\"",
       OpenPatternConsumer(*broker, "orders.*", "a/b").error()},
      {"invalid consumer name \"" + std::string(240, 'n') + "\": the name is longer than 239 bytes",
       OpenPatternConsumer(*broker, "orders.*", std::string(240, 'n')).error()},
      {"pattern consumer \"k\": the acknowledging kind opens with OpenPatternAckConsumer",
       OpenPatternConsumer(*broker, "orders.*", "k", ack).error()},
      {"error committing pattern consumer c: message \"orders.eu\"#2 was not handed out by this consumer",
       c->Commit({(*batch)[0], foreign})},
      {"error deleting pattern consumer \"nobody\": no such consumer",
       DeletePatternConsumer(*broker, "nobody")},
  };
  for (const auto& [want, got] : cases) EXPECT_EQ(got.Text(), want);
  // The refused commit moved nothing.
  EXPECT_TRUE(c->Committed().empty());
}

TEST_F(PatternConsumerTest, ADeletedTopicLeavesWithOneWarningAndAReplacedOneIsReadAfresh) {
  Pub("jobs.a", "a1");
  Pub("jobs.b", "b1");
  Pub("jobs.c", "c1");
  {
    auto c = Open("jobs.*");
    std::vector<Message> got;
    ASSERT_EQ(Take(*c, 3, &got).size(), 3u);
    ASSERT_TRUE(c->Commit(got).ok());
    // Starts before the deletion, so the warning is counted whether the deletion itself or a later
    // fetch brings it out.
    LogCapture log;
    ASSERT_TRUE(broker->DeleteTopic("jobs.a").ok());
    Pub("jobs.b", "b2");
    EXPECT_EQ(Take(*c, 1), std::vector<std::string>{"jobs.b:b2"});
    ExpectNothingMore(*c);
    int warned = 0;
    // Each comparison adds 0 or 1. Two fetches run after the deletion, so a consumer that warned
    // on every fetch would be counted more than once.
    for (const auto& [level, line] : log.lines()) warned += line.find("\"jobs.a\" left") != std::string::npos;
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(c->Committed().count("jobs.a"), 0u);
  }
  // Closed: jobs.c is deleted and made again, with as many messages.
  Reopen();
  ASSERT_TRUE(broker->DeleteTopic("jobs.c").ok());
  // The new topic's only message has ID 1, the very position committed in the old jobs.c. Had the
  // consumer gone by the number alone, it would take c-again as already read and skip it.
  Pub("jobs.c", "c-again");
  // Capturing starts before the open, so the warning counts whether it comes from the open or from
  // the first fetch.
  LogCapture log;
  auto c = Open("jobs.*");
  // b2 was fetched before the restart but never committed, so it comes again beside the new jobs.c
  // message.
  EXPECT_EQ(Take(*c, 2), (std::vector<std::string>{"jobs.b:b2", "jobs.c:c-again"}));
  int warned = 0;
  for (const auto& [level, line] : log.lines())
    warned += line.find("drops its position 1 in \"jobs.c\"") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(PatternConsumerTest, ItsPositionsAreWhatRetentionIsToSpare) {
  Pub("orders.eu", "e1");
  Pub("orders.eu", "e2");
  Pub("orders.us", "u1");
  Broker& b = BrokerOf(*broker);
  // No value means that no pattern consumer holds the topic back, which is different from a hold
  // at its first message.
  EXPECT_EQ(b.PatternConsumersHold("orders.eu"), std::nullopt);
  auto c = Open();
  // Which topic the single message comes from is not fixed, so the test takes the committed
  // topic's name from the message and works out the other one.
  auto first = c->Fetch(1, 1s);
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  ASSERT_TRUE(c->Commit(*first).ok());
  const std::string committed = (*first)[0].Topic->Name;
  const std::string other = committed == "orders.eu" ? "orders.us" : "orders.eu";
  // The hold is the first ID the consumer still needs, one past the committed position: message 1
  // is committed, so 2. The other topic has no commit and is held from 1.
  EXPECT_EQ(b.PatternConsumersHold(committed), 2);
  EXPECT_EQ(b.PatternConsumersHold(other), 1);
  EXPECT_EQ(b.PatternConsumersHold("elsewhere"), std::nullopt);
  // The handle `c` is still held here. Deletion lifts the holds and removes the state file at
  // once, and the surviving handle answers with an error instead of reading on.
  ASSERT_TRUE(DeletePatternConsumer(*broker, "c").ok());
  EXPECT_EQ(b.PatternConsumersHold(committed), std::nullopt);
  auto after = c->Fetch(1, 1s);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "pattern consumer \"c\" was deleted");
  EXPECT_FALSE(std::ifstream(dir.sub(">.c.pconsumer")).good());
}

TEST_F(PatternConsumerTest, ADamagedStateIsAnErrorUnlessAskedToStartAfresh) {
  Pub("orders.eu", "e1");
  {
    // Written before the consumer is first opened, so the open finds it as existing state. Binary
    // mode keeps the newline of the first line as a single byte on every platform.
    std::ofstream f(dir.sub(">.c.pconsumer"), std::ios::binary);
    // The first line is right, so the file is recognised as this kind of state; the two bytes
    // after it are too few for the record's header, which takes 8.
    f << "vantor-pattern-consumer 1\nxx";
  }
  auto bad = OpenPatternConsumer(*broker, "orders.*", "c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "damaged pattern consumer state " + dir.sub(">.c.pconsumer") +
                                    ": the record's header is cut short");
  ConsumerOptions fresh;
  fresh.StartAtFirstIfDamaged = true;
  // The same damaged file is still in place; only the option differs. No position can be read from
  // it, so the topic is read from its first message.
  auto c = OpenPatternConsumer(*broker, "orders.*", "c", fresh);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(Take(**c, 1), std::vector<std::string>{"orders.eu:e1"});
}

// The state file's checks, each on an otherwise good file.
TEST(PatternState, RoundTripsAndRefusesWhatIsWrong) {
  PatternState good;
  good.pattern = "orders.>";
  // The second number of a position may be negative and must come back unchanged, which the
  // comparison of the whole state below covers.
  good.positions = {{"orders.eu", {5, 1234}}, {"orders.us.west", {1, -7}}};
  std::string bytes = EncodePatternState(good);
  auto back = ParsePatternState(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, good);

  // Encoding does not check what it is given. A wrong state can thus be written with a matching
  // length and checksum, which lets the parser get as far as the check on its contents.
  auto reencode = [](const PatternState& s) { return EncodePatternState(s); };
  PatternState unmatched = good;
  unmatched.positions.emplace("other", PatternPosition{1, 0});
  PatternState zero = good;
  zero.positions["orders.eu"].id = 0;
  PatternState badpattern = good;
  // The topics do not match this pattern either, yet the expected text is about the pattern: it is
  // checked before the positions.
  badpattern.pattern = "a.>.b";
  std::string flipped = bytes;
  // Changes one bit of the last byte and leaves the length right, so only the checksum can tell.
  flipped.back() ^= 1;
  // The first line takes 26 bytes and the record's header 8, so the record starts at byte 34.
  // Cutting at 30 leaves half of that header. With one byte appended, the file has size - 33 bytes
  // after the header where the record says size - 34.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vantor-consumer 1 5 00000000\n", "not a pattern consumer state file"},
      {bytes.substr(0, 30), "the record's header is cut short"},
      {bytes + "x", "the record holds " + std::to_string(bytes.size() - 34) + " bytes, the file " +
                        std::to_string(bytes.size() - 33) + " after its header"},
      {flipped, "the record's checksum does not match"},
      {reencode(unmatched), "topic other does not match the pattern"},
      {reencode(zero), "the position in orders.eu is not an ID"},
      {reencode(badpattern), "invalid pattern \"a.>.b\": \">\" not as the last token"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParsePatternState(in);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// The acknowledging kind over a pattern.
class PatternAckTest : public PatternConsumerTest {
 protected:
  std::shared_ptr<PatternAckConsumer> OpenAck(ConsumerOptions o = {}, const std::string& pattern = "orders.*",
                                              const std::string& name = "w") {
    auto c = OpenPatternAckConsumer(*broker, pattern, name, o);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
  // Fetches until `n` deliveries came (each fetch waiting up to 5 s), as
  // "topic#id/delivery", sorted.
  static std::vector<std::string> Deliver(PatternAckConsumer& c, size_t n,
                                          std::vector<Delivery>* got = nullptr) {
    std::vector<std::string> out;
    while (out.size() < n) {
      // Asks only for what is still missing, so no delivery beyond n is handed out. A stray one
      // would become pending and change its number without the test seeing it.
      auto batch = c.Fetch(n - out.size(), 5s);
      EXPECT_TRUE(batch.has_value()) << batch.error().Text();
      if (!batch || batch->empty()) break;
      for (const Delivery& d : *batch) {
        out.push_back(d.Message.Topic->Name + "#" + std::to_string(d.Message.ID) + "/" +
                      std::to_string(d.Deliveries));
        if (got) got->push_back(d);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static void ExpectNoDelivery(PatternAckConsumer& c) {
    // An empty result does not mean that everything is acknowledged: messages that are pending and
    // not yet due, or kept back by the pending limit, do not show here either.
    auto more = c.Fetch(10, 20ms);
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    EXPECT_TRUE(more->empty()) << more->front().Message.Topic->Name << "#" << more->front().Message.ID;
  }
};

// Acks, naks and stale answers over several topics, and where a restart
// finds them: acknowledged messages never again, pending ones with their
// delivery numbers going on.
TEST_F(PatternAckTest, AnswersAndARestart) {
  Pub("orders.eu", "e1");
  Pub("orders.eu", "e2");
  Pub("orders.us", "u1");
  Pub("other", "x");
  ConsumerOptions o;
  o.AckWait = std::chrono::hours(1);  // nothing comes again by its deadline here
  {
    auto c = OpenAck(o);
    std::vector<Delivery> got;
    EXPECT_EQ(Deliver(*c, 3, &got),
              (std::vector<std::string>{"orders.eu#1/1", "orders.eu#2/1", "orders.us#1/1"}));
    // Returns a copy of the recorded delivery with its number as of the first fetch. It must be
    // asked only for a message in `got`, since the result of the search is dereferenced unchecked.
    auto find = [&](const std::string& topic, int64_t id) {
      return *std::find_if(got.begin(), got.end(), [&](const Delivery& d) {
        return d.Message.Topic->Name == topic && d.Message.ID == id;
      });
    };
    EXPECT_EQ(*find("orders.eu", 2).Message.Payload, "e2");
    EXPECT_EQ(*find("orders.us", 1).Message.Payload, "u1");
    ASSERT_TRUE(c->Ack(find("orders.eu", 1)).ok());
    ASSERT_TRUE(c->Nak(find("orders.us", 1), 0ms, "busy").ok());
    // Given back at once: the next fetch has it, as its second delivery.
    EXPECT_EQ(Deliver(*c, 1), std::vector<std::string>{"orders.us#1/2"});
    // The calls run in order while the table is built. The recorded delivery of orders.us#1 is
    // number 1, but the nak and the fetch above moved the message to 2, so its answer comes too
    // late.
    const std::vector<std::tuple<std::string, Error>> refusals = {
        {"error acknowledging message \"orders.us\"#1 for pattern consumer \"w\": delivery 1 is no longer "
         "current: "
         "the message is on delivery 2",
         c->Ack(find("orders.us", 1))},
        {"error acknowledging message \"orders.eu\"#1 for pattern consumer \"w\": it is not pending (already "
         "acknowledged or given up)",
         c->Ack("orders.eu", 1)},
        {"error extending message \"orders.eu\"#9 for pattern consumer \"w\": it was never delivered",
         c->InProgress("orders.eu", 9)},
        {"error giving back message \"nowhere\"#1 for pattern consumer \"w\": it was never delivered",
         c->Nak("nowhere", 1, 0)},
    };
    for (const auto& [want, err] : refusals) EXPECT_EQ(err.Text(), want);
    EXPECT_TRUE(std::get<1>(refusals[0]).Is(ErrStaleAck));
    EXPECT_TRUE(std::get<1>(refusals[1]).Is(ErrStaleAck));
    // Names the current delivery, 2, and is accepted, where the answer for delivery 1 was refused.
    EXPECT_TRUE(c->InProgress("orders.us", 1, 2).ok());
    // A topic created later joins from its first message.
    Pub("orders.new", "n1");
    EXPECT_EQ(Deliver(*c, 1), std::vector<std::string>{"orders.new#1/1"});
    ASSERT_TRUE(c->Ack("orders.new", 1).ok());
    ExpectNoDelivery(*c);
    auto pending = c->Pending();
    // orders.eu#2 was never answered and orders.us#1 is on its second delivery. The size is
    // checked first because operator[] on this local map would add an empty entry for a missing
    // topic.
    ASSERT_EQ(pending.size(), 2u);
    // The reason given with the nak stays with the message through its next delivery.
    EXPECT_EQ(pending["orders.us"].front().Reason, "busy");
    EXPECT_EQ(pending["orders.us"].front().Deliveries, 2u);
  }
  Reopen();
  auto c = OpenAck(o);
  auto pending = c->Pending();
  EXPECT_EQ(pending.count("orders.new"), 0u);
  ASSERT_EQ(pending["orders.eu"].size(), 1u);
  EXPECT_EQ(pending["orders.eu"].front().ID, 2);
  // Still held until their deadlines; given back, they come again with
  // their numbers going on, and nothing else does.
  ExpectNoDelivery(*c);
  // The arguments are topic, ID, current delivery number and delay. The numbers come from before
  // the restart: orders.eu#2 was on 1 and orders.us#1 on 2, so they come next as 2 and 3.
  ASSERT_TRUE(c->Nak("orders.eu", 2, 1, 0ms).ok());
  ASSERT_TRUE(c->Nak("orders.us", 1, 2, 0ms).ok());
  EXPECT_EQ(Deliver(*c, 2), (std::vector<std::string>{"orders.eu#2/2", "orders.us#1/3"}));
  ExpectNoDelivery(*c);
}

// A delivery left unanswered goes again once AckWait has passed.
TEST_F(PatternAckTest, AnUnansweredDeliveryGoesAgainAfterAckWait) {
  Pub("orders.eu", "e1");
  Pub("orders.us", "u1");
  ConsumerOptions o;
  // Far below the 5 s that a fetch in Deliver waits, so the second call sits through the deadlines
  // and gets both messages again, now as delivery 2.
  o.AckWait = 100ms;
  auto c = OpenAck(o);
  EXPECT_EQ(Deliver(*c, 2), (std::vector<std::string>{"orders.eu#1/1", "orders.us#1/1"}));
  EXPECT_EQ(Deliver(*c, 2), (std::vector<std::string>{"orders.eu#1/2", "orders.us#1/2"}));
}

// MaxAckPending holds all the pattern's topics together; an answer that
// frees room wakes a waiting fetch.
TEST_F(PatternAckTest, MaxAckPendingCountsEveryTopic) {
  Pub("orders.a", "a");
  Pub("orders.b", "b");
  Pub("orders.c", "c");
  ConsumerOptions o;
  o.MaxAckPending = 2;
  auto c = OpenAck(o);
  std::vector<Delivery> got;
  ASSERT_EQ(Deliver(*c, 2, &got).size(), 2u);
  // The third topic has nothing pending itself; the message is kept back because the two others
  // already fill the limit of 2.
  ExpectNoDelivery(*c);
  // Needs some value before the thread assigns to it. Only the fetcher writes it, and it is read
  // after the join, so no lock is needed.
  Result<std::vector<Delivery>> waited = std::vector<Delivery>();
  // Either order of the two threads passes: if the ack comes first, the fetch finds room straight
  // away; otherwise the ack has to wake it well before its 30 s are over.
  std::thread fetcher([&] { waited = c->Fetch(10, 30s); });
  // The fetch waits (it cannot take the third); the ack lets it.
  ASSERT_TRUE(c->Ack(got[0]).ok());
  fetcher.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  // Ten were asked for, but the ack freed one place and one message was left.
  ASSERT_EQ(waited->size(), 1u);
  std::set<std::string> topics = {got[0].Message.Topic->Name, got[1].Message.Topic->Name,
                                  waited->front().Message.Topic->Name};
  EXPECT_EQ(topics, (std::set<std::string>{"orders.a", "orders.b", "orders.c"}));
}

// After MaxDeliver deliveries a message moves to the dead-letter topic
// (named as coming from this pattern consumer), or is terminated without
// one; Term can move it at once.
TEST_F(PatternAckTest, MaxDeliverAndDeadLetters) {
  Pub("orders.a", "a1");
  Pub("orders.b", "b1");
  ConsumerOptions o;
  o.MaxDeliver = 2;
  o.DeadLetter = "dlq";
  auto c = OpenAck(o);
  std::vector<Delivery> got;
  ASSERT_EQ(Deliver(*c, 2, &got).size(), 2u);
  // The arrival order between the topics is not fixed, so the two deliveries are picked out by
  // topic name.
  const Delivery& a = got[0].Message.Topic->Name == "orders.a" ? got[0] : got[1];
  const Delivery& b = got[0].Message.Topic->Name == "orders.a" ? got[1] : got[0];
  ASSERT_TRUE(c->Term(b, /*to_dead_letter=*/true).ok());
  ASSERT_TRUE(c->Nak(a, 0ms, "bad").ok());
  // The second delivery is the last that MaxDeliver = 2 allows.
  EXPECT_EQ(Deliver(*c, 1), std::vector<std::string>{"orders.a#1/2"});
  ASSERT_TRUE(c->Nak("orders.a", 1, 2, 0ms, "still bad").ok());
  // Its third turn moves it instead.
  ExpectNoDelivery(*c);
  EXPECT_TRUE(c->Pending().empty());
  // "dlq" does not match "orders.*", so the consumer does not read its own dead letters back; the
  // broker reads the topic directly, up to 10 messages from ID 1.
  auto dead = broker->Read(broker->NewTopic("dlq"), 1, 10);
  ASSERT_TRUE(dead.has_value()) << dead.error().Text();
  ASSERT_EQ(dead->size(), 2u);
  std::vector<std::string> origins;
  for (const Message& m : *dead) {
    std::map<std::string, std::string> h;
    for (const MessageHeader& x : *m.Headers) h[x.Name] = x.Value;
    origins.push_back(h["vantor-origin-topic"] + "#" + h["vantor-origin-id"] + " " +
                      h["vantor-origin-consumer"] + " " + h["vantor-deliveries"] + " " + *m.Payload);
  }
  // In the order they were moved: b1 by Term after one delivery, then a1 once its two were used
  // up. The headers keep the original topic, ID and consumer, and the payload is unchanged.
  EXPECT_EQ(origins, (std::vector<std::string>{"orders.b#1 pattern/w 1 b1", "orders.a#1 pattern/w 2 a1"}));

  // Without a dead-letter topic the message is terminated, with a warning.
  ConsumerOptions plain;
  plain.MaxDeliver = 1;
  // Another name has its own state, so both messages are delivered to it afresh although "w" is
  // done with them.
  auto t = OpenAck(plain, "orders.*", "t");
  ASSERT_EQ(Deliver(*t, 2).size(), 2u);
  ASSERT_TRUE(t->Nak("orders.a", 1, 1, 0ms).ok());
  // Starts after the nak: the message is terminated when its next turn comes, not by the nak
  // itself.
  LogCapture log;
  ExpectNoDelivery(*t);
  int warned = 0;
  for (const auto& [level, line] : log.lines())
    warned += line.find("terminates message 1 of \"orders.a\" after 1 deliveries") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(PatternAckTest, RefusalsSayWhy) {
  Pub("orders.eu", "e1");
  // The handles are dropped at once, yet the names stay taken: the refusals below still know the
  // kind and the pattern of each.
  ASSERT_NE(Open("orders.*", "offset"), nullptr);
  ASSERT_NE(OpenAck({}, "orders.*", "acking"), nullptr);
  ConsumerOptions zero;
  zero.AckWait = 0s;
  ConsumerOptions self;
  // Matches "orders.*", so the consumer would be handed its own dead letters as new messages.
  self.DeadLetter = "orders.dead";
  ConsumerOptions ack;
  ack.Ack = AckMode::kExplicit;
  const std::vector<std::tuple<std::string, Error>> cases = {
      {"pattern consumer \"offset\" is of the offset kind",
       OpenPatternAckConsumer(*broker, "orders.*", "offset").error()},
      {"pattern consumer \"acking\" is of the acknowledging kind",
       OpenPatternConsumer(*broker, "orders.*", "acking").error()},
      {"pattern consumer \"acking\" follows \"orders.*\", not \"orders.>\"",
       OpenPatternAckConsumer(*broker, "orders.>", "acking").error()},
      {"error opening pattern consumer \"z\": ack_wait must be positive",
       OpenPatternAckConsumer(*broker, "orders.*", "z", zero).error()},
      {"pattern consumer \"d\" cannot have a dead-letter topic its pattern matches",
       OpenPatternAckConsumer(*broker, "orders.*", "d", self).error()},
      {"pattern consumer \"k\": the acknowledging kind opens with OpenPatternAckConsumer",
       OpenPatternConsumer(*broker, "orders.*", "k", ack).error()},
  };
  for (const auto& [want, got] : cases) EXPECT_EQ(got.Text(), want);
  // Both kinds go by name through the same deletion.
  auto acking = OpenAck({}, "orders.*", "acking");
  // Deletes by name without being told the kind, and removes the file of the acknowledging kind.
  // The handle taken just before still exists and reports the deletion on its next fetch.
  ASSERT_TRUE(DeletePatternConsumer(*broker, "acking").ok());
  EXPECT_FALSE(std::ifstream(dir.sub(">.acking.packq")).good());
  auto after = acking->Fetch(1, 1s);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "pattern consumer \"acking\" was deleted");
  EXPECT_EQ(DeletePatternConsumer(*broker, "acking").Text(),
            "error deleting pattern consumer \"acking\": no such consumer");
}

// A deleted topic leaves with one warning, its pending messages with it;
// across a restart too.
TEST_F(PatternAckTest, ADeletedTopicTakesItsPendingMessages) {
  Pub("jobs.a", "a1");
  Pub("jobs.b", "b1");
  {
    auto c = OpenAck({}, "jobs.*");
    ASSERT_EQ(Deliver(*c, 2).size(), 2u);
    LogCapture log;
    ASSERT_TRUE(broker->DeleteTopic("jobs.a").ok());
    Pub("jobs.b", "b2");
    // Only the new message comes: jobs.b#1 is still pending from the first fetch and not yet due.
    EXPECT_EQ(Deliver(*c, 1), std::vector<std::string>{"jobs.b#2/1"});
    int warned = 0;
    for (const auto& [level, line] : log.lines()) warned += line.find("\"jobs.a\" left") != std::string::npos;
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(c->Pending().count("jobs.a"), 0u);
    // With the topic gone its delivery record is gone too, so the answer is refused as never
    // delivered, not as already acknowledged.
    EXPECT_EQ(c->Ack("jobs.a", 1).Text(),
              "error acknowledging message \"jobs.a\"#1 for pattern consumer \"w\": it was never delivered");
  }
  Reopen();
  auto c = OpenAck({}, "jobs.*");
  auto pending = c->Pending();
  EXPECT_EQ(pending.count("jobs.a"), 0u);
  // Both deliveries of jobs.b were left unanswered and are restored as pending.
  EXPECT_EQ(pending["jobs.b"].size(), 2u);
}

TEST_F(PatternAckTest, ADamagedStateIsAnErrorUnlessAskedToStartAfresh) {
  Pub("orders.eu", "e1");
  {
    std::ofstream f(dir.sub(">.w.packq"), std::ios::binary);
    f << "vantor-pattern-acks 1\nxxxxxxxxxxxx";
  }
  auto bad = OpenPatternAckConsumer(*broker, "orders.*", "w");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "damaged pattern consumer state " + dir.sub(">.w.packq") +
                                    ": the header is cut short or checks wrong");
  ConsumerOptions fresh;
  fresh.StartAtFirstIfDamaged = true;
  auto c = OpenAck(fresh);
  EXPECT_EQ(Deliver(*c, 1), std::vector<std::string>{"orders.eu#1/1"});
}

// The state file's checks: each topic's records are an acknowledging
// consumer's, so those checks hold; the frames around them have their own.
TEST(PatternAckState, RoundTripsKeepsATornTailOutAndRefusesWhatIsWrong) {
  PatternAckState good;
  good.pattern = "orders.>";
  // The next message to hand out is 4, so 1 to 3 have been delivered; of those only 2 is still
  // pending.
  good.topics["orders.eu"].next = 4;
  good.topics["orders.eu"].pending[2] = AckPending{2, 99, false, "busy"};
  good.topics["orders.us.west"].next = 1;
  std::string bytes = EncodePatternAckSnapshot(good);
  std::string records;
  // Hands out message 4 as delivery 1, which moves `next` from 4 to 5. The acknowledgement of 2
  // appended after it leaves 4 as the only pending message.
  AppendAckRecord(records, AckRecord{AckRecord::kDeliver, {{4, 1, 7}}, 0, {}});
  AppendPatternAckRecords(bytes, "orders.eu", records);
  // The append functions add to the string they are given, so it must be emptied or the next frame
  // would repeat the earlier record.
  records.clear();
  AppendAckRecord(records, AckRecord{AckRecord::kAck, {{2, 0, 0}}, 0, {}});
  AppendPatternAckRecords(bytes, "orders.eu", records);
  AppendPatternAckDrop(bytes, "orders.us.west");
  auto back = ParsePatternAckState(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->state.pattern, "orders.>");
  // The drop frame took orders.us.west out again, although the snapshot at the front of the file
  // holds it.
  ASSERT_EQ(back->state.topics.size(), 1u);
  const AckState& eu = back->state.topics["orders.eu"];
  EXPECT_EQ(eu.next, 5);
  EXPECT_EQ(eu.pending.size(), 1u);
  EXPECT_EQ(eu.pending.count(4), 1u);
  EXPECT_EQ(back->torn, 0u);

  // A last frame cut short with zeros after it is a torn write, left out.
  std::string torn = bytes;
  std::string more;
  records.clear();
  AppendAckRecord(records, AckRecord{AckRecord::kAck, {{4, 0, 0}}, 0, {}});
  AppendPatternAckRecords(more, "orders.eu", records);
  torn += more.substr(0, more.size() - 12) + std::string(4, '\0');
  auto cut = ParsePatternAckState(torn);
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  // Everything from the start of the incomplete frame counts as torn: the frame less its last 12
  // bytes, plus the 4 zeros.
  EXPECT_EQ(cut->torn, more.size() - 12 + 4);
  // The torn frame held the acknowledgement of message 4. It is not applied, so 4 stays pending
  // and would be delivered again.
  EXPECT_EQ(cut->state.topics["orders.eu"].pending.size(), 1u);

  // Builds one frame on its own. The two append functions used with it share a signature, so
  // either can be passed as a pointer.
  auto frame = [](void (*add)(std::string&, std::string_view, std::string_view), std::string_view topic,
                  std::string_view recs) {
    std::string out;
    add(out, topic, recs);
    return out;
  };
  // A snapshot without topics is the header alone, so a frame appended to it starts at byte
  // header.size(), the offset the expected texts name.
  std::string header = EncodePatternAckSnapshot(PatternAckState{"orders.>", {}});
  std::string ack_unpending;
  AppendAckRecord(ack_unpending, AckRecord{AckRecord::kAck, {{3, 0, 0}}, 0, {}});
  // A frame that checks wrong before the last one is damage, not a torn
  // write.
  const size_t first_change = EncodePatternAckSnapshot(good).size();
  std::string flipped = bytes;
  flipped[first_change + 12] ^= 1;
  // A topic's frame holds the records without the 14-byte first line of a consumer state file, so
  // substr(14) cuts that line off. The error still counts it: 14 + 45 = 59.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vantor-acks 1\n", "not a pattern consumer state file"},
      {bytes.substr(0, 30), "the header is cut short or checks wrong"},
      {flipped, "the frame at byte " + std::to_string(first_change) + " checks wrong"},
      {header + frame(AppendPatternAckRecords, "orders.eu", ack_unpending),
       "the frame at byte " + std::to_string(header.size()) +
           ": changes to a topic whose state did not come first"},
      {header + frame(AppendPatternAckTopicState, "other",
                      std::string_view(EncodeAckSnapshot(AckState{})).substr(14)),
       "the frame at byte " + std::to_string(header.size()) + ": a topic name the pattern does not match"},
      {header +
           frame(AppendPatternAckTopicState, "orders.eu",
                 std::string_view(EncodeAckSnapshot(AckState{})).substr(14)) +
           frame(AppendPatternAckRecords, "orders.eu", ack_unpending),
       // The byte counts in the topic's records as a consumer state file
       // holds them: its magic line (14) and the snapshot record (45).
       "the state of topic orders.eu: the record at byte 59: an acknowledgement of the unpending message 3"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParsePatternAckState(in);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace vantor::testing
