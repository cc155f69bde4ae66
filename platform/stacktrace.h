// Call stacks as raw return addresses, and their symbolised listing.
//
// Internal to the platform layer (the lock watchdog); not part of the public
// interface. Capturing is cheap and safe on any thread at any time; turning
// addresses into names is slow and meant for reports written just before the
// process ends.
#pragma once

#include <cstdint>
#include <string>

namespace vantor::platform::stacktrace {

// Writes up to `max` return addresses of the calling thread's stack into
// `frames`, innermost first, and returns how many. The first `skip` frames
// above Capture's own are left out (skip 0: the innermost is the caller's).
// Walks the frame-pointer chain: it stops at a null, misaligned or
// non-increasing frame pointer, or one outside the thread's stack, so a
// frame compiled without frame pointers ends the walk early instead of
// faulting. Falls back to Unwind when the stack's bounds are unknown.
int Capture(uintptr_t* frames, int max, int skip = 0);

// The same through the C library's unwinder (backtrace). Slower, but it also
// walks code built without frame pointers.
int Unwind(uintptr_t* frames, int max, int skip = 0);

// Appends one line per frame to `out`:
//   "    #0 0x55d0c1a2b3c4 in ns::Function(int)+0x1f (/path/to/module)"
// Names come from the module's ELF symbol table (so functions local to the
// executable are named too), else from the dynamic linker; an address
// without a name is shown as "(module+0xoffset)".
void Format(const uintptr_t* frames, int n, std::string* out);

}  // namespace vantor::platform::stacktrace
