// The broker: construction and restore, and the operations on a constructed
// broker.
#include "vantor/vantor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "broker/broker.h"
#include "platform/metrics/metrics.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"

namespace vantor {
namespace {

using platform::Error;
using platform::log::Level;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MustOpen;
using testing::OpenFilesUnder;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WithMetrics;
using testing::WriteTopicLog;
namespace stdfs = std::filesystem;

// The path is captured by value, because the returned option runs later, inside NewVantor, when
// the caller's string may be gone. An empty Error tells the construction to go on with the next
// option.
Option WithLogPath(const std::string& path) {
  return [path](Options& o) {
    o.LogPath = path;
    return Error();
  };
}

// The restore uses the same limit to choose how many of the newest entries to replay. With 0 it
// falls back to a window of 1024 entries, as the last RestoreCase shows.
Option WithQueueSize(int64_t n) {
  return [n](Options& o) {
    o.MaxQueueSize = n;
    return Error();
  };
}

// Looks through the topics the broker already holds and creates nothing, unlike NewTopic. That
// makes it fit for checking that a restore found a topic, or that it left one out.
TopicPtr FindTopic(Vantor& b, const std::string& name) {
  for (auto& t : b.Topics()) {
    if (t->Name == name) return t;
  }
  // Callers test for null first where a missing topic is a possible result of the test.
  return nullptr;
}

// Empties the queue as it reads: each Get takes the oldest message out, so a second call gives an
// empty vector until something new is put. Check the queue length gauge before calling this if the
// full length matters.
std::vector<int64_t> DrainIDs(Vantor& b, const TopicPtr& t) {
  std::vector<int64_t> ids;
  while (auto m = b.Get(t)) ids.push_back(m->ID);
  return ids;
}

// Entries of a topic's log read back through the log itself.
std::vector<std::string> LogEntries(const std::string& dir) {
  // This is a second, separate handle on the directory, and several tests open it while the broker
  // still has the same log open. It therefore shows what has reached the files, not what the
  // broker remembers.
  auto l = seglog::Open(dir);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. The
  // early return below takes its place. The error text is evaluated just when the check fails.
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  std::vector<std::string> out;
  if (!l) return out;
  uint64_t first = (*l)->FirstIndex().value(), last = (*l)->LastIndex().value();
  // Indexes start at 1, so a last index of 0 means an empty log. Without that test, a first index
  // of 0 would satisfy i <= last and the loop would try to read entry 0.
  for (uint64_t i = first; last != 0 && i <= last; ++i) out.push_back((*l)->Read(i).value());
  return out;
}

// Needs a broker built with WithMetrics, because metrics() is null otherwise. The -1 for an
// unknown counter can't be confused with a counter that exists and still stands at 0.
double CounterValue(const Vantor& b, std::string_view name) {
  auto* c = BrokerOf(b).metrics()->Counter("bus", name);
  return c ? c->Value() : -1;
}

// Has the same precondition as CounterValue: without metrics the pointer is null and this would
// crash rather than fail a check.
double QueueLen(const Vantor& b, const std::string& topic) {
  return BrokerOf(b).metrics()->GaugeVec("queue", "len")->WithLabelValues({topic})->Value();
}

// ---------------------------------------------------------------------------
// Construction

TEST(NewVantor, NoOptionsRunsWithTheDefaults) {
  TempDir cwd;
  // The default path is relative and the broker doesn't create a missing log directory, so the
  // test makes one and moves the process next to it.
  stdfs::create_directory(cwd.sub("logs"));
  auto old = stdfs::current_path();
  stdfs::current_path(cwd.path());
  auto b = NewVantor();
  // Goes back before the first ASSERT. A failing ASSERT leaves the test at once, and later tests
  // would then run inside a temporary directory that is being removed.
  stdfs::current_path(old);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  const Options& o = (*b)->options();
  EXPECT_EQ(o.LogPath, "./logs");
  EXPECT_EQ(o.BufferLength, DefaultBufferLength);
  EXPECT_EQ(o.MaxQueueSize, DefaultMaxQueueSize);
  EXPECT_EQ(o.MaxPayloadSize, DefaultMaxPayloadSize);
  EXPECT_FALSE(o.Metrics);
  EXPECT_FALSE(o.NoSync);
  EXPECT_EQ(BrokerOf(**b).metrics(), nullptr);
}

TEST(NewVantor, OptionErrorComesBackUnwrappedAndStopsTheOptions) {
  TempDir dir;
  Error mine = Error::New("bad option");
  bool later_called = false;
  // The middle option fails. The one before it gives a usable path, so the failure can't come from
  // the listing, and the one after it records whether it was still called.
  auto b = NewVantor({WithLogPath(dir.path()), [&](Options&) { return mine; },
                      [&](Options&) {
                        later_called = true;
                        return Error();
                      }});
  ASSERT_FALSE(b.has_value());
  // Compares the error itself and not just its text, so a wrapper such as the "error reading logs:
  // " prefix of the restore would be noticed.
  EXPECT_TRUE(b.error() == mine);
  EXPECT_FALSE(later_called);
}

TEST(NewVantor, OptionsChangeACopyOfTheDefaults) {
  TempDir dir;
  auto b = MustOpen({WithLogPath(dir.path()), WithQueueSize(7)});
  EXPECT_EQ(b->options().MaxQueueSize, 7);
  // DefaultOptions is shared by the whole process. If an option wrote into it, the queue size of 7
  // would leak into each broker built afterwards.
  EXPECT_EQ(DefaultOptions.MaxQueueSize, DefaultMaxQueueSize);
  EXPECT_EQ(DefaultOptions.LogPath, "./logs");
}

TEST(NewVantor, MissingLogPathFailsWithTheListingError) {
  TempDir dir;
  std::string missing = dir.sub("nope");
  auto b = NewVantor({WithLogPath(missing)});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(),
            "error reading logs: error listing logs: open " + missing + ": no such file or directory");
  // A mistyped path has to show up as an error; creating it would start an empty broker and hide
  // the mistake.
  EXPECT_FALSE(stdfs::exists(missing));
}

TEST(NewVantor, SecondBrokerWithMetricsOnOneRegistryFailsInsteadOfExiting) {
  TempDir dir;
  platform::metrics::Registry registry;
  // The first broker has to stay alive through the second construction. Destroying it withdraws
  // its metrics, and then there would be no duplicate to refuse.
  auto first = MustOpen({WithLogPath(dir.path()), WithMetrics()}, {.Registry = &registry});
  ASSERT_NE(first, nullptr);
  auto second = NewVantor({WithLogPath(dir.path()), WithMetrics()}, {.Registry = &registry});
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Text(), HasSubstr("duplicate metrics collector registration attempted"));
  EXPECT_THAT(second.error().Text(), StartsWith("error creating metrics: "));
}

// ---------------------------------------------------------------------------
// Restore

struct RestoreCase {
  const char* name;
  // These are log indexes and message IDs at once, since entry i holds the message with ID i.
  int64_t first, last;  // entries in the topic log; last < first: none
  int64_t max_queue;
  // The last ID in the log, however few entries are queued. Numbering has to go on behind the log,
  // or the next put would be out of order.
  int64_t want_sequence;
  int64_t want_front, want_back;  // queued IDs; 0, 0: empty queue
  // Test names and failure messages show the case's name, not its bytes.
  friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};

class RestoreTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreTest, QueuesTheNewestEntriesAndContinuesTheSequence) {
  const RestoreCase& c = GetParam();
  TempDir dir;
  // An empty range gets a bare directory without a segment file, which the broker still has to
  // accept as a topic with sequence 0.
  if (c.last >= c.first) {
    WriteTopicLog(dir.sub("t"), "t", c.first, c.last);
  } else {
    stdfs::create_directory(dir.sub("t"));
  }
  platform::metrics::Registry registry;
  auto b =
      MustOpen({WithLogPath(dir.path()), WithQueueSize(c.max_queue), WithMetrics()}, {.Registry = &registry});
  ASSERT_NE(b, nullptr);
  TopicPtr t = FindTopic(*b, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Sequence.load(), c.want_sequence);
  // Both ends are included, so 1977 to 3000 is 3000 - 1977 + 1 = 1024 messages. A front of 0 marks
  // the empty queue, where the same formula would wrongly give 1.
  int64_t want_len = c.want_front == 0 ? 0 : c.want_back - c.want_front + 1;
  // The gauge is read before DrainIDs takes the messages out, and once more after it to see that
  // it has come down to 0.
  EXPECT_EQ(QueueLen(*b, "t"), static_cast<double>(want_len));
  EXPECT_EQ(CounterValue(*b, "topics"), 1);

  std::vector<int64_t> ids = DrainIDs(*b, t);
  ASSERT_EQ(static_cast<int64_t>(ids.size()), want_len);
  // The IDs must be consecutive as well as correct in number, so a gap or a repeated entry in the
  // replay fails here.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], c.want_front + static_cast<int64_t>(i));
  EXPECT_EQ(QueueLen(*b, "t"), 0);
  // Creating a message takes the next number from the restored topic: after the log 50..60 it gets
  // 61, even though just 11 entries were replayed.
  EXPECT_EQ(b->NewMessage(t, "next").ID, c.want_sequence + 1);
}

// The window starts at last - limit + 1, but not before the first entry. For 3000 entries and a
// limit of 1024 that is 1977; for 10 entries and a limit of 3 it is 8. For the log 50..60 the
// window would reach below the log, so it starts at 50.
INSTANTIATE_TEST_SUITE_P(Windows, RestoreTest,
                         ::testing::Values(RestoreCase{"Five", 1, 5, 1024, 5, 1, 5},
                                           RestoreCase{"Exactly1024", 1, 1024, 1024, 1024, 1, 1024},
                                           RestoreCase{"Long3000", 1, 3000, 1024, 3000, 1977, 3000},
                                           RestoreCase{"EmptyDirectory", 1, 0, 1024, 0, 0, 0},
                                           RestoreCase{"LogStartingLate", 50, 60, 1024, 60, 50, 60},
                                           RestoreCase{"SmallWindow", 1, 10, 3, 10, 8, 10},
                                           RestoreCase{"UnboundedQueueReplaysTheDefaultWindow", 1, 3000, 0,
                                                       3000, 1977, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Restore, EmptyLogPathGivesNoTopics) {
  TempDir dir;
  auto b = MustOpen({WithLogPath(dir.path())});
  EXPECT_TRUE(b->Topics().empty());
}

TEST(Restore, EmptyTopicDirectoryGetsItsFirstSegmentFile) {
  TempDir dir;
  stdfs::create_directory(dir.sub("t"));
  auto b = MustOpen({WithLogPath(dir.path())});
  // Opening the empty directory is enough to create this file. Its name is the index of the first
  // entry it will hold, padded with zeros to 20 digits.
  EXPECT_TRUE(stdfs::exists(dir.sub("t/00000000000000000001")));
  TopicPtr t = FindTopic(*b, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(b->Get(t).has_value());
  // The restored topic's first put reopens its log.
  ASSERT_TRUE(b->Put(b->NewMessage(t, "x")).ok());
  EXPECT_EQ(LogEntries(dir.sub("t")).size(), 1u);
}

TEST(Restore, FilesAndSymbolicLinksInLogPathAreIgnored) {
  TempDir dir, elsewhere;
  // The link's target is a valid log with entries. If the broker followed the link, a second topic
  // would appear, so the count below can tell the difference.
  WriteTopicLog(elsewhere.sub("real"), "real", 1, 2);
  std::ofstream(dir.sub("plain-file")) << "x";
  stdfs::create_directory_symlink(elsewhere.sub("real"), dir.sub("linked"));
  WriteTopicLog(dir.sub("t"), "t", 1, 1);
  auto b = MustOpen({WithLogPath(dir.path())});
  auto topics = b->Topics();
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0]->Name, "t");
}

TEST(Restore, TopicCreatedIsTheDirectoryModificationTime) {
  TempDir dir;
  WriteTopicLog(dir.sub("t"), "t", 1, 1);
  struct stat st {};
  // The time is taken before the broker is constructed, so the comparison is with the directory as
  // the broker found it.
  ASSERT_EQ(::stat(dir.sub("t").c_str(), &st), 0);
  auto b = MustOpen({WithLogPath(dir.path())});
  TopicPtr t = FindTopic(*b, "t");
  // Nanoseconds are compared too, so a time cut to whole seconds would normally fail here.
  EXPECT_EQ(t->Created, platform::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

TEST(Restore, UndecodableEntryFailsConstruction) {
  TempDir dir;
  std::vector<std::string> records;
  // IDs start at 1 and the vector at 0, so records[6] below is the entry with index 7, the one the
  // error has to name.
  for (int id = 1; id <= 9; ++id) records.push_back(testing::Record(id, "t", "p"));
  records[6] = "\xc1";  // entry 7: not a record
  testing::WriteSegment(dir.sub("t"), 1, records);
  auto b = NewVantor({WithLogPath(dir.path())});
  ASSERT_FALSE(b.has_value());
  // Just the start is compared, as the decoder supplies the rest. The default window covers all
  // nine entries, so the replay does reach the seventh.
  EXPECT_THAT(b.error().Text(), StartsWith("error reading logs: error deserialing log 7: "));
}

TEST(Restore, TopicsAreReadInByteOrderAndStopAtTheFirstFailure) {
  TempDir dir;
  // "A" sorts before "a"; its log has a torn last entry.
  stdfs::create_directory(dir.sub("A"));
  std::ofstream(dir.sub("A/00000000000000000001"), std::ios::binary) << std::string("\x05xy", 3);
  // Left empty on purpose. Opening an empty topic directory creates a segment file in it, so the
  // directory staying empty proves that the restore stopped before it.
  stdfs::create_directory(dir.sub("a"));
  auto b = NewVantor({WithLogPath(dir.path())});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "error reading logs: error opening log A: log corrupt");
  EXPECT_TRUE(b.error().Is(seglog::ErrCorrupt));
  // The second directory was never opened, so no segment file was made in it.
  EXPECT_TRUE(stdfs::is_empty(dir.sub("a")));
}

TEST(Restore, DamagedOlderSegmentInTheWindowFailsConstruction) {
  // Three segments of three entries, 1..3, 4..6 and 7..9; an older one has
  // its last entry cut short (which does not stop opening the log). The
  // error names the first entry of the damaged segment, however many
  // entries before it were replayed.
  struct Case {
    // Also picks which of the two older files is cut short below, as their names are derived from
    // the same first index.
    uint64_t damaged;  // first index of the damaged segment
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {1, "error reading logs: error reading log 1: log corrupt"},
           {4, "error reading logs: error reading log 4: log corrupt"},
       }) {
    SCOPED_TRACE(c.damaged);
    TempDir dir;
    stdfs::create_directories(dir.sub("t"));
    // These two segments are put together by hand, because one of them has to be cut before it is
    // written. The newest segment stays whole, so the log opens and the damage shows up when the
    // entries are read.
    for (uint64_t first : {1, 4}) {
      std::string bytes;
      for (uint64_t id = first; id < first + 3; ++id) {
        testing::AppendEntry(bytes, testing::Record(static_cast<int64_t>(id), "t", "p"));
      }
      // Cuts two bytes from the third entry of the segment, which is entry 3 or entry 6. The
      // expected error still names 1 or 4, the segment's first entry, since the segment is refused
      // as a whole.
      if (first == c.damaged) bytes.resize(bytes.size() - 2);
      std::ofstream(dir.sub("t/" + seglog::segmentName(first)), std::ios::binary) << bytes;
    }
    testing::WriteSegment(
        dir.sub("t"), 7,
        {testing::Record(7, "t", "p"), testing::Record(8, "t", "p"), testing::Record(9, "t", "p")});
    auto b = NewVantor({WithLogPath(dir.path())});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), c.want);
    // The cause has to remain recognisable through the added prefixes, so that callers can test
    // for it without comparing text.
    EXPECT_TRUE(b.error().Is(seglog::ErrCorrupt));
  }
}

TEST(Restore, LogWithIndexesBeyondTheLargestIDIsRefused) {
  TempDir dir;
  // One entry at index 2^63, which no signed 64-bit ID can name.
  testing::WriteSegment(dir.sub("t"), 9223372036854775808ull, {testing::Record(1, "t", "p")});
  auto b = NewVantor({WithLogPath(dir.path())});
  // The record itself carries the harmless ID 1, so the refusal has to come from the log's index.
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(),
            "error reading logs: error reading log t: last index 9223372036854775808 is beyond the largest "
            "message ID");
}

TEST(Restore, FailedConstructionLeavesNoMetricsRegistered) {
  TempDir dir;
  platform::metrics::Registry registry;
  auto failed = NewVantor({WithLogPath(dir.sub("missing")), WithMetrics()}, {.Registry = &registry});
  ASSERT_FALSE(failed.has_value());
  // An empty rendering means the failed attempt took back whatever it had registered.
  EXPECT_EQ(registry.Render(), "");
  stdfs::create_directory(dir.sub("missing"));
  // Uses the same registry and the same path, which exists by now. Metrics left over from the
  // first attempt would make this one fail as a duplicate registration.
  auto retried = NewVantor({WithLogPath(dir.sub("missing")), WithMetrics()}, {.Registry = &registry});
  ASSERT_TRUE(retried.has_value()) << retried.error().Text();
}

TEST(Restore, LogsThePhasesAtDebugLevel) {
  TempDir dir;
  WriteTopicLog(dir.sub("t"), "t", 1, 3);
  // The capture has to be in place before the broker is opened, since the lines are written during
  // construction.
  LogCapture capture;
  // Three entries and a limit of 2 give a start of 3 - 2 + 1 = 2, so "first index" and "start"
  // differ and can't be mixed up in the log lines.
  auto b = MustOpen({WithLogPath(dir.path()), WithQueueSize(2)});
  for (const char* line :
       {"reading logs...", "reading log t", "first index: 1", "last index: 3", "start: 2", "end: 3"}) {
    EXPECT_TRUE(capture.Has(Level::Debug, line)) << line;
  }
}

TEST(Restore, FetchedMessagesAreQueuedAgainAfterARestart) {
  TempDir dir;
  {
    // The inner block ends this broker before the next one opens the same directory.
    auto b = MustOpen({WithLogPath(dir.path())});
    TopicPtr t = b->NewTopic("t");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->Put(b->NewMessage(t, "p")).ok());
    // Fetching takes messages out of the queue in memory but leaves the log as it is, which is why
    // the restart below hands out the same three again.
    EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{1, 2, 3}));
  }
  auto b = MustOpen({WithLogPath(dir.path())});
  // For a name that was restored, NewTopic gives the existing topic with its queue, not a fresh
  // one.
  TopicPtr t = b->NewTopic("t");
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{1, 2, 3}));
}

TEST(Restore, ReplayedMessagesKeepTheirPayloadAndATopicRecordOfTheirOwn) {
  TempDir dir;
  WriteTopicLog(dir.sub("t"), "t", 1, 2);
  auto b = MustOpen({WithLogPath(dir.path())});
  TopicPtr t = FindTopic(*b, "t");
  auto m = b->Get(t);
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(m->Payload, nullptr);
  // "m1" is the payload the test helper writes for entry 1.
  EXPECT_EQ(*m->Payload, "m1");
  ASSERT_NE(m->Topic, nullptr);
  EXPECT_EQ(m->Topic->Name, "t");
  // Records are compared by pointer. Decoding an entry builds a new topic record, so the name is
  // equal but the identity is not, and the queue belongs to t alone.
  EXPECT_NE(m->Topic, t);
  // A get through that foreign record finds no queue.
  EXPECT_FALSE(b->Get(m->Topic).has_value());
}

// ---------------------------------------------------------------------------
// Damaged topics left out

struct DamageCase {
  const char* name;
  // A plain function pointer, so the cases below can use lambdas only as long as these capture
  // nothing. It gets a path that doesn't exist yet and has to create the directory itself.
  void (*damage)(const std::string& topic_dir);
  // Held without the "error reading logs: " prefix. That prefix is added when the whole
  // construction fails; a topic that is left out reports this text as it stands.
  const char* error;  // the restore's error for the topic
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// A snapshot of file names and full contents. Comparing two of them shows added, removed and
// changed files alike.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

class DamagedTopicTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  // The damaged topic sorts between two healthy ones, so the test sees both that the restore got
  // past it and that the topic before it was kept.
  void SetUp() override {
    WriteTopicLog(dir.sub("a"), "a", 1, 2);
    GetParam().damage(dir.sub("d"));
    WriteTopicLog(dir.sub("z"), "z", 1, 3);
  }
  TempDir dir;
};

TEST_P(DamagedTopicTest, OptionOffFailsTheConstructionAsBefore) {
  auto b = NewVantor({WithLogPath(dir.path())});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), std::string("error reading logs: ") + GetParam().error);
}

TEST_P(DamagedTopicTest, OptionOnLeavesItOutAndRefusesItsPutsUntilRepaired) {
  const DamageCase& c = GetParam();
  // Set up before the construction, because the warning is written there.
  LogCapture capture;
  platform::metrics::Registry registry;
  auto b = MustOpen({WithLogPath(dir.path()), WithMetrics(),
                     [](Options& o) {
                       o.SkipDamagedTopics = true;
                       return Error();
                     }},
                    {.Registry = &registry});
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(capture.Has(Level::Warning, std::string("leaving out damaged topic d: ") + c.error));
  std::vector<DamagedTopic> damaged = b->DamagedTopics();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].Name, "d");
  // The stored error is the same text that ends the construction when the option is off, less its
  // outer prefix.
  EXPECT_EQ(damaged[0].Error.Text(), c.error);
  // The others are restored as usual; the damaged one is not a topic.
  EXPECT_EQ(b->Topics().size(), 2u);
  EXPECT_EQ(FindTopic(*b, "a")->Sequence.load(), 2);
  EXPECT_EQ(FindTopic(*b, "z")->Sequence.load(), 3);
  EXPECT_EQ(FindTopic(*b, "d"), nullptr);
  // The counter agrees with Topics(): the topic left out isn't counted.
  EXPECT_EQ(CounterValue(*b, "topics"), 2);

  // Taken after the construction, so it covers the put and the readers below but not what the
  // restore itself may do.
  std::map<std::string, std::string> before = FilesOf(dir.sub("d"));
  // A record is still handed out for the damaged name, with numbering from the start. That is why
  // the refused put below speaks of message 1.
  TopicPtr d = b->NewTopic("d");
  Error err = b->Put(b->NewMessage(d, "refused"));
  EXPECT_EQ(err.Text(),
            std::string("error putting message 1: topic d is left out as damaged until its log is "
                        "repaired: ") +
                c.error);
  EXPECT_EQ(FilesOf(dir.sub("d")), before) << "nothing was written to the damaged log";
  EXPECT_FALSE(b->Get(d).has_value());
  // Nor do its readers get anything from it.
  const std::string left_out =
      std::string("topic d is left out as damaged until its log is repaired: ") + c.error;
  auto read = b->Read(d, 0, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), left_out);
  auto consumer = b->Consumer(d, "c");
  ASSERT_FALSE(consumer);
  EXPECT_EQ(consumer.error().Text(), left_out);
  auto sub = b->SubscribeFrom(d, 1);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), left_out);
  EXPECT_EQ(FilesOf(dir.sub("d")), before) << "the readers changed the damaged log";

  // Repaired: the next put restores the topic first (its numbering goes on
  // from the log), and puts go on from there.
  stdfs::remove_all(dir.sub("d"));
  WriteTopicLog(dir.sub("d"), "d", 1, 4);
  // The refused message took ID 1, so this one is created with ID 2. The put first restores
  // entries 1..4, after which the log expects 5, and ID 2 is out of order. The failure is
  // therefore the sign that the restore took place.
  err = b->Put(b->NewMessage(d, "made before the restore"));
  EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder)) << err.Text();
  EXPECT_TRUE(b->DamagedTopics().empty());
  EXPECT_TRUE(capture.Has(Level::Info, "damaged topic d is restored"));
  // The restore updates the record the caller already holds, so the next message made from d gets
  // ID 5 and fits the log.
  EXPECT_EQ(d->Sequence.load(), 4);
  EXPECT_EQ(QueueLen(*b, "d"), 4);
  ASSERT_TRUE(b->Put(b->NewMessage(d, "five")).ok());
  EXPECT_EQ(DrainIDs(*b, d), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(QueueLen(*b, "d"), 0);
  // The readers refused before are let in again as well.
  auto repaired = b->Read(d, 0, 10);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(repaired->size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedTopicTest,
    ::testing::Values(DamageCase{"UndecodableEntry",
                                 [](const std::string& d) {
                                   // The bad record sits in the middle, between two good ones, so
                                   // the log opens and the failure comes from decoding entry 2.
                                   testing::WriteSegment(
                                       d, 1,
                                       {testing::Record(1, "d", "p"), "\xc1", testing::Record(3, "d", "p")});
                                 },
                                 "error deserialing log 2: msgpack: unexpected code=c1 decoding map length"},
                      DamageCase{"MalformedLengthPrefix",
                                 [](const std::string& d) {
                                   // Here the open itself fails, before an entry is decoded, so
                                   // the error names the topic's log and not an index.
                                   stdfs::create_directories(d);
                                   std::ofstream(d + "/00000000000000000001", std::ios::binary)
                                       << std::string(10, '\xff');
                                 },
                                 "error opening log d: log corrupt"},
                      DamageCase{"DamagedOlderSegment",
                                 [](const std::string& d) {
                                   std::string older;
                                   for (int id = 1; id <= 3; ++id)
                                     testing::AppendEntry(older, testing::Record(id, "d", "p"));
                                   // Entry 3 loses its last two bytes, while the segment starting
                                   // at 4 stays whole. The log opens, and reading then fails with
                                   // the segment's first index, 1.
                                   older.resize(older.size() - 2);
                                   stdfs::create_directories(d);
                                   std::ofstream(d + "/00000000000000000001", std::ios::binary) << older;
                                   testing::WriteSegment(d, 4, {testing::Record(4, "d", "p")});
                                 },
                                 "error reading log 1: log corrupt"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Operations

class BrokerTest : public ::testing::Test {
 protected:
  // Runs for each test, so each gets a broker on an empty directory with metrics in a registry of
  // its own.
  void SetUp() override { b = MustOpen({WithLogPath(dir.path()), WithMetrics()}, {.Registry = &registry}); }
  TempDir dir;
  // Has to be declared before b. Members are destroyed in reverse order, and the broker withdraws
  // its metrics from this registry when it goes.
  platform::metrics::Registry registry;
  std::unique_ptr<Vantor> b;
};

TEST_F(BrokerTest, PutThenGetRoundTrip) {
  LogCapture capture;
  TopicPtr foo = b->NewTopic("foo");
  Message m = b->NewMessage(foo, "Hello World!");
  // The ID is given out when the message is created, not when it is put.
  EXPECT_EQ(m.ID, 1);
  ASSERT_TRUE(b->Put(m).ok());
  EXPECT_TRUE(capture.Has(Level::Debug, "no subscribers for foo"));

  std::vector<std::string> entries = LogEntries(dir.sub("foo"));
  ASSERT_EQ(entries.size(), 1u);
  // The log holds the message's own encoding byte for byte, which is what LoadMessage reads back
  // after a restart.
  EXPECT_EQ(entries[0], m.Bytes().value());

  auto got = b->Get(foo);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 1);
  // A message put in this run keeps its topic pointer, in contrast to one replayed from the log.
  EXPECT_EQ(got->Topic, foo);
  EXPECT_EQ(got->Payload, m.Payload) << "the payload bytes are shared, not copied";
  EXPECT_FALSE(b->Get(foo).has_value());
  EXPECT_EQ(QueueLen(*b, "foo"), 0);
  // Two gets were made by now, but the second found nothing and isn't counted.
  EXPECT_EQ(CounterValue(*b, "fetched"), 1);
}

TEST_F(BrokerTest, NewTopicTwiceGivesTheSameRecordAndCountsOnce) {
  TopicPtr a = b->NewTopic("foo");
  TopicPtr again = b->NewTopic("foo");
  EXPECT_EQ(a, again);
  EXPECT_EQ(a->String(), "foo");
  EXPECT_EQ(CounterValue(*b, "topics"), 1);
}

TEST_F(BrokerTest, GetOnATopicThatNeverHadAPutIsEmpty) {
  EXPECT_FALSE(b->Get(b->NewTopic("quiet")).has_value());
  // A null topic is treated like an empty queue and is no error.
  EXPECT_FALSE(b->Get(nullptr).has_value());
}

// A put whose ID is ahead is refused once the order wait has passed without
// the messages before it; the topic takes them afterwards.
TEST_F(BrokerTest, PutsMustFollowTheSequence) {
  // The fixture's broker has to go first. It has its metrics in the same registry, and a second
  // registration would be refused as a duplicate.
  b.reset();
  b = MustOpen({WithLogPath(dir.path()), WithMetrics(),
                [](Options& o) {
                  // Keeps the test short: the put of message 3 below waits this long for message 2
                  // before it gives up.
                  o.PutOrderWait = std::chrono::milliseconds(20);
                  return Error();
                }},
               {.Registry = &registry});
  TopicPtr t = b->NewTopic("t");
  // The declarators are evaluated from left to right, so the IDs are 1, 2 and 3 whatever order the
  // puts come in.
  Message m1 = b->NewMessage(t, "1"), m2 = b->NewMessage(t, "2"), m3 = b->NewMessage(t, "3");
  ASSERT_TRUE(b->Put(m1).ok());
  // The log expects ID 2 at this point. Nobody puts it during the wait, so ID 3 is refused and
  // leaves no gap behind.
  Error err = b->Put(m3);
  EXPECT_EQ(err.Text(), "error writing message 3 to logfile: out of order");
  EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder));
  ASSERT_TRUE(b->Put(m2).ok());
  ASSERT_TRUE(b->Put(m3).ok());
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(BrokerTest, MessagesCountedAtCreationEvenIfNeverPut) {
  TopicPtr t = b->NewTopic("t");
  (void)b->NewMessage(t, "never put");
  // The count goes up in NewMessage, so it can run ahead of the number of entries in the log.
  EXPECT_EQ(CounterValue(*b, "messages"), 1);
  EXPECT_EQ(QueueLen(*b, "t"), 0);
}

TEST_F(BrokerTest, PutWithoutATopicFails) {
  Message m;
  // Gives the message a plausible ID, so that the missing topic is what it lacks.
  m.ID = 1;
  EXPECT_FALSE(b->Put(m).ok());
}

TEST_F(BrokerTest, PutOpenFailureIsReportedAndRetried) {
  // A plain file where the topic's log directory belongs.
  std::ofstream(dir.sub("foo")) << "x";
  TopicPtr foo = b->NewTopic("foo");
  Message m = b->NewMessage(foo, "p");
  Error err = b->Put(m);
  EXPECT_THAT(err.Text(), StartsWith("error opening logfile " + dir.sub("foo") + ": "));
  // A failed put leaves nothing in the queue; otherwise a reader could get a message that a
  // restart would lose.
  EXPECT_FALSE(b->Get(foo).has_value());
  stdfs::remove(dir.sub("foo"));
  // The same message goes in with the same ID: the failed open used up no index and wasn't
  // remembered.
  ASSERT_TRUE(b->Put(m).ok()) << "the next put tries to open the log again";
}

TEST_F(BrokerTest, PutFailsWhenTheTopicNameCannotBeJoined) {
  // A link that points at itself can never be resolved.
  stdfs::create_symlink("loop", dir.sub("loop"));
  TopicPtr t = b->NewTopic("loop");
  Error err = b->Put(b->NewMessage(t, "p"));
  // This error comes from working out the path, one step before the log is opened, and so has a
  // different prefix from the test above.
  EXPECT_THAT(err.Text(), StartsWith("error creating logfile filename for loop: "));
  EXPECT_FALSE(b->Get(t).has_value());
}

// A broker whose file layer fails on purpose.
class FaultyDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { b = MustOpen({WithLogPath(dir.path())}, {.FileSystem = &disk}); }
  TempDir dir;
  // Declared before b so that it is destroyed after it: the broker holds a pointer to this file
  // system and closes its logs through it.
  platform::fs::FaultFileSystem disk;
  std::unique_ptr<Vantor> b;
};

TEST_F(FaultyDiskTest, FailedWriteQueuesNothingAndThePutCanBeRepeated) {
  TopicPtr t = b->NewTopic("t");
  Message m = b->NewMessage(t, "p");
  // Set after the construction, so the first write that follows is the one of the put below.
  disk.FailNth(platform::fs::Op::Write, 1, EIO);
  Error err = b->Put(m);
  EXPECT_THAT(err.Text(), StartsWith("error writing message 1 to logfile: write "));
  EXPECT_THAT(err.Text(), HasSubstr("input/output error"));
  EXPECT_FALSE(b->Get(t).has_value());
  // ID 1 is still the next the log expects, since the failed write added no entry.
  ASSERT_TRUE(b->Put(m).ok());
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{1}));
  // One entry, not two: nothing of the first attempt was left in the file.
  EXPECT_EQ(LogEntries(dir.sub("t")).size(), 1u);
}

TEST_F(FaultyDiskTest, FailedSyncIsNotAnAcknowledgement) {
  TopicPtr t = b->NewTopic("t");
  ASSERT_TRUE(b->Put(b->NewMessage(t, "one")).ok());
  // Empties the queue, so the later Get can find something only if the failed put had queued it.
  ASSERT_TRUE(b->Get(t).has_value());
  Message two = b->NewMessage(t, "two");
  // Set after the first put, whose own sync would otherwise use it up. The write of "two" succeeds
  // and just making it durable fails, which must still count as a failed put.
  disk.FailNth(platform::fs::Op::DataSync, 1, EIO);
  Error err = b->Put(two);
  EXPECT_THAT(err.Text(), StartsWith("error writing message 2 to logfile: "));
  EXPECT_FALSE(b->Get(t).has_value()) << "nothing was queued";
  // The log took the entry back, so the same message can be put again.
  ASSERT_TRUE(b->Put(two).ok());
  EXPECT_EQ(LogEntries(dir.sub("t")).size(), 2u);
}

TEST_F(FaultyDiskTest, UnusableLogIsReopenedByTheNextPut) {
  TopicPtr t = b->NewTopic("t");
  ASSERT_TRUE(b->Put(b->NewMessage(t, "one")).ok());
  Message two = b->NewMessage(t, "two");
  // The write fails and so does cutting the file back: the log refuses
  // every later write until it is opened again.
  disk.FailNth(platform::fs::Op::Write, 1, EIO);
  // The second failure is what makes the difference. If cutting the file back had worked, the log
  // would have stayed usable, as in the failed write test above.
  disk.FailNth(platform::fs::Op::Truncate, 1, EIO);
  Error err = b->Put(two);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(seglog::ErrUnusable)) << err.Text();
  // Counted after the failed put and before the next one, so the difference is what the retry
  // alone opened.
  int opens = disk.Count(platform::fs::Op::OpenRegular);
  ASSERT_TRUE(b->Put(two).ok()) << "the broker reopened the log";
  EXPECT_EQ(disk.Count(platform::fs::Op::OpenRegular), opens + 1);
  std::vector<std::string> entries = LogEntries(dir.sub("t"));
  // The remains of the failed write must be gone after the reopening, with the second message
  // following the first directly.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(LoadMessage(entries[1]).value().ID, 2);
}

struct NameCase {
  const char* name;
  // A std::string and not a char pointer, because one case has a NUL byte in the middle of the
  // name.
  std::string topic;
  std::string want;  // Put's error text; empty: the put succeeds
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class TopicNameTest : public ::testing::TestWithParam<NameCase> {};

// A name either is one entry directly under LogPath, holding its log, or is
// refused with nothing written anywhere; both survive a restart as they were.
TEST_P(TopicNameTest, IsOneEntryUnderLogPathOrRefused) {
  const NameCase& c = GetParam();
  // The log directory lies one level below the temporary root. A name such as "../x" that got
  // through would then leave an entry in the root, where the test can see it.
  TempDir root;
  stdfs::create_directory(root.sub("logs"));
  {
    auto b = MustOpen({WithLogPath(root.sub("logs"))});
    TopicPtr t = b->NewTopic(c.topic);
    ASSERT_NE(t, nullptr);
    Error err = b->Put(b->NewMessage(t, "p"));
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_TRUE(ValidTopicName(c.topic).ok());
    } else {
      EXPECT_EQ(err.Text(), c.want);
      // The check and the put have to agree word for word, so a caller can test a name beforehand
      // and get the same answer.
      EXPECT_EQ(ValidTopicName(c.topic).Text(), c.want);
      EXPECT_FALSE(b->Get(t).has_value());
    }
  }
  std::vector<std::string> entries;
  for (const auto& e : stdfs::directory_iterator(root.path())) entries.push_back(e.path().filename());
  // The vector has to equal exactly this one entry, so any stray file or directory beside the logs
  // fails the test.
  EXPECT_EQ(entries, std::vector<std::string>{"logs"}) << "nothing is written beside LogPath";
  auto b = MustOpen({WithLogPath(root.sub("logs"))});
  if (c.want.empty()) {
    TopicPtr t = FindTopic(*b, c.topic);
    ASSERT_NE(t, nullptr) << "the restart finds the topic under its name";
    EXPECT_EQ(t->Sequence.load(), 1);
    EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{1}));
    // Numbering goes on from the restored sequence of 1, so this put takes ID 2.
    ASSERT_TRUE(b->Put(b->NewMessage(t, "after restart")).ok());
  } else {
    // A refused name must not leave even an empty directory, as the next start would restore that
    // as a topic.
    EXPECT_TRUE(stdfs::is_empty(root.sub("logs")));
    EXPECT_TRUE(b->Topics().empty());
  }
}

// The limit is tested from both sides: 255 bytes pass and 256 are refused. The name with the NUL
// byte is built with an explicit length, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, TopicNameTest,
    ::testing::Values(
        NameCase{"Plain", "x", ""}, NameCase{"Dots", "...", ""}, NameCase{"Spaces", " a b ", ""},
        NameCase{"Utf8", "Grüße", ""}, NameCase{"Longest", std::string(255, 'n'), ""},
        NameCase{"Empty", "", "invalid topic name \"\": empty"},
        NameCase{"Dot", ".", "invalid topic name \".\": not a directory entry of its own"},
        NameCase{"DotDot", "..", "invalid topic name \"..\": not a directory entry of its own"},
        NameCase{"Parent", "../x", "invalid topic name \"../x\": contains \"/\""},
        NameCase{"Nested", "a/b", "invalid topic name \"a/b\": contains \"/\""},
        NameCase{"Absolute", "/abs", "invalid topic name \"/abs\": contains \"/\""},
        NameCase{"TrailingSlash", "a/", "invalid topic name \"a/\": contains \"/\""},
        NameCase{"Nul", std::string("a\0b", 3), "invalid topic name \"a\\x00b\": contains a NUL byte"},
        NameCase{"TooLong", std::string(256, 'n'),
                 "invalid topic name \"" + std::string(256, 'n') + "\": longer than 255 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopicName, QuotingEscapesWhatWouldNotPrint) {
  // Each name contains a slash so that it is refused; the error text is where the quoting can be
  // seen. Valid UTF-8 such as "ü" is kept, while bytes that form no valid character are written as
  // hex escapes.
  struct {
    std::string name, quoted;
  } cases[] = {
      {"a/\"q\"\\", "\"a/\\\"q\\\"\\\\\""},
      {"a/\n\t\x01\x7f", "\"a/\\n\\t\\x01\\x7f\""},
      {"a/\xff\xc3", "\"a/\\xff\\xc3\""},  // not UTF-8
      {"ü/", "\"ü/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTopicName(c.name).Text(), "invalid topic name " + c.quoted + ": contains \"/\"");
  }
}

TEST_F(BrokerTest, NamesReachingOneDirectoryThroughALinkShareOneLog) {
  // The target "x" is relative to the link and doesn't exist yet. The first put to x creates it,
  // and from then on both names lead to one directory.
  stdfs::create_directory_symlink("x", dir.sub("alias"));
  TopicPtr x = b->NewTopic("x");
  TopicPtr alias = b->NewTopic("alias");
  // The broker keeps two topics, each with its own numbering, even though they share a log. That
  // is how both can hand out ID 1.
  ASSERT_NE(x, alias);
  ASSERT_TRUE(b->Put(b->NewMessage(x, "from x")).ok());
  // The alias's first message is ID 1, which the shared log already holds.
  Error err = b->Put(b->NewMessage(alias, "from alias"));
  EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder)) << err.Text();
  // The refused put took no index, so x goes on with ID 2.
  ASSERT_TRUE(b->Put(b->NewMessage(x, "again from x")).ok());
  std::vector<std::string> entries = LogEntries(dir.sub("x"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(LoadMessage(entries[1]).value().ID, 2);
}

TEST(ForeignTopic, PutThroughARestoredMessagesTopicGoesToTheBrokersTopic) {
  TempDir dir;
  WriteTopicLog(dir.sub("t"), "t", 1, 3);
  auto b = MustOpen({WithLogPath(dir.path())});
  TopicPtr t = FindTopic(*b, "t");
  // Clears the restored messages, so the gets below can return just what this test puts.
  ASSERT_EQ(DrainIDs(*b, t).size(), 3u);
  ASSERT_TRUE(b->Put(b->NewMessage(t, "four")).ok());
  auto four = b->Get(t);
  ASSERT_TRUE(four.has_value());
  // A restored message's record, like any record from elsewhere, is not t.
  auto restored = LoadMessage(testing::Record(3, "t", "p"));
  ASSERT_TRUE(restored.has_value());
  Message five = *restored;
  // Set by hand, as this message doesn't come from NewMessage. Entry 4 is the last in the log, so
  // 5 is the ID it expects next.
  five.ID = 5;
  ASSERT_NE(five.Topic, t);
  ASSERT_TRUE(b->Put(five).ok()) << "the foreign record's put lands behind entry 4";

  // Get on the broker's topic hands it out once; the foreign record has no
  // queue, and the broker still holds one topic.
  auto got = b->Get(t);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 5);
  EXPECT_EQ(got->Topic, five.Topic) << "the queued message keeps the record it was put with";
  EXPECT_FALSE(b->Get(t).has_value());
  // Although the put was routed by name, a get goes by the record itself and finds nothing under
  // the foreign one.
  EXPECT_FALSE(b->Get(five.Topic).has_value());
  EXPECT_EQ(b->Topics().size(), 1u);
  // The broker's topic's own numbering did not see ID 5 go by.
  EXPECT_TRUE(b->Put(b->NewMessage(t, "five again")).Is(seglog::ErrOutOfOrder));

  std::vector<std::string> entries = LogEntries(dir.sub("t"));
  ASSERT_EQ(entries.size(), 5u);
  // Covers both ways in: the entries stay gapless and in order, whether put through the broker's
  // record or a foreign one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoadMessage(entries[i]).value().ID, i + 1);
}

TEST(ForeignTopic, RecordFromAnotherBrokerRegistersTheNameAndReachesItsSubscribers) {
  TempDir mine, theirs;
  platform::metrics::Registry registry;
  auto b = MustOpen({WithLogPath(mine.path()), WithMetrics()}, {.Registry = &registry});
  auto other = MustOpen({WithLogPath(theirs.path())});
  // The other broker just numbers the message; it is never put there.
  Message m = other->NewMessage(other->NewTopic("news"), "p");
  ASSERT_TRUE(b->Put(m).ok());
  TopicPtr news = FindTopic(*b, "news");
  ASSERT_NE(news, nullptr) << "the put registered the name";
  EXPECT_NE(news, m.Topic);
  EXPECT_EQ(CounterValue(*b, "topics"), 1);
  EXPECT_EQ(QueueLen(*b, "news"), 1);
  // Subscribes through b's own record, while the next message carries the other broker's. It
  // arrives because the put finds the topic by name.
  auto ch = b->Subscribe(news, "s");
  Message m2 = other->NewMessage(m.Topic, "p2");
  ASSERT_TRUE(b->Put(m2).ok());
  // The ten seconds are an upper bound for a slow machine.
  auto offered = ch->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->ID, 2);
  // Offering a message to a subscriber doesn't take it out of the queue, so both are still there.
  EXPECT_EQ(DrainIDs(*b, news), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(b->Topics().size(), 1u);
  EXPECT_TRUE(stdfs::is_empty(theirs.path())) << "the other broker's directory is not written";
}

// ---------------------------------------------------------------------------
// The top of the ID range

TEST(IdRange, TopicAtTheLargestIdHasNoneLeftAndTheLogStaysRestorable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  TempDir dir;
  // A segment can begin at any index, so one entry brings the topic within one ID of the limit
  // without writing all those before it.
  testing::WriteSegment(dir.sub("t"), kMax - 1, {testing::Record(kMax - 1, "t", "a")});
  {
    auto b = MustOpen({WithLogPath(dir.path())});
    TopicPtr t = FindTopic(*b, "t");
    ASSERT_NE(t, nullptr);
    Message last = b->NewMessage(t, "last");
    ASSERT_EQ(last.ID, kMax);
    ASSERT_TRUE(b->Put(last).ok());
    Message none = b->NewMessage(t, "none");
    // 0 marks a message that got no ID. Real IDs start at 1, so it can't clash with one.
    EXPECT_EQ(none.ID, 0);
    // Going one further would overflow the signed counter, and later messages would get negative
    // IDs.
    EXPECT_EQ(t->Sequence.load(), kMax) << "the sequence stays at the largest ID";
    Error err = b->Put(none);
    EXPECT_EQ(err.Text(), "error writing message 0 to logfile: no message ID left on the topic");
    EXPECT_TRUE(err.Is(ErrNoIDLeft));
    // A hand-made negative ID would follow INT64_MAX as an unsigned index.
    Message wrapped = last;
    // Converted to an unsigned index, the smallest int64 is 2^63, exactly one more than kMax. A
    // check on the index alone would accept it as the next entry, and the restore refuses a log
    // with such an index.
    wrapped.ID = std::numeric_limits<int64_t>::min();
    err = b->Put(wrapped);
    EXPECT_EQ(err.Text(), "error writing message -9223372036854775808 to logfile: out of order");
    EXPECT_TRUE(err.Is(seglog::ErrOutOfOrder));
  }
  auto b = MustOpen({WithLogPath(dir.path())});
  TopicPtr t = FindTopic(*b, "t");
  ASSERT_NE(t, nullptr);
  // The restart is the real proof: had one of the refused puts reached the log, the last index
  // would no longer be kMax.
  EXPECT_EQ(t->Sequence.load(), kMax);
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{kMax - 1, kMax}));
}

TEST(FullQueue, DropsTheOldestAndKeepsTheGaugeEqualToTheLength) {
  TempDir dir;
  platform::metrics::Registry registry;
  auto b = MustOpen({WithLogPath(dir.path()), WithQueueSize(2), WithMetrics()}, {.Registry = &registry});
  TopicPtr t = b->NewTopic("t");
  // Five puts with room for two: messages 1, 2 and 3 are pushed out in turn. The puts themselves
  // succeed, since a full queue isn't an error.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Put(b->NewMessage(t, "p")).ok());
  EXPECT_EQ(QueueLen(*b, "t"), 2);
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(QueueLen(*b, "t"), 0);
  EXPECT_FALSE(b->Get(t).has_value());
  EXPECT_EQ(QueueLen(*b, "t"), 0) << "a get of nothing never lowers the gauge";
  EXPECT_EQ(LogEntries(dir.sub("t")).size(), 5u) << "dropped messages stay in the log";
}

// ---------------------------------------------------------------------------
// Close

// Open descriptors of this process on files under `dir`.
TEST(Close, EndsEveryOperationAndGivesBackFilesAndMetrics) {
  TempDir dir;
  platform::metrics::Registry registry;
  auto b = MustOpen({WithLogPath(dir.path()), WithMetrics()}, {.Registry = &registry});
  TopicPtr t = b->NewTopic("t");
  // Put before the subscription, so this message reaches the queue but not the channel. That is
  // why the channel's first message below has ID 2.
  ASSERT_TRUE(b->Put(b->NewMessage(t, "queued")).ok());
  auto ch = b->Subscribe(t, "s");
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(b->Put(b->NewMessage(t, "offered")).ok());
  // Makes the later check for 0 meaningful, by showing that the count does see the broker's open
  // files.
  EXPECT_GT(OpenFilesUnder(dir.path()), 0);
  EXPECT_NE(registry.Render(), "");

  b->Close();
  EXPECT_EQ(OpenFilesUnder(dir.path()), 0) << "the logs are closed";
  EXPECT_EQ(registry.Render(), "") << "the metrics are withdrawn";
  // Creating a message still works after the close and takes ID 3; it is the put that is refused.
  Message next = b->NewMessage(t, "late");
  Error err = b->Put(next);
  EXPECT_EQ(err.Text(), "error putting message 3: broker is closed");
  EXPECT_TRUE(err.Is(ErrClosed));
  EXPECT_FALSE(b->Get(t).has_value());
  // Null even for a name the broker knew, so callers have to check the result once a broker may
  // have been closed.
  EXPECT_EQ(b->NewTopic("t"), nullptr);
  EXPECT_EQ(b->NewTopic("new"), nullptr);
  EXPECT_EQ(b->Subscribe(t, "s2"), nullptr);
  EXPECT_FALSE(b->Unsubscribe(t, "s"));
  // The channel is closed; what was offered before can still be received.
  auto offered = ch->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->ID, 2);
  // The one buffered message has been taken, so the closed channel now reports its end by
  // returning nothing.
  EXPECT_FALSE(ch->ReceiveFor(std::chrono::seconds(10)).has_value());
  EXPECT_FALSE(ch->TryOffer(next));
  b->Close();  // again: nothing happens

  // The same registry takes a new broker's metrics, and the new broker finds
  // both acknowledged messages.
  auto again = MustOpen({WithLogPath(dir.path()), WithMetrics()}, {.Registry = &registry});
  ASSERT_NE(again, nullptr);
  // Message 1 was never fetched and message 2 went to the subscriber as well, but both are in the
  // log, so both are queued again.
  EXPECT_EQ(DrainIDs(*again, FindTopic(*again, "t")), (std::vector<int64_t>{1, 2}));
}

TEST(Close, DestroyingABrokerWithdrawsItsMetricsFromTheProcessRegistry) {
  TempDir dir;
  for (int round = 0; round < 2; ++round) {
    // No registry is passed, so both rounds use the one of the process. If the first broker left
    // its metrics there, the second round would fail as a duplicate.
    auto b = MustOpen({WithLogPath(dir.path()), WithMetrics()});
    ASSERT_NE(b, nullptr) << "round " << round;
    ASSERT_TRUE(b->Put(b->NewMessage(b->NewTopic("t"), "p")).ok());
  }
}

TEST(FullQueue, ByteBudgetBoundsTheRestoreAndThePutsAndTheGaugeFollows) {
  TempDir dir;
  const std::string big(64 * 1024, 'x');
  {
    auto b = MustOpen({WithLogPath(dir.path())});
    TopicPtr t = b->NewTopic("t");
    // Forty payloads of 64 KiB, ten times what the budget below has room for. The log keeps them
    // all.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(b->Put(b->NewMessage(t, big)).ok());
  }
  platform::metrics::Registry registry;
  auto b = MustOpen({WithLogPath(dir.path()), WithMetrics(),
                     [](Options& o) {
                       // The budget is 262,154 bytes. Four payloads take 262,144 and fit; a fifth
                       // would bring them to 327,680.
                       o.MaxQueueBytes = 4 * 64 * 1024 + 10;
                       return Error();
                     }},
                    {.Registry = &registry});
  TopicPtr t = FindTopic(*b, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(QueueLen(*b, "t"), 4) << "the restore kept the newest four within the budget";
  // A put of a message as large as the budget leaves it alone in the queue.
  ASSERT_TRUE(b->Put(b->NewMessage(t, std::string(4 * 64 * 1024 + 10, 'y'))).ok());
  // The new payload has 262,154 bytes, the whole budget, so all four older messages had to go.
  EXPECT_EQ(QueueLen(*b, "t"), 1);
  ASSERT_TRUE(b->Put(b->NewMessage(t, "small")).ok());
  EXPECT_EQ(QueueLen(*b, "t"), 1) << "the large one was dropped for the small one";
  // Forty messages came first and the large one was 41, so the small one is 42.
  EXPECT_EQ(DrainIDs(*b, t), (std::vector<int64_t>{42}));
  EXPECT_EQ(QueueLen(*b, "t"), 0);
  EXPECT_EQ(LogEntries(dir.sub("t")).size(), 42u) << "dropped messages stay in the log";
}

// ---------------------------------------------------------------------------
// Fan-out to subscribers

TEST_F(BrokerTest, PublishOffersEveryPutToEverySubscriber) {
  TopicPtr t = b->NewTopic("t");
  auto a = b->Subscribe(t, "a");
  auto c = b->Subscribe(t, "c");
  ASSERT_TRUE(b->Put(b->NewMessage(t, "p")).ok());
  // Each subscriber has a channel of its own, so one taking the message doesn't keep it from the
  // other.
  for (auto& ch : {a, c}) {
    auto got = ch->ReceiveFor(std::chrono::seconds(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, 1);
  }
  EXPECT_EQ(CounterValue(*b, "dropped"), 0);
}

TEST_F(BrokerTest, FullSubscriberChannelCostsAWarningAndADrop) {
  TopicPtr t = b->NewTopic("t");
  // Nobody reads from this channel during the test, so it fills up.
  auto ch = b->Subscribe(t, "slow");  // capacity BufferLength (256)
  LogCapture capture;
  // The first 256 fill the channel and the 257th finds no room. The put must succeed all the same:
  // a slow subscriber may lose messages but can't hold up or fail the publisher.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(b->Put(b->NewMessage(t, "p")).ok());
  EXPECT_TRUE(capture.Has(Level::Warning, "cannot publish message t#257 to slow"));
  EXPECT_TRUE(capture.Has(Level::Warning, "0/1 subscribers notified"));
  EXPECT_EQ(CounterValue(*b, "dropped"), 1);
  // The message that didn't fit is the one dropped; those already in the channel stay, in contrast
  // to the topic's queue, which drops its oldest.
  EXPECT_EQ(ch->Len(), 256);
  EXPECT_TRUE(b->Unsubscribe(t, "slow"));
  // The name was removed by the first call, so the second reports that there was nothing to
  // remove.
  EXPECT_FALSE(b->Unsubscribe(t, "slow"));
}

}  // namespace
}  // namespace vantor
