// Queue<T>: a first-in, first-out ring of values with a growth limit.
//
// The ring's slot count is 0 until the first push, then a power of two and at
// least minCapacity (2). It doubles when a push finds it full, as long as the
// queue holds fewer than `maxlen` elements (0 = no limit), and halves when a
// pop leaves it a quarter full; after either resize it is exactly half full,
// so pushes and pops alternating at a boundary don't resize each time. A
// `maxlen` of 1000 thus gives 1024 slots; any non-zero `maxlen` up to 2,
// negative ones included, gives 2.
//
// Full ring, growth refused: a push then drops the OLDEST element to make
// room and reports it, so the queue keeps the newest elements; the caller
// may ignore the result. The broker has already logged every message it
// queues, so the queue is a window onto the newest of them, like the one
// replayed at restore; refusing the new element instead would keep stale
// messages and lose the fresh one from memory.
//
// Byte budget: a queue made with `maxbytes` > 0 and a size function also
// keeps the sum of its elements' sizes within `maxbytes`: a push that goes
// over drops the oldest elements until the sum fits again, but never the
// element just pushed, so one element larger than the budget is held alone.
//
// Ownership: elements are held by value. A popped or dropped slot is reset to
// empty, so the queue keeps no reference to an element that left it. A slot
// is a std::optional<T>, unless T names a slot type of its own (T::Slot,
// with the same reset/emplace/operator* as an optional) that needs no flag
// beside the element: the broker's queued messages have an empty state of
// their own, and a flag would add 8 bytes to every slot.
//
// Thread-safety: every method takes the queue's own lock (exclusively for
// Push and Pop, shared for the observers) and no other lock, so a queue may
// be shared between threads. ForEach calls its function under the shared
// lock: the function must not call back into the same queue (the lock's
// watchdog reports a re-entry) and should be quick, as pushes and pops wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace vantor {

// The slot type of a Queue<T>: T::Slot when T has one, else std::optional<T>.
template <class T, class = void>
struct QueueSlot {
  using type = std::optional<T>;
};
template <class T>
struct QueueSlot<T, std::void_t<typename T::Slot>> {
  using type = typename T::Slot;
};

template <class T>
class Queue {
 public:
  // The smallest ring, allocated by the first push.
  static constexpr int64_t minCapacity = 2;

  // The size of an element, for the byte budget.
  using SizeFn = std::function<int64_t(const T&)>;

  // An empty queue with the given growth limit (and byte budget, when
  // `maxbytes` > 0 and `size` is set); no slots yet.
  explicit Queue(int64_t maxlen, int64_t maxbytes = 0, SizeFn size = nullptr)
      : maxlen_(maxlen), maxbytes_(size ? maxbytes : 0), size_(std::move(size)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `element`. Returns how many of the oldest elements were dropped
  // to make room: 1 when the ring was full and could not grow, and more when
  // the byte budget needed it; 0 otherwise.
  int64_t Push(T element) EXCLUDES(mu_) {
    platform::WriteLock lock(mu_);
    return pushLocked(std::move(element));
  }

  // Push of each element of `elements` in turn (moved from), under one
  // taking of the lock; how many were dropped in all.
  int64_t PushAll(std::vector<T>& elements) EXCLUDES(mu_) {
    platform::WriteLock lock(mu_);
    int64_t dropped = 0;
    for (T& e : elements) dropped += pushLocked(std::move(e));
    return dropped;
  }

  // Removes and returns the oldest element; nothing when the queue is empty.
  std::optional<T> Pop() EXCLUDES(mu_) {
    platform::WriteLock lock(mu_);
    if (count_ <= 0) return std::nullopt;
    T element = std::move(*buf_[head_]);
    if (maxbytes_ > 0) bytes_ -= size_(element);
    buf_[head_].reset();
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return element;
  }

 private:
  int64_t pushLocked(T element) REQUIRES(mu_) {
    growIfFull();
    int64_t dropped = 0;
    if (count_ == static_cast<int64_t>(buf_.size())) {
      // Full and refused: head == tail, so dropping the oldest frees the
      // slot the new element goes to.
      dropOldest();
      ++dropped;
    }
    if (maxbytes_ > 0) bytes_ += size_(element);
    buf_[tail_].emplace(std::move(element));
    tail_ = next(tail_);
    ++count_;
    while (maxbytes_ > 0 && bytes_ > maxbytes_ && count_ > 1) {
      dropOldest();
      ++dropped;
    }
    if (dropped > 0) shrinkIfExcess();
    return dropped;
  }

 public:
  // Puts `element` back in front, as the oldest, for a pop whose element
  // could not be handed on. The bounds win: when the ring is full and may not
  // grow, or the byte budget has no room for it (an empty queue always
  // has), nothing changes and false is returned, as a push would have dropped
  // the oldest element, which is this one.
  bool PushFront(T element) EXCLUDES(mu_) {
    platform::WriteLock lock(mu_);
    growIfFull();
    if (count_ == static_cast<int64_t>(buf_.size())) return false;
    const int64_t size = maxbytes_ > 0 ? size_(element) : 0;
    if (maxbytes_ > 0 && count_ > 0 && bytes_ + size > maxbytes_) return false;
    head_ = (head_ - 1) & (static_cast<int64_t>(buf_.size()) - 1);
    buf_[head_].emplace(std::move(element));
    bytes_ += size;
    ++count_;
    return true;
  }

  // A copy of the oldest element; nothing when the queue is empty.
  std::optional<T> Peek() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    if (count_ <= 0) return std::nullopt;
    return std::optional<T>(*buf_[head_]);
  }

  // Calls f(const T&) on every element, oldest first, under the shared lock.
  template <class F>
  void ForEach(F&& f) const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    int64_t i = head_;
    for (int64_t k = 0; k < count_; ++k) {
      f(*buf_[i]);
      i = next(i);
    }
  }

  bool Empty() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    return count_ == 0;
  }

  // True when the next push would drop the oldest element: every slot is
  // taken and growth is refused.
  bool Full() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    return !buf_.empty() && count_ == static_cast<int64_t>(buf_.size()) && growthRefused();
  }

  // The number of elements held.
  int64_t Len() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    return count_;
  }

  // The growth limit; 0 means none.
  int64_t MaxLen() const { return maxlen_; }
  // The byte budget; 0 means none.
  int64_t MaxBytes() const { return maxbytes_; }
  // The sum of the held elements' sizes; 0 without a byte budget.
  int64_t Bytes() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    return bytes_;
  }

  // The number of slots in the ring.
  int64_t Size() const EXCLUDES(mu_) {
    platform::ReadLock lock(mu_);
    return static_cast<int64_t>(buf_.size());
  }

 private:
  // The slot after i; the length of buf is a power of two.
  int64_t next(int64_t i) const REQUIRES_SHARED(mu_) {
    return (i + 1) & (static_cast<int64_t>(buf_.size()) - 1);
  }

  bool growthRefused() const REQUIRES_SHARED(mu_) { return maxlen_ != 0 && count_ >= maxlen_; }

  void dropOldest() REQUIRES(mu_) {
    if (maxbytes_ > 0) bytes_ -= size_(*buf_[head_]);
    buf_[head_].reset();
    head_ = next(head_);
    --count_;
  }

  void growIfFull() REQUIRES(mu_) {
    if (buf_.empty()) {
      // The first allocation ignores the growth limit.
      buf_.resize(minCapacity);
      return;
    }
    if (count_ != static_cast<int64_t>(buf_.size())) return;
    if (growthRefused()) return;
    resize();
  }

  void shrinkIfExcess() REQUIRES(mu_) {
    int64_t size = static_cast<int64_t>(buf_.size());
    if (size > minCapacity && size == 4 * count_) resize();
  }

  // Moves the elements, oldest first, into a new ring of 2 * count slots.
  void resize() REQUIRES(mu_) {
    std::vector<Slot> nbuf(static_cast<size_t>(2 * count_));
    int64_t j = 0;
    if (head_ < tail_) {
      for (int64_t i = head_; i < tail_; ++i) nbuf[j++] = std::move(buf_[i]);
    } else {
      for (int64_t i = head_; i < static_cast<int64_t>(buf_.size()); ++i) nbuf[j++] = std::move(buf_[i]);
      for (int64_t i = 0; i < tail_; ++i) nbuf[j++] = std::move(buf_[i]);
    }
    head_ = 0;
    tail_ = count_;
    buf_ = std::move(nbuf);
  }

  using Slot = typename QueueSlot<T>::type;

  mutable platform::RWMutex mu_;
  std::vector<Slot> buf_ GUARDED_BY(mu_);
  int64_t head_ GUARDED_BY(mu_) = 0;
  int64_t tail_ GUARDED_BY(mu_) = 0;
  int64_t count_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  // Fixed at construction.
  const int64_t maxlen_;
  const int64_t maxbytes_;
  const SizeFn size_;
};

// A new, empty queue with growth limit `maxlen` (0 = unbounded).
template <class T>
std::unique_ptr<Queue<T>> NewQueue(int64_t maxlen) {
  return std::make_unique<Queue<T>>(maxlen);
}

// The same with a byte budget of `maxbytes` (0 = none) measured by `size`.
template <class T>
std::unique_ptr<Queue<T>> NewQueue(int64_t maxlen, int64_t maxbytes, typename Queue<T>::SizeFn size) {
  return std::make_unique<Queue<T>>(maxlen, maxbytes, std::move(size));
}

}  // namespace vantor
