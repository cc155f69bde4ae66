/*
 * Creates the broker's metrics, registers them with a platform registry and keeps them for lookup
 * by subsystem and name. Counters, counter functions, gauges and summaries go through fileMetric,
 * which publishes a fresh copy of the map that lookups read without a lock. Gauge vectors go into
 * a separate map under mu_, and callback gauge families are registered but get no key. Every
 * accepted collector is also listed in registered_, which UnregisterAll later empties.
 * NewBrokerMetrics fills a set from a table and withdraws it again if one entry is refused.
 */
#include "broker/metrics.h"

#include <chrono>
#include <utility>

namespace vantor {

using platform::Error;
using platform::Result;
namespace pm = platform::metrics;

// Built during dynamic initialisation, so a static object in another source file must not make a
// summary from its constructor: this map may not exist yet.
const Objectives DefObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}};

namespace {

// The reserve is the exact final length: "bus" and "messages" need 3 + 1 + 8 = 12 bytes for
// "bus_messages". Creation and lookup must both build keys here, or a filed metric is not found.
std::string key(std::string_view subsystem, std::string_view name) {
  std::string k;
  k.reserve(subsystem.size() + 1 + name.size());
  k.append(subsystem).append("_").append(name);
  return k;
}

}  // namespace

Metrics::Metrics(std::string ns, pm::Registry* registry)
    : namespace_(std::move(ns)), registry_(registry != nullptr ? registry : &pm::Registry::Default()) {
  platform::WriteLock lock(mu_);
  // An empty first version means metrics_ is never null, which the lookups rely on when they
  // dereference it unchecked.
  metrics_versions_.push_back(std::make_unique<const MetricMap>());
  metrics_.store(metrics_versions_.back().get(), std::memory_order_release);
}

// Destruction withdraws nothing from registry_. An owner that wants the names free again must call
// UnregisterAll first.
Metrics::~Metrics() = default;

pm::Opts Metrics::opts(std::string_view subsystem, std::string_view name, std::string_view help) const {
  return pm::Opts{.ns = namespace_,
                  .subsystem = std::string(subsystem),
                  .name = std::string(name),
                  .help = std::string(help)};
}

// `m` and `c` refer to the same metric: `m` keeps its concrete kind for the typed lookups, `c` is
// the base pointer that UnregisterAll needs. Until the final store, a concurrent lookup still gets
// nullptr for a metric the registry has already accepted.
Error Metrics::fileMetric(std::string k, Metric m, std::shared_ptr<pm::Collector> c) {
  // Registered first, so that a refused metric is never filed: what the
  // broker finds under a key is always what the registry exposes.
  if (Error err = registry_->Register(c); !err.ok()) return err;
  platform::WriteLock lock(mu_);
  registered_.push_back(std::move(c));
  // Relaxed is enough because stores after construction happen under mu_, held here. The copy
  // duplicates the shared pointers, not the metrics, so counts carry on across versions. Filing a
  // key again after UnregisterAll replaces its entry in the new version only; older versions keep
  // the earlier metric alive.
  auto next = std::make_unique<MetricMap>(*metrics_.load(std::memory_order_relaxed));
  (*next)[std::move(k)] = std::move(m);
  metrics_versions_.push_back(std::move(next));
  // Comes last, with release order, so that a reader's acquire load sees a completely built map
  // that metrics_versions_ already owns.
  metrics_.store(metrics_versions_.back().get(), std::memory_order_release);
  return Error();
}

Result<std::shared_ptr<pm::Counter>> Metrics::NewCounter(std::string_view subsystem, std::string_view name,
                                                         std::string_view help) {
  auto c = pm::NewCounter(opts(subsystem, name, help));
  if (Error err = fileMetric(key(subsystem, name), c, c); !err.ok()) return err;
  return c;
}

Result<std::shared_ptr<pm::CounterFunc>> Metrics::NewCounterFunc(std::string_view subsystem,
                                                                 std::string_view name, std::string_view help,
                                                                 std::function<double()> fn) {
  auto c = pm::NewCounterFunc(opts(subsystem, name, help), std::move(fn));
  if (Error err = fileMetric(key(subsystem, name), c, c); !err.ok()) return err;
  return c;
}

Result<std::shared_ptr<pm::Gauge>> Metrics::NewGauge(std::string_view subsystem, std::string_view name,
                                                     std::string_view help) {
  auto g = pm::NewGauge(opts(subsystem, name, help));
  if (Error err = fileMetric(key(subsystem, name), g, g); !err.ok()) return err;
  return g;
}

Result<std::shared_ptr<pm::GaugeVec>> Metrics::NewGaugeVec(std::string_view subsystem, std::string_view name,
                                                           std::string_view help,
                                                           std::vector<std::string> labels) {
  // Metric has no alternative for vectors, so this does not use fileMetric. It keeps the same
  // order, though: a refused vector returns before anything is recorded.
  auto v = pm::NewGaugeVec(opts(subsystem, name, help), std::move(labels));
  if (Error err = registry_->Register(v); !err.ok()) return err;
  platform::WriteLock lock(mu_);
  registered_.push_back(v);
  gauge_vecs_[key(subsystem, name)] = v;
  return v;
}

namespace {

// Holds no series of its own: each Collect hands the output list to fn_, which appends the current
// ones. Collect takes no lock, so fn_ must itself guard any state it shares with other threads.
class GaugeVecFunc final : public pm::Collector {
 public:
  GaugeVecFunc(pm::Desc desc, std::function<void(std::vector<pm::Series>*)> fn)
      : desc_(std::move(desc)), fn_(std::move(fn)) {}
  const pm::Desc& desc() const override { return desc_; }
  pm::MetricType type() const override { return pm::MetricType::kGauge; }
  void Collect(std::vector<pm::Series>* out) const override { fn_(out); }

 private:
  pm::Desc desc_;
  std::function<void(std::vector<pm::Series>*)> fn_;
};

}  // namespace

// The gauge vector made here serves only to build the descriptor and is never registered. The
// collector gets no key, so GaugeVec returns nullptr for its name and Sizes does not count it.
Result<std::shared_ptr<pm::Collector>> Metrics::NewGaugeVecFunc(
    std::string_view subsystem, std::string_view name, std::string_view help, std::vector<std::string> labels,
    std::function<void(std::vector<pm::Series>*)> fn) {
  // The descriptor, its names checked, as a gauge vector would have it.
  pm::Desc desc = pm::NewGaugeVec(opts(subsystem, name, help), std::move(labels))->desc();
  auto c = std::make_shared<GaugeVecFunc>(std::move(desc), std::move(fn));
  if (Error err = registry_->Register(c); !err.ok()) return err;
  platform::WriteLock lock(mu_);
  registered_.push_back(c);
  return std::shared_ptr<pm::Collector>(c);
}

Result<std::shared_ptr<pm::Summary>> Metrics::NewSummary(std::string_view subsystem, std::string_view name,
                                                         std::string_view help) {
  auto s = pm::NewSummary({.opts = opts(subsystem, name, help), .objectives = DefObjectives});
  if (Error err = fileMetric(key(subsystem, name), s, s); !err.ok()) return err;
  return s;
}

// The kind must match as well as the key: Counter("server", "uptime") gives nullptr in the
// broker's set, because that entry is a CounterFunc.
pm::Counter* Metrics::Counter(std::string_view subsystem, std::string_view name) const {
  const MetricMap& m = *metrics_.load(std::memory_order_acquire);
  auto it = m.find(key(subsystem, name));
  if (it == m.end()) return nullptr;
  const auto* c = std::get_if<std::shared_ptr<pm::Counter>>(&it->second);
  return c != nullptr ? c->get() : nullptr;
}

pm::Summary* Metrics::Summary(std::string_view subsystem, std::string_view name) const {
  const MetricMap& m = *metrics_.load(std::memory_order_acquire);
  auto it = m.find(key(subsystem, name));
  if (it == m.end()) return nullptr;
  const auto* s = std::get_if<std::shared_ptr<pm::Summary>>(&it->second);
  return s != nullptr ? s->get() : nullptr;
}

// Gauge vectors are not in this map, so Gauge("queue", "len") gives nullptr where GaugeVec finds
// it.
pm::Gauge* Metrics::Gauge(std::string_view subsystem, std::string_view name) const {
  const MetricMap& m = *metrics_.load(std::memory_order_acquire);
  auto it = m.find(key(subsystem, name));
  if (it == m.end()) return nullptr;
  const auto* g = std::get_if<std::shared_ptr<pm::Gauge>>(&it->second);
  return g != nullptr ? g->get() : nullptr;
}

pm::GaugeVec* Metrics::GaugeVec(std::string_view subsystem, std::string_view name) const {
  std::string k = key(subsystem, name);
  // gauge_vecs_ is changed in place, unlike the published map, so the search needs the lock. The
  // key is built beforehand to keep the allocation outside it.
  platform::ReadLock lock(mu_);
  auto it = gauge_vecs_.find(k);
  return it != gauge_vecs_.end() ? it->second.get() : nullptr;
}

// Right after NewBrokerMetrics this reports 11 metrics and 2 gauge vectors; the other two maps
// stay at 0.
Metrics::MapSizes Metrics::Sizes() const {
  platform::ReadLock lock(mu_);
  return MapSizes{.metrics = metrics_.load(std::memory_order_relaxed)->size(),
                  .countervecs = countervecs_.size(),
                  .gauge_vecs = gauge_vecs_.size(),
                  .sumvecs = sumvecs_.size()};
}

std::unique_ptr<Metrics> NewMetrics(std::string ns, pm::Registry* registry) {
  return std::make_unique<Metrics>(std::move(ns), registry);
}

Result<std::unique_ptr<Metrics>> NewBrokerMetrics(pm::Registry* registry) {
  std::unique_ptr<Metrics> m = NewMetrics("vantor", registry);
  // Elapsed time comes from the monotonic clock, so changes of the wall
  // clock do not move the uptime.
  const auto start = std::chrono::steady_clock::now();
  // Captures `start` by value because the registry calls this long after the function has
  // returned. A double holds whole nanoseconds exactly up to 2^53, about 104 days; beyond that the
  // value is rounded slightly.
  auto uptime = [start] {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };

  enum class Kind { kCounterFunc, kCounter, kSummary, kGaugeVec, kGauge };
  struct Def {
    Kind kind;
    const char* subsystem;
    const char* name;
    const char* help;
  };
  // Rows are registered in this order, so the first refused row decides which error the caller
  // sees.
  static constexpr Def kDefs[] = {
      {Kind::kCounterFunc, "server", "uptime", "Number of nanoseconds the server has been running"},
      {Kind::kCounter, "server", "requests", "Number of total requests processed"},
      {Kind::kSummary, "client", "latency_seconds", "Client latency in seconds"},
      {Kind::kCounter, "client", "errors", "Number of errors publishing messages to clients"},
      {Kind::kCounter, "bus", "messages", "Number of total messages exchanged"},
      {Kind::kCounter, "bus", "dropped", "Number of messages dropped to subscribers"},
      {Kind::kCounter, "bus", "delivered", "Number of messages delivered to subscribers"},
      {Kind::kCounter, "bus", "fetched", "Number of messages fetched from clients"},
      {Kind::kCounter, "bus", "topics", "Number of active topics registered"},
      {Kind::kGaugeVec, "queue", "len", "Queue length of each topic"},
      {Kind::kGaugeVec, "queue", "size", "Queue length of each topic"},
      {Kind::kGauge, "bus", "subscribers", "Number of active subscribers"},
      {Kind::kCounter, "log", "repairs", "Number of torn log tails cut back when a log was opened"},
  };
  for (const Def& d : kDefs) {
    Error err;
    switch (d.kind) {
      case Kind::kCounterFunc:
        err = m->NewCounterFunc(d.subsystem, d.name, d.help, uptime).err();
        break;
      case Kind::kCounter:
        err = m->NewCounter(d.subsystem, d.name, d.help).err();
        break;
      case Kind::kSummary:
        err = m->NewSummary(d.subsystem, d.name, d.help).err();
        break;
      case Kind::kGaugeVec:
        err = m->NewGaugeVec(d.subsystem, d.name, d.help, {"topic"}).err();
        break;
      case Kind::kGauge:
        err = m->NewGauge(d.subsystem, d.name, d.help).err();
        break;
    }
    // Only collectors accepted through `m` are withdrawn, so a second broker refused on its first
    // row leaves the first broker's metrics registered.
    if (!err.ok()) {
      // Leave no half set behind: a later attempt must meet a clean registry.
      m->UnregisterAll();
      return err;
    }
  }
  return m;
}

// Stops at the first refusal and leaves what it had already added registered; the caller can
// withdraw that with UnregisterAll, which takes the rest of `m` with it. Label values for the
// gauge vector go in the order topic, holder.
Error AddReaderMetrics(Metrics& m) {
  if (Error err = m.NewCounter("consumer", "skipped",
                               "Number of messages consumers skipped because retention had removed them")
                      .err();
      !err.ok()) {
    return err;
  }
  if (Error err = m.NewCounter("retention", "segments", "Number of log segments removed by retention").err();
      !err.ok()) {
    return err;
  }
  return m
      .NewGaugeVec("retention", "forced_messages",
                   "Number of messages the hard byte bound removed before the reader named had read them",
                   {"topic", "holder"})
      .err();
}

void Metrics::UnregisterAll() {
  std::vector<std::shared_ptr<pm::Collector>> registered;
  {
    platform::WriteLock lock(mu_);
    // Swapping the list out makes a second call harmless and lets Unregister run without mu_, so a
    // collection callback that looks up a metric cannot deadlock with it. The local list keeps
    // each collector alive until it is withdrawn.
    registered.swap(registered_);
  }
  for (const auto& c : registered) registry_->Unregister(c.get());
}

}  // namespace vantor
