// The metric kinds: counters, counters whose value a function gives, gauges,
// labelled gauge vectors and summaries with quantile objectives.
//
// A metric is made from its options (namespace, subsystem, name, help) and
// shared through a std::shared_ptr between its maker and the Registry it is
// registered in (registry.h), which renders it in the text exposition format.
//
//   auto sent = platform::metrics::NewCounter({.ns = "vantor", .subsystem = "bus", .name = "messages",
//                                              .help = "Number of total messages exchanged"});
//   if (Error err = platform::metrics::Registry::Default().Register(sent); !err.ok()) return err;
//   sent->Inc();  // exposed as vantor_bus_messages
//
// Thread-safety: every metric may be moved and read from any thread at any
// time. Counter and Gauge updates are lock-free atomics; GaugeVec takes a
// reader lock to find an existing child; Summary serialises its updates with
// a mutex of its own. Those locks are plain ones (platform/plain_mutex.h), not
// the watchdog lock: metrics are updated on hot paths, where the watchdog's
// bookkeeping would cost more than the update, and no metric lock is held
// while calling out, so no lock order can form through one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"

namespace vantor::platform::metrics {

class QuantileStream;

// Where a metric's full name comes from, and its help text.
struct Opts {
  std::string ns{};  // namespace
  std::string subsystem{};
  std::string name{};
  std::string help{};
};

// Joins the non-empty parts with "_"; an empty name gives an empty result
// (which registration refuses).
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What a registry knows of a metric before collecting it.
struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<std::string> variable_labels;
  // Why the metric cannot be registered (an invalid name, label name or
  // objective); the success value for a usable metric.
  Error err;

  // Desc{fqName: "a_b", help: "Some help", constLabels: {}, variableLabels: [topic]}
  std::string String() const;
};

enum class MetricType { kCounter, kGauge, kSummary };

// One collected sample set: the label values (in the order of the
// descriptor's label names) and either a value (counters, gauges) or a
// summary's quantiles, sum and count.
struct Series {
  struct Quantile {
    double quantile;
    double value;
  };
  std::vector<std::string> label_values;
  double value = 0;
  std::vector<Quantile> quantiles;  // ascending by quantile
  double sum = 0;
  uint64_t count = 0;
};

// Anything a Registry can hold: one descriptor and the series it collects.
class Collector {
 public:
  virtual ~Collector();
  virtual const Desc& desc() const = 0;
  virtual MetricType type() const = 0;
  // Appends the current series. Safe to call concurrently with updates.
  virtual void Collect(std::vector<Series>* out) const = 0;
};

// A value that only goes up.
class Counter final : public Collector {
 public:
  explicit Counter(const Opts& opts);

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Raises the counter by v. A counter never goes down: a negative amount or
  // NaN is ignored (the call does nothing).
  void Add(double v);
  double Value() const;

  const Desc& desc() const override { return desc_; }
  MetricType type() const override { return MetricType::kCounter; }
  void Collect(std::vector<Series>* out) const override;

 private:
  Desc desc_;
  // Whole increments are counted exactly in an integer; fractional amounts
  // go into a double updated by compare-and-swap on its bits.
  std::atomic<uint64_t> ints_{0};
  std::atomic<uint64_t> float_bits_{0};
};

// A counter whose value `fn` returns each time it is collected or read. `fn`
// may be called from any thread, concurrently with itself; it must not
// register or collect through the registry holding this metric.
class CounterFunc final : public Collector {
 public:
  CounterFunc(const Opts& opts, std::function<double()> fn);

  double Value() const { return fn_ ? fn_() : 0; }

  const Desc& desc() const override { return desc_; }
  MetricType type() const override { return MetricType::kCounter; }
  void Collect(std::vector<Series>* out) const override;

 private:
  Desc desc_;
  std::function<double()> fn_;
};

// A value that goes up and down.
class Gauge final : public Collector {
 public:
  explicit Gauge(const Opts& opts);

  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Set(double v);
  void Add(double v);
  double Value() const;

  const Desc& desc() const override { return desc_; }
  MetricType type() const override { return MetricType::kGauge; }
  void Collect(std::vector<Series>* out) const override;

 private:
  friend class GaugeVec;
  Gauge() = default;  // a GaugeVec's child, described by the vector
  Desc desc_;
  std::atomic<uint64_t> bits_{0};
};

// A family of gauges told apart by the values of its variable labels.
class GaugeVec final : public Collector {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> labels);

  // The gauge for these label values (one per label name, in order), made at
  // 0 on the first request and the same gauge on every later one. The
  // pointer stays valid as long as the vector lives. Returns nullptr when the
  // number of values differs from the number of label names. Values are
  // arbitrary bytes; bytes that are not valid UTF-8 are shown as U+FFFD when
  // rendered.
  Gauge* WithLabelValues(const std::vector<std::string>& values) EXCLUDES(mu_);

  const Desc& desc() const override { return desc_; }
  MetricType type() const override { return MetricType::kGauge; }
  void Collect(std::vector<Series>* out) const override EXCLUDES(mu_);

 private:
  struct Hash {
    size_t operator()(const std::vector<std::string>& values) const noexcept;
  };
  Desc desc_;
  mutable PlainRWMutex mu_;
  std::unordered_map<std::vector<std::string>, std::unique_ptr<Gauge>, Hash> children_ GUARDED_BY(mu_);
};

// Quantile -> allowed error of its estimate, in rank: the estimate for
// quantile q over n observations has a rank within (q ± error)·n.
using Objectives = std::unordered_map<double, double>;

inline constexpr std::chrono::nanoseconds kDefMaxAge = std::chrono::minutes(10);
inline constexpr int kDefAgeBuckets = 5;
inline constexpr size_t kDefBufCap = 500;

struct SummaryOpts {
  Opts opts{};
  // Quantiles in [0, 1] with errors in [0, 1]; none gives a summary of sum
  // and count only.
  Objectives objectives{};
  // Quantiles cover the observations of the last max_age, dropped in
  // age_buckets steps: an observation counts for at least
  // max_age·(age_buckets−1)/age_buckets and at most max_age.
  std::chrono::nanoseconds max_age = kDefMaxAge;
  int age_buckets = kDefAgeBuckets;
  // Observations are buffered and merged into the estimators in batches of
  // this many (or when collected).
  size_t buf_cap = kDefBufCap;
  // The clock that ages observations; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Quantile estimates over a sliding window of observations, with the count
// and sum of all observations ever made.
class Summary final : public Collector {
 public:
  explicit Summary(SummaryOpts opts);
  ~Summary() override;

  // Records v. NaN is ignored: it has no place in an ordering.
  void Observe(double v) EXCLUDES(mu_);

  const Desc& desc() const override { return desc_; }
  MetricType type() const override { return MetricType::kSummary; }
  // One series: the estimate of each objective's quantile over the window
  // (NaN when the window holds no observation), sum and count.
  void Collect(std::vector<Series>* out) const override EXCLUDES(mu_);

 private:
  void flushLocked() const REQUIRES(mu_);
  void rotateLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  Desc desc_;
  std::vector<double> quantiles_;  // the objectives' quantiles, ascending
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::nanoseconds stream_duration_;
  size_t buf_cap_;

  // Collecting merges the buffer and ages the window too, hence mutable.
  mutable PlainMutex mu_;
  mutable std::vector<double> buf_ GUARDED_BY(mu_);
  // One estimator per age bucket, each fed every observation; the head one
  // is the oldest and answers queries. When its time is up it is cleared and
  // the next one becomes head.
  mutable std::vector<std::unique_ptr<QuantileStream>> streams_ GUARDED_BY(mu_);
  mutable size_t head_ GUARDED_BY(mu_) = 0;
  mutable std::chrono::steady_clock::time_point head_expires_ GUARDED_BY(mu_);
  double sum_ GUARDED_BY(mu_) = 0;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

std::shared_ptr<Counter> NewCounter(const Opts& opts);
std::shared_ptr<CounterFunc> NewCounterFunc(const Opts& opts, std::function<double()> fn);
std::shared_ptr<Gauge> NewGauge(const Opts& opts);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<Summary> NewSummary(SummaryOpts opts);

}  // namespace vantor::platform::metrics
