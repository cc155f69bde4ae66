// Dotted topic names and the readers over patterns.
#include "vantor/subjects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <regex>
#include <tuple>

#include "broker/broker.h"
#include "broker/sublist.h"
#include "tests/broker/broker_testutil.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// An independent statement of the matching rule, as a regular expression:
// a literal token matches itself, "*" one token (no dot), ">" the rest,
// which holds at least one token.
bool ReferenceMatch(const std::string& pattern, const std::string& name) {
  std::string re = "^";
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t dot = pattern.find('.', start);
    std::string tok = pattern.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!first) re += "\\.";
    first = false;
    if (tok == "*") {
      re += "[^.]*";
    } else if (tok == ">") {
      re += "[\\s\\S]*";
    } else {
      for (char c : tok) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) re += '\\';
        re += c;
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::regex_match(name, std::regex(re + "$"));
}

TEST(SubjectMatch, AgreesWithTheReferenceOnRandomNamesAndPatterns) {
  std::mt19937 rng(20270102);
  const std::vector<std::string> name_tokens = {"a", "b", "orders", "eu", ""};
  const std::vector<std::string> pattern_tokens = {"a", "b", "orders", "eu", "*", "*", ">"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int matched = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string name = pick(name_tokens);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) name += "." + pick(name_tokens);
    std::string pattern;
    int len = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) {
      std::string tok = pick(pattern_tokens);
      if (tok.empty() || (tok == ">" && i + 1 != len)) tok = "*";
      pattern += (i ? "." : "") + tok;
    }
    ASSERT_TRUE(ValidPattern(pattern).ok()) << pattern;
    bool want = ReferenceMatch(pattern, name);
    matched += want ? 1 : 0;
    ASSERT_EQ(SubjectMatches(pattern, name), want) << "pattern " << pattern << " name " << name;
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(matched, 250);
  EXPECT_LT(matched, 4750);
}

TEST(SubjectMatch, TableOfCases) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"orders.*.created", "orders.eu.created", true},
      {"orders.*.created", "orders.eu.x.created", false},
      {"orders.>", "orders.eu", true},
      {"orders.>", "orders.eu.created", true},
      {"orders.>", "orders", false},
      {">", "anything.at.all", true},
      {"*", "one", true},
      {"*", "one.two", false},
      {"orders", "orders", true},
      {"orders", "orders.eu", false},
  };
  for (const auto& [pattern, name, want] : cases) {
    EXPECT_EQ(SubjectMatches(pattern, name), want) << pattern << " ~ " << name;
  }
}

TEST(SubjectMatch, InvalidPatternsSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid pattern \"\": empty"},
      {"a..b", "invalid pattern \"a..b\": an empty token"},
      {"a.>.b", "invalid pattern \"a.>.b\": \">\" not as the last token"},
      {"a/b.*", "invalid pattern \"a/b.*\": a token no topic name can hold (\"/\" or a NUL byte)"},
  };
  for (const auto& [pattern, text] : cases) EXPECT_EQ(ValidPattern(pattern).Text(), text);
}

// The broker's matcher against a scan of every live pattern with
// SubjectMatches, while patterns come and go: a stale cached result or a
// branch the trie loses on removal shows as a difference.
TEST(Sublist, MatchesWhatAScanOfTheLivePatternsMatchesWhilePatternsComeAndGo) {
  std::mt19937 rng(20270103);
  const std::vector<std::string> name_tokens = {"a", "b", "orders", "eu"};
  const std::vector<std::string> pattern_tokens = {"a", "b", "orders", "eu", "*", ">"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto randomName = [&] {
    std::string name = pick(name_tokens);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) name += "." + pick(name_tokens);
    return name;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back(randomName());

  Sublist sublist;
  struct Live {
    std::string pattern;
    std::shared_ptr<PatternInbox> inbox;
  };
  std::vector<Live> live;
  int nonempty = 0, checks = 0;
  for (int step = 0; step < 1500; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      std::string pattern;
      int len = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < len; ++i) {
        std::string tok = pick(pattern_tokens);
        if (tok == ">" && i + 1 != len) tok = "*";
        pattern += (i ? "." : "") + tok;
      }
      live.push_back(Live{pattern, std::make_shared<PatternInbox>(1)});
      sublist.Insert(pattern, live.back().inbox);
    } else {
      size_t k = rng() % live.size();
      sublist.Remove(live[k].pattern, live[k].inbox.get());
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
    ASSERT_EQ(sublist.Size(), live.size());
    // A few names each step, some looked up again (cached) and some new.
    for (int q = 0; q < 4; ++q) {
      const std::string& name = names[rng() % names.size()];
      std::set<const PatternInbox*> want, got;
      for (const Live& l : live) {
        if (SubjectMatches(l.pattern, name)) want.insert(l.inbox.get());
      }
      auto result = sublist.Match(name);
      if (result) {
        for (const auto& inbox : *result) ASSERT_TRUE(got.insert(inbox.get()).second) << "twice: " << name;
      }
      ASSERT_EQ(got, want) << "name " << name << " after step " << step;
      nonempty += want.empty() ? 0 : 1;
      ++checks;
    }
  }
  // Both kinds of answer are common.
  EXPECT_GT(nonempty, checks / 10);
  EXPECT_LT(nonempty, checks);
  // Removing everything leaves no match at all.
  for (const Live& l : live) sublist.Remove(l.pattern, l.inbox.get());
  EXPECT_EQ(sublist.Size(), 0u);
  for (const std::string& name : names) EXPECT_EQ(sublist.Match(name), nullptr) << name;
}

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = MustOpen({At(dir.sub(""))});
    ASSERT_NE(broker, nullptr);
  }
  int64_t Pub(const std::string& topic, const std::string& payload) {
    auto m = broker->Publish(broker->NewTopic(topic), payload);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? m->ID : 0;
  }
  static std::string Key(const Message& m) { return m.Topic->Name + "#" + std::to_string(m.ID); }

  TempDir dir;
  std::unique_ptr<Vantor> broker;
};

TEST_F(PatternTest, NewTopicsWithAWildcardTokenAreRefusedButOnesOnDiskStillWork) {
  for (const std::string name : {"orders.*", "a.>", "*"}) {
    auto m = broker->Publish(broker->NewTopic(name), "x");
    ASSERT_FALSE(m.has_value()) << name;
    EXPECT_EQ(m.error().Text(), "invalid topic name \"" + name + "\": a token is \"*\" or \">\"");
  }
  // Neither a directory nor a file was made for them.
  EXPECT_EQ(::access(dir.sub("orders.*").c_str(), F_OK), -1);
  // Tokens that merely hold the characters are names like any other.
  EXPECT_EQ(Pub("a*b.c>", "fine"), 1);

  // A directory of such a name from before loads and takes puts.
  broker.reset();
  ASSERT_EQ(::mkdir(dir.sub("legacy.*").c_str(), 0755), 0);
  broker = MustOpen({At(dir.sub(""))});
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(Pub("legacy.*", "still here"), 1);
}

TEST_F(PatternTest, ScanMergesMatchingTopicsByTimeKeepingEachTopicsOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const std::string topic = i % 3 == 0 ? "orders.eu" : i % 3 == 1 ? "orders.us.west" : "other";
    Pub(topic, "p" + std::to_string(i));
  }
  Result<std::vector<Message>> all = ReadPattern(*broker, "orders.>", Time(), 1000);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 20u);
  // By stored time, ties by topic then ID; each topic's IDs rising.
  std::vector<Message> sorted = *all;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Message& a, const Message& b) {
    return std::tie(a.Created, a.Topic->Name, a.ID) < std::tie(b.Created, b.Topic->Name, b.ID);
  });
  for (size_t i = 0; i < all->size(); ++i) EXPECT_EQ(Key((*all)[i]), Key(sorted[i]));
  std::map<std::string, int64_t> last;
  for (const Message& m : *all) {
    EXPECT_GT(m.ID, last[m.Topic->Name]) << Key(m);
    last[m.Topic->Name] = m.ID;
  }
  EXPECT_EQ(last.count("other"), 0u);

  // From a time: only what was stored at or after it.
  Time cut = (*all)[10].Created;
  Result<std::vector<Message>> later = ReadPattern(*broker, "orders.>", cut, 1000);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 10u);
  EXPECT_EQ(Key(later->front()), Key((*all)[10]));
  EXPECT_FALSE(ReadPattern(*broker, "orders..x", Time(), 10).has_value());
}

TEST_F(PatternTest, SubscriptionFollowsMatchingTopicsIncludingOnesCreatedLater) {
  Pub("orders.eu", "before");
  Pub("other", "elsewhere");
  auto sub = SubscribePattern(*broker, "orders.*", PatternStart::kNow);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  Pub("orders.eu", "live");
  Pub("orders.us", "new topic, first message");
  Pub("orders.us", "new topic, second");
  Pub("other", "not matched");
  std::vector<std::string> got;
  while (got.size() < 3) {
    auto m = (*sub)->Next(10s);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_TRUE(m->has_value()) << "timed out after " << got.size();
    got.push_back((*m)->Topic->Name + ":" + *(*m)->Payload);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"orders.eu:live", "orders.us:new topic, first message",
                                           "orders.us:new topic, second"}));
  auto none = (*sub)->Next(50ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(PatternTest, SubscriptionFromTheStartAndADeletedTopicLeavingIt) {
  Pub("jobs.a", "a1");
  Pub("jobs.b", "b1");
  auto sub = SubscribePattern(*broker, "jobs.>", PatternStart::kStart);
  ASSERT_TRUE(sub.has_value());
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = (*sub)->Next(10s);
    ASSERT_TRUE(m.has_value() && m->has_value());
    got.push_back(*(*m)->Payload);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1"}));

  ASSERT_TRUE(broker->DeleteTopic("jobs.a").ok());
  Pub("jobs.b", "b2");
  // The deleted topic drops out; the others go on, with no error.
  auto m = (*sub)->Next(10s);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(*(*m)->Payload, "b2");
  EXPECT_EQ((*sub)->Topics(), std::vector<std::string>{"jobs.b"});
  // Recreated, it joins again from its first message.
  Pub("jobs.a", "a-again");
  m = (*sub)->Next(10s);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(*(*m)->Payload, "a-again");

  (*sub)->Close();
  auto after = (*sub)->Next(10s);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// A topic deleted after a pattern reader found it current, but before it
// looked up the topic's feed, is gone for good: the lookup neither
// registers the name again nor makes its directory.
TEST_F(PatternTest, ATopicDeletedWhileAReaderLooksItUpStaysDeleted) {
  Pub("orders.gone", "g1");
  Pub("orders.kept", "k1");
  Broker& b = BrokerOf(*broker);
  bool deleted = false;
  Error deletion;
  b.TEST_before_feed = [&](const TopicPtr& t) {
    if (deleted || t->Name != "orders.gone") return;
    deleted = true;
    deletion = broker->DeleteTopic("orders.gone");
  };
  auto sub = SubscribePattern(*broker, "orders.*", PatternStart::kStart);
  b.TEST_before_feed = nullptr;
  ASSERT_TRUE(deleted) << "the reader never looked up orders.gone's feed";
  ASSERT_TRUE(deletion.ok()) << deletion.Text();
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  auto m = (*sub)->Next(10s);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(Key(**m), "orders.kept#1");
  EXPECT_EQ((*sub)->Topics(), std::vector<std::string>{"orders.kept"});
  for (const TopicPtr& t : broker->Topics()) EXPECT_NE(t->Name, "orders.gone");
  EXPECT_EQ(::access(dir.sub("orders.gone").c_str(), F_OK), -1);
  // The name is free for a real publish, from ID 1.
  EXPECT_EQ(Pub("orders.gone", "again"), 1);
}

// Groups that found the inbox full are read from the logs: the last of them
// leaves nothing behind it in the inbox to show the gap, so only the notice
// of the miss brings them.
TEST(PatternSubscriptionInbox, GroupsThatDidNotFitAreReadFromTheLog) {
  TempDir dir;
  auto broker = MustOpen({At(dir.sub("")), [](Options& o) {
                            o.BufferLength = 2;  // an inbox of 32 messages
                            return Error();
                          }});
  ASSERT_NE(broker, nullptr);
  auto sub = SubscribePattern(*broker, "q.*", PatternStart::kNow);
  ASSERT_TRUE(sub.has_value());
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(broker->Publish(broker->NewTopic("q.a"), std::to_string(i)));
  ASSERT_TRUE(broker->PublishBatch(broker->NewTopic("q.b"), {"1", "2", "3"}).Error.ok());
  std::map<std::string, std::vector<std::string>> got;
  for (int n = 0; n < 103; ++n) {
    auto m = (*sub)->Next(10s);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_TRUE(m->has_value()) << "after " << n;
    got[(*m)->Topic->Name].push_back(*(*m)->Payload);
  }
  std::vector<std::string> want_a;
  for (int i = 1; i <= 100; ++i) want_a.push_back(std::to_string(i));
  EXPECT_EQ(got["q.a"], want_a);
  EXPECT_EQ(got["q.b"], (std::vector<std::string>{"1", "2", "3"}));
  auto more = (*sub)->Next(20ms);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(more->has_value());
}

}  // namespace
}  // namespace vantor::testing
