// Patterns over dotted topic names, and the readers over them (see
// vantor/subjects.h). A scan merges one MessageIterator per matching topic.
// A subscription registers an inbox under its pattern with the broker,
// whose commits offer it every group of a matching topic (broker/sublist.h),
// and reads the topics' logs itself where the inbox cannot tell it all:
// when it starts behind, and after a group did not fit.
#include "vantor/subjects.h"

#include <algorithm>
#include <set>

#include "broker/broker.h"
#include "broker/pattern_reader.h"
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

struct PatternSubscription::State {
  State(Broker& b, std::string p) : reader(b, std::move(p)) {}
  PatternReader reader;
};

PatternSubscription::PatternSubscription(std::unique_ptr<State> state) : state_(std::move(state)) {}

PatternSubscription::~PatternSubscription() = default;

Result<std::optional<Message>> PatternSubscription::Next(std::chrono::nanoseconds wait) {
  return state_->reader.Next(DeadlineAfter(wait));
}

void PatternSubscription::Close() { state_->reader.Close(); }

std::vector<std::string> PatternSubscription::Topics() const { return state_->reader.Topics(); }

std::map<std::string, int64_t> PatternSubscription::Positions() const { return state_->reader.Positions(); }

Result<std::shared_ptr<PatternSubscription>> SubscribePattern(Vantor& broker, std::string_view pattern,
                                                              PatternStart start) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  auto state = std::make_unique<PatternSubscription::State>(BrokerOf(broker), std::string(pattern));
  // From the first kept message, or after the last stored one.
  Error err = state->reader.Start([start](const TopicPtr&, const TopicFeed::Bounds& bounds) {
    return start == PatternStart::kNow ? bounds.last + 1 : bounds.first;
  });
  if (!err.ok()) return err;
  return std::shared_ptr<PatternSubscription>(new PatternSubscription(std::move(state)));
}

Result<std::shared_ptr<PatternSubscription>> SubscribePatternAfter(
    Vantor& broker, std::string_view pattern, const std::map<std::string, int64_t>& after) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  auto state = std::make_unique<PatternSubscription::State>(BrokerOf(broker), std::string(pattern));
  Error err = state->reader.Start([&after](const TopicPtr& t, const TopicFeed::Bounds& bounds) {
    auto it = after.find(t->Name);
    return it == after.end() ? bounds.first : it->second + 1;
  });
  if (!err.ok()) return err;
  return std::shared_ptr<PatternSubscription>(new PatternSubscription(std::move(state)));
}

}  // namespace vantor
