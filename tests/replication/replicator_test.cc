// The replicator against a real nats-server, with topics held in memory.
#include "replication/replicator.h"

#include <gtest/gtest.h>

#include "tests/platform/scratch_dir.h"
#include "tests/replication/nats_server.h"
#include "tests/replication/replication_testutil.h"
#include "vantor/replication_hook.h"

namespace vantor::jetstream {
namespace {

using namespace testing;

// Sends four topics through one Replicator, then reads each stream back over a separate connection
// and compares it with what was added. Each test gets its own server, started in SetUp before
// config() takes its url.
class ReplicatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  ReplicatorConfig config() {
    ReplicatorConfig c;
    c.client.url = server_.url();
    return c;
  }
  platform::testing::ScratchDir dir_;
  // Declared after dir_ because it is built from that path; members are destroyed in reverse, so
  // the server goes before its directory.
  NatsServer server_{dir_.path()};
};

TEST_F(ReplicatorTest, ForwardsEveryTopicExactlyOnceInIdOrder) {
  MemoryLocal local;
  const std::vector<std::string> topics = {"a", "b.c", "d e", "f"};
  // Message 1 is added before Start and never announced through Appended, so the replicator must
  // find it in the log itself.
  for (const auto& t : topics) local.Add(t, t + "#1");
  Replicator r(config(), &local);
  ASSERT_TRUE(r.Start().ok());
  for (int i = 2; i <= 2500; ++i) {
    for (const auto& t : topics) {
      local.Add(t, t + "#" + std::to_string(i));
      r.Appended(t, i);
    }
  }
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : r.Forwarding()) {
      if (s.forwarded != 2500) return false;
    }
    // The loop above passes on an empty list, so the count of topics is checked too.
    return r.Forwarding().size() == topics.size();
  })) << r.Forwarding()[0].error;
  r.Stop();
  auto c = ConnectOrFail(server_.url());
  ASSERT_NE(c, nullptr);
  for (const auto& t : topics) {
    auto entries = ReadStream(*c, StreamFor("vantor_", t));
    ASSERT_EQ(entries.size(), 2500u) << t;
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].topic, t);
      // IDs start at 1, so entry 0 has ID 1; with the size check this rules out gaps, duplicates
      // and reordering.
      ASSERT_EQ(entries[i].id, static_cast<int64_t>(i) + 1);
      ASSERT_EQ(entries[i].data, t + "#" + std::to_string(i + 1));
    }
    EXPECT_EQ(local.Position(t), 2500) << "the forwarded position is stored at Stop";
  }
}

}  // namespace
}  // namespace vantor::jetstream
