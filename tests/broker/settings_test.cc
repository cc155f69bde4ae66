// The embedder's settings through the public headers alone: a broker made
// from an options record, and the log's threshold and sink.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/broker/broker_testutil.h"
#include "vantor/log.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using testing::TempDir;

TEST(NewVantorFromOptions, TheRecordIsWhatTheBrokerRunsWith) {
  TempDir dir;
  {
    auto first = NewVantor(Options{.LogPath = dir.path()});
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    TopicPtr t = (*first)->NewTopic("orders");
    for (const char* p : {"a", "b", "c"})
      ASSERT_TRUE((*first)->Put((*first)->NewMessage(t, std::string(p))).ok());
  }
  // The restore keeps the record's queue size, not the default's.
  auto again = NewVantor(Options{.LogPath = dir.path(), .MaxQueueSize = 2});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->options().MaxQueueSize, 2);
  EXPECT_EQ((*again)->options().MaxOpenLogs, DefaultOptions.MaxOpenLogs);
  TopicPtr t = (*again)->NewTopic("orders");
  std::vector<std::string> got;
  while (auto m = (*again)->Get(t)) got.push_back(*m->Payload);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
}

TEST(NewVantorFromOptions, AMissingLogPathFailsAsWithOptionFunctions) {
  TempDir dir;
  const std::string missing = dir.sub("absent");
  auto from_record = NewVantor(Options{.LogPath = missing});
  auto from_function = NewVantor({[&](Options& o) {
    o.LogPath = missing;
    return Error();
  }});
  ASSERT_FALSE(from_record.has_value());
  ASSERT_FALSE(from_function.has_value());
  EXPECT_EQ(from_record.error().Text(), from_function.error().Text());
}

// The broker's own lines reach a sink set through vantor/log.h, as far as
// the threshold set there lets them.
TEST(LogSettings, TheSinkGetsTheLinesTheThresholdLetsThrough) {
  struct Case {
    LogLevel threshold;
    bool debug_line_expected;
  };
  for (const Case& c : {Case{LogLevel::Debug, true}, Case{LogLevel::Info, false}}) {
    SCOPED_TRACE(std::string(LogLevelName(c.threshold)));
    TempDir dir;
    std::mutex mu;
    std::vector<std::pair<LogLevel, std::string>> lines;
    const LogLevel old = GetLogLevel();
    SetLogLevel(c.threshold);
    SetLogSink([&](LogLevel level, std::string_view message) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, std::string(message));
    });
    { auto broker = NewVantor(Options{.LogPath = dir.path()}); }
    SetLogSink(nullptr);
    SetLogLevel(old);
    std::lock_guard lock(mu);
    bool seen = false;
    for (const auto& [level, message] : lines)
      seen |= level == LogLevel::Debug && message == "reading logs...";
    EXPECT_EQ(seen, c.debug_line_expected);
  }
}

}  // namespace
}  // namespace vantor
