// The tool's offline consumer commands: a topic's consumers read from their
// files, and a reset under the log path's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "broker/ack_state.h"
#include "tests/http/process.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/ack_consumer.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTool = std::string(VANTOR_BIN_DIR) + "/vantor";

RunResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, "");
}

class ConsumersCLITest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(logs); }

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
    auto b = Open();
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("jobs");
    for (int i = 0; i < 10; ++i) {
      Message m = (*b)->NewMessage(t, "m" + std::to_string(i));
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
  std::string logs = dir / "logs";
};

TEST_F(ConsumersCLITest, ListsEveryConsumerWithItsFloorPendingAndLag) {
  Arrange();
  RunResult r = Tool({"consumers", logs, "jobs"});
  ASSERT_EQ(r.status, 0) << r.err;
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
    auto b = Open();
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("jobs");
    if (std::string(c.name) == "billing") {
      auto o = (*b)->Consumer(t, "billing");
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ((*o)->Committed(), c.next - 1);
    } else {
      auto w = (*b)->AckConsumer(t, "w");
      ASSERT_TRUE(w) << w.error().Text();
      EXPECT_TRUE((*w)->Pending().empty());
      auto got = (*w)->Fetch(1, 0s);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().Message.ID, c.next);
    }
  }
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
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  // A damaged state file is named, never passed over.
  std::ofstream(state, std::ios::binary | std::ios::trunc) << "vantor-acks 1\ngarbage";
  RunResult r = Tool({"consumers", logs, "jobs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("damaged consumer state " + state), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vantor::testing
