// The plain annotated locks of include/vantor/detail/mutex.h under their
// platform:: names, with the short annotation macros.
#pragma once

#include "platform/thread_annotations.h"
#include "vantor/detail/mutex.h"

namespace vantor::platform {

using vantor::detail::PlainCondVar;
using vantor::detail::PlainLock;
using vantor::detail::PlainMutex;
using vantor::detail::PlainReadLock;
using vantor::detail::PlainRWMutex;
using vantor::detail::PlainWriteLock;

}  // namespace vantor::platform
