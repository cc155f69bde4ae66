// Cost of moving metrics on the broker's hot paths, against a plain atomic
// increment measured in the same run:
//   - a counter increment (every created message, every get),
//   - a gauge vector lookup by label value followed by an increment (every
//     put and get moves the topic's queue-length gauge),
// each from 1 and from 8 threads sharing one metric. After the runs the
// program prints each subject's time per operation as a multiple of the
// baseline's at the same thread count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/times_reporter.h"
#include "platform/metrics/metrics.h"

namespace {

namespace pm = vantor::platform::metrics;

std::atomic<uint64_t> g_plain{0};
std::shared_ptr<pm::Counter> g_counter = pm::NewCounter({.name = "bench_counter_total"});
std::shared_ptr<pm::GaugeVec> g_vec = pm::NewGaugeVec({.name = "bench_queue_len"}, {"topic"});
const std::vector<std::vector<std::string>> kTopics = {{"orders"}, {"payments"}, {"audit"}, {"events"}};

void BM_AtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) g_plain.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}

void BM_CounterInc(benchmark::State& state) {
  for (auto _ : state) g_counter->Inc();
  state.SetItemsProcessed(state.iterations());
}

// All threads on one topic: the worst case, one shared gauge.
void BM_GaugeVecSameTopicInc(benchmark::State& state) {
  const std::vector<std::string>& topic = kTopics[0];
  for (auto _ : state) g_vec->WithLabelValues(topic)->Inc();
  state.SetItemsProcessed(state.iterations());
}

// Each thread on its own topic (as puts on different topics would be).
void BM_GaugeVecOwnTopicInc(benchmark::State& state) {
  const std::vector<std::string>& topic = kTopics[static_cast<size_t>(state.thread_index()) % kTopics.size()];
  for (auto _ : state) g_vec->WithLabelValues(topic)->Inc();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GaugeVecSameTopicInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GaugeVecOwnTopicInc)->Threads(1)->Threads(8)->UseRealTime();

// Console output as usual, then each benchmark's time per operation and its
// ratio to the plain atomic add at the same thread count.
class RatioReporter : public vantor_bench::TimesReporter {
 public:
  void PrintRatios() const {
    std::printf("\nns per operation and ratio to BM_AtomicFetchAdd at the same thread count:\n");
    for (int threads : {1, 8}) {
      auto at = [&](const char* name) {
        return Time(std::string(name) + "/real_time/threads:" + std::to_string(threads));
      };
      double base = at("BM_AtomicFetchAdd");
      if (base <= 0) continue;
      for (const char* name :
           {"BM_AtomicFetchAdd", "BM_CounterInc", "BM_GaugeVecOwnTopicInc", "BM_GaugeVecSameTopicInc"}) {
        double ns = at(name);
        if (ns > 0) std::printf("  threads=%d  %-26s %9.2f ns  x%.2f\n", threads, name, ns, ns / base);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
