// Channel<T>: a bounded first-in, first-out channel shared by a sender and a
// receiver.
//
// TryOffer never waits: it succeeds when the channel has a free place or,
// for a channel of capacity 0, when a receiver is waiting at that moment
// (the value is then handed straight to that receiver); otherwise it fails
// and the channel is unchanged. A channel may also have a byte budget (with
// a function telling each value's bytes): an offer that would take the
// values held beyond it fails too, except into an empty channel, which
// holds a single larger value alone. Receive blocks until a value arrives or the
// channel is closed; ReceiveFor gives up after a timeout. Close wakes every
// waiting receiver; values already queued can still be received, and offers
// to a closed channel fail.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "vantor/detail/mutex.h"
#include "vantor/record.h"
#include "vantor/thread_annotations.h"

namespace vantor {

template <class T>
class Channel {
 public:
  // A negative capacity is taken as 0.
  explicit Channel(int64_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}
  // With a byte budget of `max_bytes` (0 or less: none), each value counting
  // `size(value)` bytes.
  Channel(int64_t capacity, int64_t max_bytes, std::function<int64_t(const T&)> size)
      : capacity_(capacity < 0 ? 0 : capacity),
        max_bytes_(max_bytes < 0 ? 0 : max_bytes),
        size_(std::move(size)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool TryOffer(T value) {
    {
      detail::PlainLock lock(mu_);
      if (closed_) return false;
      // Values queued but not yet taken are already promised to waiting
      // receivers, so only the waiters beyond them can take a new one.
      int64_t room = capacity_ - static_cast<int64_t>(items_.size());
      int64_t idle_waiters = waiting_ - static_cast<int64_t>(items_.size());
      if (room <= 0 && idle_waiters <= 0) return false;
      const int64_t bytes = sizeOf(value);
      if (max_bytes_ > 0 && !items_.empty() && bytes_ + bytes > max_bytes_) return false;
      bytes_ += bytes;
      items_.push_back(std::move(value));
    }
    cv_.NotifyOne();
    return true;
  }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    detail::PlainLock lock(mu_);
    ++waiting_;
    while (items_.empty() && !closed_) cv_.Wait(mu_);
    --waiting_;
    return takeLocked();
  }

  // As Receive, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    detail::PlainLock lock(mu_);
    ++waiting_;
    while (items_.empty() && !closed_ && cv_.WaitUntil(mu_, deadline)) {
    }
    --waiting_;
    return takeLocked();
  }

  void Close() {
    {
      detail::PlainLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  bool Closed() const {
    detail::PlainLock lock(mu_);
    return closed_;
  }
  int64_t Capacity() const { return capacity_; }
  int64_t Len() const {
    detail::PlainLock lock(mu_);
    return static_cast<int64_t>(items_.size());
  }
  // The bytes of the values held, as the byte budget counts them.
  int64_t Bytes() const {
    detail::PlainLock lock(mu_);
    return bytes_;
  }
  // Receivers blocked in Receive or ReceiveFor right now.
  int64_t Waiting() const {
    detail::PlainLock lock(mu_);
    return waiting_;
  }

 private:
  std::optional<T> takeLocked() VANTOR_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    bytes_ -= sizeOf(items_.front());
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  int64_t sizeOf(const T& value) const { return size_ ? size_(value) : 0; }

  const int64_t capacity_;
  const int64_t max_bytes_ = 0;
  const std::function<int64_t(const T&)> size_;
  // Taken for every operation; no other lock is taken under it.
  mutable detail::PlainMutex mu_;
  detail::PlainCondVar cv_;
  std::deque<T> items_ VANTOR_GUARDED_BY(mu_);
  int64_t waiting_ VANTOR_GUARDED_BY(mu_) = 0;
  int64_t bytes_ VANTOR_GUARDED_BY(mu_) = 0;
  bool closed_ VANTOR_GUARDED_BY(mu_) = false;
};

// The channel through which a subscriber receives its topic's messages.
using MessageChannel = Channel<Message>;

}  // namespace vantor
