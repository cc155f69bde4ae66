// Benchmarks of the readers over patterns, each against a baseline measured
// in the same run, reported as a ratio ("ratio" >= 1: as fast or faster):
//   - draining 100 topics x 1,000 stored messages through one "orders.>"
//     subscription vs. through 100 single-topic subscriptions read one after
//     another (delivered messages per second);
//   - publishing to one topic among 10,000 with 1,000 live pattern
//     subscriptions (10 of them matching it, none reading) vs. with none, in
//     rounds that alternate between the two in one run, so that the disk's
//     drift over the run touches both alike; "ratio" is over the whole run,
//     "min_ratio"/"max_ratio" over the pairs of rounds;
//   - the matching each commit does with 1,000 live patterns over 10,000
//     topic names: the broker's trie with its cache (ns per publish, the
//     cache warm, and a cold walk of the trie) vs. a scan of every pattern
//     with SubjectMatches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "broker/sublist.h"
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
    if (!r.Error.ok()) std::abort();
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
  constexpr int kRounds = 6, kPerRound = 300;
  double none_sum = 0, live_sum = 0, lo = 1e9, hi = 0;
  for (auto _ : state) {
    none_sum = live_sum = 0;
    lo = 1e9;
    hi = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Which half of the pair goes first alternates too.
      double none = 0, live = 0;
      for (int half = 0; half < 2; ++half) {
        bool with = (half == 0) == (round % 2 == 0);
        if (!with) {
          none = rate(kPerRound);
          continue;
        }
        state.PauseTiming();
        std::vector<std::shared_ptr<vantor::PatternSubscription>> subs;
        for (int p = 0; p < 1000; ++p) {
          auto s = vantor::SubscribePattern(*b, "area" + std::to_string(p % 100) + ".*",
                                            vantor::PatternStart::kNow);
          if (!s) std::abort();
          subs.push_back(std::move(*s));
        }
        state.ResumeTiming();
        live = rate(kPerRound);
        state.PauseTiming();
        subs.clear();
        state.ResumeTiming();
      }
      none_sum += none;
      live_sum += live;
      lo = std::min(lo, live / none);
      hi = std::max(hi, live / none);
    }
  }
  state.counters["none_per_s"] = none_sum / kRounds;
  state.counters["live_per_s"] = live_sum / kRounds;
  state.counters["ratio"] = live_sum / none_sum;
  state.counters["min_ratio"] = lo;
  state.counters["max_ratio"] = hi;
}
BENCHMARK(BM_PublishWithLivePatterns)->Iterations(1)->Unit(benchmark::kMillisecond);

// The matching per publish: 1,000 patterns (as above, plus ">" endings)
// over 10,000 topic names, each name looked up in turn.
void BM_MatchPerPublish(benchmark::State& state) {
  std::vector<std::string> patterns, names;
  for (int p = 0; p < 1000; ++p) {
    patterns.push_back(p % 2 == 0 ? "area" + std::to_string(p % 100) + ".*"
                                  : "area" + std::to_string(p % 100) + ".>");
  }
  for (int t = 0; t < 10000; ++t)
    names.push_back("area" + std::to_string(t % 100) + ".t" + std::to_string(t));
  vantor::Sublist sublist;
  std::vector<std::shared_ptr<vantor::PatternInbox>> inboxes;
  for (const std::string& p : patterns) {
    inboxes.push_back(std::make_shared<vantor::PatternInbox>(1));
    sublist.Insert(p, inboxes.back());
  }
  auto per_call = [&](auto&& fn, int calls) {
    auto start = Clock::now();
    size_t found = 0;
    for (int i = 0; i < calls; ++i) found += fn(names[static_cast<size_t>(i) % names.size()]);
    benchmark::DoNotOptimize(found);
    return Nanos(Clock::now() - start) / calls;
  };
  double cached = 0, cold = 0, scan = 0;
  for (auto _ : state) {
    scan = per_call(
        [&](const std::string& n) {
          size_t k = 0;
          for (const std::string& p : patterns) k += vantor::SubjectMatches(p, n) ? 1 : 0;
          return k;
        },
        2000);
    // Cold: a new Sublist state each name (an insert empties the cache).
    cold = per_call(
        [&](const std::string& n) {
          sublist.Remove(patterns[0], inboxes[0].get());
          sublist.Insert(patterns[0], inboxes[0]);
          auto r = sublist.Match(n);
          return r ? r->size() : 0;
        },
        2000);
    per_call([&](const std::string& n) { return sublist.Match(n) ? size_t{1} : 0; }, 10000);  // warm
    cached = per_call(
        [&](const std::string& n) {
          auto r = sublist.Match(n);
          return r ? r->size() : 0;
        },
        200000);
  }
  state.counters["scan_ns"] = scan;
  state.counters["trie_cold_ns"] = cold;
  state.counters["trie_cached_ns"] = cached;
  state.counters["ratio"] = scan / cached;
}
BENCHMARK(BM_MatchPerPublish)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SubjectMatches(benchmark::State& state) {
  const std::string pattern = "orders.*.created.>";
  const std::string name = "orders.eu.created.fast.lane";
  for (auto _ : state) benchmark::DoNotOptimize(vantor::SubjectMatches(pattern, name));
}
BENCHMARK(BM_SubjectMatches);

}  // namespace

BENCHMARK_MAIN();
