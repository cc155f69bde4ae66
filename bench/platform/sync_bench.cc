// Cost of the watched lock against std::shared_mutex, uncontended, and of the
// two ways of capturing a call stack. The ratios at the end compare results
// of this run only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <shared_mutex>
#include <string>

#include "bench/times_reporter.h"
#include "platform/stacktrace.h"
#include "platform/sync.h"

namespace {

using vantor::platform::ReadLock;
using vantor::platform::RWMutex;
using vantor::platform::WriteLock;

void BM_SharedMutexLock(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_SharedMutexLock);

void BM_SharedMutexLockShared(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    mu.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexLockShared);

void BM_RWMutexWriteLock(benchmark::State& state) {
  RWMutex mu;
  for (auto _ : state) {
    WriteLock lock(mu);
  }
}
BENCHMARK(BM_RWMutexWriteLock);

void BM_RWMutexReadLock(benchmark::State& state) {
  RWMutex mu;
  for (auto _ : state) {
    ReadLock lock(mu);
  }
}
BENCHMARK(BM_RWMutexReadLock);

// Two locks nested in a fixed order: the order check is a per-thread hit.
void BM_SharedMutexNested(benchmark::State& state) {
  std::shared_mutex outer, inner;
  for (auto _ : state) {
    outer.lock();
    inner.lock();
    inner.unlock();
    outer.unlock();
  }
}
BENCHMARK(BM_SharedMutexNested);

void BM_RWMutexNested(benchmark::State& state) {
  RWMutex outer, inner;
  for (auto _ : state) {
    WriteLock a(outer);
    WriteLock b(inner);
  }
}
BENCHMARK(BM_RWMutexNested);

void BM_RWMutexWatchdogOff(benchmark::State& state) {
  vantor::platform::watchdog::SetEnabled(false);
  RWMutex mu;
  for (auto _ : state) {
    WriteLock lock(mu);
  }
  vantor::platform::watchdog::SetEnabled(true);
}
BENCHMARK(BM_RWMutexWatchdogOff);

// Both captures run below `depth` extra frames of code built with frame
// pointers, as a lock inside the library would; 20 frames are kept.
volatile int g_depth_tag = 0;

template <typename F>
[[gnu::noinline]] int nested(int depth, F capture) {
  if (depth == 0) return capture();
  int n = nested(depth - 1, capture);
  g_depth_tag = depth;  // keeps the recursion from becoming a loop
  return n;
}

// The descent alone, to subtract from the captures below it.
void BM_NestingOnly(benchmark::State& state) {
  int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(nested(depth, [] { return 0; }));
  }
}
BENCHMARK(BM_NestingOnly)->Arg(0)->Arg(16);

void BM_CaptureFramePointers(benchmark::State& state) {
  uintptr_t frames[20];
  int depth = static_cast<int>(state.range(0));
  int n = 0;
  for (auto _ : state) {
    n = nested(depth, [&] { return vantor::platform::stacktrace::Capture(frames, 20); });
    benchmark::DoNotOptimize(n);
  }
  state.counters["frames"] = n;
}
BENCHMARK(BM_CaptureFramePointers)->Arg(0)->Arg(16);

void BM_CaptureBacktrace(benchmark::State& state) {
  uintptr_t frames[20];
  int depth = static_cast<int>(state.range(0));
  int n = 0;
  for (auto _ : state) {
    n = nested(depth, [&] { return vantor::platform::stacktrace::Unwind(frames, 20); });
    benchmark::DoNotOptimize(n);
  }
  state.counters["frames"] = n;
}
BENCHMARK(BM_CaptureBacktrace)->Arg(0)->Arg(16);

// Prints the usual table and remembers each benchmark's time per iteration.
class RatioReporter : public vantor_bench::TimesReporter {
 public:
  void Ratio(const char* what, const std::string& a, const std::string& b) const {
    double ta = Time(a), tb = Time(b);
    if (ta <= 0 || tb <= 0) return;
    printf("ratio %-48s %6.2f  (%.1f ns / %.1f ns)\n", what, ta / tb, ta, tb);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("WriteLock / shared_mutex lock+unlock", "BM_RWMutexWriteLock", "BM_SharedMutexLock");
  reporter.Ratio("ReadLock / shared_mutex lock_shared+unlock_shared", "BM_RWMutexReadLock",
                 "BM_SharedMutexLockShared");
  reporter.Ratio("nested WriteLock pair / nested shared_mutex pair", "BM_RWMutexNested",
                 "BM_SharedMutexNested");
  reporter.Ratio("WriteLock, watchdog off / shared_mutex", "BM_RWMutexWatchdogOff", "BM_SharedMutexLock");
  reporter.Ratio("backtrace() / frame-pointer walk, shallow", "BM_CaptureBacktrace/0",
                 "BM_CaptureFramePointers/0");
  reporter.Ratio("backtrace() / frame-pointer walk, 16 frames deeper", "BM_CaptureBacktrace/16",
                 "BM_CaptureFramePointers/16");
  benchmark::Shutdown();
  return 0;
}
