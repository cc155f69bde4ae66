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
// empty, so the queue keeps no reference to an element that left it.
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
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace vantor {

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
      : maxlen(maxlen), maxbytes(size ? maxbytes : 0), size(std::move(size)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `element`. Returns how many of the oldest elements were dropped
  // to make room: 1 when the ring was full and could not grow, and more when
  // the byte budget needed it; 0 otherwise.
  int64_t Push(T element) EXCLUDES(mu) {
    platform::WriteLock lock(mu);
    growIfFull();
    int64_t dropped = 0;
    if (count == static_cast<int64_t>(buf.size())) {
      // Full and refused: head == tail, so dropping the oldest frees the
      // slot the new element goes to.
      dropOldest();
      ++dropped;
    }
    if (maxbytes > 0) bytes += size(element);
    buf[tail].emplace(std::move(element));
    tail = next(tail);
    ++count;
    while (maxbytes > 0 && bytes > maxbytes && count > 1) {
      dropOldest();
      ++dropped;
    }
    if (dropped > 0) shrinkIfExcess();
    return dropped;
  }

  // Removes and returns the oldest element; nothing when the queue is empty.
  std::optional<T> Pop() EXCLUDES(mu) {
    platform::WriteLock lock(mu);
    if (count <= 0) return std::nullopt;
    T element = std::move(*buf[head]);
    if (maxbytes > 0) bytes -= size(element);
    buf[head].reset();
    head = next(head);
    --count;
    shrinkIfExcess();
    return element;
  }

  // A copy of the oldest element; nothing when the queue is empty.
  std::optional<T> Peek() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    if (count <= 0) return std::nullopt;
    return buf[head];
  }

  // Calls f(const T&) on every element, oldest first, under the shared lock.
  template <class F>
  void ForEach(F&& f) const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    int64_t i = head;
    for (int64_t k = 0; k < count; ++k) {
      f(*buf[i]);
      i = next(i);
    }
  }

  bool Empty() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    return count == 0;
  }

  // True when the next push would drop the oldest element: every slot is
  // taken and growth is refused.
  bool Full() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    return !buf.empty() && count == static_cast<int64_t>(buf.size()) && growthRefused();
  }

  // The number of elements held.
  int64_t Len() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    return count;
  }

  // The growth limit; 0 means none.
  int64_t MaxLen() const { return maxlen; }
  // The byte budget; 0 means none.
  int64_t MaxBytes() const { return maxbytes; }
  // The sum of the held elements' sizes; 0 without a byte budget.
  int64_t Bytes() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    return bytes;
  }

  // The number of slots in the ring.
  int64_t Size() const EXCLUDES(mu) {
    platform::ReadLock lock(mu);
    return static_cast<int64_t>(buf.size());
  }

 private:
  // The slot after i; the length of buf is a power of two.
  int64_t next(int64_t i) const REQUIRES_SHARED(mu) {
    return (i + 1) & (static_cast<int64_t>(buf.size()) - 1);
  }

  bool growthRefused() const REQUIRES_SHARED(mu) { return maxlen != 0 && count >= maxlen; }

  void dropOldest() REQUIRES(mu) {
    if (maxbytes > 0) bytes -= size(*buf[head]);
    buf[head].reset();
    head = next(head);
    --count;
  }

  void growIfFull() REQUIRES(mu) {
    if (buf.empty()) {
      // The first allocation ignores maxlen.
      buf.resize(minCapacity);
      return;
    }
    if (count != static_cast<int64_t>(buf.size())) return;
    if (growthRefused()) return;
    resize();
  }

  void shrinkIfExcess() REQUIRES(mu) {
    int64_t size = static_cast<int64_t>(buf.size());
    if (size > minCapacity && size == 4 * count) resize();
  }

  // Moves the elements, oldest first, into a new ring of 2 * count slots.
  void resize() REQUIRES(mu) {
    std::vector<std::optional<T>> nbuf(static_cast<size_t>(2 * count));
    int64_t j = 0;
    if (head < tail) {
      for (int64_t i = head; i < tail; ++i) nbuf[j++] = std::move(buf[i]);
    } else {
      for (int64_t i = head; i < static_cast<int64_t>(buf.size()); ++i) nbuf[j++] = std::move(buf[i]);
      for (int64_t i = 0; i < tail; ++i) nbuf[j++] = std::move(buf[i]);
    }
    head = 0;
    tail = count;
    buf = std::move(nbuf);
  }

  mutable platform::RWMutex mu;
  std::vector<std::optional<T>> buf GUARDED_BY(mu);
  int64_t head GUARDED_BY(mu) = 0;
  int64_t tail GUARDED_BY(mu) = 0;
  int64_t count GUARDED_BY(mu) = 0;
  int64_t bytes GUARDED_BY(mu) = 0;
  // Fixed at construction.
  const int64_t maxlen;
  const int64_t maxbytes;
  const SizeFn size;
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
