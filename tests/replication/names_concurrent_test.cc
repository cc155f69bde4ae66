// The names the replicator gives NATS, against a real nats-server: topic
// names holding every class of byte forwarded and followed, a stream of the
// earlier naming, a follower whose server goes away (the gauges and
// warnings say so), and credentials in the URL never shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/metrics/registry.h"
#include "replication/names.h"
#include "replication/replicator.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/replication/replication_testutil.h"

namespace vantor::jetstream {
namespace {

using namespace testing;

// One name per class of byte NATS treats specially in a subject token or a
// stream, consumer or reply name, and the bytes the mapping escapes.
const std::vector<std::string> kNames = {
    "eu.orders",     "plain_name-1",    "a b\tc",      "star*",      ">",       "a.*.>",
    "double..dot",   ".leading",        "trailing.",   "percent%2E", "$JS.API", "slash/back\\slash",
    "z\xc3\xbcrich", "ctl\x01\x1b\x7f", "bad\xff\xfe", "quote\"'`",
};

class ReplicatedNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  platform::testing::ScratchDir dir;
  NatsServer server{dir.path()};
};

// Each topic reaches its own stream under the subject its name maps to, and
// a follower on one shared connection takes all of them back.
TEST_F(ReplicatedNames, EveryByteClassIsForwardedAndFollowed) {
  ReplicatorConfig out_config;
  out_config.client.url = server.url();
  ReplicatorConfig in_config = out_config;
  in_config.forward = false;
  in_config.consumer_prefix = "follower";
  for (const std::string& n : kNames) in_config.follows.push_back({n, ""});

  constexpr int kPerTopic = 20;
  MemoryLocal origin, follower;
  Replicator out(out_config, &origin);
  Replicator in(in_config, &follower);
  ASSERT_TRUE(out.Start().ok());
  ASSERT_TRUE(in.Start().ok());
  for (const std::string& n : kNames) {
    for (int i = 1; i <= kPerTopic; ++i) {
      origin.Add(n, n + "#" + std::to_string(i));
      out.Appended(n, i);
    }
  }
  for (const std::string& n : kNames) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(out.AwaitReplicated(n, kPerTopic).ok());
  }
  auto all_followed = [&] {
    for (const std::string& n : kNames) {
      if (follower.All(n).size() != kPerTopic) return false;
    }
    return true;
  };
  std::string states;
  EXPECT_TRUE(Eventually(all_followed)) << [&] {
    std::string s;
    for (const auto& f : in.Following())
      s += f.RemoteTopic + ": applied " + std::to_string(f.Applied) + " " + f.Error + "\n";
    return s;
  }();
  for (const std::string& n : kNames) {
    SCOPED_TRACE(n);
    auto got = follower.All(n);
    ASSERT_EQ(got.size(), size_t{kPerTopic});
    for (int i = 0; i < kPerTopic; ++i) EXPECT_EQ(*got[i].payload, n + "#" + std::to_string(i + 1));
  }
  // The subject hierarchy is the topic's: eu.orders is under vantor.eu.
  auto c = ConnectOrFail(server.url());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(
      c->EnsureStream(StreamFor("vantor_", "eu.orders"), "vantor.eu.orders", 1, std::chrono::minutes(2))
          .ok());
}

// A stream named by the earlier mapping is left alone, and the topic is
// forwarded whole into today's stream, which a follower can read, though
// the stored position says it was forwarded already.
TEST_F(ReplicatedNames, AStreamOfTheEarlierNamingIsLeftAndTheTopicForwardedAgain) {
  const std::string topic = "eu.orders";
  auto c = ConnectOrFail(server.url());
  ASSERT_NE(c, nullptr);
  const std::string legacy = LegacyStreamFor("vantor_", topic);
  ASSERT_EQ(legacy, "vantor_eu%2Eorders");
  ASSERT_TRUE(c->EnsureStream(legacy, "vantor.eu%2Eorders", 1, std::chrono::minutes(2)).ok());
  MemoryLocal origin;
  for (int id = 1; id <= 5; ++id) {
    origin.Add(topic, "m" + std::to_string(id));
    if (id <= 3) {
      ASSERT_TRUE(c->Publish("vantor.eu%2Eorders", "eu%2Eorders:" + std::to_string(id),
                             "m" + std::to_string(id), std::chrono::seconds(5)));
    }
  }
  ASSERT_TRUE(origin.StorePosition(topic, 3).ok());

  ReplicatorConfig config;
  config.client.url = server.url();
  Replicator out(config, &origin);
  ASSERT_TRUE(out.Start().ok());
  out.Appended(topic, 5);
  ASSERT_TRUE(out.AwaitReplicated(topic, 5).ok()) << out.Forwarding()[0].Error;
  auto today = ReadStream(*c, StreamFor("vantor_", topic));
  ASSERT_EQ(today.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(today[i].id, i + 1);
  EXPECT_EQ(ReadStream(*c, legacy).size(), 3u);

  ReplicatorConfig in_config = config;
  in_config.forward = false;
  in_config.consumer_prefix = "follower";
  in_config.follows = {{topic, ""}};
  MemoryLocal follower;
  Replicator in(in_config, &follower);
  ASSERT_TRUE(in.Start().ok());
  ASSERT_TRUE(Eventually([&] { return follower.All(topic).size() == 5; })) << in.Following()[0].Error;
}

// What the replicator writes to the log, as it writes it.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetSink([this](platform::log::Level, std::string_view m) {
      std::lock_guard l(mu_);
      text_ += std::string(m) + "\n";
    });
  }
  ~LogCapture() { platform::log::SetSink(nullptr); }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A follower whose server goes away says so: a warning, its state's error
// and its lag gauge, none showing the URL's password; once the server is
// back the gauge returns to 0 and the follower goes on.
TEST_F(ReplicatedNames, AFollowerOutOfTouchShowsInItsGaugeAndAWarningWithoutCredentials) {
  LogCapture log;
  platform::metrics::Registry registry;
  const std::string url =
      "nats://alice:hunter2@127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);
  ReplicatorConfig origin_config;
  origin_config.client.url = server.url();
  MemoryLocal origin;
  origin.Add("t", "before");
  Replicator out(origin_config, &origin);
  ASSERT_TRUE(out.Start().ok());
  out.Appended("t", 1);
  ASSERT_TRUE(out.AwaitReplicated("t", 1).ok());

  ReplicatorConfig config;
  config.client.url = url;
  config.forward = false;
  config.consumer_prefix = "follower";
  config.follows = {{"t", ""}};
  config.follow_silence = std::chrono::milliseconds(500);
  config.metrics = true;
  config.registry = &registry;
  MemoryLocal follower;
  Replicator in(config, &follower);
  ASSERT_TRUE(in.Start().ok());
  ASSERT_TRUE(Eventually([&] { return follower.All("t").size() == 1; })) << in.Following()[0].Error;
  auto gauge = [&](const std::string& name) {
    std::smatch m;
    std::string text = registry.Render();
    std::regex re("vantor_replication_" + name + "\\{topic=\"t\"\\} ([0-9.e+-]+)");
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1.0;
  };
  ASSERT_TRUE(Eventually([&] { return gauge("follow_lag_seconds") == 0; })) << registry.Render();

  server.Kill(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return gauge("follow_lag_seconds") > 0; })) << registry.Render();
  const std::string error = in.Following()[0].Error;
  EXPECT_NE(error.find("nats://***@127.0.0.1:"), std::string::npos) << error;
  EXPECT_NE(log.Text().find("following t: no answer from stream vantor_t"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("lost; reconnecting"), std::string::npos) << log.Text();

  ASSERT_TRUE(server.Start());
  origin.Add("t", "after");
  out.Appended("t", 2);
  ASSERT_TRUE(Eventually([&] { return follower.All("t").size() == 2; })) << in.Following()[0].Error;
  ASSERT_TRUE(Eventually([&] { return gauge("follow_lag_seconds") == 0; })) << registry.Render();
  in.Stop();
  EXPECT_EQ(log.Text().find("hunter2"), std::string::npos) << log.Text();
  EXPECT_EQ(in.Following()[0].Error.find("hunter2"), std::string::npos);
}

// A connection refused names the URL without its password.
TEST(ReplicatedNamesConnect, ARefusedConnectionNamesTheURLWithoutItsPassword) {
  ClientConfig config;
  config.url = "nats://alice:hunter2@127.0.0.1:" + std::to_string(platform::testing::FreePort());
  auto c = Client::Connect(config, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().find("hunter2"), std::string::npos) << c.error().Text();
  EXPECT_NE(c.error().Text().find("nats://***@127.0.0.1:"), std::string::npos) << c.error().Text();
}

}  // namespace
}  // namespace vantor::jetstream
