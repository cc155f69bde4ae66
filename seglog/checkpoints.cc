// The sparse index of a segment in memory (CheckpointList, seglog/segment.h).
#include <algorithm>
#include <string_view>

#include "seglog/segment.h"

namespace vantor::seglog {

namespace {

// Makes room for one more element, growing by a quarter (and a little).
template <class V>
void roomForOne(V& v) {
  // Reserving before the push keeps the vector's own, often doubling, growth from stepping in, so
  // less memory stands unused. The constant gets an empty vector going: capacities run 0, 16, 36,
  // 61.
  if (v.size() == v.capacity()) v.reserve(v.capacity() + v.capacity() / 4 + 16);
}

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. `dst` needs room for the longest encoding, as nothing is checked here.
size_t putUvarint(char* dst, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    dst[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<char>(v);
  return n;
}

}  // namespace

CheckpointList::CheckpointList(std::span<const Checkpoint> all) {
  // Rounded up, since a last group that is not full still has a head.
  heads_.reserve((all.size() + kGroup - 1) / kGroup);
  starts_.reserve(heads_.capacity());
  for (const Checkpoint& c : all) PushBack(c);
  ShrinkToFit();
}

// Every kGroup-th checkpoint is stored whole, the others as two varints holding the distance from
// the one before: (140, 8192) after (100, 4096) takes one byte for 40 and two for 4096.
// Checkpoints must come in ascending order, as the binary searches over heads_ rely on it.
void CheckpointList::PushBack(const Checkpoint& c) {
  if (size_ % kGroup == 0) {
    roomForOne(heads_);
    roomForOne(starts_);
    heads_.push_back(c);
    starts_.push_back(static_cast<uint32_t>(deltas_.size()));
  } else {
    char buf[2 * kMaxUvarintLen];
    size_t n = putUvarint(buf, c.entry - last_.entry);
    n += putUvarint(buf + n, static_cast<uint64_t>(c.offset - last_.offset));
    if (deltas_.size() + n > deltas_.capacity())
      deltas_.reserve(deltas_.capacity() + deltas_.capacity() / 4 + 64);
    deltas_.insert(deltas_.end(), buf, buf + n);
  }
  last_ = c;
  ++size_;
}

// Rebuilds group `g` by adding up its deltas from the head on. `f` gets each checkpoint with the
// position in deltas_ just past its bytes, and ends the walk by returning false.
template <class F>
void CheckpointList::walkGroup(size_t g, F&& f) const {
  Checkpoint c = heads_[g];
  if (!f(c, starts_[g])) return;
  size_t p = starts_[g];
  const size_t end = g + 1 < heads_.size() ? starts_[g + 1] : deltas_.size();
  const std::string_view d(deltas_.data(), deltas_.size());
  while (p < end) {
    uint64_t de = 0, doff = 0;
    p += decodeUvarint(d.substr(p), &de);
    p += decodeUvarint(d.substr(p), &doff);
    c.entry += de;
    c.offset += static_cast<int64_t>(doff);
    if (!f(c, p)) return;
  }
}

void CheckpointList::truncate(size_t n) {
  if (n >= size_) return;
  if (n == 0) {
    heads_.clear();
    starts_.clear();
    deltas_.clear();
    size_ = 0;
    last_ = Checkpoint{};
    return;
  }
  // `keep` is the index of the last kept checkpoint within its group: were kGroup 4, n = 6 would
  // give 2 groups and keep = 1.
  const size_t groups = (n + kGroup - 1) / kGroup, keep = (n - 1) % kGroup;
  heads_.resize(groups);
  starts_.resize(groups);
  size_t i = 0, end = 0;
  Checkpoint last{};
  walkGroup(groups - 1, [&](const Checkpoint& c, size_t after) {
    last = c;
    end = after;
    return i++ < keep;
  });
  deltas_.resize(end);
  // The next PushBack takes its delta from last_, so it must be the checkpoint that now ends the
  // list.
  last_ = last;
  size_ = n;
}

void CheckpointList::release() {
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  std::vector<Checkpoint>().swap(heads_);
  std::vector<uint32_t>().swap(starts_);
  std::vector<char>().swap(deltas_);
  size_ = 0;
  last_ = Checkpoint{};
}

void CheckpointList::ShrinkToFit() {
  heads_.shrink_to_fit();
  starts_.shrink_to_fit();
  deltas_.shrink_to_fit();
}

// The list must not be empty, as a head is read in any case. A `k` before the first checkpoint
// gives that first checkpoint.
Checkpoint CheckpointList::LastAtOrBefore(uint64_t k) const {
  // The last group whose first checkpoint is at or before `k`.
  auto it = std::upper_bound(heads_.begin(), heads_.end(), k,
                             [](uint64_t e, const Checkpoint& c) { return e < c.entry; });
  const size_t g = it == heads_.begin() ? 0 : static_cast<size_t>(it - heads_.begin()) - 1;
  Checkpoint out = heads_[g];
  walkGroup(g, [&](const Checkpoint& c, size_t) {
    if (c.entry > k) return false;
    out = c;
    return true;
  });
  return out;
}

// Needs at most one group decoded after the binary search; `out` is left alone when the result is
// false.
bool CheckpointList::FirstFrom(int64_t offset, Checkpoint* out) const {
  // The first group whose first checkpoint is at or past `offset`: the
  // answer is in the group before it, or is that group's first.
  auto it = std::lower_bound(heads_.begin(), heads_.end(), offset,
                             [](const Checkpoint& c, int64_t off) { return c.offset < off; });
  if (it != heads_.begin()) {
    bool found = false;
    walkGroup(static_cast<size_t>(it - heads_.begin()) - 1, [&](const Checkpoint& c, size_t) {
      if (c.offset < offset) return true;
      *out = c;
      found = true;
      return false;
    });
    // Otherwise that whole group lies before `offset`: with offsets 0, 100, 200 in it and a next
    // head at 300, 250 is answered by 300.
    if (found) return true;
  }
  if (it == heads_.end()) return false;
  *out = *it;
  return true;
}

// Strictly past `k`: of entries 10, 20 and 30, k = 20 gives 30.
bool CheckpointList::FirstAfter(uint64_t k, Checkpoint* out) const {
  // The first group whose first checkpoint is past `k`: the answer is in
  // the group before it, or is that group's first.
  auto it = std::upper_bound(heads_.begin(), heads_.end(), k,
                             [](uint64_t e, const Checkpoint& c) { return e < c.entry; });
  if (it != heads_.begin()) {
    bool found = false;
    walkGroup(static_cast<size_t>(it - heads_.begin()) - 1, [&](const Checkpoint& c, size_t) {
      if (c.entry <= k) return true;
      *out = c;
      found = true;
      return false;
    });
    if (found) return true;
  }
  if (it == heads_.end()) return false;
  *out = *it;
  return true;
}

std::vector<Checkpoint> CheckpointList::all() const {
  std::vector<Checkpoint> out;
  out.reserve(size_);
  for (size_t g = 0; g < heads_.size(); ++g) {
    walkGroup(g, [&](const Checkpoint& c, size_t) {
      out.push_back(c);
      return true;
    });
  }
  return out;
}

}  // namespace vantor::seglog
