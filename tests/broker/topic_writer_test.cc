// The per-topic writer on its own: the order rules of puts, IDs taken at
// commit by publishes, what a failed group leaves behind, and Close.
#include "broker/topic_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "tests/broker/gate_fs.h"
#include "tests/support/fault_fs.h"

namespace vantor {
namespace {

using platform::Error;
using namespace std::chrono_literals;

class WriterTest : public ::testing::Test {
 protected:
  // A writer of dir/t whose commits are recorded in `committed`, with how
  // many messages of each the publishes created in `created`.
  std::unique_ptr<TopicWriter> NewWriter(std::chrono::nanoseconds order_wait = 5s,
                                         platform::fs::FileSystem* fs = nullptr,
                                         int64_t segment_size = seglog::SegmentSize) {
    seglog::Config lc;
    lc.fs = fs;
    lc.segment_size = segment_size;
    WriterConfig wc;
    wc.order_wait = order_wait;
    return std::make_unique<TopicWriter>(dir.sub("t"), lc, wc,
                                         [this](std::span<const Message> ms, size_t made) {
                                           std::lock_guard lock(mu);
                                           std::vector<int64_t> ids;
                                           for (const Message& m : ms) ids.push_back(m.ID);
                                           committed.push_back(ids);
                                           created.push_back(made);
                                         });
  }
  Message Made(int64_t id, const std::string& payload = "p") {
    Message m;
    m.ID = id;
    m.Topic = topic;
    m.Payload = std::make_shared<const std::string>(payload);
    m.Created = platform::Time::Unix(1650000000, 0);
    return m;
  }
  Error Put(TopicWriter& w, int64_t id) {
    Message m = Made(id);
    return w.Put(m, m.Bytes().value());
  }
  static std::vector<int64_t> IDs(const std::vector<Message>& ms) {
    std::vector<int64_t> out;
    for (const Message& m : ms) out.push_back(m.ID);
    return out;
  }
  std::vector<std::vector<int64_t>> Committed() {
    std::lock_guard lock(mu);
    return committed;
  }
  std::vector<size_t> Created() {
    std::lock_guard lock(mu);
    return created;
  }
  // The IDs of the messages in the log, read back from a fresh open.
  std::vector<int64_t> Logged() { return testing::LoggedIDs(dir.sub("t")); }

  testing::TempDir dir;
  TopicPtr topic = std::make_shared<Topic>("t", 0, platform::Time::Now());
  std::mutex mu;
  std::vector<std::vector<int64_t>> committed;
  std::vector<size_t> created;
};

TEST_F(WriterTest, PutsInOrderAreCommittedOneByOne) {
  auto w = NewWriter();
  for (int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(Put(*w, id).ok()) << id;
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(w->TEST_CommitCount(), 3u);
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2, 3}));
}

// At or below the last index: refused at once, with the log's error text.
// Ahead: waits for the missing IDs until the order wait ends, then refused
// the same way; the log is unchanged and the right ID still goes in.
TEST_F(WriterTest, OutOfOrderPutsAreRefusedAtOnceOrAfterTheWait) {
  auto w = NewWriter(50ms);
  ASSERT_TRUE(Put(*w, 1).ok());
  ASSERT_TRUE(Put(*w, 2).ok());
  for (int64_t id : {2, 1, 0, -5, 4, 100}) {
    Error err = Put(*w, id);
    EXPECT_EQ(err.Text(), "error writing message " + std::to_string(id) + " to logfile: out of order");
    EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder)) << id;
  }
  EXPECT_EQ(w->TEST_Waiting(), 0u);
  ASSERT_TRUE(Put(*w, 3).ok());
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(WriterTest, PutAheadWaitsForTheMissingIDs) {
  auto w = NewWriter(60s);
  std::vector<std::thread> ahead;
  std::vector<Error> errs(3);
  for (int64_t id = 4; id >= 2; --id) {
    ahead.emplace_back([&, id] { errs[id - 2] = Put(*w, id); });
  }
  // Nothing goes in while ID 1 is missing.
  while (w->TEST_Waiting() < 3) std::this_thread::yield();
  EXPECT_TRUE(Committed().empty());
  ASSERT_TRUE(Put(*w, 1).ok());
  for (auto& t : ahead) t.join();
  for (const Error& e : errs) EXPECT_TRUE(e.ok()) << e.Text();
  // 1 alone, or with the waiting ones in one group; in ID order either way.
  std::vector<int64_t> order;
  for (const auto& g : Committed()) order.insert(order.end(), g.begin(), g.end());
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 4}));
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(WriterTest, PublishTakesTheNextIDsAndRaisesTheSequence) {
  auto w = NewWriter();
  ASSERT_TRUE(Put(*w, 1).ok());
  topic->Sequence = 1;
  BatchResult one = w->Publish(topic, {"a"});
  ASSERT_TRUE(one.Error.ok()) << one.Error.Text();
  ASSERT_EQ(one.Stored.size(), 1u);
  EXPECT_EQ(one.Stored[0].ID, 2);
  EXPECT_EQ(*one.Stored[0].Payload, "a");
  EXPECT_EQ(one.Stored[0].Topic, topic);
  BatchResult three = w->Publish(topic, {"b", "c", "d"});
  ASSERT_TRUE(three.Error.ok());
  ASSERT_EQ(three.Stored.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(three.Stored[i].ID, 3 + i);
  EXPECT_EQ(topic->Sequence.load(), 5);
  EXPECT_TRUE(w->Publish(topic, {}).Stored.empty());
  // A message made by the topic's sequence follows on.
  ASSERT_TRUE(Put(*w, topic->NextID()).ok());
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1}, {2}, {3, 4, 5}, {6}}));
  EXPECT_EQ(Created(), (std::vector<size_t>{0, 1, 3, 0}));
  w.reset();
  auto l = seglog::Open(dir.sub("t"));
  auto m = LoadMessage(*(*l)->Read(4));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Payload, "c");
  EXPECT_EQ(m->ID, 4);
  EXPECT_GE(m->Topic->Sequence.load(), 4) << "a record's topic sequence is never below its ID";
}

// A put whose ID a publish took first is refused; the log holds each ID once.
TEST_F(WriterTest, PutOfAnIDAPublishTookIsRefused) {
  auto w = NewWriter(50ms);
  Message m = Made(topic->NextID());
  ASSERT_TRUE(w->Publish(topic, {"x"}).Error.ok());
  Error err = w->Put(m, m.Bytes().value());
  EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder)) << err.Text();
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1}));
}

// A put and a publish waiting behind a held sync make one group: the put
// first, then the publish's messages, which alone count as created.
TEST_F(WriterTest, PutAndPublishShareAGroupPutFirst) {
  testing::GateFs gate(platform::fs::Default());
  auto w = NewWriter(5s, &gate);
  gate.Close();
  std::thread held([&] { EXPECT_TRUE(Put(*w, 1).ok()); });
  ASSERT_TRUE(gate.WaitStopped(1));
  BatchResult published;
  std::thread publisher([&] { published = w->Publish(topic, {"a", "b"}); });
  std::thread putter([&] { EXPECT_TRUE(Put(*w, 2).ok()); });
  while (w->TEST_Waiting() < 2) std::this_thread::yield();
  gate.Open();
  for (std::thread* t : {&held, &publisher, &putter}) t->join();
  EXPECT_EQ(IDs(published.Stored), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1}, {2, 3, 4}}));
  EXPECT_EQ(Created(), (std::vector<size_t>{0, 2}));
}

// A failed sync fails every member of its group: none is committed, the file
// is as before the group, no ID is used up, and the sequence is not raised.
TEST_F(WriterTest, FailedSyncFailsTheWholeGroupAndUsesNoID) {
  platform::fs::FaultFileSystem faulty;
  testing::GateFs gate(faulty);
  auto w = NewWriter(5s, &gate);
  ASSERT_TRUE(w->Publish(topic, {"first"}).Error.ok());

  // One publish stops in its sync; eight more line up behind it.
  gate.Close();
  BatchResult held;
  std::thread leader([&] { held = w->Publish(topic, {"held"}); });
  ASSERT_TRUE(gate.WaitStopped(1));
  constexpr int kGroup = 8;
  std::vector<BatchResult> results(kGroup);
  std::vector<std::thread> members;
  for (int i = 0; i < kGroup; ++i) {
    members.emplace_back([&, i] { results[i] = w->Publish(topic, {"member " + std::to_string(i)}); });
  }
  while (w->TEST_Waiting() < kGroup) std::this_thread::yield();
  // The held sync is the next one; the group's is the one after it.
  faulty.FailNth(platform::fs::Op::DataSync, 2);
  gate.Open();
  leader.join();
  for (auto& t : members) t.join();

  ASSERT_TRUE(held.Error.ok()) << held.Error.Text();
  EXPECT_EQ(held.Stored.at(0).ID, 2);
  // Each member's error names the ID it would have had: 3 to 10.
  std::set<std::string> named, want;
  for (const BatchResult& r : results) {
    EXPECT_TRUE(r.Stored.empty());
    EXPECT_EQ(r.Error.Errno(), EIO);
    std::string text = r.Error.Text();
    size_t at = text.find(" to logfile: sync ");
    ASSERT_NE(at, std::string::npos) << text;
    named.insert(text.substr(0, at));
  }
  for (int id = 3; id < 3 + kGroup; ++id) want.insert("error writing message " + std::to_string(id));
  EXPECT_EQ(named, want);
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1}, {2}}));
  EXPECT_EQ(topic->Sequence.load(), 2);
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2})) << "the file is as it was before the group";

  faulty.Reset();
  BatchResult next = w->Publish(topic, {"next"});
  ASSERT_TRUE(next.Error.ok()) << next.Error.Text();
  EXPECT_EQ(next.Stored.at(0).ID, 3);
}

// A log that cannot take a failed write back is closed; the next request
// opens the directory again and continues from what the file holds.
TEST_F(WriterTest, UnusableLogIsReopenedByTheNextRequest) {
  platform::fs::FaultFileSystem faulty;
  auto w = NewWriter(5s, &faulty);
  ASSERT_TRUE(Put(*w, 1).ok());
  auto before = w->Log();
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  faulty.FailNth(platform::fs::Op::Write, 1);
  faulty.FailNth(platform::fs::Op::Truncate, 1);
  Error err = Put(*w, 2);
  EXPECT_TRUE(err.Is(seglog::ErrUnusable)) << err.Text();
  EXPECT_EQ(err.Text().rfind("error writing message 2 to logfile: log is unusable after a failed write: ", 0),
            0u)
      << err.Text();
  faulty.Reset();
  ASSERT_TRUE(Put(*w, 2).ok());
  // Readers holding the replaced log still read it; the writer's log now is
  // a fresh one.
  auto after = w->Log();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_NE(*after, *before);
  EXPECT_EQ(LoadMessage((*before)->Read(1).value()).value().ID, 1);
  EXPECT_EQ(*(*after)->LastIndex(), 2u);
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2}));
}

// A batch that crosses the segment size is written in two parts; when the
// second part fails, the publish returns the first part as stored, names
// the first ID not stored, and commits only what was stored.
TEST_F(WriterTest, BatchFailingAfterARolloverReturnsTheStoredPrefix) {
  platform::fs::FaultFileSystem faulty;
  // A published record has a creation time with nanoseconds, as this one.
  Message like = Made(1, "p");
  like.Created = platform::Time::Unix(1650000000, 1);
  std::string record = like.Bytes().value();
  // Four entries fill a segment.
  auto w = NewWriter(5s, &faulty, static_cast<int64_t>(4 * (record.size() + 1)));
  // The log's open makes no write; the batch's first part is write 1.
  faulty.FailNth(platform::fs::Op::Write, 2);
  BatchResult r = w->Publish(topic, {"p", "p", "p", "p", "p", "p"});
  EXPECT_EQ(IDs(r.Stored), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.Error.Text().rfind("error writing message 5 to logfile: write ", 0), 0u) << r.Error.Text();
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1, 2, 3, 4}}));
  EXPECT_EQ(Created(), (std::vector<size_t>{4})) << "only the stored part counts as created";
  EXPECT_EQ(topic->Sequence.load(), 4);
  faulty.Reset();
  BatchResult rest = w->Publish(topic, {"p", "p"});
  EXPECT_EQ(IDs(rest.Stored), (std::vector<int64_t>{5, 6}));
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

// A group of two publishes whose second one crosses the segment size: the
// first is flushed whole before the rollover, so when the write after the
// rollover fails, the first succeeds (and is committed) and only the second
// gets the error.
TEST_F(WriterTest, GroupFailingAfterARolloverSucceedsForTheMemberStoredWhole) {
  platform::fs::FaultFileSystem faulty;
  testing::GateFs gate(faulty);
  Message like = Made(1, "p");
  like.Created = platform::Time::Unix(1650000000, 1);
  std::string record = like.Bytes().value();
  // Four entries fill a segment.
  auto w = NewWriter(5s, &gate, static_cast<int64_t>(4 * (record.size() + 1)));
  ASSERT_TRUE(w->Publish(topic, {"p"}).Error.ok());

  gate.Close();
  BatchResult held, whole, crossing;
  std::thread leader([&] { held = w->Publish(topic, {"p"}); });
  ASSERT_TRUE(gate.WaitStopped(1));
  std::thread first([&] { whole = w->Publish(topic, {"p", "p"}); });  // IDs 3 and 4 fill the segment
  while (w->TEST_Waiting() < 1) std::this_thread::yield();
  std::thread second([&] { crossing = w->Publish(topic, {"p"}); });  // ID 5, in the next segment
  while (w->TEST_Waiting() < 2) std::this_thread::yield();
  // The group's first part is the next write, the part after the rollover
  // the one after it.
  faulty.FailNth(platform::fs::Op::Write, 2);
  gate.Open();
  for (std::thread* t : {&leader, &first, &second}) t->join();

  ASSERT_TRUE(held.Error.ok()) << held.Error.Text();
  ASSERT_TRUE(whole.Error.ok()) << whole.Error.Text();
  EXPECT_EQ(IDs(whole.Stored), (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(crossing.Stored.empty());
  EXPECT_EQ(crossing.Error.Text().rfind("error writing message 5 to logfile: write ", 0), 0u)
      << crossing.Error.Text();
  EXPECT_EQ(Committed(), (std::vector<std::vector<int64_t>>{{1}, {2}, {3, 4}}));
  EXPECT_EQ(topic->Sequence.load(), 4);
  faulty.Reset();
  BatchResult next = w->Publish(topic, {"p"});
  EXPECT_EQ(IDs(next.Stored), (std::vector<int64_t>{5}));
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// An idle writer gives its file back; the next put opens the log again and
// goes on from its last index.
TEST_F(WriterTest, ReleasedLogIsReopenedByTheNextRequest) {
  platform::fs::FaultFileSystem faulty;
  auto w = NewWriter(5s, &faulty);
  EXPECT_FALSE(w->ReleaseLog()) << "nothing open yet";
  ASSERT_TRUE(Put(*w, 1).ok());
  int opens = faulty.Count(platform::fs::Op::OpenRegular), closes = faulty.Count(platform::fs::Op::Close);
  EXPECT_TRUE(w->ReleaseLog());
  EXPECT_EQ(faulty.Count(platform::fs::Op::Close) - closes, 1);
  EXPECT_FALSE(w->ReleaseLog());
  ASSERT_TRUE(Put(*w, 2).ok());
  EXPECT_EQ(faulty.Count(platform::fs::Op::OpenRegular) - opens, 1);
  w.reset();
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1, 2}));
}

TEST_F(WriterTest, LogOpensForReadersAndFailsOnceClosed) {
  platform::fs::FaultFileSystem faulty;
  auto w = NewWriter(5s, &faulty);
  faulty.FailNth(platform::fs::Op::MkdirAll, 1);
  auto failed = w->Log();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("error opening logfile ", 0), 0u) << failed.error().Text();
  auto l = w->Log();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(*(*l)->LastIndex(), 0u);
  ASSERT_TRUE(Put(*w, 1).ok());
  EXPECT_EQ(*(*l)->LastIndex(), 1u) << "the reader's handle is the writer's log";
  w->Close(Error::New("closed"));
  EXPECT_EQ(w->Log().error().Text(), "closed");
}

TEST_F(WriterTest, OpenFailureFailsTheRequestAndIsRetried) {
  platform::fs::FaultFileSystem faulty;
  auto w = NewWriter(5s, &faulty);
  faulty.FailNth(platform::fs::Op::MkdirAll, 1);
  Error err = Put(*w, 1);
  EXPECT_EQ(err.Text().rfind("error opening logfile " + dir.sub("t") + ": mkdir", 0), 0u) << err.Text();
  BatchResult r = w->Publish(topic, {"x"});
  ASSERT_TRUE(r.Error.ok()) << r.Error.Text();
  EXPECT_EQ(r.Stored.at(0).ID, 1);
}

TEST_F(WriterTest, CloseFailsWaitingAndLaterRequests) {
  auto w = NewWriter(60s);
  ASSERT_TRUE(Put(*w, 1).ok());
  Error waiting;
  std::thread ahead([&] { waiting = Put(*w, 3); });
  while (w->TEST_Waiting() < 1) std::this_thread::yield();
  Error closed = Error::New("closed for the test");
  w->Close(closed);
  ahead.join();
  EXPECT_EQ(waiting, closed);
  EXPECT_EQ(Put(*w, 2), closed);
  EXPECT_EQ(w->Publish(topic, {"x"}).Error, closed);
  EXPECT_FALSE(w->TEST_WaitForCommit(w->TEST_CommitCount(), std::chrono::steady_clock::now() + 60s));
  w->Close(Error::New("again"));
  EXPECT_EQ(Logged(), (std::vector<int64_t>{1}));
}

// A waiter that read the count before a commit is woken by it; one that
// read it after waits until its deadline.
TEST_F(WriterTest, WaitForCommitWakesOnTheNextCommit) {
  auto w = NewWriter();
  uint64_t seen = w->TEST_CommitCount();
  std::thread publisher([&] { (void)w->Publish(topic, {"x"}); });
  EXPECT_TRUE(w->TEST_WaitForCommit(seen, std::chrono::steady_clock::now() + 60s));
  publisher.join();
  EXPECT_FALSE(w->TEST_WaitForCommit(w->TEST_CommitCount(), std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
}  // namespace vantor
