// Construction over a topic log whose last entry was torn by a kill: the
// broker cuts the tear, says so in one warning line and counts it; any other
// damage still fails construction as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "broker/broker.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::log::Level;
using testing::AppendEntry;
using testing::At;
using testing::LogCapture;
using testing::Record;
using testing::TempDir;
using testing::WithMetrics;

double Repairs(platform::metrics::Registry& registry) {
  for (const auto& f : registry.Gather()) {
    if (f.name == "vantor_log_repairs") return f.series.empty() ? 0 : f.series[0].value;
  }
  ADD_FAILURE() << "no vantor_log_repairs";
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BrokerRepair : public ::testing::Test {
 protected:
  std::string Segment() const { return dir.sub("t") + "/00000000000000000001"; }
  // Entries 1 and 2 of topic t, whole, followed by `tail`.
  void WriteLog(const std::string& tail) {
    std::filesystem::create_directories(dir.sub("t"));
    whole.clear();
    AppendEntry(whole, Record(1, "t", "first"));
    AppendEntry(whole, Record(2, "t", "second"));
    std::ofstream(Segment(), std::ios::binary) << whole << tail;
  }
  TempDir dir;
  std::string whole;
  platform::metrics::Registry registry;
};

TEST_F(BrokerRepair, TornLastEntryIsCutWarnedAndCounted) {
  // The record of message 3 with a payload long enough for a two-byte
  // length prefix, torn at several points.
  const std::string third = Record(3, "t", std::string(300, 'x'));
  std::string entry;
  AppendEntry(entry, third);
  ASSERT_EQ(static_cast<uint8_t>(entry[0]) & 0x80, 0x80) << "two-byte prefix expected";
  struct Case {
    const char* name;
    size_t keep;  // bytes of the entry that reached the file
  };
  const Case cases[] = {
      {"first prefix byte only", 1},
      {"prefix, no data", 2},
      {"a few bytes of data", 7},
      {"all but the last byte", entry.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.sub("t"));
    WriteLog(entry.substr(0, c.keep));
    platform::metrics::Registry reg;
    LogCapture logs;
    auto b = NewVantor({At(dir.path()), WithMetrics()}, {.Registry = &reg});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(ReadFile(Segment()), whole);
    EXPECT_EQ(Repairs(reg), 1);
    EXPECT_EQ(logs.Count(Level::Warning), 1);
    std::string want = "cut a torn tail off log " + dir.sub("t") + ": segment file " + Segment() +
                       ", offset " + std::to_string(whole.size()) + ", " + std::to_string(c.keep) +
                       " bytes cut";
    EXPECT_TRUE(logs.Has(Level::Warning, want)) << want;

    TopicPtr t = (*b)->NewTopic("t");
    EXPECT_EQ(t->Sequence.load(), 2);
    EXPECT_EQ((*b)->Get(t)->ID, 1);
    EXPECT_EQ((*b)->Get(t)->ID, 2);
    // Numbering goes on from the last whole entry.
    ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "third")).ok());
  }
}

TEST_F(BrokerRepair, SoundLogsAreNotTouched) {
  WriteLog("");
  LogCapture logs;
  auto b = NewVantor({At(dir.path()), WithMetrics()}, {.Registry = &registry});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(Repairs(registry), 0);
  EXPECT_EQ(logs.Count(Level::Warning), 0);
  EXPECT_EQ(ReadFile(Segment()), whole);
}

TEST_F(BrokerRepair, DamageStillFailsConstruction) {
  std::string one, two;
  AppendEntry(one, Record(1, "t", "first"));
  AppendEntry(two, Record(2, "t", "second"));
  const std::string third = Record(3, "t", "third");
  std::string overlong;  // a length claiming five bytes more than follow
  AppendEntry(overlong, third + "12345");
  overlong.resize(overlong.size() - 5);
  std::string foreign;  // a whole entry holding the record of message 9
  AppendEntry(foreign, Record(9, "t", "nine"));
  std::string torn3;
  AppendEntry(torn3, third);
  torn3.resize(4);
  std::string torn7;  // past the ID of a record of message 7, where 3 is due
  AppendEntry(torn7, Record(7, "t", std::string(300, 'x')));
  torn7.resize(30);

  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"partial data holds a whole record", one + two + overlong},
      {"entry before holds another ID", one + foreign + torn3},
      {"partial data is not a record", one + two + std::string("\x09garbage", 8)},
      {"partial data holds another ID", one + two + torn7},
      {"flipped length swallows later entries", one + std::string("\x7f", 1) + two.substr(1) + two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.sub("t"));
    std::filesystem::create_directories(dir.sub("t"));
    std::ofstream(Segment(), std::ios::binary) << c.file;
    platform::metrics::Registry reg;
    auto b = NewVantor({At(dir.path()), WithMetrics()}, {.Registry = &reg});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "error reading logs: error opening log t: log corrupt");
    EXPECT_TRUE(b.error().Is(seglog::ErrCorrupt));
    EXPECT_EQ(ReadFile(Segment()), c.file) << "damage is never cut";
  }
}

// Bytes this process has read through read calls so far (all its threads).
int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST_F(BrokerRepair, ZeroBytesWhereAnEntryBeginsAreRefusedAtOnce) {
  if (BytesReadByProcess() < 0) GTEST_SKIP() << "no read accounting in /proc/self/io";
  const int64_t k15GiB = int64_t{15} << 30;
  struct Case {
    const char* name;
    std::function<void()> make;
    int64_t offset;  // where the zeros begin
  };
  const Case cases[] = {
      // What a segment made by ftruncate, or a file system that lost its
      // data blocks, reads as: zeros throughout.
      {"sparse 15 GiB segment",
       [&] {
         std::filesystem::create_directories(dir.sub("t"));
         std::ofstream(Segment(), std::ios::binary).close();
         ASSERT_EQ(::truncate(Segment().c_str(), k15GiB), 0);
       },
       0},
      {"records, then a sparse extension to 15 GiB",
       [&] {
         WriteLog("");
         ASSERT_EQ(::truncate(Segment().c_str(), k15GiB), 0);
       },
       -1},
      {"records, then a few zero bytes", [&] { WriteLog(std::string(3, '\0')); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.sub("t"));
    c.make();
    ASSERT_FALSE(HasFatalFailure());
    const int64_t offset = c.offset >= 0 ? c.offset : static_cast<int64_t>(whole.size());
    const auto size = std::filesystem::file_size(Segment());
    const int64_t before = BytesReadByProcess();
    platform::metrics::Registry reg;
    auto b = NewVantor({At(dir.path()), WithMetrics()}, {.Registry = &reg});
    // The segment's first piece is read, not its 15 GiB of zeros.
    EXPECT_LT(BytesReadByProcess() - before, int64_t{64} << 20);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(seglog::ErrCorrupt));
    EXPECT_EQ(b.error().Text(), "error reading logs: error opening log t: segment file " + Segment() +
                                    ": zero bytes at offset " + std::to_string(offset) +
                                    ", where an entry begins (a zero-filled or sparse file?): log corrupt");
    EXPECT_EQ(std::filesystem::file_size(Segment()), size) << "damage is never cut";
  }
}

TEST_F(BrokerRepair, ZeroFilledTopicIsLeftOutWhenAsked) {
  std::filesystem::create_directories(dir.sub("t"));
  std::ofstream(Segment(), std::ios::binary).close();
  ASSERT_EQ(::truncate(Segment().c_str(), int64_t{15} << 30), 0);
  auto skip = [](Options& o) {
    o.SkipDamagedTopics = true;
    return Error();
  };
  LogCapture logs;
  auto b = NewVantor({At(dir.path()), WithMetrics(), skip}, {.Registry = &registry});
  ASSERT_TRUE(b) << b.error().Text();
  auto damaged = (*b)->DamagedTopics();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].Name, "t");
  EXPECT_TRUE(damaged[0].Error.Is(seglog::ErrCorrupt));
  EXPECT_FALSE((*b)->Put((*b)->NewMessage((*b)->NewTopic("t"), "x")).ok()) << "no put until repaired";
  EXPECT_TRUE((*b)->Put((*b)->NewMessage((*b)->NewTopic("u"), "x")).ok());
}

}  // namespace
}  // namespace vantor
