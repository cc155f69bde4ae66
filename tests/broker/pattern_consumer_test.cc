// Durable consumers over a pattern: positions per topic that survive a
// restart, topics joining and leaving, the state file and its checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "broker/broker.h"
#include "broker/pattern_state.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/subjects.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

class PatternConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    broker.reset();
    broker = MustOpen({At(dir.sub(""))});
    ASSERT_NE(broker, nullptr);
  }
  void Pub(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(broker->Publish(broker->NewTopic(topic), payload).has_value());
  }
  std::shared_ptr<PatternConsumer> Open(const std::string& pattern = "orders.*",
                                        const std::string& name = "c") {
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
      auto batch = c.Fetch(n - out.size(), 5s);
      EXPECT_TRUE(batch.has_value()) << batch.error().Text();
      if (!batch || batch->empty()) break;
      for (const Message& m : *batch) {
        out.push_back(m.Topic->Name + ":" + *m.Payload);
        if (fetched) fetched->push_back(m);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static void ExpectNothingMore(PatternConsumer& c) {
    auto more = c.Fetch(10, 20ms);
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    EXPECT_TRUE(more->empty()) << more->front().Topic->Name << "#" << more->front().ID;
  }

  TempDir dir;
  std::unique_ptr<Vantor> broker;
};

TEST_F(PatternConsumerTest, ResumesEachTopicAfterItsCommittedPositionAcrossARestart) {
  Pub("orders.eu", "e1");
  Pub("orders.eu", "e2");
  Pub("orders.us", "u1");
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
      if (*m.Payload != "e2") done.push_back(m);
    }
    ASSERT_TRUE(c->Commit(done).ok());
    EXPECT_EQ(c->Committed(), (std::map<std::string, int64_t>{{"orders.eu", 1}, {"orders.us", 1}}));
    // The same object while the broker is open.
    EXPECT_EQ(Open().get(), c.get());
  }
  Reopen();
  // The state file sits directly in LogPath, and the restore took no topic
  // from it.
  std::ifstream state(dir.sub(">.c.pconsumer"));
  EXPECT_TRUE(state.good());
  for (const TopicPtr& t : broker->Topics()) EXPECT_EQ(t->Name.find('>'), std::string::npos) << t->Name;
  auto c = Open();
  EXPECT_EQ(c->Committed(), (std::map<std::string, int64_t>{{"orders.eu", 1}, {"orders.us", 1}}));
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
  Message foreign = broker->NewMessage(broker->NewTopic("orders.eu"), "not handed out");
  const std::vector<std::tuple<std::string, Error>> cases = {
      {"pattern consumer \"c\" follows \"orders.*\", not \"orders.>\"",
       OpenPatternConsumer(*broker, "orders.>", "c").error()},
      {"invalid pattern \"orders..x\": an empty token",
       OpenPatternConsumer(*broker, "orders..x", "d").error()},
      {"invalid consumer name \"a/b\": the name contains \"/\"",
       OpenPatternConsumer(*broker, "orders.*", "a/b").error()},
      {"invalid consumer name \"" + std::string(240, 'n') + "\": the name is longer than 239 bytes",
       OpenPatternConsumer(*broker, "orders.*", std::string(240, 'n')).error()},
      {"pattern consumer \"k\": only the offset kind is available over a pattern",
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
    LogCapture log;
    ASSERT_TRUE(broker->DeleteTopic("jobs.a").ok());
    Pub("jobs.b", "b2");
    EXPECT_EQ(Take(*c, 1), std::vector<std::string>{"jobs.b:b2"});
    ExpectNothingMore(*c);
    int warned = 0;
    for (const auto& [level, line] : log.lines()) warned += line.find("\"jobs.a\" left") != std::string::npos;
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(c->Committed().count("jobs.a"), 0u);
  }
  // Closed: jobs.c is deleted and made again, with as many messages.
  Reopen();
  ASSERT_TRUE(broker->DeleteTopic("jobs.c").ok());
  Pub("jobs.c", "c-again");
  LogCapture log;
  auto c = Open("jobs.*");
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
  EXPECT_EQ(b.PatternConsumersHold("orders.eu"), std::nullopt);
  auto c = Open();
  auto first = c->Fetch(1, 1s);
  ASSERT_TRUE(first.has_value() && first->size() == 1);
  ASSERT_TRUE(c->Commit(*first).ok());
  const std::string committed = (*first)[0].Topic->Name;
  const std::string other = committed == "orders.eu" ? "orders.us" : "orders.eu";
  EXPECT_EQ(b.PatternConsumersHold(committed), 2);
  EXPECT_EQ(b.PatternConsumersHold(other), 1);
  EXPECT_EQ(b.PatternConsumersHold("elsewhere"), std::nullopt);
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
    std::ofstream f(dir.sub(">.c.pconsumer"), std::ios::binary);
    f << "vantor-pattern-consumer 1\nxx";
  }
  auto bad = OpenPatternConsumer(*broker, "orders.*", "c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "damaged pattern consumer state " + dir.sub(">.c.pconsumer") +
                                    ": the record's header is cut short");
  ConsumerOptions fresh;
  fresh.StartAtFirstIfDamaged = true;
  auto c = OpenPatternConsumer(*broker, "orders.*", "c", fresh);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(Take(**c, 1), std::vector<std::string>{"orders.eu:e1"});
}

// The state file's checks, each on an otherwise good file.
TEST(PatternState, RoundTripsAndRefusesWhatIsWrong) {
  PatternState good;
  good.pattern = "orders.>";
  good.positions = {{"orders.eu", {5, 1234}}, {"orders.us.west", {1, -7}}};
  std::string bytes = EncodePatternState(good);
  auto back = ParsePatternState(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, good);

  auto reencode = [](const PatternState& s) { return EncodePatternState(s); };
  PatternState unmatched = good;
  unmatched.positions.emplace("other", PatternPosition{1, 0});
  PatternState zero = good;
  zero.positions["orders.eu"].id = 0;
  PatternState badpattern = good;
  badpattern.pattern = "a.>.b";
  std::string flipped = bytes;
  flipped.back() ^= 1;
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

}  // namespace
}  // namespace vantor::testing
