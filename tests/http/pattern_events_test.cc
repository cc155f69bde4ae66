// GET /events?subjects=<pattern>: the event stream over every matching
// topic, each event naming its topic, resumable from the position the
// stream sends.
#include <functional>
#include <string>
#include <vector>

#include "tests/http/harness.h"
#include "vantor/subjects.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Runs a served broker per test and checks it from outside with curl, while messages are published
// straight into the broker in the same process. Stream collects the events of one connection until
// a wanted text shows up, and LastID takes from them the position that the next connection sends
// back as Last-Event-ID. The consumer test goes through fetch, ack, nak and delete over plain
// requests instead. Steps within a test depend on their order, because message ids, positions and
// delivery counts carry over from one step to the next.
class PatternEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.Start()); }
  void Pub(const std::string& topic, const std::string& payload) {
    // NewTopic is called for each message, also for a topic that already exists; ids then go on,
    // so the second Pub to orders.eu gets id 2. A failed assertion here leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(served.broker().Publish(served.broker().NewTopic(topic), payload).has_value());
  }
  // What the stream sent by the time `done` holds for it (within a
  // generous bound), read by curl.
  std::string Stream(const std::string& query, const std::function<bool(const std::string&)>& done,
                     std::vector<std::string> extra = {}) {
    // With -N curl passes events on as they arrive; buffered output could keep the awaited text
    // back until the timeout.
    std::vector<std::string> args = {"curl", "-sS", "-N"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(served.URL("/events?" + query));
    Child stream;
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(stream.Start(args));
    EXPECT_TRUE(stream.ReadUntil(done, 30s)) << stream.Out();
    // Copied before Kill, which drains the pipe into the same string, so the result holds just
    // what had been read when the wait ended.
    std::string out = stream.Out();
    stream.Kill();
    stream.Wait();
    return out;
  }
  static std::function<bool(const std::string&)> Holds(const std::string& what) {
    // Captures `what` by value, as the predicate outlives the argument it was made from.
    return [what](const std::string& out) { return out.find(what) != std::string::npos; };
  }
  // The last position the stream sent ("id: ..." line).
  static std::string LastID(const std::string& body) {
    // Searching from the back finds the newest position. The match is five characters long with
    // its newline, so the value starts at `at + 5`: "\nid: p1;1:a\n" gives "p1;1:a".
    size_t at = body.rfind("\nid: ");
    if (at == std::string::npos) return "";
    size_t end = body.find('\n', at + 5);
    return body.substr(at + 5, end - at - 5);
  }

  // Declared before `served`, which is built from its path and destroyed first, so the directory
  // outlasts the broker.
  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(PatternEventsTest, StreamsEveryMatchingTopicAndResumesFromThePositionItSent) {
  Pub("orders.eu", "e1");
  Pub("orders.us.west", "w1");
  Pub("other", "x");
  // Everything stored in both topics, then the position after it.
  const std::string first =
      Stream("subjects=orders.%3E&from=start", Holds("id: p1;1:orders.eu;1:orders.us.west\n"));
  EXPECT_NE(first.find(R"(data: {"topic":"orders.eu","id":1,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(data: {"topic":"orders.us.west","id":1,)"), std::string::npos) << first;
  // The pattern orders.> (%3E is the encoded >) must leave out the topic `other`, whose only
  // payload is x.
  EXPECT_EQ(first.find("\"x\""), std::string::npos) << first;
  const std::string position = LastID(first);
  ASSERT_EQ(position, "p1;1:orders.eu;1:orders.us.west") << first;

  // Stored while nobody listened: a reconnect with that position gets them,
  // a topic created meanwhile from its first message, and nothing again.
  Pub("orders.eu", "e2");
  // This topic is not in the position sent back, so nothing there says where to start in it; it
  // has to come from id 1.
  Pub("orders.new", "n1");
  const std::string again =
      Stream("subjects=orders.%3E", Holds("id: p1;2:orders.eu;1:orders.new;1:orders.us.west\n"),
             {"-H", "Last-Event-ID: " + position});
  EXPECT_NE(again.find(R"("topic":"orders.eu","id":2,)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("topic":"orders.new","id":1,)"), std::string::npos) << again;
  EXPECT_EQ(again.find(R"("payload":"e1")"), std::string::npos) << again;
  EXPECT_EQ(again.find("w1"), std::string::npos) << again;

  // Without from=start, only what comes from then on: the stream starts at
  // the topics' ends, and a message published meanwhile is its first event.
  Child live;
  ASSERT_TRUE(live.Start({"curl", "-sS", "-N", served.URL("/events?subjects=orders.*")}));
  // The position sent on connecting marks the starting point. Publishing before it arrives could
  // put e3 ahead of that point, and the stream would then never show it. The line ends after
  // orders.new because * stands for one token, which leaves out orders.us.west.
  ASSERT_TRUE(live.ReadUntil(Holds("id: p1;2:orders.eu;1:orders.new\n"), 30s)) << live.Out();
  Pub("orders.eu", "e3");
  ASSERT_TRUE(live.ReadUntil(Holds("data: "), 30s)) << live.Out();
  EXPECT_NE(live.Out().find(R"("topic":"orders.eu","id":3,)"), std::string::npos) << live.Out();
  EXPECT_EQ(live.Out().find("\"e2\""), std::string::npos) << live.Out();
  live.Kill();
  live.Wait();
}

TEST_F(PatternEventsTest, RefusesWhatIsNotAPatternOrAPosition) {
  // Each case pairs curl's arguments, URL last, with a part of the error body. Quotes are expected
  // with a backslash before them, as they are escaped inside the JSON answer.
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

// The consumer routes over a pattern: deliveries of every matching topic,
// each naming its topic, answered under that topic.
TEST_F(PatternEventsTest, ConsumerRoutesOverAPatternDeliverAndTakeAnswersByTopic) {
  Pub("orders.eu", "e1");
  Pub("orders.us", "u1");
  Pub("other", "x");
  auto post = [&](const std::string& path, const std::string& body) {
    return Curl(
        {"-X", "POST", "--data-binary", "@-", "-H", "Content-Type: application/json", served.URL(path)},
        body);
  };
  const std::string base = "/subjects/orders.*/consumers/ship";
  // An ack_wait of an hour outlasts the test, so a second delivery can only come from the nak
  // below.
  HTTPResult f = post(base + "/fetch?max=10&wait=5s", R"({"ack_wait":"1h"})");
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_NE(f.body.find(R"({"topic":"orders.eu","delivery":1,)"), std::string::npos) << f.body;
  EXPECT_NE(f.body.find(R"({"topic":"orders.us","delivery":1,)"), std::string::npos) << f.body;
  EXPECT_EQ(f.body.find("\"other\""), std::string::npos) << f.body;
  // Answered under each topic; a nak gives it back at once.
  EXPECT_EQ(post(base + "/topics/orders.eu/ack", R"({"ids":[1],"deliveries":[1]})").status, 204);
  EXPECT_EQ(post(base + "/topics/orders.us/nak", R"({"ids":[1],"reason":"later"})").status, 204);
  HTTPResult again = post(base + "/fetch?max=10&wait=5s", "");
  ASSERT_EQ(again.status, 200) << again.body;
  // The count rises from 1 to 2 for the message given back.
  EXPECT_NE(again.body.find(R"({"topic":"orders.us","delivery":2,)"), std::string::npos) << again.body;
  HTTPResult info = Curl({served.URL(base)});
  ASSERT_EQ(info.status, 200) << info.body;
  // The pending object opens with orders.us, holding id 1 at its second delivery.
  EXPECT_NE(info.body.find(R"("pattern":"orders.*","pending":{"orders.us":[{"id":1,"deliveries":2,)"),
            std::string::npos)
      << info.body;
  struct Case {
    std::string method, path, body;
    int status;
    std::string says;
  };
  // These rely on the state left above: orders.us id 1 is at delivery 2, so an ack naming delivery
  // 1 is stale, and orders.eu id 1 is already acked, so it is no longer pending. The name ship is
  // bound to orders.*, so using it with orders.> conflicts. The dead-letter topic orders.dead is
  // refused because orders.* matches it.
  const std::vector<Case> cases = {
      {"POST", base + "/topics/orders.us/ack", R"({"ids":[1],"deliveries":[1]})", 409, "no longer current"},
      {"POST", base + "/topics/orders.eu/ack", R"({"ids":[1]})", 409, "not pending"},
      {"POST", base + "/topics/orders.eu/ack", R"({"ids":[]})", 400, "non-empty array"},
      {"POST", base + "/topics/orders.eu/progress", R"({"ids":[1],"delay":"1s"})", 400, "unknown field"},
      {"POST", "/subjects/orders.*/consumers/nobody/topics/orders.eu/ack", R"({"ids":[1]})", 404,
       "no such pattern consumer nobody"},
      {"POST", "/subjects/orders.%3E/consumers/ship/fetch", "", 409, "follows \\\"orders.*\\\""},
      {"POST", "/subjects/orders..x/consumers/ship/fetch", "", 400, "invalid pattern"},
      {"POST", "/subjects/orders.*/consumers/fresh/fetch", R"({"dead_letter":"orders.dead"})", 400,
       "cannot have a dead-letter topic its pattern matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HTTPResult r = Curl(
        {"-X", c.method, "--data-binary", "@-", "-H", "Content-Type: application/json", served.URL(c.path)},
        c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  // The offset kind takes no fetch here.
  ASSERT_TRUE(OpenPatternConsumer(served.broker(), "orders.*", "offsets").has_value());
  // The consumer was opened directly on the broker, so the 409 is about its kind and not a missing
  // name.
  HTTPResult offset = post("/subjects/orders.*/consumers/offsets/fetch", "");
  EXPECT_EQ(offset.status, 409) << offset.body;
  EXPECT_EQ(Curl({"-X", "DELETE", served.URL(base)}).status, 204);
  // The second delete finds nothing, which shows that the first one removed the consumer.
  EXPECT_EQ(Curl({"-X", "DELETE", served.URL(base)}).status, 404);
}

}  // namespace
}  // namespace vantor::testing
