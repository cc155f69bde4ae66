// Runs the tools program as a process, always with TMPDIR naming a private
// directory of the test's own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/scratch.h"

namespace mkdirtemp {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using ::testing::IsEmpty;
using testing::MakeDir;
using testing::MakeSymlink;
using ::testing::MatchesRegex;
using testing::Scratch;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;
// The forked child exits with this status when it can't get as far as starting the tool, which
// keeps such failures apart from the 0 and 1 expected of the tool.
constexpr int kCannotRun = 125;

// The status stays -1 unless the tool exits by itself, so death by a signal never passes for an
// exit code.
struct Outcome {
  int status = -1;
  std::string out;
  // The messages of the standard error lines, each line's date and time
  // checked and taken off.
  std::vector<std::string> lines;
};

// A file that can't be opened reads as an empty string, which still fails the comparisons with
// "precious".
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Escapes `s` for use inside a regular expression.
std::string reQuote(const std::string& s) {
  // In the replacement "$&" stands for the matched character, so "u[x" becomes "u\[x". Paths need
  // this because the tests use directory names with brackets, and a bare "." would match any
  // character.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The tool's copy and its captured output lie in the scratch directory beside "tmp", not inside
// it, so they don't mix with the entries being swept. A test fills tmp(), calls run, and passes
// the outcome to madeDir to get the path the tool printed.
class ToolsProcessTest : public ::testing::Test {
 protected:
  // The private temporary directory most tests hand to the tool.
  void SetUp() override { MakeDir(tmp()); }
  std::string tmp() const { return scratch_ / "tmp"; }
  std::string at(const std::string& rel) const { return tmp() + "/" + rel; }

  // Runs the tool with TMPDIR set to `tmpdir`, as user `uid` when given, in
  // the working directory `cwd` when given.
  Outcome run(const std::string& tmpdir, std::optional<uid_t> uid = std::nullopt,
              const std::string& cwd = "") {
    // Never let the tool sweep anything but the test's own directory.
    const std::string& anchor = !tmpdir.empty() && tmpdir[0] == '/' ? tmpdir : cwd;
    // A relative TMPDIR is judged by the working directory it will be resolved from, and is
    // refused when none is given. The "/" added to the prefix keeps a sibling such as "/tmp/s12"
    // from passing for "/tmp/s1".
    if (anchor.rfind(scratch_.path() + "/", 0) != 0) {
      ADD_FAILURE() << "TMPDIR " << tmpdir << " in " << cwd << " is outside the scratch directory";
      return {};
    }
    const std::string bin = binary();
    const std::string out_path = scratch_ / "stdout", err_path = scratch_ / "stderr";
    // Output goes to files, so the tool can't block on a full pipe while the test waits for it to
    // exit. They are opened before the child changes user, so even an unprivileged tool can write
    // to them. O_CLOEXEC closes these descriptors at exec, while the copies made by dup2 stay
    // open.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    const std::string env_tmpdir = "TMPDIR=" + tmpdir;
    char* const argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    // This is the tool's whole environment, so nothing set for the test process leaks in. The
    // array points into env_tmpdir, which has to live until the exec.
    char* const envp[] = {const_cast<char*>(env_tmpdir.c_str()), const_cast<char*>("TZ=UTC"), nullptr};

    const pid_t pid = ::fork();
    // The child leaves only through execve or _exit. Returning would run the rest of the tests a
    // second time, and a plain exit would flush output buffers copied from the parent.
    if (pid == 0) {
      if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(kCannotRun);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(kCannotRun);
      if (uid.has_value() && ::geteuid() != *uid) {
        // Groups go first and the user last, because after setuid the process no longer has the
        // right to change its groups. The step is skipped when the user is already the right one,
        // as setgroups needs privilege even then.
        if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(kCannotRun);
      }
      if (::access(bin.c_str(), X_OK) != 0) ::_exit(kCannotRun);
      ::execve(bin.c_str(), argv, envp);
      ::_exit(kCannotRun);
    }
    ::close(out_fd);
    ::close(err_fd);
    Outcome r;
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = readAll(out_path);
    const std::string err = readAll(err_path);
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^\n]*)\n)");
    // Each match has to begin where the one before ended, so text between lines shows up as a gap.
    // If the first line takes 31 bytes with its newline, the next must start at 31. The comparison
    // after the loop catches what is left at the end, such as a last line without a newline.
    size_t consumed = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
      EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "stray text on standard error: " << err;
      consumed = it->position() + it->length();
      r.lines.push_back((*it)[2]);
    }
    EXPECT_EQ(consumed, err.size()) << "unterminated or stray text on standard error: " << err;
    return r;
  }

  // The made directory named on standard output, checked to be "<dir><sep>N-logs"
  // with N a decimal unsigned 32-bit number without leading zeros.
  std::string madeDir(const Outcome& r, const std::string& dir_and_sep) {
    std::smatch m;
    const std::regex want("logsDir: " + reQuote(dir_and_sep) + "(0|[1-9][0-9]{0,9})-logs");
    // The expression must cover all of standard output, so a trailing newline or a second line
    // fails as well.
    if (!std::regex_match(r.out, m, want)) {
      ADD_FAILURE() << "standard output " << r.out << " is not the made directory under " << dir_and_sep;
      return "";
    }
    // Ten digits can reach 9999999999, beyond 32 bits, so the upper limit needs a check of its
    // own.
    EXPECT_LE(std::stoull(m[1]), 4294967295ull);
    // The path comes back exactly as printed, and "" stands for a mismatch. Callers test for ""
    // before asking whether the path exists, or a failed match would look like a directory that
    // was properly removed.
    return r.out.substr(std::string("logsDir: ").size());
  }

  // The program, copied where an unprivileged user can run it.
  std::string binary() {
    std::string copy = scratch_ / "tools";
    // A test that runs the tool several times copies it only once. The scratch directory is opened
    // to 0755 along with the copy, since another user has to pass through it to reach the program.
    if (!Exists(copy)) {
      std::filesystem::copy_file(VANTOR_BIN_DIR "/tools", copy);
      ::chmod(copy.c_str(), 0755);
      ::chmod(scratch_.path().c_str(), 0755);
    }
    return copy;
  }

  Scratch scratch_;
};

// The links point at files outside the swept directory, whose contents are read back at the end: a
// sweep has to remove the link itself and leave its target alone.
TEST_F(ToolsProcessTest, SweepsEveryLogsEntryOfEveryKind) {
  MakeDir(scratch_ / "outside");
  WriteFile(scratch_ / "outside/file", "precious");
  MakeDir(scratch_ / "outside/dir");
  WriteFile(scratch_ / "outside/dir/inner", "precious");
  const std::string out = scratch_ / "outside";

  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    bool swept;
  } cases[] = {
      {"x-logs", [](const std::string& p) { MakeDir(p); }, true},
      {".x-logs", [](const std::string& p) { MakeDir(p); }, true},
      {"-logs", [](const std::string& p) { MakeDir(p); }, true},
      {"tree-logs",
       [&](const std::string& p) {
         // The link sits inside a tree that is removed recursively, where following it would
         // delete outside/dir/inner.
         MakeDir(p);
         MakeDir(p + "/a");
         WriteFile(p + "/a/b");
         WriteFile(p + "/.hidden");
         MakeSymlink(out + "/dir", p + "/a/link");
       },
       true},
      {"file-logs", [](const std::string& p) { WriteFile(p); }, true},
      {".file-logs", [](const std::string& p) { WriteFile(p); }, true},
      {"link-logs", [&](const std::string& p) { MakeSymlink(out + "/file", p); }, true},
      {"dirlink-logs", [&](const std::string& p) { MakeSymlink(out + "/dir", p); }, true},
      {"dangling-logs", [](const std::string& p) { MakeSymlink("/nonexistent", p); }, true},
      {"logs", [](const std::string& p) { MakeDir(p); }, false},
      {"x-logs2", [](const std::string& p) { WriteFile(p); }, false},
      {"x-log", [](const std::string& p) { MakeDir(p); }, false},
      {"-logs.d", [](const std::string& p) { MakeDir(p); }, false},
      {"nested",
       [](const std::string& p) {
         MakeDir(p);
         MakeDir(p + "/inner-logs");
       },
       false},
  };
  // All the entries exist before the single run, so they are swept side by side and one kind can't
  // stop the others from being removed.
  for (const auto& c : cases) c.make(at(c.name));

  const Outcome r = run(tmp());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.lines, IsEmpty());
  const std::string made = madeDir(r, tmp() + "/");
  // The tool prints the directory it made and then removes it, so the path is known but no longer
  // there.
  EXPECT_FALSE(made.empty() || Exists(made)) << made;
  for (const auto& c : cases) EXPECT_EQ(Exists(at(c.name)), !c.swept) << c.name;
  // Only direct entries of the temporary directory are swept; a fitting name one level down stays.
  EXPECT_TRUE(Exists(at("nested/inner-logs")));
  EXPECT_EQ(readAll(out + "/file"), "precious");
  EXPECT_EQ(readAll(out + "/dir/inner"), "precious");
}

TEST_F(ToolsProcessTest, PrintsThePathAsSpelledAndSweepsItsNormalForm) {
  // The spellings with ".." need this directory to exist, or the path could not be resolved.
  MakeDir(at("sub"));
  for (const std::string spelling : {"/", "//", "/./", "/sub/..", "/sub/../"}) {
    // Each run sweeps this file away, so every round makes it again.
    WriteFile(at("old-logs"));
    const std::string tmpdir = tmp() + spelling;
    const Outcome r = run(tmpdir);
    EXPECT_EQ(r.status, 0) << spelling;
    EXPECT_THAT(r.lines, IsEmpty()) << spelling;
    // A slash is added only where the spelling lacks one: "tmp//" prints as "tmp//N-logs", and
    // "tmp/sub/.." as "tmp/sub/../N-logs".
    const std::string sep = tmpdir.back() == '/' ? "" : "/";
    const std::string made = madeDir(r, tmpdir + sep);
    EXPECT_FALSE(made.empty() || Exists(made)) << made;
    EXPECT_FALSE(Exists(at("old-logs"))) << spelling;
  }
}

TEST_F(ToolsProcessTest, RelativeTemporaryDirectoryIsTakenFromTheWorkingDirectory) {
  MakeDir(at("sub"));
  for (const std::string tmpdir : {".", "./", "sub", "sub/"}) {
    // The two spellings that begin with a dot mean the working directory itself, which is tmp();
    // the others mean "sub" below it.
    const std::string swept_dir = tmpdir[0] == '.' ? tmp() : at("sub");
    WriteFile(swept_dir + "/old-logs");
    const Outcome r = run(tmpdir, std::nullopt, tmp());
    EXPECT_EQ(r.status, 0) << tmpdir;
    EXPECT_THAT(r.lines, IsEmpty()) << tmpdir;
    const std::string made = madeDir(r, tmpdir.back() == '/' ? tmpdir : tmpdir + "/");
    // The printed path is relative, so it is joined to the tool's working directory before looking
    // for it from the test's own.
    EXPECT_FALSE(made.empty() || Exists(tmp() + "/" + made)) << made;
    EXPECT_FALSE(Exists(swept_dir + "/old-logs")) << tmpdir;
  }
}

// A missing directory fails at the stat, while a plain file passes that and fails at the mkdir.
// Standard output must be empty in both cases, because no directory was made that could be named.
TEST_F(ToolsProcessTest, CreationFailureIsFatalBeforeAnyOutput) {
  WriteFile(at("file"));
  WriteFile(at("file-logs"));
  const struct {
    std::string tmpdir, want;
  } cases[] = {
      {at("missing"), reQuote("stat " + at("missing") + ": no such file or directory")},
      {at("file"), reQuote("mkdir " + at("file") + "/") + "[0-9]+-logs: not a directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.tmpdir);
    EXPECT_EQ(r.status, 1) << c.tmpdir;
    EXPECT_EQ(r.out, "") << c.tmpdir;
    EXPECT_THAT(r.lines, ElementsAre(MatchesRegex(c.want)));
  }
  // This file lies beside the named path, not in it. A sweep that joined "file" and "*-logs"
  // without a slash would match it.
  EXPECT_TRUE(Exists(at("file-logs")));
}

// The temporary directory's name becomes part of the sweep pattern, so an unclosed "[" in it
// spoils the pattern even though the directory exists. By then the new directory has been made and
// printed, and the fatal exit skips its removal.
TEST_F(ToolsProcessTest, MalformedSweepPatternIsFatalAndLeavesTheMadeDirectory) {
  const struct {
    std::string dir;
    // Quoting doubles a backslash and writes a newline as "\n". That keeps the message on one
    // line, which run needs to recognise it.
    std::string quoted;  // the sweep pattern as the fatal line quotes it
  } cases[] = {
      {"u[x", "\"" + tmp() + "/u[x/*-logs\""},
      {"e[]", "\"" + tmp() + "/e[]/*-logs\""},
      {"b\\", "\"" + tmp() + "/b\\\\/*-logs\""},
      {"n\nl[", "\"" + tmp() + "/n\\nl[/*-logs\""},
  };
  for (const auto& c : cases) {
    MakeDir(at(c.dir));
    WriteFile(at(c.dir + "/old-logs"));
    const Outcome r = run(at(c.dir));
    EXPECT_EQ(r.status, 1) << c.dir;
    const std::string made = madeDir(r, at(c.dir) + "/");
    EXPECT_TRUE(!made.empty() && Exists(made)) << made;
    EXPECT_THAT(r.lines, ElementsAre("Failed to match " + c.quoted + ": syntax error in pattern"));
    EXPECT_TRUE(Exists(at(c.dir + "/old-logs")));
  }
}

// Here the name is a valid pattern, so the sweep goes to "ta" and "tb" and not to the directory of
// that spelling, where the new one is made.
TEST_F(ToolsProcessTest, BracketExpressionSweepsTheDirectoriesItMatches) {
  for (const char* d : {"t[ab]", "ta", "tb", "tc"}) {
    MakeDir(at(d));
    MakeDir(at(std::string(d) + "/x-logs"));
  }
  const Outcome r = run(at("t[ab]"));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.lines, IsEmpty());
  const std::string made = madeDir(r, at("t[ab]") + "/");
  // The sweep missed the literal directory; the final removal took the made
  // directory all the same.
  EXPECT_FALSE(made.empty() || Exists(made)) << made;
  EXPECT_TRUE(Exists(at("t[ab]/x-logs")));
  EXPECT_FALSE(Exists(at("ta/x-logs")));
  EXPECT_FALSE(Exists(at("tb/x-logs")));
  EXPECT_TRUE(Exists(at("tc/x-logs")));
}

// The cases below need an entry the tool may not remove. Root may remove
// anything, so as root the tool runs as "nobody"; otherwise as the test's
// own user.
class ToolsUnprivilegedTest : public ToolsProcessTest {
 protected:
  void SetUp() override {
    // The base class makes tmp(), which the tests then hand to the chosen user, so it has to run
    // first.
    ToolsProcessTest::SetUp();
    runner_ = ::geteuid() == 0 ? kNobody : ::geteuid();
  }
  // Hands `path` to the user the tool runs as.
  void own(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), runner_, runner_), 0) << path; }
  Outcome runUnprivileged(const std::string& tmpdir) {
    Outcome r = run(tmpdir, runner_);
    // Without this, a failed change of user would look like a wrong exit status of the tool.
    if (r.status == kCannotRun) ADD_FAILURE() << "could not run the tool as uid " << runner_;
    return r;
  }

  // Serves as both user and group id when ownership is changed.
  uid_t runner_ = 0;
};

TEST_F(ToolsUnprivilegedTest, FailedRemovalIsReportedAndTheSweepGoesOn) {
  // Making and removing entries takes write permission on the directory that holds them, so tmp()
  // itself has to belong to the tool's user.
  own(tmp());
  MakeDir(at("a-logs"));
  // Removal goes on past the entry that fails, which sorts first.
  MakeDir(at("a-logs/0locked"));
  WriteFile(at("a-logs/0locked/f"));
  MakeDir(at("a-logs/1locked"));
  WriteFile(at("a-logs/1locked/g"));
  WriteFile(at("a-logs/m"));
  MakeDir(at("a-logs/n"));
  WriteFile(at("a-logs/n/deep"));
  MakeDir(at("b-logs"));
  WriteFile(at("b-logs/f"));
  WriteFile(at("c-logs"));
  // The locked directories and their files are left out, so in a root run they stay root's and the
  // tool can't loosen their modes.
  for (const char* p : {"a-logs", "a-logs/m", "a-logs/n", "a-logs/n/deep", "b-logs", "b-logs/f", "c-logs"}) {
    own(at(p));
  }
  // The locked directories keep the tool from removing what is inside it.
  ASSERT_EQ(::chmod(at("a-logs/0locked").c_str(), 0555), 0);
  // The modes are set last, because a test not run as root couldn't create files in a directory
  // that is already 0555.
  ASSERT_EQ(::chmod(at("a-logs/1locked").c_str(), 0555), 0);

  const Outcome r = runUnprivileged(tmp());
  // A failed removal is only logged; the exit status stays 0.
  EXPECT_EQ(r.status, 0);
  const std::string made = madeDir(r, tmp() + "/");
  EXPECT_FALSE(made.empty() || Exists(made)) << made;
  // Two files in a-logs can't be removed, but one line is logged for the whole entry, and it names
  // the first failure.
  EXPECT_THAT(r.lines, ElementsAre("Failed to remove \"" + at("a-logs") + "\": unlink " +
                                   at("a-logs/0locked/f") + ": permission denied"));
  EXPECT_TRUE(Exists(at("a-logs/0locked/f")));
  EXPECT_TRUE(Exists(at("a-logs/1locked/g")));
  // The rest of a-logs is emptied although a failure came before it, and the sweep then goes on to
  // the later entries.
  EXPECT_FALSE(Exists(at("a-logs/m")));
  EXPECT_FALSE(Exists(at("a-logs/n")));
  EXPECT_FALSE(Exists(at("b-logs")));
  EXPECT_FALSE(Exists(at("c-logs")));
}

// Mode 0555 still lets the tool look at the directory, so the failure comes from the mkdir, before
// a path is printed.
TEST_F(ToolsUnprivilegedTest, UnwritableTemporaryDirectoryIsFatal) {
  own(tmp());
  ASSERT_EQ(::chmod(tmp().c_str(), 0555), 0);
  const Outcome r = runUnprivileged(tmp());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.lines,
              ElementsAre(MatchesRegex(reQuote("mkdir " + tmp() + "/") + "[0-9]+-logs: permission denied")));
}

// The name "w[ab]" sends the sweep to "wa" and "wb", while the new directory goes into the one
// actually spelled that way.
TEST_F(ToolsUnprivilegedTest, UnreadableDirectoriesArePassedOverSilently) {
  own(tmp());
  for (const char* d : {"w[ab]", "wa", "wb"}) {
    MakeDir(at(d));
    own(at(d));
    MakeDir(at(std::string(d) + "/x-logs"));
    own(at(std::string(d) + "/x-logs"));
  }
  // Mode 0 comes last, since the entries inside had to be made and handed over first. From here
  // the tool can't list "wa", and that must produce no message.
  ASSERT_EQ(::chmod(at("wa").c_str(), 0), 0);
  const Outcome r = runUnprivileged(at("w[ab]"));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.lines, IsEmpty());
  const std::string made = madeDir(r, at("w[ab]") + "/");
  EXPECT_FALSE(made.empty() || Exists(made)) << made;
  EXPECT_TRUE(Exists(at("wa/x-logs")));
  // "wb" is swept although the directory sorting before it could not be read.
  EXPECT_FALSE(Exists(at("wb/x-logs")));
}

}  // namespace
}  // namespace mkdirtemp
