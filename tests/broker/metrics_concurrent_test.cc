// The broker's metric registry looked up from several threads while other
// metrics are still being filed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "broker/metrics.h"
#include "platform/metrics/registry.h"

namespace vantor {
namespace {

namespace pm = platform::metrics;

TEST(MetricsConcurrencyTest, LookupsRaceWithFiling) {
  // Counter reads without the lock while other metrics are being filed.
  pm::Registry registry;
  auto m = NewMetrics("vantor", &registry);
  ASSERT_TRUE(m->NewCounter("bus", "messages", "Help."));
  ASSERT_TRUE(m->NewGaugeVec("queue", "len", "Help.", {"topic"}));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        m->Counter("bus", "messages")->Inc();
        m->GaugeVec("queue", "len")->WithLabelValues({"foo"})->Inc();
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(m->NewCounter("extra", "c" + std::to_string(i), "Help."));
    ASSERT_TRUE(m->NewGaugeVec("extra", "v" + std::to_string(i), "Help.", {"x"}));
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(m->Sizes().metrics, 201u);
  EXPECT_EQ(m->Sizes().gauge_vecs, 201u);
  EXPECT_EQ(m->Counter("bus", "messages")->Value(),
            m->GaugeVec("queue", "len")->WithLabelValues({"foo"})->Value());
}

}  // namespace
}  // namespace vantor
