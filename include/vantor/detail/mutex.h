// Plain locks (vantor's own, used by its public channel and by the
// library; platform/plain_mutex.h gives them to vantor's code under
// platform::), annotated for clang's thread-safety analysis: PlainMutex (an
// exclusive lock) with its guard PlainLock and its condition variable
// PlainCondVar, and PlainRWMutex (a reader-writer lock) with its guards
// PlainWriteLock and PlainReadLock.
//
// They are the standard mutexes with nothing added: unlike RWMutex
// (platform/sync.h) they have no deadlock watchdog, so an acquisition costs no
// stack capture or bookkeeping, and a deadlock through one hangs instead of
// being reported. Use them for locks on hot paths whose place in the lock
// order is fixed and stated next to them (a lock under which no other lock is
// taken, or one always taken before a given other), and RWMutex for the rest.
//
//   platform::PlainMutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Inc() { platform::PlainLock lock(mu_); ++count_; }
//
// A condition is waited for in a loop, so that the analysis sees the guarded
// state read under the lock (a predicate lambda would be checked without it):
//   platform::PlainLock lock(mu_);
//   while (count_ == 0) cv_.Wait(mu_);
//
// Thread-safety: every method may be called from any thread. A caller must
// release a lock on the thread that took it, must not destroy a lock that is
// held or waited for, and must not take a lock it already holds. Locks and
// guards cannot be copied or moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "vantor/thread_annotations.h"

namespace vantor::detail {

class VANTOR_CAPABILITY("mutex") PlainMutex {
 public:
  PlainMutex() = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  // Prefer the guard below; these exist for it.
  void Lock() VANTOR_ACQUIRE() { mu_.lock(); }
  void Unlock() VANTOR_RELEASE() { mu_.unlock(); }

 private:
  friend class PlainCondVar;
  std::mutex mu_;
};

// A condition variable for PlainMutex. Wait and WaitUntil release the lock
// while waiting and hold it again when they return; either may return
// without a notification (spuriously), hence the loop around them.
class PlainCondVar {
 public:
  PlainCondVar() = default;
  PlainCondVar(const PlainCondVar&) = delete;
  PlainCondVar& operator=(const PlainCondVar&) = delete;

  void Wait(PlainMutex& mu) VANTOR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool WaitUntil(PlainMutex& mu, std::chrono::time_point<Clock, Duration> deadline) VANTOR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return in_time;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class VANTOR_CAPABILITY("mutex") PlainRWMutex {
 public:
  PlainRWMutex() = default;
  PlainRWMutex(const PlainRWMutex&) = delete;
  PlainRWMutex& operator=(const PlainRWMutex&) = delete;

  // Prefer the guards below; these exist for them.
  void Lock() VANTOR_ACQUIRE() { mu_.lock(); }
  void Unlock() VANTOR_RELEASE() { mu_.unlock(); }
  void RLock() VANTOR_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void RUnlock() VANTOR_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class VANTOR_SCOPED_CAPABILITY PlainLock {
 public:
  explicit PlainLock(PlainMutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~PlainLock() VANTOR_RELEASE() { mu_.Unlock(); }
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

 private:
  PlainMutex& mu_;
};

class VANTOR_SCOPED_CAPABILITY PlainWriteLock {
 public:
  explicit PlainWriteLock(PlainRWMutex& mu) VANTOR_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~PlainWriteLock() VANTOR_RELEASE() { mu_.Unlock(); }
  PlainWriteLock(const PlainWriteLock&) = delete;
  PlainWriteLock& operator=(const PlainWriteLock&) = delete;

 private:
  PlainRWMutex& mu_;
};

class VANTOR_SCOPED_CAPABILITY PlainReadLock {
 public:
  explicit PlainReadLock(PlainRWMutex& mu) VANTOR_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.RLock(); }
  ~PlainReadLock() VANTOR_RELEASE() { mu_.RUnlock(); }
  PlainReadLock(const PlainReadLock&) = delete;
  PlainReadLock& operator=(const PlainReadLock&) = delete;

 private:
  PlainRWMutex& mu_;
};

}  // namespace vantor::detail
