// The demonstration program, run as a process in a scratch working directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "seglog/log.h"
#include "tests/broker/broker_testutil.h"
#include "vantor/record.h"

namespace {

using ::testing::MatchesRegex;
namespace stdfs = std::filesystem;

// The tests start the built program as a child process, capture its two output streams through
// pipes and compare exit status and text with what is wanted. RunExamples returns only after the
// child has ended, so a test may then open or list the log directory it left behind. Patterns
// begin with kLinePrefix because a line on stderr starts with a timestamp that differs from run to
// run.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Reads up to end of file or an error, then closes the descriptor, so the caller must not use it
// again.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return s;
}

// Runs the program in `cwd` with `args`, as `uid` when it is not -1.
Outcome RunExamples(const std::string& cwd, std::vector<std::string> args = {}, int uid = -1) {
  std::string bin = std::string(VANTOR_BIN_DIR) + "/examples";
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // Exit codes 100, 101 and 102 tell a failed chdir, user change or exec apart from the
    // program's own status. _exit leaves out the exit handlers and the buffered output that the
    // child copied from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(100);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (uid != -1 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(101);
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(102);
  }
  // The parent's copies of the write ends have to go, or ReadAll would wait for an end of file
  // that never comes.
  close(out[1]);
  close(err[1]);
  Outcome r;
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const char* kLinePrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Indexes start at 1, so the last index is also the number of entries. A log that does not open
// fails the test and counts as 0.
uint64_t Entries(const std::string& dir) {
  auto l = vantor::seglog::Open(dir);
  EXPECT_TRUE(l.has_value());
  return l ? (*l)->LastIndex().value() : 0;
}

TEST(Examples, WithoutALogsDirectoryItFailsAndCreatesNothing) {
  vantor::testing::TempDir cwd;
  Outcome r = RunExamples(cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(
      r.err,
      MatchesRegex(std::string(kLinePrefix) +
                   "error reading logs: error listing logs: open \\./logs: no such file or directory\n"));
  EXPECT_FALSE(stdfs::exists(cwd.sub("logs")));
}

TEST(Examples, FirstAndSecondRunBothReceiveTheFirstMessage) {
  vantor::testing::TempDir cwd;
  stdfs::create_directory(cwd.sub("logs"));
  for (uint64_t run = 1; run <= 2; ++run) {
    Outcome r = RunExamples(cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex(std::string(kLinePrefix) +
                                    "Received message: id=1 topic=foo payload=Hello World!\n"));
    // A run appends one entry, so the count equals the run number. The second run still receives
    // message 1, restored from the log, ahead of its own message 2.
    EXPECT_EQ(Entries(cwd.sub("logs/foo")), run);
  }
  auto l = vantor::seglog::Open(cwd.sub("logs/foo"));
  ASSERT_TRUE(l.has_value());
  auto second = vantor::LoadMessage((*l)->Read(2).value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, 2);
  EXPECT_EQ(*second->Payload, "Hello World!");
}

TEST(Examples, ArgumentsMakeNoDifference) {
  vantor::testing::TempDir cwd;
  stdfs::create_directory(cwd.sub("logs"));
  Outcome r = RunExamples(cwd.path(), {"--help", "-x", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, MatchesRegex(std::string(kLinePrefix) +
                                  "Received message: id=1 topic=foo payload=Hello World!\n"));
}

TEST(Examples, FailedPutWithNothingRestoredReportsAnEmptyQueue) {
  vantor::testing::TempDir cwd;
  stdfs::create_directory(cwd.sub("logs"));
  // A plain file stands where the topic's log directory belongs.
  std::ofstream(cwd.sub("logs/foo")) << "not a directory";
  Outcome r = RunExamples(cwd.path());
  // The failed put does not end the program: it goes on to the get, finds nothing and exits 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex(std::string(kLinePrefix) + "No more messages in queue: foo\n"));
}

TEST(Examples, UnwritableLogsDirectoryAsAnOrdinaryUser) {
  // Only root can switch the child to another user, and root itself would not be held back by the
  // directory's permission bits.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  vantor::testing::TempDir cwd;
  chmod(cwd.path().c_str(), 0755);
  stdfs::create_directory(cwd.sub("logs"));
  // Mode 0555 lets the other user list the directory, so construction succeeds, but not create foo
  // in it, so the put fails.
  chmod(cwd.sub("logs").c_str(), 0555);
  Outcome r = RunExamples(cwd.path(), {}, 65534);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, MatchesRegex(std::string(kLinePrefix) + "No more messages in queue: foo\n"));
  EXPECT_TRUE(stdfs::is_empty(cwd.sub("logs")));
}

TEST(Examples, CorruptTopicLogFailsConstruction) {
  vantor::testing::TempDir cwd;
  stdfs::create_directories(cwd.sub("logs/foo"));
  // The explicit length makes the file six bytes, 0x09 and five letters, under the name of a log's
  // first entry.
  std::ofstream(cwd.sub("logs/foo/00000000000000000001"), std::ios::binary) << std::string("\x09short", 6);
  Outcome r = RunExamples(cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex(std::string(kLinePrefix) +
                                  "error reading logs: error opening log foo: log corrupt\n"));
}

}  // namespace
