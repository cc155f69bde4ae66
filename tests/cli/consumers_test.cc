// The tool's offline consumer commands: a topic's consumers read from their
// files, and a reset under the log path's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/ack_state.h"
#include "broker/time_index.h"
#include "tests/http/process.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/ack_consumer.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// The path is fixed at build time, so the tests run the built executable as a child process and
// see just its exit status, stdout and stderr.
const std::string kTool = std::string(VANTOR_BIN_DIR) + "/vantor";

// Puts the executable's path before the arguments and runs it with empty stdin. The offline reset
// needs the log path's lock, so a broker from Open() must be gone before a reset that should
// succeed.
RunResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, "");
}

class ConsumersCLITest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(logs); }

  // Opens an in-process broker on the directory the tool works on. The broker holds the log path
  // until the returned pointer is destroyed, so callers keep it in a short scope.
  platform::Result<std::unique_ptr<Vantor>> Open() {
    return NewVantor({[&](Options& o) {
      o.LogPath = logs;
      return platform::Error();
    }});
  }

  // Ten messages stored at 1000 s + 10 s each, an offset consumer "billing"
  // committed at 4 and an acknowledging one "w" with 1 and 3 pending (2
  // acknowledged).
  void Arrange() {
    // A failed ASSERT here returns from Arrange only, not from the calling test. On return b is
    // destroyed, which frees the log path for the tool.
    auto b = Open();
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("jobs");
    for (int i = 0; i < 10; ++i) {
      Message m = (*b)->NewMessage(t, "m" + std::to_string(i));
      // Fixed times make resets by time predictable: ID 1 is at 1000 s, ID 4 at 1030 s and ID 10
      // at 1090 s.
      m.Created = Time::Unix(1000 + 10 * i, 0);
      ASSERT_TRUE((*b)->Put(m).ok());
    }
    auto billing = (*b)->Consumer(t, "billing");
    ASSERT_TRUE(billing);
    ASSERT_TRUE((*billing)->Commit(4).ok());
    auto w = (*b)->AckConsumer(t, "w");
    ASSERT_TRUE(w);
    auto got = (*w)->Fetch(3, 0s);
    ASSERT_TRUE(got && got->size() == 3);
    ASSERT_TRUE((*w)->Ack(2).ok());
  }

  platform::testing::ScratchDir dir;
  // Built from dir, so it must stay declared after it.
  std::string logs = dir / "logs";
};

TEST_F(ConsumersCLITest, ListsEveryConsumerWithItsFloorPendingAndLag) {
  Arrange();
  RunResult r = Tool({"consumers", logs, "jobs"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lag counts what is not yet acknowledged or committed. For billing that is messages 5 to 10, so
  // 6; for w it is the 2 pending plus the 7 not yet delivered (4 to 10), so 9.
  EXPECT_EQ(r.out,
            "CONSUMER\tKIND\tFLOOR\tNEXT\tPENDING\tLAG\n"
            "billing\toffset\t5\t5\t0\t6\n"
            "w\texplicit\t1\t4\t2\t9\n");
  RunResult j = Tool({"consumers", logs, "jobs", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find(R"({"name":"billing","kind":"offset","committed":4,"floor":5,"next":5,"pending":0)"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find(R"({"name":"w","kind":"explicit","floor":1,"next":4,"pending":2)"), std::string::npos)
      << j.out;
  // Read, not opened: the files are as they were.
  auto b = Open();
  ASSERT_TRUE(b);
  auto w = (*b)->AckConsumer((*b)->NewTopic("jobs"), "w");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Pending().size(), 2u);
}

TEST_F(ConsumersCLITest, ResetMovesEitherKindToAnIDOrATime) {
  Arrange();
  struct Case {
    const char* name;
    std::string to;
    int64_t next;
  };
  // The cases run in order on one log, each starting from the state the one before left. 00:17:05
  // is 1025 s, between message 3 (1020 s) and message 4 (1030 s), so 4; 01:17:00+01:00 is 1020 s
  // exactly, so 3.
  const Case cases[] = {
      {"w", "7", 7},
      {"billing", "2", 2},
      // The first message stored at or after the time.
      {"w", "1970-01-01T00:17:05Z", 4},
      {"billing", "1970-01-01T01:17:00+01:00", 3},
      {"w", "1970-01-01T00:00:00Z", 1},
      // After the last message's time: the one after the last.
      {"billing", "2030-01-01T00:00:00Z", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " to " + c.to);
    RunResult r = Tool({"consumer", "reset", logs, "jobs", c.name, "--to", c.to});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("jobs\t") + c.name + "\tnext " + std::to_string(c.next) + "\n");
    // Lives for one pass of the loop, so the lock is free again when the next case runs the tool.
    auto b = Open();
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("jobs");
    if (std::string(c.name) == "billing") {
      auto o = (*b)->Consumer(t, "billing");
      ASSERT_TRUE(o) << o.error().Text();
      // An offset consumer stores the last ID done, one below the next: next 11 means 10 is
      // committed.
      EXPECT_EQ((*o)->Committed(), c.next - 1);
    } else {
      auto w = (*b)->AckConsumer(t, "w");
      ASSERT_TRUE(w) << w.error().Text();
      EXPECT_TRUE((*w)->Pending().empty());
      // Shows that delivery really starts at the new ID. It also leaves that message pending,
      // which the next reset of w has to drop.
      auto got = (*w)->Fetch(1, 0s);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().Message.ID, c.next);
    }
  }
}

// Over many segments the reset reads only from the first segment that the
// segment-times file does not show to be wholly earlier than the time.
TEST_F(ConsumersCLITest, ResetToATimeReadsOnlyTheSegmentsItMust) {
  std::vector<int64_t> secs;
  // IDs 5, 14, 23 and 32 lie 500 s early (ID 5 at 540 s, not 1040 s), so times do not rise with
  // IDs and a plain binary search over messages could go wrong.
  for (int i = 0; i < 40; ++i) secs.push_back(1000 + 10 * i - (i % 9 == 4 ? 500 : 0));  // clock steps back
  {
    auto b = NewVantor({[&](Options& o) {
      o.LogPath = logs;
      o.SegmentSize = 400;  // several messages per segment, many segments
      return platform::Error();
    }});
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("jobs");
    for (int64_t sec : secs) {
      Message m = (*b)->NewMessage(t, "m");
      m.Created = Time::Unix(sec, 0);
      ASSERT_TRUE((*b)->Put(m).ok());
    }
    auto billing = (*b)->Consumer(t, "billing");
    ASSERT_TRUE(billing && (*billing)->Commit(1).ok());
    ASSERT_TRUE((*b)->FindTime(t, Time::Unix(0, 0)));  // writes the times file
  }
  const std::string file = logs + "/jobs/segment-times";
  // The reference answer by linear scan: the first ID from from_id on whose time is not before
  // sec, or 41 when none is. For 1035 it passes ID 5 at 540 s and gives 6.
  auto expected = [&](int64_t sec, int64_t from_id) {
    for (int64_t id = from_id; id <= static_cast<int64_t>(secs.size()); ++id) {
      if (secs[id - 1] >= sec) return id;
    }
    return static_cast<int64_t>(secs.size()) + 1;
  };
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto reset = [&](int64_t sec) {
    std::string to = Time::Unix(sec, 0).RFC3339();
    RunResult r = Tool({"consumer", "reset", logs, "jobs", "billing", "--to", to});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // 1390 is the last message's own time and gives 40; one second more gives 41.
  for (int64_t sec : {0, 1035, 1040, 1200, 1391, 1390, 5000}) {
    EXPECT_EQ(reset(sec), "jobs\tbilling\tnext " + std::to_string(expected(sec, 1)) + "\n") << sec;
  }
  // A file whose maxima all lie early sends the reset past every closed
  // segment: it did not read them.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto times = DecodeSegmentTimes(bytes);
  ASSERT_TRUE(times && times->size() >= 3) << (times ? "too few segments" : times.error().Text());
  for (SegmentTimes& s : *times) s.max = Time::Unix(0, 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << EncodeSegmentTimes(*times);
  // One past the last entry the file lists, so the scan for the expected answer starts behind all
  // listed segments. A reset that read everything would answer 6 instead.
  const int64_t last_first = static_cast<int64_t>(times->back().first_index + times->back().entries);
  EXPECT_EQ(reset(1035), "jobs\tbilling\tnext " + std::to_string(expected(1035, last_first)) + "\n");
}

TEST_F(ConsumersCLITest, RefusalsChangeNothing) {
  Arrange();
  const std::string state = logs + "/jobs/" + AckStateFileName("w");
  std::ifstream in(state, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* phrase;
  };
  // Status 64 marks a bad command line, 1 a well-formed request the data refuses. ID 12 is past
  // the end because, with ten messages, 11 is the highest position a consumer can take.
  const Case cases[] = {
      {"no --to", {"consumer", "reset", logs, "jobs", "w"}, 64, "--to"},
      {"neither ID nor time", {"consumer", "reset", logs, "jobs", "w", "--to", "soon"}, 64, "RFC 3339"},
      {"a date that does not exist",
       {"consumer", "reset", logs, "jobs", "w", "--to", "2026-02-29T00:00:00Z"},
       64,
       "does not exist"},
      {"ID 0", {"consumer", "reset", logs, "jobs", "w", "--to", "0"}, 64, "1 or above"},
      {"past the end", {"consumer", "reset", logs, "jobs", "w", "--to", "12"}, 1, "past the end"},
      {"no such consumer", {"consumer", "reset", logs, "jobs", "nobody", "--to", "1"}, 1, "no such consumer"},
      {"no such topic", {"consumers", logs, "nope"}, 1, "nope"},
  };
  for (const Case& c : cases) {
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.what << ": " << r.err;
  }
  {
    // While a broker holds the log path, a reset is refused.
    auto b = Open();
    ASSERT_TRUE(b);
    RunResult r = Tool({"consumer", "reset", logs, "jobs", "w", "--to", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor: consumer: log path " + logs + " is in use by another broker\n");
  }
  std::ifstream again(state, std::ios::binary);
  // Compares raw bytes, so even a rewrite with other contents but the same meaning would show.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  // A damaged state file is named, never passed over.
  std::ofstream(state, std::ios::binary | std::ios::trunc) << "vantor-acks 1\ngarbage";
  // Comes last because the damage destroys the state the comparison above relies on.
  RunResult r = Tool({"consumers", logs, "jobs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("damaged consumer state " + state), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vantor::testing
