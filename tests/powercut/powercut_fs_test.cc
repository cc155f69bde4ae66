// The power-cut file system loses what a power cut loses and keeps what was
// made durable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "tests/platform/scratch_dir.h"
#include "tests/support/powercut_fuse.h"

namespace vantor::testing {
namespace {

namespace sfs = std::filesystem;
using platform::testing::ScratchDir;

// A path that cannot be opened reads as "<missing>" instead of failing here, so the caller's
// comparison with the wanted bytes fails and prints that text.
std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Small POSIX helpers that fail the test on error.
int MustOpen(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags, 0644);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not fit
  // a function that returns the descriptor.
  EXPECT_GE(fd, 0) << path << ": " << std::generic_category().message(errno);
  return fd;
}
void MustWrite(int fd, const std::string& data) {
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
      << std::generic_category().message(errno);
}
void MustSync(int fd) { EXPECT_EQ(::fsync(fd), 0) << std::generic_category().message(errno); }
// Syncing a directory is what makes the names in it durable: creations, renames and removals.
// Syncing a file covers only its bytes.
void SyncDir(const std::string& path) {
  int fd = MustOpen(path, O_RDONLY | O_DIRECTORY);
  MustSync(fd);
  ::close(fd);
}
// With `sync` the bytes are durable but the name is not. A new file outlives the cut only if its
// parent also goes through SyncDir.
void WriteFile(const std::string& path, const std::string& data, bool sync) {
  int fd = MustOpen(path, O_WRONLY | O_CREAT | O_TRUNC);
  MustWrite(fd, data);
  if (sync) MustSync(fd);
  ::close(fd);
}

class PowerCutFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and gtest then leaves out the test body, so fs_ staying null
    // does no harm.
    if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    sfs::create_directories(backing_);
    sfs::create_directories(mnt_);
    // Durable before the mount: everything found is taken as synced.
    WriteFile(backing_ + "/old", "durable bytes", true);
    // Made in the backing directory before the mount, like "old", so "sub" itself counts as
    // durable and every case can expect it after the cut.
    sfs::create_directories(backing_ + "/sub");
    Remount();
  }
  void Remount() {
    auto fs = PowerCutFs::Mount(backing_, mnt_);
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = std::move(*fs);
  }
  // Leaves fs_ null: after it, read the result through B() in the backing directory, and call
  // Remount() before using M() again.
  void Cut(uint64_t seed = 1) {
    ASSERT_TRUE(fs_->Cut(seed).ok());
    fs_.reset();
  }

 public:
  // Public because the lambdas in kCases are not members of the fixture and reach it only through
  // a const reference.
  std::string M(const std::string& name) const { return mnt_ + "/" + name; }
  std::string B(const std::string& name) const { return backing_ + "/" + name; }

 protected:
  // Declared first because the initialisers of backing_ and mnt_ use it. Members are destroyed in
  // reverse order, so fs_ goes before the scratch directory it is mounted in.
  ScratchDir dir_;
  std::string backing_ = dir_ / "backing";
  std::string mnt_ = dir_ / "mnt";
  std::unique_ptr<PowerCutFs> fs_;
};

struct Case {
  const char* name;
  std::function<void(const PowerCutFsTest& t)> run;        // through the mount
  // A string is the exact content wanted at that path; nullopt means the path must not exist.
  std::map<std::string, std::optional<std::string>> want;  // in the backing directory after the cut
};

// gtest finds this by its name and argument type and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerCutCases : public PowerCutFsTest, public ::testing::WithParamInterface<Case> {};

const Case kCases[] = {
    {"WriteWithoutSyncIsGone",
     [](const PowerCutFsTest& t) {
       int fd = MustOpen(t.M("old"), O_WRONLY | O_APPEND);
       MustWrite(fd, " and more");
       ::close(fd);
     },
     {{"old", "durable bytes"}}},
    {"CreateWithoutDirectorySyncIsGone",
     [](const PowerCutFsTest& t) { WriteFile(t.M("new"), "synced data", true); },
     {{"new", std::nullopt}}},
    {"RenameWithoutDirectorySyncIsUndone",
     [](const PowerCutFsTest& t) {
       WriteFile(t.M("tmp"), "replacement", true);
       // Makes the name "tmp" durable before the rename, so the cut has a definite state to return
       // to: both names, each with its own content.
       SyncDir(t.M(""));
       ASSERT_EQ(::rename(t.M("tmp").c_str(), t.M("old").c_str()), 0);
     },
     {{"tmp", "replacement"}, {"old", "durable bytes"}}},
    {"RemoveWithoutDirectorySyncIsUndone",
     [](const PowerCutFsTest& t) { ASSERT_EQ(::unlink(t.M("old").c_str()), 0); },
     {{"old", "durable bytes"}}},
    {"NewDirectoryNeedsItsParentSynced",
     [](const PowerCutFsTest& t) {
       ASSERT_EQ(::mkdir(t.M("d").c_str(), 0755), 0);
       WriteFile(t.M("d/f"), "x", true);
       // This keeps the name "f" within "d", but the name "d" belongs to the mount's root, which
       // is not synced, so the whole directory goes, synced file included.
       SyncDir(t.M("d"));
     },
     {{"d", std::nullopt}}},
    {"RenameAcrossDirectoriesNeedsBoth",
     [](const PowerCutFsTest& t) {
       ASSERT_EQ(::rename(t.M("old").c_str(), t.M("sub/old").c_str()), 0);
       // Only the target directory is synced. The move must then be undone on both sides, leaving
       // the file under its old name and not under both or neither.
       SyncDir(t.M("sub"));
     },
     {{"old", "durable bytes"}, {"sub/old", std::nullopt}}},
    {"UnsyncedTruncateComesBack",
     [](const PowerCutFsTest& t) { ASSERT_EQ(::truncate(t.M("old").c_str(), 3), 0); },
     {{"old", "durable bytes"}}},
    {"FsyncThenCutKeepsEverything",
     [](const PowerCutFsTest& t) {
       ASSERT_EQ(::mkdir(t.M("d").c_str(), 0755), 0);
       WriteFile(t.M("d/f"), "kept", true);
       SyncDir(t.M("d"));
       WriteFile(t.M("tmp"), "replacement", true);
       ASSERT_EQ(::rename(t.M("tmp").c_str(), t.M("old").c_str()), 0);
       // O_SYNC makes each write durable without an fsync, but the new name still needs the sync
       // of "sub" below.
       int fd = MustOpen(t.M("sub/s"), O_WRONLY | O_CREAT | O_SYNC);
       MustWrite(fd, "each write synced");
       ::close(fd);
       SyncDir(t.M("sub"));
       // One sync of the root covers both changes to its names: the new directory "d" and the
       // rename of "tmp" over "old".
       SyncDir(t.M(""));
     },
     {{"d/f", "kept"}, {"old", "replacement"}, {"tmp", std::nullopt}, {"sub/s", "each write synced"}}},
};

TEST_P(PowerCutCases, LeavesOnlyWhatWasDurable) {
  GetParam().run(*this);
  // A failed ASSERT inside a case's lambda leaves only that lambda, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  Cut();
  for (const auto& [name, want] : GetParam().want) {
    if (want) {
      EXPECT_EQ(ReadAll(B(name)), *want) << name;
    } else {
      EXPECT_FALSE(sfs::exists(B(name))) << name << " should be gone";
    }
  }
  EXPECT_TRUE(sfs::is_directory(B("sub")));
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unsynced tail is dropped or kept up to a 512-byte boundary, and an
// overwrite of synced bytes leaves each sector old or new; which, the seed
// decides, alike for the same seed.
TEST_F(PowerCutFsTest, UnsyncedBytesFollowTheSeed) {
  const std::string synced(1000, 's');
  const std::string tail(4000, 't');
  // One full cycle for a seed: 1000 durable bytes, an unsynced overwrite and tail, the cut, then a
  // new mount for the next cycle. A second run with the same seed truncates and rewrites the same
  // file.
  auto round = [&](uint64_t seed) {
    std::string prefix = "f" + std::to_string(seed);
    WriteFile(M(prefix), synced, true);
    SyncDir(M(""));
    int fd = MustOpen(M(prefix), O_WRONLY);
    // Bytes 0 to 599: all of sector 0 and the first 88 bytes of sector 1 (512 + 88 = 600).
    MustWrite(fd, std::string(600, 'o'));  // over two synced sectors
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1000);
    MustWrite(fd, tail);
    ::close(fd);
    Cut(seed);
    std::string got = ReadAll(B(prefix));
    Remount();
    return got;
  };
  std::set<size_t> lengths;
  std::set<std::string> heads;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    std::string got = round(seed);
    SCOPED_TRACE(seed);
    // Fatal, because substr(1000) below throws on a shorter string.
    ASSERT_GE(got.size(), synced.size());
    // Either the tail is gone (1000) or it ends on a sector boundary, from 1024 to 4608. The full
    // 5000 bytes are not a multiple of 512, so they do not pass.
    EXPECT_TRUE(got.size() == 1000 || got.size() % 512 == 0) << got.size();
    EXPECT_LE(got.size(), 5000u);
    EXPECT_EQ(got.substr(1000), tail.substr(0, got.size() - 1000));
    // Sector 0 and 1 (bytes 0..1023, of which 600 were overwritten).
    std::string s0 = got.substr(0, 512), s1 = got.substr(512, 88), rest = got.substr(600, 400);
    EXPECT_TRUE(s0 == std::string(512, 's') || s0 == std::string(512, 'o'));
    EXPECT_TRUE(s1 == std::string(88, 's') || s1 == std::string(88, 'o'));
    // Bytes 600 to 999 were synced and not overwritten, so they are the same whether sector 1 is
    // old or new.
    EXPECT_EQ(rest, std::string(400, 's'));
    lengths.insert(got.size());
    heads.insert(got.substr(0, 600));
    EXPECT_EQ(round(seed), got) << "the same seed after the same calls";
  }
  EXPECT_GT(lengths.size(), 2u) << "tails dropped and cut at several boundaries";
  EXPECT_TRUE(lengths.count(1000)) << "some tail dropped whole";
  EXPECT_GT(heads.size(), 1u) << "overwritten sectors both old and new";
}

// A frozen file system stops a writer where it stands: what it wrote before
// the freeze and synced is kept, the call it was in fails after the cut.
TEST_F(PowerCutFsTest, FreezeStopsCallsUntilTheCut) {
  int fd = MustOpen(M("sub/log"), O_WRONLY | O_CREAT);
  MustWrite(fd, "first");
  MustSync(fd);
  SyncDir(M("sub"));
  fs_->Freeze();
  // The write blocks while the file system is frozen, so it needs a thread of its own; this one
  // has to go on to make the cut.
  std::thread writer([&] {
    EXPECT_EQ(::write(fd, "second", 6), -1);  // stopped, then failed
    ::close(fd);
  });
  int64_t calls = fs_->Calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fs_->Calls(), calls) << "nothing answered while frozen";
  // The writer's descriptor keeps the mount busy; the cut aborts its call.
  Cut();
  // Joining before the cut would wait for ever, since only the cut ends the writer's blocked call.
  writer.join();
  EXPECT_EQ(ReadAll(B("sub/log")), "first");
}

}  // namespace
}  // namespace vantor::testing
