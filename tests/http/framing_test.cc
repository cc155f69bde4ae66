// Request framing and bounds, through a raw socket: every refusal closes
// the connection or skips the body, so that no body is ever read as a
// request, and the bounds refuse before anything is stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/wire.h"
#include "tests/http/harness.h"
#include "tests/http/raw.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// A request for a topic of its own, with the token: if it is ever stored,
// the bytes of a body were taken for a request.
const std::string kSmuggled =
    "POST /topics/smuggled/messages HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n"
    "Content-Length: 1\r\n\r\nZ";
// Matches the token that SetUp puts in the environment. It ends its own line but not the header
// section, so a case can add further fields after it.
const std::string kAuth = "Authorization: Bearer tok\r\n";
// Ends a connection that is still read: the server closes after it.
const std::string kLast = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// Completes a request whose framing is honest: `head` must end with the CRLF of its last field,
// and the length is the real size of `body`. The body "a\nb\nc\n", for example, is announced as 6.
std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Encodes one chunk as hex size, CRLF, data, CRLF: 20 bytes of data start with "14\r\n". The
// caller ends the body with its own zero chunk; empty `data` would itself produce that ending,
// "0\r\n\r\n".
std::string chunk(const std::string& data) {
  // Room for the 16 hex digits of a 64-bit size, the CRLF and the terminating NUL, 19 bytes in
  // all.
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Gives each test a broker and server of its own, with bounds low enough for short requests to
// cross them.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options carry the variable's name, not the token, so the variable is set before the
    // server starts.
    setenv("VANTOR_FRAMING_TOKEN", "tok", 1);  // NOLINT(concurrency-mt-unsafe)
    HTTPOptions o;
    o.TokenEnv = "VANTOR_FRAMING_TOKEN";
    // kSmuggled is 99 bytes, so it fits as an ordinary body, while 200 bytes of padding behind it
    // in a chunk go over. Raising this bound or the ones below means resizing the cases that
    // exceed them.
    o.MaxBodyBytes = 200;
    o.MaxRequestLine = 256;
    o.MaxHeaderBytes = 1024;
    o.MaxHeaderFields = 20;
    o.MaxBatchMessages = 3;
    // A fatal failure here keeps the test body from running, so no case uses a server that did not
    // start.
    ASSERT_TRUE(served.Start(o));
  }
  // The environment belongs to the whole process, so the token is removed before another test
  // runs.
  void TearDown() override { unsetenv("VANTOR_FRAMING_TOKEN"); }  // NOLINT(concurrency-mt-unsafe)

  // Reads a topic's sequence from the broker itself, not over HTTP. A topic that does not exist
  // yet counts as 0, so differences work from the first message on.
  int64_t Sequence(const std::string& topic) {
    for (const TopicStats& s : served.broker().Stats()) {
      if (s.Name == topic) return s.Sequence;
    }
    return 0;
  }

  // Declared before `served`, which takes its path; members are destroyed in reverse, so the
  // broker stops before the directory object goes.
  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(FramingTest, NoBodyIsEverReadAsARequest) {
  // The header section is left open: each case adds its framing fields and the blank line.
  const std::string post = "POST /topics/t/messages HTTP/1.1\r\nHost: a\r\n" + kAuth;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> want;  // the statuses, in order; the connection then closes
    int64_t stored = 0;     // messages stored on "t"
    int64_t smuggled = 0;   // messages stored on "smuggled" (only when sent as a request)
  };
  // In the refusals kSmuggled mostly sits where a server that misjudged the length would look for
  // the next request. With "length +5", taking 5 as the length would consume "hello" and answer
  // kSmuggled with a second status. In "equal lengths" that is the right reading: "hello" is
  // stored on "t", kSmuggled on "smuggled", and kLast gets the 200, hence {201, 201, 200}, 1, 1.
  const Case cases[] = {
      // Refusals with a body behind them.
      {"404", withLength("POST /nope HTTP/1.1\r\nHost: a\r\n" + kAuth, kSmuggled), {404}},
      {"405", withLength("DELETE /topics/t/messages HTTP/1.1\r\nHost: a\r\n" + kAuth, kSmuggled), {405}},
      {"400 bad topic",
       withLength("POST /topics/%2E%2E/messages HTTP/1.1\r\nHost: a\r\n" + kAuth, kSmuggled),
       {400}},
      {"400 bad batch form",
       withLength("POST /topics/t/messages?batch=csv HTTP/1.1\r\nHost: a\r\n" + kAuth, kSmuggled),
       {400}},
      {"401", withLength("POST /topics/t/messages HTTP/1.1\r\nHost: a\r\n", kSmuggled), {401}},
      {"401 expecting 100-continue",
       withLength("POST /topics/t/messages HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n", kSmuggled),
       {401}},
      {"413", post + "Content-Length: 1000\r\n\r\n" + kSmuggled, {413}},
      {"413 expecting 100-continue",
       post + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n" + kSmuggled,
       {413}},
      {"413 chunked",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(kSmuggled + std::string(200, 'p')),
       {413}},
      {"GET with a body over the limit",
       "GET /topics HTTP/1.1\r\nHost: a\r\n" + kAuth + "Content-Length: 1000\r\n\r\n" + kSmuggled,
       {413}},
      // Content-Length that is not one non-negative decimal.
      {"length abc", post + "Content-Length: abc\r\n\r\n" + kSmuggled, {400}},
      {"length +5", post + "Content-Length: +5\r\n\r\nhello" + kSmuggled, {400}},
      {"length -1", post + "Content-Length: -1\r\n\r\n" + kSmuggled, {400}},
      {"length 1,5", post + "Content-Length: 1,5\r\n\r\nhello" + kSmuggled, {400}},
      {"length 5.0", post + "Content-Length: 5.0\r\n\r\nhello" + kSmuggled, {400}},
      {"length 0x5", post + "Content-Length: 0x5\r\n\r\nhello" + kSmuggled, {400}},
      {"length empty", post + "Content-Length: \r\n\r\n" + kSmuggled, {400}},
      {"length empty element", post + "Content-Length: 5,\r\n\r\nhello" + kSmuggled, {400}},
      {"lengths differ", post + "Content-Length: 5\r\nContent-Length: 0\r\n\r\nhello" + kSmuggled, {400}},
      {"length beyond 2^63", post + "Content-Length: 99999999999999999999\r\n\r\n" + kSmuggled, {400}},
      // Transfer-Encoding.
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kSmuggled) + "0\r\n\r\n",
       {400}},
      {"chunked and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunk(kSmuggled) + "0\r\n\r\n",
       {400}},
      {"chunked in HTTP/1.0",
       "POST /topics/t/messages HTTP/1.0\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n" +
           chunk(kSmuggled) + "0\r\n\r\n",
       {400}},
      {"gzip", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(kSmuggled) + "0\r\n\r\n", {501}},
      {"chunked twice",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk(kSmuggled) + "0\r\n\r\n",
       {400}},
      {"malformed chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-5\r\n" + kSmuggled, {400}},
      {"chunk without its CRLF", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab" + kSmuggled, {400}},
      // Lines and fields that two readers could read apart.
      {"bare LF",
       "POST /topics/t/messages HTTP/1.1\nHost: a\n" + kAuth + "Content-Length: 1\n\nx" + kSmuggled,
       {400}},
      {"bare LF in a field", post + "X-A: 1\nContent-Length: 5\r\n\r\nhello" + kSmuggled, {400}},
      {"folded field", post + "X-A: 1\r\n Content-Length: 5\r\n\r\nhello" + kSmuggled, {400}},
      {"space before the colon", post + "Content-Length : 5\r\n\r\nhello" + kSmuggled, {400}},
      {"NUL in a value",
       post + std::string("X-A: a\0b\r\n", 10) + "Content-Length: 5\r\n\r\nhello" + kSmuggled,
       {400}},
      {"two Host fields", post + "Host: b\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled, {400}},
      {"no Host",
       "POST /topics/t/messages HTTP/1.1\r\n" + kAuth + "Content-Length: 5\r\n\r\nhello" + kSmuggled,
       {400}},
      {"HTTP/2.0", "POST /topics/t/messages HTTP/2.0\r\nHost: a\r\n" + kAuth + "\r\n" + kSmuggled, {505}},
      {"unknown Expect", post + "Expect: 200-ok\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled, {417}},
      // Bounds.
      {"request line too long",
       "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {414}},
      {"header section too large", post + "X-Big: " + std::string(1100, 'b') + "\r\n\r\n" + kSmuggled, {431}},
      {"too many fields",
       [&] {
         // With Host and Authorization this makes 27 fields, over the bound of 20, yet far below
         // 1024 bytes, so the count alone causes the 431.
         std::string s = post;
         for (int i = 0; i < 25; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n" + kSmuggled;
       }(),
       {431}},
      {"batch of more messages than allowed",
       withLength("POST /topics/t/messages?batch=lines HTTP/1.1\r\nHost: a\r\n" + kAuth, "a\nb\nc\nd\n") +
           kLast,
       {400, 200}},
      // What is accepted: the body is read whole and what follows is the
      // next request.
      {"equal lengths",
       post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled + kLast,
       {201, 201, 200},
       1,
       1},
      {"equal lengths in one field",
       post + "Content-Length: 5, 05\r\n\r\nhello" + kSmuggled + kLast,
       {201, 201, 200},
       1,
       1},
      {"a request in a body", withLength(post, kSmuggled) + kLast, {201, 200}, 1, 0},
      {"a request in a chunked body",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk(kSmuggled.substr(0, 20)) +
           chunk(kSmuggled.substr(20)) + "0\r\nX-Trailer: t\r\n\r\n" + kLast,
       {201, 200},
       1,
       0},
      {"100-continue",
       post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + kLast,
       {100, 201, 200},
       1,
       0},
      {"a batch at the bound",
       withLength("POST /topics/t/messages?batch=lines HTTP/1.1\r\nHost: a\r\n" + kAuth, "a\nb\nc\n") + kLast,
       {201, 200},
       3,
       0},
      {"a refusal without a body keeps the connection",
       "GET /topics/t/messages/next?wait=soon HTTP/1.1\r\nHost: a\r\n" + kAuth + "\r\n" + kSmuggled + kLast,
       {400, 201, 200},
       0,
       1},
      {"health needs no token, with Expect",
       "GET /healthz HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nAuthorization: Bearer wrong\r\n\r\n" +
           kLast,
       {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one broker and its sequences keep growing, so each case compares against its
    // own starting point.
    const int64_t t0 = Sequence("t"), s0 = Sequence("smuggled");
    RawConnection conn(served.server().Port());
    ASSERT_TRUE(conn.ok());
    conn.Send(c.bytes);
    // The sequences are compared only after this read, when the requests on the connection have
    // had their answers.
    const std::string& got = conn.ReadToClose();
    EXPECT_TRUE(conn.closed()) << got;
    // The whole list must match, interim answers included: the accepted Expect case lists its 100,
    // while the refused ones must go straight to 401 or 413.
    EXPECT_EQ(Statuses(got), c.want) << got;
    EXPECT_EQ(Sequence("t") - t0, c.stored);
    EXPECT_EQ(Sequence("smuggled") - s0, c.smuggled);
    EXPECT_EQ(got.find("EXCEPTION"), std::string::npos) << got;
  }
}

// A chunked body decodes the same however its bytes are split, and its
// bounds hold wherever they fall.
TEST(ChunkedDecoderTest, DecodesAcrossAnySplitAndKeepsItsBounds) {
  // Covers a chunk extension, an uppercase hex size (1A is 26, the alphabet), a trailer field, and
  // bytes that belong to whatever follows the body.
  const std::string wire = "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: v\r\n\r\nNEXT";
  // Steps of 1 cut inside every CRLF and number; the last step passes everything in one call.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, wire.size()}) {
    SCOPED_TRACE(step);
    http::ChunkedDecoder d(1000);
    std::string body;
    size_t pos = 0;
    bool done = false;
    while (!done && pos < wire.size()) {
      std::string_view piece = std::string_view(wire).substr(pos, step);
      // `body` is the same string across calls, so decoded data accumulates in it.
      http::ChunkedDecoder::Step s = d.Feed(piece, &body);
      ASSERT_EQ(s.status, 0) << s.error;
      pos += s.consumed;
      done = s.done;
      if (!done) {
        // Until the end is reached the decoder must take the whole piece and remember any partial
        // line itself. Since a piece is never empty here, this also guarantees that the loop
        // advances.
        ASSERT_EQ(s.consumed, piece.size());
      }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(body, "helloabcdefghijklmnopqrstuvwxyz");
    // Consumption stops right after the blank line that ends the trailer. With steps of 7, the
    // last piece starts at offset 56 and only 3 of its bytes are taken, leaving "NEXT".
    EXPECT_EQ(wire.substr(pos), "NEXT");
  }
  struct Bad {
    const char* name;
    std::string wire;
    int status;
  };
  // The bound is 10: chunks of 8 and 3 make 11, although each fits alone. The size with 16 digits
  // is refused as malformed, with 400 and not 413, even though its value would fit in 64 bits.
  const Bad bad[] = {
      {"over the body bound", "8\r\n12345678\r\n3\r\n123\r\n0\r\n\r\n", 413},
      {"size with 16 hex digits", "1000000000000000\r\n", 400},
      {"size line too long", "1;" + std::string(5000, 'e') + "\r\n", 400},
      {"trailer too long", "0\r\nT: " + std::string(20000, 'v') + "\r\n\r\n", 400},
      {"folded trailer", "0\r\n folded\r\n\r\n", 400},
      {"bare LF after the size", "1\nx\r\n0\r\n\r\n", 400},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    http::ChunkedDecoder d(10);
    std::string body;
    EXPECT_EQ(d.Feed(b.wire, &body).status, b.status);
    // Data decoded before the refusal may remain in `body`, but never more than the bound.
    EXPECT_LE(body.size(), 10u);
  }
}

}  // namespace
}  // namespace vantor::testing
