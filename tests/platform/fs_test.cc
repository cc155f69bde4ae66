/*
 * Checks path cleaning and joining, and the default file system's operations against the real
 * kernel. The path tests are mostly tables of input and expected text. The file tests share a
 * fixture that works in a scratch directory, writes and reads back through the file system under
 * test, and uses direct system calls for what that interface is not asked to do here, such as
 * making links and pipes. Failures are compared as errno values or as full text, so the wording of
 * operation, path and reason is part of what is pinned.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/platform/scratch_dir.h"
#include "tests/support/fault_fs.h"

namespace vantor::platform::fs {
namespace {

using platform::testing::ScratchDir;

// Cleaning is decided by the text alone, as none of these paths need exist. A relative path keeps
// the ".." it cannot cancel, while a rooted one drops them at "/". In the longest case
// "abc/def/../../.." leaves "..", "ghi/jkl/../../.." then adds one more "..", and "mno" ends it as
// "../../mno".
TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/", "/"},
      {"//", "/"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"a//b/", "a/b"},
      {"//abc//", "/abc"},
      {"./", "."},
      {"../", ".."},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"a/../..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
}

// Empty parts are dropped before cleaning, so two empty parts give "" although Clean("") gives
// ".". An absolute second part does not replace the first: "a/" and "/b" give "a/b".
TEST(PathTest, Join) {
  struct Case {
    const char *a, *b, *want;
  };
  const Case cases[] = {
      {"", "", ""},          {"a", "", "a"},       {"", "a", "a"},        {"", "/a", "/a"},
      {"a", "b", "a/b"},     {"a/", "/b", "a/b"},  {"/", "a", "/a"},      {"a", "b/../c", "a/c"},
      {"a", "../..", ".."},  {"/a", "../..", "/"}, {"a/b", "..", "a"},    {"./logs", "foo", "logs/foo"},
      {"logs", ".", "logs"}, {"", ".", "."},       {"a//", "//b", "a/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Join(c.a, c.b), c.want) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
}

// The result is the text up to the last slash, cleaned. A trailing slash therefore counts as an
// empty last name: "x/" gives "x", not ".". For "a/b/.././c" the part kept is "a/b/../.", which
// cleans to "a".
TEST(PathTest, Dir) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},         {"abc", "."},         {"/", "/"},
      {"////", "/"},       {"/.", "/"},        {"/foo", "/"},        {"x/", "x"},
      {"x//", "x"},        {"abc/def", "abc"}, {"/abc/def", "/abc"}, {"a/b/.././c", "a"},
      {"a/b/c/", "a/b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Dir(in), want) << "Dir(\"" << in << "\")";
}

TEST(PathTest, AbsJoinsTheWorkingDirectoryAndCleans) {
  Result<std::string> wd = Default().Getwd();
  ASSERT_TRUE(wd);
  EXPECT_EQ(*Abs("logs/./a/../b"), *wd + "/logs/b");
  EXPECT_EQ(*Abs(""), *wd);
  EXPECT_EQ(*Abs("/x//y/../z"), "/x/z");

  // The first Getwd call is made to fail, which shows that Abs passes the error on rather than
  // returning a relative path.
  FaultFileSystem faulty;
  faulty.FailNth(Op::Getwd, 1, ENOENT);
  Result<std::string> failed = Abs("logs", faulty);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "getwd: no such file or directory");
  EXPECT_EQ(*Abs("/abs", faulty), "/abs") << "an absolute path needs no working directory";
  // The one call counted is the failed one above. Checking the result for "/abs" alone would not
  // show a needless Getwd whose answer was ignored.
  EXPECT_EQ(faulty.Count(Op::Getwd), 1);
}

// Gives each test its own scratch directory and short helpers that take names relative to it.
class FsTest : public ::testing::Test {
 protected:
  // Creates the file or replaces its contents. An ASSERT here returns only from this helper: the
  // failure is recorded, but the calling test runs on. Parent directories must exist already.
  void Put(const std::string& name, std::string_view data) {
    auto f = fs_.Create(dir_ / name, 0644);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(data).ok());
    ASSERT_TRUE((*f)->Close().ok());
  }
  // An error comes back as its text in angle brackets, so a failed read shows its reason in the
  // comparison, and a test can also expect the error itself.
  std::string Get(const std::string& name) {
    auto data = fs_.ReadFile(dir_ / name);
    return data ? *data : "<" + data.error().Text() + ">";
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type. Links are
  // followed.
  mode_t ModeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  // Uses lstat, so a link counts as present even when its target is gone.
  bool Exists(const std::string& name) {
    struct stat st {};
    return ::lstat((dir_ / name).c_str(), &st) == 0;
  }

  ScratchDir dir_;
  FileSystem& fs_ = Default();
};

// Sets the umask for one scope.
class Umask {
 public:
  // The mask belongs to the whole process, not to a thread or a test. Restoring it in the
  // destructor also covers a test that an ASSERT ends early.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FsTest, ReadDirListsEntriesInByteOrderWithTheirTypes) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "sub", 0755).ok());
  // Byte order puts capitals before "_" and "_" before small letters, "-" (0x2d) before "."
  // (0x2e), and the UTF-8 name last. That last place needs bytes compared as unsigned, since 0xc3
  // is negative as a signed char.
  for (const char* name : {"b", "B", "a.b", "a-b", "\xc3\xa9", "Z1", "_"}) Put(name, "x");
  ASSERT_EQ(::symlink("sub", (dir_ / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);

  auto entries = fs_.ReadDir(dir_.path());
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::pair<std::string, FileType>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  const std::vector<std::pair<std::string, FileType>> want = {
      {"B", FileType::Regular},        {"Z1", FileType::Regular},       {"_", FileType::Regular},
      {"a-b", FileType::Regular},      {"a.b", FileType::Regular},      {"b", FileType::Regular},
      {"dangling", FileType::Symlink}, {"fifo", FileType::Other},       {"sub", FileType::Directory},
      {"to-dir", FileType::Symlink},   {"\xc3\xa9", FileType::Regular},
  };
  EXPECT_EQ(got, want);
  // A link to a directory is not a directory here: the entry's type describes the link itself.
  for (const DirEntry& e : *entries) EXPECT_EQ(e.IsDir(), e.name == "sub") << e.name;
}

TEST_F(FsTest, ReadDirReportsModificationTimes) {
  Put("f", "x");
  // The first entry is the access time, the second the modification time. They differ, so
  // reporting the wrong one fails, as does dropping the fraction of a second.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 456'789'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
  auto entries = fs_.ReadDir(dir_.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].mod_time, Time::Unix(1'600'000'123, 456'789'000));
  EXPECT_EQ(fs_.Stat(dir_ / "f")->mod_time, Time::Unix(1'600'000'123, 456'789'000));
}

TEST_F(FsTest, ReadDirErrors) {
  Put("file", "x");
  auto missing = fs_.ReadDir(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  auto file = fs_.ReadDir(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Errno(), ENOTDIR);
  auto listing = fs_.ReadDir(dir_.path());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 1u);
}

TEST_F(FsTest, LstatDescribesTheLinkAndStatItsTarget) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "sub", 0755).ok());
  ASSERT_EQ(::symlink("sub", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  auto l = fs_.Lstat(dir_ / "link");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "link");
  EXPECT_EQ(l->type, FileType::Symlink);
  auto s = fs_.Stat(dir_ / "link");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, FileType::Directory);
  EXPECT_EQ(fs_.Lstat(dir_ / "dangling")->type, FileType::Symlink);
  auto d = fs_.Stat(dir_ / "dangling");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "stat " + (dir_ / "dangling") + ": no such file or directory");
}

TEST_F(FsTest, ReadlinkReturnsTheTargetAsStored) {
  // 1001 bytes in all. The 300-byte component is longer than a Linux file name may be, but symlink
  // stores the text without resolving it.
  const std::string long_target = std::string(300, 'x') + "/" + std::string(700, 'y');
  const std::pair<const char*, std::string> cases[] = {
      {"rel", "../a/./b"}, {"abs", "/etc"}, {"long", long_target},  // longer than the first buffer
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / name).c_str()), 0);
    Result<std::string> got = fs_.Readlink(dir_ / name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, target);
  }
  Put("file", "x");
  EXPECT_EQ(fs_.Readlink(dir_ / "file").err().Text(), "readlink " + (dir_ / "file") + ": invalid argument");
  EXPECT_EQ(fs_.Readlink(dir_ / "missing").err().Errno(), ENOENT);
}

TEST_F(FsTest, MkdirAllCreatesParentsWithTheModeUnderTheUmask) {
  // Fixes the mask so that the result does not depend on the caller's environment: 0777 without
  // 022 is 0755, for the parents as well as the last directory.
  Umask mask(022);
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "a/b/c", 0777).ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(d), 0755u) << d;
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "p/q/", 0700).ok());
  EXPECT_EQ(ModeOf("p"), 0700u);
  EXPECT_EQ(ModeOf("p/q"), 0700u);
}

TEST_F(FsTest, MkdirAllAcceptsAnExistingDirectoryUnchanged) {
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "a", 0700).ok());
  Put("a/keep", "x");
  // Asks for another mode than the directory has; success must not mean that the mode was changed.
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "a", 0755).ok());
  EXPECT_EQ(ModeOf("a"), 0700u);
  EXPECT_EQ(Get("a/keep"), "x");
  EXPECT_TRUE(fs_.MkdirAll(dir_.path(), 0755).ok());
}

TEST_F(FsTest, MkdirAllOverAFileFails) {
  Put("f", "x");
  Error over = fs_.MkdirAll(dir_ / "f", 0755);
  // The bare mkdir call would report that the file exists; the expected text names the real
  // obstacle instead.
  EXPECT_EQ(over.Text(), "mkdir " + (dir_ / "f") + ": not a directory");
  Error under = fs_.MkdirAll(dir_ / "f/sub", 0755);
  EXPECT_FALSE(under.ok());
  EXPECT_EQ(under.Errno(), ENOTDIR) << under.Text();
  EXPECT_EQ(Get("f"), "x");
}

TEST_F(FsTest, CreateTruncatesAndUsesTheMode) {
  Umask mask(022);
  Put("f", "old contents");
  auto f = fs_.Create(dir_ / "f", 0666);
  ASSERT_TRUE(f);
  // Read while the file is still open and nothing has been written, so the truncation must come
  // from Create itself.
  EXPECT_EQ(Get("f"), "") << "Create must truncate";
  EXPECT_EQ((*f)->Path(), dir_ / "f");
  ASSERT_TRUE((*f)->Write("new").ok());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(Get("f"), "new");

  auto g = fs_.Create(dir_ / "g", 0640);
  ASSERT_TRUE(g);
  EXPECT_EQ(ModeOf("g"), 0640u);
  EXPECT_EQ(fs_.Create(dir_ / "missing/g", 0644).err().Errno(), ENOENT);
}

TEST_F(FsTest, OpenWriteOnlyNeitherCreatesNorTruncates) {
  auto missing = fs_.OpenWriteOnly(dir_ / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "f") + ": no such file or directory");
  EXPECT_FALSE(Exists("f"));

  Put("f", "abcdef");
  auto f = fs_.OpenWriteOnly(dir_ / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(Get("f"), "abcdef");
  // A newly opened file is positioned at 0. Without this seek the write below would replace "ab"
  // instead of following "f".
  EXPECT_EQ(*(*f)->SeekEnd(), 6);
  ASSERT_TRUE((*f)->Write("gh").ok());
  ASSERT_TRUE((*f)->DataSync().ok());
  EXPECT_EQ(Get("f"), "abcdefgh");
}

TEST_F(FsTest, CreateDoesNotFollowAFinalLink) {
  Put("target", "keep me");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  auto f = fs_.Create(dir_ / "link", 0644);
  ASSERT_FALSE(f);
  // ELOOP is what open gives for a final symbolic link when told not to follow it.
  EXPECT_EQ(f.error().Errno(), ELOOP);
  EXPECT_EQ(Get("target"), "keep me");
}

TEST_F(FsTest, OpenRegularRefusesAnythingButARegularFileWithoutWaiting) {
  Put("plain", "abc");
  ASSERT_EQ(::symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "zero-link").c_str()), 0);
  // With no writer on the pipe, a plain blocking open for reading would wait forever, so a
  // regression here shows as a hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "dir", 0755).ok());
  // A device node needs privileges; without them that case is left out.
  bool device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    std::string want;  // "" = opens
  };
  const Case cases[] = {
      {"plain", ""},
      {"link", "not a regular file (a symbolic link)"},
      {"zero-link", "not a regular file (a symbolic link)"},
      {"fifo", "not a regular file (a named pipe)"},
      {"dir", "not a regular file (a directory)"},
      {"null", device ? "not a regular file (a device)" : ""},
      {"missing", "no such file or directory"},
  };
  for (const Case& c : cases) {
    // Without the node there is no file of that name, and the empty expectation would wrongly
    // demand that it open.
    if (std::string(c.name) == "null" && !device) continue;
    for (bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? " for writing" : " for reading"));
      auto f = fs_.OpenRegular(dir_ / c.name, writable);
      if (c.want.empty()) {
        ASSERT_TRUE(f) << f.error().Text();
        continue;
      }
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "open " + (dir_ / c.name) + ": " + c.want);
    }
  }
}

TEST_F(FsTest, ReadAtAndInfo) {
  Put("f", "0123456789");
  auto f = fs_.OpenRegular(dir_ / "f", true);
  ASSERT_TRUE(f) << f.error().Text();
  char buf[8];
  // Arguments are offset, buffer, length. The file has 10 bytes, so 8 bytes asked for at offset 8
  // yield 2, and offset 20, past the end, yields 0 rather than an error.
  EXPECT_EQ(*(*f)->ReadAt(2, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(*(*f)->ReadAt(8, buf, 8), 2u) << "short only at the end";
  EXPECT_EQ(*(*f)->ReadAt(20, buf, 8), 0u);
  // Reads do not move the position writes use.
  ASSERT_TRUE((*f)->SeekEnd());
  ASSERT_TRUE((*f)->Write("ab").ok());
  EXPECT_EQ(Get("f"), "0123456789ab");

  auto info = (*f)->Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->type, FileType::Regular);
  EXPECT_EQ(info->size, 12);
  EXPECT_EQ(info->links, 1u);
  // Removes the only name while the file is open. Info must then ask the open descriptor, as the
  // path no longer leads anywhere.
  ASSERT_EQ(::unlink((dir_ / "f").c_str()), 0);
  EXPECT_EQ((*f)->Info()->links, 0u) << "an open file outlives its last name";
}

TEST_F(FsTest, TruncateCutsOrExtendsAndPositionsAtTheEnd) {
  auto f = fs_.Create(dir_ / "f", 0644);
  ASSERT_TRUE(f);
  File& file = **f;
  ASSERT_TRUE(file.Write("0123456789").ok());
  // The position was 10 after the first write and must move to 4. Otherwise "X" would land at
  // offset 10, with a gap of zero bytes before it.
  ASSERT_TRUE(file.Truncate(4).ok());
  ASSERT_TRUE(file.Write("X").ok());
  EXPECT_EQ(Get("f"), "0123X");
  ASSERT_TRUE(file.Truncate(7).ok());
  EXPECT_EQ(*file.SeekEnd(), 7);
  ASSERT_TRUE(file.Write("Y").ok());
  // Growing from 5 to 7 bytes fills with zeros. The explicit length 8 is needed because the
  // literal would otherwise end at its first zero byte.
  EXPECT_EQ(Get("f"), std::string("0123X\0\0Y", 8));
  ASSERT_TRUE(file.Sync().ok());
}

TEST_F(FsTest, CloseTwiceIsAllowedAndAClosedFileRefusesWrites) {
  auto f = fs_.Create(dir_ / "f", 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ((*f)->Write("x").Text(), "write " + (dir_ / "f") + ": bad file descriptor");
  EXPECT_FALSE((*f)->Sync().ok());
}

TEST_F(FsTest, ReadFile) {
  std::string big;
  // Counting numbers make the contents differ from place to place, so a chunk lost, repeated or
  // swapped between reads is noticed.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  Put("big", big);
  Put("empty", "");
  EXPECT_EQ(Get("big"), big);
  EXPECT_EQ(Get("empty"), "");
  EXPECT_EQ(Get("missing"), "<open " + (dir_ / "missing") + ": no such file or directory>");
  // Files whose size the kernel reports as 0 still read in full.
  auto proc = fs_.ReadFile("/proc/self/status");
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

// A file is read into storage reserved for its size: the read that only
// finds the end must not grow the string (which would copy the whole file
// and keep up to twice its size).
TEST_F(FsTest, ReadFileOfAKnownSizeKeepsNoSlack) {
  // Sizes just below, at and above 65536 bytes, the slack allowed below, plus 0, 1 and 1 MiB.
  // Doubling the 1 MiB string would give a capacity of 2097152, well over the limit of 1114112.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string want(size, '\0');
    // The pattern repeats every 26 bytes, which does not divide 65536, so data shifted by a block
    // of that size would not match.
    for (size_t i = 0; i < size; ++i) want[i] = static_cast<char>('a' + i * 7 % 26);
    Put("f", want);
    auto got = fs_.ReadFile(dir_ / "f");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
    EXPECT_LT(got->capacity(), got->size() + 65536) << "capacity " << got->capacity();
  }
}

TEST_F(FsTest, RenameReplacesAnExistingFile) {
  Put("from", "new");
  Put("to", "old");
  ASSERT_TRUE(fs_.Rename(dir_ / "from", dir_ / "to").ok());
  EXPECT_EQ(Get("to"), "new");
  EXPECT_FALSE(Exists("from"));
  // The source went away with the first rename, so the same call now fails, and the text must name
  // both paths.
  EXPECT_EQ(fs_.Rename(dir_ / "from", dir_ / "to").Text(),
            "rename " + (dir_ / "from") + " " + (dir_ / "to") + ": no such file or directory");
}

TEST_F(FsTest, RemoveFilesAndEmptyDirectories) {
  Put("f", "x");
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "empty", 0755).ok());
  ASSERT_TRUE(fs_.MkdirAll(dir_ / "full", 0755).ok());
  Put("full/x", "x");
  // The link points to a directory that is not empty, so Remove succeeds only by acting on the
  // link itself.
  ASSERT_EQ(::symlink("full", (dir_ / "link").c_str()), 0);

  EXPECT_TRUE(fs_.Remove(dir_ / "f").ok());
  EXPECT_TRUE(fs_.Remove(dir_ / "empty").ok());
  EXPECT_TRUE(fs_.Remove(dir_ / "link").ok());
  EXPECT_FALSE(Exists("f"));
  EXPECT_FALSE(Exists("empty"));
  EXPECT_FALSE(Exists("link"));
  EXPECT_TRUE(Exists("full/x")) << "removing a link must not touch its target";

  // Remove is not recursive: a directory with contents is refused.
  EXPECT_EQ(fs_.Remove(dir_ / "full").Text(), "remove " + (dir_ / "full") + ": directory not empty");
  EXPECT_EQ(fs_.Remove(dir_ / "f").Text(), "remove " + (dir_ / "f") + ": no such file or directory");
}

TEST_F(FsTest, SyncDir) {
  EXPECT_TRUE(fs_.SyncDir(dir_.path()).ok());
  // The error begins with "open" because the directory has to be opened before it can be synced.
  EXPECT_EQ(fs_.SyncDir(dir_ / "missing").Text(),
            "open " + (dir_ / "missing") + ": no such file or directory");
  Put("f", "x");
  EXPECT_EQ(fs_.SyncDir(dir_ / "f").Errno(), ENOTDIR);
}

}  // namespace
}  // namespace vantor::platform::fs
