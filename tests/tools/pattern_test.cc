/*
 * Checks a shell-style pattern matcher and the expansion of such patterns into paths that exist.
 * Match, CheckPattern and HasMeta are run over tables of plain strings, without touching the file
 * system. The Expand tests first build a small tree in a scratch directory of their own, then
 * compare the returned paths, order included. Output arguments start with a wrong value, so that a
 * call which leaves them alone is noticed.
 */
#include "tools/test_mkdirtemp/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/scratch.h"

namespace mkdirtemp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeDir;
using testing::MakeSymlink;
using testing::Scratch;
using testing::WriteFile;

// One row of the table below. The patterns there are all well formed, since the loop also requires
// Match to succeed; malformed ones have their own test.
struct MatchCase {
  std::string pattern;
  std::string name;
  bool want;
};

TEST(ToolsMatchTest, MatchesNamesAsAWhole) {
  const MatchCase cases[] = {
      // Literals.
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "", true},
      {"", "a", false},
      {"a]-^", "a]-^", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      // Stars.
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"**", "ab", true},
      {"a*", "a", true},
      {"*c", "abc", true},
      {"*c", "abcd", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"*-logs", "x-logs", true},
      {"*-logs", ".x-logs", true},
      {"*-logs", "-logs", true},
      {"*-logs", "a-logs-logs", true},
      {"*-logs", "logs", false},
      {"*-logs", "x-logs2", false},
      {"*-logs", "\xff\xc3-logs", true},
      {"*a*a*a*a*a*a*b", std::string(60, 'a'), false},
      // Question marks: one character, a multi-byte one or a stray byte too.
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"?", "\xff", true},
      // Bracket expressions.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[abc]", "ab", false},
      {"[a-c]", "a", true},
      {"[a-c]", "c", true},
      {"[a-c]", "d", false},
      {"[x-za-c]", "b", true},
      {"[c-a]", "b", false},
      {"[c-a]", "c", false},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {"[^a]", "", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\xc3\xa9-\xc3\xab]", "\xc3\xaa", true},
      {"[[]", "[", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      {"[a^]", "^", true},
      {"x[ab]y", "xby", true},
      // Escapes, inside bracket expressions too.
      {"[\\]]", "]", true},
      {"[\\]]", "\\", false},
      {"[\\-]", "-", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"[\\^a]", "^", true},
      {"[\\a-\\c]", "b", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "a", false},
      {"\\[a]", "[a]", true},
      {"a\\\\b", "a\\b", true},
      {"\\a", "a", true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a Match that returns success without
    // setting the result fails the row.
    bool matched = !c.want;
    const vantor::platform::Error err = Match(c.pattern, c.name, &matched);
    ASSERT_TRUE(err.ok()) << c.pattern << ": " << err.Text();
    EXPECT_EQ(matched, c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

// Inside brackets a "]" or "-" standing for itself has to be escaped: "[]a]" and "[-a]" are
// errors, while "[\\]]" and "[\\-]" are accepted. An invalid byte such as ff is an error only
// within brackets; "a\xff*" further down passes.
TEST(ToolsMatchTest, MalformedPatternsFailWhateverTheName) {
  const std::string malformed[] = {
      "[",  "[a",   "[^",  "[]",   "[^]",    "[]a]",     "[a-", "[a-]",   "[-a]",     "[a--b]",
      "\\", "ab\\", "[\\", "[a\\", "[\xff]", "[a-\xff]", "x*[", "a[b]c[", "*-logs\\",
  };
  for (const auto& p : malformed) {
    EXPECT_TRUE(CheckPattern(p).Is(ErrBadPattern)) << p;
    // The name is never reached by the first mismatch: the whole pattern is
    // checked.
    for (const char* name : {"", "b", "zzz"}) {
      // Starts as true, so the check below shows that Match clears the result when it reports an
      // error.
      bool matched = true;
      const vantor::platform::Error err = Match(p, name, &matched);
      EXPECT_TRUE(err.Is(ErrBadPattern)) << p << " vs " << name;
      EXPECT_EQ(err.Text(), "syntax error in pattern");
      EXPECT_FALSE(matched);
    }
  }
  // Well-formed neighbours of the patterns above, to show that the check does not reject too much:
  // "[a\\-]" differs from the malformed "[a-]" only by its escape.
  for (const std::string p : {"", "*", "[\\]]", "a\xff*", "[a\\-]", "\\[", "\\\\"}) {
    EXPECT_TRUE(CheckPattern(p).ok()) << p;
  }
}

// The characters "]", "^" and "-" do not count by themselves, because they mean something only
// after a "[". HasMeta does not judge validity: "x[" has a pattern character although it is
// malformed.
TEST(ToolsMatchTest, HasMetaNamesThePatternCharacters) {
  for (const char* s : {"a*", "?", "x[", "a\\b"}) EXPECT_TRUE(HasMeta(s)) << s;
  for (const char* s : {"", "/tmp/x-logs", "a]b", "^-!"}) EXPECT_FALSE(HasMeta(s)) << s;
}

class ToolsExpandTest : public ::testing::Test {
 protected:
  // For patterns that must expand without error. The "stale" entry has to be gone afterwards,
  // which shows that Expand replaces the contents of the vector instead of appending. The check is
  // an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> expand(const std::string& pattern) {
    std::vector<std::string> paths{"stale"};
    const vantor::platform::Error err = Expand(pattern, &paths);
    EXPECT_TRUE(err.ok()) << pattern << ": " << err.Text();
    return paths;
  }
  std::string at(const std::string& rel) { return scratch_ / rel; }

  Scratch scratch_;
};

// Byte order puts "." (2e) before "B" (42), "_" (5f), "a" (61), "b" (62) and the byte c3; an order
// that follows a language would place "a" before "B". Symbolic links are listed as entries, even
// one whose target is missing.
TEST_F(ToolsExpandTest, YieldsEntriesOfEveryKindInByteOrder) {
  MakeDir(at("b-logs"));
  WriteFile(at("B-logs"));
  MakeSymlink("/nonexistent/target", at("a-logs"));
  MakeSymlink(scratch_.path(), at("_-logs"));
  MakeDir(at(".h-logs"));
  WriteFile(at("\xc3\xa9-logs"));
  WriteFile(at("x-logs2"));
  MakeDir(at("logs"));
  EXPECT_THAT(expand(scratch_ / "*-logs"), ElementsAre(at(".h-logs"), at("B-logs"), at("_-logs"),
                                                       at("a-logs"), at("b-logs"), at("\xc3\xa9-logs")));
}

// The directory literally named "t[12]" separates the two readings: unescaped, the text is a
// pattern for t1 and t2, and with the bracket escaped it names that directory alone.
TEST_F(ToolsExpandTest, ExpandsPatternCharactersInTheDirectoryPart) {
  for (const char* d : {"t1", "t2", "t3", "t[12]"}) {
    MakeDir(at(d));
    WriteFile(at(std::string(d) + "/x"));
  }
  WriteFile(at("t1/y"));
  MakeDir(at("u"));
  MakeDir(at("u/t1"));
  WriteFile(at("u/t1/x"));

  EXPECT_THAT(expand(scratch_ / "t[12]/x"), ElementsAre(at("t1/x"), at("t2/x")));
  EXPECT_THAT(expand(scratch_ / "t?/*"), ElementsAre(at("t1/x"), at("t1/y"), at("t2/x"), at("t3/x")));
  EXPECT_THAT(expand(scratch_ / "t\\[12]/x"), ElementsAre(at("t[12]/x")));
  // "u" matches the star but has no "x" directly inside, so it adds nothing. "t[12]" comes last
  // because "[" (5b) sorts after the digits.
  EXPECT_THAT(expand(scratch_ / "*/x"), ElementsAre(at("t1/x"), at("t2/x"), at("t3/x"), at("t[12]/x")));
  // A star covers exactly one level: of the directories here only "u" has a "t1" inside it.
  EXPECT_THAT(expand(scratch_ / "*/t1/x"), ElementsAre(at("u/t1/x")));
}

TEST_F(ToolsExpandTest, MissingOrNonDirectoryPartsYieldNothing) {
  WriteFile(at("file"));
  MakeDir(at("empty"));
  for (const std::string& p :
       {at("missing/*"), at("file/*"), at("missing*/x"), at("fil?/*"), at("empty/*"), at("nomatch[xy]/*")}) {
    EXPECT_THAT(expand(p), IsEmpty()) << p;
  }
}

// The directory "u[x" really exists with a matching file in it, so falling back to the literal
// name would find something. The error must also win where the directory does not exist, which
// would otherwise give an empty list.
TEST_F(ToolsExpandTest, MalformedPatternFailsBeforeAnyListing) {
  MakeDir(at("u[x"));
  WriteFile(at("u[x/a-logs"));
  for (const std::string& p : {at("u[x/*-logs"), std::string("/nonexistent[/*-logs"), at("u[x/[]")}) {
    std::vector<std::string> paths{"stale"};
    const vantor::platform::Error err = Expand(p, &paths);
    EXPECT_TRUE(err.Is(ErrBadPattern)) << p;
    EXPECT_THAT(paths, IsEmpty());
  }
}

TEST_F(ToolsExpandTest, DirectoryPartsAreJoinedWithOneSlash) {
  EXPECT_THAT(expand("/e?c"), ElementsAre("/etc"));
  EXPECT_THAT(expand("//e?c"), ElementsAre("/etc"));

  MakeDir(at("d"));
  WriteFile(at("d/a-logs"));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. It is put back before the result is
  // checked, so that a failed check cannot leave later tests inside a directory that is about to
  // be removed.
  ASSERT_EQ(::chdir(at("d").c_str()), 0);
  std::vector<std::string> bare;
  const vantor::platform::Error err = Expand("*-logs", &bare);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(err.ok()) << err.Text();
  // Without a "/" the working directory is searched and names come bare.
  EXPECT_THAT(bare, ElementsAre("a-logs"));
}

}  // namespace
}  // namespace mkdirtemp
