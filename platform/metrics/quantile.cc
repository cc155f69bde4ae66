#include "platform/metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor::platform::metrics {

QuantileStream::QuantileStream(std::vector<std::pair<double, double>> targets)
    : targets_(std::move(targets)) {}

double QuantileStream::invariant(double r, double n) const {
  double f = std::numeric_limits<double>::infinity();
  for (const auto& [q, e] : targets_) {
    double fj;
    if (r >= q * n) {
      // At q = 0 the upper branch only binds the very first rank, where it
      // meets the lower one's limit 2·e·n.
      fj = q > 0 ? 2 * e * r / q : (r > 0 ? std::numeric_limits<double>::infinity() : 2 * e * n);
    } else {
      fj = q < 1 ? 2 * e * (n - r) / (1 - q) : std::numeric_limits<double>::infinity();
    }
    f = std::min(f, fj);
  }
  return f;
}

void QuantileStream::InsertSorted(const std::vector<double>& sorted) {
  if (sorted.empty()) return;
  scratch_.clear();
  scratch_.reserve(samples_.size() + sorted.size());
  size_t i = 0;
  double r = 0;  // sum of g over the samples placed so far
  double n = static_cast<double>(n_);
  for (double v : sorted) {
    while (i < samples_.size() && samples_[i].v <= v) {
      r += samples_[i].g;
      scratch_.push_back(samples_[i++]);
    }
    // A new minimum or maximum is known exactly; anything between inherits
    // the uncertainty allowed at its rank.
    double delta = 0;
    if (!scratch_.empty() && i < samples_.size()) delta = std::max(0.0, std::floor(invariant(r, n)) - 1);
    scratch_.push_back({v, 1, delta});
    r += 1;
    n += 1;
  }
  scratch_.insert(scratch_.end(), samples_.begin() + static_cast<std::ptrdiff_t>(i), samples_.end());
  samples_.swap(scratch_);
  n_ += sorted.size();
  compress();
}

void QuantileStream::compress() {
  if (samples_.size() < 2) return;
  double n = static_cast<double>(n_);
  // Walk from the top down, merging a sample into its successor while the
  // merged sample still meets the invariant at the merged-away rank. The
  // result is built in reverse in scratch_.
  scratch_.clear();
  scratch_.push_back(samples_.back());
  double above = samples_.back().g;  // sum of g of the samples above samples_[i]
  for (size_t k = samples_.size() - 1; k-- > 0;) {
    const Sample& cur = samples_[k];
    Sample& next = scratch_.back();
    double r = n - above - cur.g;
    if (cur.g + next.g + next.delta <= invariant(r, n)) {
      next.g += cur.g;
    } else {
      scratch_.push_back(cur);
    }
    above += cur.g;
  }
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

double QuantileStream::Query(double q) const {
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  double n = static_cast<double>(n_);
  double t = q * n;
  double bound = t + invariant(t, n) / 2;
  double r = 0;
  for (size_t i = 1; i < samples_.size(); i++) {
    r += samples_[i - 1].g;
    if (r + samples_[i].g + samples_[i].delta > bound) return samples_[i - 1].v;
  }
  return samples_.back().v;
}

void QuantileStream::Reset() {
  samples_.clear();
  n_ = 0;
}

}  // namespace vantor::platform::metrics
