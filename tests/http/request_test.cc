/*
 * Checks the HTTP layer's pure steps in-process, with no socket opened: request targets are split
 * and decoded, then matched to a route or a refusal, and query values, batch bodies, bearer tokens
 * and message JSON are checked the same way. Nearly every test walks a table of inputs and wanted
 * results, followed by a list of inputs that must be refused. Parsers return a result that is
 * false on refusal, so the tests assert success before reading a value in the table loops. Only
 * the route test over the server's own table builds a broker, because the service that owns the
 * table needs one.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/json.h"
#include "http/routes.h"
#include "platform/metrics/registry.h"
#include "platform/time.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/vantor.h"

namespace vantor::http {
namespace {

using namespace std::chrono_literals;

TEST(TargetTest, SplitsSegmentsAndQueryAndDecodesEach) {
  struct Case {
    const char* target;
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
  };
  // Splitting comes before decoding: "a%2Fb" stays one segment, "a/b", and "%26" becomes a value
  // rather than a separator. "/" has no segments, but a trailing slash adds an empty one. In the
  // query the empty piece in "&&" is dropped, and a name without "=" gets an empty value.
  const Case cases[] = {
      {"/", {}, {}},
      {"/topics", {"topics"}, {}},
      {"/topics/", {"topics", ""}, {}},
      {"/topics/a%2Fb/events", {"topics", "a/b", "events"}, {}},
      {"/topics/caf%C3%A9/messages?from=3&limit=10",
       {"topics", "café", "messages"},
       {{"from", "3"}, {"limit", "10"}}},
      {"/x?a=1+2&&b=%26&c", {"x"}, {{"a", "1 2"}, {"b", "&"}, {"c", ""}}},
      {"/a+b", {"a+b"}, {}},  // '+' is a space only in the query
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    platform::Result<Target> t = ParseTarget(c.target);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->segments, c.segments);
    EXPECT_EQ(t->query, c.query);
  }
  // Refused: a target that does not begin with "/" (empty, bare or a whole URL), and an escape
  // that is cut short or not hexadecimal, in the path and in the query alike.
  for (const char* bad : {"", "topics", "/a%2", "/a%zz", "/x?a=%4", "http://host/x"}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

TEST(TargetTest, ParamIsTheFirstOfItsName) {
  platform::Result<Target> t = ParseTarget("/x?wait=1s&wait=2s");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Param("wait"), "1s");
  // An absent name is told apart from one that is present with an empty value, such as "c" in the
  // table above.
  EXPECT_FALSE(t->Param("from"));
}

// The server's own route table: what a method and path name, the route
// (with the segments it hands on) or the refusal (404 for a path no route
// has, 405 naming the path's methods as the Allow header reads).
TEST(RouteTest, MethodsAndPathsMapToRoutesOrRefusals) {
  // Declared before the broker so that it is destroyed after it; the broker's log path points into
  // this directory.
  platform::testing::ScratchDir dir;
  platform::Result<std::unique_ptr<Vantor>> broker = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return platform::Error();
  }});
  ASSERT_TRUE(broker) << broker.error().Text();
  platform::metrics::Registry registry;
  const HTTPOptions options;
  const Service service(broker->get(), registry, options, "");
  using Path = std::vector<std::string>;
  struct Case {
    const char* method;
    Path path;
    int status;
    Path pattern;  // of the route, when status is 0
    Path params;
    const char* allow;
  };
  // The empty path is what ParseTarget gives for "/". HEAD is answered by a GET route and is
  // listed in Allow wherever GET is. "{}" fits an empty segment too, so "/topics//events" still
  // finds a route, while "/healthz/" has one segment too many and is 404.
  const Case cases[] = {
      {"GET", {}, 0, {}, {}, ""},
      {"HEAD", {}, 0, {}, {}, ""},
      {"GET", {"healthz"}, 0, {"healthz"}, {}, ""},
      {"GET", {"metrics"}, 0, {"metrics"}, {}, ""},
      {"GET", {"topics"}, 0, {"topics"}, {}, ""},
      {"POST", {"topics", "foo", "messages"}, 0, {"topics", "{}", "messages"}, {"foo"}, ""},
      {"GET", {"topics", "foo", "messages"}, 0, {"topics", "{}", "messages"}, {"foo"}, ""},
      {"GET", {"topics", "foo", "messages", "next"}, 0, {"topics", "{}", "messages", "next"}, {"foo"}, ""},
      {"GET", {"topics", "foo", "events"}, 0, {"topics", "{}", "events"}, {"foo"}, ""},
      {"GET", {"topics", "", "events"}, 0, {"topics", "{}", "events"}, {""}, ""},  // the name check refuses
                                                                                   // it
      {"DELETE", {"topics", "foo"}, 0, {"topics", "{}"}, {"foo"}, ""},
      {"GET", {"topics", "foo"}, 405, {}, {}, "DELETE"},
      {"POST", {"topics"}, 405, {}, {}, "GET, HEAD"},
      {"DELETE", {"topics", "foo", "messages"}, 405, {}, {}, "GET, HEAD, POST"},
      {"POST", {"topics", "foo", "messages", "next"}, 405, {}, {}, "GET, HEAD"},
      {"PUT", {"healthz"}, 405, {}, {}, "GET, HEAD"},
      {"GET", {"nope"}, 404, {}, {}, ""},
      {"GET", {"topics", "foo", "messages", "next", "x"}, 404, {}, {}, ""},
      {"GET", {"topics", "foo", "other"}, 404, {}, {}, ""},
      {"GET", {"healthz", ""}, 404, {}, {}, ""},
      {"DELETE", {"nope"}, 404, {}, {}, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    for (const std::string& s : c.path) path += "/" + s;
    SCOPED_TRACE(std::string(c.method) + " " + path);
    RouteTable::Match m = service.Table().Find(c.method, c.path);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.allow, c.allow);
    // A refusal has no route to look into, so the case ends here.
    if (c.status != 0) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->pattern, c.pattern);
    EXPECT_EQ(m.params, c.params);
  }
}

// Route files add their routes in any order: a literal segment wins over
// "{}" wherever two patterns fit, and the refusals name the path's methods.
TEST(RouteTableTest, TheMoreLiteralPatternWinsWhateverTheOrder) {
  // Only the method and pattern are set; the tests look at what Find returns and never run a
  // handler.
  auto route = [](std::string method, std::vector<std::string> pattern) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    return r;
  };
  // The cases below name these routes by index, so a new one belongs at the end. Two pairs overlap
  // on purpose: 0 and 1 both fit topics/a/messages/next, and 4 and 5 both fit topics/x.
  const std::vector<Route> routes = {
      route("GET", {"topics", "{}", "messages", "{}"}),
      route("GET", {"topics", "{}", "messages", "next"}),
      route("GET", {"topics", "{}", "messages"}),
      route("DELETE", {"topics", "{}"}),
      route("GET", {"{}", "x"}),
      route("GET", {"topics", "{}"}),
  };
  struct Case {
    const char* method;
    std::vector<std::string> path;
    int status;
    size_t route;  // index in `routes` when status is 0
    std::vector<std::string> params;
    const char* allow;
  };
  // The 405 case gathers its methods from two routes with the same pattern: DELETE from route 3
  // and GET, with the HEAD it implies, from route 5. A refusal's route index is a filler that is
  // not read.
  const Case cases[] = {
      {"GET", {"topics", "a", "messages", "next"}, 0, 1, {"a"}, ""},
      {"HEAD", {"topics", "a", "messages", "next"}, 0, 1, {"a"}, ""},
      {"GET", {"topics", "a", "messages", "7"}, 0, 0, {"a", "7"}, ""},
      {"GET", {"topics", "x"}, 0, 5, {"x"}, ""},  // literal first segment beats {"{}","x"}
      {"GET", {"other", "x"}, 0, 4, {"other"}, ""},
      {"POST", {"topics", "a"}, 405, 0, {}, "DELETE, GET, HEAD"},
      {"GET", {"topics", "a", "events"}, 404, 0, {}, ""},
  };
  for (bool reversed : {false, true}) {
    RouteTable table;
    std::vector<size_t> order(routes.size());
    // With six routes the reversed pass adds 5, 4, 3, 2, 1, 0, so each overlapping pair is met in
    // both orders. A table that simply took the first or the last fit would fail one of the
    // passes.
    for (size_t i = 0; i < order.size(); ++i) order[i] = reversed ? order.size() - 1 - i : i;
    for (size_t i : order) table.Add(routes[i]);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(c.path) +
                   (reversed ? " reversed" : ""));
      RouteTable::Match m = table.Find(c.method, c.path);
      EXPECT_EQ(m.status, c.status);
      EXPECT_EQ(m.allow, c.allow);
      if (c.status != 0) {
        EXPECT_EQ(m.route, nullptr);
        continue;
      }
      ASSERT_NE(m.route, nullptr);
      // For the HEAD case this expects "GET": the match hands back the route as it was added, not
      // one rewritten to the request's method.
      EXPECT_EQ(m.route->method, routes[c.route].method);
      EXPECT_EQ(m.route->pattern, routes[c.route].pattern);
      EXPECT_EQ(m.params, c.params);
    }
  }
}

// IDs are plain decimal digits from 0 to INT64_MAX. One past the maximum is refused instead of
// wrapping to a negative ID, and signs, spaces, fractions, exponents and hex are refused too.
TEST(QueryValueTest, IDsAndLimits) {
  EXPECT_EQ(*ParseID("0"), 0);
  EXPECT_EQ(*ParseID("9223372036854775807"), INT64_MAX);
  for (const char* bad :
       {"", "-1", "+1", "1.0", "1e3", " 1", "0x10", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_FALSE(ParseID(bad)) << bad;
  }
  // Both ends are inclusive: with a maximum of 10, 1 and 10 pass while 0 and 11 are refused, not
  // clamped.
  EXPECT_EQ(*ParseLimit("1", 10), 1u);
  EXPECT_EQ(*ParseLimit("10", 10), 10u);
  for (const char* bad : {"0", "11", "", "x", "-5"}) EXPECT_FALSE(ParseLimit(bad, 10)) << bad;
}

TEST(QueryValueTest, Waits) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // Digits may be missing on one side of the point, but not on both: ".5s" and "3.s" pass, ".s"
  // does not. Only zero may go without a unit. "0.5m" comes to exactly the 30s bound and is
  // accepted.
  const Case cases[] = {
      {"0", 0ns},    {"2s", 2s},     {"1.5s", 1500ms}, {"250ms", 250ms}, {"10us", 10us}, {"7ns", 7ns},
      {"0.5m", 30s}, {".5s", 500ms}, {"3.s", 3s},      {"0s", 0ns},      {"30s", 30s},  // the bound itself
  };
  for (const Case& c : cases) {
    platform::Result<std::chrono::nanoseconds> got = ParseWait(c.text, 30s);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
  // "31s" and "1h" are well formed but over the 30s bound. The last value is too large for a
  // nanosecond count, and must be refused rather than overflow into something that looks in range.
  for (const char* bad :
       {"", "2", "s", "2 s", "-1s", "1d", "1.2.3s", ".s", "2S", "31s", "1h", "99999999999999999999999999h"}) {
    EXPECT_FALSE(ParseWait(bad, 30s)) << bad;
  }
}

TEST(BatchTest, LinesSplitAtNewlines) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // A newline ends a payload rather than separating two, so "a\n" is one payload and "\n" is one
  // empty payload. The NUL case passes its length, 4, because a string built from the bare literal
  // would stop at the NUL.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\nb", {"a\r", "b"}},  // bytes are kept as sent
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const Case& c : cases) {
    platform::Result<std::vector<std::string>> got = ParseBatch(c.body, BatchForm::kLines);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(BatchTest, JSONArrayOfStrings) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  // The surrogate pair d83d, de00 joins into the single code point U+1F600, which is four bytes in
  // UTF-8.
  const Case cases[] = {
      {"[]", {}},
      {" [ \"a\" , \"b\" ]\n", {"a", "b"}},
      {R"(["q\"b\\s\/n\nt\tr\rb\bf\f"])", {"q\"b\\s/n\nt\tr\rb\bf\f"}},
      {R"(["\u00e9\u0041\u20ac"])", {"éA€"}},
      {R"(["\ud83d\ude00"])", {"\xF0\x9F\x98\x80"}},
      {R"(["<script>alert(1)</script>"])", {"<script>alert(1)</script>"}},
      {"[\"caf\xC3\xA9\"]", {"café"}},
  };
  for (const Case& c : cases) {
    platform::Result<std::vector<std::string>> got = ParseBatch(c.body, BatchForm::kJSON);
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // An empty body is refused here, though as lines it is a valid batch of none. Half a surrogate
  // pair, a raw newline inside a string and text after the closing bracket are refused as well.
  for (const char* bad : {"", "[", "]", "[\"a\"", "[\"a\",]", "[,\"a\"]", "[1]", "[\"a\"] x", "{\"a\":1}",
                          "[\"a\" \"b\"]", R"(["\x"])", R"(["\u12"])", R"(["\ud83d"])", R"(["\ude00"])",
                          R"(["\ud83d\u0041"])", "[\"a\nb\"]", "[\"a"}) {
    EXPECT_FALSE(ParseBatch(bad, BatchForm::kJSON)) << bad;
  }
  EXPECT_TRUE(ParseBatchForm("lines"));
  EXPECT_TRUE(ParseBatchForm("json"));
  EXPECT_FALSE(ParseBatchForm("csv"));
}

TEST(BatchTest, JSONBatchWithHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* body;
    std::vector<std::string> payloads;
    Headers headers;
  };
  // A bare array is accepted as a batch without headers. In the object form the members come in
  // either order, and an array value becomes one header per element: "U":["2","3"] gives two,
  // "E":[] gives none. Repeated header names are kept in the order sent.
  const Case cases[] = {
      {R"(["a","b"])", {"a", "b"}, {}},
      {R"({"messages":[]})", {}, {}},
      {R"( { "headers" : { "T" : "1" , "U":["2","3"] } , "messages" : ["x"] } )",
       {"x"},
       {{"T", "1"}, {"U", "2"}, {"U", "3"}}},
      {R"({"messages":["x"],"headers":{"T":"1","T":"2","E":[]}})", {"x"}, {{"T", "1"}, {"T", "2"}}},
      {R"({"messages":["x"],"headers":{"caf\u00e9":"\n"}})", {"x"}, {{"caf\xC3\xA9", "\n"}}},
  };
  for (const Case& c : cases) {
    platform::Result<JSONBatch> got = ParseJSONBatch(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(got->payloads, c.payloads) << c.body;
    EXPECT_EQ(got->headers, c.headers) << c.body;
  }
  // "messages" is required, and neither it nor "headers" may appear twice, unlike the names inside
  // "headers". Unknown members are refused, not ignored.
  for (const char* bad :
       {"{}", R"({"headers":{}})", R"({"messages":["a"],"messages":["b"]})",
        R"({"messages":["a"],"headers":{},"headers":{}})", R"({"messages":["a"],"x":1})",
        R"({"messages":"a"})", R"({"messages":["a"],"headers":["a"]})",
        R"({"messages":["a"],"headers":{"a":1}})", R"({"messages":["a"],"headers":{"a":[1]}})",
        R"({"messages":["a"]} x)", R"({"messages":["a"],})", R"({"messages":["a"])", "1"}) {
    EXPECT_FALSE(ParseJSONBatch(bad)) << bad;
  }
  // The second argument caps the number of payloads: three against a cap of 2 fails the whole
  // batch instead of cutting it short.
  EXPECT_FALSE(ParseJSONBatch(R"({"messages":["a","b","c"]})", 2));
}

TEST(AuthTest, BearerTokenAndComparison) {
  // The scheme matches in either case and spaces around the token are dropped. A scheme with
  // nothing after it is refused rather than giving an empty token.
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer  abc "), "abc");
  for (const char* bad : {"", "Bearer", "Bearer ", "Basic abc", "Bearerabc", "abc"}) {
    EXPECT_FALSE(BearerToken(bad)) << bad;
  }
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // Near misses: prefixes, a last byte that differs, and longer strings that begin or end with the
  // secret. A comparison that stopped at the shorter length would accept some of them.
  for (const char* other : {"", "s", "secre", "secreT", "secret!", "xsecret", "secretsecret"}) {
    EXPECT_FALSE(ConstantTimeEqual("secret", other)) << other;
  }
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(JSONTest, BinaryPayloadsGoAsBase64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  // Four bytes make one full group, "//79", and one left over, "/A==".
  EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
  Message m;
  m.ID = 7;
  m.Created = platform::Time::Unix(0, 5);
  // The length is given because the payload ends in a NUL. 0xff never occurs in UTF-8, so the
  // payload goes out under "payload_base64" instead of "payload".
  m.Payload = std::make_shared<const std::string>("\xff\x00", 2);
  EXPECT_EQ(MessageJSON(m), R"({"id":7,"time":"1970-01-01T00:00:00.000000005Z","payload_base64":"/wA="})");
  m.Payload = std::make_shared<const std::string>("hi");
  EXPECT_EQ(MessageJSON(m), R"({"id":7,"time":"1970-01-01T00:00:00.000000005Z","payload":"hi"})");
  // Headers by name, a repeated name with the array of its values; the key.
  m.Headers = std::make_shared<const MessageHeaders>(
      MessageHeaders{{"Trace", "a"}, {"Content-Type", "text/plain"}, {"Trace", "b\"c"}});
  m.IdempotencyKey = "order-1";
  // Both Trace values are gathered at the place of the first, ahead of Content-Type, though the
  // second was added after it. The outputs above show that headers and key are left out entirely
  // when unset.
  EXPECT_EQ(MessageJSON(m),
            R"({"id":7,"time":"1970-01-01T00:00:00.000000005Z","payload":"hi",)"
            R"("headers":{"Trace":["a","b\"c"],"Content-Type":"text/plain"},"idempotency_key":"order-1"})");
}

}  // namespace
}  // namespace vantor::http
