// The broker's metric registry: keys and full names, the broker's twelve
// metrics, lookups, refused registrations, and the rendered page.
#include "broker/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/registry.h"
#include "tests/platform/promtool.h"
#include "tests/platform/scratch_dir.h"

namespace vantor {
namespace {

namespace pm = platform::metrics;

// Checks that a Metrics object and the registry behind it agree: metrics are created through
// Metrics, looked up there by subsystem and name, and compared with what the registry gathers or
// renders. A lookup sees what that Metrics object filed, so it can find nothing although the
// registry holds the full name. Apart from the one test on the process-wide registry, tests use a
// registry of their own, so names and values do not carry over. FindFamily returns a pointer into
// the vector it is given: a gathered temporary lasts only to the end of the full expression, so a
// pointer kept longer needs the vector in a local.
const pm::Family* FindFamily(const std::vector<pm::Family>& fs, const std::string& name) {
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(MetricsTest, FilesUnderTheKeyAndRegistersUnderTheFullName) {
  pm::Registry registry;
  auto m = NewMetrics("vantor", &registry);
  auto c = m->NewCounter("bus", "messages", "Number of total messages exchanged");
  ASSERT_TRUE(c) << c.error().Text();
  // Pointer equality shows that the lookup hands out the created counter itself, so an increment
  // through either one counts in the same place.
  EXPECT_EQ(m->Counter("bus", "messages"), c->get());
  EXPECT_EQ((*c)->desc().fq_name, "vantor_bus_messages");
  (*c)->Inc();
  auto fs = registry.Gather();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].name, "vantor_bus_messages");
  EXPECT_EQ(fs[0].series[0].value, 1);
  // The key is "<subsystem>_<name>", so these name the same entry.
  EXPECT_EQ(m->Counter("bus_messages", ""), nullptr);
  // Both lookups build the key "bus_messages_", the first from an empty name and the second from
  // the trailing underscore. The counter is filed under "bus_messages", so both come back null.
  EXPECT_EQ(m->Counter("bus", "messages_"), nullptr);

  // Without a namespace the full name is the key.
  pm::Registry other;
  // With the namespace empty, the joining underscore must go as well: the full name is
  // "queue_depth", not "_queue_depth".
  auto bare = NewMetrics("", &other);
  auto g = bare->NewGauge("queue", "depth", "Depth.");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->desc().fq_name, "queue_depth");
  EXPECT_EQ(bare->Namespace(), "");
}

TEST(MetricsTest, DefObjectivesHoldExactlyTheFourPairs) {
  // Each pair is a quantile and its allowed error, so {0.99, 0.001} accepts a value ranked between
  // 0.989 and 0.991.
  EXPECT_EQ(DefObjectives, (Objectives{{0.5, 0.05}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}}));
  pm::Registry registry;
  // The object NewMetrics returns is a temporary that is gone after this statement, so the test
  // relies on the summary staying usable through s without it.
  auto s = NewMetrics("x", &registry)->NewSummary("a", "b_seconds", "Help.");
  ASSERT_TRUE(s);
  std::vector<pm::Series> out;
  (*s)->Collect(&out);
  ASSERT_EQ(out.size(), 1u);
  std::vector<double> qs;
  // Nothing has been observed, yet the collected series must still list its four quantiles, in
  // ascending order. Leaving them out for an empty summary is a matter for the rendered page,
  // which the promtool test checks.
  for (const auto& q : out[0].quantiles) qs.push_back(q.quantile);
  EXPECT_EQ(qs, (std::vector<double>{0.5, 0.9, 0.95, 0.99}));
}

// Gives each test a new registry holding the full broker set, so counts can be compared exactly.
// Members are destroyed in reverse order, so metrics_ goes before the registry_ whose address it
// was built with; keep them declared in this order.
class BrokerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewBrokerMetrics(&registry_);
    // A fatal failure here returns before the result is dereferenced, and gtest then skips the
    // test body, so tests can use metrics_ without a null check.
    ASSERT_TRUE(m) << m.error().Text();
    metrics_ = std::move(*m);
  }
  pm::Registry registry_;
  std::unique_ptr<Metrics> metrics_;
};

TEST_F(BrokerMetricsTest, RegistersTheTwelveMetricsAndTheRepairCounter) {
  struct Want {
    const char* name;
    pm::MetricType type;
    const char* help;
    std::vector<std::string> labels;
  };
  // Rows are compared with the gathered families by index, so they must stay sorted by full name;
  // a new metric goes in at its sorted place, not at the end.
  const Want want[] = {
      {"vantor_bus_delivered", pm::MetricType::kCounter, "Number of messages delivered to subscribers", {}},
      {"vantor_bus_dropped", pm::MetricType::kCounter, "Number of messages dropped to subscribers", {}},
      {"vantor_bus_fetched", pm::MetricType::kCounter, "Number of messages fetched from clients", {}},
      {"vantor_bus_messages", pm::MetricType::kCounter, "Number of total messages exchanged", {}},
      {"vantor_bus_subscribers", pm::MetricType::kGauge, "Number of active subscribers", {}},
      {"vantor_bus_topics", pm::MetricType::kCounter, "Number of active topics registered", {}},
      {"vantor_client_errors",
       pm::MetricType::kCounter,
       "Number of errors publishing messages to clients",
       {}},
      {"vantor_client_latency_seconds", pm::MetricType::kSummary, "Client latency in seconds", {}},
      {"vantor_log_repairs",
       pm::MetricType::kCounter,
       "Number of torn log tails cut back when a log was opened",
       {}},
      {"vantor_queue_len", pm::MetricType::kGauge, "Queue length of each topic", {"topic"}},
      {"vantor_queue_size", pm::MetricType::kGauge, "Queue length of each topic", {"topic"}},
      {"vantor_server_requests", pm::MetricType::kCounter, "Number of total requests processed", {}},
      {"vantor_server_uptime",
       pm::MetricType::kCounter,
       "Number of nanoseconds the server has been running",
       {}},
  };
  auto fs = registry_.Gather();  // sorted by name
  // Fatal, because the loop indexes want by the position in fs and would run past the table if
  // more families came back.
  ASSERT_EQ(fs.size(), std::size(want));
  for (size_t i = 0; i < fs.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(fs[i].name, want[i].name);
    EXPECT_EQ(fs[i].type, want[i].type);
    EXPECT_EQ(fs[i].help, want[i].help);
    EXPECT_EQ(fs[i].label_names, want[i].labels);
  }
  Metrics::MapSizes sizes = metrics_->Sizes();
  // The 13 families split into 11 single metrics and 2 gauge vectors; a new broker metric changes
  // one of these counts as well as the table.
  EXPECT_EQ(sizes.metrics, 11u);
  EXPECT_EQ(sizes.gauge_vecs, 2u);
  EXPECT_EQ(sizes.countervecs, 0u);
  EXPECT_EQ(sizes.sumvecs, 0u);
}

TEST_F(BrokerMetricsTest, CounterFindsOnlyCounters) {
  struct Case {
    const char *subsystem, *name;
    bool counter;
  };
  // The false rows cover a summary, a gauge, a gauge vector and a name that does not exist.
  // "server uptime" is the odd one: the registry reports its type as a counter, yet Counter must
  // not return it, so the reported type alone does not decide the lookup.
  const Case cases[] = {
      {"bus", "topics", true},       {"bus", "messages", true},   {"bus", "fetched", true},
      {"bus", "dropped", true},      {"bus", "delivered", true},  {"server", "requests", true},
      {"client", "errors", true},    {"server", "uptime", false}, {"client", "latency_seconds", false},
      {"bus", "subscribers", false}, {"queue", "len", false},     {"bus", "nothing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subsystem) + "_" + c.name);
    pm::Counter* counter = metrics_->Counter(c.subsystem, c.name);
    if (!c.counter) {
      EXPECT_EQ(counter, nullptr);
      continue;
    }
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(metrics_->Counter(c.subsystem, c.name), counter);
    // The value read back is exactly 3 because the registry is new and each counter has one row;
    // listing a counter twice would make its second pass read 6.
    counter->Add(3);
    EXPECT_EQ(
        FindFamily(registry_.Gather(), "vantor_" + std::string(c.subsystem) + "_" + c.name)->series[0].value,
        3)
        << "the filed counter is the registered one";
  }
}

TEST_F(BrokerMetricsTest, GaugeVecFindsTheQueueVectors) {
  pm::GaugeVec* len = metrics_->GaugeVec("queue", "len");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(metrics_->GaugeVec("queue", "len"), len);
  ASSERT_NE(metrics_->GaugeVec("queue", "size"), nullptr);
  EXPECT_NE(metrics_->GaugeVec("queue", "size"), len);
  EXPECT_EQ(metrics_->GaugeVec("queue", "never"), nullptr);
  EXPECT_EQ(metrics_->GaugeVec("bus", "messages"), nullptr) << "a counter is not a gauge vector";

  // One put and one get on topic foo leave its gauge at 0.
  len->WithLabelValues({"foo"})->Inc();
  // The gauge goes 1, 2, 1. Each call looks the label value up again, so ending at 1 also shows
  // that equal label values lead to the same gauge.
  len->WithLabelValues({"foo"})->Inc();
  len->WithLabelValues({"foo"})->Dec();
  EXPECT_EQ(len->WithLabelValues({"foo"})->Value(), 1);
  // Kept in a local because f points into it and is used in the statements below.
  auto families = registry_.Gather();
  const pm::Family* f = FindFamily(families, "vantor_queue_len");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->series.size(), 1u);
  EXPECT_EQ(f->series[0].label_values, std::vector<std::string>{"foo"});
  EXPECT_EQ(f->series[0].value, 1);
}

TEST_F(BrokerMetricsTest, UptimeCountsNanosecondsSinceConstruction) {
  // Gathers anew on each call; the value has to move by itself between calls, as nothing here
  // increments it.
  auto uptime = [&] { return FindFamily(registry_.Gather(), "vantor_server_uptime")->series[0].value; };
  double first = uptime();
  EXPECT_GE(first, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double second = uptime();
  // The sleep lasts at least 10 ms, which is 1e7 ns. A count in microseconds would grow by only
  // about 10,000 and fail here. The upper bound of 60e9 is one minute in nanoseconds, which leaves
  // room for a slow machine.
  EXPECT_GE(second, 1e7);
  EXPECT_GE(second - first, 1e7);
  EXPECT_LT(second, 60e9) << "counts nanoseconds, not something larger";
}

TEST_F(BrokerMetricsTest, RefusedRegistrationsComeBackAsErrors) {
  // A second broker's metrics on the same registry: refused at the first one.
  auto again = NewBrokerMetrics(&registry_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "duplicate metrics collector registration attempted");
  // Still 13: undoing the refused set must not withdraw the metrics of the first set, although
  // their names are the same.
  EXPECT_EQ(registry_.Gather().size(), 13u);  // the twelve and the repair counter

  // The same full name with another help text or other labels names the
  // descriptor.
  auto m = NewMetrics("vantor", &registry_);
  // The help text matches the registered counter, so the "topic" label alone causes the refusal;
  // the next case keeps the labels and changes only the help.
  auto vec = m->NewGaugeVec("bus", "messages", "Number of total messages exchanged", {"topic"});
  ASSERT_FALSE(vec);
  EXPECT_EQ(vec.error().Text(),
            "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
            "\"vantor_bus_messages\", help: \"Number of total messages exchanged\", constLabels: {}, "
            "variableLabels: [topic]} has different label names or a different help string");
  auto counter = m->NewCounter("bus", "messages", "Other help");
  ASSERT_FALSE(counter);
  EXPECT_NE(counter.error().Text().find("help: \"Other help\""), std::string::npos) << counter.error().Text();
  // Name and help match the registered queue vector, but a plain summary has no "topic" label.
  EXPECT_FALSE(m->NewSummary("queue", "len", "Queue length of each topic"));
  // Name, help and the empty label list all equal those of the uptime metric. Only the kind
  // differs, and that does not make it a separate metric.
  EXPECT_FALSE(m->NewGauge("server", "uptime", "Number of nanoseconds the server has been running"));

  // Refused metrics are not filed.
  Metrics::MapSizes sizes = m->Sizes();
  EXPECT_EQ(sizes.metrics, 0u);
  EXPECT_EQ(sizes.gauge_vecs, 0u);
  // The registry does hold vantor_bus_messages, filed through metrics_. This m shares the
  // namespace and registry but not the filed entries, so it finds nothing.
  EXPECT_EQ(m->Counter("bus", "messages"), nullptr);
  EXPECT_EQ(m->GaugeVec("bus", "messages"), nullptr);
  // An invalid name is refused too.
  auto bad = m->NewCounter("bus", "has space", "Help.");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("is not a valid metric name"), std::string::npos) << bad.error().Text();
}

TEST(MetricsTest, RefusedBrokerSetLeavesNothingRegistered) {
  // Someone else already holds one of the twelve names (the fifth in the
  // table): the four registered before it are withdrawn again.
  pm::Registry registry;
  auto other = NewMetrics("vantor", &registry);
  // Takes the full name vantor_bus_messages as a gauge with its own help text, so the broker's
  // counter of that name must be refused.
  ASSERT_TRUE(other->NewGauge("bus", "messages", "Someone else's gauge"));
  auto refused = NewBrokerMetrics(&registry);
  ASSERT_FALSE(refused);
  std::vector<pm::Family> left = registry.Gather();
  ASSERT_EQ(left.size(), 1u);
  // The name alone would not tell this gauge from the broker's counter, since both are
  // vantor_bus_messages; the help text shows which one stayed.
  EXPECT_EQ(left[0].help, "Someone else's gauge");

  other->UnregisterAll();
  EXPECT_TRUE(registry.Gather().empty());
  // Succeeds only if the name is really free again: the broker registers vantor_bus_messages with
  // another type and help text than the gauge just withdrawn.
  auto accepted = NewBrokerMetrics(&registry);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(registry.Gather().size(), 13u);
}

TEST(MetricsDefaultRegistryTest, NullRegistryMeansTheProcessWideOne) {
  // The only test in this program that touches the process-wide registry.
  auto m = NewBrokerMetrics();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_NE(FindFamily(pm::Registry::Default().Gather(), "vantor_bus_topics"), nullptr);
  (*m)->Counter("bus", "topics")->Inc();
  EXPECT_EQ(FindFamily(pm::Registry::Default().Gather(), "vantor_bus_topics")->series[0].value, 1);
  // The first call passed no argument and this one passes null. Being refused as a duplicate shows
  // that both reach the same registry.
  auto second = NewBrokerMetrics(nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), pm::kDuplicateRegistration);
}

using platform::testing::CheckWithPromtool;
using platform::testing::PromtoolResult;

TEST_F(BrokerMetricsTest, PromtoolAcceptsTheRenderedPage) {
  // Quotes, backslashes and newlines must be escaped in a label value of the text format, while
  // the non-ASCII letters may stand as UTF-8. An unescaped newline would split the sample line.
  for (const char* topic : {"foo", "with \"quotes\"", "back\\slash", "new\nline", "Grüße"}) {
    metrics_->GaugeVec("queue", "len")->WithLabelValues({topic})->Inc();
    metrics_->GaugeVec("queue", "size")->WithLabelValues({topic})->Set(8);
  }
  metrics_->Counter("bus", "messages")->Add(5);
  auto s = NewMetrics("extra", &registry_)->NewSummary("client", "wait_seconds", "Wait.");
  ASSERT_TRUE(s);
  // Gives the page one summary with data, 2000 values from 0 to 1.999, beside the broker's latency
  // summary, which stays empty.
  for (int i = 0; i < 2000; i++) (*s)->Observe(i * 0.001);

  std::string text = registry_.Render();
  PromtoolResult got = CheckWithPromtool(text);
  // The broker's counter names carry no "_total" suffix, which promtool's
  // naming lint reports with status 3. That is the only complaint allowed:
  // anything the parser refuses exits with status 1.
  if (got.status == 3) {
    std::istringstream lines(got.output);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(line.find("counter metrics should have \"_total\" suffix"), std::string::npos) << line;
    }
    // With empty output the loop above would check nothing, so a known counter has to appear among
    // the complaints.
    EXPECT_NE(got.output.find("vantor_bus_messages"), std::string::npos) << got.output;
  } else {
    EXPECT_EQ(got.status, 0) << got.output << "\n--- input ---\n" << text;
  }
  // A summary without observations has no quantile values to show, so those lines are left out
  // while its count is still written as 0.
  EXPECT_EQ(text.find("vantor_client_latency_seconds{quantile="), std::string::npos) << text;
  EXPECT_NE(text.find("vantor_client_latency_seconds_count 0\n"), std::string::npos) << text;
  // The newline in the searched text pins the whole number; without it, a count such as 20001
  // would match too.
  EXPECT_NE(text.find("extra_client_wait_seconds_count 2000\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantor
