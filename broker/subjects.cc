// Patterns over dotted topic names, and the readers over them (see
// vantor/subjects.h). The readers stand on the broker's public readers: a
// scan merges one MessageIterator per matching topic, a subscription takes
// one lossless Subscription per matching topic in turns. Matching happens
// when a reader is made or the broker's topic list changes, never per
// message.
#include "vantor/subjects.h"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/escape.h"
#include "platform/log.h"
#include "vantor/vantor.h"

namespace vantor {

namespace {

// The tokens of a dotted name ("a..b" has an empty middle token).
std::vector<std::string_view> tokens(std::string_view s) {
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

std::string quoted(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

bool isDeleted(const Error& err) { return err.Text().find("was deleted") != std::string::npos; }

}  // namespace

Error ValidPattern(std::string_view pattern) {
  const char* reason = nullptr;
  if (pattern.empty()) {
    reason = "empty";
  } else {
    std::vector<std::string_view> t = tokens(pattern);
    for (size_t i = 0; i < t.size() && reason == nullptr; ++i) {
      if (t[i].empty()) {
        reason = "an empty token";
      } else if (t[i] == ">" && i + 1 != t.size()) {
        reason = "\">\" not as the last token";
      } else if (t[i].find('/') != std::string_view::npos || t[i].find('\0') != std::string_view::npos) {
        reason = "a token no topic name can hold (\"/\" or a NUL byte)";
      }
    }
  }
  if (reason == nullptr) return Error();
  return Error::New("invalid pattern " + quoted(pattern) + ": " + reason);
}

bool SubjectMatches(std::string_view pattern, std::string_view topic) {
  std::vector<std::string_view> p = tokens(pattern);
  std::vector<std::string_view> t = tokens(topic);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return i + 1 == p.size() && t.size() > i;
    if (i >= t.size()) return false;
    if (p[i] != "*" && p[i] != t[i]) return false;
  }
  return p.size() == t.size();
}

bool HasWildcardToken(std::string_view name) {
  for (std::string_view t : tokens(name)) {
    if (t == "*" || t == ">") return true;
  }
  return false;
}

// --- scans -------------------------------------------------------------------

struct PatternIterator::Head {
  std::string topic;
  std::unique_ptr<MessageIterator> it;
  std::optional<Message> next;  // the topic's next message, read ahead
};

PatternIterator::~PatternIterator() = default;

Result<std::optional<Message>> PatternIterator::Next() {
  // The head with the earliest stored time (ties: topic name, then ID);
  // each topic's stream is only ever taken from its front, so its own order
  // stands.
  Head* best = nullptr;
  for (const std::unique_ptr<Head>& h : heads_) {
    if (!h->next) continue;
    if (best == nullptr || h->next->Created < best->next->Created ||
        (h->next->Created == best->next->Created && h->topic < best->topic)) {
      best = h.get();
    }
  }
  if (best == nullptr) return std::optional<Message>();
  std::optional<Message> out = std::move(best->next);
  best->next.reset();
  Result<std::optional<Message>> r = best->it->Next();
  if (!r) {
    if (!isDeleted(r.error())) return r.error();
    platform::log::Warnf("topic %s left the scan: %s", quoted(best->topic).c_str(), r.error().Text().c_str());
  } else {
    best->next = std::move(*r);
  }
  return out;
}

Result<std::unique_ptr<PatternIterator>> ScanPattern(Vantor& broker, std::string_view pattern, Time from) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  std::vector<TopicPtr> topics = broker.Topics();
  std::sort(topics.begin(), topics.end(),
            [](const TopicPtr& a, const TopicPtr& b) { return a->Name < b->Name; });
  std::unique_ptr<PatternIterator> out(new PatternIterator());
  for (const TopicPtr& t : topics) {
    if (!SubjectMatches(pattern, t->Name)) continue;
    Result<std::unique_ptr<MessageIterator>> it = broker.Scan(t, 0);
    if (!it) {
      if (isDeleted(it.error())) continue;
      return it.error();
    }
    auto head = std::make_unique<PatternIterator::Head>();
    head->topic = t->Name;
    head->it = std::move(*it);
    // The first message stored at or after `from`.
    for (;;) {
      Result<std::optional<Message>> m = head->it->Next();
      if (!m) return m.error();
      if (!*m || from.IsUnset() || (*m)->Created >= from) {
        head->next = std::move(*m);
        break;
      }
    }
    out->heads_.push_back(std::move(head));
  }
  return out;
}

Result<std::vector<Message>> ReadPattern(Vantor& broker, std::string_view pattern, Time from, size_t max) {
  Result<std::unique_ptr<PatternIterator>> it = ScanPattern(broker, pattern, from);
  if (!it) return it.error();
  std::vector<Message> out;
  while (out.size() < max) {
    Result<std::optional<Message>> m = (*it)->Next();
    if (!m) return m.error();
    if (!*m) break;
    out.push_back(std::move(**m));
  }
  return out;
}

// --- subscriptions -------------------------------------------------------

PatternSubscription::PatternSubscription(Vantor& broker, std::string pattern)
    : broker_(broker), pattern_(std::move(pattern)) {}

PatternSubscription::~PatternSubscription() {
  closed_.store(true, std::memory_order_release);
  for (Member& m : members_) m.sub->Close();
}

// Joins the matching topics it does not follow yet, from `from_id` (0: from
// now on; 1: from the first kept message).
Error PatternSubscription::refresh(int64_t from_id) {
  generation_ = broker_.TopicsGeneration();
  std::set<std::string> have;
  for (const Member& m : members_) have.insert(m.topic);
  for (const TopicPtr& t : broker_.Topics()) {
    if (have.count(t->Name) != 0 || !SubjectMatches(pattern_, t->Name)) continue;
    Result<std::shared_ptr<Subscription>> s = broker_.SubscribeFrom(t, from_id);
    if (!s) {
      if (isDeleted(s.error())) continue;
      return s.error();
    }
    gone_.erase(t->Name);
    members_.push_back(Member{t->Name, std::move(*s)});
  }
  return Error();
}

Result<std::optional<Message>> PatternSubscription::Next(std::chrono::nanoseconds wait) {
  // The common case first, with no clock read: the member whose turn it is
  // has a message.
  if (!closed_.load(std::memory_order_acquire) && broker_.TopicsGeneration() == generation_ &&
      members_.size() > 1 && turn_ < members_.size() && run_ > 0) {
    Result<std::optional<Message>> m = members_[turn_].sub->Next(std::chrono::nanoseconds(0));
    if (m && *m) {
      if (++run_ >= 64) {
        run_ = 0;
        turn_ = (turn_ + 1) % members_.size();
      }
      return m;
    }
    if (!m && !isDeleted(m.error())) return m.error();
    // Nothing there (or the topic is gone): the full round below sees to it.
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A member that has messages gives up to kRun in a row before the next
  // one's turn, so that a busy topic is read in runs and none starves. An
  // idle subscription looks again after a short sleep that grows while
  // nothing comes, up to kMaxIdle; a single topic is waited on directly.
  constexpr int kRun = 64;
  constexpr auto kMinIdle = std::chrono::microseconds(200);
  constexpr auto kMaxIdle = std::chrono::milliseconds(10);
  std::chrono::nanoseconds idle = kMinIdle;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::optional<Message>();
    // Topics created since the last look join from their first message.
    if (broker_.TopicsGeneration() != generation_) {
      if (Error err = refresh(1); !err.ok()) return err;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    for (size_t tried = 0; tried < members_.size();) {
      if (turn_ >= members_.size()) turn_ = 0;
      Member& member = members_[turn_];
      std::chrono::nanoseconds member_wait = members_.size() == 1
                                                 ? std::min<std::chrono::nanoseconds>(left, kMaxIdle * 10)
                                                 : std::chrono::nanoseconds(0);
      Result<std::optional<Message>> m = member.sub->Next(member_wait);
      if (!m) {
        if (!isDeleted(m.error())) return m.error();
        if (gone_.emplace(member.topic, true).second) {
          platform::log::Warnf("topic %s left the subscription to %s: %s", quoted(member.topic).c_str(),
                               quoted(pattern_).c_str(), m.error().Text().c_str());
        }
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(turn_));
        run_ = 0;
        continue;
      }
      if (*m) {
        if (++run_ >= kRun) {
          run_ = 0;
          turn_ = (turn_ + 1) % members_.size();
        }
        return m;
      }
      run_ = 0;
      turn_ = (turn_ + 1) % members_.size();
      ++tried;
    }
    if (left.count() == 0) return std::optional<Message>();
    if (members_.size() != 1) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(idle, left));
      idle = std::min<std::chrono::nanoseconds>(idle * 2, kMaxIdle);
    }
  }
}

// Only flags it: the members belong to the thread in Next, which sees the
// flag within one member wait (at most 100 ms).
void PatternSubscription::Close() { closed_.store(true, std::memory_order_release); }

std::vector<std::string> PatternSubscription::Topics() const {
  std::vector<std::string> out;
  for (const Member& m : members_) out.push_back(m.topic);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<PatternSubscription>> SubscribePattern(Vantor& broker, std::string_view pattern,
                                                              PatternStart start) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  std::shared_ptr<PatternSubscription> s(new PatternSubscription(broker, std::string(pattern)));
  if (Error err = s->refresh(start == PatternStart::kStart ? 1 : 0); !err.ok()) return err;
  return s;
}

}  // namespace vantor
