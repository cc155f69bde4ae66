// Multi-entry appends: one write and one flush per segment touched, the
// order check on the first index, and what a failure leaves behind when a
// batch is taken back whole or only after a part of it was flushed.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

namespace fs = platform::fs;
using fs::FaultFileSystem;
using fs::Op;
using testing::DataFor;
using testing::Entries;
using testing::Files;
using testing::Reopened;
using testing::ScratchDir;
using FileMap = std::map<std::string, std::string>;

std::string Name(uint64_t i) { return segmentName(i); }

std::vector<std::string> Datas(uint64_t first, size_t n, size_t len) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(DataFor(first + i, len));
  return out;
}

std::vector<std::string_view> Views(const std::vector<std::string>& datas) {
  return std::vector<std::string_view>(datas.begin(), datas.end());
}

class BatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<Log> OpenFaulty(int64_t size) {
    auto log = Open(dir.path(), Config{.segment_size = size, .fs = &faulty});
    EXPECT_TRUE(log) << log.error().Text();
    return log ? std::move(*log) : nullptr;
  }
  int Writes() const { return faulty.Count(Op::Write); }
  int Flushes() const { return faulty.Count(Op::DataSync) + faulty.Count(Op::Sync); }

  ScratchDir dir;
  FaultFileSystem faulty;
};

// Inside one segment a batch costs one write and one flush, whatever its
// length; crossing the segment size adds one write and one flush per segment
// it continues in, besides the new segment file's own flushes.
TEST_F(BatchTest, OneWriteAndOneFlushPerSegmentTouched) {
  struct Case {
    const char* what;
    int64_t size;
    size_t n;
    int writes;
    std::vector<std::string> files;  // segment names, in order
  } cases[] = {
      // Entries of 30 bytes take 31 in the file.
      {"one entry", 1000, 1, 1, {Name(1)}},
      {"ten entries", 1000, 10, 1, {Name(1)}},
      {"ten entries, segment of four", 4 * 31, 10, 3, {Name(1), Name(5), Name(9)}},
      {"exactly one segment", 4 * 31, 4, 1, {Name(1), Name(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    auto opened = Open(d.path(), Config{.segment_size = c.size, .fs = &faulty});
    ASSERT_TRUE(opened) << opened.error().Text();
    Log& log = **opened;
    std::vector<std::string> datas = Datas(1, c.n, 30);
    int writes = Writes(), datasyncs = faulty.Count(Op::DataSync);
    size_t appended = 99;
    ASSERT_TRUE(log.WriteBatch(1, Views(datas), &appended).ok());
    EXPECT_EQ(appended, c.n);
    EXPECT_EQ(Writes() - writes, c.writes);
    EXPECT_EQ(faulty.Count(Op::DataSync) - datasyncs, c.writes);
    EXPECT_EQ(*log.LastIndex(), c.n);
    for (uint64_t i = 1; i <= c.n; ++i) EXPECT_EQ(*log.Read(i), datas[i - 1]) << i;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Files(d.path())) names.push_back(name);
    EXPECT_EQ(names, c.files);
    opened->reset();
    EXPECT_EQ(Reopened(d.path()), datas);
  }
}

TEST_F(BatchTest, FirstIndexMustFollowTheLastAndAnEmptyBatchIsANoOp) {
  auto log = OpenFaulty(1000);
  ASSERT_TRUE(log);
  std::vector<std::string> two = Datas(1, 2, 10);
  ASSERT_TRUE(log->WriteBatch(1, Views(two)).ok());
  FileMap before = Files(dir.path());
  int writes = Writes();
  for (uint64_t first : {0ull, 1ull, 2ull, 4ull, ~0ull}) {
    size_t appended = 99;
    EXPECT_EQ(log->WriteBatch(first, Views(two), &appended), ErrOutOfOrder) << first;
    EXPECT_EQ(appended, 0u);
  }
  size_t appended = 99;
  EXPECT_TRUE(log->WriteBatch(3, {}, &appended).ok());
  EXPECT_EQ(appended, 0u);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(*log->LastIndex(), 2u);
  EXPECT_EQ(Files(dir.path()), before);
  // Single writes and batches share one numbering.
  ASSERT_TRUE(log->Write(3, "three").ok());
  std::vector<std::string> more = {"four", "five"};
  ASSERT_TRUE(log->WriteBatch(4, Views(more)).ok());
  EXPECT_EQ(*log->Read(5), "five");
}

// A failure while a batch of eight is being written takes all eight back,
// in memory and in the file, and the same batch can be written again at the
// same indexes.
TEST_F(BatchTest, FailedBatchIsTakenBackWhole) {
  struct Case {
    const char* what;
    std::function<void(FaultFileSystem&)> plan;
  } cases[] = {
      {"write fails", [](FaultFileSystem& f) { f.FailNth(Op::Write, 1); }},
      {"short write", [](FaultFileSystem& f) { f.ShortWrite(1, 40, ENOSPC); }},
      {"flush fails", [](FaultFileSystem& f) { f.FailNth(Op::DataSync, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    faulty.Reset();
    auto opened = Open(d.path(), Config{.segment_size = 1000, .fs = &faulty});
    ASSERT_TRUE(opened) << opened.error().Text();
    Log& log = **opened;
    ASSERT_TRUE(log.Write(1, "first").ok());
    FileMap before = Files(d.path());

    std::vector<std::string> eight = Datas(2, 8, 20);
    c.plan(faulty);
    size_t appended = 99;
    platform::Error err = log.WriteBatch(2, Views(eight), &appended);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Errno(), 0) << err.Text();
    EXPECT_FALSE(log.Unusable());
    EXPECT_EQ(appended, 0u);
    EXPECT_EQ(*log.LastIndex(), 1u);
    EXPECT_EQ(log.Read(2).error(), ErrNotFound);
    EXPECT_EQ(Files(d.path()), before);

    faulty.Reset();
    ASSERT_TRUE(log.WriteBatch(2, Views(eight), &appended).ok());
    EXPECT_EQ(appended, 8u);
    std::vector<std::string> want = {"first"};
    want.insert(want.end(), eight.begin(), eight.end());
    EXPECT_EQ(Files(d.path()), (FileMap{{Name(1), Entries(want)}}));
  }
}

// A batch that crosses the segment size is flushed in parts; a failure in a
// later part keeps the flushed prefix (and says how long it is) and takes the
// failing part back.
TEST_F(BatchTest, FailureAfterARolloverKeepsTheFlushedPrefix) {
  struct Case {
    const char* what;
    std::function<void(FaultFileSystem&)> plan;
    size_t appended;
  } cases[] = {
      {"first part's flush fails", [](FaultFileSystem& f) { f.FailNth(Op::DataSync, 1); }, 0},
      // The second write is the one into the new segment.
      {"second part's write fails", [](FaultFileSystem& f) { f.FailNth(Op::Write, 2); }, 4},
      {"next segment cannot be created", [](FaultFileSystem& f) { f.FailNth(Op::Create, 1); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    faulty.Reset();
    auto opened = Open(d.path(), Config{.segment_size = 4 * 31, .fs = &faulty});
    ASSERT_TRUE(opened) << opened.error().Text();
    Log& log = **opened;
    std::vector<std::string> six = Datas(1, 6, 30);
    c.plan(faulty);
    size_t appended = 99;
    platform::Error err = log.WriteBatch(1, Views(six), &appended);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(appended, c.appended);
    EXPECT_EQ(*log.LastIndex(), c.appended);
    EXPECT_FALSE(log.Unusable());

    faulty.Reset();
    std::vector<std::string> rest(six.begin() + static_cast<std::ptrdiff_t>(c.appended), six.end());
    ASSERT_TRUE(log.WriteBatch(c.appended + 1, Views(rest)).ok());
    opened->reset();
    EXPECT_EQ(Reopened(d.path()), six);
  }
}

}  // namespace
}  // namespace vantor::seglog
