// Patterns over dotted topic names, and the readers over them (see
// vantor/subjects.h). A scan merges one MessageIterator per matching topic.
// A subscription registers an inbox under its pattern with the broker,
// whose commits offer it every group of a matching topic (broker/sublist.h),
// and reads the topics' logs itself where the inbox cannot tell it all:
// when it starts behind, and after a group did not fit.
#include "vantor/subjects.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "broker/broker.h"
#include "broker/sublist.h"
#include "platform/escape.h"
#include "platform/log.h"
#include "vantor/vantor.h"

namespace vantor {

using platform::Sprintf;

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

namespace {
// The most messages one turn reads from a topic's log, and the most a turn
// of the inbox hands out while topics wait to be caught up.
constexpr size_t kReadBatch = 512;
constexpr int kInboxRun = 512;
}  // namespace

struct PatternSubscription::State {
  State(Broker& b, std::string p) : broker(b), pattern(std::move(p)), sublist(b.Patterns()) {}

  // Where the subscription stands in one topic.
  struct Cursor {
    TopicPtr topic;                    // the broker's record
    std::shared_ptr<TopicFeed> feed;   // opened when the log is first read
    int64_t next = 1;                  // the next ID to hand out
    bool behind = false;               // the log holds messages not seen yet
  };

  Broker& broker;
  const std::string pattern;
  const std::shared_ptr<Sublist> sublist;
  std::shared_ptr<PatternInbox> inbox;
  std::map<std::string, Cursor> cursors;  // by topic name; nodes stay put
  std::deque<std::string> behind;         // the cursors behind, in turns
  std::deque<Message> batch;              // read from batch_cursor's log
  Cursor* batch_cursor = nullptr;
  PatternInbox::Taken taken;  // from the inbox, not handled yet
  int inbox_run = 0;          // inbox messages handed out since a log turn

  void markBehind(Cursor& c) {
    if (c.behind) return;
    c.behind = true;
    behind.push_back(c.topic->Name);
  }

  // Stops following the cursor's topic, with one warning line.
  void drop(std::map<std::string, Cursor>::iterator c, const Error& why) {
    platform::log::Warnf("topic %s left the subscription to %s: %s", quoted(c->first).c_str(),
                         quoted(pattern).c_str(), why.Text().c_str());
    if (batch_cursor == &c->second) {
      batch.clear();
      batch_cursor = nullptr;
    }
    cursors.erase(c);
  }

  // The cursor of `topic`, the record of an offer or notice: made (from the
  // first message, read from the log) for a topic it does not follow yet,
  // and in place of one whose topic was deleted and created again. Null
  // when `topic` itself is no longer the broker's.
  Cursor* cursorFor(const TopicPtr& topic) {
    auto c = cursors.find(topic->Name);
    if (c != cursors.end() && c->second.topic == topic) return &c->second;
    if (!broker.IsCurrentTopic(topic)) return nullptr;
    if (c != cursors.end()) drop(c, Error::New(Sprintf("topic %s was deleted", topic->Name.c_str())));
    Cursor& made = cursors[topic->Name];
    made.topic = topic;
    markBehind(made);
    return &made;
  }

  // The inbox's notices: removed topics leave, topics whose groups did not
  // fit are read from their logs.
  void handleNotices() {
    for (const TopicPtr& t : taken.gone) {
      if (auto c = cursors.find(t->Name); c != cursors.end() && c->second.topic == t) {
        drop(c, Error::New(Sprintf("topic %s was deleted", t->Name.c_str())));
      }
    }
    taken.gone.clear();
    for (const TopicPtr& t : taken.missed) {
      if (Cursor* c = cursorFor(t)) markBehind(*c);
    }
    taken.missed.clear();
  }

  // The offered message to hand out, or nothing when it was handed out
  // already or comes after a gap (the log is read for it then).
  std::optional<Message> accept(PatternInbox::Item& item) {
    Cursor* c = cursorFor(item.topic);
    if (c == nullptr || (c->behind && item.message.ID != c->next)) return std::nullopt;
    if (item.message.ID < c->next) return std::nullopt;
    if (item.message.ID > c->next) {
      markBehind(*c);
      return std::nullopt;
    }
    c->next = item.message.ID + 1;
    return std::move(item.message);
  }

  // One turn of the topic first in line to be caught up: reads a batch of
  // its log. An error other than the topic's deletion is returned.
  Error readTurn() {
    std::string name = std::move(behind.front());
    behind.pop_front();
    auto it = cursors.find(name);
    if (it == cursors.end() || !it->second.behind) return Error();
    Cursor& c = it->second;
    if (!c.feed) {
      Result<std::shared_ptr<TopicFeed>> feed = broker.PatternFeed(c.topic);
      if (!feed) {
        if (feed.error() == ErrClosed) return feed.error();
        if (!isDeleted(feed.error())) return feed.error();
        drop(it, feed.error());
        return Error();
      }
      if (!*feed) {  // nothing stored on it yet
        c.behind = false;
        return Error();
      }
      c.feed = std::move(*feed);
    }
    Result<std::vector<Message>> read = c.feed->Read(c.next, kReadBatch);
    if (!read) {
      if (c.feed->Closed()) {
        Error end = c.feed->EndError();
        if (end.ok()) return ErrClosed;  // the broker closed
        drop(it, end);
        return Error();
      }
      return read.error();
    }
    if (read->empty()) {
      c.behind = false;
      return Error();
    }
    if (read->front().ID > c.next) c.feed->ReportSkip("pattern subscription", c.next, read->front().ID);
    batch.assign(std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    batch_cursor = &c;
    behind.push_back(std::move(name));  // its next turn comes after the others'
    inbox_run = 0;
    return Error();
  }
};

PatternSubscription::PatternSubscription(std::unique_ptr<State> state) : state_(std::move(state)) {}

PatternSubscription::~PatternSubscription() {
  closed_.store(true, std::memory_order_release);
  state_->sublist->Remove(state_->pattern, state_->inbox.get());
  state_->inbox->Close();
}

Result<std::optional<Message>> PatternSubscription::Next(std::chrono::nanoseconds wait) {
  State& s = *state_;
  std::optional<TopicFeed::Clock::time_point> deadline;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::optional<Message>();
    // The batch read from a log, in ID order.
    while (!s.batch.empty()) {
      Message m = std::move(s.batch.front());
      s.batch.pop_front();
      if (m.ID < s.batch_cursor->next) continue;
      s.batch_cursor->next = m.ID + 1;
      return std::optional<Message>(std::move(m));
    }
    if (!s.taken.gone.empty() || !s.taken.missed.empty()) s.handleNotices();
    // Turns: the inbox hands out a run, then a topic behind reads a batch.
    if (!s.taken.items.empty() && (s.behind.empty() || s.inbox_run < kInboxRun)) {
      PatternInbox::Item item = std::move(s.taken.items.front());
      s.taken.items.pop_front();
      if (std::optional<Message> m = s.accept(item)) {
        ++s.inbox_run;
        return m;
      }
      continue;
    }
    if (!s.behind.empty()) {
      // What the inbox holds comes in first, without waiting: a removed
      // topic's notice leaves before its log is read again.
      if (s.inbox->Take(s.taken, TopicFeed::Clock::time_point::min())) continue;
      Error err = s.readTurn();
      if (err == ErrClosed) return std::optional<Message>();
      if (!err.ok()) return err;
      continue;
    }
    s.inbox_run = 0;
    if (!deadline) deadline = DeadlineAfter(wait);
    if (!s.inbox->Take(s.taken, *deadline)) return std::optional<Message>();
  }
}

void PatternSubscription::Close() {
  closed_.store(true, std::memory_order_release);
  state_->inbox->Close();
}

std::vector<std::string> PatternSubscription::Topics() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : state_->cursors) out.push_back(name);
  return out;
}

Result<std::shared_ptr<PatternSubscription>> SubscribePattern(Vantor& broker, std::string_view pattern,
                                                              PatternStart start) {
  if (Error err = ValidPattern(pattern); !err.ok()) return err;
  Broker& b = BrokerOf(broker);
  auto state = std::make_unique<PatternSubscription::State>(b, std::string(pattern));
  state->inbox = std::make_shared<PatternInbox>(b.PatternInboxCapacity());
  // Registered before the topics are listed: a group committed after this
  // is offered, one committed before is in the log the cursor reads.
  b.Patterns()->Insert(pattern, state->inbox);
  std::shared_ptr<PatternSubscription> sub(new PatternSubscription(std::move(state)));
  PatternSubscription::State& s = *sub->state_;
  if (s.inbox->Closed()) return ErrClosed;
  for (const TopicPtr& t : b.Topics()) {
    if (!SubjectMatches(pattern, t->Name)) continue;
    Result<std::shared_ptr<TopicFeed>> feed = b.PatternFeed(t);
    if (!feed) {
      if (isDeleted(feed.error())) continue;
      return feed.error();
    }
    PatternSubscription::State::Cursor& c = s.cursors[t->Name];
    c.topic = t;
    if (!*feed) continue;  // nothing stored yet: from its first message
    c.feed = std::move(*feed);
    // From the first kept message, or after the last stored one.
    Result<TopicFeed::Bounds> bounds = c.feed->GetBounds();
    if (!bounds) return bounds.error();
    c.next = start == PatternStart::kNow ? bounds->last + 1 : bounds->first;
    s.markBehind(c);
  }
  return sub;
}

}  // namespace vantor
