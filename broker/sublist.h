// The live patterns of a broker and the inboxes their readers are fed
// through. Internal to the broker.
//
// A pattern reader (PatternSubscription) registers one PatternInbox under
// its pattern. Each committed group of messages is offered, once per group,
// to the inboxes of every pattern its topic matches: the broker asks the
// Sublist which they are. The Sublist is a token trie (one level per dotted
// token, with a branch for "*" and a list for a ">" ending) with a cache of
// results by topic name, so that a commit costs one hash lookup however
// many topics and patterns there are, and a miss walks only the trie's
// branches that can match. Any change to the patterns empties the cache.
//
// An inbox holds at most `capacity` messages. A group that does not fit is
// not offered at all; its topic is noted as missed instead, and the reader
// catches up on it from the log. Offers never wait. A topic's removal is
// told to the inboxes of its patterns beside their messages, whatever room
// they have.
//
// Thread-safety: every method may be called from any thread. The Sublist's
// lock and an inbox's lock are leaves: nothing is taken under either, and an
// offer is made with the Sublist's lock released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/plain_mutex.h"
#include "vantor/record.h"

namespace vantor {

class PatternInbox {
 public:
  using Clock = std::chrono::steady_clock;

  // A message offered, with the broker's record of its topic (the message
  // itself carries the record it was put with).
  struct Item {
    TopicPtr topic;
    Message message;
  };
  // What one Take hands over.
  struct Taken {
    std::deque<Item> items;
    std::vector<TopicPtr> missed;  // topics of groups that did not fit
    std::vector<TopicPtr> gone;    // topics removed
  };

  explicit PatternInbox(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  PatternInbox(const PatternInbox&) = delete;
  PatternInbox& operator=(const PatternInbox&) = delete;

  // Offers a committed group of `topic`, whole or not at all.
  void Offer(const TopicPtr& topic, std::span<const Message> messages) EXCLUDES(mu_);
  // Tells of the removal of `topic`.
  void Gone(const TopicPtr& topic) EXCLUDES(mu_);
  // Moves everything held into `out` (appending), waiting until something is
  // held, the inbox is closed or `deadline` passes. False when it handed
  // nothing over.
  bool Take(Taken& out, Clock::time_point deadline) EXCLUDES(mu_);
  // Wakes a waiting Take (or the next one), which hands nothing over then.
  void Wake() EXCLUDES(mu_);
  // Wakes a waiting Take; later offers are ignored.
  void Close() EXCLUDES(mu_);
  bool Closed() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  platform::PlainMutex mu_;
  platform::PlainCondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  std::vector<TopicPtr> missed_ GUARDED_BY(mu_);
  std::unordered_set<const Topic*> missed_set_ GUARDED_BY(mu_);
  std::vector<TopicPtr> gone_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

class Sublist {
 public:
  using Inboxes = std::vector<std::shared_ptr<PatternInbox>>;

  // The most topic names whose results are cached; past it the cache starts
  // afresh.
  static constexpr size_t kMaxCached = size_t{1} << 16;

  Sublist();
  ~Sublist();
  Sublist(const Sublist&) = delete;
  Sublist& operator=(const Sublist&) = delete;

  // Registers `inbox` under `pattern` (a valid pattern, see ValidPattern).
  void Insert(std::string_view pattern, std::shared_ptr<PatternInbox> inbox) EXCLUDES(mu_);
  // Takes `inbox` out from under `pattern`; nothing when it is not there.
  void Remove(std::string_view pattern, const PatternInbox* inbox) EXCLUDES(mu_);
  // The inboxes of every pattern `topic` matches; null when none does.
  std::shared_ptr<const Inboxes> Match(std::string_view topic) EXCLUDES(mu_);
  // Closes every inbox and takes them all out; later Inserts close theirs at
  // once.
  void CloseAll() EXCLUDES(mu_);

  // Offers the group to every matching inbox.
  void Offer(const TopicPtr& topic, std::span<const Message> messages);
  // Tells every matching inbox that `topic` was removed.
  void Gone(const TopicPtr& topic);

  // The number of registered patterns (an inbox counts once per Insert).
  size_t Size() const { return size_.load(std::memory_order_acquire); }

 private:
  struct Node;
  void collect(const Node& node, const std::vector<std::string_view>& tokens, size_t i, Inboxes& out) const
      REQUIRES(mu_);

  platform::PlainMutex mu_;
  std::unique_ptr<Node> root_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<const Inboxes>> cache_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> size_{0};
};

}  // namespace vantor
