// RWMutex: a reader-writer lock with a deadlock watchdog.
//
// It behaves as an ordinary reader-writer lock. In addition, unless the
// watchdog is switched off, it writes a report headed "POTENTIAL DEADLOCK:"
// with the call stacks involved to standard error and ends the process with
// exit status 2 when
//   - a wait for a lock that is recorded as held lasts longer than the wait
//     limit (30 seconds unless changed),
//   - a thread takes two locks in the reverse order of an order seen before
//     (by lock instance), or
//   - a thread takes a lock (shared or exclusive) that it already holds.
//
// Use the scoped guards ReadLock and WriteLock; they cannot be copied.
//
//   platform::RWMutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Inc() { platform::WriteLock lock(mu_); ++count_; }
#pragma once

#include <chrono>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex() = default;
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Prefer the guards below; these exist for them.
  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void RLock() ACQUIRE_SHARED();
  void RUnlock() RELEASE_SHARED();

 private:
  std::shared_mutex mu_;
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

// Process-wide watchdog settings. Both may be changed at any time.
namespace watchdog {
// Switches the watchdog on (the default) or off. Off, RWMutex is a plain
// reader-writer lock.
void SetEnabled(bool enabled);
bool Enabled();
// The longest wait for a held lock before the watchdog reports it.
void SetWaitLimit(std::chrono::nanoseconds limit);
std::chrono::nanoseconds WaitLimit();
}  // namespace watchdog

}  // namespace platform
