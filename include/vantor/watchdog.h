// The lock watchdog: the broker's locks (its own, its queues' and its
// subscriber sets') watch their waits, and when a wait for a held lock lasts
// longer than the wait limit (30 s by default), or a lock-order inversion or
// a re-entry is seen, the watchdog writes a report headed "POTENTIAL
// DEADLOCK:" with the stacks involved to standard error and ends the process
// with exit status 2. No such lock is held across disk I/O, so a slow disk
// does not trip it. A host that would rather hang than end, or whose
// threads may be stopped for long (a debugger, a frozen container), changes
// the limit or switches the watchdog off here.
//
//   vantor::watchdog::SetWaitLimit(std::chrono::minutes(5));
//   vantor::watchdog::SetEnabled(false);
//
// Thread-safety: both settings are process-wide and may be changed at any
// time, from any thread.
#pragma once

#include <chrono>

#include "vantor/export.h"

namespace vantor::watchdog {

// Switches the watchdog on (the default) or off. Off, the locks are plain
// reader-writer locks: acquisitions are neither checked nor recorded, and
// waits already under way are not reported.
VANTOR_EXPORT void SetEnabled(bool enabled);
VANTOR_EXPORT bool Enabled();

// The longest wait for a held lock before the watchdog reports it. A new
// limit applies to waits that start after the call. Zero or less means any
// wait for a held lock is reported as soon as the watchdog sees it.
VANTOR_EXPORT void SetWaitLimit(std::chrono::nanoseconds limit);
VANTOR_EXPORT std::chrono::nanoseconds WaitLimit();

}  // namespace vantor::watchdog
