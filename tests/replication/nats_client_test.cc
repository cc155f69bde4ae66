// The NATS layer against a real nats-server: names, credentials, streams,
// de-duplicated and order-checked publishing, and the durable pull consumer.
#include "replication/nats_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "replication/names.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"

namespace vantor::jetstream {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;

TEST(Names, TopicTokensKeepSafeBytesAndEscapeTheRest) {
  struct Case {
    std::string topic, token;
  } cases[] = {
      {"orders", "orders"},
      {"eu.orders", "eu~2Eorders"},
      {"a b", "a~20b"},
      {"x*>y", "x~2A~3Ey"},
      {"under_score-dash", "under_score-dash"},
      {"100%", "100~25"},
      {"~", "~7E"},
      {"caf\xc3\xa9", "caf~C3~A9"},
      {"a/b", "a~2Fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicToken(c.topic), c.token) << c.topic;
    auto back = TopicFromToken(c.token);
    ASSERT_TRUE(back) << c.token;
    EXPECT_EQ(*back, c.topic);
  }
}

// Dots carry the topic hierarchy into the subject; stream and consumer
// names hold the whole name as one token. Names of safe bytes only are the
// earlier mapping's, so existing streams of such topics are found as they
// were.
TEST(Names, SubjectsStreamsAndConsumers) {
  struct Case {
    std::string topic, subject, stream, consumer, legacy;
  } cases[] = {
      {"orders", "vantor.orders", "vantor_orders", "f-orders", "vantor_orders"},
      {"eu.orders", "vantor.eu.orders", "vantor_eu~2Eorders", "f-eu~2Eorders", "vantor_eu%2Eorders"},
      {"a..b", "vantor.a.~.b", "vantor_a~2E~2Eb", "f-a~2E~2Eb", "vantor_a%2E%2Eb"},
      {".a.", "vantor.~.a.~", "vantor_~2Ea~2E", "f-~2Ea~2E", "vantor_%2Ea%2E"},
      {"*.>", "vantor.~2A.~3E", "vantor_~2A~2E~3E", "f-~2A~2E~3E", "vantor_%2A%2E%3E"},
      {"$JS.API", "vantor.~24JS.API", "vantor_~24JS~2EAPI", "f-~24JS~2EAPI", "vantor_%24JS%2EAPI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(SubjectFor("vantor", c.topic), c.subject);
    EXPECT_EQ(StreamFor("vantor_", c.topic), c.stream);
    EXPECT_EQ(ConsumerFor("f", c.topic), c.consumer);
    EXPECT_EQ(LegacyStreamFor("vantor_", c.topic), c.legacy);
  }
  EXPECT_EQ(SubjectFor("", "a.b"), "a.b");
}

// A 255-byte name of bytes that are all escaped would make a stream name
// of 762 bytes, more than a file name on the server may hold.
TEST(Names, LongStreamAndConsumerNamesAreShortenedDistinctly) {
  const std::string a(255, '.'), b = std::string(254, '.') + ",";
  for (const std::string& s : {StreamFor("vantor_", a), ConsumerFor("f", a)}) {
    EXPECT_LE(s.size(), kMaxNameBytes) << s;
    EXPECT_GE(s.size(), kMaxNameBytes - 2) << s;
    EXPECT_NE(s.find("~~"), std::string::npos) << s;
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(StreamFor("vantor_", a), StreamFor("vantor_", b));
  // An escape is never cut in two.
  for (size_t n = 60; n < 70; ++n) {
    std::string s = StreamFor("vantor_", std::string(n, 'x') + std::string(200, '.'));
    size_t cut = s.find("~~");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ((cut - 7 - n) % 3, 0u) << s;
  }
  EXPECT_EQ(StreamFor("vantor_", std::string(150, 'x')), "vantor_" + std::string(150, 'x'));
}

TEST(Names, TokensTopicTokenNeverMakesAreRefused) {
  for (std::string bad : {"a.b", "a~2", "a~", "a~2e", "a~41", "a~ZZ", "a b", "a%2E"}) {
    EXPECT_FALSE(TopicFromToken(bad)) << bad;
  }
}

TEST(Names, MsgIdsCarryTopicAndId) {
  EXPECT_EQ(MsgIdFor("eu.orders", 17), "eu~2Eorders:17");
  auto p = ParseMsgId("eu~2Eorders:17");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->topic, "eu.orders");
  EXPECT_EQ(p->id, 17);
  for (std::string bad : {"orders", "orders:", "orders:0", "orders:-1", "orders:01", "orders:1x", "a.b:1",
                          "orders:99999999999999999999"}) {
    EXPECT_FALSE(ParseMsgId(bad)) << bad;
  }
}

TEST(Names, URLsShowNoCredentials) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cr%40t@10.0.0.5:4222", "nats://***@10.0.0.5:4222"},
      {"nats://tok@h:1, nats://bob:pw@h2:2", "nats://***@h:1, nats://***@h2:2"},
      {"tls://u:p@h/x@y", "tls://***@h/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.shown) << c.url;
  EXPECT_EQ(RedactURLIn("connect to nats://alice:pw@h:4222 (nats://alice:pw@h:4222): refused",
                        "nats://alice:pw@h:4222"),
            "connect to nats://***@h:4222 (nats://***@h:4222): refused");
}

TEST(AckSubjects, BothFormsParse) {
  // After the stream and consumer names come the delivery count (2), stream sequence (17),
  // consumer sequence (5), a timestamp in nanoseconds and the pending count (3).
  auto a = ParseAckSubject("$JS.ACK.S.C.2.17.5.1700000000000000000.3");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stream, "S");
  EXPECT_EQ(a->consumer, "C");
  EXPECT_EQ(a->delivered, 2u);
  EXPECT_EQ(a->stream_seq, 17u);
  EXPECT_EQ(a->consumer_seq, 5u);
  EXPECT_EQ(a->pending, 3u);
  // The longer form puts a domain and an account hash before the stream name and a token at the
  // end, so the stream sequence sits two places further on.
  auto b = ParseAckSubject("$JS.ACK.dom.HASH.S.C.1.9.9.1.0.tok");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stream_seq, 9u);
  // In turn: empty, one field short, not an acknowledgement, a count that is no number, and an
  // empty stream name.
  for (std::string bad : {"", "$JS.ACK.S.C.1.2.3.4", "$JS.NAK.S.C.1.2.3.4.5", "$JS.ACK.S.C.x.2.3.4.5",
                          "$JS.ACK..C.1.2.3.4.5"}) {
    EXPECT_FALSE(ParseAckSubject(bad)) << bad;
  }
}

TEST(Credentials, FromFileOrEnvironment) {
  platform::testing::ScratchDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  struct Case {
    std::string text;
    Credentials::Kind kind;
    std::string user, password, token;
  } cases[] = {
      {"alice:s3cret\n", Credentials::Kind::kUserPassword, "alice", "s3cret", ""},
      {"  tok-123  ", Credentials::Kind::kToken, "", "", "tok-123"},
      {"bob:pa:ss", Credentials::Kind::kUserPassword, "bob", "pa:ss", ""},
  };
  // Surrounding white space is dropped and the first colon splits user from password, so
  // "bob:pa:ss" gives the password "pa:ss". Text without a colon is a token. The same text must
  // read alike from a file and from the environment.
  for (const auto& c : cases) {
    auto f = ReadCredentials(write("c", c.text), "");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->user, c.user);
    EXPECT_EQ(f->password, c.password);
    EXPECT_EQ(f->token, c.token);
    // No other thread runs in this test: nothing reads the environment meanwhile.
    setenv("VANTOR_TEST_NATS_CREDS", c.text.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    auto e = ReadCredentials("", "VANTOR_TEST_NATS_CREDS");
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->password, c.password);
  }
  auto creds = ReadCredentials(
      write("u.creds", "-----BEGIN NATS USER JWT-----\nx\n------END NATS USER JWT------\n"), "");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->kind, Credentials::Kind::kCredsFile);
  // Naming no source at all is a valid choice and yields kNone, unlike naming one that turns out
  // missing or blank below.
  EXPECT_EQ(ReadCredentials("", "")->kind, Credentials::Kind::kNone);

  // Cleared first, since a value inherited from the calling shell would make the next check fail.
  unsetenv("VANTOR_TEST_NATS_CREDS_UNSET");  // NOLINT(concurrency-mt-unsafe)
  EXPECT_FALSE(ReadCredentials("", "VANTOR_TEST_NATS_CREDS_UNSET"));
  EXPECT_FALSE(ReadCredentials(dir / "missing", ""));
  EXPECT_FALSE(ReadCredentials(write("empty", " \n"), ""));
  // The loop above left the variable set, so both sources are usable here; naming two is refused
  // rather than one being preferred.
  EXPECT_FALSE(ReadCredentials(write("c2", "a:b"), "VANTOR_TEST_NATS_CREDS"));
  auto two = ReadCredentials(write("two", "alice:secret-one\nsecond line"), "");
  ASSERT_FALSE(two);
  // The error must not quote the file's text, which holds a password.
  EXPECT_EQ(two.error().Text().find("secret-one"), std::string::npos) << two.error().Text();
}

// Collects the outcomes of asynchronous publishes.
struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PubAck> got;
  // The handler keeps a pointer to this object, so an Acks must outlive the client it is given to;
  // the tests declare it first for that reason.
  Client::AckHandler handler() {
    return [this](const PubAck& a) {
      std::lock_guard l(mu);
      got.push_back(a);
      cv.notify_all();
    };
  }
  // After 30 seconds this returns whatever has come, perhaps fewer than `n`, so callers check the
  // size before indexing.
  std::vector<PubAck> WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return got.size() >= n; });
    return got;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  ClientConfig config() {
    ClientConfig c;
    c.url = server_.url();
    return c;
  }
  // Declared before server_, whose initializer uses its path; destruction runs in reverse, so the
  // server is stopped first.
  platform::testing::ScratchDir dir_;
  NatsServer server_{dir_.path()};
};

TEST_F(ClientTest, DuplicatesAreDroppedAndOrderIsEnforced) {
  Acks acks;
  auto c = Client::Connect(config(), acks.handler());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->EnsureStream("S", "s.t", 1, 2min).ok());
  ASSERT_TRUE((*c)->EnsureStream("S", "s.t", 1, 2min).ok()) << "an existing stream is used";
  EXPECT_FALSE((*c)->EnsureStream("S", "s.other", 1, 2min).ok());

  // The third argument is the last stream sequence the publisher expects: 0 while the stream is
  // empty, then 1 after the first message.
  ASSERT_TRUE((*c)->PublishAsync("s.t", "t:1", 0, "one", 11, 5s).ok());
  ASSERT_TRUE((*c)->PublishAsync("s.t", "t:2", 1, "two", 22, 5s).ok());
  ASSERT_TRUE((*c)->PublishAsync("s.t", "t:2", 2, "two again", 22, 5s).ok());    // same ID: dropped
  ASSERT_TRUE((*c)->PublishAsync("s.t", "t:4", 1, "wrong place", 44, 5s).ok());  // last seq is 2, not 1
  // The checks below go by index, so they also require outcomes to arrive in publishing order.
  auto got = acks.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].error.ok());
  EXPECT_EQ(got[0].stream_seq, 1u);
  EXPECT_EQ(got[1].stream_seq, 2u);
  // A dropped duplicate counts as success and reports the sequence of the message already stored.
  EXPECT_TRUE(got[2].duplicate);
  EXPECT_EQ(got[2].stream_seq, 2u);
  EXPECT_FALSE(got[3].error.ok());
  EXPECT_EQ(got[3].js_code, JSStreamWrongLastSequenceErr) << got[3].error.Text();

  auto tail = (*c)->Tail("S");
  ASSERT_TRUE(tail) << tail.error().Text();
  EXPECT_EQ(tail->msgs, 2u);
  EXPECT_EQ(tail->last_seq, 2u);
  EXPECT_EQ(tail->last_msg_id, "t:2");
  EXPECT_FALSE((*c)->Tail("NOPE"));
}

TEST_F(ClientTest, PullConsumerDeliversInOrderAndResumesAfterAcks) {
  Acks acks;
  auto c = Client::Connect(config(), acks.handler());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->EnsureStream("S", "s.t", 1, 2min).ok());
  for (int i = 1; i <= 5; ++i) {
    // Each publish is waited for, so message i holds stream sequence i before consuming starts.
    ASSERT_TRUE((*c)->Publish("s.t", "t:" + std::to_string(i), "p" + std::to_string(i), 5s));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> got;
  auto sink = [&](Delivery d) {
    std::lock_guard l(mu);
    if (d.status == 0) got.push_back(std::move(d));
    cv.notify_all();
  };
  {
    auto pc = (*c)->Consume("S", "s.t", "dur", sink);
    ASSERT_TRUE(pc) << pc.error().Text();
    ASSERT_TRUE((*pc)->Pull(3, 2s).ok());
    std::unique_lock l(mu);
    cv.wait_for(l, 20s, [&] { return got.size() >= 3; });
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].msg_id, "t:" + std::to_string(i + 1));
      EXPECT_EQ(got[i].data, "p" + std::to_string(i + 1));
      EXPECT_EQ(got[i].stream_seq, static_cast<uint64_t>(i + 1));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*pc)->Ack(got[i].reply).ok());
    // Acks may still sit in the client's buffer. The flush waits for the server's reply, so they
    // arrive before this consumer goes away; otherwise t:1 to t:3 could be delivered again.
    natsConnection_Flush((*c)->connection());
  }
  got.clear();
  // A new subscription on the same durable continues after the acknowledged ones.
  auto pc = (*c)->Consume("S", "s.t", "dur", sink);
  ASSERT_TRUE(pc);
  // Asks for ten although two remain, so a redelivered message would show up in the checks.
  ASSERT_TRUE((*pc)->Pull(10, 1s).ok());
  std::unique_lock l(mu);
  cv.wait_for(l, 20s, [&] { return got.size() >= 2; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg_id, "t:4");
  EXPECT_EQ(got[1].msg_id, "t:5");
}

TEST(ClientAuth, UserPasswordFromCredentialsReachesTheServer) {
  platform::testing::ScratchDir dir;
  NatsServer server(dir.path(), {"--user", "alice", "--pass", "s3cret"});
  ASSERT_TRUE(server.Start(false));
  // The server refuses clients without credentials, so wait for its port
  // with the right ones.
  std::ofstream(dir / "good") << "alice:s3cret\n";
  std::ofstream(dir / "bad") << "alice:wrong\n";
  auto good = ReadCredentials(dir / "good", "");
  ASSERT_TRUE(good);
  ClientConfig cfg;
  cfg.url = server.url();
  cfg.credentials = *good;
  std::unique_ptr<Client> c;
  for (int i = 0; i < 500 && c == nullptr; ++i) {
    if (auto r = Client::Connect(cfg, {})) {
      c = std::move(*r);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Connected());
  EXPECT_TRUE(c->EnsureStream("S", "s", 1, 1min).ok());

  // The server has already accepted the right password, so a refusal now cannot come from a server
  // still starting.
  cfg.credentials = *ReadCredentials(dir / "bad", "");
  auto bad = Client::Connect(cfg, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("wrong"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace vantor::jetstream
