// Benchmarks of the readers over patterns, each against a baseline measured
// in the same run, reported as a ratio ("ratio" >= 1: as fast or faster):
//   - draining 100 topics x 1,000 stored messages through one "orders.>"
//     subscription vs. through 100 single-topic subscriptions read one after
//     another (delivered messages per second);
//   - a publish with 1,000 live pattern subscriptions over 10,000 topics vs.
//     a publish with none (nothing is matched per publish: patterns match
//     when a topic is created or a reader made);
//   - SubjectMatches, the matching done when a topic is created, per
//     pattern: ns per call (no baseline; the cost of a new topic with N live
//     patterns is N calls).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace {

using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Scratch;
using namespace std::chrono_literals;

constexpr int kTopics = 100;
constexpr int kPerTopic = 1000;

std::unique_ptr<vantor::Vantor> Open(const std::string& dir) {
  auto b = vantor::NewVantor({[dir](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::Error();
  }});
  if (!b) return nullptr;
  return std::move(*b);
}

void Fill(vantor::Vantor& b) {
  for (int t = 0; t < kTopics; ++t) {
    std::vector<std::string> payloads(kPerTopic, std::string(100, 'x'));
    auto r = b.PublishBatch(b.NewTopic("orders.t" + std::to_string(t)), std::move(payloads));
    if (!r.error.ok()) std::abort();
  }
}

void BM_PatternSubscriptionDrain(benchmark::State& state) {
  Scratch dir;
  auto b = Open(dir.path());
  Fill(*b);
  double pattern_rate = 0, single_rate = 0;
  for (auto _ : state) {
    // Baseline: one lossless subscription per topic, each drained in turn.
    auto start = Clock::now();
    int64_t n = 0;
    for (int t = 0; t < kTopics; ++t) {
      auto s = b->SubscribeFrom(b->NewTopic("orders.t" + std::to_string(t)), 1);
      for (;;) {
        auto m = (*s)->Next(0ns);
        if (!m || !*m) break;
        ++n;
      }
    }
    single_rate = static_cast<double>(n) / (Nanos(Clock::now() - start) / 1e9);
    start = Clock::now();
    auto sub = vantor::SubscribePattern(*b, "orders.>", vantor::PatternStart::kStart);
    int64_t got = 0;
    while (got < n) {
      auto m = (*sub)->Next(1s);
      if (!m || !*m) break;
      ++got;
    }
    pattern_rate = static_cast<double>(got) / (Nanos(Clock::now() - start) / 1e9);
  }
  state.counters["pattern_msgs_per_s"] = pattern_rate;
  state.counters["single_msgs_per_s"] = single_rate;
  state.counters["ratio"] = pattern_rate / single_rate;
}
BENCHMARK(BM_PatternSubscriptionDrain)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PublishWithLivePatterns(benchmark::State& state) {
  Scratch dir;
  auto b = Open(dir.path());
  // 10,000 topics (records; only the published one has a log).
  for (int t = 0; t < 10000; ++t) b->NewTopic("area" + std::to_string(t % 100) + ".t" + std::to_string(t));
  auto topic = b->NewTopic("area0.hot");
  auto rate = [&](int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!b->Publish(topic, "p")) std::abort();
    }
    return n / (Nanos(Clock::now() - start) / 1e9);
  };
  double none = 0, live = 0;
  std::vector<std::shared_ptr<vantor::PatternSubscription>> subs;
  for (auto _ : state) {
    subs.clear();
    none = rate(500);
    for (int p = 0; p < 1000; ++p) {
      auto s =
          vantor::SubscribePattern(*b, "area" + std::to_string(p % 100) + ".*", vantor::PatternStart::kNow);
      subs.push_back(std::move(*s));
    }
    live = rate(500);
  }
  state.counters["none_per_s"] = none;
  state.counters["live_per_s"] = live;
  state.counters["ratio"] = live / none;
}
BENCHMARK(BM_PublishWithLivePatterns)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SubjectMatches(benchmark::State& state) {
  const std::string pattern = "orders.*.created.>";
  const std::string name = "orders.eu.created.fast.lane";
  for (auto _ : state) benchmark::DoNotOptimize(vantor::SubjectMatches(pattern, name));
}
BENCHMARK(BM_SubjectMatches);

}  // namespace

BENCHMARK_MAIN();
