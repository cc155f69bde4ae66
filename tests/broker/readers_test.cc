// The broker's readers: Read and Scan from the log, the waiting Get,
// durable consumers across restarts, lossless subscriptions, the fan-out
// metrics, retention and DeleteTopic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "broker/broker.h"
#include "broker/metrics.h"
#include "broker/position.h"
#include "broker/position_holder.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::log::Level;
using testing::LogCapture;
using testing::TempDir;
namespace stdfs = std::filesystem;

// Payloads of 100 bytes in segments of 1000: about eight messages each.
constexpr int64_t kSegmentSize = 1000;

std::string Payload(int64_t id) { return "m" + std::to_string(id) + std::string(100, '.'); }

class ReadersTest : public ::testing::Test {
 protected:
  std::unique_ptr<Vantor> Open(Retention retention = {}, int64_t buffer = 16) {
    auto b = NewVantor({[&](Options& o) {
                         o.LogPath = dir.path();
                         o.SegmentSize = kSegmentSize;
                         o.Retention = retention;
                         o.BufferLength = buffer;
                         o.Metrics = true;
                         return Error();
                       }},
                       {.Registry = &registry});
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  static void PutTo(Vantor& b, const TopicPtr& t, int64_t last) {
    while (t->Sequence.load() < last) {
      Message m = b.NewMessage(t, Payload(t->Sequence.load() + 1));
      ASSERT_TRUE(b.Put(m).ok()) << m.ID;
    }
  }

  static std::vector<int64_t> IDs(const std::vector<Message>& ms) {
    std::vector<int64_t> out;
    for (const Message& m : ms) out.push_back(m.ID);
    return out;
  }

  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  static int64_t FirstKept(Vantor& b, const TopicPtr& t) {
    auto first = b.Read(t, 0, 1);
    EXPECT_TRUE(first && !first->empty());
    return first && !first->empty() ? first->front().ID : 0;
  }

  // The sizes of a log directory's segment files, oldest first.
  static std::vector<int64_t> SegmentSizes(const std::string& dir) {
    std::vector<std::pair<std::string, int64_t>> files;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (seglog::IsSegmentFileName(name)) files.emplace_back(name, static_cast<int64_t>(e.file_size()));
    }
    std::sort(files.begin(), files.end());
    std::vector<int64_t> out;
    for (const auto& [name, size] : files) out.push_back(size);
    return out;
  }
  static int Segments(const std::string& dir) { return static_cast<int>(SegmentSizes(dir).size()); }

  double Counter(Vantor& b, const char* subsystem, const char* name) {
    auto* c = BrokerOf(b).metrics()->Counter(subsystem, name);
    return c != nullptr ? c->Value() : -1;
  }

  TempDir dir;
  platform::metrics::Registry registry;
};

TEST_F(ReadersTest, ReadComesFromTheLogWhateverGetTookFromTheQueue) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 30);
  while (b->Get(t)) {
  }
  const struct {
    int64_t from;
    size_t max;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 5, Range(1, 5)}, {-1, 2, Range(1, 2)}, {7, 20, Range(7, 26)},
      {30, 5, {30}},       {31, 5, {}},          {99, 5, {}},
  };
  for (const auto& c : cases) {
    auto got = b->Read(t, c.from, c.max);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(IDs(*got), c.want) << c.from;
    for (const Message& m : *got) {
      EXPECT_EQ(m.Topic, t);
      EXPECT_EQ(*m.Payload, Payload(m.ID));
    }
  }
  auto it = b->Scan(t, 10);
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<int64_t> scanned;
  for (auto m = (*it)->Next(); m && m->has_value(); m = (*it)->Next()) scanned.push_back((*m)->ID);
  EXPECT_EQ(scanned, Range(10, 30));
}

TEST_F(ReadersTest, ARestoredTopicIsReadableBeforeAnyPut) {
  {
    auto b = Open();
    PutTo(*b, b->NewTopic("t"), 12);
  }
  auto b = Open();
  auto got = b->Read(b->NewTopic("t"), 0, 100);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(IDs(*got), Range(1, 12));
}

TEST_F(ReadersTest, ReadersRefuseBadTopicsAndAClosedBroker) {
  auto b = Open();
  auto bad = b->Read(b->NewTopic("a/b"), 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid topic name \"a/b\": contains \"/\"");
  TopicPtr t = b->NewTopic("t");
  b->Close();
  EXPECT_TRUE(b->Read(t, 0, 1).error().Is(ErrClosed));
  EXPECT_TRUE(b->Scan(t, 0).error().Is(ErrClosed));
  EXPECT_TRUE(b->Visit(t, 0, 1, [](const MessageView&) { return true; }).error().Is(ErrClosed));
  EXPECT_TRUE(b->Consumer(t, "c").error().Is(ErrClosed));
  EXPECT_TRUE(b->SubscribeFrom(t, 0).error().Is(ErrClosed));
  EXPECT_FALSE(b->Get(t, 10ms).has_value());
}

TEST_F(ReadersTest, AWaitingGetIsWokenByThePutAndByClose) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  EXPECT_FALSE(b->Get(t, 1ms).has_value());
  std::thread put([&] {
    std::this_thread::sleep_for(50ms);
    PutTo(*b, t, 1);
  });
  auto m = b->Get(t, 60s);
  put.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ID, 1);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    b->Close();
  });
  EXPECT_FALSE(b->Get(t, 600s).has_value());  // would hang without the wake-up
  closer.join();
}

TEST_F(ReadersTest, CloseWakesAWaitingFetchAndSubscription) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  auto c = b->Consumer(t, "c");
  ASSERT_TRUE(c) << c.error().Text();
  auto s = b->SubscribeFrom(t, 0);
  ASSERT_TRUE(s) << s.error().Text();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    b->Close();
  });
  auto fetched = (*c)->Fetch(10, 600s);
  auto next = (*s)->Next(600s);
  closer.join();
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->empty());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST_F(ReadersTest, DeleteTopicWakesAWaitingFetchAndSubscriptionWithItsError) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 1);
  auto c = b->Consumer(t, "c");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ((*c)->Fetch(10, 0s)->size(), 1u);
  auto s = b->SubscribeFrom(t, 0);
  ASSERT_TRUE(s) << s.error().Text();
  std::optional<Result<std::optional<Message>>> next;
  std::thread subscriber([&] { next = (*s)->Next(600s); });
  std::thread deleter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(b->DeleteTopic("t").ok());
  });
  auto fetched = (*c)->Fetch(10, 600s);
  deleter.join();
  subscriber.join();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Text(), "topic t was deleted");
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(*next);
  EXPECT_EQ(next->error().Text(), "topic t was deleted");
}

// Each consumer commits, the broker goes, and a new one (with retention now
// on) must resume each exactly where it committed, or at the first kept
// message when retention removed its position.
TEST_F(ReadersTest, ConsumersResumeExactlyAfterARestart) {
  struct Case {
    const char* name;
    int64_t commit;  // -1: never commits
  };
  const Case cases[] = {{"at-zero", -1}, {"mid-log", 20}, {"at-end", 30}, {"below-cut", 3}};
  {
    auto b = Open();
    TopicPtr t = b->NewTopic("t");
    PutTo(*b, t, 30);
    for (const Case& c : cases) {
      auto consumer = b->Consumer(t, c.name);
      ASSERT_TRUE(consumer) << consumer.error().Text();
      if (c.commit >= 0) {
        ASSERT_TRUE((*consumer)->Commit(c.commit).ok());
      }
    }
  }
  int segments = Segments(dir.sub("t"));
  LogCapture logs;
  auto b = Open({.MaxMessages = 12});
  TopicPtr t = b->NewTopic("t");
  int64_t first = FirstKept(*b, t);
  ASSERT_GT(first, 3) << "retention must have cut below the mid-log consumer";
  ASSERT_LT(first, 20);
  EXPECT_EQ(Counter(*b, "retention", "segments"), segments - Segments(dir.sub("t")));

  const struct {
    const char* name;
    int64_t committed;
    std::vector<int64_t> next;
    bool skip;
  } want[] = {
      {"at-zero", 0, Range(first, first + 1), true},
      {"mid-log", 20, Range(21, 22), false},
      {"at-end", 30, {}, false},
      {"below-cut", 3, Range(first, first + 1), true},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto c = b->Consumer(t, w.name);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ((*c)->Committed(), w.committed);
    auto got = (*c)->Fetch(2, 0s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(IDs(*got), w.next);
    std::string line = "consumer " + std::string(w.name) + " of t skipped messages " +
                       std::to_string(w.committed + 1) + " to " + std::to_string(first - 1) +
                       ", removed by retention";
    EXPECT_EQ(logs.Has(Level::Warning, line), w.skip) << line;
  }
  EXPECT_EQ(Counter(*b, "consumer", "skipped"), (first - 1) + (first - 4));
  // The restore after retention queued only kept messages.
  std::vector<int64_t> queued;
  while (auto m = b->Get(t)) queued.push_back(m->ID);
  EXPECT_EQ(queued, Range(first, 30));
}

TEST_F(ReadersTest, TheSameNameGivesTheSameConsumerAndDamageIsReported) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 3);
  auto one = b->Consumer(t, "c");
  auto two = b->Consumer(t, "c");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  auto bad = b->Consumer(t, "../c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid consumer name \"../c\" for t: the name contains \"/\"");

  std::string file = dir.sub("t/" + PositionFileName("d"));
  std::ofstream(file) << "garbage";
  auto damaged = b->Consumer(t, "d");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "damaged consumer position " + file + ": not a consumer position file");
  auto reset = b->Consumer(t, "d", {.StartAtFirstIfDamaged = true});
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_EQ(IDs(*(*reset)->Fetch(10, 0s)), Range(1, 3));
}

TEST_F(ReadersTest, TwoFullSubscribersRaiseDroppedByTwoAndALosslessOneByNothing) {
  auto b = Open({}, /*buffer=*/1);
  TopicPtr t = b->NewTopic("t");
  auto a = b->Subscribe(t, "a");
  auto c = b->Subscribe(t, "c");
  auto lossless = b->SubscribeFrom(t, 0);
  ASSERT_TRUE(lossless);
  EXPECT_EQ(BrokerOf(*b).metrics()->Gauge("bus", "subscribers")->Value(), 3);
  PutTo(*b, t, 1);  // fills all three channels
  EXPECT_EQ(Counter(*b, "bus", "delivered"), 3);
  EXPECT_EQ(Counter(*b, "bus", "dropped"), 0);
  LogCapture logs;
  PutTo(*b, t, 2);
  EXPECT_EQ(Counter(*b, "bus", "dropped"), 2);
  EXPECT_EQ(Counter(*b, "bus", "delivered"), 3);
  EXPECT_TRUE(logs.Has(Level::Warning, "cannot publish message t#2 to a"));
  EXPECT_TRUE(logs.Has(Level::Warning, "cannot publish message t#2 to c"));
  EXPECT_EQ(logs.Count(Level::Warning), 3);  // the two above and "0/3 subscribers notified"
  // The lossless one lost nothing.
  EXPECT_EQ((*(*lossless)->Next(0s))->ID, 1);
  EXPECT_EQ((*(*lossless)->Next(0s))->ID, 2);
  (*lossless)->Close();
  EXPECT_TRUE(b->Unsubscribe(t, "a"));
  EXPECT_EQ(BrokerOf(*b).metrics()->Gauge("bus", "subscribers")->Value(), 1);
}

TEST_F(ReadersTest, ALosslessSubscriptionGetsTheBacklogThenLiveMessagesWithoutLoss) {
  auto b = Open({}, /*buffer=*/2);
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 10);
  auto from5 = b->SubscribeFrom(t, 5);
  auto fresh = b->SubscribeFrom(t, 0);
  ASSERT_TRUE(from5 && fresh);
  PutTo(*b, t, 40);  // far more than the channels hold
  auto drain = [](Subscription& s) {
    std::vector<int64_t> out;
    for (;;) {
      auto m = s.Next(0s);
      EXPECT_TRUE(m) << m.error().Text();
      if (!m || !m->has_value()) return out;
      EXPECT_EQ((*m)->Topic->Name, "t");
      out.push_back((*m)->ID);
    }
  };
  EXPECT_EQ(drain(**from5), Range(5, 40));
  EXPECT_EQ(drain(**fresh), Range(11, 40));
  std::thread put([&] {
    std::this_thread::sleep_for(50ms);
    PutTo(*b, t, 41);
  });
  auto live = (*fresh)->Next(60s);
  put.join();
  ASSERT_TRUE(live && live->has_value());
  EXPECT_EQ((*live)->ID, 41);
}

TEST_F(ReadersTest, RetentionIsOffByDefaultAndNeverRemovesTheLastSegment) {
  {
    auto b = Open();
    PutTo(*b, b->NewTopic("t"), 40);
  }
  int before = Segments(dir.sub("t"));
  ASSERT_GE(before, 4);
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 41);
  EXPECT_GE(Segments(dir.sub("t")), before);
  EXPECT_EQ(FirstKept(*b, t), 1);

  // A topic's own retention, applied at once: one message to keep leaves
  // the segment holding it (and an empty one after it, if 41 closed it).
  ASSERT_TRUE(b->SetRetention(t, {.MaxMessages = 1}).ok());
  EXPECT_LE(Segments(dir.sub("t")), 2);
  EXPECT_GT(FirstKept(*b, t), 30);
  auto last = b->Read(t, 41, 1);
  ASSERT_TRUE(last && last->size() == 1);
  // Turning it off again keeps what is left.
  ASSERT_TRUE(b->SetRetention(t, {}).ok());
  PutTo(*b, t, 60);
  EXPECT_GT(Segments(dir.sub("t")), 1);
}

TEST_F(ReadersTest, RetentionRunsOnAppendByBytesAndPerTopic) {
  auto b = NewVantor({[&](Options& o) {
    o.LogPath = dir.path();
    o.SegmentSize = kSegmentSize;
    o.TopicRetention["small"] = {.MaxBytes = 3000};
    return Error();
  }});
  ASSERT_TRUE(b) << b.error().Text();
  TopicPtr small = (*b)->NewTopic("small"), big = (*b)->NewTopic("big");
  PutTo(**b, small, 100);
  PutTo(**b, big, 100);
  EXPECT_EQ(FirstKept(**b, big), 1);
  EXPECT_GT(FirstKept(**b, small), 1);
  // At least the newest 3000 bytes stay, and no segment that the newer ones
  // alone cover.
  std::vector<int64_t> sizes = SegmentSizes(dir.sub("small"));
  int64_t total = 0;
  for (int64_t n : sizes) total += n;
  EXPECT_GE(total, 3000);
  EXPECT_LT(total - sizes.front(), 3000);
}

// The restore hands its open log to the topic's writer; the puts after it
// must go on cutting that log, not only the construction.
TEST_F(ReadersTest, RetentionGoesOnCuttingARestoredLogOnAppend) {
  {
    auto b = Open();
    PutTo(*b, b->NewTopic("t"), 40);
  }
  auto b = Open({.MaxMessages = 12});
  TopicPtr t = b->NewTopic("t");
  int64_t restored_first = FirstKept(*b, t);
  ASSERT_GT(restored_first, 1);
  ASSERT_LE(restored_first, 40 - 12 + 1);
  PutTo(*b, t, 80);
  int64_t first = FirstKept(*b, t);
  EXPECT_GT(first, 40);
  EXPECT_LE(first, 80 - 12 + 1);
}

TEST_F(ReadersTest, DeleteTopicRemovesItDurablyAndEndsItsReaders) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t"), other = b->NewTopic("other");
  PutTo(*b, t, 20);
  PutTo(*b, other, 2);
  auto c = b->Consumer(t, "c");
  ASSERT_TRUE(c && (*c)->Commit(5).ok());
  auto s = b->SubscribeFrom(t, 0);
  ASSERT_TRUE(s);

  ASSERT_TRUE(b->DeleteTopic("t").ok());
  EXPECT_FALSE(stdfs::exists(dir.sub("t")));
  // Every later read fails, so a reading loop learns the topic is gone.
  for (auto wait : {0s, 1s}) {
    auto fetched = (*c)->Fetch(10, wait);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().Text(), "topic t was deleted");
    auto next = (*s)->Next(wait);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Text(), "topic t was deleted");
  }
  EXPECT_EQ((*c)->Commit(6).Text(), "error committing 6 for consumer c of t: topic t was deleted");
  EXPECT_FALSE(b->Get(t).has_value());

  Error again = b->DeleteTopic("t");
  EXPECT_EQ(again.Text(), "error deleting topic t: no such topic");
  EXPECT_EQ(b->DeleteTopic("").Text(), "invalid topic name \"\": empty");

  // The name starts afresh, and a restart does not bring the old topic back.
  TopicPtr fresh = b->NewTopic("t");
  EXPECT_NE(fresh, t);
  Message m = b->NewMessage(fresh, "new");
  EXPECT_EQ(m.ID, 1);
  ASSERT_TRUE(b->Put(m).ok());
  b.reset();
  b = Open();
  auto got = b->Read(b->NewTopic("t"), 0, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), Range(1, 1));
  EXPECT_EQ(b->Read(b->NewTopic("other"), 0, 100)->size(), 2u);
}

TEST_F(ReadersTest, DeleteTopicLeavesADirectoryWithEntriesItDidNotMake) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 3);
  stdfs::create_directory(dir.sub("t/keep"));
  Error err = b->DeleteTopic("t");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("error deleting topic t: "));
  EXPECT_TRUE(stdfs::exists(dir.sub("t/keep")));
  EXPECT_EQ(Segments(dir.sub("t")), 0);
}

// Readers an application still holds after DeleteTopic keep no descriptor
// on the files the removal deleted (the state file of an acknowledging
// consumer included).
TEST_F(ReadersTest, DeleteTopicLeavesNoFileOpenForTheReadersStillHeld) {
  auto b = Open();
  TopicPtr t = b->NewTopic("t");
  PutTo(*b, t, 3);
  auto c = b->Consumer(t, "c");
  ASSERT_TRUE(c && (*c)->Commit(1).ok());
  auto a = b->AckConsumer(t, "a", ConsumerOptions{});
  ASSERT_TRUE(a) << a.error().Text();
  auto fetched = (*a)->Fetch(2, 0s);
  ASSERT_TRUE(fetched && fetched->size() == 2u);
  ASSERT_TRUE((*a)->Ack(fetched->front()).ok());
  auto s = b->SubscribeFrom(t, 1);
  ASSERT_TRUE(s && (*s)->Next(0s));
  auto it = b->Scan(t, 1);
  ASSERT_TRUE(it && (*it)->Next());

  ASSERT_TRUE(b->DeleteTopic("t").ok());
  EXPECT_EQ(testing::DeletedFilesOpenUnder(dir.path()), std::vector<std::string>{});
  EXPECT_THAT((*a)->Ack(fetched->back()).Text(), ::testing::HasSubstr("topic t was deleted"));
}

// A DeleteTopic the file system refuses ends nothing: the topic's readers
// read and commit on, and the topic takes publishes.
TEST_F(ReadersTest, ADeleteTopicTheDiskRefusesLeavesTheTopicAndItsReadersWorking) {
  platform::fs::FaultFileSystem disk;
  auto made = NewVantor({[&](Options& o) {
                          o.LogPath = dir.path();
                          return Error();
                        }},
                        {.FileSystem = &disk});
  ASSERT_TRUE(made) << made.error().Text();
  Vantor& b = **made;
  TopicPtr t = b.NewTopic("t");
  PutTo(b, t, 3);
  auto c = b.Consumer(t, "c");
  ASSERT_TRUE(c) << c.error().Text();
  auto a = b.AckConsumer(t, "a", ConsumerOptions{});
  ASSERT_TRUE(a) << a.error().Text();
  auto s = b.SubscribeFrom(t, 1);
  ASSERT_TRUE(s);

  disk.FailFrom(platform::fs::Op::Remove, 1, EACCES);
  Error err = b.DeleteTopic("t");
  disk.Reset();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("error deleting topic t: "));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("permission denied"));
  EXPECT_EQ(Segments(dir.sub("t")), 1);
  ASSERT_TRUE(b.Publish(t, "after").has_value());
  auto got = (*c)->Fetch(10, 0s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(IDs(*got), Range(1, 4));
  EXPECT_TRUE((*c)->Commit(4).ok());
  auto delivered = (*a)->Fetch(10, 0s);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  ASSERT_EQ(delivered->size(), 4u);
  EXPECT_TRUE((*a)->Ack(delivered->back()).ok());
  for (int64_t want = 1; want <= 4; ++want) {
    auto m = (*s)->Next(1s);
    ASSERT_TRUE(m && *m) << want;
    EXPECT_EQ((*m)->ID, want);
  }
  // And once the disk lets it, the deletion goes through.
  EXPECT_TRUE(b.DeleteTopic("t").ok());
  EXPECT_FALSE(stdfs::exists(dir.sub("t")));
}

// Stats gives each topic's first kept and last ID from what the broker
// recorded, through retention, deletion and a restart.
TEST_F(ReadersTest, StatsFollowTheFirstKeptIDThroughRetentionDeletionAndARestart) {
  auto stats = [](Vantor& b) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const TopicStats& s : b.Stats()) out[s.Name] = {s.FirstID, s.LastID};
    return out;
  };
  using Want = std::map<std::string, std::pair<int64_t, int64_t>>;
  auto b = Open();
  TopicPtr kept = b->NewTopic("kept"), cut = b->NewTopic("cut"), gone = b->NewTopic("gone");
  PutTo(*b, kept, 5);
  PutTo(*b, cut, 40);
  PutTo(*b, gone, 3);
  (void)b->NewMessage(b->NewTopic("unput"), "never put");
  EXPECT_EQ(stats(*b), (Want{{"kept", {1, 5}}, {"cut", {1, 40}}, {"gone", {1, 3}}, {"unput", {0, 0}}}));

  ASSERT_TRUE(b->SetRetention(cut, Retention{.MaxMessages = 10}).ok());
  const int64_t first = FirstKept(*b, cut);
  ASSERT_GT(first, 1);
  ASSERT_TRUE(b->DeleteTopic("gone").ok());
  gone = b->NewTopic("gone");
  PutTo(*b, gone, 2);
  EXPECT_EQ(stats(*b), (Want{{"kept", {1, 5}}, {"cut", {first, 40}}, {"gone", {1, 2}}, {"unput", {0, 0}}}));

  b.reset();
  b = Open();
  EXPECT_EQ(stats(*b), (Want{{"kept", {1, 5}}, {"cut", {first, 40}}, {"gone", {1, 2}}}));
}

// Stats' Bytes is the size of the topic's segment files as they are on
// disk, kept as the log grows, rolls over, loses segments to retention and
// is opened again; a topic with no log has none.
TEST_F(ReadersTest, StatsBytesAreTheSizeOfTheTopicsLogFiles) {
  auto onDisk = [&](const std::string& topic) {
    int64_t n = 0;
    for (const auto& e : stdfs::directory_iterator(dir.sub(topic))) {
      if (seglog::IsSegmentFileName(e.path().filename().string())) n += static_cast<int64_t>(e.file_size());
    }
    return n;
  };
  auto bytes = [](Vantor& b) {
    std::map<std::string, int64_t> out;
    for (const TopicStats& s : b.Stats()) out[s.Name] = s.Bytes;
    return out;
  };
  using Want = std::map<std::string, int64_t>;
  auto b = Open();
  TopicPtr small = b->NewTopic("small"), big = b->NewTopic("big");
  PutTo(*b, small, 1);
  PutTo(*b, big, 40);  // several segments of kSegmentSize
  std::vector<std::string> batch(25, std::string(30, 'x'));
  ASSERT_TRUE(b->PublishBatch(big, batch).Error.ok());
  (void)b->NewTopic("unput");
  ASSERT_GT(onDisk("big"), 3 * kSegmentSize);
  EXPECT_EQ(bytes(*b), (Want{{"small", onDisk("small")}, {"big", onDisk("big")}, {"unput", 0}}));

  const int64_t before = onDisk("big");
  ASSERT_TRUE(b->SetRetention(big, Retention{.MaxMessages = 10}).ok());
  ASSERT_GT(FirstKept(*b, big), 1);
  ASSERT_LT(onDisk("big"), before);
  EXPECT_EQ(bytes(*b)["big"], onDisk("big"));
  PutTo(*b, big, 70);
  EXPECT_EQ(bytes(*b)["big"], onDisk("big"));

  b.reset();
  b = Open();
  EXPECT_EQ(bytes(*b), (Want{{"small", onDisk("small")}, {"big", onDisk("big")}}));
  ASSERT_TRUE(b->DeleteTopic("small").ok());
  EXPECT_EQ(bytes(*b), (Want{{"big", onDisk("big")}}));
}

// Retention that spares unread work. A topic of 80 messages (about eight a
// segment) read by an acknowledging consumer that acknowledged 1 to 20 and
// an offset consumer at 30: the lowest floor is 21.
class SparingRetentionTest : public ReadersTest {
 protected:
  static constexpr int64_t kFloor = 21;
  void Fill(Vantor& b, const TopicPtr& t) {
    PutTo(b, t, 80);
    auto a = b.AckConsumer(t, "a", ConsumerOptions{});
    ASSERT_TRUE(a) << a.error().Text();
    auto got = (*a)->Fetch(kFloor - 1, 0s);
    ASSERT_TRUE(got && got->size() == static_cast<size_t>(kFloor - 1));
    for (const Delivery& d : *got) ASSERT_TRUE((*a)->Ack(d).ok());
    auto c = b.Consumer(t, "c");
    ASSERT_TRUE(c && (*c)->Commit(30).ok());
  }
  double Forced(const std::string& topic, const std::string& holder) {
    platform::metrics::GaugeVec* vec = BrokerOf(*b).metrics()->GaugeVec("retention", "forced_messages");
    if (vec == nullptr) return -1;
    platform::metrics::Gauge* g = vec->WithLabelValues({topic, holder});
    return g != nullptr ? g->Value() : -1;
  }
  std::unique_ptr<Vantor> b;
};

TEST_F(SparingRetentionTest, EachModeRemovesOnlyWhatItsReadersAreDoneWith) {
  struct Case {
    const char* name;
    Retention retention;
    // The first kept ID lies in [low, high].
    int64_t low, high;
  };
  const Case cases[] = {
      // The limits alone move the consumers up.
      {"limits", {.MaxMessages = 10}, 50, 71},
      // The limits would keep 10; the floor keeps the segment holding 21.
      {"spare unread", {.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread}, kFloor - 10, kFloor},
      // No limit at all: what every reader is done with goes.
      {"work queue", {.Mode = RetentionMode::kWorkQueue}, kFloor - 10, kFloor},
      // The hard bound wins: about three segments are kept.
      {"hard bound",
       {.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread, .HardMaxBytes = 3 * kSegmentSize},
       kFloor + 1,
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.sub("t"));
    b = Open();
    TopicPtr t = b->NewTopic("t");
    Fill(*b, t);
    LogCapture logs;
    ASSERT_TRUE(b->SetRetention(t, c.retention).ok());
    int64_t first = FirstKept(*b, t);
    EXPECT_GE(first, c.low);
    EXPECT_LE(first, c.high);
    const bool forced = c.retention.HardMaxBytes > 0;
    std::string warned;
    for (const auto& [level, line] : logs.lines()) {
      if (level == Level::Warning && line.rfind("retention of t removed messages ", 0) == 0) warned = line;
    }
    if (forced) {
      EXPECT_EQ(
          warned.rfind("retention of t removed messages 21 to " + std::to_string(first - 1) +
                           " before consumer a read them: the log was beyond its hard bound of 3000 bytes",
                       0),
          0u)
          << warned;
      EXPECT_EQ(Forced("t", "consumer a"), static_cast<double>(first - kFloor));
    } else {
      EXPECT_EQ(warned, "");
    }
    b.reset();
  }
}

// A work queue no one reads keeps everything; a consumer known only from
// its file on disk (not opened since the restart) and a position holder of
// the broker's both hold retention back, at the restore as at a commit.
TEST_F(SparingRetentionTest, ReadersOnDiskAndPositionHoldersAreAskedToo) {
  b = Open();
  TopicPtr lone = b->NewTopic("lone");
  PutTo(*b, lone, 40);
  ASSERT_TRUE(b->SetRetention(lone, Retention{.Mode = RetentionMode::kWorkQueue}).ok());
  EXPECT_EQ(FirstKept(*b, lone), 1);
  TopicPtr t = b->NewTopic("t");
  Fill(*b, t);
  b.reset();

  // Restored with the mode set for every topic: the consumers are only files.
  b = Open({.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread});
  t = b->NewTopic("t");
  int64_t first = FirstKept(*b, t);
  EXPECT_GT(first, 1);
  EXPECT_LE(first, kFloor);

  struct Holder : PositionHolder {
    std::optional<int64_t> RetainFrom(const std::string& topic) override {
      return topic == "t" ? std::optional<int64_t>(40) : std::nullopt;
    }
    std::string HolderName() const override { return "holder h"; }
  };
  auto holder = std::make_shared<Holder>();
  BrokerOf(*b).AddPositionHolder(holder);
  // The consumers move on past 60; the holder at 40 keeps its segment.
  auto a = b->AckConsumer(t, "a", ConsumerOptions{});
  ASSERT_TRUE(a) << a.error().Text();
  auto got = (*a)->Fetch(60, 0s);
  ASSERT_TRUE(got) << got.error().Text();
  for (const Delivery& d : *got) ASSERT_TRUE((*a)->Ack(d).ok());
  ASSERT_TRUE((*b->Consumer(t, "c"))->Commit(70).ok());
  PutTo(*b, t, 90);
  first = FirstKept(*b, t);
  EXPECT_GT(first, kFloor);
  EXPECT_LE(first, 40);
  // Once the holder is gone, the commit after it lets its segment go.
  holder.reset();
  PutTo(*b, t, 100);
  EXPECT_GT(FirstKept(*b, t), 40);
}

// A consumer over a pattern holds the topics it matches, known only from
// its state file after a restart as when open, and names itself when the
// hard bound wins over it; once deleted it holds nothing. jobs.a is
// committed to 20, jobs.b not at all; "other" is not matched.
TEST_F(SparingRetentionTest, PatternConsumersHoldTheTopicsTheyMatch) {
  b = Open();
  std::map<std::string, TopicPtr> t;
  for (const char* name : {"jobs.a", "jobs.b", "other"}) {
    t[name] = b->NewTopic(name);
    PutTo(*b, t[name], 80);
  }
  // Fetches until every topic's messages up to `upto` came, and commits
  // those up to `commit` in each topic named there.
  auto consume = [](PatternConsumer& c, const std::map<std::string, int64_t>& commit) {
    std::vector<Message> done;
    std::map<std::string, int64_t> seen;
    while (seen.size() < 2 || seen["jobs.a"] < commit.at("jobs.a") || seen["jobs.b"] < commit.at("jobs.b")) {
      auto batch = c.Fetch(100, 5s);
      ASSERT_TRUE(batch) << batch.error().Text();
      ASSERT_FALSE(batch->empty()) << "nothing more to fetch";
      for (const Message& m : *batch) {
        seen[m.Topic->Name] = m.ID;
        if (m.ID <= commit.at(m.Topic->Name)) done.push_back(m);
      }
    }
    ASSERT_TRUE(c.Commit(done).ok());
  };
  {
    auto c = OpenPatternConsumer(*b, "jobs.*", "p");
    ASSERT_TRUE(c) << c.error().Text();
    consume(**c, {{"jobs.a", 20}, {"jobs.b", 0}});
  }
  b.reset();

  // Restored with the mode set for every topic: the consumer is only a file.
  b = Open({.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread});
  for (auto& [name, topic] : t) topic = b->NewTopic(name);
  EXPECT_GT(FirstKept(*b, t["jobs.a"]), 1);
  EXPECT_LE(FirstKept(*b, t["jobs.a"]), 21);
  EXPECT_EQ(FirstKept(*b, t["jobs.b"]), 1);
  EXPECT_GT(FirstKept(*b, t["other"]), 50);

  // Open, it resumes after 20 and 0 and commits 60 and 40; the next
  // commits of the topics let go of what lies before.
  auto c = OpenPatternConsumer(*b, "jobs.*", "p");
  ASSERT_TRUE(c) << c.error().Text();
  consume(**c, {{"jobs.a", 60}, {"jobs.b", 40}});
  PutTo(*b, t["jobs.a"], 90);
  PutTo(*b, t["jobs.b"], 90);
  EXPECT_GT(FirstKept(*b, t["jobs.a"]), 21);
  EXPECT_LE(FirstKept(*b, t["jobs.a"]), 61);
  EXPECT_GT(FirstKept(*b, t["jobs.b"]), 1);
  EXPECT_LE(FirstKept(*b, t["jobs.b"]), 41);

  // The hard bound wins over it, and says so.
  {
    LogCapture logs;
    ASSERT_TRUE(b->SetRetention(t["jobs.b"], Retention{.MaxMessages = 10,
                                                       .Mode = RetentionMode::kSpareUnread,
                                                       .HardMaxBytes = 3 * kSegmentSize})
                    .ok());
    const int64_t first = FirstKept(*b, t["jobs.b"]);
    EXPECT_GT(first, 41);
    std::string warned;
    for (const auto& [level, line] : logs.lines()) {
      if (level == Level::Warning && line.rfind("retention of jobs.b removed", 0) == 0) warned = line;
    }
    EXPECT_EQ(warned,
              "retention of jobs.b removed messages 41 to " + std::to_string(first - 1) +
                  " before pattern consumer p read them: the log was beyond its hard bound of 3000 bytes");
    EXPECT_EQ(Forced("jobs.b", "pattern consumer p"), static_cast<double>(first - 41));
  }

  // Deleted (and with it the file read at the restore), it holds nothing.
  ASSERT_TRUE(DeletePatternConsumer(*b, "p").ok());
  PutTo(*b, t["jobs.a"], 100);
  EXPECT_GT(FirstKept(*b, t["jobs.a"]), 61);
}

// The acknowledging kind holds each topic from its lowest unacknowledged
// message, known only from its state file after a restart as when open.
TEST_F(SparingRetentionTest, AcknowledgingPatternConsumersHoldFromTheirLowestUnacknowledged) {
  b = Open();
  TopicPtr t = b->NewTopic("jobs.a");
  PutTo(*b, t, 80);
  // Acknowledges 1 to `upto` (fetching as far as needed).
  auto ackUpTo = [](PatternAckConsumer& c, int64_t upto) {
    for (int64_t acked = 0; acked < upto;) {
      auto batch = c.Fetch(static_cast<size_t>(upto - acked), 5s);
      ASSERT_TRUE(batch) << batch.error().Text();
      ASSERT_FALSE(batch->empty());
      for (const Delivery& d : *batch) {
        ASSERT_TRUE(c.Ack(d).ok());
        ++acked;
      }
    }
  };
  {
    auto c = OpenPatternAckConsumer(*b, "jobs.*", "q");
    ASSERT_TRUE(c) << c.error().Text();
    ackUpTo(**c, 20);
  }
  b.reset();
  b = Open({.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread});
  t = b->NewTopic("jobs.a");
  EXPECT_GT(FirstKept(*b, t), 1);
  EXPECT_LE(FirstKept(*b, t), 21);
  auto c = OpenPatternAckConsumer(*b, "jobs.*", "q");
  ASSERT_TRUE(c) << c.error().Text();
  ackUpTo(**c, 40);
  PutTo(*b, t, 90);
  EXPECT_GT(FirstKept(*b, t), 21);
  EXPECT_LE(FirstKept(*b, t), 61);
}

// From the moment an open registers a pattern consumer's name, retention no
// longer reads the consumer's state file; a retention pass that runs before
// the open returns must still find what the consumer has not read. Each
// kind has read <kind>.a to 20, so 21 on is kept.
TEST_F(SparingRetentionTest, APatternConsumerBeingOpenedHoldsItsTopics) {
  for (const bool acking : {false, true}) {
    const std::string kind = acking ? "acking" : "offset";
    SCOPED_TRACE(kind);
    const std::string topic = kind + ".a", pattern = kind + ".*";
    b = Open();
    PutTo(*b, b->NewTopic(topic), 80);
    if (acking) {
      auto c = OpenPatternAckConsumer(*b, pattern, kind);
      ASSERT_TRUE(c) << c.error().Text();
      auto got = (*c)->Fetch(kFloor - 1, 5s);
      ASSERT_TRUE(got && got->size() == static_cast<size_t>(kFloor - 1));
      for (const Delivery& d : *got) ASSERT_TRUE((*c)->Ack(d).ok());
    } else {
      auto c = OpenPatternConsumer(*b, pattern, kind);
      ASSERT_TRUE(c) << c.error().Text();
      auto got = (*c)->Fetch(kFloor - 1, 5s);
      ASSERT_TRUE(got && got->size() == static_cast<size_t>(kFloor - 1));
      ASSERT_TRUE((*c)->Commit(*got).ok());
    }
    b.reset();

    b = Open({.MaxMessages = 10, .Mode = RetentionMode::kSpareUnread});
    TopicPtr t = b->NewTopic(topic);
    ASSERT_LE(FirstKept(*b, t), kFloor);
    bool ran = false;
    BrokerOf(*b).TEST_after_pattern_register = [&](const std::string& name) {
      if (name != kind || ran) return;
      ran = true;
      PutTo(*b, t, 200);  // rolls segments over: retention runs
    };
    int64_t next = 0;
    if (acking) {
      auto c = OpenPatternAckConsumer(*b, pattern, kind);
      ASSERT_TRUE(c) << c.error().Text();
      auto got = (*c)->Fetch(1, 5s);
      ASSERT_TRUE(got && got->size() == 1);
      next = got->front().Message.ID;
    } else {
      auto c = OpenPatternConsumer(*b, pattern, kind);
      ASSERT_TRUE(c) << c.error().Text();
      auto got = (*c)->Fetch(1, 5s);
      ASSERT_TRUE(got && got->size() == 1);
      next = got->front().ID;
    }
    BrokerOf(*b).TEST_after_pattern_register = nullptr;
    ASSERT_TRUE(ran) << "the open never registered " << kind;
    EXPECT_LE(FirstKept(*b, t), kFloor);
    EXPECT_EQ(next, kFloor);
    b.reset();
  }
}

}  // namespace
}  // namespace vantor
