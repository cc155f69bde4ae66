/*
 * Implements the metric kinds on top of a shared descriptor step: makeDesc records a bad name or
 * label in Desc::err rather than failing, and Registry::Register later returns that error.
 * Counters and gauges keep their numbers in relaxed atomics, while a GaugeVec finds or creates
 * child gauges in a map behind a reader-writer lock. A Summary buffers observations, sorts each
 * batch and feeds it to all of its age-bucket estimators. Collect turns the current state into
 * Series; for a Summary that means flushing the buffer, then ageing the buckets, then querying the
 * head one.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "platform/escape.h"
#include "platform/metrics/quantile.h"

namespace vantor::platform::metrics {

namespace {

// A digit is refused only in first place, so "a1" passes and "1a" does not. The empty string
// fails, which is how a missing Opts::name is caught, since BuildFQName turns it into "".
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain ':' or begin with "__". A lone "_" passes,
// because substr then yields just one character.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A string in double quotes with escapes, as descriptor texts print names
// and help.
std::string quote(std::string_view s) { return Quoted(s, kQuotedText); }

Error invalid(const Desc& d, const std::string& why) {
  return Error::New("descriptor " + d.String() + " is invalid: " + why);
}

// Stops at the first problem, so err names a single cause. The other fields are filled before the
// checks, which lets the error text print the whole descriptor.
Desc makeDesc(const Opts& opts, std::vector<std::string> labels) {
  Desc d{BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, std::move(labels), Error()};
  if (!validMetricName(d.fq_name)) {
    d.err = invalid(d, quote(d.fq_name) + " is not a valid metric name");
    return d;
  }
  // The views point into d.variable_labels, which must not change while this set is in use.
  std::set<std::string_view> seen;
  for (const std::string& l : d.variable_labels) {
    if (!validLabelName(l)) {
      d.err = invalid(d, quote(l) + " is not a valid label name");
      return d;
    }
    if (!seen.insert(l).second) {
      d.err = invalid(d, "duplicate label name " + quote(l));
      return d;
    }
  }
  return d;
}

Series valueSeries(std::vector<std::string> labels, double v) {
  Series s;
  s.label_values = std::move(labels);
  s.value = v;
  return s;
}

// Counter and gauge updates must not fall back to a hidden lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The all-zero bit pattern is 0.0, so the atomics that start at 0 need no conversion.
double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t toBits(double v) { return std::bit_cast<uint64_t>(v); }

// Adds v to the double held in `bits` by compare-and-swap.
void atomicAdd(std::atomic<uint64_t>& bits, double v) {
  // A failed exchange stores the current bits in old, so the next attempt adds v to the fresh
  // value and no concurrent addition is lost. The weak form may also fail spuriously, which the
  // loop absorbs.
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, toBits(fromBits(old) + v), std::memory_order_relaxed)) {
  }
}

}  // namespace

// Empty parts leave no stray separator: "vantor", "" and "up" give "vantor_up".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    out += part;
    out += '_';
  }
  out += name;
  return out;
}

std::string Desc::String() const {
  std::string labels;
  for (const std::string& l : variable_labels) {
    if (!labels.empty()) labels += ' ';
    labels += l;
  }
  return "Desc{fqName: " + quote(fq_name) + ", help: " + quote(help) +
         ", constLabels: {}, variableLabels: [" + labels + "]}";
}

Collector::~Collector() = default;

// Counter

Counter::Counter(const Opts& opts) : desc_(makeDesc(opts, {})) {}

void Counter::Add(double v) {
  // Written as a negated test because every comparison with NaN is false; v < 0 would let NaN
  // through.
  if (!(v >= 0)) return;  // negative or NaN
  // 2^53: every integer below it is exact in a double, so the integer part
  // and the double part add up to the same value either way.
  if (v < 9007199254740992.0 && v == std::floor(v)) {
    // Add(3) lands here and Add(2.5) in the double. Infinity fails the bound above, so it never
    // reaches this cast, where it would be undefined behaviour.
    ints_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
  } else {
    atomicAdd(float_bits_, v);
  }
}

// The two loads are not one snapshot, but each Add changes only one of the parts, so a reader
// never sees half of an addition.
double Counter::Value() const {
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) +
         fromBits(float_bits_.load(std::memory_order_relaxed));
}

void Counter::Collect(std::vector<Series>* out) const { out->push_back(valueSeries({}, Value())); }

// CounterFunc

CounterFunc::CounterFunc(const Opts& opts, std::function<double()> fn)
    : desc_(makeDesc(opts, {})), fn_(std::move(fn)) {
  // An earlier naming error is kept in preference to this one. Value() still works without a
  // function and gives 0.
  if (!fn_ && desc_.err.ok()) desc_.err = invalid(desc_, "no value function");
}

void CounterFunc::Collect(std::vector<Series>* out) const { out->push_back(valueSeries({}, Value())); }

// Gauge

Gauge::Gauge(const Opts& opts) : desc_(makeDesc(opts, {})) {}

void Gauge::Set(double v) { bits_.store(toBits(v), std::memory_order_relaxed); }
// If a Set lands between the load and the exchange, the exchange fails and v is added to the newly
// set value.
void Gauge::Add(double v) { atomicAdd(bits_, v); }
double Gauge::Value() const { return fromBits(bits_.load(std::memory_order_relaxed)); }
void Gauge::Collect(std::vector<Series>* out) const { out->push_back(valueSeries({}, Value())); }

// GaugeVec

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> labels)
    : desc_(makeDesc(opts, std::move(labels))) {}

// Multiplying before the xor makes position count, so {"a","b"} and {"b","a"} normally hash apart.
// Collisions are harmless, as the map compares the full vectors.
size_t GaugeVec::Hash::operator()(const std::vector<std::string>& values) const noexcept {
  size_t h = values.size();
  for (const std::string& v : values) h = h * 0x100000001b3ULL ^ std::hash<std::string>()(v);
  return h;
}

Gauge* GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != desc_.variable_labels.size()) return nullptr;
  {
    PlainReadLock lock(mu_);
    auto it = children_.find(values);
    // The pointer outlives the lock because children are never erased and each gauge has its own
    // allocation, which a rehash does not move.
    if (it != children_.end()) return it->second.get();
  }
  PlainWriteLock lock(mu_);
  // Another thread may have added the child between the two locks; try_emplace then finds that one
  // and leaves it in place.
  auto [it, inserted] = children_.try_emplace(values);
  // Gauge's default constructor is private, so std::make_unique could not call it.
  if (inserted) it->second.reset(new Gauge());
  return it->second.get();
}

void GaugeVec::Collect(std::vector<Series>* out) const {
  PlainReadLock lock(mu_);
  for (const auto& [values, gauge] : children_) {
    out->push_back(valueSeries(values, gauge->Value()));
  }
}

// Summary

Summary::Summary(SummaryOpts opts)
    : desc_(makeDesc(opts.opts, {})),
      now_(opts.now ? std::move(opts.now) : [] { return std::chrono::steady_clock::now(); }),
      buf_cap_(std::max<size_t>(opts.buf_cap, 1)) {
  // Bad settings are recorded in desc_.err, first one only, and then skipped or replaced by usable
  // values, so the object stays consistent even though registration will refuse it.
  std::vector<std::pair<double, double>> targets;
  for (const auto& [q, e] : opts.objectives) {
    if (!(q >= 0 && q <= 1)) {
      if (desc_.err.ok()) desc_.err = invalid(desc_, Sprintf("%g is not a valid quantile", q));
      continue;
    }
    if (!(e >= 0 && e <= 1)) {
      if (desc_.err.ok())
        desc_.err = invalid(desc_, Sprintf("%g is not a valid error for quantile %g", e, q));
      continue;
    }
    targets.emplace_back(q, e);
    quantiles_.push_back(q);
  }
  std::sort(quantiles_.begin(), quantiles_.end());
  int buckets = opts.age_buckets;
  if (buckets < 1) {
    if (desc_.err.ok()) desc_.err = invalid(desc_, Sprintf("%d age buckets", buckets));
    buckets = 1;
  }
  if (opts.max_age <= std::chrono::nanoseconds::zero()) {
    if (desc_.err.ok()) desc_.err = invalid(desc_, "the window's age must be positive");
    opts.max_age = kDefMaxAge;
  }
  stream_duration_ = opts.max_age / buckets;
  // Integer division can give zero, as with 3ns over 5 buckets. rotateLocked divides by this step
  // and needs it to advance, so it is at least 1ns.
  if (stream_duration_ <= std::chrono::nanoseconds::zero()) stream_duration_ = std::chrono::nanoseconds(1);

  PlainLock lock(mu_);
  for (int i = 0; i < buckets; i++) streams_.push_back(std::make_unique<QuantileStream>(targets));
  head_expires_ = now_() + stream_duration_;
  buf_.reserve(buf_cap_);
}

Summary::~Summary() = default;

void Summary::flushLocked() const {
  if (buf_.empty()) return;
  // InsertSorted requires ascending input. Observe has already dropped NaN, which would break the
  // sort's ordering.
  std::sort(buf_.begin(), buf_.end());
  for (auto& s : streams_) s->InsertSorted(buf_);
  buf_.clear();
}

// With five buckets of 2 minutes, a bucket cleared now becomes head again after 8 minutes and
// answers for 2 more, so queries cover the last 8 to 10 minutes.
void Summary::rotateLocked(std::chrono::steady_clock::time_point now) const {
  size_t cleared = 0;
  while (now > head_expires_) {
    // For example, with five 2-minute buckets and now 21 minutes past the first expiry, five steps
    // bring the expiry to +10; the jump then adds (11/2 + 1)·2 = 12, giving +22, the first
    // boundary after now.
    if (cleared == streams_.size()) {
      // Every bucket is empty already: skip the remaining steps at once,
      // keeping the schedule of bucket boundaries.
      head_expires_ += ((now - head_expires_) / stream_duration_ + 1) * stream_duration_;
      break;
    }
    streams_[head_]->Reset();
    head_ = (head_ + 1) % streams_.size();
    head_expires_ += stream_duration_;
    cleared++;
  }
}

void Summary::Observe(double v) {
  if (std::isnan(v)) return;
  // Read before locking, so a caller-supplied clock does not run under mu_.
  auto now = now_();
  PlainLock lock(mu_);
  // Everything buffered so far was observed before `now`, so it goes into
  // the buckets before they age.
  if (now > head_expires_) {
    flushLocked();
    rotateLocked(now);
  }
  buf_.push_back(v);
  if (buf_.size() >= buf_cap_) flushLocked();
  // Rotation leaves sum_ and count_ alone; only the quantiles forget old values.
  sum_ += v;
  count_++;
}

void Summary::Collect(std::vector<Series>* out) const {
  auto now = now_();
  Series s;
  PlainLock lock(mu_);
  // Must precede the rotation: values flushed afterwards would enter freshly cleared buckets and
  // outlive their window.
  flushLocked();
  rotateLocked(now);
  // Picked after rotating, since rotateLocked moves head_.
  const QuantileStream& head = *streams_[head_];
  for (double q : quantiles_) s.quantiles.push_back({q, head.Query(q)});
  s.sum = sum_;
  s.count = count_;
  out->push_back(std::move(s));
}

// These factories return an object even for bad options; the error shows in desc().err and when
// registering.
std::shared_ptr<Counter> NewCounter(const Opts& opts) { return std::make_shared<Counter>(opts); }
std::shared_ptr<CounterFunc> NewCounterFunc(const Opts& opts, std::function<double()> fn) {
  return std::make_shared<CounterFunc>(opts, std::move(fn));
}
std::shared_ptr<Gauge> NewGauge(const Opts& opts) { return std::make_shared<Gauge>(opts); }
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(opts, std::move(labels));
}
std::shared_ptr<Summary> NewSummary(SummaryOpts opts) { return std::make_shared<Summary>(std::move(opts)); }

}  // namespace vantor::platform::metrics
