// The broker's sync order under the fault layer's power-cut mode (no FUSE
// needed): whatever a call acknowledged is still there once everything not
// synced is dropped, with the cut landing while the broker is still open.
// (The power-cut campaign does the same at random points, on FUSE.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"
#include "vantor/consumer.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using platform::fs::FaultFileSystem;
using testing::At;

Option Small() {
  return [](Options& o) {
    o.SegmentSize = 300;
    o.TopicRetention["r"] = Retention{.MaxMessages = 5};
    return platform::Error();
  };
}

TEST(PowerCut, WhatTheBrokerAcknowledgedSurvivesACut) {
  testing::TempDir dir;
  FaultFileSystem recording;
  recording.RecordUnsynced();
  auto b = testing::MustOpen({At(dir.path()), Small()}, {.FileSystem = &recording});
  ASSERT_TRUE(b);
  TopicPtr t = b->NewTopic("t");
  std::vector<std::string> payloads;
  for (int i = 0; i < 30; ++i) {
    payloads.push_back("message " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'x'));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b->Publish(t, payloads[static_cast<size_t>(i)])) << i;
  BatchResult batch = b->PublishBatch(t, {payloads.begin() + 10, payloads.begin() + 20});
  ASSERT_TRUE(batch.Error.ok()) << batch.Error.Text();
  for (int i = 20; i < 30; ++i)
    ASSERT_TRUE(b->Put(b->NewMessage(t, payloads[static_cast<size_t>(i)])).ok()) << i;
  auto c = b->Consumer(t, "c");
  ASSERT_TRUE(c);
  auto fetched = (*c)->Fetch(17, 0s);
  ASSERT_TRUE(fetched && fetched->size() == 17);
  ASSERT_TRUE((*c)->Commit(17).ok());
  TopicPtr r = b->NewTopic("r");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(b->Publish(r, std::string(50, 'r')));
  ASSERT_TRUE(b->Publish(b->NewTopic("gone"), "x"));
  ASSERT_TRUE(b->DeleteTopic("gone").ok());

  platform::Error cut = recording.PowerCut();
  ASSERT_TRUE(cut.ok()) << cut.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.sub("gone"))) << "a deleted topic came back";
  // What the cut left, read by a new broker (on a copy: this one still
  // holds the directory).
  testing::TempDir copy;
  std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);
  auto after = testing::MustOpen({At(copy.path()), Small()});
  ASSERT_TRUE(after);
  auto got = after->Read(after->NewTopic("t"), 1, 100);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(*(*got)[i].Payload, payloads[i]) << i;
  auto kept = after->Read(after->NewTopic("r"), 1, 100);
  ASSERT_TRUE(kept && !kept->empty());
  EXPECT_EQ(kept->back().ID, 40);
  auto again = after->Consumer(after->NewTopic("t"), "c");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Committed(), 17);
}

}  // namespace
}  // namespace vantor
