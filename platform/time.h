// vantor::Time (include/vantor/time.h) under the name platform::Time.
#pragma once

#include "vantor/time.h"

namespace platform {

using vantor::Time;

}  // namespace platform
