// RWMutex: a reader-writer lock with a deadlock watchdog.
//
// It behaves as an ordinary reader-writer lock that prefers writers: once a
// writer waits, readers that arrive after it wait behind it, so a steady
// stream of readers cannot starve a writer. In addition, unless the
// watchdog is switched off, it writes a report headed "POTENTIAL DEADLOCK:"
// with the call stacks involved to standard error and ends the process with
// exit status 2 (without running exit handlers) when
//   - a wait for a lock that is recorded as held lasts longer than the wait
//     limit (30 seconds unless changed); the report shows the waiter's stack
//     and the stacks where the current holders took the lock,
//   - a thread takes a lock while holding another in the reverse order of an
//     order seen before, by lock instance (directly, or through a chain of
//     earlier orders: A before B and B before C forbid C before A); the report
//     shows the current acquisition and the acquisitions that set up the order,
//   - a thread takes a lock (shared or exclusive) that it already holds; the
//     report shows the current stack and the one where the lock was first taken.
// The order and re-entry checks run before the thread blocks, so a thread
// that would deadlock on itself is reported instead of hanging.
//
// Cost: an uncontended acquisition records its call stack (a frame-pointer
// walk, no symbols) in a per-thread list of held locks; nothing global is
// touched unless the thread already holds another lock (then an order table
// is consulted once per pair of locks and thread) or the lock is contended
// (then the waiter registers with one process-wide watchdog thread, started
// on first need, that checks the deadlines of waiting acquisitions). Stacks
// are turned into symbols only when a report is written.
//
// A child made by fork has a watchdog of its own, started on the child's
// first contended acquisition; fork waits while another thread is inside
// the watchdog's bookkeeping, so the child never inherits it half-done.
//
// Limits: a thread's first 16 simultaneously held locks are tracked; further
// ones held at the same time are plain locks. A lock taken while the watchdog
// was off is not recorded as held.
//
// Use the scoped guards ReadLock and WriteLock; they cannot be copied.
//
//   platform::RWMutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Inc() { platform::WriteLock lock(mu_); ++count_; }
//
// Thread-safety: every method may be called from any thread. A caller must
// release a lock on the thread that took it, must not destroy a lock that is
// held or waited for, and must not take a lock it already holds, not even
// shared after shared: with a writer waiting in between, the second shared
// acquisition waits behind the writer, which waits for the first. The
// watchdog reports such a re-entry; with the watchdog off it deadlocks,
// except that taking a lock again while holding it exclusively ends the
// process with a short report on standard error (the system detects that
// case).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace vantor::platform {

class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Prefer the guards below; these exist for them.
  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void RLock() ACQUIRE_SHARED();
  void RUnlock() RELEASE_SHARED();

 private:
  friend class LockTracker;  // the watchdog's bookkeeping, in sync.cc

  pthread_rwlock_t mu_;
  // Unique for the life of the process; lock-order records are keyed by it,
  // since the address of a destroyed lock is reused.
  const uint64_t id_;
  // Set once the lock appears in a lock-order record, so that only such
  // locks visit the order table when destroyed.
  std::atomic<bool> ordered_{false};
};

class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RWMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriteLock() RELEASE() { mu_.Unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& mu_;
};

class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RWMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.RLock(); }
  ~ReadLock() RELEASE() { mu_.RUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& mu_;
};

// Process-wide watchdog settings. Both may be changed at any time, from any
// thread.
namespace watchdog {
// Switches the watchdog on (the default) or off. Off, RWMutex is a plain
// reader-writer lock: acquisitions are neither checked nor recorded, and
// waits already under way are not reported.
void SetEnabled(bool enabled);
bool Enabled();
// The longest wait for a held lock before the watchdog reports it. A new
// limit applies to waits that start after the call. Zero or less means any
// wait for a held lock is reported as soon as the watchdog sees it.
void SetWaitLimit(std::chrono::nanoseconds limit);
std::chrono::nanoseconds WaitLimit();
}  // namespace watchdog

}  // namespace vantor::platform
