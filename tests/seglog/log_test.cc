// Opening, appending, rolling over and reading a log on a real directory.
#include "seglog/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

using platform::Error;
using platform::fs::FaultFileSystem;
using platform::fs::Op;
using testing::DataFor;
using testing::Entries;
using testing::Files;
using testing::ReadRaw;
using testing::ScratchDir;
using testing::WriteRaw;

std::string Name(uint64_t i) { return segmentName(i); }

std::unique_ptr<Log> MustOpen(const std::string& path, const Config& config = Config{}) {
  auto log = Open(path, config);
  EXPECT_TRUE(log) << path << ": " << log.error().Text();
  return log ? std::move(*log) : nullptr;
}

uint64_t First(Log& log) { return *log.FirstIndex(); }
uint64_t Last(Log& log) { return *log.LastIndex(); }

// Every entry of the log, read through Read.
std::vector<std::string> ReadAll(Log& log) {
  std::vector<std::string> out;
  uint64_t last = Last(log);
  for (uint64_t i = First(log); i != 0 && i <= last; ++i) {
    auto data = log.Read(i);
    EXPECT_TRUE(data) << i << ": " << data.error().Text();
    out.push_back(data ? *data : "<error>");
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(LogTest, OpenOfMissingPathCreatesDirectoryAndFirstSegment) {
  mode_t old = ::umask(022);
  std::string path = dir.Sub("a/b/topic");
  auto log = MustOpen(path);
  ::umask(old);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Path(), path);
  EXPECT_EQ(Files(path), (std::map<std::string, std::string>{{Name(1), ""}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(dir.Sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((path + "/" + Name(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(First(*log), 0u);
  EXPECT_EQ(Last(*log), 0u);
  for (uint64_t i : {0, 1}) EXPECT_EQ(log->Read(i).error(), ErrNotFound) << i;
  EXPECT_EQ(log->Write(2, "x"), ErrOutOfOrder);
  EXPECT_TRUE(log->Write(1, "x").ok());
}

TEST_F(LogTest, PathIsMadeAbsoluteAndClean) {
  std::filesystem::create_directories(dir.Sub("a/c"));
  auto log = MustOpen(dir.path() + "//a/./b/../c/");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Path(), dir.Sub("a/c"));

  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string here = std::filesystem::current_path();
  auto rel = Open("rel/../rel2");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ((*rel)->Path(), here + "/rel2");
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("rel2/" + Name(1))));
}

TEST_F(LogTest, InMemoryPathIsRefusedButOnlyExactly) {
  auto mem = Open(":memory:");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().Text(), "in-memory log not supported");
  auto sub = Open(dir.Sub(":memory:"));
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.Sub(":memory:/" + Name(1))));
}

TEST_F(LogTest, OpenFailsWhenPathIsAFile) {
  WriteRaw(dir.Sub("file"), "x");
  auto log = Open(dir.Sub("file"));
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().Text().find(dir.Sub("file")), std::string::npos) << log.error().Text();
  EXPECT_EQ(ReadRaw(dir.Sub("file")), "x");
}

TEST_F(LogTest, EntriesThatAreNotSegmentsAreLeftAlone) {
  std::string path = dir.Sub("log");
  std::filesystem::create_directories(path + "/" + Name(5));  // a directory with a segment's name
  WriteRaw(path + "/notes.txt", "hello");
  WriteRaw(path + "/00000000000000000000", "zero");
  WriteRaw(path + "/0000000000000000001", "short");
  auto log = MustOpen(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(Last(*log), 0u);
  EXPECT_TRUE(log->Write(1, "one").ok());
  std::map<std::string, std::string> want = {{Name(1), Entries({"one"})},
                                             {"notes.txt", "hello"},
                                             {"00000000000000000000", "zero"},
                                             {"0000000000000000001", "short"}};
  EXPECT_EQ(Files(path), want);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/" + Name(5)));
}

TEST_F(LogTest, BoundsComeFromTheSegmentsOnDisk) {
  std::vector<std::string> five_hundred;
  for (uint64_t i = 1; i <= 500; ++i) five_hundred.push_back(DataFor(i, 10));
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    uint64_t first, last;
  } cases[] = {
      {"one segment of three", {{Name(1), Entries({"a", "b", "c"})}}, 1, 3},
      {"full segment and empty successor", {{Name(1), Entries(five_hundred)}, {Name(501), ""}}, 1, 500},
      {"only an empty segment", {{Name(5), ""}}, 5, 4},
      {"two segments", {{Name(3), Entries({"a", "b"})}, {Name(5), Entries({"c"})}}, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    for (const auto& [name, bytes] : c.files) WriteRaw(d.Sub(name), bytes);
    auto log = MustOpen(d.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(First(*log), c.first);
    EXPECT_EQ(Last(*log), c.last);
  }
}

TEST_F(LogTest, EmptySegmentFromRecoveryFixesTheNextIndex) {
  WriteRaw(dir.Sub(Name(5)), "");
  auto log = MustOpen(dir.path());
  ASSERT_TRUE(log);
  for (uint64_t i : {0, 1, 4, 5, 6}) EXPECT_EQ(log->Read(i).error(), ErrNotFound) << i;
  EXPECT_EQ(log->Write(1, "x"), ErrOutOfOrder);
  EXPECT_TRUE(log->Write(5, "five").ok());
  EXPECT_EQ(First(*log), 5u);
  EXPECT_EQ(*log->Read(5), "five");
}

// Recovery of unfinished switch-overs: the files before, the files after (or
// an error with the directory unchanged) and the resulting bounds.
TEST_F(LogTest, StartAndEndFilesAreResolvedOnOpen) {
  const std::string kS = ".START", kE = ".END";
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;  // empty: Open fails with ErrCorrupt, nothing changes
    uint64_t first = 0, last = 0;
  } cases[] = {
      {"start drops every earlier segment",
       {{Name(1), Entries({"1", "2", "3"})},
        {Name(4), Entries({"4", "5", "6"})},
        {Name(7) + kS, Entries({"7"})}},
       {{Name(7), Entries({"7"})}},
       7,
       7},
      {"start first keeps later segments",
       {{Name(3) + kS, Entries({"3", "4"})}, {Name(5), Entries({"5"})}},
       {{Name(3), Entries({"3", "4"})}, {Name(5), Entries({"5"})}},
       3,
       5},
      {"start replaces a plain file of its own index",
       {{Name(1), Entries({"1"})}, {Name(2), Entries({"old"})}, {Name(2) + kS, Entries({"new"})}},
       {{Name(2), Entries({"new"})}},
       2,
       2},
      {"end drops later segments and replaces its namesake",
       {{Name(1), Entries({"1", "2", "3"})},
        {Name(4), Entries({"old"})},
        {Name(4) + kE, Entries({"4", "5", "6", "7", "8"})},
        {Name(9), Entries({"9"})}},
       {{Name(1), Entries({"1", "2", "3"})}, {Name(4), Entries({"4", "5", "6", "7", "8"})}},
       1,
       8},
      {"end without a namesake",
       {{Name(1), Entries({"1"})}, {Name(2) + kE, Entries({"2"})}},
       {{Name(1), Entries({"1"})}, {Name(2), Entries({"2"})}},
       1,
       2},
      {"lone end file", {{Name(6) + kE, Entries({"6"})}}, {{Name(6), Entries({"6"})}}, 6, 6},
      {"the later of two starts wins",
       {{Name(1), Entries({"1", "2"})},
        {Name(3) + kS, Entries({"3", "4"})},
        {Name(5) + kS, Entries({"5"})},
        {Name(6), Entries({"6"})}},
       {{Name(5), Entries({"5"})}, {Name(6), Entries({"6"})}},
       5,
       6},
      {"the earlier of two ends wins",
       {{Name(1), Entries({"1"})},
        {Name(2) + kE, Entries({"2", "3"})},
        {Name(3) + kE, Entries({"3"})},
        {Name(4), Entries({"4"})}},
       {{Name(1), Entries({"1"})}, {Name(2), Entries({"2", "3"})}},
       1,
       3},
      {"start and end together",
       {{Name(1), Entries({"1"})}, {Name(2) + kS, Entries({"2"})}, {Name(3) + kE, Entries({"3"})}},
       {}},
      {"end before start",
       {{Name(1) + kE, Entries({"1"})}, {Name(2) + kS, Entries({"2"})}, {Name(3), Entries({"3"})}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    for (const auto& [name, bytes] : c.before) WriteRaw(d.Sub(name), bytes);
    auto log = Open(d.path());
    if (c.after.empty()) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error(), ErrCorrupt);
      EXPECT_EQ(Files(d.path()), c.before);
      continue;
    }
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(Files(d.path()), c.after);
    EXPECT_EQ(First(**log), c.first);
    EXPECT_EQ(Last(**log), c.last);
    // Every entry reads back with the data its index names.
    for (uint64_t i = c.first; i <= c.last; ++i) {
      auto data = (*log)->Read(i);
      ASSERT_TRUE(data) << i << ": " << data.error().Text();
      if (*data != "old" && *data != "new") {
        EXPECT_EQ(*data, std::to_string(i));
      }
    }
  }
}

TEST_F(LogTest, DamageFailsOpenOnlyInTheLastSegment) {
  std::string good = Entries({"a", "b"});
  std::string torn = good +
                     "\x05"
                     "ab";  // the final entry was cut short
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool opens;
  } cases[] = {
      {"torn tail of the last segment", {{Name(1), torn}}, false},
      {"dangling continuation byte", {{Name(1), good + "\x80"}}, false},
      {"torn tail of an older segment", {{Name(1), torn}, {Name(3), good}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    for (const auto& [name, bytes] : c.files) WriteRaw(d.Sub(name), bytes);
    auto log = Open(d.path());
    if (!c.opens) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error(), ErrCorrupt);
      EXPECT_EQ(log.error().Text(), "log corrupt");
      continue;
    }
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(*(*log)->Read(4), "b");
    EXPECT_EQ((*log)->Read(1).error(), ErrCorrupt);
  }
}

TEST_F(LogTest, TheIndexSpaceEndsAtTheLargestIndex) {
  {
    ScratchDir d;
    WriteRaw(d.Sub(Name(UINT64_MAX)), Entries({"a", "b"}));
    auto log = Open(d.path());
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), ErrCorrupt);
  }
  // One entry at the largest index is fine, but nothing can follow it.
  WriteRaw(dir.Sub(Name(UINT64_MAX)), Entries({"a"}));
  auto log = MustOpen(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(Last(*log), UINT64_MAX);
  EXPECT_EQ(*log->Read(UINT64_MAX), "a");
  EXPECT_EQ(log->Write(0, "x"), ErrOutOfOrder);
  EXPECT_EQ(log->Write(1, "x"), ErrOutOfOrder);
  log.reset();

  // An entry at the largest index that fills its segment has no next
  // segment to roll over into; it is written once and stays last.
  ScratchDir d;
  WriteRaw(d.Sub(Name(UINT64_MAX - 1)), Entries({"a"}));
  log = MustOpen(d.path(), Config{.segment_size = 8});
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write(UINT64_MAX, "0123456789").ok());
  EXPECT_EQ(Files(d.path()),
            (std::map<std::string, std::string>{{Name(UINT64_MAX - 1), Entries({"a", "0123456789"})}}));
  EXPECT_EQ(*log->Read(UINT64_MAX), "0123456789");
  EXPECT_EQ(log->Write(0, "x"), ErrOutOfOrder);
  log.reset();
  log = MustOpen(d.path(), Config{.segment_size = 8});
  EXPECT_EQ(Last(*log), UINT64_MAX);
}

TEST_F(LogTest, WriteAcceptsOnlyTheNextIndex) {
  auto log = MustOpen(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write(1, "one").ok());
  for (uint64_t bad : {uint64_t{1}, uint64_t{3}, uint64_t{0}, UINT64_MAX}) {
    EXPECT_EQ(log->Write(bad, "bad"), ErrOutOfOrder) << bad;
    EXPECT_EQ(log->Write(bad, "bad").Text(), "out of order");
  }
  EXPECT_EQ(Last(*log), 1u);
  EXPECT_EQ(ReadRaw(dir.Sub(Name(1))), Entries({"one"}));
  ASSERT_TRUE(log->Write(2, "two").ok());
  EXPECT_EQ(ReadAll(*log), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogTest, EmptyDataIsStoredAsOneZeroByte) {
  auto log = MustOpen(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write(1, "").ok());
  EXPECT_EQ(ReadRaw(dir.Sub(Name(1))), std::string(1, '\0'));
  auto data = log->Read(1);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "");
  log.reset();
  log = MustOpen(dir.path());
  EXPECT_EQ(Last(*log), 1u);
  EXPECT_EQ(*log->Read(1), "");
}

TEST_F(LogTest, ReadReturnsACopyOfTheEntry) {
  auto log = MustOpen(dir.path());
  ASSERT_TRUE(log->Write(1, "payload").ok());
  std::string got = *log->Read(1);
  got[0] = 'X';
  EXPECT_EQ(*log->Read(1), "payload");
  EXPECT_EQ(*log->Read(1), "payload");
}

// The segment size is small so that a handful of entries roll over. Each
// entry of 9 data bytes takes 10 bytes in the file.
TEST_F(LogTest, EntryReachingTheSegmentSizeClosesTheSegment) {
  struct Case {
    const char* what;
    int64_t size;
    std::vector<size_t> lens;                  // data lengths written as 1, 2, ...
    std::map<std::string, std::string> files;  // the directory afterwards
  } cases[] = {
      {"exactly the size",
       30,
       {9, 9, 9, 9},
       {{Name(1), Entries({DataFor(1, 9), DataFor(2, 9), DataFor(3, 9)})},
        {Name(4), Entries({DataFor(4, 9)})}}},
      {"one byte short stays open",
       31,
       {9, 9, 9},
       {{Name(1), Entries({DataFor(1, 9), DataFor(2, 9), DataFor(3, 9)})}}},
      {"entry larger than the size",
       30,
       {5, 100, 5},
       {{Name(1), Entries({DataFor(1, 5), DataFor(2, 100)})}, {Name(3), Entries({DataFor(3, 5)})}}},
      {"first entry alone exceeds the size", 8, {9}, {{Name(1), Entries({DataFor(1, 9)})}, {Name(2), ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    auto log = MustOpen(d.path(), Config{.segment_size = c.size});
    ASSERT_TRUE(log);
    for (size_t i = 0; i < c.lens.size(); ++i)
      ASSERT_TRUE(log->Write(i + 1, DataFor(i + 1, c.lens[i])).ok()) << i;
    EXPECT_EQ(Files(d.path()), c.files);
    for (size_t i = 0; i < c.lens.size(); ++i) EXPECT_EQ(*log->Read(i + 1), DataFor(i + 1, c.lens[i]));
    log.reset();
    log = MustOpen(d.path(), Config{.segment_size = c.size});
    EXPECT_EQ(First(*log), 1u);
    EXPECT_EQ(Last(*log), c.lens.size());
  }
}

TEST_F(LogTest, RolloverLeavesAnEmptySegmentForTheNextIndex) {
  auto log = MustOpen(dir.path(), Config{.segment_size = 20});
  ASSERT_TRUE(log->Write(1, DataFor(1, 9)).ok());
  ASSERT_TRUE(log->Write(2, DataFor(2, 9)).ok());
  EXPECT_EQ(Files(dir.path()), (std::map<std::string, std::string>{
                                   {Name(1), Entries({DataFor(1, 9), DataFor(2, 9)})}, {Name(3), ""}}));
  log.reset();
  log = MustOpen(dir.path(), Config{.segment_size = 20});
  EXPECT_EQ(Last(*log), 2u);
  EXPECT_EQ(log->Write(2, "x"), ErrOutOfOrder);
  EXPECT_TRUE(log->Write(3, "x").ok());
}

TEST_F(LogTest, OversizedLastSegmentFromDiskIsClosedBeforeTheNextEntry) {
  WriteRaw(dir.Sub(Name(1)), Entries({DataFor(1, 20), DataFor(2, 20)}));  // 42 bytes
  auto log = MustOpen(dir.path(), Config{.segment_size = 30});
  ASSERT_TRUE(log);
  EXPECT_EQ(Last(*log), 2u);
  ASSERT_TRUE(log->Write(3, "three").ok());
  EXPECT_EQ(Files(dir.path()), (std::map<std::string, std::string>{
                                   {Name(1), Entries({DataFor(1, 20), DataFor(2, 20)})},
                                   {Name(3), Entries({"three"})},
                               }));
  EXPECT_EQ(ReadAll(*log), (std::vector<std::string>{DataFor(1, 20), DataFor(2, 20), "three"}));
}

TEST_F(LogTest, ReopeningGivesTheSameBoundsAndEntries) {
  std::mt19937_64 rng(12345);
  for (int64_t size : {1, 64, 300, 4096}) {
    SCOPED_TRACE(size);
    ScratchDir d;
    std::vector<std::string> written;
    auto log = MustOpen(d.path(), Config{.segment_size = size});
    ASSERT_TRUE(log);
    for (int round = 0; round < 3; ++round) {
      // A few entries around the one- and two-byte prefix boundary, then
      // reopen and carry on.
      for (int k = 0; k < 120; ++k) {
        size_t len = std::uniform_int_distribution<size_t>(0, 200)(rng);
        if (k % 17 == 0) len = 127 + k % 3;
        written.push_back(DataFor(written.size() + 1, len));
        ASSERT_TRUE(log->Write(written.size(), written.back()).ok());
      }
      EXPECT_EQ(ReadAll(*log), written);
      log.reset();
      log = MustOpen(d.path(), Config{.segment_size = size});
      ASSERT_TRUE(log);
      EXPECT_EQ(First(*log), 1u);
      EXPECT_EQ(Last(*log), written.size());
      EXPECT_EQ(ReadAll(*log), written);
    }
    // Each segment is named after its first entry, and the names chain up.
    std::map<std::string, std::string> files = Files(d.path());
    uint64_t next = 1;
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(name, Name(next));
      std::string_view rest = bytes;
      while (!rest.empty()) {
        auto n = loadNextBinaryEntry(rest);
        ASSERT_TRUE(n);
        rest.remove_prefix(static_cast<size_t>(*n));
        ++next;
      }
    }
    EXPECT_EQ(next, written.size() + 1);
  }
}

// Reads of older segments, counted as file reads through the file layer.
class CacheTest : public ::testing::Test {
 protected:
  // Segments 1, 4, 7 and 10 (three entries each) and the last, empty
  // segment 13.
  void SetUp() override {
    for (uint64_t first : {1, 4, 7, 10}) {
      WriteRaw(dir.Sub(Name(first)),
               Entries({std::to_string(first), std::to_string(first + 1), std::to_string(first + 2)}));
    }
    WriteRaw(dir.Sub(Name(13)), "");
    auto log = Open(dir.path(), Config{.fs = &counting});
    ASSERT_TRUE(log) << log.error().Text();
    this->log = std::move(*log);
    opened = counting.Count(Op::OpenRegular);
  }
  // File reads since Open, after reading `indexes` in order (each checked).
  int ReadsFor(std::initializer_list<uint64_t> indexes) {
    for (uint64_t i : indexes) {
      auto data = log->Read(i);
      EXPECT_TRUE(data) << i;
      if (data) {
        EXPECT_EQ(*data, std::to_string(i));
      }
    }
    return counting.Count(Op::OpenRegular) - opened;
  }

  ScratchDir dir;
  FaultFileSystem counting;
  std::unique_ptr<Log> log;
  int opened = 0;
};

TEST_F(CacheTest, OpenReadsOnlyTheLastSegment) { EXPECT_EQ(opened, 1); }

TEST_F(CacheTest, SequentialPassReadsEachFileOnce) {
  EXPECT_EQ(ReadsFor({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 4);
}

TEST_F(CacheTest, TwoSegmentsAlternatingStayCached) { EXPECT_EQ(ReadsFor({1, 4, 1, 4, 2, 5, 3, 6}), 2); }

TEST_F(CacheTest, ThirdSegmentEvictsTheLeastRecentlyUsed) {
  EXPECT_EQ(ReadsFor({1, 4, 7}), 3);
  EXPECT_EQ(ReadsFor({4, 7}), 3);  // still cached
  EXPECT_EQ(ReadsFor({1}), 4);     // evicted, read again
  EXPECT_EQ(ReadsFor({7}), 4);     // 1 pushed out 4, not 7
  EXPECT_EQ(ReadsFor({4}), 5);
}

TEST_F(CacheTest, DamagedOlderSegmentIsReadAgainNextTime) {
  WriteRaw(dir.Sub(Name(4)), Entries({"4", "5"}) + "\x09");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(log->Read(5).error(), ErrCorrupt);
    EXPECT_EQ(counting.Count(Op::OpenRegular) - opened, attempt);
  }
  WriteRaw(dir.Sub(Name(4)), Entries({"4", "5", "6"}));
  EXPECT_EQ(ReadsFor({5}), 3);
}

TEST_F(CacheTest, MissingOlderSegmentFileGivesTheFileSystemError) {
  std::filesystem::remove(dir.Sub(Name(7)));
  auto data = log->Read(8);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Errno(), ENOENT) << data.error().Text();
  EXPECT_EQ(ReadsFor({1, 12}), 3);  // other segments are unaffected
}

TEST(LogCache, JustClosedSegmentIsReadFromMemory) {
  ScratchDir dir;
  FaultFileSystem counting;
  auto log = Open(dir.path(), Config{.segment_size = 20, .fs = &counting});
  ASSERT_TRUE(log);
  for (uint64_t i = 1; i <= 6; ++i) ASSERT_TRUE((*log)->Write(i, DataFor(i, 9)).ok());  // segments 1, 3, 5, 7
  int before = counting.Count(Op::OpenRegular);
  // Segments 3 and 5 were cached by their rollovers, 1 was pushed out by 5.
  for (uint64_t i : {6, 5, 4, 3}) EXPECT_EQ(*(*log)->Read(i), DataFor(i, 9));
  EXPECT_EQ(counting.Count(Op::OpenRegular) - before, 0);
  for (uint64_t i : {2, 1}) EXPECT_EQ(*(*log)->Read(i), DataFor(i, 9));
  EXPECT_EQ(counting.Count(Op::OpenRegular) - before, 1);
}

TEST(LogGaps, IndexBeyondASegmentsEntriesIsCorrupt) {
  ScratchDir dir;
  WriteRaw(dir.Sub(Name(1)), Entries({"1", "2", "3"}));
  WriteRaw(dir.Sub(Name(10)), Entries({"10", "11"}));
  auto log = Open(dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(*(*log)->Read(3), "3");
  for (uint64_t i : {4, 9}) EXPECT_EQ((*log)->Read(i).error(), ErrCorrupt) << i;
  EXPECT_EQ(*(*log)->Read(11), "11");
  EXPECT_EQ(*(*log)->Read(2), "2");
}

TEST(LogGaps, OverlappingSegmentsGiveTheLaterSegmentsEntriesWhateverIsCached) {
  ScratchDir dir;
  // Segment 1 holds five entries, but segment 3 begins at index 3: entries
  // 3 and 4 are segment 3's, whichever segment a read cached last.
  WriteRaw(dir.Sub(Name(1)), Entries({"1", "2", "x3", "x4", "x5"}));
  WriteRaw(dir.Sub(Name(3)), Entries({"3", "4"}));
  WriteRaw(dir.Sub(Name(5)), Entries({"5"}));
  auto log = Open(dir.path());
  ASSERT_TRUE(log);
  for (uint64_t i : {2, 4, 1, 3, 2, 3}) EXPECT_EQ(*(*log)->Read(i), std::to_string(i)) << i;
  EntryRun run;
  ASSERT_TRUE((*log)->ReadRange(1, 5, SIZE_MAX, &run).ok());
  ASSERT_EQ(run.size(), 5u);
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(run[k], std::to_string(k + 1));
}

// Recent entries are read from the tail through its finer index: they must
// read back exactly while appends grow it, trims drop its front, failed
// writes take it back and rollovers begin it anew, for entries of a byte
// and entries of many kilobytes alike.
TEST(LogTail, RecentEntriesReadBackThroughAppendsTrimsFailuresAndRollovers) {
  ScratchDir dir;
  FaultFileSystem faulty;
  const Config config{.segment_size = 600 << 10, .fs = &faulty};
  auto opened = Open(dir.path(), config);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::unique_ptr<Log> log = std::move(*opened);
  std::mt19937_64 rng(99);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  std::vector<std::string> written;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> batch(pick(1, 30));
    for (std::string& data : batch) {
      size_t kind = pick(0, 9), len = kind < 6 ? pick(0, 300) : kind < 9 ? pick(1, 3) : pick(3000, 70000);
      data = DataFor(written.size() + 1 + (&data - batch.data()), len);
    }
    // Every tenth batch fails: its flush, or its write half way.
    bool fail = round % 10 == 9;
    if (fail && round % 20 == 9) faulty.FailNth(Op::DataSync, 1);
    if (fail && round % 20 == 19) faulty.ShortWrite(1, 7);
    std::vector<std::string_view> views(batch.begin(), batch.end());
    size_t appended = 0;
    Error err = log->WriteBatch(written.size() + 1, views, &appended);
    faulty.Reset();
    EXPECT_EQ(err.ok(), appended == batch.size()) << round << ": " << err.Text();
    ASSERT_FALSE(log->Unusable()) << round;
    written.insert(written.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(appended));
    if (!err.ok() && appended < batch.size()) {
      // What failed is gone; the next write takes its index.
      EXPECT_EQ(Last(*log), written.size()) << round;
    }
    ASSERT_EQ(Last(*log), written.size());
    // The newest entries one by one and as a run, and one older entry.
    const uint64_t from = written.size() > 60 ? written.size() - 59 : 1;
    for (uint64_t i = from; i <= written.size(); ++i) {
      auto data = log->Read(i);
      ASSERT_TRUE(data) << round << " entry " << i << ": " << data.error().Text();
      ASSERT_EQ(*data, written[i - 1]) << round << " entry " << i;
    }
    EntryRun run;
    ASSERT_TRUE(log->ReadRange(from, 60, SIZE_MAX, &run).ok()) << round;
    ASSERT_EQ(run.size(), written.size() - from + 1) << round;
    for (size_t k = 0; k < run.size(); ++k) ASSERT_EQ(run[k], written[from - 1 + k]) << round;
    uint64_t older = pick(1, written.size());
    EXPECT_EQ(*log->Read(older), written[older - 1]) << round << " entry " << older;
  }
  log.reset();
  auto again = Open(dir.path(), config);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ReadAll(**again), written);
}

// ReadRange gives what Read gives, entry for entry, wherever a run starts
// and ends: across segments, in the last segment's tail and before it, for
// entries larger than one read, and cut short by the byte budget.
class ReadRangeTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSegment = 512 << 10;  // the last one outgrows the tail

  void SetUp() override {
    auto log = Open(dir.path(), Config{.segment_size = kSegment});
    ASSERT_TRUE(log) << log.error().Text();
    this->log = std::move(*log);
    std::mt19937_64 rng(7);
    // Mostly small entries around the one- and two-byte prefix boundary,
    // an empty one, some larger than one read of the file (4 KiB) and one
    // larger than the segment.
    for (uint64_t i = 1; i <= 3000; ++i) {
      size_t len = std::uniform_int_distribution<size_t>(0, 300)(rng);
      if (i % 97 == 0) len = 5000 + i;
      if (i == 1500) len = 600 << 10;
      if (i == 2) len = 0;
      written.push_back(DataFor(i, len));
    }
    // In batches of 100, so that the tail is trimmed as usual in between.
    for (size_t i = 0; i < written.size(); i += 100) {
      std::vector<std::string_view> batch(written.begin() + static_cast<std::ptrdiff_t>(i),
                                          written.begin() + static_cast<std::ptrdiff_t>(i + 100));
      ASSERT_TRUE(this->log->WriteBatch(i + 1, batch).ok());
    }
  }
  void Reopen() {
    log.reset();
    auto reopened = Open(dir.path(), Config{.segment_size = kSegment});
    ASSERT_TRUE(reopened) << reopened.error().Text();
    log = std::move(*reopened);
  }
  // The run from `first` checked against `written`; returns its length.
  size_t Check(uint64_t first, size_t max, size_t max_bytes) {
    EntryRun run;
    Error err = log->ReadRange(first, max, max_bytes, &run);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(run.first, first);
    size_t bytes = 0;
    for (size_t k = 0; k < run.size(); ++k) {
      EXPECT_EQ(run[k], written[first - 1 + k]) << "entry " << first + k;
      // Only the last entry of a run may take it to the budget.
      bytes += run[k].size();
      if (k + 1 < run.size()) {
        EXPECT_LT(bytes, max_bytes) << "entry " << first + k;
      }
    }
    size_t want = std::min<size_t>(max, written.size() - first + 1);
    if (run.size() < want) {
      // Stopped by the byte budget only.
      EXPECT_GE(run.data.size(), max_bytes) << first;
      EXPECT_GE(run.size(), 1u);
    }
    return run.size();
  }
  void CheckAll() {
    struct Case {
      uint64_t first;
      size_t max, max_bytes;
    };
    const size_t all = written.size();
    for (const Case& c : std::vector<Case>{
             {1, all, SIZE_MAX},        // everything, every segment
             {1, 1, SIZE_MAX},          // a single entry
             {2, 1, SIZE_MAX},          // the empty entry
             {all, 10, SIZE_MAX},       // past the end: cut to the last entry
             {all - 5, 100, SIZE_MAX},  // in the tail
             {1490, 20, SIZE_MAX},      // up to and past the entry larger than a segment
             {1500, 1, 1},              // that entry alone, over the budget
             {1000, 500, 20000},        // stopped by the budget
             {1, all, 1 << 20},         // in runs, as the restore reads
         }) {
      SCOPED_TRACE(::testing::Message()
                   << "first " << c.first << " max " << c.max << " bytes " << c.max_bytes);
      Check(c.first, c.max, c.max_bytes);
    }
    // Runs laid end to end give every entry once.
    for (uint64_t first = 1; first <= all;) {
      size_t got = Check(first, 777, 64 << 10);
      ASSERT_GT(got, 0u);
      first += got;
    }
  }

  ScratchDir dir;
  std::unique_ptr<Log> log;
  std::vector<std::string> written;
};

TEST_F(ReadRangeTest, GivesWhatReadGivesAsWrittenAndAfterReopening) {
  {
    SCOPED_TRACE("as written");
    CheckAll();
  }
  Reopen();
  SCOPED_TRACE("reopened");
  CheckAll();
}

TEST_F(ReadRangeTest, RefusesWhatReadRefusesAndGivesNothingElse) {
  struct Case {
    uint64_t first;
    size_t max;
    Error want;
  };
  for (const Case& c :
       std::vector<Case>{{0, 1, ErrNotFound}, {written.size() + 1, 1, ErrNotFound}, {1, 0, Error()}}) {
    EntryRun run;
    run.data = "stale";
    run.ends = {5};
    EXPECT_EQ(log->ReadRange(c.first, c.max, SIZE_MAX, &run), c.want) << c.first << " " << c.max;
    EXPECT_EQ(run.size(), 0u);
    EXPECT_TRUE(run.data.empty());
  }
}

TEST(LogReadRange, StopsAtDamageWithTheEntriesBeforeIt) {
  ScratchDir dir;
  WriteRaw(dir.Sub(Name(1)), Entries({"1", "2", "3"}));
  WriteRaw(dir.Sub(Name(4)), Entries({"4", "5", "6"}));
  WriteRaw(dir.Sub(Name(10)), Entries({"10", "11"}));
  auto log = Open(dir.path());
  ASSERT_TRUE(log);
  EntryRun run;
  // A gap between segments 4 and 10: corrupt, with what came before.
  EXPECT_EQ((*log)->ReadRange(2, 100, SIZE_MAX, &run), ErrCorrupt);
  ASSERT_EQ(run.size(), 5u);
  EXPECT_EQ(run[0], "2");
  EXPECT_EQ(run[4], "6");
  // An older segment cut after its entries were counted: the run has the
  // entries of the segment before it, and Read fails there as well.
  ASSERT_TRUE((*log)->ReadRange(1, 6, SIZE_MAX, &run).ok());
  std::filesystem::resize_file(dir.Sub(Name(4)), Entries({"4"}).size() + 1);
  EXPECT_EQ((*log)->ReadRange(1, 6, SIZE_MAX, &run), ErrCorrupt);
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[2], "3");
  EXPECT_EQ((*log)->Read(4).error(), ErrCorrupt);
  EXPECT_EQ(*(*log)->Read(3), "3");
}

TEST(LogReadRange, ReadsARunOfAnOlderSegmentInAFewCalls) {
  ScratchDir dir;
  std::vector<std::string> datas;
  for (uint64_t i = 1; i <= 2000; ++i) datas.push_back(DataFor(i, 100));
  WriteRaw(dir.Sub(Name(1)), Entries(datas));
  WriteRaw(dir.Sub(Name(2001)), Entries({"last"}));
  FaultFileSystem counting;
  auto log = Open(dir.path(), Config{.fs = &counting});
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Read(1));  // scans segment 1 once
  int before = counting.Count(Op::ReadAt);
  EntryRun run;
  ASSERT_TRUE((*log)->ReadRange(1, 2000, SIZE_MAX, &run).ok());
  ASSERT_EQ(run.size(), 2000u);
  EXPECT_EQ(run[1999], datas[1999]);
  // Pieces doubling from 4 KiB cover the 200 KiB in six reads; entry by
  // entry it would take 2,000.
  EXPECT_LE(counting.Count(Op::ReadAt) - before, 8);
}

// A run's length is known from the segment's checkpoints (and its byte
// budget), so a run of an older segment that fits one read buffer is one
// read call, whether the count or the budget ends it, and wherever it starts.
TEST(LogReadRange, ARunTheCheckpointsMeasureIsOneReadCall) {
  ScratchDir dir;
  std::vector<std::string> datas;
  for (uint64_t i = 1; i <= 2000; ++i) datas.push_back(DataFor(i, 100 + i % 37));
  WriteRaw(dir.Sub(Name(1)), Entries(datas));
  WriteRaw(dir.Sub(Name(2001)), Entries({"last"}));
  FaultFileSystem counting;
  auto log = Open(dir.path(), Config{.fs = &counting});
  ASSERT_TRUE(log);
  // Scans segment 1 once; reading its last entry lets go of the scan's
  // bytes, so what follows reads the file.
  ASSERT_TRUE((*log)->Read(2000));
  struct Case {
    uint64_t first;
    size_t max, max_bytes;
  };
  for (const Case& c : std::vector<Case>{{1, 2000, SIZE_MAX},
                                         {777, 1000, SIZE_MAX},
                                         {1500, 500, SIZE_MAX},
                                         {3, 1, SIZE_MAX},
                                         {10, 2000, 64 << 10},
                                         {1990, 11, 64 << 10}}) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " max " << c.max << " bytes " << c.max_bytes);
    int before = counting.Count(Op::ReadAt);
    EntryRun run;
    ASSERT_TRUE((*log)->ReadRange(c.first, c.max, c.max_bytes, &run).ok());
    ASSERT_GT(run.size(), 0u);
    for (size_t k = 0; k < run.size(); ++k) ASSERT_EQ(run[k], datas[c.first - 1 + k]) << k;
    EXPECT_EQ(counting.Count(Op::ReadAt) - before, 1);
  }
}

// A pass over older segments reads each once: the scan that counts a
// segment's entries keeps its bytes for the reads that follow, until a read
// reaches the segment's last entry or the segment leaves the cache, so the
// log holds at most one segment's bytes beyond its indexes.
TEST(LogReadRange, APassReadsEachOlderSegmentOnce) {
  ScratchDir dir;
  std::vector<std::string> datas;
  for (uint64_t i = 1; i <= 3000; ++i) datas.push_back(DataFor(i, 90 + i % 23));
  auto part = [&](uint64_t from, uint64_t to) {
    return std::vector<std::string>(datas.begin() + static_cast<std::ptrdiff_t>(from - 1),
                                    datas.begin() + static_cast<std::ptrdiff_t>(to));
  };
  for (uint64_t first : {1, 1001, 2001}) WriteRaw(dir.Sub(Name(first)), Entries(part(first, first + 999)));
  WriteRaw(dir.Sub(Name(3001)), Entries({"last"}));
  FaultFileSystem counting;
  auto log = Open(dir.path(), Config{.fs = &counting});
  ASSERT_TRUE(log);
  const int64_t idle = (*log)->HeldBytes();
  const int before = counting.Count(Op::ReadAt);
  int64_t most = 0;
  // Runs of 64 and single reads in turn, as Read(64) and Get would make them.
  for (uint64_t i = 1; i <= 3000;) {
    if (i % 2 == 0) {
      auto one = (*log)->Read(i);
      ASSERT_TRUE(one) << i;
      ASSERT_EQ(*one, datas[i - 1]) << i;
      ++i;
    } else {
      EntryRun run;
      ASSERT_TRUE((*log)->ReadRange(i, std::min<size_t>(64, 3001 - i), SIZE_MAX, &run).ok()) << i;
      ASSERT_GT(run.size(), 0u);
      for (size_t k = 0; k < run.size(); ++k) ASSERT_EQ(run[k], datas[i - 1 + k]) << i + k;
      i += run.size();
    }
    most = std::max(most, (*log)->HeldBytes() - idle);
  }
  EXPECT_EQ(counting.Count(Op::ReadAt) - before, 3) << "one read per segment, by its scan";
  // Past each segment's end its bytes were let go: never more than one
  // segment held, and nothing once the pass is over.
  const int64_t segment_bytes = static_cast<int64_t>(Entries(part(1, 1000)).size());
  EXPECT_LE(most, segment_bytes + 8192);
  EXPECT_GT(most, segment_bytes / 2);
  EXPECT_LT((*log)->HeldBytes() - idle, 4096);
  // Segments 2 and 3 are still cached, their bytes gone: a second pass
  // over them reads the files again, and gives the same entries.
  EntryRun run;
  ASSERT_TRUE((*log)->ReadRange(1001, 2000, SIZE_MAX, &run).ok());
  ASSERT_EQ(run.size(), 2000u);
  EXPECT_EQ(run[1999], datas[2999]);
  EXPECT_GT(counting.Count(Op::ReadAt) - before, 3);
  // A scan of another segment takes the place of the bytes held.
  ASSERT_TRUE((*log)->Read(5));  // segment 1 scanned again
  const int64_t one = (*log)->HeldBytes() - idle;
  EXPECT_GT(one, segment_bytes / 2);
  ASSERT_TRUE((*log)->Read(1005));  // segment 2 scanned again
  EXPECT_LE((*log)->HeldBytes() - idle, one + 8192);
  EXPECT_EQ(*(*log)->Read(6), datas[5]);
}

}  // namespace
}  // namespace vantor::seglog
