// Pieces the benchmark programs share: where their scratch directories go,
// and the arithmetic of their timings.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/scratch_dir.h"

namespace vantor_bench {

using Clock = std::chrono::steady_clock;

inline double Nanos(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Benchmarks write beside their binary (the build tree, on a real disk), or
// under $VANTOR_BENCH_DIR (or the older $SEGLOG_BENCH_DIR) when set.
inline std::string BenchRoot() {
  for (const char* name : {"VANTOR_BENCH_DIR", "SEGLOG_BENCH_DIR"}) {
    if (const char* env = std::getenv(name); env != nullptr && *env != '\0') return env;
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) return std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path();
  return "/tmp";
}

// A fresh directory for one benchmark, removed afterwards.
class Scratch : public vantor::platform::testing::ScratchDir {
 public:
  Scratch() : ScratchDir(BenchRoot()) {}
};

// The q-quantile (0 <= q <= 1) of `v`.
inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace vantor_bench
