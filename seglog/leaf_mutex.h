// LeafMutex: a plain exclusive lock, annotated for clang's thread-safety
// analysis, for locks that are always taken last and held briefly. It has no
// deadlock watchdog: no other lock is ever taken while one is held, so it
// cannot take part in a lock-order cycle, and the watchdog's per-acquisition
// bookkeeping would only slow down the reads it guards.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace seglog {

class CAPABILITY("mutex") LeafMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY LeafLock {
 public:
  explicit LeafLock(LeafMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~LeafLock() RELEASE() { mu_.Unlock(); }
  LeafLock(const LeafLock&) = delete;
  LeafLock& operator=(const LeafLock&) = delete;

 private:
  LeafMutex& mu_;
};

}  // namespace seglog
