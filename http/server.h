// The HTTP service; its interface is public, in include/vantor/http.h.
#pragma once

#include <memory>
#include <string_view>

#include "platform/metrics/registry.h"
#include "platform/result.h"
#include "vantor/http.h"

namespace vantor {

// RunMetrics of vantor/http.h, serving `registry` (which must outlive the
// server) instead of the process-wide one.
platform::Result<std::unique_ptr<HTTPServer>> RunMetrics(const platform::metrics::Registry& registry,
                                                         std::string_view address);

}  // namespace vantor
