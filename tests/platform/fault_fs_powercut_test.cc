// The fault layer's power-cut mode: after a cut, the base holds what was
// made durable and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "tests/platform/scratch_dir.h"
#include "tests/support/fault_fs.h"

namespace vantor::platform::fs {
namespace {

using platform::testing::ScratchDir;

// What a name holds after the cut: its bytes, or nullopt for no such file.
using Want = std::map<std::string, std::optional<std::string>>;

// One scenario: run makes its changes through the recording layer, and want lists the names to
// look up after the cut. A name left out of want is not checked.
struct Case {
  const char* name;
  // Runs against the recording layer; `d` is the scratch directory, which
  // holds the durable file "old" ("durable bytes") and directory "sub".
  std::function<void(FaultFileSystem& fsys, const std::string& d)> run;
  // Names are relative to the scratch directory.
  Want want;
};

// A failed ASSERT_TRUE returns from Ok only, so the calling scenario runs on; the test body checks
// HasFatalFailure() once run is back.
void Ok(const Error& err) { ASSERT_TRUE(err.ok()) << err.Text(); }

// Uses EXPECT and returns null on failure because ASSERT macros work only in functions that return
// void.
std::unique_ptr<File> MustCreate(FileSystem& fsys, const std::string& path) {
  auto f = fsys.Create(path, 0644);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

std::unique_ptr<File> MustOpen(FileSystem& fsys, const std::string& path) {
  auto f = fsys.OpenRegular(path, true);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

const Case kCases[] = {
    {"WriteWithoutSyncIsGone",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustOpen(fsys, d + "/old");
       ASSERT_TRUE(f->SeekEnd());
       Ok(f->Write(" and more"));
     },
     {{"old", "durable bytes"}}},
    {"SyncedDataStaysAndOnlyTheTailAfterTheSyncGoes",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustOpen(fsys, d + "/old");
       ASSERT_TRUE(f->SeekEnd());
       Ok(f->Write("+1"));
       // A data sync has to keep the new length as well as the bytes: the file grows from 13 to 15
       // bytes, and only "+2" is lost.
       Ok(f->DataSync());
       Ok(f->Write("+2"));
     },
     {{"old", "durable bytes+1"}}},
    {"CreateWithoutDirectorySyncIsGoneEvenWhenItsDataWasSynced",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustCreate(fsys, d + "/new");
       Ok(f->Write("x"));
       // Syncing the file covers its bytes but not its entry in the directory, so the name still
       // goes.
       Ok(f->Sync());
     },
     {{"new", std::nullopt}}},
    {"CreateSyncedWithItsDirectoryStays",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustCreate(fsys, d + "/sub/new");
       Ok(f->Write("x"));
       Ok(f->Sync());
       Ok(fsys.SyncDir(d + "/sub"));
     },
     {{"sub/new", "x"}}},
    {"SyncedDirectoryButUnsyncedDataKeepsAnEmptyFile",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustCreate(fsys, d + "/new");
       // The name becomes durable while the file is still empty, and the write after it is never
       // synced, so a file of no bytes remains.
       Ok(fsys.SyncDir(d));
       Ok(f->Write("x"));
     },
     {{"new", ""}}},
    {"RenameWithoutDirectorySyncIsUndoneAndTheReplacedFileComesBack",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustCreate(fsys, d + "/tmp");
       Ok(f->Write("replacement"));
       Ok(f->Sync());
       // Makes the name "tmp" durable before the rename. Without this there would be no durable
       // "tmp" for the undo to bring back.
       Ok(fsys.SyncDir(d));
       Ok(fsys.Rename(d + "/tmp", d + "/old"));
     },
     {{"tmp", "replacement"}, {"old", "durable bytes"}}},
    {"RenameAcrossDirectoriesNeedsBothSynced",
     [](FaultFileSystem& fsys, const std::string& d) {
       Ok(fsys.Rename(d + "/old", d + "/sub/old"));
       // With only the target directory synced, the whole rename is undone: the file is back under
       // its old name and not under both.
       Ok(fsys.SyncDir(d + "/sub"));
     },
     {{"old", "durable bytes"}, {"sub/old", std::nullopt}}},
    {"RenameSyncedInBothDirectoriesStays",
     [](FaultFileSystem& fsys, const std::string& d) {
       Ok(fsys.Rename(d + "/old", d + "/sub/old"));
       Ok(fsys.SyncDir(d + "/sub"));
       Ok(fsys.SyncDir(d));
     },
     {{"old", std::nullopt}, {"sub/old", "durable bytes"}}},
    {"RemoveWithoutDirectorySyncIsUndone",
     [](FaultFileSystem& fsys, const std::string& d) { Ok(fsys.Remove(d + "/old")); },
     {{"old", "durable bytes"}}},
    {"RemoveSyncedStays",
     [](FaultFileSystem& fsys, const std::string& d) {
       Ok(fsys.Remove(d + "/old"));
       Ok(fsys.SyncDir(d));
     },
     {{"old", std::nullopt}}},
    {"UnsyncedTruncateBringsTheCutBytesBack",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = MustOpen(fsys, d + "/old");
       Ok(f->Truncate(3));
       // Two unsynced changes are stacked here, the truncation and this write, and the cut must
       // undo both to restore all 13 bytes.
       Ok(f->Write("XY"));
     },
     {{"old", "durable bytes"}}},
    {"UnsyncedCreateOverAFileBringsItsBytesBack",
     [](FaultFileSystem& fsys, const std::string& d) {
       // The name "old" is already durable, so it is the bytes emptied by Create that have to come
       // back.
       auto f = MustCreate(fsys, d + "/old");
       Ok(f->Write("new"));
     },
     {{"old", "durable bytes"}}},
    {"OverwriteFromTheStartWithoutSyncIsUndone",
     [](FaultFileSystem& fsys, const std::string& d) {
       auto f = fsys.OpenWriteOnly(d + "/old");
       ASSERT_TRUE(f);
       Ok((*f)->Write("DURABLE"));
     },
     {{"old", "durable bytes"}}},
    {"NewDirectoryWithoutParentSyncIsGoneWithWhatItHolds",
     [](FaultFileSystem& fsys, const std::string& d) {
       Ok(fsys.MkdirAll(d + "/a/b", 0755));
       auto f = MustCreate(fsys, d + "/a/b/f");
       Ok(f->Sync());
       Ok(fsys.SyncDir(d + "/a/b"));
       // Everything below "a" is synced, but the entry "a" in d is not, and losing it takes the
       // whole subtree along.
       Ok(fsys.SyncDir(d + "/a"));
     },
     {{"a", std::nullopt}}},
    {"EverythingSyncedKeepsEverything",
     [](FaultFileSystem& fsys, const std::string& d) {
       Ok(fsys.MkdirAll(d + "/a", 0755));
       Ok(fsys.SyncDir(d));
       auto f = MustCreate(fsys, d + "/a/f");
       Ok(f->Write("all"));
       Ok(f->Sync());
       Ok(fsys.SyncDir(d + "/a"));
       Ok(fsys.Remove(d + "/old"));
       // A second sync of d is needed because a directory sync covers only the changes made before
       // it, and the removal came after the first one.
       Ok(fsys.SyncDir(d));
     },
     {{"a/f", "all"}, {"old", std::nullopt}}},
};

// GoogleTest finds this by argument lookup and prints the name instead of a dump of the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCutTest, LeavesOnlyWhatWasDurable) {
  ScratchDir dir;
  const std::string& d = dir.path();
  // The starting files are made through Default(), outside the recording layer, so they count as
  // durable although nothing here syncs them.
  Ok(Default().MkdirAll(d + "/sub", 0755));
  {
    auto f = MustCreate(Default(), d + "/old");
    Ok(f->Write("durable bytes"));
  }
  FaultFileSystem fsys;
  fsys.RecordUnsynced();
  GetParam().run(fsys, d);
  // After a failed step the tree is not in the state that want describes, so checking it would
  // only add noise.
  if (HasFatalFailure()) return;
  Ok(fsys.PowerCut());
  for (const auto& [name, want] : GetParam().want) {
    auto got = Default().ReadFile(d + "/" + name);
    if (!want) {
      // Asks for the name itself, not for a failed ReadFile: the expected absence may be that of a
      // directory, as with "a", which could not be read as a file even if it were still there.
      EXPECT_NE(::access((d + "/" + name).c_str(), F_OK), 0) << name << " should be gone";
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error().Text();
      EXPECT_EQ(*got, *want) << name;
    }
  }
}

// GoogleTest requires these names to be unique and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PowerCutTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without recording nothing is undone, and a confined form is offered as
// before; with it, the layer stays unconfined so paths keep one spelling.
TEST(PowerCut, OnlyARecordingLayerUndoesAndItDoesNotConfine) {
  ScratchDir dir;
  FaultFileSystem plain;
  { Ok(MustCreate(plain, dir / "f")->Write("x")); }
  Ok(plain.PowerCut());
  EXPECT_EQ(*Default().ReadFile(dir / "f"), "x");

  FaultFileSystem recording;
  recording.RecordUnsynced();
  auto confined = recording.Confine(AT_FDCWD, dir.path(), dir.path());
  ASSERT_TRUE(confined);
  // The call succeeds but holds a null pointer, which is how the layer declines to offer a
  // confined form without reporting an error.
  EXPECT_EQ(*confined, nullptr);
}

}  // namespace
}  // namespace vantor::platform::fs
