// Replay by time: Vantor::FindTime and the readers started from a time
// (Read, Scan, SubscribeFrom, both consumers' Seek), against a plain
// running-maximum walk of the stored times; and the segment-times file that
// keeps closed segments' maxima across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/time_index.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using testing::MustOpen;
using testing::TempDir;

constexpr int64_t kBase = 1700000000;

Time At(int64_t sec, int64_t nsec = 0) { return Time::Unix(kBase + sec, nsec); }

// The stored record of message `id` on `topic`, stamped `created`.
std::string StampedRecord(int64_t id, const std::string& topic, Time created) {
  Message m;
  m.ID = id;
  m.Topic = std::make_shared<Topic>(topic, id, At(0));
  m.Payload = std::make_shared<const std::string>("m" + std::to_string(id));
  m.Created = created;
  return m.Bytes().value();
}

// Writes the topic log `dir` by hand: segments of the given sizes holding
// messages 1.. stamped with `times` in order.
void WriteStampedLog(const std::string& dir, const std::string& topic, const std::vector<Time>& times,
                     const std::vector<size_t>& segment_sizes) {
  size_t next = 0;
  for (size_t size : segment_sizes) {
    std::vector<std::string> records;
    for (size_t i = 0; i < size; ++i, ++next) {
      records.push_back(StampedRecord(static_cast<int64_t>(next + 1), topic, times.at(next)));
    }
    testing::WriteSegment(dir, next - size + 1, records);
  }
  ASSERT_EQ(next, times.size());
}

// The answer by definition: the first ID (from `first`) at which the running
// maximum of `times` reaches `t`, or the one after the last.
int64_t Expected(const std::vector<Time>& times, int64_t first, Time t) {
  Time run;
  for (size_t i = 0; i < times.size(); ++i) {
    run = i == 0 ? times[i] : std::max(run, times[i]);
    if (run >= t) return first + static_cast<int64_t>(i);
  }
  return first + static_cast<int64_t>(times.size());
}

// Stored times (every one of a short list, some 200 spread over a long
// one), a nanosecond either side of each, and times before the first and
// after the last.
std::vector<Time> Probes(const std::vector<Time>& times) {
  std::vector<Time> out{At(-1000), At(1000000)};
  const size_t step = std::max<size_t>(1, times.size() / 200);
  for (size_t i = 0; i < times.size(); i += step) {
    const Time t = times[i];
    out.push_back(t);
    out.push_back(Time::Unix(t.Seconds(), int64_t{t.Nanos()} - 1));
    out.push_back(Time::Unix(t.Seconds(), int64_t{t.Nanos()} + 1));
  }
  return out;
}

// Stamps that go up and down: `n` of them from a fixed linear congruential
// sequence, each step between -back and +forward seconds.
std::vector<Time> Wandering(size_t n, int64_t back, int64_t forward) {
  std::vector<Time> out;
  uint64_t x = 12345;
  int64_t now = 0;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    now += static_cast<int64_t>((x >> 33) % static_cast<uint64_t>(back + forward + 1)) - back;
    out.push_back(At(now));
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<Time> times;
  std::vector<size_t> segments;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  out.push_back({"rising, one segment", {At(1), At(2), At(3), At(5), At(8)}, {5}});
  out.push_back({"equal times across a segment boundary",
                 {At(1), At(2), At(2), At(2), At(2), At(2), At(3), At(3)},
                 {3, 3, 2}});
  // The clock stepped back by an hour between segments, and within one.
  out.push_back(
      {"stepped back",
       {At(100), At(200), At(300), At(300 - 3600), At(250), At(301), At(400), At(10), At(5), At(500)},
       {3, 4, 3}});
  out.push_back({"first message newest", {At(900), At(1), At(2), At(3), At(901), At(4)}, {2, 2, 2}});
  // Segments longer than a block, so that the lookup goes through the
  // blocks' maxima and reads one block.
  out.push_back({"wandering over blocks", Wandering(5000, 40, 50), {2100, 1, 2899}});
  return out;
}

class TimeReplay : public ::testing::Test {
 protected:
  std::string topicDir() const { return dir_.sub("t"); }
  std::unique_ptr<Vantor> open(std::vector<Option> extra = {}) {
    extra.insert(extra.begin(), testing::At(dir_.path()));
    return MustOpen(extra);
  }
  TempDir dir_;
};

TEST_F(TimeReplay, FindTimeIsTheRunningMaximumAnswer) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteStampedLog(dir.sub("t"), "t", c.times, c.segments);
    auto b = MustOpen({testing::At(dir.path())});
    ASSERT_TRUE(b);
    TopicPtr t = b->NewTopic("t");
    for (Time probe : Probes(c.times)) {
      Result<int64_t> got = b->FindTime(t, probe);
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(*got, Expected(c.times, 1, probe)) << probe.RFC3339();
    }
  }
}

TEST_F(TimeReplay, EveryReaderStartsAtTheAnswer) {
  const Case c = Cases()[2];  // stepped back
  WriteStampedLog(topicDir(), "t", c.times, c.segments);
  auto b = open();
  ASSERT_TRUE(b);
  TopicPtr t = b->NewTopic("t");
  auto offset = b->Consumer(t, "offset");
  ASSERT_TRUE(offset);
  ConsumerOptions ao;
  ao.Ack = AckMode::kExplicit;
  auto acks = b->AckConsumer(t, "acks", ao);
  ASSERT_TRUE(acks);
  const int64_t last = static_cast<int64_t>(c.times.size());
  for (Time probe : {At(-5000), At(250), At(300), At(301), At(450), At(500), At(501)}) {
    SCOPED_TRACE(probe.RFC3339());
    const int64_t want = Expected(c.times, 1, probe);

    Result<std::vector<Message>> read = b->Read(t, probe, 2);
    ASSERT_TRUE(read) << read.error().Text();
    if (want > last) {
      EXPECT_TRUE(read->empty());
    } else {
      ASSERT_FALSE(read->empty());
      EXPECT_EQ(read->front().ID, want);
    }

    auto it = b->Scan(t, probe);
    ASSERT_TRUE(it) << it.error().Text();
    auto first = (*it)->Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_value() ? (*first)->ID : last + 1, want);

    ASSERT_TRUE((*offset)->Seek(probe).ok());
    auto fetched = (*offset)->Fetch(1, std::chrono::seconds(0));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->empty() ? last + 1 : fetched->front().ID, want);

    Error sought = (*acks)->Seek(probe);
    ASSERT_TRUE(sought.ok()) << sought.Text();
    auto delivered = (*acks)->Fetch(1, std::chrono::seconds(0));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->empty() ? last + 1 : delivered->front().Message.ID, want);
  }

  // A subscription from a time past every message gets the next one
  // stored, however soon after it is made.
  auto sub = b->SubscribeFrom(t, At(100000));
  ASSERT_TRUE(sub) << sub.error().Text();
  Message m = b->NewMessage(t, "late");
  m.Created = At(-1);
  ASSERT_TRUE(b->Put(m).ok());
  auto next = (*sub)->Next(std::chrono::seconds(30));
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->ID, last + 1);
  // From a time inside the topic, it starts at the answer.
  auto inside = b->SubscribeFrom(t, At(301));
  ASSERT_TRUE(inside);
  auto got = (*inside)->Next(std::chrono::seconds(30));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ID, Expected(c.times, 1, At(301)));
}

// Lookups between puts and segment roll-overs see what was added since.
TEST_F(TimeReplay, FollowsPutsAndRetention) {
  Retention r;
  r.MaxMessages = 12;
  auto b = open({[&](Options& o) {
    o.SegmentSize = 300;  // a handful of messages per segment
    return platform::Error();
  }});
  ASSERT_TRUE(b);
  TopicPtr t = b->NewTopic("t");
  std::vector<Time> all = Wandering(60, 20, 25);
  for (size_t i = 0; i < all.size(); ++i) {
    Message m = b->NewMessage(t, "x");
    m.Created = all[i];
    ASSERT_TRUE(b->Put(m).ok());
    if (i % 7 == 3) {
      Result<int64_t> got = b->FindTime(t, all[i / 2]);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, Expected(std::vector<Time>(all.begin(), all.begin() + i + 1), 1, all[i / 2]));
    }
  }
  // Retention keeps the newest segments; the running maximum starts at the
  // first kept message.
  ASSERT_TRUE(b->SetRetention(t, r).ok());
  auto kept = b->Read(t, 0, 1000);
  ASSERT_TRUE(kept && !kept->empty());
  const int64_t first = kept->front().ID;
  ASSERT_GT(first, 1);
  std::vector<Time> rest(all.begin() + (first - 1), all.end());
  for (Time probe : Probes(rest)) {
    Result<int64_t> got = b->FindTime(t, probe);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, Expected(rest, first, probe)) << probe.RFC3339();
  }
  // The file goes with the topic.
  ASSERT_TRUE(std::filesystem::exists(topicDir() + "/segment-times"));
  ASSERT_TRUE(b->DeleteTopic("t").ok());
  EXPECT_FALSE(std::filesystem::exists(topicDir()));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The closed segments' maxima survive a restart in segment-times, which a
// later broker trusts only while each segment is as the file names it.
TEST_F(TimeReplay, SegmentTimesFile) {
  const Case c = Cases()[2];
  WriteStampedLog(topicDir(), "t", c.times, c.segments);
  const std::string file = topicDir() + "/segment-times";
  {
    auto b = open();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->FindTime(b->NewTopic("t"), At(0)));
  }
  // The closed segments (not the last, which is still written to) with
  // their greatest times.
  Result<std::vector<SegmentTimes>> stored = DecodeSegmentTimes(ReadAll(file));
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].first_index, 1u);
  EXPECT_EQ((*stored)[0].entries, 3u);
  EXPECT_EQ((*stored)[0].max, At(300));
  EXPECT_EQ((*stored)[1].first_index, 4u);
  EXPECT_EQ((*stored)[1].entries, 4u);
  EXPECT_EQ((*stored)[1].max, At(400));

  // A file whose maxima lie but which names the segments exactly is
  // believed: the lookup did not read those segments. (The last one is
  // always read: the file never names it.)
  std::vector<SegmentTimes> forged = *stored;
  forged[0].max = At(-7200);
  forged[1].max = At(-7200);
  auto write = [&](const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(EncodeSegmentTimes(forged));
  {
    auto b = open();
    ASSERT_TRUE(b);
    Result<int64_t> got = b->FindTime(b->NewTopic("t"), At(250));
    ASSERT_TRUE(got);
    // The running maximum reaches 250 only at message 10 (stamped 500) of
    // the last segment; read truly, it does at message 2.
    EXPECT_EQ(*got, 10);
  }

  // Anything else is passed over, and the segments are read instead.
  std::vector<SegmentTimes> wrong_count = forged;
  std::vector<SegmentTimes> wrong_size = forged;
  for (size_t i = 0; i < forged.size(); ++i) {
    wrong_count[i].entries -= 1;
    wrong_size[i].bytes += 1;
  }
  std::string flipped = EncodeSegmentTimes(forged);
  flipped[20] ^= 0x01;
  struct Bad {
    const char* name;
    std::string bytes;
  };
  for (const Bad& bad : std::vector<Bad>{{"another entry count", EncodeSegmentTimes(wrong_count)},
                                         {"another file size", EncodeSegmentTimes(wrong_size)},
                                         {"a flipped bit", flipped},
                                         {"cut short", EncodeSegmentTimes(forged).substr(0, 30)},
                                         {"empty", ""}}) {
    SCOPED_TRACE(bad.name);
    write(bad.bytes);
    auto b = open();
    ASSERT_TRUE(b);
    TopicPtr t = b->NewTopic("t");
    for (Time probe : Probes(c.times)) {
      Result<int64_t> got = b->FindTime(t, probe);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, Expected(c.times, 1, probe)) << probe.RFC3339();
    }
  }

  // Only a regular file is read: a FIFO in its place would block a read.
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  {
    auto b = open();
    ASSERT_TRUE(b);
    Result<int64_t> got = b->FindTime(b->NewTopic("t"), At(250));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Expected(c.times, 1, At(250)));
  }
}

TEST(SegmentTimesCodec, RoundTripsAndRefusesWhatItDoesNotWrite) {
  std::vector<SegmentTimes> segs{{1, 10, 4000, Time::Unix(-62135596800, 0)},
                                 {11, 5, 2000, Time::Unix(kBase, 999999999)},
                                 {100, 1, 90, Time::Unix(int64_t{1} << 40, 7)}};
  std::string bytes = EncodeSegmentTimes(segs);
  ASSERT_EQ(bytes.size(), SegmentTimesFileBytes(3));
  Result<std::vector<SegmentTimes>> back = DecodeSegmentTimes(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)[i].first_index, segs[i].first_index);
    EXPECT_EQ((*back)[i].entries, segs[i].entries);
    EXPECT_EQ((*back)[i].bytes, segs[i].bytes);
    EXPECT_EQ((*back)[i].max, segs[i].max);
  }
  // Well-checksummed files that still describe no log.
  auto with = [&](auto change) {
    std::vector<SegmentTimes> s = segs;
    change(s);
    return EncodeSegmentTimes(s);
  };
  struct Bad {
    const char* name;
    std::string bytes;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"overlapping segments", with([](auto& s) { s[1].first_index = 10; })},
           {"out of order", with([](auto& s) { std::swap(s[0], s[2]); })},
           {"no entries", with([](auto& s) { s[2].entries = 0; })},
           {"index 0", with([](auto& s) { s[0].first_index = 0; })},
           {"no bytes", with([](auto& s) { s[0].bytes = 0; })},
           {"past the index range", with([](auto& s) { s[2].entries = UINT64_MAX; })},
           {"trailing byte", bytes + "x"},
           {"another magic", "X" + bytes.substr(1)},
       }) {
    EXPECT_FALSE(DecodeSegmentTimes(bad.bytes)) << bad.name;
  }
}

}  // namespace
}  // namespace vantor
