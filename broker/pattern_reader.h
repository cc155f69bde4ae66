// PatternReader: what the readers over a pattern (PatternSubscription,
// PatternConsumer) stand on. Internal to the broker.
//
// It registers an inbox under its pattern with the broker, whose commits
// offer it every group of a matching topic (broker/sublist.h), and keeps a
// cursor per topic it follows: the next ID to hand out, and whether the log
// holds messages it has not seen. A topic is read from its log when it
// starts behind and after one of its groups found the inbox full; the
// topics behind take turns of one log read each, between runs of the
// inbox. Each topic's messages come out once each, in ID order.
//
// Following a topic: those that match when Start runs, from where the
// caller says; a topic created later, from its first message (learned from
// its first offer); a topic deleted leaves with one warning line (learned
// from the broker's notice, or from its log's end) and the caller's
// on_drop is told.
//
// Thread-safety: one thread at a time (its owner serialises calls), except
// Close, from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/feed.h"
#include "broker/sublist.h"
#include "platform/error.h"
#include "platform/result.h"
#include "vantor/record.h"

namespace vantor {

class Broker;

class PatternReader {
 public:
  using Clock = TopicFeed::Clock;

  // `who` names the reader in its warning lines ("the subscription to
  // <pattern>" when empty).
  PatternReader(Broker& broker, std::string pattern, std::string who = {});
  ~PatternReader();
  PatternReader(const PatternReader&) = delete;
  PatternReader& operator=(const PatternReader&) = delete;

  // Where to start in a topic that matches at Start and has messages
  // stored: the next ID to hand out, given the log's bounds.
  using StartAt = std::function<int64_t(const TopicPtr& topic, const TopicFeed::Bounds& bounds)>;
  // Registers the inbox and follows the topics matching now. Errors:
  // ErrClosed, and a topic's read errors.
  platform::Error Start(const StartAt& start);

  // The next message, waiting until `deadline`; nothing when the deadline
  // passes or the reader (or the broker) is closed.
  platform::Result<std::optional<Message>> Next(Clock::time_point deadline);
  // Wakes a waiting Next; every later one gives nothing.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Closed, or the broker closed: no Next gives anything any more.
  bool Ended() const { return Closed() || inbox_->Closed(); }
  // Wakes a waiting Next (or the next one), which may give nothing then.
  void Wake() { inbox_->Wake(); }

  // The topics followed now, by name.
  std::vector<std::string> Topics() const;
  // The last ID handed out (or passed over at the start) in each topic
  // followed now, by name: a reader started after these positions goes on
  // where this one stands.
  std::map<std::string, int64_t> Positions() const;
  const std::string& pattern() const { return pattern_; }

  // Called (on Next's thread) with the name of each topic that leaves.
  std::function<void(const std::string&)> on_drop;

 private:
  struct Cursor {
    TopicPtr topic;                   // the broker's record
    std::shared_ptr<TopicFeed> feed;  // opened when the log is first read
    int64_t next = 1;                 // the next ID to hand out
    bool behind = false;              // the log holds messages not seen yet
  };
  using Cursors = std::map<std::string, Cursor>;  // by name; nodes stay put

  void markBehind(Cursor& c);
  void drop(Cursors::iterator c, const platform::Error& why);
  Cursor* cursorFor(const TopicPtr& topic);
  void handleNotices();
  std::optional<Message> accept(PatternInbox::Item& item);
  platform::Error readTurn();

  Broker& broker_;
  const std::string pattern_;
  const std::string who_;
  const std::shared_ptr<Sublist> sublist_;
  const std::shared_ptr<PatternInbox> inbox_;
  std::atomic<bool> closed_{false};
  bool registered_ = false;

  Cursors cursors_;
  std::deque<std::string> behind_;  // the cursors behind, in turns
  std::deque<Message> batch_;       // read from batch_cursor_'s log
  Cursor* batch_cursor_ = nullptr;
  PatternInbox::Taken taken_;  // from the inbox, not handled yet
  int inbox_run_ = 0;          // inbox messages handed out since a log turn
};

}  // namespace vantor
