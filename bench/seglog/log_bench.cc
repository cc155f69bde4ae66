// Benchmarks of the segmented log, each against a baseline measured in the
// same run on the same disk:
//   - Write of 105-byte entries vs. a raw write(2) + fdatasync(2) loop
//     (throughput and p50/p99 latency, the two interleaved op by op);
//   - Read from the last segment vs. copying the bytes into a new string;
//   - a sequential pass over older segments vs. reading their files and
//     copying every entry out by hand;
//   - Open of a log whose last segment is 20 MiB vs. reading that file;
//   - a Write that rolls over vs. the plain raw append.
// The scratch directories live next to the binary (in the build tree, on a
// real disk), or under $SEGLOG_BENCH_DIR when set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/fs.h"
#include "seglog/log.h"
#include "seglog/segment.h"

namespace {

using vantor_bench::Clock;
using vantor_bench::Nanos;
using vantor_bench::Percentile;
using vantor_bench::Scratch;

const std::string kEntry105(105, 'm');

// The log's Write against write + fdatasync of the same bytes (prefix and
// data) to a plain file in the same directory. The two alternate op by op,
// their order swapping every op, so both see the same disk at the same time.
void BM_WriteVsRawAppend(benchmark::State& state) {
  Scratch dir;
  auto log = vantor::seglog::Open(dir.path() + "/log");
  if (!log) {
    state.SkipWithError(log.error().Text().c_str());
    return;
  }
  int fd = ::open((dir.path() + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  std::string raw;
  vantor::seglog::appendBinaryEntry(raw, kEntry105);
  std::vector<double> logNs, rawNs;
  uint64_t index = 1;
  bool ok = true;
  auto rawOp = [&] {
    auto t0 = Clock::now();
    ok &= ::write(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
    ok &= ::fdatasync(fd) == 0;
    rawNs.push_back(Nanos(Clock::now() - t0));
  };
  auto logOp = [&] {
    auto t0 = Clock::now();
    ok &= (*log)->Write(index++, kEntry105).ok();
    logNs.push_back(Nanos(Clock::now() - t0));
  };
  for (auto _ : state) {
    if (index % 2 == 0) {
      rawOp();
      logOp();
    } else {
      logOp();
      rawOp();
    }
  }
  ::close(fd);
  if (!ok) state.SkipWithError("a write failed");
  double logMean = 0, rawMean = 0;
  for (double x : logNs) logMean += x;
  for (double x : rawNs) rawMean += x;
  logMean /= static_cast<double>(std::max<size_t>(1, logNs.size()));
  rawMean /= static_cast<double>(std::max<size_t>(1, rawNs.size()));
  double logP99 = Percentile(logNs, 0.99), rawP99 = Percentile(rawNs, 0.99);
  state.counters["log_ops_per_s"] = 1e9 / logMean;
  state.counters["raw_ops_per_s"] = 1e9 / rawMean;
  state.counters["throughput_ratio"] = rawMean / logMean;  // log ops/s over raw ops/s
  state.counters["log_p50_us"] = Percentile(logNs, 0.50) / 1e3;
  state.counters["raw_p50_us"] = Percentile(rawNs, 0.50) / 1e3;
  state.counters["log_p99_us"] = logP99 / 1e3;
  state.counters["raw_p99_us"] = rawP99 / 1e3;
  state.counters["p99_ratio"] = logP99 / rawP99;  // log p99 over raw p99
}
BENCHMARK(BM_WriteVsRawAppend)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// Times `op` over `n` calls and returns nanoseconds per call.
template <class F>
double NsPerOp(int64_t n, F&& op) {
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) op(i);
  return Nanos(Clock::now() - t0) / static_cast<double>(n);
}

void BM_ReadLastSegment(benchmark::State& state) {
  Scratch dir;
  auto log = vantor::seglog::Open(dir.path() + "/log");
  const uint64_t n = 2000;
  for (uint64_t i = 1; i <= n; ++i) {
    if (!(*log)->Write(i, kEntry105).ok()) std::abort();
  }
  // Baseline: one new string of the entry's bytes, which a read must make.
  std::string buf = std::string(n * 106, 'm');
  double base = NsPerOp(2000000, [&](int64_t i) {
    std::string s(buf.data() + (static_cast<size_t>(i) % n) * 106 + 1, 105);
    benchmark::DoNotOptimize(s);
  });
  uint64_t i = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    auto data = (*log)->Read(1 + (i++ % n));
    benchmark::DoNotOptimize(data);
  }
  double got = Nanos(Clock::now() - t0) / static_cast<double>(state.iterations());
  state.counters["read_ns"] = got;
  state.counters["baseline_copy_ns"] = base;
  state.counters["ratio"] = got / base;
}
BENCHMARK(BM_ReadLastSegment);

// Writes `count` segment files of about `bytes` each (105-byte entries) and
// an empty last one; returns the number of entries.
uint64_t MakeSegments(const std::string& dir, int count, size_t bytes) {
  std::filesystem::create_directories(dir);
  uint64_t next = 1;
  for (int s = 0; s <= count; ++s) {
    std::string file;
    uint64_t first = next;
    while (s < count && file.size() < bytes) {
      vantor::seglog::appendBinaryEntry(file, kEntry105);
      ++next;
    }
    int fd =
        ::open((dir + "/" + vantor::seglog::segmentName(first)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    ::close(fd);
  }
  return next - 1;
}

// A sequential pass over four older segments of 4 MiB each, starting from a
// freshly opened log. Baseline: read each file whole and copy each entry out.
void BM_ReadOlderSegmentsSequentially(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/log";
  uint64_t n = MakeSegments(path, 4, 4 << 20);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(path)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  double logNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& f : files) {
      auto data = vantor::platform::fs::Default().ReadFile(f);
      std::string_view rest = *data;
      while (!rest.empty()) {
        int64_t len = *vantor::seglog::loadNextBinaryEntry(rest);
        std::string copy(rest.substr(1, static_cast<size_t>(len) - 1));
        benchmark::DoNotOptimize(copy);
        rest.remove_prefix(static_cast<size_t>(len));
      }
    }
    baseNs += Nanos(Clock::now() - t0);
    auto log = vantor::seglog::Open(path);
    t0 = Clock::now();
    for (uint64_t i = 1; i <= n; ++i) {
      auto data = (*log)->Read(i);
      benchmark::DoNotOptimize(data);
    }
    logNs += Nanos(Clock::now() - t0);
  }
  double per = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["read_ns"] = logNs / per;
  state.counters["baseline_ns"] = baseNs / per;
  state.counters["ratio"] = logNs / baseNs;
}
BENCHMARK(BM_ReadOlderSegmentsSequentially)->Unit(benchmark::kMillisecond);

// Open of a log whose last segment is 20 MiB of 105-byte entries. Baseline:
// reading that file whole.
void BM_OpenTwentyMiBLastSegment(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/log";
  std::filesystem::create_directories(path);
  std::string file;
  while (file.size() < static_cast<size_t>(vantor::seglog::SegmentSize) - 106)
    vantor::seglog::appendBinaryEntry(file, kEntry105);
  std::string seg = path + "/" + vantor::seglog::segmentName(1);
  int fd = ::open(seg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
  ::close(fd);
  double openNs = 0, baseNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto data = vantor::platform::fs::Default().ReadFile(seg);
    benchmark::DoNotOptimize(data);
    baseNs += Nanos(Clock::now() - t0);
    t0 = Clock::now();
    auto log = vantor::seglog::Open(path);
    if (!log) std::abort();
    log->reset();
    openNs += Nanos(Clock::now() - t0);
  }
  double it = static_cast<double>(state.iterations());
  state.counters["open_ms"] = openNs / it / 1e6;
  state.counters["baseline_readfile_ms"] = baseNs / it / 1e6;
  state.counters["ratio"] = openNs / baseNs;
}
BENCHMARK(BM_OpenTwentyMiBLastSegment)->Unit(benchmark::kMillisecond);

// Every Write closes its segment and creates the next (a tiny segment size).
// Baseline: the raw write + fdatasync append, interleaved as above.
void BM_RolloverWrite(benchmark::State& state) {
  Scratch dir;
  auto log = vantor::seglog::Open(dir.path() + "/log", vantor::seglog::Config{.segment_size = 1});
  int fd = ::open((dir.path() + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  std::string raw;
  vantor::seglog::appendBinaryEntry(raw, kEntry105);
  uint64_t index = 1;
  double logNs = 0, rawNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (::write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()) || ::fdatasync(fd) != 0)
      std::abort();
    rawNs += Nanos(Clock::now() - t0);
    t0 = Clock::now();
    if (!(*log)->Write(index++, kEntry105).ok()) std::abort();
    logNs += Nanos(Clock::now() - t0);
  }
  ::close(fd);
  double it = static_cast<double>(state.iterations());
  state.counters["rollover_write_us"] = logNs / it / 1e3;
  state.counters["raw_append_us"] = rawNs / it / 1e3;
  state.counters["ratio"] = logNs / rawNs;
}
BENCHMARK(BM_RolloverWrite)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
