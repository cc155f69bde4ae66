#include "platform/confined_join.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/platform/scratch_dir.h"
#include "tests/support/fault_fs.h"

namespace vantor::platform::fs {
namespace {

using platform::testing::ScratchDir;

// root/
//   a/b/            directories
//   a/uplink  -> ../..        climbs out of a, then tries to climb out of root
//   a/sib     -> ../f
//   a/b/back  -> ../../sysconf  relative target, then an absolute one
//   a/b/home  -> /a            absolute target below the root's top
//   f                          a regular file
//   abs       -> /a            absolute, read from the root
//   sysconf   -> /etc          (root/etc, which does not exist)
//   up        -> ../../..
//   rel       -> a/b
//   l2        -> rel           a link to a link
//   escape    -> ../outside    the real sibling of root
//   dangling  -> /nowhere/x
//   loop1 -> loop2 -> loop1, self -> self
// outside/                     a sibling of root that must never be reached
class ConfinedJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    ASSERT_TRUE(Default().MkdirAll(root_ + "/a/b", 0755).ok());
    ASSERT_TRUE(Default().MkdirAll(dir_ / "outside", 0755).ok());
    auto f = Default().Create(root_ + "/f", 0644);
    ASSERT_TRUE(f);
    const std::pair<const char*, const char*> links[] = {
        {"a/uplink", "../.."},
        {"a/sib", "../f"},
        {"a/b/back", "../../sysconf"},
        {"a/b/home", "/a"},
        {"abs", "/a"},
        {"sysconf", "/etc"},
        {"up", "../../.."},
        {"rel", "a/b"},
        {"l2", "rel"},
        {"escape", "../outside"},
        {"dangling", "/nowhere/x"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"self", "self"},
    };
    for (const auto& [at, target] : links) Link(at, target);
  }

  void Link(const std::string& at, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + at).c_str()), 0) << at;
  }

  ScratchDir dir_;
  std::string root_;
};

TEST_F(ConfinedJoinTest, ResolvesNamesWithoutLeavingTheRoot) {
  struct Case {
    const char* name;
    const char* want;  // below the root; "" is the root itself
  };
  const Case cases[] = {
      // Plain names and lexical forms.
      {"foo", "foo"},
      {"a", "a"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../x", "x"},
      {"../../../x", "x"},
      {"a/../../x", "x"},
      {"/a", "a"},
      {"a//b/", "a/b"},
      {"a/./b/..", "a"},
      // Missing components stay as written; ".." still cannot climb out.
      {"missing", "missing"},
      {"missing/x/../y", "missing/y"},
      {"missing/../../../y", "y"},
      // Climbing back out of a missing part resumes examining what exists.
      {"missing/../abs", "a"},
      // A file where a directory is needed is kept as written.
      {"f", "f"},
      {"f/x", "f/x"},
      {"f/x/../y", "f/y"},
      // Links are read as if the root were the file-system root.
      {"abs", "a"},
      {"abs/b", "a/b"},
      {"sysconf", "etc"},
      {"sysconf/passwd", "etc/passwd"},
      {"up", ""},
      {"up/etc", "etc"},
      {"rel", "a/b"},
      {"rel/..", "a"},
      {"a/uplink", ""},
      {"a/uplink/f", "f"},
      {"a/sib", "f"},
      {"a/b/back", "etc"},
      {"a/b/home", "a"},
      {"a/b/home/b/home/../f", "f"},
      {"escape", "outside"},
      {"dangling", "nowhere/x"},
      {"dangling/../y", "nowhere/y"},
      // A link to a link.
      {"l2", "a/b"},
      {"l2/..", "a"},
      {"a/b/../../l2/back", "etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ConfinedJoin(root_, c.name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, Join(root_, c.want));
  }
}

TEST_F(ConfinedJoinTest, PlainNameIsTheLexicalJoin) {
  // The root is taken as given (here uncleaned), so the restore and the join
  // name the same directory.
  const std::string root = dir_.path() + "//root/./";
  for (const char* name : {"foo", "a", "f", "topic.with-dots_1"}) {
    SCOPED_TRACE(name);
    Result<std::string> got = ConfinedJoin(root, name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, Join(root, name));
  }
}

TEST_F(ConfinedJoinTest, NameWithANulByteFails) {
  // The system would read the path only up to the NUL, naming "a" instead.
  Result<std::string> got = ConfinedJoin(root_, std::string_view("a\0z", 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "name holds a NUL byte");
}

TEST_F(ConfinedJoinTest, LinkLoopsFail) {
  for (const char* name : {"loop1", "self/x", "a/../loop2/y"}) {
    SCOPED_TRACE(name);
    Result<std::string> got = ConfinedJoin(root_, name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrTooManyLinks));
    EXPECT_EQ(got.error().Text(), root_ + "/" + name + ": too many links");
  }
}

TEST_F(ConfinedJoinTest, FollowsAtMostTheLinkLimit) {
  // chain/1 -> 0, chain/2 -> 1, ...: starting from chain/k follows k links.
  ASSERT_TRUE(Default().MkdirAll(root_ + "/chain/0", 0755).ok());
  for (int i = 1; i <= kMaxConfinedLinks + 1; ++i) Link("chain/" + std::to_string(i), std::to_string(i - 1));

  Result<std::string> at_limit = ConfinedJoin(root_, "chain/" + std::to_string(kMaxConfinedLinks));
  ASSERT_TRUE(at_limit) << at_limit.error().Text();
  EXPECT_EQ(*at_limit, root_ + "/chain/0");

  Result<std::string> beyond = ConfinedJoin(root_, "chain/" + std::to_string(kMaxConfinedLinks + 1));
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().Is(ErrTooManyLinks));
}

TEST_F(ConfinedJoinTest, ComponentThatCannotBeExaminedFails) {
  struct Case {
    const char* name;
    Op op;
    int nth;  // which call of op fails
    int errnum;
    std::string want;
  };
  const Case cases[] = {
      {"UnreadableDirectory", Op::Lstat, 2, EACCES, "lstat " + root_ + "/a/b: permission denied"},
      {"NameTooLong", Op::Lstat, 1, ENAMETOOLONG, "lstat " + root_ + "/a: file name too long"},
      {"LinkUnreadable", Op::Readlink, 1, EIO, "readlink " + root_ + "/abs: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem faulty;
    faulty.FailNth(c.op, c.nth, c.errnum);
    Result<std::string> got = ConfinedJoin(root_, c.op == Op::Readlink ? "abs/b" : "a/b/c", faulty);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().Errno(), c.errnum);
  }
}

}  // namespace
}  // namespace vantor::platform::fs
