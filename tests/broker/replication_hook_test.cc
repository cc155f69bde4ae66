// The broker's side of the replication hook: when it starts and stops the
// component, what it tells it, and what a replicated acknowledgement
// returns. The component here records the calls and acknowledges what the
// test lets through.
#include "vantor/replication_hook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "broker/broker.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

// Keeps every call's arguments under `mu`, since nothing here fixes which thread calls in. Tests
// steer the replies by setting `start_error` before the broker is built and `acknowledge_up_to`
// before an acknowledgement is asked for.
class RecordingHook : public ReplicationHook {
 public:
  Error Start(Vantor& broker) override {
    std::lock_guard l(mu);
    ++starts;
    started_with = &broker;
    return start_error;
  }
  void Appended(const TopicPtr& topic, std::span<const Message> messages) override {
    std::lock_guard l(mu);
    std::vector<std::string> group;
    // The text is copied because a span owns nothing. ID 1 with payload "one" is kept as "1:one";
    // the payload pointer must not be null.
    for (const Message& m : messages) group.push_back(std::to_string(m.ID) + ":" + *m.Payload);
    appended.emplace_back(topic->Name, std::move(group));
  }
  Error AwaitReplicated(const TopicPtr& topic, int64_t id) override {
    std::lock_guard l(mu);
    awaited.emplace_back(topic->Name, id);
    // Answers at once instead of waiting, by ID alone whatever the topic. With the limit at 1, ID
    // 1 passes and ID 2 fails; the default 0 refuses every ID from 1 up. Wrapping keeps the kind,
    // so `Is(ErrNotReplicated)` still matches.
    if (id > acknowledge_up_to)
      return Error::Wrap("message " + topic->Name + "#" + std::to_string(id), ErrNotReplicated);
    return Error();
  }
  void Stop() override {
    std::lock_guard l(mu);
    ++stops;
  }

  std::mutex mu;
  int starts = 0, stops = 0;
  Vantor* started_with = nullptr;
  Error start_error;
  int64_t acknowledge_up_to = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> appended;
  std::vector<std::pair<std::string, int64_t>> awaited;
};

class ReplicationHookTest : public ::testing::Test {
 protected:
  // Returns null after recording a non-fatal failure, because gtest's fatal assertions need a
  // function returning void. Callers must therefore check the pointer before using it.
  std::unique_ptr<Vantor> Open(bool replicated_ack) {
    auto b = NewVantor({[&](Options& o) {
      o.LogPath = dir_.path();
      o.Replication = hook_;
      o.ReplicatedAck = replicated_ack;
      return Error();
    }});
    if (!b) {
      ADD_FAILURE() << b.error().Text();
      return nullptr;
    }
    return std::move(*b);
  }
  testing::TempDir dir_;
  // Shared with the broker through the options, so the recorder outlives `b.reset()` and its
  // counts can still be read.
  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
};

TEST_F(ReplicationHookTest, StartedByConstructionToldOfEveryWriteAndStoppedOnceByClose) {
  auto b = Open(false);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hook_->starts, 1);
  EXPECT_EQ(hook_->started_with, b.get());
  TopicPtr t = b->NewTopic("t");
  ASSERT_TRUE(b->Put(b->NewMessage(t, "one")).ok());
  ASSERT_TRUE(b->Publish(t, "two"));
  ASSERT_TRUE(b->PublishBatch(t, {"three", "four"}).Error.ok());
  // Each group as the log synced it, payloads included.
  using G = std::pair<std::string, std::vector<std::string>>;
  // The batch arrives as one call holding both messages, while each single write makes a group of
  // its own.
  EXPECT_EQ(hook_->appended,
            (std::vector<G>{{"t", {"1:one"}}, {"t", {"2:two"}}, {"t", {"3:three", "4:four"}}}));
  EXPECT_TRUE(hook_->awaited.empty()) << "local acknowledgements wait for nothing";
  b->Close();
  // Neither a second Close nor the destructor after it may stop the component again.
  b->Close();
  b.reset();
  EXPECT_EQ(hook_->stops, 1);
}

TEST_F(ReplicationHookTest, ReplicatedAckFailsWithItsOwnKindAndKeepsTheMessageStored) {
  hook_->acknowledge_up_to = 1;
  auto b = Open(true);
  ASSERT_NE(b, nullptr);
  TopicPtr t = b->NewTopic("t");
  ASSERT_TRUE(b->Publish(t, "one"));
  auto two = b->Publish(t, "two");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Is(ErrNotReplicated)) << two.error().Text();
  EXPECT_NE(two.error().Text().find("stored locally, not replicated"), std::string::npos);
  Error put = b->Put(b->NewMessage(t, "three"));
  EXPECT_TRUE(put.Is(ErrNotReplicated)) << put.Text();
  // IDs 4 and 5 are both past the limit of 1, so the batch reports the error yet still lists both
  // as stored.
  BatchResult batch = b->PublishBatch(t, {"four", "five"});
  EXPECT_TRUE(batch.Error.Is(ErrNotReplicated));
  EXPECT_EQ(batch.Stored.size(), 2u) << "the batch is stored locally all the same";
  // Every one of them is in the local log under its ID.
  EXPECT_EQ(t->Sequence.load(), 5);
  for (int64_t id = 1; id <= 5; ++id) {
    auto m = b->Get(t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ID, id);
  }
}

TEST_F(ReplicationHookTest, PerPublishReplicatedAcknowledgement) {
  hook_->acknowledge_up_to = 1;
  // Publishing does not wait here, so message 2 succeeds although the hook would refuse it; the
  // refusal shows only in the explicit AwaitReplicated call.
  auto b = Open(false);
  ASSERT_NE(b, nullptr);
  TopicPtr t = b->NewTopic("t");
  auto one = b->Publish(t, "one");
  auto two = b->Publish(t, "two");
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(b->AwaitReplicated(*one).ok());
  EXPECT_TRUE(b->AwaitReplicated(*two).Is(ErrNotReplicated));
}

TEST_F(ReplicationHookTest, ConstructionFailsWhenTheComponentCannotStart) {
  hook_->start_error = Error::New("no way");
  auto b = NewVantor({[&](Options& o) {
    o.LogPath = dir_.path();
    o.Replication = hook_;
    return Error();
  }});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "error starting replication: no way");
  EXPECT_EQ(hook_->stops, 0) << "what did not start is not stopped";
}

TEST(ReplicationHook, ReplicatedAckNeedsAComponentAndAwaitingWithoutOneFails) {
  testing::TempDir dir;
  auto refused = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.ReplicatedAck = true;
    return Error();
  }});
  EXPECT_FALSE(refused);
  // Opens the same directory the refused construction was given, this time without asking for
  // replicated acknowledgements.
  auto b = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    return Error();
  }});
  ASSERT_TRUE(b);
  auto m = (*b)->Publish((*b)->NewTopic("t"), "x");
  ASSERT_TRUE(m);
  EXPECT_TRUE((*b)->AwaitReplicated(*m).Is(ErrNotReplicated));
}

}  // namespace
}  // namespace vantor
