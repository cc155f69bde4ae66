// LruCache: a fixed-capacity map that evicts its least recently used entry.
//
// Insertion reports the entry it evicted, so the owner can release what the
// evicted value refers to. Visit walks the entries from most to least
// recently used and stops when the visitor returns false; visiting does not
// change the order.
//
// Thread-safety: every operation takes the cache's own lock, so the cache
// may be used from several threads by itself. Visitors run under that lock
// and must not call back into the cache.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/plain_mutex.h"
#include "platform/thread_annotations.h"

namespace vantor::platform {

template <class K, class V>
class LruCache {
 public:
  // REQUIRES: capacity >= 1.
  explicit LruCache(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Stores `value` under `key` as the most recently used entry. An existing
  // entry under `key` is replaced and moved to the front, evicting nothing.
  // Otherwise, when the cache is full, the least recently used entry is
  // removed and returned.
  std::optional<std::pair<K, V>> Put(const K& key, V value) {
    PlainLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    std::optional<std::pair<K, V>> evicted;
    if (order_.size() >= capacity_) {
      evicted.emplace(std::move(order_.back()));
      index_.erase(evicted->first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return evicted;
  }

  // The value under `key`, made the most recently used entry.
  std::optional<V> Get(const K& key) {
    PlainLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Calls visit(key, value) from most to least recently used until it
  // returns false.
  template <class F>
  void Visit(F&& visit) const {
    PlainLock lock(mu_);
    for (const auto& [k, v] : order_) {
      if (!visit(k, v)) break;
    }
  }

  // Removes every entry and returns them, most recently used first.
  std::list<std::pair<K, V>> Clear() {
    PlainLock lock(mu_);
    index_.clear();
    return std::exchange(order_, {});
  }

  size_t Len() const {
    PlainLock lock(mu_);
    return order_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  const size_t capacity_;
  // Taken for every operation; visitors run under it and take no lock of the
  // cache's.
  mutable PlainMutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace vantor::platform
