// Readers over one topic's log without the broker around them: Read, the
// iterator, durable consumers and lossless subscriptions.
#include "vantor/consumer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "broker/feed.h"
#include "broker/message_record.h"
#include "broker/position.h"
#include "broker/reader_factory.h"
#include "platform/metrics/metrics.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

const Error kClosed = Error::New("broker is closed");

// A log of topic "t" whose entries are stored records of 40-byte payloads,
// three to a segment, read through a feed.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seglog::Config config;
    // Room for two entries and a byte: the third closes the segment.
    int64_t entry = static_cast<int64_t>(testing::Record(1, "t", std::string(40, 'a')).size()) + 1;
    config.segment_size = 2 * entry + 1;
    auto opened = seglog::Open(dir.sub("t"), config);
    ASSERT_TRUE(opened) << opened.error().Text();
    log = std::shared_ptr<seglog::Log>(std::move(*opened));
    topic = std::make_shared<Topic>("t", 0, platform::Time::Now());
    skipped = platform::metrics::NewCounter({.ns = "test", .subsystem = "consumer", .name = "skipped"});
    feed = std::make_shared<TopicFeed>(topic, skipped.get());
    feed->SetLog(log);
  }

  // Appends messages up to `last` and wakes the feed's waiters.
  void AppendTo(int64_t last) {
    for (int64_t id = *log->LastIndex() + 1; id <= last; ++id) {
      ASSERT_TRUE(log->Write(id, testing::Record(id, "t", std::string(40, 'a' + id % 26))).ok()) << id;
    }
    feed->Notify();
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

  std::shared_ptr<Consumer> Open(const std::string& name, const ConsumerOptions& options = {}) {
    auto c = detail::ReaderFactory::OpenConsumer(feed, name, platform::fs::Default(), options);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  std::vector<int64_t> FetchIDs(Consumer& c, size_t max) {
    auto got = c.Fetch(max, 0s);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? IDs(*got) : std::vector<int64_t>{};
  }

  testing::TempDir dir;
  std::shared_ptr<seglog::Log> log;
  TopicPtr topic;
  std::shared_ptr<platform::metrics::Counter> skipped;
  std::shared_ptr<TopicFeed> feed;
};

TEST_F(FeedTest, ReadGivesStoredMessagesInOrderFromAnyStart) {
  AppendTo(12);
  ASSERT_EQ(*log->RemoveBefore(4), 1);  // messages 1..3 are gone
  const struct {
    int64_t from;
    size_t max;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 100, Range(4, 12)},   // 0 means the first kept
      {-5, 2, Range(4, 5)},     // so does anything below it
      {2, 3, Range(4, 6)},      // an ID retention removed starts at the first kept
      {5, 4, Range(5, 8)},      // across a segment boundary
      {12, 10, Range(12, 12)},  // the last one
      {13, 10, {}},             // beyond the last: nothing, no error
      {1000, 10, {}},
      {5, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = feed->Read(c.from, c.max);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(IDs(*got), c.want) << c.from << "/" << c.max;
    for (const Message& m : *got) {
      EXPECT_EQ(m.Topic, topic);  // the broker's record, not a decoded copy
      EXPECT_EQ(*m.Payload, std::string(40, 'a' + m.ID % 26));
    }
  }
}

// A read goes through runs of entries; a damaged one still fails the read
// with its own ID, and the messages after it stay readable.
TEST_F(FeedTest, ADamagedEntryFailsTheReadNamingIt) {
  AppendTo(4);
  ASSERT_TRUE(log->Write(5, "not a stored record").ok());
  AppendTo(12);
  auto got = feed->Read(1, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("error decoding message 5 of t: ")) << got.error().Text();
  auto after = feed->Read(6, 100);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(IDs(*after), Range(6, 12));

  // A segment whose framing is damaged (bytes after its last entry) fails
  // reading, again naming the first message it holds.
  std::string path = log->Segments().front().path;
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(12, '\xff');
  auto opened = seglog::Open(dir.sub("t"));
  ASSERT_TRUE(opened) << opened.error().Text();
  feed->SetLog(std::shared_ptr<seglog::Log>(std::move(*opened)));
  auto damaged = feed->Read(1, 3);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Text().starts_with("error reading message 1 of t: ")) << damaged.error().Text();
  EXPECT_TRUE(damaged.error().Is(seglog::ErrCorrupt));
}

// Visit hands out what Read gives, as views: for every kind of record (the
// writer's plain layout, headers and key, a checksum, a record in another
// layout, no payload), from any start, across segments, and it stops where
// the visitor asks.
TEST_F(FeedTest, VisitSeesWhatReadGives) {
  auto topic_record = std::make_shared<Topic>("t", 0, platform::Time::Now());
  for (int64_t id = 1; id <= 12; ++id) {
    Message m;
    m.ID = id;
    m.Topic = topic_record;
    m.Payload = std::make_shared<const std::string>(std::string(40, 'a' + id % 26));
    m.Created = platform::Time::Unix(1700000000 + id, id);
    std::string record;
    if (id == 3) {
      m.Headers = std::make_shared<const MessageHeaders>(MessageHeaders{{"k", "v"}, {"k", ""}});
      m.IdempotencyKey = "key-3";
    }
    if (id == 4) m.Payload.reset();
    if (id == 5) m.Payload = std::make_shared<const std::string>();
    record = *EncodeRecord(m, id == 6 || id == 3);
    if (id == 7) {
      // The positional form: an array of ID, topic, payload and time.
      record = std::string("\x94\xd3", 2) + std::string(7, '\0') + "\x07" + "\xc0" +
               "\xc4\x02"
               "p7" +
               "\xd6\xff" + std::string("\x65\x53\xf1\x07", 4);
      ASSERT_TRUE(LoadMessage(record)) << "the positional record is a record";
    }
    ASSERT_TRUE(log->Write(static_cast<uint64_t>(id), record).ok()) << id;
  }
  auto views = [&](int64_t from, size_t max, size_t stop_after) {
    std::vector<Message> out;
    auto n = feed->Visit(from, max, [&](const MessageView& v) {
      out.push_back(v.ToMessage(topic));
      return out.size() < stop_after;
    });
    EXPECT_TRUE(n) << n.error().Text();
    if (n) {
      EXPECT_EQ(*n, out.size());
    }
    return out;
  };
  auto same = [](const std::vector<Message>& got, const std::vector<Message>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].ID);
      EXPECT_EQ(got[i].ID, want[i].ID);
      EXPECT_EQ(got[i].Topic, want[i].Topic);
      ASSERT_EQ(got[i].Payload == nullptr, want[i].Payload == nullptr);
      if (want[i].Payload) {
        EXPECT_EQ(*got[i].Payload, *want[i].Payload);
      }
      EXPECT_EQ(got[i].Created, want[i].Created);
      auto headers = [](const Message& m) { return m.Headers ? *m.Headers : MessageHeaders{}; };
      EXPECT_EQ(headers(got[i]), headers(want[i]));
      EXPECT_EQ(got[i].IdempotencyKey, want[i].IdempotencyKey);
    }
  };
  const struct {
    int64_t from;
    size_t max;
  } cases[] = {{0, 100}, {2, 5}, {6, 1}, {12, 10}, {13, 10}, {5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "/" << c.max);
    auto read = feed->Read(c.from, c.max);
    ASSERT_TRUE(read) << read.error().Text();
    same(views(c.from, c.max, SIZE_MAX), *read);
  }
  auto all = feed->Read(1, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(3).Payload, nullptr);
  ASSERT_NE(all->at(4).Payload, nullptr);
  EXPECT_EQ(*all->at(2).Headers, (MessageHeaders{{"k", "v"}, {"k", ""}}));
  EXPECT_EQ(*all->at(6).Payload, "p7");
  // A visitor that returns false has seen its last message.
  EXPECT_EQ(IDs(views(2, 100, 3)), Range(2, 4));

  // The messages of one read share their payloads' block: one kept alone
  // keeps its payload.
  Message kept = all->at(10);
  all = std::vector<Message>();
  EXPECT_EQ(*kept.Payload, std::string(40, 'a' + 11 % 26));
}

// Visit fails where Read fails, with Read's error, after visiting the
// messages before the damage.
TEST_F(FeedTest, VisitFailsAsReadFails) {
  AppendTo(4);
  ASSERT_TRUE(log->Write(5, "not a stored record").ok());
  AppendTo(8);
  std::vector<int64_t> seen;
  auto visited = feed->Visit(1, 100, [&](const MessageView& v) {
    seen.push_back(v.ID);
    return true;
  });
  auto read = feed->Read(1, 100);
  ASSERT_FALSE(visited);
  ASSERT_FALSE(read);
  EXPECT_EQ(visited.error().Text(), read.error().Text());
  EXPECT_EQ(seen, Range(1, 4));
  std::string path = log->Segments().front().path;
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(12, '\xff');
  auto opened = seglog::Open(dir.sub("t"));
  ASSERT_TRUE(opened) << opened.error().Text();
  feed->SetLog(std::shared_ptr<seglog::Log>(std::move(*opened)));
  visited = feed->Visit(1, 3, [](const MessageView&) { return true; });
  read = feed->Read(1, 3);
  ASSERT_FALSE(visited);
  ASSERT_FALSE(read);
  EXPECT_EQ(visited.error().Text(), read.error().Text());
  EXPECT_TRUE(visited.error().Is(seglog::ErrCorrupt));
  feed->Close(kClosed);
  EXPECT_EQ(feed->Visit(1, 3, [](const MessageView&) { return true; }).error(), kClosed);
}

// An entry holding another message's ID is damage to every reader of the
// feed, as an undecodable one is: a read that reaches it fails naming it,
// and a consumer neither gets one message again and again nor skips ahead
// past it.
TEST_F(FeedTest, AnEntryHoldingAnotherIDIsDamage) {
  for (int64_t held : {7, 3}) {
    SCOPED_TRACE(held);
    auto opened = seglog::Open(dir.sub("held" + std::to_string(held)));
    ASSERT_TRUE(opened) << opened.error().Text();
    std::shared_ptr<seglog::Log> l(std::move(*opened));
    for (int64_t id = 1; id <= 8; ++id) {
      ASSERT_TRUE(l->Write(id, testing::Record(id == 5 ? held : id, "t", "p")).ok());
    }
    auto f = std::make_shared<TopicFeed>(topic, nullptr);
    f->SetLog(l);
    // Named by message, then by where it is stored, then why.
    auto damage = [&](const Error& err) {
      return err.Text().starts_with("error decoding message 5 of t: topic t, segment file ") &&
             err.Text().ends_with(", entry 5: the record holds message ID " + std::to_string(held) +
                                  ": log corrupt") &&
             err.Is(seglog::ErrCorrupt);
    };
    auto got = f->Read(5, 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(damage(got.error())) << got.error().Text();

    auto c = detail::ReaderFactory::OpenConsumer(f, "c", platform::fs::Default(), {});
    ASSERT_TRUE(c) << c.error().Text();
    auto first = (*c)->Fetch(4, 0s);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(IDs(*first), Range(1, 4));
    for (int i = 0; i < 2; ++i) {
      auto next = (*c)->Fetch(100, 0s);
      ASSERT_FALSE(next);
      EXPECT_TRUE(damage(next.error())) << next.error().Text();
    }
  }
}

TEST_F(FeedTest, TheIteratorWalksEverySegmentAndPicksUpLaterMessages) {
  AppendTo(1500);  // more than one read batch
  std::unique_ptr<MessageIterator> it = detail::ReaderFactory::NewIterator(feed, 0);
  int64_t want = 1;
  for (;;) {
    auto m = it->Next();
    ASSERT_TRUE(m) << m.error().Text();
    if (!m->has_value()) break;
    ASSERT_EQ((*m)->ID, want++);
  }
  EXPECT_EQ(want, 1501);
  AppendTo(1502);
  EXPECT_EQ((*it->Next())->ID, 1501);
  EXPECT_EQ((*it->Next())->ID, 1502);
  EXPECT_FALSE(it->Next()->has_value());
}

TEST_F(FeedTest, ReadsFailWithTheClosedErrorOnceClosed) {
  AppendTo(3);
  feed->Close(kClosed);
  EXPECT_TRUE(feed->Read(1, 10).error().Is(kClosed));
  std::unique_ptr<MessageIterator> it = detail::ReaderFactory::NewIterator(feed, 1);
  EXPECT_TRUE(it->Next().error().Is(kClosed));
}

TEST_F(FeedTest, AConsumerResumesAfterItsCommittedPositionAndRefetchesTheRest) {
  AppendTo(10);
  {
    auto c = Open("billing");
    EXPECT_EQ(c->Committed(), 0);
    EXPECT_EQ(FetchIDs(*c, 4), Range(1, 4));
    ASSERT_TRUE(c->Commit(4).ok());
    EXPECT_EQ(FetchIDs(*c, 3), Range(5, 7));  // fetched, never committed
    EXPECT_EQ(c->Committed(), 4);
  }
  // A new process: the position file says 4.
  auto again = Open("billing");
  EXPECT_EQ(again->Committed(), 4);
  EXPECT_EQ(FetchIDs(*again, 100), Range(5, 10));
  // Another consumer of the topic is independent of it.
  EXPECT_EQ(FetchIDs(*Open("audit"), 2), Range(1, 2));
}

TEST_F(FeedTest, CommitRefusesBadIDsAndNeverMovesBack) {
  AppendTo(5);
  auto c = Open("c");
  ASSERT_EQ(FetchIDs(*c, 5), Range(1, 5));
  Error neg = c->Commit(-1);
  EXPECT_EQ(neg.Text(), "error committing -1 for consumer c of t: negative ID");
  Error beyond = c->Commit(6);
  EXPECT_EQ(beyond.Text(), "error committing 6 for consumer c of t: beyond the last message 5");
  ASSERT_TRUE(c->Commit(5).ok());
  ASSERT_TRUE(c->Commit(2).ok());
  EXPECT_EQ(c->Committed(), 5);
  EXPECT_EQ(*LoadPosition(platform::fs::Default(), log->Path(), "c"), 5);
}

TEST_F(FeedTest, CommitBeyondWhatWasFetchedSkipsAhead) {
  AppendTo(9);
  auto c = Open("c");
  ASSERT_TRUE(c->Commit(6).ok());
  EXPECT_EQ(FetchIDs(*c, 10), Range(7, 9));
}

// Two threads share a consumer: one's commit must not cover what the other
// fetched and has not finished, or a crash would lose it.
TEST_F(FeedTest, ACommitNeverPassesWhatAnotherThreadStillHolds) {
  AppendTo(6);
  auto c = Open("work");
  std::vector<int64_t> a;
  std::thread([&] { a = FetchIDs(*c, 3); }).join();
  ASSERT_EQ(a, Range(1, 3));
  ASSERT_EQ(FetchIDs(*c, 3), Range(4, 6));
  ASSERT_TRUE(c->Commit(6).ok());
  EXPECT_EQ(c->Committed(), 0);  // 1..3 are still out with the other thread
  std::thread([&] { ASSERT_TRUE(c->Commit(3).ok()); }).join();
  EXPECT_EQ(c->Committed(), 6);
}

TEST_F(FeedTest, FetchWaitsForAPutAndCloseWakesIt) {
  auto c = Open("c");
  EXPECT_TRUE(c->Fetch(10, 0s)->empty());  // nothing and no wait
  std::thread put([&] {
    std::this_thread::sleep_for(50ms);
    AppendTo(2);
  });
  auto got = c->Fetch(10, 60s);
  put.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->front().ID, 1);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    feed->Close(kClosed);
  });
  auto woken = c->Fetch(10, 600s);  // would hang the test without the wake-up
  closer.join();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->empty());
}

TEST_F(FeedTest, AConsumerBelowTheRetentionCutMovesUpAndReportsTheSkip) {
  AppendTo(12);
  auto c = Open("slow");
  ASSERT_EQ(FetchIDs(*c, 2), Range(1, 2));
  ASSERT_TRUE(c->Commit(2).ok());
  ASSERT_EQ(*log->RemoveBefore(7), 2);
  LogCapture logs;
  EXPECT_EQ(FetchIDs(*c, 2), Range(7, 8));
  EXPECT_TRUE(logs.Has(platform::log::Level::Warning,
                       "consumer slow of t skipped messages 3 to 6, removed by retention"));
  EXPECT_EQ(skipped->Value(), 4);
}

TEST_F(FeedTest, ADamagedPositionIsAnErrorUnlessTheCallerAsksToStartAtTheFirst) {
  AppendTo(5);
  ASSERT_EQ(*log->RemoveBefore(4), 1);
  std::string file = log->Path() + "/" + PositionFileName("c");
  std::ofstream(file) << "vantor-consumer 1 3 ";
  auto refused = detail::ReaderFactory::OpenConsumer(feed, "c", platform::fs::Default(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "damaged consumer position " + file + ": the position is cut short");

  LogCapture logs;
  auto c = Open("c", {.StartAtFirstIfDamaged = true});
  EXPECT_EQ(logs.Count(platform::log::Level::Warning), 1);
  EXPECT_EQ(FetchIDs(*c, 10), Range(4, 5));
  ASSERT_TRUE(c->Commit(5).ok());
  EXPECT_EQ(*LoadPosition(platform::fs::Default(), log->Path(), "c"), 5);
}

// Position files that must not be taken as they stand: each is refused with
// an error naming the file, or, when asked, restarted at the first kept
// message with a warning. Reading one never goes past the longest position.
TEST_F(FeedTest, PositionFilesThatCannotBeTakenAsTheyStandAreDamage) {
  AppendTo(5);
  const std::string file = log->Path() + "/" + PositionFileName("c");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // the refusal's text after "<prefix> <file>: "
    const char* prefix = "damaged consumer position";
  };
  const std::vector<Case> cases = {
      {"beyond the last message", [&] { std::ofstream(file) << EncodePosition(6); },
       "position 6 is beyond the last message 5"},
      {"the largest ID", [&] { std::ofstream(file) << EncodePosition(std::numeric_limits<int64_t>::max()); },
       "position 9223372036854775807 is beyond the last message 5"},
      // Sparse: a whole read would take a terabyte of memory.
      {"a terabyte",
       [&] {
         std::ofstream(file) << EncodePosition(3);
         std::filesystem::resize_file(file, uintmax_t{1} << 40);
       },
       "the file is longer than a position (47 bytes)"},
      {"one byte too long",
       [&] { std::ofstream(file) << EncodePosition(3) << std::string(48 - EncodePosition(3).size(), 'x'); },
       "the file is longer than a position (47 bytes)"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "open " + file + ": not a regular file (a named pipe)", "error reading consumer position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    c.make();
    auto refused = detail::ReaderFactory::OpenConsumer(feed, "c", platform::fs::Default(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string(c.prefix) + " " + file + ": " + c.error);

    LogCapture logs;
    auto restarted = Open("c", {.StartAtFirstIfDamaged = true});
    ASSERT_TRUE(restarted);
    EXPECT_EQ(logs.Count(platform::log::Level::Warning), 1);
    EXPECT_EQ(FetchIDs(*restarted, 10), Range(1, 5));
  }
  // At the last message is no damage: nothing is left to fetch.
  std::filesystem::remove(file);
  std::ofstream(file) << EncodePosition(5);
  auto c = Open("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Committed(), 5);
  EXPECT_TRUE(FetchIDs(*c, 10).empty());
}

TEST_F(FeedTest, CommitsConvertAnOldPositionFileAndSurviveAFailedWrite) {
  using platform::fs::Op;
  AppendTo(10);
  const std::string file = log->Path() + "/" + PositionFileName("c");
  std::ofstream(file) << EncodePosition(3);  // the one-line form
  platform::fs::FaultFileSystem faulty;
  auto opened = detail::ReaderFactory::OpenConsumer(feed, "c", faulty, {});
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<Consumer> c = *opened;
  EXPECT_EQ(c->Committed(), 3);
  EXPECT_EQ(FetchIDs(*c, 5), Range(4, 8));
  ASSERT_TRUE(c->Commit(5).ok());
  EXPECT_EQ(std::filesystem::file_size(file), kPositionFileBytes);
  int renames = faulty.Count(Op::Rename);
  ASSERT_TRUE(c->Commit(6).ok());
  EXPECT_EQ(faulty.Count(Op::Rename), renames);  // in place
  // A failed flush fails the commit; the next one writes the file whole.
  faulty.FailNth(Op::DataSync, 1);
  EXPECT_FALSE(c->Commit(7).ok());
  EXPECT_EQ(c->Committed(), 6);
  ASSERT_TRUE(c->Commit(8).ok());
  EXPECT_EQ(faulty.Count(Op::Rename), renames + 1);
  ASSERT_TRUE(c->Seek(2).ok());
  EXPECT_EQ(Open("c")->Committed(), 1);
}

TEST_F(FeedTest, ConsumerNamesThatEscapeOrCollideAreRefused) {
  for (std::string name : {"", "..", "../x", "a/b", "00000000000000000001"}) {
    auto c = detail::ReaderFactory::OpenConsumer(feed, name, platform::fs::Default(), {});
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().Text().rfind("invalid consumer name \"" + name + "\" for t: ", 0), 0u)
        << c.error().Text();
  }
}

// The broker's side of a lossless subscription, played by hand: each put
// offers to the channel, and a refused offer sets the flag.
class SubscriptionTest : public FeedTest {
 protected:
  std::unique_ptr<Subscription> Subscribe(int64_t next_id, int64_t capacity) {
    channel = std::make_shared<Channel<Message>>(capacity);
    missed = std::make_shared<std::atomic<bool>>(false);
    return detail::ReaderFactory::NewSubscription(feed, next_id, channel, missed, [this] { ++unsubscribed; });
  }
  void Put(int64_t last) {
    int64_t from = *log->LastIndex() + 1;
    AppendTo(last);
    for (int64_t id = from; id <= last; ++id) {
      auto m = feed->Read(id, 1);
      ASSERT_TRUE(m && m->size() == 1);
      if (!channel->TryOffer((*m)[0])) missed->store(true);
    }
  }
  std::vector<int64_t> Drain(Subscription& s) {
    std::vector<int64_t> out;
    for (;;) {
      auto m = s.Next(0s);
      EXPECT_TRUE(m) << m.error().Text();
      if (!m || !m->has_value()) return out;
      out.push_back((*m)->ID);
    }
  }

  std::shared_ptr<Channel<Message>> channel;
  std::shared_ptr<std::atomic<bool>> missed;
  int unsubscribed = 0;
};

TEST_F(SubscriptionTest, DeliversTheBacklogThenLiveMessagesEachOnce) {
  AppendTo(5);
  auto s = Subscribe(2, 16);
  Put(8);
  EXPECT_EQ(Drain(*s), Range(2, 8));  // 6..8 were both in the log and the channel
  Put(10);
  EXPECT_EQ(Drain(*s), Range(9, 10));
}

TEST_F(SubscriptionTest, AFullChannelFallsBehindAndCatchesUpFromTheLog) {
  auto s = Subscribe(1, 2);
  Put(3);  // 1 and 2 fit, 3 is refused
  EXPECT_EQ(Drain(*s), Range(1, 3));
  Put(2000);  // far behind: several catch-up reads
  EXPECT_EQ(Drain(*s), Range(4, 2000));
  Put(2001);
  EXPECT_EQ(Drain(*s), Range(2001, 2001));
}

// A subscription that has caught up takes live messages from its channel;
// whatever went past the channel meanwhile it reads from the log, in order,
// even with no later put to notice the gap by.
TEST_F(SubscriptionTest, OnceCaughtUpWhatWentPastTheChannelComesFromTheLog) {
  {
    SCOPED_TRACE("a burst larger than the channel");
    auto s = Subscribe(1, 2);
    ASSERT_TRUE(Drain(*s).empty());  // caught up with an empty log
    Put(5);                          // 1 and 2 fit, 3 to 5 are refused
    EXPECT_EQ(Drain(*s), Range(1, 5));
  }
  {
    SCOPED_TRACE("a message one past the expected one, the missed flag not set yet");
    auto s = Subscribe(6, 4);
    ASSERT_TRUE(Drain(*s).empty());
    AppendTo(7);  // 6 is stored but its offer has not happened
    auto seven = feed->Read(7, 1);
    ASSERT_TRUE(seven && seven->size() == 1);
    ASSERT_TRUE(channel->TryOffer((*seven)[0]));
    EXPECT_EQ(Drain(*s), Range(6, 7));
  }
}

TEST_F(SubscriptionTest, CatchUpSkipsWhatRetentionRemovedAndReportsIt) {
  AppendTo(12);
  auto s = Subscribe(2, 4);
  ASSERT_EQ(*log->RemoveBefore(7), 2);
  LogCapture logs;
  EXPECT_EQ(Drain(*s), Range(7, 12));
  EXPECT_TRUE(logs.Has(platform::log::Level::Warning,
                       "subscription of t skipped messages 2 to 6, removed by retention"));
  EXPECT_EQ(skipped->Value(), 5);
}

TEST_F(SubscriptionTest, NextWaitsForALiveMessageAndCloseWakesIt) {
  AppendTo(3);
  auto s = Subscribe(4, 16);
  std::thread put([&] {
    std::this_thread::sleep_for(50ms);
    Put(4);
  });
  auto m = s->Next(60s);
  put.join();
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->ID, 4);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    s->Close();
  });
  auto woken = s->Next(600s);
  closer.join();
  ASSERT_TRUE(woken);
  EXPECT_FALSE(woken->has_value());
  s->Close();
  EXPECT_EQ(unsubscribed, 1);
}

}  // namespace
}  // namespace vantor
