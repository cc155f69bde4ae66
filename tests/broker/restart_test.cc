// What a restart reads and what the broker does when files change under it:
// the first put on a restored topic appends without reading its log again,
// a removed topic directory fails one put and the next goes on with the
// topic's numbering, and names left by a failed first put are made durable
// by the retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;
using platform::fs::FaultFileSystem;
using platform::fs::Op;
using testing::At;
using testing::TempDir;

int Reads(const FaultFileSystem& disk) {
  return disk.Count(Op::OpenRegular) + disk.Count(Op::ReadAt) + disk.Count(Op::ReadFile) +
         disk.Count(Op::OpenWriteOnly);
}

TEST(Restart, FirstPutOnARestoredTopicReadsNoSegmentFileAgain) {
  TempDir dir;
  testing::WriteTopicLog(dir.sub("a"), "a", 1, 3000);
  testing::WriteTopicLog(dir.sub("b"), "b", 1, 10);
  FaultFileSystem disk;
  auto b = NewVantor({At(dir.path())}, {.FileSystem = &disk});
  ASSERT_TRUE(b) << b.error().Text();
  int restored = Reads(disk);
  EXPECT_GT(restored, 0);
  for (const char* name : {"a", "b"}) {
    TopicPtr t = (*b)->NewTopic(name);
    ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "after the restart")).ok());
  }
  EXPECT_EQ(Reads(disk), restored) << "the puts opened or read a segment file";
  EXPECT_EQ((*b)->NewTopic("a")->Sequence.load(), 3001);
}

TEST(Restart, RestoreKeepsNoMoreLogsOpenThanTheLimit) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) testing::WriteTopicLog(dir.sub(name), name, 1, 5);
  FaultFileSystem disk;
  auto b = NewVantor({At(dir.path()),
                      [](Options& o) {
                        o.MaxOpenLogs = 2;
                        return Error();
                      }},
                     {.FileSystem = &disk});
  ASSERT_TRUE(b) << b.error().Text();
  int opens = disk.Count(Op::OpenRegular);
  for (const char* name : {"a", "b", "c"}) {
    TopicPtr t = (*b)->NewTopic(name);
    ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "after the restart")).ok());
  }
  // The two logs kept open append at once; the third is opened by its put.
  EXPECT_EQ(disk.Count(Op::OpenRegular) - opens, 1);
}

TEST(Restart, RemovedTopicDirectoryFailsOnePutAndNumberingGoesOn) {
  TempDir dir;
  auto b = NewVantor({At(dir.path())});
  ASSERT_TRUE(b) << b.error().Text();
  TopicPtr t = (*b)->NewTopic("t");
  ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "one")).ok());
  ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "two")).ok());
  std::filesystem::remove_all(dir.sub("t"));

  Message three = (*b)->NewMessage(t, "three");
  Error err = (*b)->Put(three);
  ASSERT_FALSE(err.ok()) << "a put into a removed file is not acknowledged";
  EXPECT_TRUE(err.Is(seglog::ErrRemoved)) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::StartsWith("error writing message 3 to logfile: "));
  ASSERT_TRUE((*b)->Put(three).ok()) << "the next put reopens the directory";
  ASSERT_TRUE((*b)->Put((*b)->NewMessage(t, "four")).ok());
  b->reset();

  auto again = NewVantor({At(dir.path())});
  ASSERT_TRUE(again) << again.error().Text();
  TopicPtr r = (*again)->NewTopic("t");
  EXPECT_EQ(r->Sequence.load(), 4);
  EXPECT_EQ((*again)->Get(r)->ID, 3);
  EXPECT_EQ((*again)->Get(r)->ID, 4);
  EXPECT_TRUE(std::filesystem::exists(dir.sub("t/00000000000000000003")));
}

TEST(Restart, RetriedFirstPutSyncsTheNamesTheFailedOneMade) {
  // The first put makes the topic directory and syncs LogPath (the first
  // directory sync), creates the first segment and syncs the topic directory
  // (the second). Whichever fails, the put that succeeds after it syncs the
  // topic directory and LogPath again, as it cannot tell what the failed one
  // made durable.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    TempDir dir;
    FaultFileSystem disk;
    auto b = NewVantor({At(dir.path())}, {.FileSystem = &disk});
    ASSERT_TRUE(b) << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    Message m = (*b)->NewMessage(t, "one");
    disk.FailNth(Op::SyncDir, nth);
    ASSERT_FALSE((*b)->Put(m).ok());
    int before = disk.Count(Op::SyncDir);
    ASSERT_TRUE((*b)->Put(m).ok());
    EXPECT_GE(disk.Count(Op::SyncDir) - before, 2);
  }
}

}  // namespace
}  // namespace vantor
