/*
 * Routes committed message groups to the inboxes whose patterns match the topic, and holds them
 * there until a reader takes them. Offer and Gone get the inbox list from Match, which answers
 * from a cache by topic name or walks the trie, and then call each inbox with the trie's lock
 * released. A reader blocks in Take, which empties the inbox's queues in one go. Changes to the
 * trie clear the cache under the same lock, so no cached list outlives its patterns. A list
 * already handed out can still be in use, though, so an inbox may get an offer just after its
 * Remove.
 */
#include "broker/sublist.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vantor {

namespace {

// The tokens of a dotted name.
std::vector<std::string_view> splitTokens(std::string_view s) {
  // The views point into `s`, which must outlive them. An empty string yields one empty token.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// --- inbox -------------------------------------------------------------------

void PatternInbox::Offer(const TopicPtr& topic, std::span<const Message> messages) {
  if (messages.empty()) return;
  {
    platform::PlainLock lock(mu_);
    if (closed_) return;
    // With capacity 4 and 3 held, a group of 2 makes 5 and is missed whole, while a later group of
    // 1 still fits. The items can therefore have a gap, which only the missed list reveals.
    if (items_.size() + messages.size() > capacity_) {
      // The set keeps a topic listed once between two Takes, however many of its groups are
      // missed.
      if (missed_set_.insert(topic.get()).second) missed_.push_back(topic);
    } else {
      for (const Message& m : messages) items_.push_back(Item{topic, m});
    }
  }
  cv_.NotifyOne();
}

void PatternInbox::Gone(const TopicPtr& topic) {
  {
    platform::PlainLock lock(mu_);
    if (closed_) return;
    gone_.push_back(topic);
  }
  cv_.NotifyOne();
}

bool PatternInbox::Take(Taken& out, Clock::time_point deadline) {
  platform::PlainLock lock(mu_);
  // A wake ends a wait; a look that does not wait leaves it for the next.
  const bool waits = deadline != Clock::time_point::min();
  // The loop rechecks after each wakeup. When the deadline ends it, the queues are looked at once
  // more below, so late arrivals are still handed over.
  while (items_.empty() && missed_.empty() && gone_.empty() && !closed_ && !(waits && woken_)) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  // The wake is used up even when messages ended this wait.
  if (waits) woken_ = false;
  if (items_.empty() && missed_.empty() && gone_.empty()) return false;
  if (out.items.empty()) {
    out.items.swap(items_);
  } else {
    std::move(items_.begin(), items_.end(), std::back_inserter(out.items));
    items_.clear();
  }
  std::move(missed_.begin(), missed_.end(), std::back_inserter(out.missed));
  missed_.clear();
  // Must be cleared along with the list: a topic left in the set would not be noted as missed
  // again.
  missed_set_.clear();
  std::move(gone_.begin(), gone_.end(), std::back_inserter(out.gone));
  gone_.clear();
  return true;
}

void PatternInbox::Wake() {
  platform::PlainLock lock(mu_);
  // The flag outlasts the notification, so a Wake that comes before the wait is not lost.
  woken_ = true;
  cv_.NotifyAll();
}

void PatternInbox::Close() {
  {
    platform::PlainLock lock(mu_);
    closed_ = true;
    // What is still held is dropped, so a Take after Close returns false without waiting.
    items_.clear();
    missed_.clear();
    missed_set_.clear();
    gone_.clear();
  }
  cv_.NotifyAll();
}

bool PatternInbox::Closed() {
  platform::PlainLock lock(mu_);
  return closed_;
}

// --- trie --------------------------------------------------------------------

struct Sublist::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> star;
  Inboxes here;  // patterns that end at this node
  Inboxes rest;  // patterns whose ">" stands after this node

  bool Empty() const { return literal.empty() && !star && here.empty() && rest.empty(); }
};

Sublist::Sublist() : root_(std::make_unique<Node>()) {}
Sublist::~Sublist() = default;

void Sublist::Insert(std::string_view pattern, std::shared_ptr<PatternInbox> inbox) {
  {
    platform::PlainLock lock(mu_);
    if (!closed_) {
      Node* n = root_.get();
      std::vector<std::string_view> tokens = splitTokens(pattern);
      for (size_t i = 0; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        if (t == ">" && i + 1 == tokens.size()) {
          n->rest.push_back(std::move(inbox));
          // Null marks the inbox as already placed, so it is not added to a node's `here` as well.
          n = nullptr;
          break;
        }
        if (t == "*") {
          if (!n->star) n->star = std::make_unique<Node>();
          n = n->star.get();
          continue;
        }
        auto it = n->literal.find(t);
        if (it == n->literal.end()) it = n->literal.emplace(std::string(t), std::make_unique<Node>()).first;
        n = it->second.get();
      }
      if (n != nullptr) n->here.push_back(std::move(inbox));
      // Any cached result, a null one included, might lack the new inbox.
      cache_.clear();
      size_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
  inbox->Close();
}

void Sublist::Remove(std::string_view pattern, const PatternInbox* inbox) {
  platform::PlainLock lock(mu_);
  std::vector<std::string_view> tokens = splitTokens(pattern);
  // The path down, so that nodes left empty are pruned on the way back.
  std::vector<std::pair<Node*, std::string_view>> path;
  Node* n = root_.get();
  Inboxes* list = nullptr;
  for (size_t i = 0; i < tokens.size() && n != nullptr; ++i) {
    std::string_view t = tokens[i];
    if (t == ">" && i + 1 == tokens.size()) {
      list = &n->rest;
      break;
    }
    // For "a.b" the path is (root, "a"), (node a, "b"): each parent with the token that leads on
    // from it.
    path.emplace_back(n, t);
    if (t == "*") {
      n = n->star.get();
    } else {
      auto it = n->literal.find(t);
      n = it == n->literal.end() ? nullptr : it->second.get();
    }
    if (n != nullptr && i + 1 == tokens.size()) list = &n->here;
  }
  if (list == nullptr) return;
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.get() == inbox; });
  if (it == list->end()) return;
  // Takes out one registration; an inbox inserted twice under a pattern needs two Removes.
  list->erase(it);
  size_.fetch_sub(1, std::memory_order_acq_rel);
  cache_.clear();
  for (auto p = path.rbegin(); p != path.rend(); ++p) {
    Node* parent = p->first;
    if (p->second == "*") {
      // Pruning stops at the first node still in use, since its ancestors then have a child and
      // cannot be empty.
      if (!parent->star || !parent->star->Empty()) break;
      parent->star.reset();
    } else {
      auto child = parent->literal.find(p->second);
      if (child == parent->literal.end() || !child->second->Empty()) break;
      parent->literal.erase(child);
    }
  }
}

void Sublist::collect(const Node& node, const std::vector<std::string_view>& tokens, size_t i,
                      Inboxes& out) const {
  // `rest` is not read here, so "a.>" matches "a.b" but not "a".
  if (i == tokens.size()) {
    out.insert(out.end(), node.here.begin(), node.here.end());
    return;
  }
  // A ">" after this node takes every remaining token (there is at least
  // one).
  out.insert(out.end(), node.rest.begin(), node.rest.end());
  if (auto it = node.literal.find(tokens[i]); it != node.literal.end())
    collect(*it->second, tokens, i + 1, out);
  // Both branches are followed, so an inbox registered under "a.*" and "*.b" is found twice for
  // "a.b".
  if (node.star) collect(*node.star, tokens, i + 1, out);
}

std::shared_ptr<const Sublist::Inboxes> Sublist::Match(std::string_view topic) {
  // With no patterns registered, a commit skips the lock and the lookup.
  if (size_.load(std::memory_order_acquire) == 0) return nullptr;
  platform::PlainLock lock(mu_);
  std::string key(topic);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Inboxes found;
  collect(*root_, splitTokens(topic), 0, found);
  std::shared_ptr<const Inboxes> result;
  if (!found.empty()) result = std::make_shared<const Inboxes>(std::move(found));
  if (cache_.size() >= kMaxCached) cache_.clear();
  // A null result is cached too, which spares unmatched topics a new walk on each commit.
  cache_.emplace(std::move(key), result);
  return result;
}

void Sublist::CloseAll() {
  std::vector<std::shared_ptr<PatternInbox>> all;
  {
    platform::PlainLock lock(mu_);
    closed_ = true;
    // Every inbox, gathered from the whole trie.
    std::vector<Node*> stack{root_.get()};
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      all.insert(all.end(), n->here.begin(), n->here.end());
      all.insert(all.end(), n->rest.begin(), n->rest.end());
      for (auto& [_, child] : n->literal) stack.push_back(child.get());
      if (n->star) stack.push_back(n->star.get());
    }
    root_ = std::make_unique<Node>();
    cache_.clear();
    size_.store(0, std::memory_order_release);
  }
  // `all` shares ownership, so the inboxes outlive the old trie and can be closed outside the
  // lock.
  for (const auto& inbox : all) inbox->Close();
}

void Sublist::Offer(const TopicPtr& topic, std::span<const Message> messages) {
  std::shared_ptr<const Inboxes> inboxes = Match(topic->Name);
  if (!inboxes) return;
  for (const auto& inbox : *inboxes) inbox->Offer(topic, messages);
}

void Sublist::Gone(const TopicPtr& topic) {
  std::shared_ptr<const Inboxes> inboxes = Match(topic->Name);
  if (!inboxes) return;
  for (const auto& inbox : *inboxes) inbox->Gone(topic);
}

}  // namespace vantor
