/*
 * Checks the creation of temporary directories with a number in their name, the removal of whole
 * trees, and the path helpers beside them. MakeTempDir draws its numbers from a source passed in
 * by the caller; the tests pass a scripted Sequence, so they know each name beforehand and can
 * count the draws. Tests that touch the file system work in a scratch directory of their own. The
 * removal tests also keep files outside the removed tree, which must survive when links point at
 * them.
 */
#include "tools/test_mkdirtemp/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/tools/scratch.h"

namespace mkdirtemp {
namespace {

using testing::Exists;
using testing::MakeDir;
using testing::MakeSymlink;
using testing::Scratch;
using testing::WriteFile;

// A null pointer stands for an unset variable; the value is passed in, so the test need not change
// the environment. Any other value comes back as it is, trailing slashes and brackets included.
TEST(ToolsTempDirTest, UnsetOrEmptyMeansSlashTmp) {
  const struct {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, "/tmp"}, {"", "/tmp"}, {"/var/x", "/var/x"}, {"rel/", "rel/"}, {"/t[ab]//", "/t[ab]//"},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, hence the substitute text.
    EXPECT_EQ(TempDir(c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

// Works on the text alone, so "a/../b" becomes "b" whether or not "a" exists. A ".." at the root
// is dropped, while leading ones in a relative path stay: in "../../x/.." only "x" is cancelled,
// which leaves "../..".
TEST(ToolsPathTest, CleanNormalisesLexically) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"../../x/..", "../.."},
      {"/tmp/t[ab]/./*-logs", "/tmp/t[ab]/*-logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The directory is cleaned along with the join, so "." disappears altogether and the result is a
// bare "*-logs". The star is an ordinary character here.
TEST(ToolsPathTest, JoinPutsOneSlashAndCleans) {
  const struct {
    std::string dir, name, want;
  } cases[] = {
      {"/tmp", "*-logs", "/tmp/*-logs"},
      {"/tmp/", "*-logs", "/tmp/*-logs"},
      {"/tmp//a/./", "*-logs", "/tmp/a/*-logs"},
      {"/tmp/a/..", "*-logs", "/tmp/*-logs"},
      {"/", "*-logs", "/*-logs"},
      {".", "*-logs", "*-logs"},
      {"rel", "*-logs", "rel/*-logs"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir;
}

// A source that yields the given values in turn, then repeats the last one,
// counting its calls.
struct Sequence {
  // Must hold at least one value, since the source indexes it on every call.
  std::vector<uint32_t> values;
  int calls = 0;
  // The returned function keeps a pointer to this object, which therefore has to stay in place for
  // as long as the source is used.
  RandomSource source() {
    return [this] {
      // With the values 5, 6, 5, 9 the calls numbered 0 to 3 give them in order, and any later
      // call gives 9 again.
      const uint32_t v = values[std::min<size_t>(calls, values.size() - 1)];
      calls++;
      return v;
    };
  }
};

// Uses lstat, so a symbolic link is reported as a link. If the call fails, the zeroed mode is
// returned, which is neither a directory nor a regular file.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class ToolsMakeTempDirTest : public ::testing::Test {
 protected:
  Scratch scratch_;
};

// Unlike JoinPath, MakeTempDir keeps the directory text as given: "/./" yields "/./0-logs", and a
// slash is added only where none ends the directory. 4294967295 is the largest 32-bit value and
// must not come out negative.
TEST_F(ToolsMakeTempDirTest, NamesTheDirectoryByTheNumberWithoutNormalising) {
  const struct {
    std::string dir_suffix;
    uint32_t value;
    std::string want_suffix;
  } cases[] = {
      {"", 42, "/42-logs"},
      {"/", 7, "/7-logs"},
      {"/./", 0, "/./0-logs"},
      {"//", 4294967295u, "//4294967295-logs"},
      {"/sub/..", 1000000000u, "/sub/../1000000000-logs"},
  };
  // The system resolves "sub/.." by walking through "sub", so it has to exist for the last row.
  MakeDir(scratch_ / "sub");
  for (const auto& c : cases) {
    Sequence seq{{c.value}};
    std::string path;
    const vantor::platform::Error err =
        MakeTempDir(scratch_.path() + c.dir_suffix, "*-logs", seq.source(), &path);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(path, scratch_.path() + c.want_suffix);
    EXPECT_TRUE(S_ISDIR(modeOf(path))) << path;
    EXPECT_EQ(seq.calls, 1);
  }
}

TEST_F(ToolsMakeTempDirTest, ReplacesOnlyTheLastStar) {
  Sequence seq{{5}};
  std::string path;
  ASSERT_TRUE(MakeTempDir(scratch_.path(), "a*b*c", seq.source(), &path).ok());
  EXPECT_EQ(path, scratch_ / "a*b5c");
}

// The umask can only take bits away from 0700. 022 and 077 touch none of the owner's bits, while
// 0270 removes the owner's write bit and leaves 0500.
TEST_F(ToolsMakeTempDirTest, PermissionBitsAre0700UnderTheUmask) {
  const struct { mode_t umask, want; } cases[] = {{0, 0700}, {022, 0700}, {077, 0700}, {0270, 0500}};
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is restored before any check can end the test.
    const mode_t old = ::umask(c.umask);
    // Taking the umask as the number gives each row a name of its own: 0, 18, 63 and 184.
    Sequence seq{{static_cast<uint32_t>(c.umask)}};
    std::string path;
    const vantor::platform::Error err = MakeTempDir(scratch_.path(), "*-logs", seq.source(), &path);
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(modeOf(path) & 07777, c.want) << std::oct << c.umask;
  }
}

// A file and a directory both count as taken. The draws are 5 (the file), 6 (the directory), 5
// again and then 9, which is free, hence four calls.
TEST_F(ToolsMakeTempDirTest, DrawsAgainWhileTheNameIsTaken) {
  WriteFile(scratch_ / "5-logs", "keep");
  MakeDir(scratch_ / "6-logs");
  Sequence seq{{5, 6, 5, 9}};
  std::string path;
  ASSERT_TRUE(MakeTempDir(scratch_.path(), "*-logs", seq.source(), &path).ok());
  EXPECT_EQ(path, scratch_ / "9-logs");
  EXPECT_EQ(seq.calls, 4);
  EXPECT_TRUE(S_ISREG(modeOf(scratch_ / "5-logs")));
}

// The source repeats 1 for ever and "1-logs" exists, so every try collides. The error shows the
// pattern with its star, not the last name tried, and the output path is left as it was.
TEST_F(ToolsMakeTempDirTest, GivesUpAfterTenThousandNames) {
  MakeDir(scratch_ / "1-logs");
  Sequence seq{{1}};
  std::string path = "untouched";
  const vantor::platform::Error err = MakeTempDir(scratch_.path(), "*-logs", seq.source(), &path);
  EXPECT_EQ(err.Text(), "mkdirtemp " + scratch_.path() + "/*-logs: file already exists");
  EXPECT_EQ(seq.calls, kMaxTempDirTries);
  EXPECT_EQ(kMaxTempDirTries, 10000);
  EXPECT_EQ(path, "untouched");
}

// A missing directory is reported by stat under its own name. A regular file does exist, so it is
// found out only at mkdir, and that message carries the full name with the drawn 3.
TEST_F(ToolsMakeTempDirTest, ReportsWhyTheTemporaryDirectoryIsUnusable) {
  WriteFile(scratch_ / "file");
  const struct {
    std::string dir, want;
  } cases[] = {
      {scratch_ / "missing", "stat " + scratch_.path() + "/missing: no such file or directory"},
      {scratch_ / "missing/deeper", "stat " + scratch_.path() + "/missing/deeper: no such file or directory"},
      {scratch_ / "file", "mkdir " + scratch_.path() + "/file/3-logs: not a directory"},
  };
  for (const auto& c : cases) {
    Sequence seq{{3}};
    std::string path;
    const vantor::platform::Error err = MakeTempDir(c.dir, "*-logs", seq.source(), &path);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(ToolsRandomTest, ValuesVary) {
  // A stuck generator would make every run collide with the previous one.
  const uint32_t first = RandomUint32();
  bool varied = false;
  // Two equal draws can happen by chance, so up to sixteen more are compared with the first,
  // stopping at the first difference.
  for (int i = 0; i < 16 && !varied; i++) varied = RandomUint32() != first;
  EXPECT_TRUE(varied);
}

class ToolsRemoveAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir(scratch_ / "outside");
    WriteFile(scratch_ / "outside/file", "precious");
    MakeDir(scratch_ / "outside/dir");
    WriteFile(scratch_ / "outside/dir/inner", "precious");
  }
  // The targets of symbolic links in the removed trees.
  void expectOutsideIntact() {
    // The first file is the target of file links, the second lies behind directory links, so
    // following either kind of link would show here.
    EXPECT_TRUE(Exists(scratch_ / "outside/file"));
    EXPECT_TRUE(Exists(scratch_ / "outside/dir/inner"));
  }

  Scratch scratch_;
};

// Each row builds one entry at a path it is given, and RemoveAll must take away that entry and
// nothing its links point to.
TEST_F(ToolsRemoveAllTest, RemovesEveryKindOfEntryWithoutFollowingLinks) {
  const std::string out = scratch_ / "outside";
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"file", [](const std::string& p) { WriteFile(p); }},
      {"empty dir", [](const std::string& p) { MakeDir(p); }},
      {"link to file", [&](const std::string& p) { MakeSymlink(out + "/file", p); }},
      {"link to dir", [&](const std::string& p) { MakeSymlink(out + "/dir", p); }},
      {"dangling link", [](const std::string& p) { MakeSymlink("/nonexistent", p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"tree",
       [&](const std::string& p) {
         MakeDir(p);
         WriteFile(p + "/.hidden");
         MakeDir(p + "/a");
         MakeDir(p + "/a/b");
         WriteFile(p + "/a/b/c");
         MakeDir(p + "/a/empty");
         MakeSymlink(out + "/dir", p + "/a/link-to-dir");
         MakeSymlink(out + "/file", p + "/link-to-file");
       }},
      {"tree with read-only parts",
       [](const std::string& p) {
         MakeDir(p);
         MakeDir(p + "/ro");
         WriteFile(p + "/ro/f");
         // Unlinking a file needs write permission on its directory, not on the file, so the mode
         // 0400 must not stop the removal.
         ASSERT_EQ(::chmod((p + "/ro/f").c_str(), 0400), 0);
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each row, so a leftover from a failed one cannot disturb the next.
    const std::string path = scratch_ / ("entry" + std::to_string(i++));
    c.make(path);
    const vantor::platform::Error err = RemoveAll(path);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    // Exists does not follow links, so a dangling link left behind would be noticed too.
    EXPECT_FALSE(Exists(path)) << c.name;
    expectOutsideIntact();
  }
}

// Success also covers a path whose parent is missing, and the unrelated file beside them must
// stay.
TEST_F(ToolsRemoveAllTest, MissingPathsCountAsRemoved) {
  WriteFile(scratch_ / "file");
  for (const std::string& p : {scratch_ / "missing", scratch_ / "missing/deeper", scratch_ / "missing/"}) {
    const vantor::platform::Error err = RemoveAll(p);
    EXPECT_TRUE(err.ok()) << p << ": " << err.Text();
  }
  EXPECT_TRUE(Exists(scratch_ / "file"));
}

TEST_F(ToolsRemoveAllTest, TrailingSlashRemovesTheDirectoryNotALinkTarget) {
  MakeDir(scratch_ / "d");
  WriteFile(scratch_ / "d/f");
  ASSERT_TRUE(RemoveAll(scratch_ / "d/").ok());
  EXPECT_FALSE(Exists(scratch_ / "d"));

  // Removing a link by its own name takes only the link; the directory it points to keeps its
  // contents.
  MakeSymlink(scratch_ / "outside/dir", scratch_ / "l");
  ASSERT_TRUE(RemoveAll(scratch_ / "l").ok());
  EXPECT_FALSE(Exists(scratch_ / "l"));
  expectOutsideIntact();
}

// The last part of each path is empty, the root, ".." or ".", none of which names an entry to
// remove. The answer is EINVAL, not the success that a missing path gets.
TEST_F(ToolsRemoveAllTest, RefusesPathsWithoutAName) {
  for (const char* p : {"", "/", "..", "a/."}) {
    EXPECT_EQ(RemoveAll(p).Errno(), EINVAL) << p;
  }
}

}  // namespace
}  // namespace mkdirtemp
