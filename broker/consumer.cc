#include "vantor/consumer.h"

#include <algorithm>
#include <utility>

#include "broker/ack_state.h"
#include "broker/feed.h"
#include "broker/position.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// How many messages an iterator or a catching-up subscription reads from
// the log at a time: enough to spread the cost of a read call, few enough to
// keep memory bounded.
constexpr size_t kReadBatch = 512;

}  // namespace

MessageIterator::MessageIterator(std::shared_ptr<TopicFeed> feed, int64_t from_id)
    : feed_(std::move(feed)), next_(from_id < 1 ? 1 : from_id) {}

Result<std::optional<Message>> MessageIterator::Next() {
  if (batch_pos_ == batch_.size()) {
    Result<std::vector<Message>> read = feed_->Read(next_, kReadBatch);
    if (!read) return read.error();
    if (read->empty()) return std::optional<Message>();
    batch_ = std::move(*read);
    batch_pos_ = 0;
  }
  std::optional<Message> m(std::move(batch_[batch_pos_++]));
  next_ = m->ID + 1;
  return m;
}

Result<std::shared_ptr<Consumer>> Consumer::open(std::shared_ptr<TopicFeed> feed, std::string name,
                                                 platform::fs::FileSystem& fs,
                                                 const ConsumerOptions& options) {
  const std::string& topic = feed->topic()->Name;
  if (Error err = ValidConsumerName(name); !err.ok()) {
    return Error::Wrap(Sprintf("invalid consumer name \"%s\" for %s", name.c_str(), topic.c_str()), err);
  }
  if (options.Ack == AckMode::kExplicit) {
    return Error::New(Sprintf("consumer %s of %s asks for explicit acks: open it with AckConsumer",
                              name.c_str(), topic.c_str()));
  }
  std::string dir = feed->Dir();
  if (fs.Lstat(platform::fs::Join(dir, AckStateFileName(name)))) {
    return Error::New(Sprintf("consumer %s of %s is an acknowledging consumer", name.c_str(), topic.c_str()));
  }
  Result<std::optional<int64_t>> pos = LoadPosition(fs, dir, name);
  // A position past the last stored message was never committed here (a
  // commit is refused beyond it): taken as it is, it would skip every
  // message up to it as they come.
  if (pos && pos->has_value()) {
    Result<TopicFeed::Bounds> bounds = feed->GetBounds();
    if (!bounds) return bounds.error();
    if (**pos > bounds->last) {
      pos = Error::New(Sprintf("damaged consumer position %s: position %lld is beyond the last message %lld",
                               platform::fs::Join(dir, PositionFileName(name)).c_str(),
                               static_cast<long long>(**pos), static_cast<long long>(bounds->last)));
    }
  }
  int64_t committed = 0;
  if (!pos) {
    if (!options.StartAtFirstIfDamaged) return pos.error();
    platform::log::Warnf("consumer %s of %s starts at the first kept message: %s", name.c_str(),
                         topic.c_str(), pos.error().Text().c_str());
  } else if (pos->has_value()) {
    committed = **pos;
  }
  return std::shared_ptr<Consumer>(
      new Consumer(std::move(feed), std::move(name), std::move(dir), fs, committed));
}

Consumer::Consumer(std::shared_ptr<TopicFeed> feed, std::string name, std::string dir,
                   platform::fs::FileSystem& fs, int64_t committed)
    : feed_(std::move(feed)),
      name_(std::move(name)),
      dir_(std::move(dir)),
      fs_(fs),
      next_(committed + 1),
      acked_(committed),
      committed_(committed) {}

Result<std::vector<Message>> Consumer::Fetch(size_t max, std::chrono::nanoseconds wait) {
  std::vector<Message> none;
  if (max == 0) return none;
  // Nothing once the broker is closed; the deletion's error once the topic
  // was deleted.
  auto ended = [&]() -> Result<std::vector<Message>> {
    if (Error err = feed_->EndError(); !err.ok()) return err;
    return none;
  };
  TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  for (;;) {
    // Read before looking, so that a put after the look wakes the wait.
    uint64_t seen = feed_->Version();
    if (feed_->Closed()) return ended();
    {
      platform::PlainLock lock(mu_);
      if (!removed_.ok()) return removed_;
      Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
      if (!bounds) {
        if (feed_->Closed()) return ended();
        return bounds.error();
      }
      if (next_ < bounds->first) {
        feed_->ReportSkip("consumer " + name_, next_, bounds->first);
        next_ = bounds->first;
      }
      if (next_ <= bounds->last) {
        Result<std::vector<Message>> read = feed_->Read(next_, max);
        if (!read) {
          if (feed_->Closed()) return ended();
          return read.error();
        }
        if (!read->empty()) {
          // Retention may have removed messages since the bounds were read.
          if (read->front().ID > next_) feed_->ReportSkip("consumer " + name_, next_, read->front().ID);
          outstanding_[read->front().ID] = Batch{read->back().ID, std::this_thread::get_id()};
          next_ = read->back().ID + 1;
          return read;
        }
      }
    }
    if (!feed_->WaitChanged(seen, deadline)) return feed_->Closed() ? ended() : none;
  }
}

Error Consumer::Commit(int64_t id) {
  const std::string& topic = feed_->topic()->Name;
  auto fail = [&](const std::string& why) {
    return Error::New(Sprintf("error committing %lld for consumer %s of %s: %s", static_cast<long long>(id),
                              name_.c_str(), topic.c_str(), why.c_str()));
  };
  if (id < 0) return fail("negative ID");
  int64_t target = 0;
  {
    platform::PlainLock lock(mu_);
    if (!removed_.ok()) return fail(removed_.Text());
    Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
    if (!bounds) {
      return Error::Wrap(Sprintf("error committing %lld for consumer %s of %s", static_cast<long long>(id),
                                 name_.c_str(), topic.c_str()),
                         bounds.error());
    }
    if (id > bounds->last) {
      return fail(Sprintf("beyond the last message %lld", static_cast<long long>(bounds->last)));
    }
    // The calling thread's batches up to `id` are done; a batch that runs
    // past `id` keeps its rest.
    std::thread::id me = std::this_thread::get_id();
    for (auto it = outstanding_.begin(); it != outstanding_.end() && it->first <= id;) {
      if (it->second.owner != me) {
        ++it;
        continue;
      }
      Batch b = it->second;
      it = outstanding_.erase(it);
      if (b.last > id) {
        outstanding_.emplace(id + 1, b);
        break;
      }
    }
    if (id >= next_) next_ = id + 1;
    acked_ = std::max(acked_, id);
    // Never past a message another thread still holds.
    target = outstanding_.empty() ? acked_ : std::min(acked_, outstanding_.begin()->first - 1);
  }
  platform::PlainLock lock(commit_mu_);
  if (target <= committed_.load(std::memory_order_relaxed)) return Error();
  {
    // DeleteConsumer may have removed the file since: it is not made again.
    platform::PlainLock l(mu_);
    if (!removed_.ok()) return fail(removed_.Text());
  }
  // WhileOpen runs the write on this thread, with commit_mu_ still held.
  Error err = feed_->WhileOpen([&]() VANTOR_NO_THREAD_SAFETY_ANALYSIS { return store(target); });
  if (!err.ok()) {
    return Error::Wrap(Sprintf("error committing %lld for consumer %s of %s", static_cast<long long>(id),
                               name_.c_str(), topic.c_str()),
                       err);
  }
  committed_.store(target, std::memory_order_release);
  return Error();
}

Error Consumer::Seek(int64_t id) {
  const std::string& topic = feed_->topic()->Name;
  std::string context = Sprintf("error seeking consumer %s of %s to %lld", name_.c_str(), topic.c_str(),
                                static_cast<long long>(id));
  platform::PlainLock clock(commit_mu_);
  {
    platform::PlainLock lock(mu_);
    if (!removed_.ok()) return Error::Wrap(context, removed_);
    if (id < 1) return Error::Wrap(context, Error::New("the ID is below 1"));
    Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
    if (!bounds) return Error::Wrap(context, bounds.error());
    if (id - 1 > bounds->last) {
      return Error::Wrap(context, Error::New(Sprintf("past the end: the last message is %lld",
                                                     static_cast<long long>(bounds->last))));
    }
    // What was fetched before is handed out again from `id` on.
    outstanding_.clear();
    next_ = id;
    acked_ = id - 1;
  }
  Error err = feed_->WhileOpen([&]() VANTOR_NO_THREAD_SAFETY_ANALYSIS { return store(id - 1); });
  if (!err.ok()) return Error::Wrap(context, err);
  committed_.store(id - 1, std::memory_order_release);
  return Error();
}

Error Consumer::Seek(Time since) {
  Result<int64_t> id = feed_->Times().Find(*feed_, fs_, since);
  if (!id) {
    return Error::Wrap(Sprintf("error seeking consumer %s of %s to %s", name_.c_str(),
                               feed_->topic()->Name.c_str(), since.RFC3339().c_str()),
                       id.error());
  }
  return Seek(*id);
}

Consumer::~Consumer() = default;

Error Consumer::store(int64_t id) {
  // The first commit writes the file whole (through its temporary file);
  // the later ones overwrite one of its two copies in place. After a failed
  // write the next commit writes it whole again.
  if (file_) {
    Error err = file_->Store(id);
    if (err.ok()) return err;
    file_.reset();
    return err;
  }
  Result<std::unique_ptr<PositionFile>> f = PositionFile::Open(fs_, dir_, name_, id);
  if (!f) return f.error();
  file_ = std::move(*f);
  return Error();
}

void Consumer::end() {
  platform::PlainLock clock(commit_mu_);
  if (file_) (void)file_->Close();
  file_.reset();
}

void Consumer::remove(Error err) {
  platform::PlainLock clock(commit_mu_);
  if (file_) (void)file_->Close();
  file_.reset();
  platform::PlainLock lock(mu_);
  removed_ = std::move(err);
}

Subscription::Subscription(std::shared_ptr<TopicFeed> feed, int64_t next_id,
                           std::shared_ptr<Channel<Message>> channel,
                           std::shared_ptr<std::atomic<bool>> missed, std::function<void()> unsubscribe)
    : feed_(std::move(feed)),
      channel_(std::move(channel)),
      missed_(std::move(missed)),
      unsubscribe_(std::move(unsubscribe)),
      next_(next_id < 1 ? 1 : next_id),
      behind_(true) {}

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true, std::memory_order_release);
    if (unsubscribe_) unsubscribe_();
    unsubscribe_ = nullptr;
    channel_->Close();
  });
}

Result<std::optional<Message>> Subscription::Next(std::chrono::nanoseconds wait) {
  std::optional<Message> none;
  TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  platform::PlainLock lock(mu_);
  // Nothing once closed; the deletion's error once the topic was deleted.
  auto ended = [&]() -> Result<std::optional<Message>> {
    if (closed_.load(std::memory_order_acquire)) return none;
    if (Error err = feed_->EndError(); !err.ok()) return err;
    return none;
  };
  for (;;) {
    if (closed_.load(std::memory_order_acquire) || feed_->Closed()) return ended();
    if (!backlog_.empty()) {
      Message m = std::move(backlog_.front());
      backlog_.pop_front();
      if (m.ID < next_) continue;
      next_ = m.ID + 1;
      return std::optional<Message>(std::move(m));
    }
    if (behind_) {
      // Catching up: from the log, on this thread.
      Result<TopicFeed::Bounds> bounds = feed_->GetBounds();
      if (!bounds) {
        if (feed_->Closed()) return ended();
        return bounds.error();
      }
      if (next_ < bounds->first) {
        feed_->ReportSkip("subscription", next_, bounds->first);
        next_ = bounds->first;
      }
      Result<std::vector<Message>> read = feed_->Read(next_, kReadBatch);
      if (!read) {
        if (feed_->Closed()) return ended();
        return read.error();
      }
      if (read->empty()) {
        behind_ = false;
        continue;
      }
      if (read->front().ID > next_) feed_->ReportSkip("subscription", next_, read->front().ID);
      backlog_.assign(std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
      continue;
    }
    // Keeping up: messages come through the channel. A refused offer means
    // one went past it, so the log has to fill the gap.
    if (missed_->exchange(false, std::memory_order_acq_rel)) {
      behind_ = true;
      continue;
    }
    auto now = TopicFeed::Clock::now();
    auto left = deadline > now ? deadline - now : TopicFeed::Clock::duration::zero();
    std::optional<Message> m = channel_->ReceiveFor(left);
    if (!m) {
      if (channel_->Closed()) return ended();
      // A refused offer left a message to catch up before giving up.
      if (missed_->load(std::memory_order_acquire)) continue;
      if (TopicFeed::Clock::now() < deadline) continue;
      return none;
    }
    if (m->ID < next_) continue;  // already read from the log
    if (m->ID > next_) {
      behind_ = true;  // the ones before it went past a full channel
      continue;
    }
    next_ = m->ID + 1;
    m->Topic = feed_->topic();
    return m;
  }
}

}  // namespace vantor
