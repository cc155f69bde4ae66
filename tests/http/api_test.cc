// The HTTP API's contract as a client meets it, driven by curl against a
// real server: message headers, idempotency keys and conditions on
// publish, refusals that store nothing, 404s for topics that do not exist,
// deleting a topic, the access log, and errors that keep their cause.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http/access_log.h"
#include "tests/http/harness.h"
#include "tests/http/raw.h"
#include "vantor/log.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Requests go in through curl, and their effects are checked twice: in the HTTP answer, and behind
// the server's back through the broker object or the log directory. The fixture serves a fresh
// scratch directory to each test, so message IDs start at 1 and an empty directory proves that
// nothing was made. Streams run as child curl processes that are read until a wanted text shows
// up. Tests that need other options or a failing start set up their own server, or stop the
// fixture's and start it again.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served.Start()); }

  // The body travels over curl's standard input, and --data-binary keeps its newlines, which the
  // line batches need. Each field becomes an -H argument of its own, so repeated names and their
  // order reach the server.
  HTTPResult Post(const std::string& path, const std::string& body,
                  const std::vector<std::string>& fields = {}) {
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
    // Looks in memory and on disk, as a refused request could leave a trace in either.
    for (const TopicPtr& t : served.broker().Topics()) {
      if (t->Name == topic) return true;
    }
    return std::filesystem::exists(std::filesystem::path(dir.path()) / topic);
  }
  // NewTopic makes a topic that is not there yet, so call this only for topics already published
  // to, never before a check that one is absent. A failed read fails the test and gives an empty
  // list, which the callers' size assertions then stop at.
  std::vector<Message> Stored(const std::string& topic) {
    platform::Result<std::vector<Message>> r = served.broker().Read(served.broker().NewTopic(topic), 1, 100);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<Message>{};
  }

  // Declared before the server that uses its path: members are destroyed in reverse order, so the
  // directory outlives the server.
  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(APITest, RequestHeadersBecomeMessageHeadersInOrderAndComeBackEverywhere) {
  // The prefix is matched without regard to case, while the rest of the name keeps its spelling:
  // "vantor-header-Kind" is stored as "Kind". X-Other lacks the prefix and is dropped.
  HTTPResult p = Post("/topics/h/messages", "body",
                      {"Vantor-Header-Trace: abc", "X-Other: not stored", "vantor-header-Kind: order",
                       "Vantor-Header-Trace: def"});
  ASSERT_EQ(p.status, 201) << p.body << p.curl_error;
  EXPECT_EQ(p.body, "{\"id\":1}\n");
  std::vector<Message> stored = Stored("h");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].Headers);
  EXPECT_EQ(*stored[0].Headers, (MessageHeaders{{"Trace", "abc"}, {"Kind", "order"}, {"Trace", "def"}}));

  // Stored headers are a list of pairs, but JSON shows a repeated name once, at its first place,
  // with its values in an array. So Trace=abc, Kind=order, Trace=def turns into Trace with two
  // values, then Kind with a plain string.
  const std::string want = R"("headers":{"Trace":["abc","def"],"Kind":"order"})";
  HTTPResult replay = Get("/topics/h/messages?from=1");
  EXPECT_NE(replay.body.find(want), std::string::npos) << replay.body;
  HTTPResult next = Get("/topics/h/messages/next");
  EXPECT_NE(next.body.find(want), std::string::npos) << next.body;
  // The event stream from the first message.
  Child events;
  // -N turns off curl's output buffering, which could otherwise hold the event back while
  // ReadUntil waits for it.
  ASSERT_TRUE(events.Start({"curl", "-sS", "-N", served.URL("/topics/h/events?from=1")}));
  EXPECT_TRUE(
      events.ReadUntil([&](const std::string& out) { return out.find(want) != std::string::npos; }, 30s))
      << events.Out();
  // The stream stays open for further messages, so the client has to be killed, then reaped.
  events.Kill();
  events.Wait();

  // A plain message has no headers member at all.
  ASSERT_EQ(Post("/topics/h/messages", "plain").status, 201);
  // Starting at 2 leaves out the first message, whose headers would match the search below.
  HTTPResult second = Get("/topics/h/messages?from=2");
  EXPECT_EQ(second.body.find("headers"), std::string::npos) << second.body;
}

TEST_F(APITest, BatchesCarryHeadersFromTheRequestAndTheJSONBody) {
  HTTPResult lines = Post("/topics/b/messages?batch=lines", "a\nb\n", {"Vantor-Header-Src: lines"});
  ASSERT_EQ(lines.status, 201) << lines.body;
  // Headers in the body apply to all messages of the batch and come after those of the request. An
  // array gives one pair per element, so Tag ["x","y"] is stored as Tag=x, Tag=y.
  HTTPResult json = Post("/topics/b/messages?batch=json",
                         R"({"messages":["c","d"],"headers":{"Src":"json","Tag":["x","y"]}})",
                         {"Vantor-Header-First: request"});
  ASSERT_EQ(json.status, 201) << json.body;
  EXPECT_EQ(json.body, "{\"ids\":[3,4]}\n");
  std::vector<Message> stored = Stored("b");
  ASSERT_EQ(stored.size(), 4u);
  const MessageHeaders from_lines = {{"Src", "lines"}};
  const MessageHeaders from_json = {{"First", "request"}, {"Src", "json"}, {"Tag", "x"}, {"Tag", "y"}};
  // The lines batch took IDs 1 and 2 and the JSON batch 3 and 4, so indexes 0 and 1 carry the
  // first set of headers and 2 and 3 the second.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(stored[i].Headers) << i;
    EXPECT_EQ(*stored[i].Headers, i < 2 ? from_lines : from_json) << i;
  }
}

TEST_F(APITest, AnIdempotencyKeyStoresOnceAndAnswersTheFirstID) {
  // Takes ID 1, so that the keyed message gets 2 and a repeated answer of 2 must come from the
  // remembered key, not from a first-message default.
  ASSERT_EQ(Post("/topics/k/messages", "before").status, 201);
  HTTPResult first = Post("/topics/k/messages", "once", {"Idempotency-Key: order-7"});
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body, "{\"id\":2}\n");
  // A retry, even with another body, stores nothing.
  HTTPResult again = Post("/topics/k/messages", "retried", {"Idempotency-Key: order-7"});
  // Status 200 instead of 201 tells the client that nothing new was stored, and the ID is that of
  // the first publish.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "{\"id\":2,\"duplicate\":true}\n");
  // A batch of one takes a key too.
  HTTPResult batch = Post("/topics/k/messages?batch=json", R"(["once"])", {"Idempotency-Key: order-7"});
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.body, "{\"ids\":[2],\"duplicate\":true}\n");
  // Keys are per topic.
  EXPECT_EQ(Post("/topics/k2/messages", "other", {"Idempotency-Key: order-7"}).status, 201);

  std::vector<Message> stored = Stored("k");
  // Four publishes to this topic leave two messages: the retry and the batch of one added none,
  // and the payload is still that of the first keyed publish.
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
  // The last ID is 1 by now, so the same condition that held a moment ago is stale.
  HTTPResult stale = Post("/topics/c/messages", "lost update", {"Vantor-Expected-Last-Id: 0"});
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.headers.substr(0, stale.headers.find("\r\n")), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(Header(stale.headers, "Content-Type"), "application/json");
  EXPECT_NE(stale.body.find("\"error\":"), std::string::npos) << stale.body;
  EXPECT_NE(stale.body.find("is 1, not the expected 0"), std::string::npos) << stale.body;
  // The condition is tested once for the whole batch, not per message: the last ID is 1, both
  // lines are stored as 2 and 3, and the same condition fails for the next batch.
  HTTPResult batch = Post("/topics/c/messages?batch=lines", "two\nthree\n", {"Vantor-Expected-Last-Id: 1"});
  EXPECT_EQ(batch.status, 201) << batch.body;
  EXPECT_EQ(Post("/topics/c/messages?batch=lines", "x\ny\n", {"Vantor-Expected-Last-Id: 1"}).status, 409);
  std::vector<Message> stored = Stored("c");
  // "one", "two" and "three" are there; the refused batch left neither of its lines.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(*stored[2].Payload, "three");
}

// Every refusal is a 400 with a JSON error, and leaves no topic behind.
TEST_F(APITest, BadPublishInputIsRefusedAndStoresNothing) {
  std::vector<std::string> many;
  // The loop includes MaxHeaderCount itself, which makes one header more than allowed, all with
  // different names.
  for (size_t i = 0; i <= MaxHeaderCount; ++i) many.push_back("Vantor-Header-H" + std::to_string(i) + ": v");
  struct Case {
    // The query is appended to the publish path. The error is looked for in the raw JSON answer,
    // so quotes in it are written with the backslash that JSON puts before them.
    const char* what;
    std::string query;
    std::vector<std::string> fields;
    std::string body;
    std::string error;  // part of the error text
  };
  // "Idempotency-Key;" with a semicolon is curl's way to send a header with an empty value; with a
  // colon and nothing after it curl would leave the header out. The values that are too long are
  // built from the library's own constants, so they follow a changed bound, but the numbers in the
  // error texts do not.
  const Case cases[] = {
      {"a header without a name", "", {"Vantor-Header-: x"}, "b", "has no name"},
      {"too many headers", "", many, "b", "more than the 64"},
      {"too many header bytes",
       "",
       {"Vantor-Header-Big: " + std::string(MaxHeaderBytes, 'v')},
       "b",
       "more than the 4096"},
      {"an empty key", "", {"Idempotency-Key;"}, "b", "Idempotency-Key is empty"},
      {"a key too long",
       "",
       {"Idempotency-Key: " + std::string(MaxIdempotencyKeyBytes + 1, 'k')},
       "b",
       "longer than the 256"},
      {"two keys", "", {"Idempotency-Key: a", "Idempotency-Key: b"}, "b", "more than once"},
      {"a key on a batch", "?batch=lines", {"Idempotency-Key: a"}, "x\ny\n", "not a batch of 2"},
      {"a word for an ID", "", {"Vantor-Expected-Last-Id: latest"}, "b", "not a message ID"},
      {"a negative ID", "", {"Vantor-Expected-Last-Id: -1"}, "b", "not a message ID"},
      {"two conditions",
       "",
       {"Vantor-Expected-Last-Id: 1", "Vantor-Expected-Last-Id: 1"},
       "b",
       "more than once"},
      {"an unknown batch member", "?batch=json", {}, R"({"messages":["a"],"header":{}})", "unknown member"},
      {"a batch object without messages",
       "?batch=json",
       {},
       R"({"headers":{"a":"b"}})",
       "no \\\"messages\\\""},
      {"a header value that is a number",
       "?batch=json",
       {},
       R"({"messages":["a"],"headers":{"n":1}})",
       "a string was expected"},
      {"an empty header name in the body",
       "?batch=json",
       {},
       R"({"messages":["a"],"headers":{"":"v"}})",
       "empty name"},
      {"body headers beyond the bound",
       "?batch=json",
       {"Vantor-Header-Big: " + std::string(MaxHeaderBytes - 2, 'v')},
       R"({"messages":["a"],"headers":{"x":"yz"}})",
       "more than the 4096"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A topic per case, bad0, bad1 and so on, so that Exists reports what this request left and
    // not an earlier one.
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

TEST_F(APITest, ReadRoutesOfATopicThatDoesNotExistAre404AndMakeNothing) {
  // In each row the last element is the path, which the loop replaces with the full URL; what
  // comes before it goes to curl as it stands.
  const std::vector<std::vector<std::string>> requests = {
      {"/topics/ghost/messages"},
      {"/topics/ghost/messages?from=1&limit=5"},
      {"/topics/ghost/messages/next"},
      {"/topics/ghost/messages/next?wait=5s"},  // answered at once, not after the wait
      {"/topics/ghost/events"},
      {"-H", "Last-Event-ID: 3", "/topics/ghost/events"},
  };
  for (std::vector<std::string> args : requests) {
    std::string path = args.back();
    args.back() = served.URL(path);
    SCOPED_TRACE(path);
    for (bool head : {false, true}) {
      std::vector<std::string> a = args;
      // -I makes curl send HEAD, which has to give the same status and content type as GET but
      // carries no body, so the body is compared for GET only.
      if (head) a.insert(a.begin(), "-I");
      HTTPResult r = Curl(a);
      EXPECT_EQ(r.status, 404) << r.body << r.curl_error;
      EXPECT_EQ(Header(r.headers, "Content-Type"), "application/json");
      if (!head) {
        EXPECT_EQ(r.body, "{\"error\":\"no such topic \\\"ghost\\\"\"}\n");
      }
    }
  }
  EXPECT_FALSE(Exists("ghost"));
  // The listing shows that the broker did not register the topic in memory either.
  EXPECT_EQ(Get("/topics").body, "{\"topics\":[]}\n");
}

TEST_F(APITest, DeleteRemovesATopicAndEndsItsStreams) {
  ASSERT_EQ(Post("/topics/gone/messages?batch=lines", "a\nb\n").status, 201);
  Child stream;
  ASSERT_TRUE(stream.Start({"curl", "-sS", "-N", served.URL("/topics/gone/events?from=1")}));
  // Waiting for the second message makes sure that the stream is running and has caught up before
  // the topic is deleted under it.
  ASSERT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find("id: 2\n") != std::string::npos; }, 30s))
      << stream.Out();

  HTTPResult del = Curl({"-X", "DELETE", served.URL("/topics/gone")});
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(del.body, "");
  // The stream ends: curl sees the end of a complete response.
  EXPECT_EQ(stream.Wait(), 0) << stream.Err();
  EXPECT_FALSE(Exists("gone"));
  EXPECT_EQ(Get("/topics/gone/messages").status, 404);
  // Delete is not silent about a topic that is already gone: the second one gets the same 404 as a
  // name never used.
  HTTPResult again = Curl({"-X", "DELETE", served.URL("/topics/gone")});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"no such topic \\\"gone\\\"\"}\n");
  // Published to again, the name starts afresh.
  EXPECT_EQ(Post("/topics/gone/messages", "new").body, "{\"id\":1}\n");

  EXPECT_EQ(Curl({"-X", "DELETE", served.URL("/topics/never")}).status, 404);
  // %2E%2E decodes to "..", and --path-as-is keeps curl from resolving dot segments before it
  // sends the request. The answer is 400 and not 404, so the name is refused as such and not
  // looked up.
  EXPECT_EQ(Curl({"-X", "DELETE", "--path-as-is", served.URL("/topics/%2E%2E")}).status, 400);
  // A known path with a wrong method is a 405 that names the method it does take, even though the
  // topic exists again at this point.
  HTTPResult wrong = Curl({"-X", "PUT", served.URL("/topics/gone")});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Header(wrong.headers, "Allow"), "DELETE");
}

// Over HTTP a topic name is text: a name whose bytes are not UTF-8 is
// refused on every route, before anything is made.
TEST_F(APITest, NewTopicNamesWithAWildcardTokenAreRefused) {
  // %3E is ">", escaped for the URL. A wildcard is refused when it is a whole token between dots,
  // at the end, in the middle or alone.
  for (const char* name : {"orders.*", "orders.%3E", "*", "%3E", "a.*.b"}) {
    SCOPED_TRACE(name);
    HTTPResult r = Post(std::string("/topics/") + name + "/messages", "x");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("a token is"), std::string::npos) << r.body;
  }
  // This has to come before the accepted publish below, which makes a directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A star inside a token is an ordinary character.
  EXPECT_EQ(Post("/topics/orders.a*b/messages", "x").status, 201);
}

TEST_F(APITest, TopicNamesThatAreNotUTF8AreRefused) {
  // Each name breaks UTF-8 in another way: a byte that never occurs in it, a two-byte sequence cut
  // short, an overlong form of "/", an encoded surrogate, and a continuation byte with nothing
  // before it.
  for (const char* name : {"%FF", "caf%C3", "%C0%AF", "%ED%A0%80", "a%80b"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string("/topics/") + name;
    // None of these topics exists, yet reads and the delete must answer 400 and not 404, so the
    // check of the name comes before the lookup.
    const HTTPResult results[] = {
        Post(base + "/messages", "x"),
        Get(base + "/messages"),
        Get(base + "/messages/next"),
        Get(base + "/events"),
        Get(base + "/consumers"),
        Post(base + "/consumers/w/fetch", ""),
        Curl({"-X", "DELETE", served.URL(base)}),
    };
    for (const HTTPResult& r : results) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("not UTF-8 text"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The complete sequence C3 A9 is accepted, and the topic is known under its decoded name, not
  // under the escaped one.
  EXPECT_EQ(Post("/topics/caf%C3%A9/messages", "x").status, 201);
  EXPECT_TRUE(Exists("café"));
}

TEST(AccessLineTest, FieldsAndEscapes) {
  http::AccessRecord r;
  // The count is in milliseconds since the epoch; its last three digits, 345, become the fraction
  // of the second in the line.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798868952345));
  r.client = "127.0.0.1";
  r.method = "GET";
  r.target = "/topics/a/messages?from=1";
  r.status = 200;
  r.bytes = 1234;
  r.took = std::chrono::microseconds(812);
  EXPECT_EQ(http::AccessLine(r),
            "2027-01-02T05:49:12.345Z 127.0.0.1 GET /topics/a/messages?from=1 200 1234 0.812ms\n");
  // A target is written so that no byte of it can drive a terminal.
  r.target = "/\x1b[2J\xff\n";
  // Empty fields are written as "-", so that a line keeps its number of columns and can still be
  // split at spaces.
  r.method = "";
  r.client = "";
  // The escape byte, 0xff and the newline come out as visible text, while the printable "[2J"
  // stays as it is. The only real newline is the one that ends the line.
  EXPECT_EQ(http::AccessLine(r), "2027-01-02T05:49:12.345Z - - /\\x1b[2J\\xff\\n 200 1234 0.812ms\n");
}

TEST(AccessLogTest, OneLinePerRequestAndNoToken) {
  platform::testing::ScratchDir dir;
  ServedBroker served(dir / "logs");
  std::filesystem::create_directory(dir / "logs");
  // The file ends in a newline that the Authorization header below does not have, so the requests
  // succeed only if the token is trimmed when read.
  std::ofstream(dir / "token") << "s3cret\n";
  HTTPOptions o;
  o.AccessLog = dir / "access.log";
  o.TokenFile = dir / "token";
  ASSERT_TRUE(served.Start(o));
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer s3cret"};
  auto curl = [&](std::vector<std::string> args, const std::string& body = "") {
    // The credentials go in front of the other arguments. The one request that must be refused
    // calls Curl directly instead.
    args.insert(args.begin(), auth.begin(), auth.end());
    return Curl(args, body);
  };
  ASSERT_EQ(curl({"-X", "POST", "--data-binary", "@-", served.URL("/topics/a/messages")}, "hello").status,
            201);
  ASSERT_EQ(curl({served.URL("/topics/a/messages?from=1")}).status, 200);
  ASSERT_EQ(curl({served.URL("/topics/nope/messages/next")}).status, 404);
  ASSERT_EQ(Curl({served.URL("/topics")}).status, 401);  // no token
  {
    Child stream;
    // -i puts the response head into the output, so that the status can be checked on a stream
    // that never finishes by itself.
    ASSERT_TRUE(stream.Start({"curl", "-sS", "-N", "-i", "-H", "Authorization: Bearer s3cret",
                              served.URL("/topics/a/events?from=1")}));
    ASSERT_TRUE(stream.ReadUntil(
        [](const std::string& out) { return out.find("\"hello\"") != std::string::npos; }, 30s))
        << stream.Out();
    EXPECT_EQ(stream.Out().rfind("HTTP/1.1 200", 0), 0u) << stream.Out();
    stream.Kill();
    stream.Wait();
  }
  {
    // A head the reader refuses has no method or target to log.
    RawConnection raw(served.server().Port());
    ASSERT_TRUE(raw.Send("GARBAGE\r\n\r\n"));
    // Waits until the server has answered and closed the connection, so the refusal has happened
    // before the server is stopped.
    raw.ReadToClose();
  }
  served.Stop();  // writes out what is queued

  std::ifstream in(dir / "access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four plain requests, the stream and the refused head: the 401 and the 400 are logged as well
  // as the successes.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  // The groups are method, target, status and byte count, in this order; the lookups below use
  // them by number.
  const std::regex form(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 (\S+) (\S+) (\d{3}) (\d+) \d+\.\d{3}ms$)");
  struct Want {
    const char* method;
    const char* target;
    const char* status;
  };
  const Want want[] = {
      {"POST", "/topics/a/messages", "201"},        {"GET", "/topics/a/messages?from=1", "200"},
      {"GET", "/topics/nope/messages/next", "404"}, {"GET", "/topics", "401"},
      {"GET", "/topics/a/events?from=1", "200"},    {"-", "-", "400"},
  };
  // Lines are written as requests end, so the stream's may come after a
  // later request's: each request is looked for by its method and target.
  auto line = [&](const Want& w) -> std::string {
    for (const std::string& l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, form) && m[1] == w.method && m[2] == w.target) return l;
    }
    // An empty line does not match the pattern, so a missing request fails the assertion in the
    // loop, which prints all lines.
    return "";
  };
  for (const Want& w : want) {
    SCOPED_TRACE(std::string(w.method) + " " + w.target);
    // The match results point into this string, so it has to be a named variable that lives as
    // long as they are used.
    std::string l = line(w);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << ::testing::PrintToString(lines);
    EXPECT_EQ(m[3], w.status);
  }
  for (const std::string& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // The pattern covers the whole line, so replacing it by "$4" leaves just the byte count. The
  // body is 8 characters and a newline, 9 in all, which shows that the response head is not
  // counted.
  EXPECT_EQ(std::regex_replace(line(want[0]), form, "$4"), "9");  // {"id":1}\n
  // The stream's bytes are what it wrote: the greeting and the message.
  EXPECT_GT(std::stoul(std::regex_replace(line(want[4]), form, "$4")), 60u);
}

TEST_F(APITest, SubscriberGaugeDropsAsSoonAsAStreamClientGoes) {
  // The fixture's server runs with default options, so it is stopped and started again with the
  // long heartbeat. Five minutes is far beyond the 30 seconds that await allows.
  served.Stop();
  HTTPOptions o;
  o.Heartbeat = std::chrono::minutes(5);  // the drop must not wait for a heartbeat write to fail
  ASSERT_TRUE(served.Start(o));
  served.broker().NewTopic("g");
  auto gauge = [&] {
    std::string body = Get("/metrics").body;
    std::smatch m;
    // The newline before the name ties the match to the start of a line, so a comment line that
    // mentions the metric does not count. A missing metric gives -1, which equals no wanted value
    // and lets await go on polling.
    if (!std::regex_search(body, m, std::regex("\nvantor_bus_subscribers (\\d+)\n"))) return -1;
    return std::stoi(m[1]);
  };
  auto await = [&](int want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (gauge() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Asks once more after the loop, so a deadline that passes is decided by the current value.
    return gauge() == want;
  };
  Child a, b;
  ASSERT_TRUE(a.Start({"curl", "-sS", "-N", served.URL("/topics/g/events")}));
  ASSERT_TRUE(b.Start({"curl", "-sS", "-N", served.URL("/topics/g/events")}));
  // Both streams have to be counted before one is killed; otherwise a later count of 1 could mean
  // a client still connecting.
  ASSERT_TRUE(await(2)) << gauge();
  a.Kill();
  a.Wait();
  EXPECT_TRUE(await(1)) << gauge();
  b.Signal(SIGTERM);
  b.Wait();
  EXPECT_TRUE(await(0)) << gauge();
}

// Errors name what failed and why.
TEST(StartErrorTest, ErrorsKeepTheirCause) {
  platform::testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "logs");
  platform::Result<std::unique_ptr<Vantor>> broker = NewVantor({[&](Options& o) {
    o.LogPath = dir / "logs";
    return platform::Error();
  }});
  ASSERT_TRUE(broker) << broker.error().Text();
  // A port another socket holds.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address was zeroed and no port set, so the system picks a free one. getsockname then reads
  // it back for the expected error text.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  // Only white space, here and in the variable below: it is trimmed before the test for emptiness,
  // so it must not pass as a token.
  std::ofstream(dir / "empty") << " \n";
  unsetenv("VANTOR_TEST_EMPTY");        // NOLINT(concurrency-mt-unsafe)
  setenv("VANTOR_TEST_EMPTY", " ", 1);  // NOLINT(concurrency-mt-unsafe)
  struct Case {
    const char* what;
    HTTPOptions options;
    std::string error;
  };
  // Starts from options that would work, on any free loopback port, so the one setting that a case
  // changes is the only reason to fail.
  auto with = [](auto set) {
    HTTPOptions o;
    o.Listen = "127.0.0.1:0";
    set(o);
    return o;
  };
  const Case cases[] = {
      {"port in use", with([&](HTTPOptions& o) { o.Listen = "127.0.0.1:" + port; }),
       "cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"missing token file", with([&](HTTPOptions& o) { o.TokenFile = dir / "none"; }),
       "token file " + (dir / "none") + ": No such file or directory"},
      {"empty token file", with([&](HTTPOptions& o) { o.TokenFile = dir / "empty"; }),
       "token file " + (dir / "empty") + ": the token is empty"},
      {"empty token variable", with([](HTTPOptions& o) { o.TokenEnv = "VANTOR_TEST_EMPTY"; }),
       "token variable VANTOR_TEST_EMPTY: the token is empty"},
      {"unwritable access log", with([&](HTTPOptions& o) { o.AccessLog = dir / "none/access.log"; }),
       "access log " + (dir / "none/access.log") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one broker, so a refused start must leave it fit for the next attempt.
    platform::Result<std::unique_ptr<HTTPServer>> s = ServeHTTP(**broker, c.options);
    ASSERT_FALSE(s);
    // The text is compared whole: it names the setting, the value and the cause, so a change of
    // wording has to be made here too.
    EXPECT_EQ(s.error().Text(), c.error);
  }
  unsetenv("VANTOR_TEST_EMPTY");  // NOLINT(concurrency-mt-unsafe)
  ::close(held);
}

// Serving a broker beyond this machine without a token is allowed, and
// said at start. (Binding the wildcard address takes no traffic: nothing
// connects.)
TEST(StartWarningTest, ListeningBeyondLoopbackWithoutATokenWarns) {
  platform::testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "logs");
  std::ofstream(dir / "token") << "t\n";
  platform::Result<std::unique_ptr<Vantor>> broker = NewVantor({[&](Options& o) {
    o.LogPath = dir / "logs";
    return platform::Error();
  }});
  ASSERT_TRUE(broker) << broker.error().Text();
  std::mutex mu;
  std::vector<std::string> warnings;
  SetLogSink([&](LogLevel level, std::string_view line) {
    // The sink can be called from threads other than the test's, so the list is guarded.
    std::lock_guard lock(mu);
    if (level == LogLevel::Warning) warnings.emplace_back(line);
  });
  struct Case {
    const char* listen;
    bool token;
    bool warns;
  };
  // Loopback does not warn, by number or by name. The wildcard address warns without a token and
  // is silent with one.
  for (const Case& c : {Case{"127.0.0.1:0", false, false}, Case{"localhost:0", false, false},
                        Case{"0.0.0.0:0", false, true}, Case{"0.0.0.0:0", true, false}}) {
    SCOPED_TRACE(std::string(c.listen) + (c.token ? " with a token" : ""));
    {
      // Clears what the case before has left. The block ends the lock before the server starts,
      // because the sink takes the same mutex and would otherwise be stuck on it.
      std::lock_guard lock(mu);
      warnings.clear();
    }
    HTTPOptions o;
    o.Listen = c.listen;
    if (c.token) o.TokenFile = dir / "token";
    platform::Result<std::unique_ptr<HTTPServer>> s = ServeHTTP(**broker, o);
    ASSERT_TRUE(s) << s.error().Text();
    (*s)->Stop();
    std::lock_guard lock(mu);
    bool warned = false;
    // Looks for the phrase and not for an empty list, so an unrelated warning does not count.
    for (const std::string& w : warnings) warned = warned || w.find("without a token") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << ::testing::PrintToString(warnings);
  }
  // The sink holds references to the mutex and the list, so it has to be taken away before they go
  // out of scope.
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace vantor::testing
