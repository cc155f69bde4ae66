#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/capture_stderr.h"

namespace vantor::platform::log {
namespace {

using platform::testing::CaptureStderr;

// Collects what reaches the sink; puts the default sink and level back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = GetLevel();
    SetSink([this](Level level, std::string_view msg) { got_.emplace_back(level, std::string(msg)); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(saved_level_);
  }

  Level saved_level_ = Level::Info;
  std::vector<std::pair<Level, std::string>> got_;
};

TEST_F(LogTest, DefaultThresholdIsInfo) {
  EXPECT_EQ(saved_level_, Level::Info) << "no test may leave another level behind";
  Debugf("debug %d", 1);
  Infof("info %d", 2);
  Warnf("warning %d", 3);
  Logf(Level::Trace, "trace");
  Logf(Level::Error, "error");
  Write(Level::Panic, "panic");
  const std::vector<std::pair<Level, std::string>> want = {{Level::Info, "info 2"},
                                                           {Level::Warning, "warning 3"},
                                                           {Level::Error, "error"},
                                                           {Level::Panic, "panic"}};
  EXPECT_EQ(got_, want);
}

TEST_F(LogTest, SetLevelMovesTheThreshold) {
  struct Case {
    Level threshold;
    std::vector<Level> shown;
  };
  const Case cases[] = {
      {Level::Trace, {Level::Trace, Level::Debug, Level::Info, Level::Warning}},
      {Level::Debug, {Level::Debug, Level::Info, Level::Warning}},
      {Level::Warning, {Level::Warning}},
      {Level::Error, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.threshold));
    got_.clear();
    SetLevel(c.threshold);
    EXPECT_EQ(GetLevel(), c.threshold);
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warning}) Write(l, "m");
    std::vector<Level> shown;
    for (const auto& [level, msg] : got_) shown.push_back(level);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Enabled(Level::Warning), c.threshold >= Level::Warning);
  }
}

TEST_F(LogTest, LongMessagesArriveWhole) {
  std::string big(5000, 'z');
  Warnf("<%s>", big.c_str());
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].second, "<" + big + ">");
}

TEST_F(LogTest, SinkIsNeverCalledConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int calls = 0;  // deliberately unsynchronised: the logger serialises the sink
  SetSink([&](Level, std::string_view) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++calls;
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) Warnf("line %d", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(calls, 2000);
}

TEST(LogFormatTest, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"},
      {Level::Error, "error"}, {Level::Warning, "warning"},
      {Level::Info, "info"},   {Level::Debug, "debug"},
      {Level::Trace, "trace"}, {static_cast<Level>(9), "unknown"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

TEST(LogFormatTest, FormatTextQuotesOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello"},
      {"foo#3", "foo#3"},
      {"a\\b", "a\\b"},                  // a backslash alone needs no quotes
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},  // UTF-8 passes as it is
      {"", "\"\""},
      {"cannot publish message foo#3 to a", "\"cannot publish message foo#3 to a\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a=b", "\"a=b\""},
      {"back\\slash and space", "\"back\\\\slash and space\""},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines", "\"two\\nlines\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\x07", "\"bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
  };
  for (const auto& [msg, want] : cases) {
    EXPECT_EQ(FormatText("2026-12-20T05:20:05Z", Level::Warning, msg),
              "time=\"2026-12-20T05:20:05Z\" level=warning msg=" + want)
        << msg;
  }
}

// The default sink: standard error, here redirected into a file (not a
// terminal, so the text form).
TEST(LogStderrTest, DefaultSinkWritesTextLinesThatNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(2000, 'p');
  CaptureStderr capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Warnf("t%d %d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
  Debugf("dropped");
  std::string out = capture.Finish();

  const std::regex line_re(
      "time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d\" level=warning msg=\"t(\\d+) "
      "(\\d+) p{2000}\"");
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line " << count << ": " << line.substr(0, 100);
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogStderrTest, EmptySinkRestoresStandardError) {
  std::vector<std::string> seen;
  SetSink([&](Level, std::string_view m) { seen.emplace_back(m); });
  Warnf("to the sink");
  SetSink(nullptr);
  CaptureStderr capture;
  Warnf("to stderr");
  std::string out = capture.Finish();
  EXPECT_EQ(seen, std::vector<std::string>{"to the sink"});
  EXPECT_NE(out.find("level=warning msg=\"to stderr\"\n"), std::string::npos) << out;
}

// Runs `child` in a forked copy of this process and returns its wait
// status, the child ending with status 0 after `child` returns. A child that
// has not ended within 10 seconds is killed and -1 returned, so that a
// deadlock fails the test instead of hanging it.
int RunForked(const std::function<void()>& child) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    child();
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (got == pid) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Standard error's lines with the time="..." field taken off.
std::vector<std::string> LinesWithoutTime(const std::string& out) {
  static const std::regex time_re("^time=\"[^\"]*\" ");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, time_re, ""));
  return lines;
}

[[gnu::noinline]] void LogFromDeeperDown(std::string_view m) {
  Warnf("inside %.*s", static_cast<int>(m.size()), m.data());
}

// Logging from inside the sink would wait for the lock its own thread holds.
// Such lines go to standard error instead; the sink stays in place and gets
// the next line as usual. Run in a child so that a deadlock fails the test.
TEST(LogStderrTest, LinesLoggedFromInsideTheSinkGoToStandardError) {
  CaptureStderr capture;
  int status = RunForked([] {
    SetSink([](Level, std::string_view m) {
      std::string note = "sink got " + std::string(m) + "\n";
      ssize_t ignored = ::write(STDERR_FILENO, note.data(), note.size());
      (void)ignored;
      LogFromDeeperDown(m);
      SetSink(nullptr);
    });
    Warnf("first");
    Infof("second");
  });
  std::string out = capture.Finish();
  EXPECT_EQ(status, 0) << out;
  const std::vector<std::string> want = {
      "sink got first",
      "level=warning msg=\"inside first\"",
      "level=error msg=\"log: SetSink called from inside the sink; the sink stays as it is\"",
      "sink got second",
      "level=warning msg=\"inside second\"",
      "level=error msg=\"log: SetSink called from inside the sink; the sink stays as it is\"",
  };
  EXPECT_EQ(LinesWithoutTime(out), want) << out;
}

// Logs one line per level with standard error on a pseudo-terminal and
// writes what the terminal received to the real standard error, the escape
// character shown as "ESC".
void LogToATerminal(const std::vector<Level>& levels) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    fprintf(stderr, "no pseudo-terminal: errno %d\n", errno);
    _exit(3);
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY);
  termios raw{};
  if (slave < 0 || tcgetattr(slave, &raw) != 0) _exit(3);
  cfmakeraw(&raw);  // no "\r" added before "\n"
  if (tcsetattr(slave, TCSANOW, &raw) != 0) _exit(3);

  int saved = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  SetLevel(static_cast<Level>(100));  // lets out-of-range levels through
  for (size_t i = 0; i < levels.size(); ++i) Logf(levels[i], "case %zu", i);
  ::dup2(saved, STDERR_FILENO);

  // The slave stays open, so reading ends on the expected line count or
  // when nothing more arrives for a while.
  std::string got;
  while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < levels.size()) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string shown;
  for (char c : got) {
    if (c == '\x1b') {
      shown += "ESC";
    } else {
      shown.push_back(c);
    }
  }
  fprintf(stderr, "terminal got:\n%s", shown.c_str());
  fflush(stderr);
}

// On a terminal a line reads "WARN[0003] message" with the level's name cut
// to four letters and coloured. Levels outside the named ones read UNKN in
// the colour of the nearest named level. The logger decides once per process
// whether standard error is a terminal, so this runs in a fresh child.
TEST(LogTerminalDeathTest, TerminalLinesAreShortAndColouredByLevel) {
  struct Case {
    Level level;
    const char* colour;
    const char* name;
  };
  const Case cases[] = {
      {Level::Panic, "31", "PANI"},          {Level::Error, "31", "ERRO"},
      {Level::Warning, "33", "WARN"},        {Level::Info, "36", "INFO"},
      {Level::Debug, "37", "DEBU"},          {Level::Trace, "37", "TRAC"},
      {static_cast<Level>(9), "37", "UNKN"}, {static_cast<Level>(-1), "31", "UNKN"},
  };
  std::vector<Level> levels;
  std::string want = "terminal got:\n";
  for (const Case& c : cases) {
    want += std::string("ESC\\[") + c.colour + "m" + c.name + "ESC\\[0m\\[[0-9]{4,}\\] case " +
            std::to_string(levels.size()) + "\n";
    levels.push_back(c.level);
  }
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        LogToATerminal(levels);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), want + "$");
}

}  // namespace
}  // namespace vantor::platform::log
