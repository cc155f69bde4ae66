// The HTTP API's contract as a client meets it, driven by curl against a
// real server: message headers, idempotency keys and conditions on
// publish, and refusals that store nothing.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/http/harness.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

class APITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.Start()); }

  HTTPResult Post(const std::string& path, const std::string& body, const std::vector<std::string>& fields = {}) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@-"};
    for (const std::string& f : fields) {
      args.push_back("-H");
      args.push_back(f);
    }
    args.push_back(served.URL(path));
    return Curl(args, body);
  }
  HTTPResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(served.URL(path));
    return Curl(extra);
  }
  // Whether the broker knows the topic or the log path holds its directory.
  bool Exists(const std::string& topic) {
    for (const TopicPtr& t : served.broker().Topics()) {
      if (t->Name == topic) return true;
    }
    return std::filesystem::exists(std::filesystem::path(dir.path()) / topic);
  }
  std::vector<Message> Stored(const std::string& topic) {
    platform::Result<std::vector<Message>> r = served.broker().Read(served.broker().NewTopic(topic), 1, 100);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Message>{};
  }

  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(APITest, RequestHeadersBecomeMessageHeadersInOrderAndComeBackEverywhere) {
  HTTPResult p = Post("/topics/h/messages", "body",
                      {"Vantor-Header-Trace: abc", "X-Other: not stored", "vantor-header-Kind: order",
                       "Vantor-Header-Trace: def"});
  ASSERT_EQ(p.status, 201) << p.body << p.curl_error;
  EXPECT_EQ(p.body, "{\"id\":1}\n");
  std::vector<Message> stored = Stored("h");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].Headers);
  EXPECT_EQ(*stored[0].Headers, (MessageHeaders{{"Trace", "abc"}, {"Kind", "order"}, {"Trace", "def"}}));

  const std::string want = R"("headers":{"Trace":["abc","def"],"Kind":"order"})";
  HTTPResult replay = Get("/topics/h/messages?from=1");
  EXPECT_NE(replay.body.find(want), std::string::npos) << replay.body;
  HTTPResult next = Get("/topics/h/messages/next");
  EXPECT_NE(next.body.find(want), std::string::npos) << next.body;
  // The event stream from the first message: curl ends at its time bound,
  // with what the stream sent by then.
  HTTPResult events = Get("/topics/h/events?from=1", {"--max-time", "1"});
  EXPECT_NE(events.body.find(want), std::string::npos) << events.body;

  // A plain message has no headers member at all.
  ASSERT_EQ(Post("/topics/h/messages", "plain").status, 201);
  HTTPResult second = Get("/topics/h/messages?from=2");
  EXPECT_EQ(second.body.find("headers"), std::string::npos) << second.body;
}

TEST_F(APITest, BatchesCarryHeadersFromTheRequestAndTheJSONBody) {
  HTTPResult lines = Post("/topics/b/messages?batch=lines", "a\nb\n", {"Vantor-Header-Src: lines"});
  ASSERT_EQ(lines.status, 201) << lines.body;
  HTTPResult json = Post("/topics/b/messages?batch=json",
                         R"({"messages":["c","d"],"headers":{"Src":"json","Tag":["x","y"]}})",
                         {"Vantor-Header-First: request"});
  ASSERT_EQ(json.status, 201) << json.body;
  EXPECT_EQ(json.body, "{\"ids\":[3,4]}\n");
  std::vector<Message> stored = Stored("b");
  ASSERT_EQ(stored.size(), 4u);
  const MessageHeaders from_lines = {{"Src", "lines"}};
  const MessageHeaders from_json = {{"First", "request"}, {"Src", "json"}, {"Tag", "x"}, {"Tag", "y"}};
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(stored[i].Headers) << i;
    EXPECT_EQ(*stored[i].Headers, i < 2 ? from_lines : from_json) << i;
  }
}

TEST_F(APITest, AnIdempotencyKeyStoresOnceAndAnswersTheFirstID) {
  ASSERT_EQ(Post("/topics/k/messages", "before").status, 201);
  HTTPResult first = Post("/topics/k/messages", "once", {"Idempotency-Key: order-7"});
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body, "{\"id\":2}\n");
  // A retry, even with another body, stores nothing.
  HTTPResult again = Post("/topics/k/messages", "retried", {"Idempotency-Key: order-7"});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "{\"id\":2,\"duplicate\":true}\n");
  // A batch of one takes a key too.
  HTTPResult batch = Post("/topics/k/messages?batch=json", R"(["once"])", {"Idempotency-Key: order-7"});
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.body, "{\"ids\":[2],\"duplicate\":true}\n");
  // Keys are per topic.
  EXPECT_EQ(Post("/topics/k2/messages", "other", {"Idempotency-Key: order-7"}).status, 201);

  std::vector<Message> stored = Stored("k");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(*stored[1].Payload, "once");
  EXPECT_EQ(stored[1].IdempotencyKey, "order-7");
  HTTPResult replay = Get("/topics/k/messages?from=2");
  EXPECT_NE(replay.body.find(R"("idempotency_key":"order-7")"), std::string::npos) << replay.body;
}

TEST_F(APITest, AnExpectedLastIDStoresOnlyWhenItHolds) {
  // No message yet: the last ID is 0.
  HTTPResult first = Post("/topics/c/messages", "one", {"Vantor-Expected-Last-Id: 0"});
  EXPECT_EQ(first.status, 201) << first.body;
  HTTPResult stale = Post("/topics/c/messages", "lost update", {"Vantor-Expected-Last-Id: 0"});
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Header(stale.headers, "Content-Type"), "application/json");
  EXPECT_NE(stale.body.find("\"error\":"), std::string::npos) << stale.body;
  EXPECT_NE(stale.body.find("is 1, not the expected 0"), std::string::npos) << stale.body;
  HTTPResult batch = Post("/topics/c/messages?batch=lines", "two\nthree\n", {"Vantor-Expected-Last-Id: 1"});
  EXPECT_EQ(batch.status, 201) << batch.body;
  EXPECT_EQ(Post("/topics/c/messages?batch=lines", "x\ny\n", {"Vantor-Expected-Last-Id: 1"}).status, 409);
  std::vector<Message> stored = Stored("c");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(*stored[2].Payload, "three");
}

// Every refusal is a 400 with a JSON error, and leaves no topic behind.
TEST_F(APITest, BadPublishInputIsRefusedAndStoresNothing) {
  std::vector<std::string> many;
  for (size_t i = 0; i <= MaxHeaderCount; ++i) many.push_back("Vantor-Header-H" + std::to_string(i) + ": v");
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> fields;
    std::string body;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {"a header without a name", "", {"Vantor-Header-: x"}, "b", "has no name"},
      {"too many headers", "", many, "b", "more than the 64"},
      {"too many header bytes", "", {"Vantor-Header-Big: " + std::string(MaxHeaderBytes, 'v')}, "b",
       "more than the 4096"},
      {"an empty key", "", {"Idempotency-Key;"}, "b", "Idempotency-Key is empty"},
      {"a key too long", "", {"Idempotency-Key: " + std::string(MaxIdempotencyKeyBytes + 1, 'k')}, "b",
       "longer than the 256"},
      {"two keys", "", {"Idempotency-Key: a", "Idempotency-Key: b"}, "b", "more than once"},
      {"a key on a batch", "?batch=lines", {"Idempotency-Key: a"}, "x\ny\n", "not a batch of 2"},
      {"a word for an ID", "", {"Vantor-Expected-Last-Id: latest"}, "b", "not a message ID"},
      {"a negative ID", "", {"Vantor-Expected-Last-Id: -1"}, "b", "not a message ID"},
      {"two conditions", "", {"Vantor-Expected-Last-Id: 1", "Vantor-Expected-Last-Id: 1"}, "b", "more than once"},
      {"an unknown batch member", "?batch=json", {}, R"({"messages":["a"],"header":{}})", "unknown member"},
      {"a batch object without messages", "?batch=json", {}, R"({"headers":{"a":"b"}})", "no \\\"messages\\\""},
      {"a header value that is a number", "?batch=json", {}, R"({"messages":["a"],"headers":{"n":1}})",
       "a string was expected"},
      {"an empty header name in the body", "?batch=json", {}, R"({"messages":["a"],"headers":{"":"v"}})",
       "empty name"},
      {"body headers beyond the bound", "?batch=json", {"Vantor-Header-Big: " + std::string(MaxHeaderBytes - 2, 'v')},
       R"({"messages":["a"],"headers":{"x":"yz"}})", "more than the 4096"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string topic = "bad" + std::to_string(n++);
    HTTPResult r = Post("/topics/" + topic + "/messages" + c.query, c.body, c.fields);
    EXPECT_EQ(r.status, 400) << r.body << r.curl_error;
    EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    EXPECT_FALSE(Exists(topic));
  }
  // The connection's refusals cost nothing either: a good publish after
  // them gets the first ID.
  EXPECT_EQ(Post("/topics/bad0/messages", "ok", {"Vantor-Header-A: b"}).body, "{\"id\":1}\n");
}

}  // namespace
}  // namespace vantor::testing
