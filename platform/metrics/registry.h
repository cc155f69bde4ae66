// Registry: a set of metrics under unique full names, rendered in the text
// exposition format (version 0.0.4) that metric scrapers read.
//
//   platform::metrics::Registry registry;          // or Registry::Default()
//   if (Error err = registry.Register(counter); !err.ok()) ...
//   std::string page = registry.Render();          // "# HELP ...\n# TYPE ...\n..."
//
// Ownership: the registry shares ownership of every registered metric and
// keeps it until the registry goes away; nothing unregisters. The process-wide
// registry, Default(), is never destroyed.
//
// Thread-safety: all methods may be called from any thread at any time.
// Collection runs without the registry's lock held, so a counter function may
// take locks of its own, but it must not register into or render the
// registry it belongs to.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/metrics/metrics.h"
#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"

namespace vantor::platform::metrics {

// The text of a refused second registration of the same metric.
inline constexpr const char kDuplicateRegistration[] = "duplicate metrics collector registration attempted";

// All series of one metric, as collected.
struct Family {
  std::string name;
  std::string help;
  MetricType type;
  std::vector<std::string> label_names;
  std::vector<Series> series;  // sorted by label values
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry.
  static Registry& Default();

  // Adds `c` under its full name. Refuses, with an error and without change,
  //  - a collector whose descriptor is invalid (its desc().err);
  //  - a full name already registered with the same help and label names:
  //    kDuplicateRegistration;
  //  - a full name already registered with a different help or different
  //    label names: a text naming the refused descriptor.
  Error Register(std::shared_ptr<Collector> c) EXCLUDES(mu_);
  // Removes `c` if it is the collector registered under its full name;
  // returns whether it was.
  bool Unregister(const Collector* c) EXCLUDES(mu_);

  // Every registered metric's current series, families sorted by name.
  std::vector<Family> Gather() const EXCLUDES(mu_);
  // Gather() in the text exposition format. Families without series (a
  // gauge vector no label set was asked of yet) are left out, and so are the
  // quantiles of a summary whose window holds no observation (its sum and
  // count remain).
  std::string Render() const EXCLUDES(mu_);

 private:
  mutable PlainRWMutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
};

// The text exposition of `families` (as Registry::Render).
std::string RenderText(const std::vector<Family>& families);

}  // namespace vantor::platform::metrics
