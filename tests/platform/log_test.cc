#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/capture_stderr.h"

namespace platform::log {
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

}  // namespace
}  // namespace platform::log
