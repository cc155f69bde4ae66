// The metric kinds' values, full names, and what a registry accepts and
// refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace vantor::platform::metrics {
namespace {

TEST(FullNameTest, JoinsTheNonEmptyPartsWithUnderscores) {
  struct Case {
    const char *ns, *subsystem, *name, *want;
  };
  const Case cases[] = {
      {"vantor", "bus", "messages", "vantor_bus_messages"},
      {"", "bus", "messages", "bus_messages"},
      {"vantor", "", "messages", "vantor_messages"},
      {"", "", "messages", "messages"},
      {"vantor", "bus", "", ""},  // no name, no metric
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildFQName(c.ns, c.subsystem, c.name), c.want) << c.ns << "|" << c.subsystem << "|" << c.name;
    // The same join is read back through a gauge's descriptor, so the constructors must agree with
    // BuildFQName. With an empty name the gauge is still built, with an empty full name; it is
    // Register that refuses it.
    EXPECT_EQ(NewGauge({.ns = c.ns, .subsystem = c.subsystem, .name = c.name})->desc().fq_name, c.want);
  }
}

TEST(CounterTest, CountsWholeAndFractionalAmountsAndNeverGoesDown) {
  auto c = NewCounter({.name = "c"});
  EXPECT_EQ(c->Value(), 0);
  c->Inc();
  c->Inc();
  c->Add(3);
  c->Add(0.25);
  c->Add(0);
  // 1 + 1 + 3 + 0.25 + 0 = 5.25, which a double holds exactly, so plain equality is enough.
  EXPECT_EQ(c->Value(), 5.25);
  // Negative and NaN amounts are dropped without an error, and the value stays as it was. A NaN
  // that got through would turn the total into NaN for good.
  c->Add(-1);
  c->Add(std::nan(""));
  EXPECT_EQ(c->Value(), 5.25);
  // Amounts too large for the exact integer part still count.
  c->Add(1e300);
  // At this size the earlier 5.25 is far below the precision of a double, so the sum is exactly
  // 1e300.
  EXPECT_EQ(c->Value(), 1e300);
  c->Add(std::numeric_limits<double>::infinity());
  EXPECT_EQ(c->Value(), std::numeric_limits<double>::infinity());
}

TEST(CounterFuncTest, AsksTheFunctionAtEveryCollection) {
  double v = 1.5;
  // The lambda holds v by reference, so v has to outlive the counter, and a change to v shows at
  // the next collection without any call on the counter.
  auto c = NewCounterFunc({.name = "f"}, [&v] { return v; });
  std::vector<Series> out;
  c->Collect(&out);
  v = 42;
  c->Collect(&out);
  // Collect appends to the vector instead of replacing its content, which is why both readings are
  // still there.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 1.5);
  EXPECT_EQ(out[1].value, 42);
  EXPECT_EQ(c->Value(), 42);
  EXPECT_EQ(c->type(), MetricType::kCounter);
}

TEST(GaugeTest, MovesBothWaysAndCanBeSet) {
  auto g = NewGauge({.name = "g"});
  g->Inc();
  g->Inc();
  g->Dec();
  g->Add(-3.5);
  // 1 + 1 - 1 - 3.5 = -2.5, so a gauge may pass below zero where a counter would refuse to move.
  EXPECT_EQ(g->Value(), -2.5);
  g->Set(7);
  g->Dec();
  EXPECT_EQ(g->Value(), 6);
  // A gauge stores NaN as given, unlike Counter::Add, which ignores it.
  g->Set(std::nan(""));
  EXPECT_TRUE(std::isnan(g->Value()));
}

TEST(GaugeVecTest, GivesOneGaugePerLabelSetMadeAtZero) {
  auto v = NewGaugeVec({.name = "q"}, {"topic", "kind"});
  Gauge* a = v->WithLabelValues({"foo", "x"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Value(), 0);
  a->Inc();
  // Asking again with equal values returns the same pointer, so a caller may look a gauge up once
  // and keep it. Children must therefore stay at their address as more are added, which the loop
  // of 1000 below checks.
  EXPECT_EQ(v->WithLabelValues({"foo", "x"}), a);
  Gauge* b = v->WithLabelValues({"foo", "y"});
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->Value(), 0);
  // Values that would run together if joined naively stay apart.
  EXPECT_NE(v->WithLabelValues({"a", "bc"}), v->WithLabelValues({"ab", "c"}));
  // Wrong number of values.
  EXPECT_EQ(v->WithLabelValues({"foo"}), nullptr);
  EXPECT_EQ(v->WithLabelValues({"foo", "x", "z"}), nullptr);
  EXPECT_EQ(v->WithLabelValues({}), nullptr);

  // Many more children do not move the first ones.
  for (int i = 0; i < 1000; i++) v->WithLabelValues({std::to_string(i), "x"})->Inc();
  EXPECT_EQ(v->WithLabelValues({"foo", "x"}), a);
  EXPECT_EQ(a->Value(), 1);

  std::vector<Series> out;
  v->Collect(&out);
  // The 1004 are foo/x, foo/y, a/bc, ab/c and the 1000 numbered ones. The calls with a wrong
  // number of values returned null and left no child behind.
  EXPECT_EQ(out.size(), 1004u);
}

// A taken full name is refused in two ways. If help and label names match the registered metric,
// the text is kDuplicateRegistration; if either differs, it is the longer message built from other
// and tail.
TEST(RegistryTest, RefusesASecondRegistrationOfAFullName) {
  Registry r;
  auto first =
      NewGaugeVec({.ns = "vantor", .subsystem = "bus", .name = "messages", .help = "Help."}, {"topic"});
  ASSERT_TRUE(r.Register(first).ok());

  struct Case {
    const char* name;
    std::shared_ptr<Collector> c;
    std::string want;
  };
  // The descriptor quoted in this message is that of the refused newcomer, not of the one already
  // registered: the "other help" case expects "Other." and not "Help.". Quotes and newlines in the
  // help appear escaped.
  const std::string other =
      "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
      "\"vantor_bus_messages\", help: ";
  const std::string tail = " has different label names or a different help string";
  // Names are compared after joining, so ns "vantor_bus" without a subsystem collides with
  // "vantor" plus "bus". A counter is refused against a gauge vector too, since all kinds share
  // one set of names.
  const Case cases[] = {
      {"same metric again", first, kDuplicateRegistration},
      {"same name, help and labels",
       NewGaugeVec({.ns = "vantor", .subsystem = "bus", .name = "messages", .help = "Help."}, {"topic"}),
       kDuplicateRegistration},
      {"same name from other parts",
       NewGaugeVec({.ns = "vantor_bus", .name = "messages", .help = "Help."}, {"topic"}),
       kDuplicateRegistration},
      {"other help",
       NewGaugeVec({.ns = "vantor", .subsystem = "bus", .name = "messages", .help = "Other."}, {"topic"}),
       other + "\"Other.\", constLabels: {}, variableLabels: [topic]}" + tail},
      {"other labels",
       NewGaugeVec({.ns = "vantor", .subsystem = "bus", .name = "messages", .help = "Help."}, {"topic", "x"}),
       other + "\"Help.\", constLabels: {}, variableLabels: [topic x]}" + tail},
      {"no labels, other kind",
       NewCounter({.ns = "vantor", .subsystem = "bus", .name = "messages", .help = "Help \"quoted\"\n"}),
       other + "\"Help \\\"quoted\\\"\\n\", constLabels: {}, variableLabels: []}" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = r.Register(c.c);
    EXPECT_EQ(err.Text(), c.want);
  }
  // The first registration is the one that stays.
  first->WithLabelValues({"t"})->Set(3);
  // The value was set through first after the refusals, so reading 3 back shows that the registry
  // still collects from that object.
  std::vector<Family> got = r.Gather();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].help, "Help.");
  ASSERT_EQ(got[0].series.size(), 1u);
  EXPECT_EQ(got[0].series[0].value, 3);
}

TEST(RegistryTest, RefusesInvalidDescriptors) {
  struct Case {
    const char* name;
    std::shared_ptr<Collector> c;
    std::string want;
  };
  // Building a metric from a bad descriptor succeeds, and the fault is reported at Register. The
  // name check runs on the joined name, hence "a-b_x" in the dash case.
  const Case cases[] = {
      {"no name", NewCounter({.ns = "a"}),
       "descriptor Desc{fqName: \"\", help: \"\", constLabels: {}, variableLabels: []} is invalid: \"\" is "
       "not a "
       "valid metric name"},
      {"digit first", NewGauge({.name = "1x"}), "\"1x\" is not a valid metric name"},
      {"dash", NewGauge({.subsystem = "a-b", .name = "x"}), "\"a-b_x\" is not a valid metric name"},
      {"bad label", NewGaugeVec({.name = "x"}, {"to pic"}), "\"to pic\" is not a valid label name"},
      {"reserved label", NewGaugeVec({.name = "x"}, {"__topic"}), "\"__topic\" is not a valid label name"},
      {"repeated label", NewGaugeVec({.name = "x"}, {"a", "b", "a"}), "duplicate label name \"a\""},
      {"no function", NewCounterFunc({.name = "x"}, nullptr), "no value function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    Error err = r.Register(c.c);
    ASSERT_FALSE(err.ok());
    // The expected text is searched for as a part of the message, so most cases give just the
    // reason and the first one also pins how the descriptor is printed.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // A refused collector must leave nothing behind that Gather would pick up.
    EXPECT_TRUE(r.Gather().empty());
  }
  Registry r;
  // A null collector is an ordinary refusal with an error, not a crash.
  EXPECT_FALSE(r.Register(nullptr).ok());
  EXPECT_TRUE(r.Register(NewGauge({.name = "colons:are_fine"})).ok());
}

TEST(RegistryTest, GathersFamiliesByNameAndSeriesByLabelValues) {
  Registry r;
  auto vec = NewGaugeVec({.name = "b_vec"}, {"x", "y"});
  ASSERT_TRUE(r.Register(NewCounter({.name = "c_counter"})).ok());
  ASSERT_TRUE(r.Register(vec).ok());
  ASSERT_TRUE(r.Register(NewGauge({.name = "a_gauge"})).ok());
  for (const auto& values :
       std::vector<std::vector<std::string>>{{"m", "2"}, {"b", "9"}, {"m", "10"}, {"a", "z"}}) {
    // Asking for a child is enough to create it, so the four series exist at zero without being
    // set.
    vec->WithLabelValues(values);
  }
  std::vector<Family> got = r.Gather();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a_gauge");
  EXPECT_EQ(got[1].name, "b_vec");
  EXPECT_EQ(got[2].name, "c_counter");
  std::vector<std::vector<std::string>> order;
  for (const Series& s : got[1].series) order.push_back(s.label_values);
  // Series sort by the first label, then the second, and values compare as text: "10" comes before
  // "2" because '1' is less than '2'.
  EXPECT_EQ(order, (std::vector<std::vector<std::string>>{{"a", "z"}, {"b", "9"}, {"m", "10"}, {"m", "2"}}));
}

TEST(RegistryTest, DefaultIsOneProcessWideRegistry) {
  EXPECT_EQ(&Registry::Default(), &Registry::Default());
  // The default registry lives as long as the process and this registration is not undone, so the
  // name carries its own prefix to stay clear of other metrics in the same binary.
  auto g = NewGauge({.ns = "metrics_registry_test", .name = "only_here"});
  ASSERT_TRUE(Registry::Default().Register(g).ok());
  EXPECT_EQ(Registry::Default().Register(g).Text(), kDuplicateRegistration);
  Registry other;
  EXPECT_TRUE(other.Register(g).ok()) << "a registry of its own does not share names with the default";
}

}  // namespace
}  // namespace vantor::platform::metrics
