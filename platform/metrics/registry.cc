/*
 * Holds collectors by full metric name behind a reader-writer lock and turns them into exposition
 * text. Register admits a collector only if its descriptor carries no error and its name is free.
 * Gather copies the shared pointers under the read lock, then collects from them after releasing
 * it, and RenderText formats the resulting families without touching the registry.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/escape.h"

namespace vantor::platform::metrics {

namespace {

// Floats as the exposition format reads them: NaN, +Inf, -Inf, integers in
// plain digits, anything else in the shortest form that reads back exactly.
void appendFloat(std::string& out, double v) {
  // NaN and the infinities are handled first because the integer cast below is undefined for them.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // Below 1e15 a whole double converts to int64_t exactly: 3.0 prints as "3". From 1e15 on, the
    // shortest form is used, giving "1e+15".
    out += std::to_string(static_cast<int64_t>(v));
  } else {
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// Writes a set such as {topic="a",quantile="0.5"}, or nothing at all when there are no labels.
// Only the label values are escaped: names have passed validLabelName, and the extra value is a
// number from appendFloat.
void appendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const char* extra_name,
                  const std::string& extra_value) {
  if (names.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < names.size() && i < values.size(); i++) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], kExpositionLabelValue);
    out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  // Never destroyed, so metrics stay usable from other static destructors.
  static Registry* r = new Registry();
  return *r;
}

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return Error::New("cannot register a null collector");
  // The reference points into the collector itself, so it stays valid when the shared pointer is
  // moved into the map below.
  const Desc& d = c->desc();
  if (!d.err.ok()) return d.err;
  PlainWriteLock lock(mu_);
  auto it = collectors_.find(d.fq_name);
  if (it != collectors_.end()) {
    const Desc& old = it->second->desc();
    // Registering the same collector twice also ends here. Callers can tell this harmless repeat
    // from a real clash by the distinct error text.
    if (old.help == d.help && old.variable_labels == d.variable_labels) {
      return Error::New(kDuplicateRegistration);
    }
    return Error::New("a previously registered descriptor with the same fully-qualified name as " +
                      d.String() + " has different label names or a different help string");
  }
  collectors_.emplace(d.fq_name, std::move(c));
  return Error();
}

bool Registry::Unregister(const Collector* c) {
  if (c == nullptr) return false;
  PlainWriteLock lock(mu_);
  auto it = collectors_.find(c->desc().fq_name);
  // Identity is compared, not just the name, so a collector that was refused as a duplicate cannot
  // remove the one that holds the name.
  if (it == collectors_.end() || it->second.get() != c) return false;
  collectors_.erase(it);
  return true;
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    PlainReadLock lock(mu_);
    // The copies keep each collector alive if it is unregistered meanwhile; it may then still
    // appear in this result.
    for (const auto& [name, c] : collectors_) collectors.push_back(c);
  }
  std::vector<Family> out;
  out.reserve(collectors.size());
  for (const auto& c : collectors) {  // already in name order
    const Desc& d = c->desc();
    Family f{d.fq_name, d.help, c->type(), d.variable_labels, {}};
    // Runs without the registry lock, so a slow CounterFunc does not hold up registration.
    c->Collect(&f.series);
    // A GaugeVec collects from an unordered map; sorting by label values gives the output a
    // repeatable order.
    std::sort(f.series.begin(), f.series.end(),
              [](const Series& a, const Series& b) { return a.label_values < b.label_values; });
    out.push_back(std::move(f));
  }
  return out;
}

std::string Registry::Render() const { return RenderText(Gather()); }

std::string RenderText(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    // A GaugeVec with no children yet prints nothing, not even its header lines.
    if (f.series.empty()) continue;
    if (!f.help.empty()) {
      out += "# HELP " + f.name + " ";
      AppendEscaped(out, f.help, kExpositionHelp);
      out += '\n';
    }
    out += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
    for (const Series& s : f.series) {
      if (f.type != MetricType::kSummary) {
        out += f.name;
        appendLabels(out, f.label_names, s.label_values, nullptr, "");
        out += ' ';
        appendFloat(out, s.value);
        out += '\n';
        continue;
      }
      // A summary x becomes lines like x{quantile="0.5"} 3, followed by x_sum and x_count.
      for (const Series::Quantile& q : s.quantiles) {
        // A window without observations has no estimate: the quantile is
        // left out rather than shown as NaN, which graphs and alert rules
        // would read as a value. Sum and count still appear.
        if (std::isnan(q.value)) continue;
        std::string qtext;
        appendFloat(qtext, q.quantile);
        out += f.name;
        appendLabels(out, f.label_names, s.label_values, "quantile", qtext);
        out += ' ';
        appendFloat(out, q.value);
        out += '\n';
      }
      out += f.name + "_sum";
      appendLabels(out, f.label_names, s.label_values, nullptr, "");
      out += ' ';
      appendFloat(out, s.sum);
      out += '\n';
      out += f.name + "_count";
      appendLabels(out, f.label_names, s.label_values, nullptr, "");
      out += ' ';
      // Printed as an integer because appendFloat would switch to exponent form for large counts
      // and a double loses exactness above 2^53.
      out += std::to_string(s.count);
      out += '\n';
    }
  }
  return out;
}

}  // namespace vantor::platform::metrics
