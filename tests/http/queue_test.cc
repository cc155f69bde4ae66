// The queue over HTTP: what takes a message and what does not, what a
// client that goes away leaves behind, and the time bounds of a connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/http/harness.h"
#include "tests/http/raw.h"
#include "vantor/replication_hook.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

class QueueTest : public ::testing::Test {
 protected:
  HTTPResult Post(const std::string& path, const std::string& body) {
    return Curl({"-X", "POST", "--data-binary", "@-", served.URL(path)}, body);
  }
  int64_t QueueLength(const std::string& topic) {
    for (const TopicStats& s : served.broker().Stats()) {
      if (s.Name == topic) return s.QueueLength;
    }
    return -1;
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }

  platform::testing::ScratchDir dir;
  ServedBroker served{dir.path()};
};

TEST_F(QueueTest, HeadOfNextTakesNothing) {
  ASSERT_TRUE(served.Start());
  ASSERT_EQ(Post("/topics/h/messages", "kept").status, 201);
  for (int i = 0; i < 3; ++i) {
    HTTPResult head = Curl({"-I", served.URL("/topics/h/messages/next")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
  }
  EXPECT_EQ(QueueLength("h"), 1);
  HTTPResult got = Curl({served.URL("/topics/h/messages/next")});
  EXPECT_NE(got.body.find("\"payload\":\"kept\""), std::string::npos) << got.body;
  EXPECT_EQ(Curl({"-I", served.URL("/topics/h/messages/next")}).status, 204);
}

// A waiting GET whose client closed takes nothing for it: the message put
// afterwards is there for the next client, first in line.
TEST_F(QueueTest, AWaitingGetWhoseClientLeftLeavesTheMessage) {
  ASSERT_TRUE(served.Start());
  ASSERT_EQ(Post("/topics/w/messages", "seed").status, 201);
  ASSERT_EQ(Curl({served.URL("/topics/w/messages/next")}).status, 200);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      RawConnection waiting(served.server().Port());
      ASSERT_TRUE(waiting.ok());
      ASSERT_TRUE(waiting.Send("GET /topics/w/messages/next?wait=20s HTTP/1.1\r\nHost: a\r\n\r\n"));
      // Nothing is queued: the GET waits (no answer in this short look).
      waiting.ReadUntil([](const std::string& s) { return !s.empty(); }, 200ms);
      ASSERT_EQ(waiting.ReadUntil([](const std::string&) { return false; }, 1ms), "");
    }  // the client goes away
    const std::string payload = "after-" + std::to_string(round);
    ASSERT_EQ(Post("/topics/w/messages", payload).status, 201);
    HTTPResult got = Curl({served.URL("/topics/w/messages/next?wait=10s")});
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("\"payload\":\"" + payload + "\""), std::string::npos) << got.body;
  }
  EXPECT_EQ(QueueLength("w"), 0);
}

TEST_F(QueueTest, ReadRoutesNeverCreateATopic) {
  ASSERT_TRUE(served.Start());
  // A name nobody wrote is 404 on every read route, HEAD included.
  EXPECT_EQ(Curl({served.URL("/topics/r1/messages/next?wait=200ms")}).status, 404);
  EXPECT_EQ(Curl({"-I", served.URL("/topics/r2/messages/next")}).status, 404);
  EXPECT_EQ(Curl({served.URL("/topics/r3/messages?from=1")}).status, 404);
  EXPECT_EQ(Curl({"-I", served.URL("/topics/r4/events")}).status, 404);
  HTTPResult stream = Curl({"-N", "--max-time", "1", served.URL("/topics/r5/events")});
  EXPECT_EQ(stream.status, 404) << stream.body << stream.curl_error;
  EXPECT_EQ(stream.body, "{\"error\":\"no such topic \\\"r5\\\"\"}\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  EXPECT_EQ(Curl({served.URL("/topics")}).body, "{\"topics\":[]}\n");
}

// A stream opened before its topic's first message gets that message.
TEST_F(QueueTest, AStreamOnANewNameSeesItsFirstMessages) {
  ASSERT_TRUE(served.Start());
  // A topic is made by publishing (here, in-process); reads of a name the
  // broker does not have are 404.
  served.broker().NewTopic("fresh");
  Child stream;
  ASSERT_TRUE(stream.Start({"curl", "-sS", "-N", served.URL("/topics/fresh/events")}));
  ASSERT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find(": connected") != std::string::npos; }, 30s));
  ASSERT_EQ(Post("/topics/fresh/messages", "first").status, 201);
  ASSERT_EQ(Post("/topics/fresh/messages", "second").status, 201);
  EXPECT_TRUE(
      stream.ReadUntil([](const std::string& s) { return s.find("id: 2\n") != std::string::npos; }, 30s))
      << stream.Out();
  EXPECT_NE(stream.Out().find("\"payload\":\"first\""), std::string::npos) << stream.Out();
}

// A replay written a small budget at a time is the same document.
TEST_F(QueueTest, AReplayStreamedUnderABudgetIsWhole) {
  HTTPOptions o;
  o.ReplayBudgetBytes = 100;
  ASSERT_TRUE(served.Start(o));
  std::string lines;
  for (int i = 1; i <= 50; ++i) lines += "message-" + std::to_string(i) + "\n";
  ASSERT_EQ(Post("/topics/big/messages?batch=lines", lines).status, 201);
  HTTPResult r = Curl({served.URL("/topics/big/messages?from=3&limit=40")});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"messages\":[{\"id\":3,", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"payload\":\"message-42\"}],\"next\":43}\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("message-43"), std::string::npos);
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{') - 1, 40);
}

// Each time bound ends what it bounds, and only that.
TEST_F(QueueTest, TimeBoundsCloseSlowAndIdleConnections) {
  HTTPOptions o;
  o.HeaderTimeout = 300ms;
  o.BodyTimeout = 300ms;
  o.IdleTimeout = 300ms;
  ASSERT_TRUE(served.Start(o));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"idle", "", {}},
      {"head never ends", "GET /healthz HTTP/1.1\r\nHost: a\r\n", {408}},
      {"body never ends",
       "POST /topics/slow/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       {408}},
      {"idle after a request", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(served.server().Port());
    ASSERT_TRUE(conn.ok());
    conn.Send(c.bytes);
    const std::string& got = conn.ReadToClose(30s);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(Statuses(got), c.want) << got;
  }
  // A head sent a byte at a time within the bound is served.
  RawConnection slow(served.server().Port());
  for (char ch : std::string("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) {
    slow.Send(std::string(1, ch));
  }
  EXPECT_EQ(Statuses(slow.ReadToClose()), std::vector<int>{200});
  EXPECT_EQ(QueueLength("slow"), -1);
}

// A replication component that never confirms.
class NeverReplicated final : public ReplicationHook {
 public:
  Error Start(Vantor&) override { return Error(); }
  void Appended(const TopicPtr&, std::span<const Message>) override {}
  Error AwaitReplicated(const TopicPtr&, int64_t id) override {
    return Error::Wrap("message " + std::to_string(id), ErrNotReplicated);
  }
  void Stop() override {}
};

// A publish that is stored but not replicated says so, with its ID, so a
// client does not send it again.
TEST(ReplicatedAckTest, AStoredButUnreplicatedPublishAnswersItsID) {
  platform::testing::ScratchDir dir;
  platform::metrics::Registry registry;
  platform::Result<std::unique_ptr<Vantor>> b = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.Replication = std::make_shared<NeverReplicated>();
    o.ReplicatedAck = true;
    return platform::Error();
  }});
  ASSERT_TRUE(b) << b.error().Text();
  HTTPOptions ho;
  ho.Listen = "127.0.0.1:0";
  auto s = ServeHTTP(**b, ho);
  ASSERT_TRUE(s) << s.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());
  HTTPResult one = Curl({"-X", "POST", "--data-binary", "order-42", base + "/topics/o/messages"});
  EXPECT_EQ(one.status, 202) << one.body;
  EXPECT_NE(one.body.find("\"id\":1,\"replicated\":false}"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find("stored locally, not replicated"), std::string::npos) << one.body;
  HTTPResult batch = Curl({"-X", "POST", "--data-binary", "a\nb\n", base + "/topics/o/messages?batch=lines"});
  EXPECT_EQ(batch.status, 202) << batch.body;
  EXPECT_NE(batch.body.find("\"ids\":[2,3],\"replicated\":false}"), std::string::npos) << batch.body;
  (*s)->Stop();
}

}  // namespace
}  // namespace vantor::testing
