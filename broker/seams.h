// The broker's seams: the file layer its logs make their system calls
// through and the metrics registry its metrics are registered in. Both are
// types of the internal platform layer, so they are not part of the public
// API: an embedder's broker always uses the process's POSIX file system and
// the process-wide registry. vantor's own tests, benchmarks and tools hand
// in their own (a file layer that fails or cuts power on purpose, a
// registry per test) through the NewVantor overloads below.
#pragma once

#include <memory>
#include <vector>

#include "platform/fs.h"
#include "platform/metrics/registry.h"
#include "vantor/record.h"
#include "vantor/result.h"
#include "vantor/vantor.h"

namespace vantor {

struct Seams {
  // The file layer the broker and its logs make their system calls through;
  // nullptr means the process's POSIX file system. Not owned: it must
  // outlive the broker. A layer that cannot confine itself to LogPath (see
  // FileSystem::Confine) is handed paths as they are.
  platform::fs::FileSystem* FileSystem = nullptr;
  // The registry the broker registers its metrics in (when Options::Metrics
  // is set); nullptr means the process-wide one. Not owned: it must outlive
  // the broker.
  platform::metrics::Registry* Registry = nullptr;
};

// NewVantor of vantor/vantor.h, with the seams given.
Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options, const Seams& seams);
Result<std::unique_ptr<Vantor>> NewVantor(Options options, const Seams& seams);

}  // namespace vantor
