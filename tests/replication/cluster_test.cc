// Replicated acknowledgements against a three-node JetStream cluster on
// loopback, with a stream of three replicas: losing one node keeps them
// coming, losing two makes them fail with the error of their own kind, and
// a node coming back brings them back. No acknowledged message is missing.
#include <gtest/gtest.h>

#include "replication/jetstream.h"
#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/replication/replication_testutil.h"
#include "vantor/replication_hook.h"
#include "vantor/vantor.h"

namespace vantor::jetstream {
namespace {

using namespace testing;

// The name of the node that leads `stream`, or "" when none does.
std::string StreamLeader(Client& c, const std::string& stream) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, c.connection(), nullptr) != NATS_OK) return "";
  jsStreamInfo* si = nullptr;
  std::string leader;
  if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) leader = si->Cluster->Leader;
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return leader;
}

// Waits until `stream` has a leader again, asking the node at `url`. While
// the cluster elects one no acknowledgement can come; on a loaded machine
// the election alone can take longer than a publish may wait, and what this
// test is about is the publishes after it.
bool StreamLeaderElected(const std::string& url, const std::string& stream) {
  return Eventually([&] {
    auto c = ConnectOrFail(url);
    return c != nullptr && !StreamLeader(*c, stream).empty();
  });
}

TEST(Cluster, ReplicatedAcknowledgementsNeedAQuorum) {
  platform::testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "logs");
  NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.Start());

  Options o;
  o.Url = cluster.urls();
  o.Replicas = 3;
  // Losing the stream's leader takes an election before acknowledgements
  // come again (waited for below); a publish may still wait long on a
  // loaded machine.
  o.AckTimeout = std::chrono::milliseconds(20000);
  auto broker = NewVantor({[&](vantor::Options& opts) {
                             opts.LogPath = dir / "logs";
                             opts.ReplicatedAck = true;
                             return platform::Error();
                           },
                           Replicate(o)});
  ASSERT_TRUE(broker) << broker.error().Text();
  Vantor& b = **broker;
  TopicPtr topic = b.NewTopic("orders");

  std::vector<int64_t> acknowledged;
  auto publish = [&]() -> platform::Error {
    auto m = b.Publish(topic, "order " + std::to_string(topic->Sequence.load() + 1));
    if (!m) return m.error();
    acknowledged.push_back(m->ID);
    return platform::Error();
  };
  for (int i = 0; i < 20; ++i) {
    platform::Error err = publish();
    ASSERT_TRUE(err.ok()) << i << ": " << err.Text();
  }

  auto c = ConnectOrFail(cluster.node(0).url());
  ASSERT_NE(c, nullptr);
  // The hardest node to lose is the stream's leader.
  std::string leader = StreamLeader(*c, "vantor_orders");
  int first = leader == "n1" ? 0 : leader == "n2" ? 1 : 2;
  int second = (first + 1) % 3;
  int survivor = (first + 2) % 3;
  c.reset();

  cluster.node(first).Stop();
  ASSERT_TRUE(StreamLeaderElected(cluster.node(survivor).url(), "vantor_orders"));
  for (int i = 0; i < 20; ++i) {
    platform::Error err = publish();
    ASSERT_TRUE(err.ok()) << "with one node down: " << err.Text();
  }

  cluster.node(second).Stop();
  platform::Error err = publish();
  ASSERT_FALSE(err.ok()) << "two of three nodes down, yet acknowledged";
  EXPECT_TRUE(err.Is(ErrNotReplicated)) << err.Text();
  EXPECT_NE(err.Text().find("stored locally, not replicated"), std::string::npos) << err.Text();

  ASSERT_TRUE(cluster.node(second).Start(false));
  ASSERT_TRUE(StreamLeaderElected(cluster.node(survivor).url(), "vantor_orders"));
  // Once the node is back the stream regains its quorum; the first publishes
  // may still time out while it does.
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) back = publish().ok();
  ASSERT_TRUE(back);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(publish().ok()) << i;

  // Everything, the messages that were not replicated in time included,
  // reaches the stream once, in order.
  int64_t last = topic->Sequence.load();
  ASSERT_TRUE(Eventually([&] { return ForwardingOf(b)[0].Forwarded == last; }));
  b.Close();
  c = ConnectOrFail(cluster.node(survivor).url());
  ASSERT_NE(c, nullptr);
  auto entries = ReadStream(*c, "vantor_orders");
  ASSERT_EQ(static_cast<int64_t>(entries.size()), last);
  for (int64_t i = 0; i < last; ++i) ASSERT_EQ(entries[i].id, i + 1);
  for (int64_t id : acknowledged) ASSERT_EQ(entries[id - 1].data, "order " + std::to_string(id));
}

}  // namespace
}  // namespace vantor::jetstream
