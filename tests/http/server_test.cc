// The HTTP service driven by curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "seglog/log.h"
#include "tests/http/harness.h"
#include "tests/platform/promtool.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own log directory and a broker over it. Nothing is started here: a test
// calls served.Start itself, with options where it needs them, and may call it again to restart
// over the same logs.
class ServerTest : public ::testing::Test {
 protected:
  // The body goes to curl on its standard input, and --data-binary sends it without touching
  // newlines. The explicit content type replaces the form type curl would otherwise send.
  HTTPResult Post(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary",
                                     "@-", "-H",   "Content-Type: application/octet-stream"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(served.URL(path));
    return Curl(args, body);
  }
  // With no body and no method given, curl sends a plain GET; extra holds further curl arguments
  // and is taken by value so that the URL can be appended.
  HTTPResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(served.URL(path));
    return Curl(extra);
  }
  // The names under the log path.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    // The iterator's order is unspecified, so sort the names before comparing more than one.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }

  // Must stay declared before served: members are built in this order and destroyed in reverse, so
  // the directory exists before the broker is given its path and outlasts it.
  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(ServerTest, PublishThenNextHandsOutTheMessage) {
  ASSERT_TRUE(served.Start());
  HTTPResult p = Post("/topics/foo/messages", "Hello World!");
  EXPECT_EQ(p.status, 201) << p.body << p.curl_error;
  EXPECT_EQ(p.body, "{\"id\":1}\n");
  EXPECT_EQ(Header(p.headers, "Content-Type"), "application/json");
  EXPECT_EQ(Post("/topics/foo/messages", "second").body, "{\"id\":2}\n");

  HTTPResult n = Get("/topics/foo/messages/next");
  EXPECT_EQ(n.status, 200);
  EXPECT_NE(n.body.find("\"id\":1,"), std::string::npos) << n.body;
  EXPECT_NE(n.body.find("\"payload\":\"Hello World!\""), std::string::npos) << n.body;
  EXPECT_NE(Get("/topics/foo/messages/next").body.find("\"payload\":\"second\""), std::string::npos);
  HTTPResult empty = Get("/topics/foo/messages/next");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(Get("/topics/never/messages/next").status, 404);
  // Only the topic put to has a directory.
  EXPECT_EQ(Entries(), std::vector<std::string>{"foo"});
}

TEST_F(ServerTest, PayloadBytesArriveUnchanged) {
  ASSERT_TRUE(served.Start());
  // The length is passed because the literal contains a NUL, where a plain conversion would end
  // the string.
  const std::string payload("line one\nline two\r\n\0\xff tail", 24);
  ASSERT_EQ(Post("/topics/bin/messages", payload).status, 201);
  // Read straight from the broker, so the stored bytes are compared without JSON in between. This
  // also takes the message off the queue, which is why the payload is posted again before the HTTP
  // fetch.
  std::optional<Message> m = served.broker().Get(served.broker().NewTopic("bin"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Payload, payload);
  ASSERT_EQ(Post("/topics/bin/messages", payload).status, 201);
  // Bytes that are not text come back in base64.
  EXPECT_NE(Get("/topics/bin/messages/next").body.find("\"payload_base64\":"), std::string::npos);
}

TEST_F(ServerTest, NextWaitsForAMessage) {
  ASSERT_TRUE(served.Start());
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("w");
  Child waiting;
  ASSERT_TRUE(waiting.Start({"curl", "-sS", "-i", served.URL("/topics/w/messages/next?wait=20s")}));
  // Nothing is queued, so the request is still open.
  EXPECT_FALSE(waiting.ReadUntil([](const std::string& out) { return !out.empty(); }, 300ms));
  ASSERT_EQ(Post("/topics/w/messages", "worth the wait").status, 201);
  EXPECT_EQ(waiting.Wait(), 0);
  EXPECT_NE(waiting.Out().find("HTTP/1.1 200"), std::string::npos) << waiting.Out();
  EXPECT_NE(waiting.Out().find("worth the wait"), std::string::npos) << waiting.Out();

  // A wait that runs out answers 204.
  EXPECT_EQ(Get("/topics/w/messages/next?wait=100ms").status, 204);
}

TEST_F(ServerTest, BatchesPublishEveryPayloadInOrder) {
  ASSERT_TRUE(served.Start());
  HTTPResult lines = Post("/topics/b/messages?batch=lines", "one\ntwo\nthree\n");
  EXPECT_EQ(lines.status, 201) << lines.body;
  EXPECT_EQ(lines.body, "{\"ids\":[1,2,3]}\n");
  // IDs run on across requests and batch forms: the three lines took 1 to 3, so this batch gets 4
  // to 6.
  HTTPResult json = Post("/topics/b/messages?batch=json", R"(["four", "f\u00efve", "<b>six</b>"])");
  EXPECT_EQ(json.status, 201) << json.body;
  EXPECT_EQ(json.body, "{\"ids\":[4,5,6]}\n");
  TopicPtr t = served.broker().NewTopic("b");
  for (const char* want : {"one", "two", "three", "four", "fïve", "<b>six</b>"}) {
    std::optional<Message> m = served.broker().Get(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->Payload, want);
  }
}

// Once the broker is closed, publishing is refused as unavailable, also on
// a connection that has published to the topic before.
TEST_F(ServerTest, PublishingToAClosedBrokerIsUnavailable) {
  ASSERT_TRUE(served.Start());
  ASSERT_EQ(Post("/topics/c/messages", "before").status, 201);
  // Only the broker is closed. The HTTP server keeps running, so the requests below still get an
  // answer and not a refused connection.
  served.broker().Close();
  // The paths cover a topic already in use, the batch form, and a topic that would first have to
  // be created.
  for (const char* path : {"/topics/c/messages", "/topics/c/messages?batch=lines", "/topics/new/messages"}) {
    HTTPResult r = Post(path, "after\n");
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"the broker is closed\"}\n") << path;
  }
}

// Each refusal carries a JSON error and writes nothing.
TEST_F(ServerTest, BadRequestsAreRefusedAndWriteNothing) {
  HTTPOptions options;
  // Small enough that the 17-byte body is just one over the limit.
  options.MaxBodyBytes = 16;
  ASSERT_TRUE(served.Start(options));
  struct Case {
    const char* name;
    // Passed to curl as they are. Rows with an empty list send a plain GET.
    std::vector<std::string> args;  // before the URL
    std::string path;
    std::string body;
    int want;
  };
  const std::string long_name(256, 'x');
  const std::vector<std::string> post = {"-X", "POST", "--data-binary", "@-"};
  const Case cases[] = {
      {"dot-dot topic", post, "/topics/%2E%2E/messages", "x", 400},
      {"slash in topic", post, "/topics/a%2Fb/messages", "x", 400},
      {"NUL in topic", post, "/topics/a%00b/messages", "x", 400},
      {"empty topic", post, "/topics//messages", "x", 400},
      {"long topic", post, "/topics/" + long_name + "/messages", "x", 400},
      {"bad escape", post, "/topics/a%zz/messages", "x", 400},
      {"body over the limit", post, "/topics/big/messages", std::string(17, 'b'), 413},
      {"chunked body over the limit",
       {"-X", "POST", "--data-binary", "@-", "-H", "Transfer-Encoding: chunked"},
       "/topics/big/messages",
       std::string(40, 'b'),
       413},
      {"unknown batch form", post, "/topics/big/messages?batch=csv", "a", 400},
      {"malformed JSON batch", post, "/topics/big/messages?batch=json", "[\"a\",", 400},
      {"batch of numbers", post, "/topics/big/messages?batch=json", "[1,2]", 400},
      {"unknown route", {}, "/nope", "", 404},
      {"unknown topic route", {}, "/topics/foo/other", "", 404},
      {"wrong method", {"-X", "DELETE"}, "/topics/foo/messages", "", 405},
      {"publish to next", post, "/topics/foo/messages/next", "x", 405},
      {"malformed wait", {}, "/topics/foo/messages/next?wait=soon", "", 400},
      {"negative wait", {}, "/topics/foo/messages/next?wait=-1s", "", 400},
      {"wait beyond the bound", {}, "/topics/foo/messages/next?wait=1h", "", 400},
  };
  // The dot-dot and slash rows matter because a topic's name becomes a directory under the log
  // path. The chunked row announces no length up front, so its 40 bytes can be found too many only
  // while the body is being read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(served.URL(c.path));
    HTTPResult r = Curl(args, c.body);
    EXPECT_EQ(r.status, c.want) << r.body << r.curl_error;
    EXPECT_EQ(Header(r.headers, "Content-Type"), "application/json");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << r.body;
    if (c.want == 405) {
      EXPECT_NE(Header(r.headers, "Allow"), "");
    }
  }
  // Several rows name the otherwise valid topic "big", so this also shows that a refused body or
  // batch leaves no directory behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  // The limit itself is accepted.
  EXPECT_EQ(Post("/topics/big/messages", std::string(16, 'b')).status, 201);
}

TEST_F(ServerTest, TopicsListsFiguresOfEveryTopic) {
  ASSERT_TRUE(served.Start());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post("/topics/a/messages", "x").status, 201);
  ASSERT_EQ(Post("/topics/b/messages", "y").status, 201);
  ASSERT_EQ(Get("/topics/a/messages/next").status, 200);
  HTTPResult t = Get("/topics");
  EXPECT_EQ(t.status, 200);
  // "bytes": the size of the topic's segment files.
  auto bytes = [&](const std::string& topic) {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / topic)) {
      if (seglog::IsSegmentFileName(e.path().filename().string())) n += e.file_size();
    }
    return std::to_string(n);
  };
  EXPECT_EQ(t.body,
            "{\"topics\":["
            "{\"name\":\"a\",\"sequence\":3,\"queue_length\":2,\"first_id\":1,\"last_id\":3,\"bytes\":" +
                bytes("a") +
                "},"
                "{\"name\":\"b\",\"sequence\":1,\"queue_length\":1,\"first_id\":1,\"last_id\":1,\"bytes\":" +
                bytes("b") + "}]}\n");
  // After a restart the figures come from the logs.
  ASSERT_TRUE(served.Start());
  EXPECT_NE(Get("/topics").body.find("{\"name\":\"a\",\"sequence\":3,\"queue_length\":3,\"first_id\":1,"
                                     "\"last_id\":3,\"bytes\":" +
                                     bytes("a") + "}"),
            std::string::npos);
}

TEST_F(ServerTest, HealthAndDashboardAnswer) {
  ASSERT_TRUE(served.Start());
  HTTPResult h = Get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  HTTPResult d = Get("/");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(Header(d.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(d.body.find("<title>vantor</title>"), std::string::npos);
  // Nothing outside the server is loaded: no element refers to another
  // address (Chart.js' licence banner names its home page, as text), and
  // the policy lets the page run only its own inline scripts and styles and
  // talk only to this server.
  for (const char* attr : {"src=\"http", "href=\"http", "src=\"//", "href=\"//", "url(http"}) {
    EXPECT_EQ(d.body.find(attr), std::string::npos) << attr;
  }
  EXPECT_EQ(d.body.find("innerHTML"), std::string::npos);
  const std::string policy = Header(d.headers, "Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
}

// Adds nothing to the fixture; it only groups the token tests under a name of their own.
class TokenTest : public ServerTest {};

TEST_F(TokenTest, EveryRouteButHealthNeedsTheToken) {
  std::string file = dir / "token";
  std::ofstream(file) << "  s3cret-token\n";
  for (bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "from the environment" : "from a file");
    HTTPOptions o;
    if (from_env) {
      // The environment is read only by Start, on this thread.
      setenv("VANTOR_TEST_TOKEN", "s3cret-token", 1);  // NOLINT(concurrency-mt-unsafe)
      o.TokenEnv = "VANTOR_TEST_TOKEN";
    } else {
      o.TokenFile = file;
    }
    ASSERT_TRUE(served.Start(o));
    struct Case {
      std::string path;
      std::vector<std::string> auth;
      int want;
    };
    const std::vector<Case> cases = {
        {"/topics", {}, 401},
        {"/topics", {"-H", "Authorization: Bearer wrong"}, 401},
        {"/topics", {"-H", "Authorization: Bearer s3cret-tokenX"}, 401},
        {"/topics", {"-H", "Authorization: Basic s3cret-token"}, 401},
        {"/topics", {"-H", "Authorization: Bearer s3cret-token"}, 200},
        {"/metrics", {}, 401},
        // The page itself holds no data: it loads without the token and
        // asks for it, and every request it makes carries it.
        {"/", {}, 200},
        {"/topics/t/messages/next", {}, 401},
        // Bounded: were the check missing, the stream would run until its
        // client goes.
        {"/topics/t/events", {"--max-time", "20"}, 401},
        {"/healthz", {}, 200},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      HTTPResult r = Get(c.path, c.auth);
      EXPECT_EQ(r.status, c.want) << r.body;
      if (c.want == 401) {
        EXPECT_EQ(Header(r.headers, "WWW-Authenticate"), "Bearer");
      }
    }
    EXPECT_EQ(Post("/topics/t/messages", "x").status, 401);
    EXPECT_EQ(Post("/topics/t/messages", std::string(4096, 'x')).status, 401);  // refused before the body
    EXPECT_EQ(Post("/topics/t/messages", "x", {"-H", "Authorization: Bearer s3cret-token"}).status, 201);
  }
  unsetenv("VANTOR_TEST_TOKEN");  // NOLINT(concurrency-mt-unsafe)
}

TEST_F(TokenTest, AMissingOrEmptyTokenSourceStopsTheStart) {
  // Only whitespace, so nothing is left after trimming; the start must fail and not go on with an
  // empty token.
  std::ofstream(dir / "empty") << " \n";
  // Makes sure the variable is absent even if the environment of the test run happens to define
  // it.
  unsetenv("VANTOR_TEST_UNSET");  // NOLINT(concurrency-mt-unsafe)
  struct Case {
    const char* name;
    std::string file, env;
  };
  const Case cases[] = {
      {"missing file", dir / "none", ""},
      {"empty file", dir / "empty", ""},
      {"unset variable", "", "VANTOR_TEST_UNSET"},
      {"both", dir / "empty", "HOME"},
  };
  for (const Case& c : cases) {
    HTTPOptions o;
    o.TokenFile = c.file;
    o.TokenEnv = c.env;
    EXPECT_FALSE(served.Start(o)) << c.name;
  }
}

TEST_F(ServerTest, MetricsPassPromtoolAndCountRequests) {
  ASSERT_TRUE(served.Start());
  // Before any request has been timed, the latency summary has no quantile.
  HTTPResult first = Get("/metrics");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Header(first.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A quantile over no observations would be written as NaN.
  EXPECT_EQ(first.body.find("NaN"), std::string::npos) << first.body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post("/topics/m/messages", "x").status, 201);
  ASSERT_EQ(Get("/nope").status, 404);
  HTTPResult m = Get("/metrics");
  platform::testing::PromtoolResult check = platform::testing::CheckWithPromtool(m.body);
  // The broker's counters carry no "_total" suffix, which promtool's lint
  // reports with status 3; the parser's refusals give status 1.
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output << m.body;
  // Goes through promtool's report line by line, so a complaint of another kind fails the test
  // even when the status is the tolerated 3.
  std::istringstream lines(check.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("counter metrics should have \"_total\" suffix"), std::string::npos) << line;
  }
  // /metrics once, three posts, the 404, and this /metrics (counted after
  // its answer) make five.
  EXPECT_NE(m.body.find("\nvantor_server_requests 5\n"), std::string::npos) << m.body;
  // The 404 is timed like the other requests, so this count agrees with the request counter.
  EXPECT_NE(m.body.find("\nvantor_client_latency_seconds_count 5\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("vantor_client_latency_seconds{quantile=\"0.5\"} "), std::string::npos) << m.body;
  // Counts published messages, not requests: only the three posts add to it.
  EXPECT_NE(m.body.find("\nvantor_bus_messages 3\n"), std::string::npos) << m.body;
}

TEST(MetricsServerTest, ServesTheRegistryAlone) {
  platform::metrics::Registry registry;
  auto c = platform::metrics::NewCounter({.ns = "app", .name = "things_total", .help = "Things."});
  ASSERT_TRUE(registry.Register(c).ok());
  c->Add(42);
  // Port 0 lets the system pick a free port, which Port() then reports.
  platform::Result<std::unique_ptr<HTTPServer>> s = RunMetrics(registry, "127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().Text();
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());
  HTTPResult m = Curl({base + "/metrics"});
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("app_things_total 42\n"), std::string::npos) << m.body;
  // This server knows only /metrics: the broker's other paths are 404 here, while another method
  // on /metrics itself is 405.
  EXPECT_EQ(Curl({base + "/topics"}).status, 404);
  EXPECT_EQ(Curl({base + "/"}).status, 404);
  EXPECT_EQ(Curl({base + "/healthz"}).status, 404);
  EXPECT_EQ(Curl({"-X", "POST", base + "/metrics"}).status, 405);
  (*s)->Stop();
  // After the stop no answer may come; the time limit keeps curl from hanging if the connection
  // were still taken.
  EXPECT_NE(Curl({"--max-time", "5", base + "/metrics"}).status, 200);
}

// The public form serves the process-wide registry, where an embedder's
// broker with metrics registers.
TEST(MetricsServerTest, PublicFormServesTheBrokersMetrics) {
  platform::testing::ScratchDir dir;
  auto broker = NewVantor(Options{.LogPath = dir.path(), .Metrics = true});
  ASSERT_TRUE(broker) << broker.error().Text();
  ASSERT_TRUE((*broker)->Publish((*broker)->NewTopic("t"), "p"));
  platform::Result<std::unique_ptr<HTTPServer>> s = RunMetrics("127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().Text();
  HTTPResult m = Curl({"http://127.0.0.1:" + std::to_string((*s)->Port()) + "/metrics"});
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("\nvantor_bus_messages 1\n"), std::string::npos) << m.body;
}

TEST(ListenTest, AddressesAndRefusals) {
  platform::testing::ScratchDir dir;
  // The callback sets the log path and returns an empty error, which lets the creation go on.
  auto broker = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return platform::Error();
  }});
  ASSERT_TRUE(broker);
  HTTPOptions o;
  // Without a host the server must bind to loopback only, and port 0 asks for any free port.
  o.Listen = ":0";
  platform::Result<std::unique_ptr<HTTPServer>> s = ServeHTTP(**broker, o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Host(), "127.0.0.1");
  EXPECT_GT((*s)->Port(), 0);
  // The port taken cannot be taken twice.
  o.Listen = "127.0.0.1:" + std::to_string((*s)->Port());
  // The first server is still held by s, so its port is in use and the second must fail to start.
  EXPECT_FALSE(ServeHTTP(**broker, o));
  // The port is missing, not a number, above 65535, or negative.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1"}) {
    o.Listen = bad;
    EXPECT_FALSE(ServeHTTP(**broker, o)) << bad;
  }
}

// A bound of 0 would make a server that answers nothing (every connection
// 503, every request 414 or 431, every replay empty): it does not start.
TEST(ListenTest, BoundsThatAnswerNothingAreRefused) {
  platform::testing::ScratchDir dir;
  auto broker = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return platform::Error();
  }});
  ASSERT_TRUE(broker);
  struct Case {
    const char* name;
    size_t HTTPOptions::*field;
  };
  const Case cases[] = {
      {"MaxConnections", &HTTPOptions::MaxConnections}, {"MaxRequestLine", &HTTPOptions::MaxRequestLine},
      {"MaxHeaderBytes", &HTTPOptions::MaxHeaderBytes}, {"MaxHeaderFields", &HTTPOptions::MaxHeaderFields},
      {"MaxReplay", &HTTPOptions::MaxReplay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPOptions o;
    o.Listen = ":0";
    o.*c.field = 0;
    platform::Result<std::unique_ptr<HTTPServer>> s = ServeHTTP(**broker, o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              std::string("HTTPOptions::") + c.name + " is 0: no request could be answered");
    // One is the least that serves.
    o.*c.field = 1;
    EXPECT_TRUE(ServeHTTP(**broker, o));
  }
}

TEST_F(ServerTest, ReplayReadsTheLog) {
  ASSERT_TRUE(served.Start());
  for (const char* p : {"a", "b", "c", "d"}) ASSERT_EQ(Post("/topics/r/messages", p).status, 201);
  // Fetching from the queue does not take messages out of the log.
  ASSERT_EQ(Get("/topics/r/messages/next").status, 200);
  struct Case {
    std::string query;
    std::vector<std::string> payloads;
    int next;
  };
  const Case cases[] = {
      {"", {"a", "b", "c", "d"}, 5},
      {"?from=2&limit=2", {"b", "c"}, 4},
      {"?from=0&limit=1", {"a"}, 2},
      {"?from=4", {"d"}, 5},
      {"?from=9", {}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HTTPResult r = Get("/topics/r/messages" + c.query);
    EXPECT_EQ(r.status, 200);
    std::string want = "{\"messages\":[";
    size_t pos = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      size_t at = r.body.find("\"payload\":\"" + c.payloads[i] + "\"}", pos);
      EXPECT_NE(at, std::string::npos) << r.body;
      pos = at;
    }
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{') - 1, static_cast<long>(c.payloads.size()))
        << r.body;
    EXPECT_NE(r.body.find("],\"next\":" + std::to_string(c.next) + "}"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Get("/topics/none/messages").status, 404);
  for (const char* bad : {"?from=x", "?from=-1", "?limit=0", "?limit=1001", "?limit=ten"}) {
    HTTPResult r = Get(std::string("/topics/r/messages") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << r.body;
  }
}

TEST_F(ServerTest, EventsResumeAfterLastEventIDAcrossARestart) {
  ASSERT_TRUE(served.Start());
  for (const char* p : {"one", "two", "three"}) ASSERT_EQ(Post("/topics/s/messages", p).status, 201);
  // Builds a condition for ReadUntil. The inner lambda copies the text, because it outlives the
  // reference it was made from.
  auto until = [](const std::string& want) {
    return [want](const std::string& s) { return s.find(want) != std::string::npos; };
  };
  {
    Child stream;
    ASSERT_TRUE(
        stream.Start({"curl", "-sS", "-N", "-H", "Last-Event-ID: 1", served.URL("/topics/s/events")}));
    ASSERT_TRUE(stream.ReadUntil(until("id: 3\n"), 30s)) << stream.Out();
    // Last-Event-ID names the last event the client already has, so the stream goes on with the
    // one after it: 1 must not be sent again, and 2 comes first.
    EXPECT_EQ(stream.Out().find("id: 1\n"), std::string::npos) << stream.Out();
    EXPECT_NE(stream.Out().find("id: 2\ndata: {\"id\":2,"), std::string::npos) << stream.Out();
    // The server goes down with the stream open, and comes back.
    served.Stop();
    // A zero exit means curl saw the response end properly, not break off.
    EXPECT_EQ(stream.Wait(), 0);
  }
  // Numbering continues from the log after the restart, so the next two messages become 4 and 5.
  ASSERT_TRUE(served.Start());
  for (const char* p : {"four", "five"}) ASSERT_EQ(Post("/topics/s/messages", p).status, 201);
  Child resumed;
  ASSERT_TRUE(resumed.Start({"curl", "-sS", "-N", "-H", "Last-Event-ID: 3", served.URL("/topics/s/events")}));
  ASSERT_TRUE(resumed.ReadUntil(until("id: 5\n"), 30s)) << resumed.Out();
  EXPECT_EQ(resumed.Out().find("id: 3\n"), std::string::npos) << resumed.Out();
  EXPECT_NE(resumed.Out().find("\"payload\":\"four\""), std::string::npos) << resumed.Out();
  // Then live.
  ASSERT_EQ(Post("/topics/s/messages", "six").status, 201);
  EXPECT_TRUE(resumed.ReadUntil(until("\"payload\":\"six\""), 30s)) << resumed.Out();
  // A first connection may ask for the backlog with ?from=.
  Child from;
  // Unlike Last-Event-ID, from includes the ID it names: with 5 the stream sends 5 and 6.
  ASSERT_TRUE(from.Start({"curl", "-sS", "-N", served.URL("/topics/s/events?from=5")}));
  ASSERT_TRUE(from.ReadUntil(until("id: 6\n"), 30s)) << from.Out();
  EXPECT_EQ(from.Out().find("id: 4\n"), std::string::npos) << from.Out();
  EXPECT_NE(from.Out().find("id: 5\n"), std::string::npos) << from.Out();
  // The last value is the largest signed 64-bit number. A stream resumes one past the ID given,
  // and there is no such ID.
  for (const char* bad : {"x", "-1", "9223372036854775807"}) {
    EXPECT_EQ(Get("/topics/s/events", {"-H", std::string("Last-Event-ID: ") + bad}).status, 400) << bad;
  }
}

// Server-sent events.

TEST_F(ServerTest, EventsStreamLiveMessages) {
  HTTPOptions o;
  o.Heartbeat = 100ms;
  ASSERT_TRUE(served.Start(o));
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("live");
  Child stream;
  ASSERT_TRUE(stream.Start({"curl", "-sS", "-N", served.URL("/topics/live/events")}));
  ASSERT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find(": connected") != std::string::npos; }, 30s))
      << stream.Out();
  ASSERT_EQ(Post("/topics/live/messages", "first").status, 201);
  ASSERT_EQ(Post("/topics/live/messages", "two\nlines").status, 201);
  ASSERT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find("id: 2\n") != std::string::npos; }, 30s))
      << stream.Out();
  EXPECT_NE(stream.Out().find("id: 1\ndata: {\"id\":1,"), std::string::npos) << stream.Out();
  // A payload's newline stays inside the one data line's JSON.
  EXPECT_NE(stream.Out().find("\"payload\":\"two\\nlines\"}\n\n"), std::string::npos) << stream.Out();
  // Idle, the stream sends heartbeat comments.
  ASSERT_TRUE(stream.ReadUntil(
      [](const std::string& s) { return s.find(": heartbeat\n\n") != std::string::npos; }, 30s));
  // Stopping the server ends the stream.
  served.Stop();
  EXPECT_EQ(stream.Wait(), 0) << stream.Err();
}

// A raw TCP client for the many-streams test.
// Bytes sent as they are, requests and all.
struct RawBytes {
  // A type of its own keeps the two RawStream constructors apart; a path and a whole request would
  // otherwise both be strings.
  std::string bytes;
};

// Connects and sends its request on construction, then gathers what the server sends, headers
// included. A test should check ok() before reading. The object owns its socket and closes it when
// destroyed, so keep it in place or behind a unique_ptr and do not copy it.
class RawStream {
 public:
  explicit RawStream(int port, const std::string& path)
      : RawStream(port, RawBytes{"GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {}
  RawStream(int port, const RawBytes& raw) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure ok_ stays false, and the destructor still closes the socket.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string& req = raw.bytes;
    // MSG_NOSIGNAL turns a connection closed by the server into an error return, where SIGPIPE
    // would end the whole test process. A partial send counts as a failure.
    ok_ = send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~RawStream() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Searches everything received so far, so text that came with an earlier read succeeds at once,
  // and text split over two reads is still found.
  bool ReadUntil(const std::string& want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got_.find(want) == std::string::npos) {
      // Worked out anew in each round, so the timeout bounds the whole call and not the single
      // wait.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // The server closed the connection or it failed, so the text can no longer arrive.
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

TEST_F(ServerTest, AHundredStreamsFit) {
  ASSERT_TRUE(served.Start());
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("fan");
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<RawStream>(served.server().Port(), "/topics/fan/events"));
    ASSERT_TRUE(streams.back()->ok()) << i;
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    ASSERT_TRUE(streams[i]->ReadUntil(": connected", 60s)) << i << ": " << streams[i]->got();
  }
  // Other requests are still served beside them.
  ASSERT_EQ(Post("/topics/fan/messages", "to all").status, 201);
  for (size_t i = 0; i < streams.size(); ++i) {
    EXPECT_TRUE(streams[i]->ReadUntil("\"payload\":\"to all\"", 60s)) << i << ": " << streams[i]->got();
  }
}

// Requests that arrive together on one connection are each answered, in
// order; a body the client holds back until the interim 100 Continue
// arrives whole.
TEST_F(ServerTest, PipelinedRequestsAndContinuedBodiesAreAnswered) {
  ASSERT_TRUE(served.Start());
  // Content-Length tells the server where a body ends and the next request on the connection
  // begins.
  auto post = [](const std::string& body) {
    return "POST /topics/p/messages HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // The three requests leave in a single send, so the later ones may already be waiting while the
  // first is handled.
  RawStream raw(served.server().Port(), RawBytes{post("first") + post("second") +
                                                 "GET /topics/p/messages/next HTTP/1.1\r\nHost: h\r\n\r\n"});
  ASSERT_TRUE(raw.ok());
  // This answer belongs to the last request, so the two before it must have arrived by now.
  ASSERT_TRUE(raw.ReadUntil("\"payload\":\"first\"", 60s)) << raw.got();
  const size_t one = raw.got().find("{\"id\":1}"), two = raw.got().find("{\"id\":2}");
  // A missing answer fails too: find then gives npos, the largest size_t. If the first is missing,
  // this comparison fails; if the second is, the next one does.
  EXPECT_LT(one, two) << raw.got();
  EXPECT_LT(two, raw.got().find("\"payload\":\"first\"")) << raw.got();

  const std::string big(300000, 'b');
  // Curl holds the body back until the interim answer, for up to 50 seconds, so a server that
  // never sent one would stall the request for that long.
  HTTPResult r = Post("/topics/p/messages", big, {"-H", "Expect: 100-continue", "--expect100-timeout", "50"});
  EXPECT_EQ(r.status, 201) << r.body << r.curl_error;
  EXPECT_EQ(r.body, "{\"id\":3}\n");
  TopicPtr t = served.broker().NewTopic("p");
  ASSERT_TRUE(served.broker().Get(t));  // "second"; "first" went to the GET
  std::optional<Message> m = served.broker().Get(t);
  ASSERT_TRUE(m);
  // The whole 300000 bytes are compared, so a part lost or repeated around the interim answer
  // would show.
  EXPECT_EQ(*m->Payload, big);
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefused) {
  platform::testing::ScratchDir logs_dir;
  HTTPOptions o;
  o.MaxConnections = 2;
  o.Heartbeat = 50ms;
  o.AccessLog = logs_dir / "access.log";
  ASSERT_TRUE(served.Start(o));
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("x");
  auto a = std::make_unique<RawStream>(served.server().Port(), "/topics/x/events");
  RawStream b(served.server().Port(), "/topics/x/events");
  ASSERT_TRUE(a->ReadUntil(": connected", 30s));
  ASSERT_TRUE(b.ReadUntil(": connected", 30s));
  HTTPResult r = Get("/healthz");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"too many connections\"}\n");
  // Once a stream's client goes, its connection is given back (noticed at
  // the next heartbeat).
  a.reset();
  bool served_again = false;
  for (int i = 0; i < 300 && !served_again; ++i) {
    served_again = Get("/healthz").status == 200;
    if (!served_again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served_again);
  // The refusal at accept is logged like any answer, with no request to
  // name: "- -", the status and the body's bytes.
  served.Stop();
  std::ifstream in(logs_dir / "access.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" 127.0.0.1 - - 503 33 "), std::string::npos) << log;
}

}  // namespace
}  // namespace vantor::testing
