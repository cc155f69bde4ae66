#include "broker/topic_writer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "broker/message_record.h"
#include "platform/time.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMaxID = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Error writeError(int64_t id, const Error& cause) {
  return Error::Wrap(Sprintf("error writing message %lld to logfile", static_cast<long long>(id)), cause);
}

Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  if (wait >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

// Raises the topic's Sequence to at least `id`; returns the value it had.
int64_t raiseSequence(Topic& t, int64_t id) {
  int64_t old = t.Sequence.load(std::memory_order_relaxed);
  while (old < id && !t.Sequence.compare_exchange_weak(old, id, std::memory_order_relaxed)) {
  }
  return old;
}

}  // namespace

// One caller's request, on that caller's stack until it is done.
struct TopicWriter::Request {
  bool publish = false;
  // A put: the message and its record, made by the caller or, with a
  // plan, laid out by the group in the log's buffer.
  Message message;
  std::string record;
  std::optional<RecordPlan> plan;
  size_t RecordSize() const { return plan ? plan->size : record.size(); }
  // A publish: the payloads and when they were published.
  TopicPtr topic;
  std::vector<std::shared_ptr<const std::string>> payloads;
  Time created;
  size_t bytes = 0;  // of the payloads, for the group limit
  PublishExtras extras;

  Clock::time_point deadline;  // a put ahead of the log gives up then
  bool taken = false;          // in a group being written
  bool done = false;           // the result below is final
  std::vector<Message> stored;
  Error error;
  bool duplicate = false;
};

struct TopicWriter::Group {
  std::shared_ptr<seglog::Log> log;
  uint64_t first = 0;  // the log index of the first entry
  std::vector<Request*> members;
};

TopicWriter::TopicWriter(std::string path, seglog::Config log_config, WriterConfig config, CommitFn on_commit)
    : path_(std::move(path)),
      log_config_(std::move(log_config)),
      config_(std::move(config)),
      on_commit_(std::move(on_commit)),
      window_(config_.duplicate_window, config_.duplicate_window_messages) {}

TopicWriter::~TopicWriter() { Close(Error::New("topic writer closed")); }

void TopicWriter::Adopt(std::shared_ptr<seglog::Log> log) {
  Result<uint64_t> last = log->LastIndex();
  if (!last) return;
  platform::PlainLock lock(mu_);
  if (log_ || writing_ || closing_ || commits_ > 0) return;
  log_ = std::move(log);
  last_ = *last;
}

Error TopicWriter::Put(const Message& message, std::string record) {
  Request r;
  r.message = message;
  r.record = std::move(record);
  return submit(r);
}

Error TopicWriter::Put(const Message& message, const RecordPlan& plan) {
  Request r;
  r.message = message;
  r.plan = plan;
  return submit(r);
}

BatchResult TopicWriter::Publish(const TopicPtr& topic, std::vector<std::string> payloads) {
  return Publish(topic, std::move(payloads), PublishExtras{});
}

BatchResult TopicWriter::Publish(const TopicPtr& topic, std::vector<std::string> payloads,
                                 PublishExtras extras) {
  Request r;
  r.extras = std::move(extras);
  r.publish = true;
  r.topic = topic;
  r.created = platform::Time::Now();
  r.payloads.reserve(payloads.size());
  for (std::string& p : payloads) {
    r.bytes += p.size();
    r.payloads.push_back(std::make_shared<const std::string>(std::move(p)));
  }
  if (r.payloads.empty()) return BatchResult{};
  (void)submit(r);  // the result is in r.error
  return BatchResult{std::move(r.stored), std::move(r.error), r.duplicate};
}

Error TopicWriter::submit(Request& r) {
  r.deadline = deadlineAfter(Clock::now(), config_.order_wait);
  mu_.Lock();
  if (closing_) {
    r.error = close_error_;
    mu_.Unlock();
    return r.error;
  }
  if (r.publish) {
    publishes_.push_back(&r);
  } else {
    puts_.emplace(r.message.ID, &r);
  }
  while (!r.done) {
    if (!writing_) {
      if (!log_) {
        openLog();
        continue;
      }
      if (settle(Clock::now())) {
        Group g = takeGroup();
        mu_.Unlock();
        size_t appended = writeGroup(g);
        mu_.Lock();
        endGroup(g, appended);
        continue;
      }
      if (r.done) break;
    }
    // A put that waits for the IDs before it gives up at its deadline; a
    // group being written ends with a notification either way.
    if (!writing_ && !r.publish && !r.taken) {
      changed_.WaitUntil(mu_, r.deadline);
    } else {
      changed_.Wait(mu_);
    }
  }
  mu_.Unlock();
  return r.error;
}

void TopicWriter::endGroup(Group& g, size_t appended) {
  last_ += appended;
  if (appended > 0) {
    ++commits_;
    committed_.NotifyAll();
  }
  // A log that could not take a failure back refuses every later write:
  // the next group opens the directory anew.
  if (g.log->Unusable() && log_ == g.log) {
    // Should its directory have been removed, the log opened next goes on
    // at the index this one reached.
    if (Result<uint64_t> last = log_->LastIndex(); last && *last < UINT64_MAX) resume_index_ = *last + 1;
    log_.reset();
  }
  for (Request* m : g.members) m->done = true;
  writing_ = false;
  changed_.NotifyAll();
}

Result<std::shared_ptr<seglog::Log>> TopicWriter::Log() {
  platform::PlainLock lock(mu_);
  for (;;) {
    if (closing_) return close_error_;
    if (log_) return log_;
    if (!writing_) {
      openLog();
      if (!log_) return last_error_;
      continue;
    }
    changed_.Wait(mu_);
  }
}

// Opens the log with the lock released; `writing_` keeps others out.
void TopicWriter::openLog() {
  writing_ = true;
  seglog::Config log_config = log_config_;
  if (resume_index_ != 0) log_config.first_index = resume_index_;
  mu_.Unlock();
  Result<std::unique_ptr<seglog::Log>> opened = seglog::Open(path_, log_config);
  Result<uint64_t> last = opened ? (*opened)->LastIndex() : Result<uint64_t>(opened.error());
  std::shared_ptr<seglog::Log> log;
  if (last) {
    log = std::move(*opened);
    if (config_.on_open) config_.on_open(log);
  }
  mu_.Lock();
  writing_ = false;
  changed_.NotifyAll();
  if (!last) {
    last_error_ = Error::Wrap(Sprintf("error opening logfile %s", path_.c_str()), last.error());
    failWaiting(last_error_);
    return;
  }
  log_ = std::move(log);
  last_ = *last;
}

void TopicWriter::failWaiting(const Error& err) {
  for (auto& [id, r] : puts_) {
    r->error = err;
    r->done = true;
  }
  puts_.clear();
  for (Request* r : publishes_) {
    r->error = err;
    r->done = true;
  }
  publishes_.clear();
}

bool TopicWriter::settle(Clock::time_point now) {
  // At or below the last index: refused at once.
  while (!puts_.empty() &&
         (puts_.begin()->first < 1 || static_cast<uint64_t>(puts_.begin()->first) <= last_)) {
    Request* r = puts_.begin()->second;
    r->error = writeError(r->message.ID, seglog::ErrOutOfOrder);
    r->done = true;
    puts_.erase(puts_.begin());
  }
  // The run of waiting IDs from the next index on can be written now; a put
  // beyond a gap waits for it until its deadline.
  uint64_t next = last_ + 1;
  uint64_t end = next;
  for (auto it = puts_.begin(); it != puts_.end() && static_cast<uint64_t>(it->first) <= end; ++it) {
    if (static_cast<uint64_t>(it->first) == end) ++end;
  }
  for (auto it = puts_.begin(); it != puts_.end();) {
    Request* r = it->second;
    if (static_cast<uint64_t>(it->first) > end && r->deadline <= now) {
      r->error = writeError(r->message.ID, seglog::ErrOutOfOrder);
      r->done = true;
      it = puts_.erase(it);
    } else {
      ++it;
    }
  }
  return !publishes_.empty() || end > next;
}

TopicWriter::Group TopicWriter::takeGroup() {
  Group g;
  g.log = log_;
  g.first = last_ + 1;
  size_t entries = 0, bytes = 0;
  auto fits = [&](size_t n, size_t b) {
    return g.members.empty() ||
           (entries + n <= config_.max_group_entries && bytes + b <= config_.max_group_bytes);
  };
  uint64_t next = g.first;
  while (next <= kMaxID) {
    auto it = puts_.find(static_cast<int64_t>(next));
    if (it == puts_.end() || !fits(1, it->second->RecordSize())) break;
    Request* r = it->second;
    puts_.erase(it);
    r->taken = true;
    g.members.push_back(r);
    ++entries;
    bytes += r->RecordSize();
    ++next;
  }
  while (!publishes_.empty() && fits(publishes_.front()->payloads.size(), publishes_.front()->bytes)) {
    Request* r = publishes_.front();
    publishes_.pop_front();
    r->taken = true;
    g.members.push_back(r);
    entries += r->payloads.size();
    bytes += r->bytes;
  }
  writing_ = true;
  return g;
}

size_t TopicWriter::writeGroup(Group& g) {
  // The group's messages and records in log order, and each member's range.
  struct Range {
    size_t begin, end;
    Error error;  // a publish whose record could not be made from `end` on
    // An idempotent publish whose key was found: in the window (the ID
    // stored under it), or taken by an earlier member of this group (the
    // index of its message here).
    std::optional<int64_t> duplicate_of;
    std::optional<size_t> pending_of;
  };
  // Keys of this group's idempotent publishes, to the index of their message.
  std::unordered_map<std::string_view, size_t> group_keys;
  std::vector<Message> messages;
  // The plan of each message's record, in `messages`' order (a put with a
  // record of its own has none).
  std::vector<RecordPlan> plans;
  std::vector<Range> ranges;
  ranges.reserve(g.members.size());
  // Topics whose Sequence this group raised, with the value before.
  std::vector<std::pair<Topic*, int64_t>> raised;
  uint64_t id = g.first;
  for (Request* r : g.members) {
    Range range{messages.size(), messages.size(), Error(), std::nullopt, std::nullopt};
    if (!r->publish) {
      messages.push_back(r->message);
      plans.push_back(r->plan.value_or(RecordPlan{}));
      ++id;
    } else if (refused(*r, g, id, group_keys, messages.size(), range.error, range.duplicate_of,
                       range.pending_of)) {
      // Nothing of it is stored; its result is settled after the write.
    } else {
      // Records carry the topic's Sequence: raise it first, so that it is
      // never below a record's own ID.
      uint64_t last = id + r->payloads.size() - 1;
      if (last > kMaxID) last = kMaxID;
      if (id <= kMaxID)
        raised.emplace_back(r->topic.get(), raiseSequence(*r->topic, static_cast<int64_t>(last)));
      for (const auto& payload : r->payloads) {
        if (id > kMaxID) {
          range.error = writeError(std::numeric_limits<int64_t>::max(), seglog::ErrOutOfOrder);
          break;
        }
        Message m;
        m.ID = static_cast<int64_t>(id);
        m.Topic = r->topic;
        m.Payload = payload;
        m.Created = r->created;
        m.Headers = r->extras.headers;
        m.IdempotencyKey = r->extras.key;
        Result<RecordPlan> plan = PlanRecord(m, config_.checksums);
        if (!plan) {
          // This payload takes no ID; the batch stops before it.
          range.error = Error::Wrap(Sprintf("error serializing message %lld", static_cast<long long>(m.ID)),
                                    plan.error());
          break;
        }
        plans.push_back(*plan);
        messages.push_back(std::move(m));
        ++id;
      }
    }
    range.end = messages.size();
    ranges.push_back(std::move(range));
  }

  // The entries in log order (that of `messages`): a put's own record is
  // copied into the log's buffer, every other record is written there
  // straight from its message, so a payload is copied once on its way to
  // the file.
  std::vector<const std::string*> own(messages.size(), nullptr);
  std::vector<size_t> sizes(messages.size());
  for (size_t i = 0; i < g.members.size(); ++i) {
    Request* r = g.members[i];
    for (size_t k = ranges[i].begin; k < ranges[i].end; ++k) {
      if (!r->publish && !r->plan) own[k] = &r->record;
      sizes[k] = own[k] != nullptr ? own[k]->size() : plans[k].size;
    }
  }

  size_t appended = 0;
  Error err;
  if (!messages.empty()) {
    err = g.log->WriteEntries(
        g.first, sizes,
        [&](size_t k, char* dst) {
          if (own[k] != nullptr) {
            std::copy_n(own[k]->data(), own[k]->size(), dst);
          } else {
            WriteRecord(messages[k], plans[k], dst);
          }
        },
        &appended);
    if (config_.on_written) config_.on_written(*g.log);
  }

  // Sequences raised for entries that were not stored go back, unless
  // someone moved them meanwhile.
  for (auto& [topic, before] : raised) {
    int64_t want = before;
    for (size_t k = 0; k < appended; ++k) {
      if (messages[k].Topic.get() == topic && messages[k].ID > want) want = messages[k].ID;
    }
    int64_t now = topic->Sequence.load(std::memory_order_relaxed);
    if (now > want) topic->Sequence.compare_exchange_strong(now, want, std::memory_order_relaxed);
  }

  if (appended > 0 && on_commit_) {
    // The group's puts come first, one message each.
    size_t puts = 0;
    for (const Request* r : g.members) puts += r->publish ? 0 : 1;
    on_commit_(std::span<const Message>(messages.data(), appended), appended > puts ? appended - puts : 0);
  }

  // The keys stored now join the window.
  for (size_t k = 0; k < appended; ++k) {
    if (!messages[k].IdempotencyKey.empty() && window_built_) {
      window_.Add(messages[k].IdempotencyKey, messages[k].ID, messages[k].Created);
    }
  }

  for (size_t i = 0; i < g.members.size(); ++i) {
    Request* r = g.members[i];
    const Range& range = ranges[i];
    if (range.duplicate_of) {
      r->duplicate = true;
      r->stored.assign(1, storedMessage(*g.log, *range.duplicate_of, *r));
      continue;
    }
    if (range.pending_of) {
      size_t k = *range.pending_of;
      if (k < appended) {
        r->duplicate = true;
        r->stored.assign(1, messages[k]);
      } else {
        r->error = writeError(messages[k].ID, err);
      }
      continue;
    }
    size_t kept = range.end <= appended ? range.end : (range.begin < appended ? appended : range.begin);
    if (r->publish) {
      r->stored.assign(messages.begin() + static_cast<std::ptrdiff_t>(range.begin),
                       messages.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    if (kept < range.end) {
      r->error = writeError(messages[kept].ID, err);
    } else {
      r->error = range.error;
    }
  }
  return appended;
}

bool TopicWriter::refused(Request& r, Group& g, uint64_t id,
                          std::unordered_map<std::string_view, size_t>& keys, size_t next_message,
                          Error& error, std::optional<int64_t>& duplicate_of,
                          std::optional<size_t>& pending_of) {
  const PublishExtras& x = r.extras;
  const auto last = static_cast<int64_t>(id - 1);
  if (x.expected_last && *x.expected_last != last) {
    error = Error::Wrap(
        "error publishing message",
        Error::Wrap(Sprintf("the last ID of topic %s is %lld, not the expected %lld", r.topic->Name.c_str(),
                            static_cast<long long>(last), static_cast<long long>(*x.expected_last)),
                    ErrLastIDMismatch),
        ErrLastIDMismatch);
    return true;
  }
  if (x.key.empty()) return false;
  if (!window_built_) {
    if (Error err = rebuildWindow(*g.log, id - 1, r.topic, r.created); !err.ok()) {
      error = Error::Wrap("error publishing message: error rebuilding the duplicate window", err);
      return true;
    }
    window_built_ = true;
  }
  if (std::optional<int64_t> hit = window_.Find(x.key, last, r.created)) {
    duplicate_of = *hit;
    return true;
  }
  if (auto it = keys.find(x.key); it != keys.end()) {
    pending_of = it->second;
    return true;
  }
  keys.emplace(x.key, next_message);
  return false;
}

Error TopicWriter::rebuildWindow(seglog::Log& log, uint64_t last, const TopicPtr& topic, Time now) {
  Result<uint64_t> first = log.FirstIndex();
  if (!first) return first.error();
  if (*first == 0 || last < *first) return Error();
  auto span = static_cast<uint64_t>(window_.Messages());
  uint64_t from = last - *first + 1 > span ? last - span + 1 : *first;
  seglog::EntryRun run;
  for (uint64_t i = from; i <= last;) {
    Error err =
        log.ReadRange(i, static_cast<size_t>(std::min<uint64_t>(last - i + 1, 4096)), size_t{1} << 20, &run);
    for (size_t k = 0; k < run.size(); ++k, ++i) {
      Result<Message> m = LoadMessageOf(run[k], topic);
      if (!m) return Error::Wrap(Sprintf("message %llu", static_cast<unsigned long long>(i)), m.error());
      if (!m->IdempotencyKey.empty() && window_.Recent(m->Created, now)) {
        window_.Add(std::move(m->IdempotencyKey), m->ID, m->Created);
      }
    }
    if (!err.ok()) return err;
    if (run.size() == 0) break;
  }
  return Error();
}

Message TopicWriter::storedMessage(seglog::Log& log, int64_t id, const Request& r) {
  if (Result<std::string> entry = log.Read(static_cast<uint64_t>(id))) {
    if (Result<Message> m = LoadMessageOf(*entry, r.topic)) return std::move(*m);
  }
  // Gone (retention) or unreadable: what the window knows.
  Message m;
  m.ID = id;
  m.Topic = r.topic;
  m.IdempotencyKey = r.extras.key;
  return m;
}

void TopicWriter::Close(const Error& err) {
  std::shared_ptr<seglog::Log> log;
  {
    platform::PlainLock lock(mu_);
    if (closing_) {
      // Another caller is closing: wait until the log is let go, so that
      // whoever relies on the writer being done (a broker that releases the
      // file layer after it) can.
      while (!closed_) changed_.Wait(mu_);
      return;
    }
    closing_ = true;
    close_error_ = err;
    // The requests already made are written by their callers, as usual;
    // only puts waiting for IDs that can no longer come are failed.
    for (;;) {
      while (writing_) changed_.Wait(mu_);
      uint64_t next = last_ + 1;
      // Before the log is open, any request may be the next one; its caller
      // opens the log.
      bool writable = !publishes_.empty() || (!log_ && !puts_.empty()) ||
                      (next <= kMaxID && puts_.count(static_cast<int64_t>(next)) > 0);
      if (!writable) break;
      changed_.Wait(mu_);
    }
    failWaiting(err);
    closed_ = true;
    log = std::move(log_);
    changed_.NotifyAll();
    committed_.NotifyAll();
  }
}

bool TopicWriter::ReleaseLog() {
  std::shared_ptr<seglog::Log> log;
  {
    platform::PlainLock lock(mu_);
    // The leader uses the log outside the lock while `writing_` is set.
    if (writing_ || !log_) return false;
    log = std::move(log_);
  }
  // Closed outside the lock (the file's close may take its time), or by the
  // last reader still holding it (Log()).
  return true;
}

size_t TopicWriter::TEST_Waiting() const {
  platform::PlainLock lock(mu_);
  return puts_.size() + publishes_.size();
}

uint64_t TopicWriter::TEST_CommitCount() const {
  platform::PlainLock lock(mu_);
  return commits_;
}

bool TopicWriter::TEST_WaitForCommit(uint64_t seen, Clock::time_point deadline) {
  platform::PlainLock lock(mu_);
  while (commits_ <= seen && !closed_) {
    if (!committed_.WaitUntil(mu_, deadline)) break;
  }
  return commits_ > seen;
}

}  // namespace vantor
