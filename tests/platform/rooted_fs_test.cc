/*
 * Exercises a file system confined to one open directory, checking that links met on the way are
 * read as if that directory were "/" and that nothing is created or changed beside it. The fixture
 * builds a fresh tree of links that try to leave, opens the root and hands its descriptor, name
 * and a working directory to NewRootedFileSystem. Tests then act through fs_ using names below
 * root_ and check the outcome with plain std::filesystem calls, which are not confined. Most
 * failures are compared by their full text or errno, so the wording of errors is part of what is
 * tested.
 */
#include "platform/rooted_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/confined_join.h"
#include "tests/platform/scratch_dir.h"
#include "tests/support/fault_fs.h"

namespace vantor::platform::fs {
namespace {

using platform::testing::ScratchDir;
namespace stdfs = std::filesystem;

// dir/
//   root/               the root, open by descriptor
//     a/b/
//     f                 a regular file
//     abs     -> /a     absolute, read from the root
//     sysconf -> /etc   (root/etc, which does not exist)
//     up      -> ../../..
//     escape  -> ../outside
//     far     -> <dir>/outside (absolute, outside)
//     seg     -> ../outside/file
//   outside/file        what must never be reached
class RootedFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    stdfs::create_directories(root_ + "/a/b");
    stdfs::create_directories(dir_ / "outside");
    std::ofstream(root_ + "/f") << "in";
    std::ofstream(dir_ / "outside/file") << "outside";
    const std::pair<std::string, std::string> links[] = {
        {"abs", "/a"},
        {"sysconf", "/etc"},
        {"up", "../../.."},
        {"escape", "../outside"},
        {"far", dir_ / "outside"},
        {"seg", "../outside/file"},
    };
    // Symlink targets are stored as text and need not exist, so "/etc" can dangle inside the root
    // until a test makes root/etc.
    for (const auto& [at, target] : links) stdfs::create_symlink(target, root_ + "/" + at);
    fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    auto made = NewRootedFileSystem(fd_, root_, dir_.path());
    ASSERT_TRUE(made) << made.error().Text();
    fs_ = std::move(*made);
  }
  // Runs even when SetUp stopped early; fd_ may then still be -1, and close merely fails with
  // EBADF.
  void TearDown() override { ::close(fd_); }

  // Lists everything below the outside directory by full path, so a stray file or directory shows
  // up as an extra element next to the one SetUp made.
  std::vector<std::string> Outside() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "outside")) names.push_back(e.path());
    return names;
  }

  ScratchDir dir_;
  std::string root_;
  int fd_ = -1;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(RootedFsTest, DirectoriesAreReachedThroughLinksReadInsideTheRoot) {
  struct Case {
    std::string path;  // below the root, handed in unresolved
    std::string want;  // where the directory is made, below the root
  };
  // A ".." at the root stays there: "up" climbs three levels yet up/n3 becomes root/n3, and
  // "escape" lands in root/outside. For "far" the whole absolute target is repeated below the
  // root; substr(1) drops its leading slash because the checks add their own.
  const Case cases[] = {
      {"new", "new"},
      {"a/b/c/d", "a/b/c/d"},
      {"abs/n1", "a/n1"},
      {"sysconf/n2", "etc/n2"},
      {"up/n3", "n3"},
      {"escape/n4", "outside/n4"},
      {"far/n5", (dir_ / "outside/n5").substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = root_ + "/" + c.path;
    ASSERT_TRUE(fs_->MkdirAll(path, 0755).ok());
    EXPECT_TRUE(stdfs::is_directory(root_ + "/" + c.want));
    // What the confined join names is the same place.
    Result<std::string> joined = ConfinedJoin(root_, c.path, *fs_);
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(*joined, Join(root_, c.want));
    // Stat, SyncDir and ReadDir reach it the same way.
    Result<DirEntry> st = fs_->Stat(path);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(st->IsDir());
    EXPECT_TRUE(fs_->SyncDir(path).ok());
    // Written by the link-free name and listed by the linked one, so finding it proves both name
    // one directory. The count of one holds because each case makes a new leaf directory.
    std::ofstream(root_ + "/" + c.want + "/probe") << "";
    Result<std::vector<DirEntry>> listed = fs_->ReadDir(path);
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "probe");
  }
  EXPECT_EQ(Outside(), std::vector<std::string>{dir_ / "outside/file"});
}

TEST_F(RootedFsTest, FinalEntriesAreNeverFollowed) {
  const std::string seg = root_ + "/seg";
  auto w = fs_->OpenWriteOnly(seg);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "open " + seg + ": too many levels of symbolic links");
  auto c = fs_->Create(seg, 0644);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Errno(), ELOOP);
  auto r = fs_->ReadFile(seg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ELOOP);
  // Through a linked directory (read inside the root), the file itself is
  // opened as named.
  stdfs::create_directory(root_ + "/outside");
  // The link leads to root/outside, not to the sibling directory that has a file of the same name.
  auto through = fs_->Create(root_ + "/escape/file", 0644);
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_TRUE(stdfs::exists(root_ + "/outside/file"));

  Result<DirEntry> l = fs_->Lstat(seg);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->type, FileType::Symlink);
  EXPECT_EQ(fs_->Readlink(seg).value_or(""), "../outside/file");
  ASSERT_TRUE(fs_->Rename(seg, root_ + "/seg2").ok());
  ASSERT_TRUE(fs_->Remove(root_ + "/seg2").ok());
  // symlink_status examines the name itself, whereas a plain exists would follow a leftover link
  // and answer for its target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ + "/seg2")));
  std::ifstream in(dir_ / "outside/file");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "outside") << "nothing was written through the link";
}

// The fifo has no writer, so a blocking open would hang the test instead of failing it.
TEST_F(RootedFsTest, ReadFileReadsOnlyRegularFilesAndNeverWaits) {
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  auto fifo = fs_->ReadFile(root_ + "/fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "read " + root_ + "/fifo: not a regular file");
  auto dir = fs_->ReadFile(root_ + "/a");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read " + root_ + "/a: not a regular file");
  EXPECT_EQ(fs_->ReadFile(root_ + "/f").value_or(""), "in");
}

TEST_F(RootedFsTest, PathsAreReadAgainstTheGivenDirectoryAndMustStayInTheRoot) {
  EXPECT_EQ(fs_->Getwd().value_or(""), dir_.path());
  // Relative to the working directory given at creation.
  EXPECT_EQ(fs_->ReadFile("root/f").value_or(""), "in");
  EXPECT_EQ(fs_->ReadFile("./root/a/../f").value_or(""), "in");
  // "rootx" shares the root's leading characters, which catches a prefix comparison that ignores
  // the separator. It does not exist, yet the expected error is "outside", not a missing file. The
  // message repeats the path as the caller gave it.
  for (const std::string& p : {dir_ / "outside/file", std::string("root/../outside/file"), dir_ / "rootx"}) {
    SCOPED_TRACE(p);
    auto r = fs_->ReadFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + p + ": outside " + root_);
  }
  EXPECT_EQ(fs_->Stat(dir_.path()).error().Text(), "stat " + dir_.path() + ": outside " + root_);
}

TEST_F(RootedFsTest, TheRootIsTheOpenDirectoryNotItsName) {
  // The directory is moved away and its name made a link to the outside.
  ASSERT_EQ(::rename(root_.c_str(), (dir_ / "moved").c_str()), 0);
  stdfs::create_directory_symlink(dir_ / "outside", root_);
  // The old name still passes as being in the root, but the descriptor follows the moved
  // directory, so x must appear in moved/ and not behind the new link.
  auto f = fs_->Create(root_ + "/x", 0644);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Write("data").ok());
  ASSERT_TRUE(fs_->MkdirAll(root_ + "/d/e", 0755).ok());
  EXPECT_TRUE(stdfs::exists(dir_ / "moved/x"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "moved/d/e"));
  EXPECT_EQ(Outside(), std::vector<std::string>{dir_ / "outside/file"});
}

TEST_F(RootedFsTest, MkdirAllReportsAFileInTheWay) {
  // The error names the component that blocks the way, root/f, rather than the full path
  // requested.
  Error err = fs_->MkdirAll(root_ + "/f/x", 0755);
  EXPECT_EQ(err.Text(), "mkdir " + root_ + "/f: not a directory");
  // A file as the last component gives the same error, not the EEXIST of a plain mkdir.
  err = fs_->MkdirAll(root_ + "/f", 0755);
  EXPECT_EQ(err.Text(), "mkdir " + root_ + "/f: not a directory");
}

TEST_F(RootedFsTest, FaultLayerOverAConfinedOneSharesItsPlan) {
  FaultFileSystem faulty;
  auto confined = faulty.Confine(fd_, root_, dir_.path());
  ASSERT_TRUE(confined) << confined.error().Text();
  ASSERT_NE(*confined, nullptr);
  // Set on the outer layer after Confine, so the failure reaches the confined one only if both use
  // the same plan, not a copy; the count read below from the outer layer shows the same for the
  // counters.
  faulty.FailNth(Op::Create, 1, ENOSPC);
  auto f = (*confined)->Create(root_ + "/x", 0644);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Errno(), ENOSPC);
  EXPECT_EQ(faulty.Count(Op::Create), 1);
  // Confined: the link is refused as a file of its own.
  auto seg = (*confined)->OpenWriteOnly(root_ + "/seg");
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().Errno(), ELOOP);
}

}  // namespace
}  // namespace vantor::platform::fs
