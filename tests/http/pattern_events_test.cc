// GET /events?subjects=<pattern>: the event stream over every matching
// topic, each event naming its topic, resumable from the position the
// stream sends.
#include <string>
#include <vector>

#include "tests/http/harness.h"

namespace vantor::testing {
namespace {

class PatternEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.Start()); }
  void Pub(const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(served.broker().Publish(served.broker().NewTopic(topic), payload).has_value());
  }
  // The stream for a second (curl ends at its time bound with what came).
  HTTPResult Stream(const std::string& query, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-N", "--max-time", "1"});
    extra.push_back(served.URL("/events?" + query));
    return Curl(extra);
  }
  // The last position the stream sent ("id: ..." line).
  static std::string LastID(const std::string& body) {
    size_t at = body.rfind("\nid: ");
    if (at == std::string::npos) return "";
    size_t end = body.find('\n', at + 5);
    return body.substr(at + 5, end - at - 5);
  }

  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(PatternEventsTest, StreamsEveryMatchingTopicAndResumesFromThePositionItSent) {
  Pub("orders.eu", "e1");
  Pub("orders.us.west", "w1");
  Pub("other", "x");
  HTTPResult first = Stream("subjects=orders.%3E&from=start");
  EXPECT_EQ(first.headers.find("text/event-stream") != std::string::npos, true) << first.headers;
  EXPECT_NE(first.body.find(R"(data: {"topic":"orders.eu","id":1,)"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"(data: {"topic":"orders.us.west","id":1,)"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("\"x\""), std::string::npos) << first.body;
  const std::string position = LastID(first.body);
  EXPECT_EQ(position, "p1;1:orders.eu;1:orders.us.west") << first.body;

  // Stored while nobody listened: a reconnect with that position gets them,
  // a topic created meanwhile from its first message, and nothing again.
  Pub("orders.eu", "e2");
  Pub("orders.new", "n1");
  HTTPResult again = Stream("subjects=orders.%3E", {"-H", "Last-Event-ID: " + position});
  EXPECT_NE(again.body.find(R"("topic":"orders.eu","id":2,)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("topic":"orders.new","id":1,)"), std::string::npos) << again.body;
  EXPECT_EQ(again.body.find(R"("payload":"e1")"), std::string::npos) << again.body;
  EXPECT_EQ(again.body.find("w1"), std::string::npos) << again.body;
  EXPECT_EQ(LastID(again.body), "p1;2:orders.eu;1:orders.new;1:orders.us.west");

  // Without from=start, only what comes from then on.
  HTTPResult live = Stream("subjects=orders.*");
  EXPECT_EQ(live.body.find("data:"), std::string::npos) << live.body;
}

TEST_F(PatternEventsTest, RefusesWhatIsNotAPatternOrAPosition) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{served.URL("/events")}, "subjects: a pattern is required"},
      {{served.URL("/events?subjects=a..b")}, "subjects: invalid pattern \\\"a..b\\\": an empty token"},
      {{served.URL("/events?subjects=a.*&from=1")}, "from: \\\"start\\\" or nothing"},
      {{"-H", "Last-Event-ID: 7", served.URL("/events?subjects=a.*")},
       "Last-Event-ID: not a position of this stream"},
      {{"-H", "Last-Event-ID: p1;x:a.b", served.URL("/events?subjects=a.*")},
       "Last-Event-ID: not a position of this stream"},
  };
  for (const auto& [args, want] : cases) {
    HTTPResult r = Curl(args);
    EXPECT_EQ(r.status, 400) << args.back();
    EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace vantor::testing
