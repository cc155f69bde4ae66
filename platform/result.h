// vantor::Result (include/vantor/result.h) under the name platform::Result.
#pragma once

#include "platform/error.h"
#include "vantor/result.h"

namespace vantor::platform {

using vantor::Result;

}  // namespace vantor::platform
