// Metrics: the broker's registry of named metrics.
//
// Each creating operation makes a metric from the registry's namespace and
// the given subsystem, name and help, registers it in a metrics Registry
// (the process-wide one unless another is given) under its full name
// "<namespace>_<subsystem>_<name>", and files it under the key
// "<subsystem>_<name>" so that the broker's operations find it again with
// Counter and GaugeVec.
//
//   auto m = vantor::NewBrokerMetrics();           // the broker's metrics
//   if (!m) return m.error();                      // e.g. a second broker's duplicate
//   (*m)->Counter("bus", "messages")->Inc();       // vantor_bus_messages
//   (*m)->GaugeVec("queue", "len")->WithLabelValues({"foo"})->Inc();
//
// Ownership: the registry shares each metric with the metrics Registry it
// was registered in, which keeps it for its whole life (the process-wide one
// for the rest of the process). The pointers Counter and GaugeVec return
// stay valid as long as this registry lives.
//
// Thread-safety: every method may be called from any thread at any time,
// creating ones included. Counter takes no lock; GaugeVec takes the
// registry's lock in read mode for one map access, and the creating
// operations take it in write mode only while filing. No lock is held while
// calling out. The metrics themselves may be moved from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/registry.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace vantor {

// Quantile -> allowed error of its estimate.
using Objectives = std::unordered_map<double, double>;

// The objectives of every summary the registry makes:
// {0.5: 0.05, 0.9: 0.01, 0.95: 0.005, 0.99: 0.001}.
extern const Objectives DefObjectives;

class Metrics {
 public:
  // A registry with the given namespace and nothing filed, registering into
  // `registry`, or into platform::metrics::Registry::Default() when it is
  // nullptr. `registry` must outlive this object.
  Metrics(std::string ns, platform::metrics::Registry* registry);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  const std::string& Namespace() const { return namespace_; }
  // The metrics registry this registry registers in.
  platform::metrics::Registry& Registry() const { return *registry_; }

  // Each creating operation returns the new metric, or the metrics
  // Registry's refusal (a full name registered before, an invalid name);
  // a refused metric is not filed.
  platform::Result<std::shared_ptr<platform::metrics::Counter>> NewCounter(std::string_view subsystem,
                                                                           std::string_view name,
                                                                           std::string_view help);
  // The function is called at each collection, from the collecting thread.
  platform::Result<std::shared_ptr<platform::metrics::CounterFunc>> NewCounterFunc(
      std::string_view subsystem, std::string_view name, std::string_view help, std::function<double()> fn);
  platform::Result<std::shared_ptr<platform::metrics::Gauge>> NewGauge(std::string_view subsystem,
                                                                       std::string_view name,
                                                                       std::string_view help);
  platform::Result<std::shared_ptr<platform::metrics::GaugeVec>> NewGaugeVec(std::string_view subsystem,
                                                                             std::string_view name,
                                                                             std::string_view help,
                                                                             std::vector<std::string> labels);
  // A gauge family labelled `labels` whose series `fn` appends at each
  // collection, from the collecting thread.
  platform::Result<std::shared_ptr<platform::metrics::Collector>> NewGaugeVecFunc(
      std::string_view subsystem, std::string_view name, std::string_view help,
      std::vector<std::string> labels, std::function<void(std::vector<platform::metrics::Series>*)> fn);
  // A summary with DefObjectives and the default window (10 minutes in 5
  // age buckets, a buffer of 500 observations).
  platform::Result<std::shared_ptr<platform::metrics::Summary>> NewSummary(std::string_view subsystem,
                                                                           std::string_view name,
                                                                           std::string_view help);

  // The counter filed under the key; nullptr when the key holds no counter
  // (absent, or a metric of another kind).
  platform::metrics::Counter* Counter(std::string_view subsystem, std::string_view name) const;
  // The summary filed under the key; nullptr when the key holds no summary.
  // Takes no lock, like Counter.
  platform::metrics::Summary* Summary(std::string_view subsystem, std::string_view name) const;
  // The gauge filed under the key; nullptr when the key holds no gauge.
  // Takes no lock, like Counter.
  platform::metrics::Gauge* Gauge(std::string_view subsystem, std::string_view name) const;
  // The gauge vector filed under the key; nullptr when the key was never
  // filed as one.
  platform::metrics::GaugeVec* GaugeVec(std::string_view subsystem, std::string_view name) const
      EXCLUDES(mu_);

  // How many entries each of the four maps holds.
  struct MapSizes {
    size_t metrics;
    size_t countervecs;
    size_t gauge_vecs;
    size_t sumvecs;
  };
  MapSizes Sizes() const EXCLUDES(mu_);

  // Withdraws every metric this registry registered from the metrics
  // registry it registers in, so that a broker whose construction failed
  // leaves nothing behind and a later broker can register the same names.
  // The metrics themselves stay filed here.
  void UnregisterAll() EXCLUDES(mu_);

 private:
  using Metric =
      std::variant<std::shared_ptr<platform::metrics::Counter>,
                   std::shared_ptr<platform::metrics::CounterFunc>, std::shared_ptr<platform::metrics::Gauge>,
                   std::shared_ptr<platform::metrics::Summary>>;
  using MetricMap = std::unordered_map<std::string, Metric>;

  platform::metrics::Opts opts(std::string_view subsystem, std::string_view name,
                               std::string_view help) const;
  // Registers `c` and, once accepted, files it in `metrics`.
  platform::Error fileMetric(std::string key, Metric m, std::shared_ptr<platform::metrics::Collector> c)
      EXCLUDES(mu_);

  mutable platform::RWMutex mu_;
  const std::string namespace_;
  platform::metrics::Registry* const registry_;
  // `metrics` is read by Counter without the lock, so it is never changed in
  // place: filing publishes a new copy through metrics_, and every version
  // stays alive in metrics_versions_ so that a reader's copy (and every
  // pointer handed out) remains valid. There are a dozen entries, so the
  // copies cost nothing worth counting.
  std::atomic<const MetricMap*> metrics_;
  std::vector<std::unique_ptr<const MetricMap>> metrics_versions_ GUARDED_BY(mu_);
  // Counter and summary vectors: no kind of this system fills these.
  std::unordered_map<std::string, std::shared_ptr<platform::metrics::Collector>> countervecs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<platform::metrics::GaugeVec>> gauge_vecs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<platform::metrics::Collector>> sumvecs_ GUARDED_BY(mu_);
  // Everything registered through this registry, for UnregisterAll.
  std::vector<std::shared_ptr<platform::metrics::Collector>> registered_ GUARDED_BY(mu_);
};

// Files the metrics the readers of topics add beside the broker's twelve in
// `m`: the counters consumer_skipped (messages consumers and lossless
// subscriptions skipped because retention had removed them) and
// retention_segments (segment files retention removed).
platform::Error AddReaderMetrics(Metrics& m);

// A registry with the given namespace and four empty maps.
std::unique_ptr<Metrics> NewMetrics(std::string ns, platform::metrics::Registry* registry = nullptr);

// The broker's registry: NewMetrics("vantor", registry) holding the broker's
// twelve metrics, the uptime counter counting nanoseconds from this call,
// and beside them the counter vantor_log_repairs (torn log tails cut back
// when a log was opened).
// Returns the first refused registration as the error, for example
// "duplicate metrics collector registration attempted" when a broker's
// metrics are already registered there.
platform::Result<std::unique_ptr<Metrics>> NewBrokerMetrics(platform::metrics::Registry* registry = nullptr);

}  // namespace vantor
