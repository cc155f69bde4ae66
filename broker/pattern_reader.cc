#include "broker/pattern_reader.h"

#include <utility>

#include "broker/broker.h"
#include "platform/escape.h"
#include "platform/log.h"
#include "vantor/subjects.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// The most messages one turn reads from a topic's log, and the most a run
// of the inbox hands out while topics wait to be caught up.
constexpr size_t kReadBatch = 512;
constexpr int kInboxRun = 512;

std::string quoted(std::string_view s) { return platform::Quoted(s, platform::kQuotedName); }

bool isDeleted(const Error& err) { return err.Text().find("was deleted") != std::string::npos; }

Error deleted(const std::string& name) { return Error::New(Sprintf("topic %s was deleted", name.c_str())); }

}  // namespace

PatternReader::PatternReader(Broker& broker, std::string pattern, std::string who)
    : broker_(broker),
      pattern_(std::move(pattern)),
      who_(who.empty() ? "the subscription to " + quoted(pattern_) : std::move(who)),
      sublist_(broker.Patterns()),
      inbox_(std::make_shared<PatternInbox>(broker.PatternInboxCapacity())) {}

PatternReader::~PatternReader() {
  if (registered_) sublist_->Remove(pattern_, inbox_.get());
  inbox_->Close();
}

Error PatternReader::Start(const StartAt& start) {
  // Registered before the topics are listed: a group committed after this
  // is offered, one committed before is in the log the cursor reads.
  sublist_->Insert(pattern_, inbox_);
  registered_ = true;
  if (inbox_->Closed()) return ErrClosed;
  for (const TopicPtr& t : broker_.Topics()) {
    if (!SubjectMatches(pattern_, t->Name)) continue;
    Result<std::shared_ptr<TopicFeed>> feed = broker_.PatternFeed(t);
    if (!feed) {
      if (isDeleted(feed.error())) continue;
      return feed.error();
    }
    Cursor& c = cursors_[t->Name];
    c.topic = t;
    if (!*feed) continue;  // nothing stored yet: from its first message
    c.feed = std::move(*feed);
    Result<TopicFeed::Bounds> bounds = c.feed->GetBounds();
    if (!bounds) return bounds.error();
    c.next = start(t, *bounds);
    markBehind(c);
  }
  return Error();
}

void PatternReader::markBehind(Cursor& c) {
  if (c.behind) return;
  c.behind = true;
  behind_.push_back(c.topic->Name);
}

void PatternReader::drop(Cursors::iterator c, const Error& why) {
  platform::log::Warnf("topic %s left %s: %s", quoted(c->first).c_str(), who_.c_str(), why.Text().c_str());
  if (batch_cursor_ == &c->second) {
    batch_.clear();
    batch_cursor_ = nullptr;
  }
  std::string name = c->first;
  cursors_.erase(c);
  if (on_drop) on_drop(name);
}

// The cursor of `topic`, the record of an offer or notice: made (from the
// first message, read from the log) for a topic not followed yet, and in
// place of one whose topic was deleted and created again. Null when `topic`
// itself is no longer the broker's.
PatternReader::Cursor* PatternReader::cursorFor(const TopicPtr& topic) {
  auto c = cursors_.find(topic->Name);
  if (c != cursors_.end() && c->second.topic == topic) return &c->second;
  if (!broker_.IsCurrentTopic(topic)) return nullptr;
  if (c != cursors_.end()) drop(c, deleted(topic->Name));
  Cursor& made = cursors_[topic->Name];
  made.topic = topic;
  markBehind(made);
  return &made;
}

// The inbox's notices: removed topics leave, topics whose groups did not
// fit are read from their logs.
void PatternReader::handleNotices() {
  for (const TopicPtr& t : taken_.gone) {
    if (auto c = cursors_.find(t->Name); c != cursors_.end() && c->second.topic == t)
      drop(c, deleted(t->Name));
  }
  taken_.gone.clear();
  for (const TopicPtr& t : taken_.missed) {
    if (Cursor* c = cursorFor(t)) markBehind(*c);
  }
  taken_.missed.clear();
}

// The offered message to hand out, or nothing when it was handed out
// already or comes after a gap (the log is read for it then).
std::optional<Message> PatternReader::accept(PatternInbox::Item& item) {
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
Error PatternReader::readTurn() {
  std::string name = std::move(behind_.front());
  behind_.pop_front();
  auto it = cursors_.find(name);
  if (it == cursors_.end() || !it->second.behind) return Error();
  Cursor& c = it->second;
  if (!c.feed) {
    Result<std::shared_ptr<TopicFeed>> feed = broker_.PatternFeed(c.topic);
    if (!feed) {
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
  if (read->front().ID > c.next) c.feed->ReportSkip(who_, c.next, read->front().ID);
  batch_.assign(std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  batch_cursor_ = &c;
  behind_.push_back(std::move(name));  // its next turn comes after the others'
  inbox_run_ = 0;
  return Error();
}

Result<std::optional<Message>> PatternReader::Next(Clock::time_point deadline) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return std::optional<Message>();
    // The batch read from a log, in ID order.
    while (!batch_.empty()) {
      Message m = std::move(batch_.front());
      batch_.pop_front();
      if (m.ID < batch_cursor_->next) continue;
      batch_cursor_->next = m.ID + 1;
      return std::optional<Message>(std::move(m));
    }
    if (!taken_.gone.empty() || !taken_.missed.empty()) handleNotices();
    // Turns: the inbox hands out a run, then a topic behind reads a batch.
    if (!taken_.items.empty() && (behind_.empty() || inbox_run_ < kInboxRun)) {
      PatternInbox::Item item = std::move(taken_.items.front());
      taken_.items.pop_front();
      if (std::optional<Message> m = accept(item)) {
        ++inbox_run_;
        return m;
      }
      continue;
    }
    if (!behind_.empty()) {
      // What the inbox holds comes in first, without waiting: a removed
      // topic's notice leaves before its log is read again.
      if (inbox_->Take(taken_, Clock::time_point::min())) continue;
      Error err = readTurn();
      if (err == ErrClosed) return std::optional<Message>();
      if (!err.ok()) return err;
      continue;
    }
    inbox_run_ = 0;
    if (!inbox_->Take(taken_, deadline)) return std::optional<Message>();
  }
}

void PatternReader::Close() {
  closed_.store(true, std::memory_order_release);
  inbox_->Close();
}

std::vector<std::string> PatternReader::Topics() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : cursors_) out.push_back(name);
  return out;
}

std::map<std::string, int64_t> PatternReader::Positions() const {
  std::map<std::string, int64_t> out;
  for (const auto& [name, c] : cursors_) out.emplace(name, c.next - 1);
  return out;
}

}  // namespace vantor
