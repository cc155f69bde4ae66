// A targeted-quantile stream estimator (internal to the metrics layer).
//
// It keeps a sorted list of samples (v, g, delta) over the n values seen:
// g is the number of values the sample stands for beyond its predecessor,
// and delta bounds how far its true rank may exceed the sum of the g's up to
// and including it. An invariant function f(r, n), the smallest over the
// targets (q, e) of
//     2·e·r / q          where r >= q·n
//     2·e·(n − r)/(1 − q) where r <  q·n,
// caps g + delta of every sample at rank r. f is smallest, 2·e·n, at the
// targeted ranks, so samples are dense there and sparse elsewhere, and a
// query for a target returns a value whose rank lies within ±e·n of q·n.
//
// Not thread-safe: Summary guards each stream with its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantor::platform::metrics {

class QuantileStream {
 public:
  // Each target is (quantile, allowed error), both in [0, 1].
  explicit QuantileStream(std::vector<std::pair<double, double>> targets);

  // Adds values, which must be sorted ascending and free of NaN.
  void InsertSorted(const std::vector<double>& sorted);
  // The estimate for quantile q; NaN when the stream is empty.
  double Query(double q) const;
  void Reset();

  uint64_t Count() const { return n_; }
  // How many samples stand for the Count() values.
  size_t SampleCount() const { return samples_.size(); }

 private:
  struct Sample {
    double v;
    double g;
    double delta;
  };
  double invariant(double r, double n) const;
  void compress();

  std::vector<std::pair<double, double>> targets_;
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  uint64_t n_ = 0;
};

}  // namespace vantor::platform::metrics
