// The thread-safety annotations (include/vantor/thread_annotations.h) under
// their short names, for vantor's own code; never included by a public
// header.
#pragma once

#include "vantor/thread_annotations.h"

#define CAPABILITY(x) VANTOR_CAPABILITY(x)
#define SCOPED_CAPABILITY VANTOR_SCOPED_CAPABILITY
#define GUARDED_BY(x) VANTOR_GUARDED_BY(x)
#define PT_GUARDED_BY(x) VANTOR_PT_GUARDED_BY(x)
#define ACQUIRED_BEFORE(...) VANTOR_ACQUIRED_BEFORE(__VA_ARGS__)
#define ACQUIRED_AFTER(...) VANTOR_ACQUIRED_AFTER(__VA_ARGS__)
#define REQUIRES(...) VANTOR_REQUIRES(__VA_ARGS__)
#define REQUIRES_SHARED(...) VANTOR_REQUIRES_SHARED(__VA_ARGS__)
// The list may be empty: RWMutex::Lock() is marked ACQUIRE(), which means the object itself, while
// WriteLock's constructor names its parameter with ACQUIRE(mu).
#define ACQUIRE(...) VANTOR_ACQUIRE(__VA_ARGS__)
#define ACQUIRE_SHARED(...) VANTOR_ACQUIRE_SHARED(__VA_ARGS__)
// ReadLock's destructor uses this form too, although its constructor acquires shared: on a scoped
// type, an empty list releases whatever the guard holds, in either mode.
#define RELEASE(...) VANTOR_RELEASE(__VA_ARGS__)
#define RELEASE_SHARED(...) VANTOR_RELEASE_SHARED(__VA_ARGS__)
#define RELEASE_GENERIC(...) VANTOR_RELEASE_GENERIC(__VA_ARGS__)
#define EXCLUDES(...) VANTOR_EXCLUDES(__VA_ARGS__)
#define RETURN_CAPABILITY(x) VANTOR_RETURN_CAPABILITY(x)
// For functions whose locking does not balance within one body: beforeFork returns with three
// mutexes locked, and afterForkInParent or afterForkInChild unlocks them.
#define NO_THREAD_SAFETY_ANALYSIS VANTOR_NO_THREAD_SAFETY_ANALYSIS
