// Names made durable after a failed attempt, a log whose file was removed
// under it, and what the log holds in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
using testing::ReadRaw;
using testing::ScratchDir;
using testing::WriteRaw;

// The fault file layer, remembering the directories it synced.
class SyncRecorder : public FaultFileSystem {
 public:
  std::vector<std::string> synced;
  platform::Error SyncDir(const std::string& path) override {
    platform::Error err = FaultFileSystem::SyncDir(path);
    if (err.ok()) synced.push_back(path);
    return err;
  }
};

// A first Open that fails between making a name and syncing it leaves the
// name behind; the retried Open finds it and cannot tell whether it is
// durable, so the first Write syncs the log directory and its parent before
// it appends.
TEST(DurableNames, AreSyncedAfterAnyFailedAttempt) {
  struct Case {
    const char* name;
    Op op;
    int nth;
  };
  const Case cases[] = {
      {"syncing the parent of the new directory", Op::SyncDir, 1},
      {"creating the first segment", Op::Create, 1},
      {"flushing the first segment", Op::Sync, 1},
      {"syncing the directory of the first segment", Op::SyncDir, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    const std::string path = root.Sub("log");
    SyncRecorder disk;
    disk.FailNth(c.op, c.nth);
    auto failed = Open(path, Config{.fs = &disk});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Errno(), EIO) << failed.error().Text();
    ASSERT_TRUE(std::filesystem::is_directory(path));

    auto log = Open(path, Config{.fs = &disk});
    ASSERT_TRUE(log) << log.error().Text();
    disk.synced.clear();
    ASSERT_TRUE((*log)->Write(1, "one").ok());
    EXPECT_EQ(disk.synced, (std::vector<std::string>{path, root.path()}));
    disk.synced.clear();
    ASSERT_TRUE((*log)->Write(2, "two").ok());
    EXPECT_TRUE(disk.synced.empty()) << "once is enough";
  }
}

TEST(DurableNames, AFailedSyncBeforeTheFirstWriteAppendsNothing) {
  ScratchDir root;
  const std::string path = root.Sub("log");
  std::filesystem::create_directory(path);
  SyncRecorder disk;
  auto log = Open(path, Config{.fs = &disk});
  ASSERT_TRUE(log) << log.error().Text();
  disk.FailNth(Op::SyncDir, 1);
  platform::Error err = (*log)->Write(1, "one");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), EIO) << err.Text();
  EXPECT_EQ(*(*log)->LastIndex(), 0u);
  EXPECT_EQ(ReadRaw(path + "/" + segmentName(1)), "");
  disk.synced.clear();
  ASSERT_TRUE((*log)->Write(1, "one").ok());
  EXPECT_EQ(disk.synced, (std::vector<std::string>{path, root.path()}));
}

TEST(DurableNames, TheCallersTopDirectoryKeepsItsOwnName) {
  ScratchDir root;
  SyncRecorder disk;
  auto log = Open(root.path(), Config{.fs = &disk, .top_dir = root.path()});
  ASSERT_TRUE(log) << log.error().Text();
  disk.synced.clear();
  ASSERT_TRUE((*log)->Write(1, "one").ok());
  EXPECT_EQ(disk.synced, (std::vector<std::string>{root.path()})) << "nothing above it";
}

TEST(DurableNames, AFreshLogIsNotSyncedTwice) {
  ScratchDir root;
  SyncRecorder disk;
  auto log = Open(root.Sub("log"), Config{.fs = &disk});
  ASSERT_TRUE(log) << log.error().Text();
  disk.synced.clear();
  ASSERT_TRUE((*log)->Write(1, "one").ok());
  EXPECT_TRUE(disk.synced.empty()) << "Open made and synced every name itself";
}

// After each append the log checks that its file still has a name.
TEST(RemovedLog, WriteFailsAndAReopenedLogGoesOnFromTheNextIndex) {
  struct Case {
    const char* name;
    bool whole_directory;
  };
  for (const Case& c : {Case{"directory removed", true}, Case{"segment file removed", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    const std::string path = root.Sub("log");
    auto log = Open(path);
    ASSERT_TRUE(log) << log.error().Text();
    ASSERT_TRUE((*log)->Write(1, "one").ok());
    ASSERT_TRUE((*log)->Write(2, "two").ok());
    if (c.whole_directory) {
      std::filesystem::remove_all(path);
    } else {
      std::filesystem::remove(path + "/" + segmentName(1));
    }

    platform::Error err = (*log)->Write(3, "three");
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.Is(ErrRemoved)) << err.Text();
    EXPECT_TRUE(err.Is(ErrUnusable));
    EXPECT_TRUE((*log)->Unusable());
    EXPECT_EQ(err.Text(), "log is unusable after a failed write: " + path + "/" + segmentName(1) +
                              ": segment file was removed while the log was open");
    EXPECT_EQ(*(*log)->LastIndex(), 2u) << "not acknowledged";
    EXPECT_FALSE((*log)->Write(3, "three").ok());
    log->reset();

    auto again = Open(path, Config{.first_index = 3});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*(*again)->LastIndex(), 2u);
    ASSERT_TRUE((*again)->Write(3, "three").ok());
    EXPECT_EQ(Files(path), (std::map<std::string, std::string>{{segmentName(3), Entries({"three"})}}));
  }
}

TEST(RemovedLog, FirstIndexMattersOnlyForALogWithoutSegments) {
  ScratchDir root;
  WriteRaw(root.Sub(segmentName(1)), Entries({"one"}));
  auto log = Open(root.path(), Config{.first_index = 50});
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(*(*log)->LastIndex(), 1u);
}

// Memory: the log holds indexes and a short tail, whatever the size of its
// segments and however many logs there are.
TEST(LogMemory, HeldBytesStayBoundedWithManyLogs) {
  constexpr int kLogs = 40;
  constexpr int64_t kSegment = 2 << 20;
  ScratchDir root;
  std::vector<std::string> datas;
  for (uint64_t i = 1; i * 110 < kSegment; ++i) datas.push_back(DataFor(i, 100));
  const std::string bytes = Entries(datas);
  std::vector<std::unique_ptr<Log>> logs;
  int64_t held = 0;
  for (int t = 0; t < kLogs; ++t) {
    const std::string path = root.Sub("t" + std::to_string(t));
    std::filesystem::create_directory(path);
    WriteRaw(path + "/" + segmentName(1), bytes);
    auto log = Open(path, Config{.segment_size = kSegment});
    ASSERT_TRUE(log) << log.error().Text();
    ASSERT_TRUE((*log)->Write(datas.size() + 1, "one more").ok());
    held += (*log)->HeldBytes();
    logs.push_back(std::move(*log));
  }
  // Per log: the tail (at most twice TailBytes), the index (16 bytes per
  // 2 KiB of file) and a little for the records and buffers.
  const int64_t per_log = 2 * TailBytes + static_cast<int64_t>(bytes.size()) / 128 + 4096;
  EXPECT_LE(held, kLogs * per_log) << "bytes held by " << kLogs << " logs of " << bytes.size() << " bytes";
  EXPECT_LT(held, kLogs * static_cast<int64_t>(bytes.size()) / 4) << "far less than the segments' bytes";
  // Every entry is still there.
  EXPECT_EQ(*logs[7]->Read(1), datas[0]);
  EXPECT_EQ(*logs[7]->Read(datas.size()), datas.back());
}

TEST(LogMemory, AppendsKeepTheTailTrimmed) {
  ScratchDir dir;
  auto log = Open(dir.path(), Config{.segment_size = 1 << 20});
  ASSERT_TRUE(log);
  int64_t most = 0;
  for (uint64_t i = 1; i <= 700; ++i) {
    ASSERT_TRUE((*log)->Write(i, DataFor(i, 1000)).ok());
    most = std::max(most, (*log)->HeldBytes());
  }
  EXPECT_LE(most, 2 * TailBytes + (1 << 20) / 128 + 8192);
  for (uint64_t i : {1, 350, 700}) EXPECT_EQ(*(*log)->Read(i), DataFor(i, 1000)) << i;
}

// A failed write is cut back in the file; reads, from memory or the file,
// never see its bytes, nor does the entry written in its place later.
TEST(LogMemory, ReadsNeverSeeBytesPastACut) {
  ScratchDir dir;
  std::vector<std::string> big;
  for (uint64_t i = 1; i <= 4; ++i) big.push_back(DataFor(i, 100 << 10));
  WriteRaw(dir.Sub(segmentName(1)), Entries(big));
  FaultFileSystem disk;
  auto log = Open(dir.path(), Config{.fs = &disk});
  ASSERT_TRUE(log) << log.error().Text();

  disk.ShortWrite(1, 50 << 10);  // half of entry 5 reaches the file
  ASSERT_FALSE((*log)->Write(5, DataFor(5, 100 << 10)).ok());
  EXPECT_EQ(ReadRaw(dir.Sub(segmentName(1))), Entries(big));
  EXPECT_EQ((*log)->Read(5).error(), ErrNotFound);
  ASSERT_TRUE((*log)->Write(5, "small").ok());
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(*(*log)->Read(i), big[i - 1]) << i;
  EXPECT_EQ(*(*log)->Read(5), "small");
  log->reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Read(5), "small");
  EXPECT_EQ(*(*again)->Read(4), big[3]);
}

}  // namespace
}  // namespace vantor::seglog
