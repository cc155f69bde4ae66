// Metrics moved from many threads at once, while a reader renders them: no
// update is lost, and (under ThreadSanitizer) no access races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"

namespace vantor::platform::metrics {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;
const std::vector<std::string> kTopics = {"a", "b", "c", "d", "e"};

TEST(MetricsConcurrentTest, NoUpdateIsLostUnderContention) {
  Registry r;
  auto counter = NewCounter({.name = "c_total"});
  auto gauge = NewGauge({.name = "g"});
  auto vec = NewGaugeVec({.name = "v"}, {"topic"});
  auto summary = NewSummary({.opts = {.name = "s"}, .objectives = {{0.5, 0.05}, {0.99, 0.001}}});
  for (const auto& c : std::vector<std::shared_ptr<Collector>>{counter, gauge, vec, summary}) {
    ASSERT_TRUE(r.Register(c).ok());
  }

  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Rendering merges the summary's buffer and walks the vector's children
    // while they are being made and moved.
    while (!done.load()) EXPECT_FALSE(r.Render().empty());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        counter->Inc();
        counter->Add(0.5);
        gauge->Add(2);
        gauge->Dec();
        // Every thread asks for every topic, so first requests race too.
        Gauge* g = vec->WithLabelValues({kTopics[(i + t) % kTopics.size()]});
        g->Inc();
        if (i % 2 == 0) g->Dec();
        summary->Observe(i % 100);
      }
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();

  const double n = static_cast<double>(kThreads) * kRounds;
  EXPECT_EQ(counter->Value(), 1.5 * n);
  EXPECT_EQ(gauge->Value(), n);
  double total = 0;
  for (const std::string& topic : kTopics) {
    // Each thread visits each topic kRounds/5 times, lowering it on half of
    // those visits (i and i+5 have different parity, so halves are exact).
    EXPECT_EQ(vec->WithLabelValues({topic})->Value(), kThreads * kRounds / kTopics.size() / 2) << topic;
    total += vec->WithLabelValues({topic})->Value();
  }
  EXPECT_EQ(total, n / 2);
  std::vector<Series> s;
  summary->Collect(&s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].count, static_cast<uint64_t>(n));
  // Each thread observes 0..99 (summing to 4950) once per hundred rounds.
  const int64_t observed_sum = int64_t{kThreads} * (kRounds / 100) * 4950;
  EXPECT_EQ(s[0].sum, static_cast<double>(observed_sum));
  EXPECT_NEAR(s[0].quantiles[0].value, 49.5, 5.5);
}

TEST(MetricsConcurrentTest, RegistrationsRaceWithRendering) {
  Registry r;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Names overlap between threads: exactly one registration of each
        // name succeeds.
        auto g = NewGauge({.name = "g" + std::to_string((i * kThreads + t) % 500)});
        g->Set(1);
        if (r.Register(g).ok()) accepted++;
        if (i % 20 == 0) r.Render();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 500);
  EXPECT_EQ(r.Gather().size(), 500u);
}

}  // namespace
}  // namespace vantor::platform::metrics
