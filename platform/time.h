// vantor::Time (include/vantor/time.h) under the name platform::Time.
#pragma once

#include "vantor/time.h"

namespace vantor::platform {

using vantor::Time;

}  // namespace vantor::platform
