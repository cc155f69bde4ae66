// Rendering a registry in the text exposition format, checked line by line
// and by a real consumer, promtool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "tests/platform/promtool.h"
#include "tests/platform/scratch_dir.h"

namespace vantor::platform::metrics {
namespace {

using platform::testing::CheckWithPromtool;
using platform::testing::PromtoolResult;

// Collectors are registered out of name order, the "foo" child is made before "bar", and the
// objectives list 0.9 before 0.5. The expected text therefore shows that families, series and
// quantiles are each sorted on the way out.
TEST(ExpositionTest, RendersEveryKindInNameOrder) {
  Registry r;
  auto counter = NewCounter({.ns = "app", .name = "requests_total", .help = "Requests served."});
  auto func = NewCounterFunc({.ns = "app", .name = "uptime_total", .help = "Ticks."}, [] { return 12.5; });
  // The help holds one real backslash and one real newline. Rendered, they become a doubled
  // backslash and a backslash followed by n, which keeps the HELP entry on a single line.
  auto gauge =
      NewGauge({.ns = "app", .subsystem = "pool", .name = "size", .help = "Back\\slash and\nnewline."});
  auto vec = NewGaugeVec({.ns = "app", .name = "queue_len", .help = "Queue length."}, {"topic", "shard"});
  auto summary = NewSummary({.opts = {.ns = "app", .name = "latency_seconds", .help = "Latency."},
                             .objectives = {{0.9, 0.01}, {0.5, 0.05}}});
  // No child is ever asked for, so this family has no series and is left out entirely: the
  // expected text has no HELP or TYPE line for it.
  auto empty_vec = NewGaugeVec({.ns = "app", .name = "unused", .help = "Never asked."}, {"x"});
  for (const auto& c :
       std::vector<std::shared_ptr<Collector>>{summary, vec, gauge, func, counter, empty_vec}) {
    ASSERT_TRUE(r.Register(c).ok());
  }
  counter->Inc();
  counter->Add(2);
  gauge->Set(-3);
  vec->WithLabelValues({"foo", "2"})->Inc();
  vec->WithLabelValues({"bar", "1"})->Set(0.5);
  // Two equal observations put 0.25 at both ranks, so either quantile must be exactly 0.25, and
  // the sum of 0.5 is exact in binary too.
  summary->Observe(0.25);
  summary->Observe(0.25);

  EXPECT_EQ(r.Render(),
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds summary\n"
            "app_latency_seconds{quantile=\"0.5\"} 0.25\n"
            "app_latency_seconds{quantile=\"0.9\"} 0.25\n"
            "app_latency_seconds_sum 0.5\n"
            "app_latency_seconds_count 2\n"
            "# HELP app_pool_size Back\\\\slash and\\nnewline.\n"
            "# TYPE app_pool_size gauge\n"
            "app_pool_size -3\n"
            "# HELP app_queue_len Queue length.\n"
            "# TYPE app_queue_len gauge\n"
            "app_queue_len{topic=\"bar\",shard=\"1\"} 0.5\n"
            "app_queue_len{topic=\"foo\",shard=\"2\"} 1\n"
            "# HELP app_requests_total Requests served.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total 3\n"
            "# HELP app_uptime_total Ticks.\n"
            "# TYPE app_uptime_total counter\n"
            "app_uptime_total 12.5\n");
}

TEST(ExpositionTest, FormatsFloatsAsTheFormatReadsThem) {
  struct Case {
    double v;
    const char* want;
  };
  // Whole numbers are written out in full up to a limit: 123456789012345 keeps its digits, while
  // 1e15 switches to an exponent. Negative zero loses its sign, and fractions get enough digits to
  // read back as the same double, as 1/3 does with sixteen.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {-7, "-7"},
      {1e7, "10000000"},
      {123456789012345, "123456789012345"},
      {1e15, "1e+15"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {-2.75, "-2.75"},
      {1e300, "1e+300"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    Registry r;
    auto g = NewGauge({.name = "g"});
    ASSERT_TRUE(r.Register(g).ok());
    g->Set(c.v);
    // The gauge has no help, so the text starts at the TYPE line with no HELP line before it.
    EXPECT_EQ(r.Render(), std::string("# TYPE g gauge\ng ") + c.want + "\n") << c.v;
  }
}

// Quote, backslash and newline are escaped, while tabs and valid multi-byte characters pass
// through unchanged. Invalid bytes become U+FFFD (EF BF BD). A valid start that is cut short, E6
// 97, gives one replacement, but bytes that cannot belong together give one each: ED A0 80 gives
// three, because A0 may not follow ED.
TEST(ExpositionTest, EscapesLabelValuesAndRepairsInvalidUTF8) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"two\nlines", "two\\nlines"},
      {"tab\there", "tab\there"},
      {"Grüße ✓ 日本 🚀", "Grüße ✓ 日本 🚀"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE6\x97", "cut \xEF\xBF\xBD"},                        // truncated 3-byte sequence
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},  // never valid
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Registry r;
    auto v = NewGaugeVec({.name = "v"}, {"l"});
    ASSERT_TRUE(r.Register(v).ok());
    v->WithLabelValues({c.value})->Set(1);
    EXPECT_EQ(r.Render(), "# TYPE v gauge\nv{l=\"" + c.want + "\"} 1\n") << c.value;
  }
}

// promtool's metric check can complain about style as well as syntax, so the counters end in
// _total, units are spelled out and each metric has a help text. A new metric added here needs the
// same.
TEST(ExpositionTest, PromtoolAcceptsEveryKindWithAwkwardLabelValues) {
  Registry r;
  auto counter =
      NewCounter({.ns = "app", .name = "requests_total", .help = "Requests \\ served.\nSecond line."});
  auto func =
      NewCounterFunc({.ns = "app", .name = "uptime_seconds_total", .help = "Uptime."}, [] { return 1e9; });
  auto gauge = NewGauge({.ns = "app", .name = "temperature_celsius", .help = "Temperature."});
  auto inf_gauge = NewGauge({.ns = "app", .name = "limit_bytes", .help = "Limit."});
  auto vec = NewGaugeVec({.ns = "app", .name = "queue_length", .help = "Queue length."}, {"topic", "kind"});
  auto summary = NewSummary({.opts = {.ns = "app", .name = "latency_seconds", .help = "Latency."},
                             .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}}});
  auto empty = NewSummary({.opts = {.ns = "app", .name = "idle_seconds", .help = "Nothing observed."},
                           .objectives = {{0.5, 0.05}}});
  for (const auto& c :
       std::vector<std::shared_ptr<Collector>>{counter, func, gauge, inf_gauge, vec, summary, empty}) {
    ASSERT_TRUE(r.Register(c).ok());
  }
  counter->Add(17);
  gauge->Set(-12.25);
  inf_gauge->Set(std::numeric_limits<double>::infinity());
  // These values would break the line if escaping failed: the trailing backslash in the third
  // would swallow the closing quote, and a raw newline would split the sample in two. Braces,
  // equals signs and commas need no escape inside the quotes.
  const std::vector<std::string> awkward = {
      "", "say \"hi\"", "C:\\dir\\", "two\nlines", "Grüße ✓ 日本", "bad \xff byte", "{}=,", "x\\\"\n"};
  for (size_t i = 0; i < awkward.size(); i++)
    vec->WithLabelValues({awkward[i], std::to_string(i)})->Add(i + 0.5);
  for (int i = 1; i <= 1000; i++) summary->Observe(i / 1000.0);

  std::string text = r.Render();
  PromtoolResult got = CheckWithPromtool(text);
  EXPECT_EQ(got.status, 0) << got.output << "\n--- input ---\n" << text;
  // Output must be empty as well, so a complaint that left the status at 0 would still fail the
  // test.
  EXPECT_EQ(got.output, "");
  // A summary without observations shows its totals and no quantile lines.
  EXPECT_EQ(text.find("app_idle_seconds{quantile="), std::string::npos) << text;
  EXPECT_NE(text.find("app_idle_seconds_count 0\n"), std::string::npos) << text;
  // Collecting a summary without observations yields NaN quantiles, so it is rendering that has to
  // drop them. No other metric here holds NaN, which lets the search cover the whole text.
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
  EXPECT_NE(text.find("app_limit_bytes +Inf\n"), std::string::npos) << text;
}

TEST(ExpositionTest, PromtoolRefusesBrokenText) {
  // Shows that the check above can fail: an unescaped quote in a label value.
  PromtoolResult got = CheckWithPromtool("# TYPE v_total counter\nv_total{l=\"a\"b\"} 1\n");
  // Just the status is checked, because the wording of the complaint belongs to promtool.
  EXPECT_NE(got.status, 0) << got.output;
}

}  // namespace
}  // namespace vantor::platform::metrics
