// The broker's readers of topics: Read and Scan from the log, the waiting
// Get, durable consumers, lossless subscriptions, retention and the removal
// of a topic.
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "broker/ack_state.h"
#include "broker/broker.h"
#include "broker/dead_letter.h"
#include "broker/position.h"
#include "broker/reader_factory.h"
#include "platform/confined_join.h"
#include "platform/log.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;
namespace fs = platform::fs;
namespace log = platform::log;

Broker::Readers& Broker::readersOf(const TopicPtr& topic) {
  Readers& r = readers_[topic];
  if (!r.feed) {
    r.feed =
        std::make_shared<TopicFeed>(topic, metrics_ ? metrics_->Counter("consumer", "skipped") : nullptr);
    // A log the open-log bound took from the feed is opened again by its
    // next read, through the broker while it is open.
    std::shared_ptr<DeadLetterTap> tap = log_tap_;
    r.feed->SetReopen(
        [tap, topic](const std::shared_ptr<TopicFeed>& feed) -> Result<std::shared_ptr<seglog::Log>> {
          platform::PlainReadLock lock(tap->mu);
          if (tap->broker == nullptr) return ErrClosed;
          return tap->broker->reopenLog(topic, feed);
        });
  }
  return r;
}

std::shared_ptr<Subscribers> Broker::newSubscribers() {
  // Subscriber channels hold within the queues' byte budget too.
  return std::make_shared<Subscribers>(options_.BufferLength,
                                       metrics_ ? metrics_->Gauge("bus", "subscribers") : nullptr,
                                       options_.MaxQueueBytes);
}

Result<std::shared_ptr<TopicFeed>> Broker::feedFor(const TopicPtr& topic, bool exact) {
  if (!topic) return Error::New("no topic given");
  if (TEST_before_feed) TEST_before_feed(topic);
  if (Error err = ValidTopicName(topic->Name); !err.ok()) return err;
  TopicPtr t;
  if (exact) {
    // Checked here rather than by the caller beforehand: a deletion that
    // completed in between would otherwise leave the name free for
    // brokerTopic to register (and the log open to make its directory).
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto it = topics_.find(topic->Name);
    if (it == topics_.end() || it->second != topic || deleting_.count(topic->Name) != 0) {
      return Error::New(Sprintf("topic %s was deleted", topic->Name.c_str()));
    }
    t = topic;
  } else {
    t = brokerTopic(topic->Name);
    if (!t) return ErrClosed;
  }
  // A topic left out as damaged serves nothing until its log is repaired
  // (and is restored here then), as its puts do.
  if (Error err = damagedCheck(t->Name); !err.ok()) return err;
  std::shared_ptr<TopicFeed> feed;
  std::shared_ptr<TopicWriter> writer;
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    auto w = writers_.find(t);
    if (r != readers_.end() && w != writers_.end() && r->second.feed->Log()) {
      feed = r->second.feed;
      writer = w->second;
    }
  }
  if (feed) {
    // Counted as used, so that a topic that is only read keeps its log open
    // while it is among the most recently used ones.
    touchLog(writer, feed);
    return feed;
  }
  Result<std::shared_ptr<TopicWriter>> w = writerFor(t);  // makes the topic's readers entry
  if (!w) return w.error();
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    if (r == readers_.end()) return Error::New(Sprintf("topic %s was deleted", t->Name.c_str()));
    feed = r->second.feed;
  }
  // Without the broker's lock: opening the log announces it (logOpened),
  // which takes that lock.
  Result<std::shared_ptr<seglog::Log>> log = (*w)->Log();
  if (!log) return log.error();
  feed->SetLogIfNone(*log);
  // Counted among the open logs once the feed holds it (see reopenLog).
  touchLog(*w, feed);
  return feed;
}

void Broker::logOpened(const std::string& name, const std::shared_ptr<seglog::Log>& log) {
  std::shared_ptr<TopicFeed> feed;
  {
    platform::WriteLock lock(mu_);
    auto t = topics_.find(name);
    if (t == topics_.end()) return;
    auto r = readers_.find(t->second);
    if (r == readers_.end()) return;
    r->second.written = log;
    feed = r->second.feed;
  }
  // Only a feed that is read holds a log (and keeps its file open): a topic
  // nobody reads leaves its writer free to close an idle log. Not under the
  // broker's lock: the feed waits for the reads in flight on the old log.
  // One writer's opens come one at a time, so the feed gets them in order.
  feed->ReplaceLog(log);
}

Result<std::vector<Message>> Broker::Read(const TopicPtr& topic, int64_t from_id, size_t max) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  return (*feed)->Read(from_id, max);
}

Result<size_t> Broker::Visit(const TopicPtr& topic, int64_t from_id, size_t max,
                             const MessageVisitor& visit) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  return (*feed)->Visit(from_id, max, visit);
}

Result<std::unique_ptr<MessageIterator>> Broker::Scan(const TopicPtr& topic, int64_t from_id) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  return detail::ReaderFactory::NewIterator(std::move(*feed), from_id);
}

Result<int64_t> Broker::FindTime(const TopicPtr& topic, Time since) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  // The index uses the file layer only while the feed is open, so Close
  // cannot release it under the lookup.
  return (*feed)->Times().Find(**feed, *fs_, since);
}

Result<std::vector<Message>> Broker::Read(const TopicPtr& topic, Time since, size_t max) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  Result<int64_t> from = (*feed)->Times().Find(**feed, *fs_, since);
  if (!from) return from.error();
  return (*feed)->Read(*from, max);
}

Result<std::unique_ptr<MessageIterator>> Broker::Scan(const TopicPtr& topic, Time since) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  Result<int64_t> from = (*feed)->Times().Find(**feed, *fs_, since);
  if (!from) return from.error();
  return detail::ReaderFactory::NewIterator(std::move(*feed), *from);
}

Result<std::shared_ptr<Subscription>> Broker::SubscribeFrom(const TopicPtr& topic, Time since) {
  Result<int64_t> from = FindTime(topic, since);
  if (!from) return from.error();
  // Never 0 (which would mean "from now on"): a time past every stored
  // message gives the ID after the last, so a message stored meanwhile is
  // read from the log.
  return SubscribeFrom(topic, *from);
}

std::optional<Message> Broker::Get(const TopicPtr& topic, std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return Get(topic);
  std::shared_ptr<TopicFeed> feed;
  {
    platform::WriteLock lock(mu_);
    if (closed_ || !topic) return std::nullopt;
    // Only the broker's own records have queues; another one finds nothing
    // however long it waits.
    auto t = topics_.find(topic->Name);
    if (t == topics_.end() || t->second != topic) return std::nullopt;
    feed = readersOf(topic).feed;
  }
  TopicFeed::Clock::time_point deadline = DeadlineAfter(wait);
  for (;;) {
    uint64_t seen = feed->Version();
    if (std::optional<Message> m = Get(topic)) return m;
    if (!feed->WaitChanged(seen, deadline)) return feed->Closed() ? std::nullopt : Get(topic);
  }
}

Result<std::shared_ptr<vantor::Consumer>> Broker::Consumer(const TopicPtr& topic, const std::string& name,
                                                           const ConsumerOptions& options) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  const TopicPtr& t = (*feed)->topic();
  auto deleted = [&] { return Error::New(Sprintf("topic %s was deleted", t->Name.c_str())); };
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    if (r == readers_.end() || r->second.feed != *feed) return deleted();
    if (auto it = r->second.consumers.find(name); it != r->second.consumers.end()) return it->second;
  }
  // The position file is read with no broker lock held. Two first opens of
  // one name may both read it; the first to register wins.
  Result<std::shared_ptr<vantor::Consumer>> c = ErrClosed;
  {
    platform::PlainReadLock files(fs_mu_);
    if (isClosed()) return ErrClosed;
    c = detail::ReaderFactory::OpenConsumer(*feed, name, *fs_, options);
  }
  if (!c) return c.error();
  platform::WriteLock lock(mu_);
  if (closed_) return ErrClosed;
  auto r = readers_.find(t);
  if (r == readers_.end() || r->second.feed != *feed) return deleted();
  if (r->second.ack_consumers.count(name) != 0) {
    return Error::New(
        Sprintf("consumer %s of %s is an acknowledging consumer", name.c_str(), t->Name.c_str()));
  }
  return r->second.consumers.emplace(name, *c).first->second;
}

Result<std::shared_ptr<vantor::AckConsumer>> Broker::AckConsumer(const TopicPtr& topic,
                                                                 const std::string& name,
                                                                 const ConsumerOptions& options) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  const TopicPtr& t = (*feed)->topic();
  auto deleted = [&] { return Error::New(Sprintf("topic %s was deleted", t->Name.c_str())); };
  auto offset = [&] {
    return Error::New(Sprintf("consumer %s of %s is an offset consumer", name.c_str(), t->Name.c_str()));
  };
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    if (r == readers_.end() || r->second.feed != *feed) return deleted();
    if (auto it = r->second.ack_consumers.find(name); it != r->second.ack_consumers.end()) return it->second;
    if (r->second.consumers.count(name) != 0) return offset();
  }
  // The state file is read with no broker lock held.
  ConsumerOptions o = options;
  o.Ack = AckMode::kExplicit;
  std::shared_ptr<DeadLetterSink> sink;
  if (!o.DeadLetter.empty()) {
    if (Error err = ValidTopicName(o.DeadLetter); !err.ok()) {
      return Error::Wrap(
          Sprintf("invalid dead-letter topic for consumer %s of %s", name.c_str(), t->Name.c_str()), err);
    }
    if (o.DeadLetter == t->Name) {
      return Error::New(Sprintf("consumer %s of %s cannot have its own topic as dead-letter topic",
                                name.c_str(), t->Name.c_str()));
    }
    sink = deadLetterSink(o.DeadLetter);
  }
  // One open of a name at a time: each open writes the state file afresh,
  // so a second one racing the first would replace the file the registered
  // consumer then goes on appending its answers to.
  OpeningAck opening(*this, t, name);
  {
    platform::ReadLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    if (r == readers_.end() || r->second.feed != *feed) return deleted();
    if (auto it = r->second.ack_consumers.find(name); it != r->second.ack_consumers.end()) return it->second;
  }
  Result<std::shared_ptr<vantor::AckConsumer>> c = ErrClosed;
  {
    platform::PlainReadLock files(fs_mu_);
    if (isClosed()) return ErrClosed;
    c = detail::ReaderFactory::OpenAckConsumer(*feed, name, *fs_, o, std::move(sink));
  }
  if (!c) return c.error();
  platform::WriteLock lock(mu_);
  if (closed_) return ErrClosed;
  auto r = readers_.find(t);
  if (r == readers_.end() || r->second.feed != *feed) return deleted();
  if (r->second.consumers.count(name) != 0) return offset();
  return r->second.ack_consumers.emplace(name, *c).first->second;
}

Broker::OpeningAck::OpeningAck(Broker& broker, TopicPtr topic, std::string name)
    : broker_(broker), key_(std::move(topic), std::move(name)) {
  platform::PlainLock lock(broker_.opening_mu_);
  while (broker_.opening_.count(key_) != 0) broker_.opening_cv_.Wait(broker_.opening_mu_);
  broker_.opening_.insert(key_);
}

Broker::OpeningAck::~OpeningAck() {
  {
    platform::PlainLock lock(broker_.opening_mu_);
    broker_.opening_.erase(key_);
  }
  broker_.opening_cv_.NotifyAll();
}

std::shared_ptr<DeadLetterSink> Broker::deadLetterSink(const std::string& name) {
  auto sink = std::make_shared<DeadLetterSink>();
  sink->topic = name;
  std::shared_ptr<DeadLetterTap> tap = dlq_tap_;
  sink->last = [tap, name]() -> Result<int64_t> {
    platform::PlainReadLock lock(tap->mu);
    if (tap->broker == nullptr) return ErrClosed;
    TopicPtr t = tap->broker->NewTopic(name);
    if (!t) return ErrClosed;
    Result<std::shared_ptr<TopicFeed>> feed = tap->broker->feedFor(t);
    if (!feed) return feed.error();
    Result<TopicFeed::Bounds> bounds = (*feed)->GetBounds();
    if (!bounds) return bounds.error();
    return bounds->last;
  };
  sink->publish = [tap, name](std::shared_ptr<const std::string> payload,
                              MessageHeaders headers) -> Result<int64_t> {
    platform::PlainReadLock lock(tap->mu);
    if (tap->broker == nullptr) return ErrClosed;
    TopicPtr t = tap->broker->NewTopic(name);
    if (!t) return ErrClosed;
    Message m = tap->broker->NewMessage(t, std::move(payload));
    m.Headers = std::make_shared<const MessageHeaders>(std::move(headers));
    // A failed put keeps its ID reserved, so it is put again rather than
    // left to block the topic's later puts.
    Error err;
    for (int attempt = 0; attempt < 3; ++attempt) {
      err = tap->broker->Put(m);
      if (err.ok()) return m.ID;
    }
    return err;
  };
  sink->find = [tap, name](int64_t after, std::string_view origin_topic, int64_t origin_id,
                           std::string_view consumer) -> Result<std::optional<int64_t>> {
    platform::PlainReadLock lock(tap->mu);
    if (tap->broker == nullptr) return ErrClosed;
    TopicPtr t = tap->broker->NewTopic(name);
    if (!t) return ErrClosed;
    std::string id = std::to_string(origin_id);
    auto value = [](const Message& m, std::string_view header) -> const std::string* {
      if (!m.Headers) return nullptr;
      for (const MessageHeader& h : *m.Headers) {
        if (h.Name == header) return &h.Value;
      }
      return nullptr;
    };
    for (int64_t from = after + 1;;) {
      Result<std::vector<Message>> batch = tap->broker->Read(t, from, 256);
      if (!batch) return batch.error();
      if (batch->empty()) return std::optional<int64_t>();
      for (const Message& m : *batch) {
        const std::string* tv = value(m, kOriginTopicHeader);
        const std::string* iv = value(m, kOriginIDHeader);
        const std::string* cv = value(m, kOriginConsumerHeader);
        if (tv && iv && cv && *tv == origin_topic && *iv == id && *cv == consumer) {
          return std::optional<int64_t>(m.ID);
        }
      }
      from = batch->back().ID + 1;
    }
  };
  return sink;
}

std::vector<Broker::ConsumerFigures> Broker::ackConsumerFigures() {
  std::vector<std::pair<std::string, std::shared_ptr<vantor::AckConsumer>>> all;
  {
    platform::ReadLock lock(mu_);
    if (closed_) return {};
    for (const auto& [topic, r] : readers_) {
      for (const auto& [name, c] : r.ack_consumers) all.emplace_back(topic->Name, c);
    }
  }
  std::vector<ConsumerFigures> out;
  for (const auto& [topic, c] : all) {
    Result<AckConsumerInfo> info = c->Info();
    if (info) out.push_back(ConsumerFigures{topic, c->Name(), *info});
  }
  return out;
}

Error Broker::addConsumerMetrics() {
  if (!metrics_) return Error();
  {
    platform::PlainLock lock(tap_->mu);
    tap_->broker = this;
  }
  struct Gauge {
    const char* name;
    const char* help;
    double (*value)(const AckConsumerInfo&);
  };
  static const Gauge kGauges[] = {
      {"lag_messages", "Number of stored messages each consumer has not acknowledged yet",
       [](const AckConsumerInfo& i) { return static_cast<double>(i.LagMessages); }},
      {"lag_seconds", "Seconds since the oldest message each consumer has not acknowledged was stored",
       [](const AckConsumerInfo& i) { return i.LagSeconds; }},
      {"pending", "Number of messages each consumer delivered and has not had acknowledged",
       [](const AckConsumerInfo& i) { return static_cast<double>(i.Pending); }},
      {"redeliveries", "Number of deliveries after the first of each consumer's messages",
       [](const AckConsumerInfo& i) { return static_cast<double>(i.Redeliveries); }},
      {"dead_lettered", "Number of messages each consumer moved to its dead-letter topic",
       [](const AckConsumerInfo& i) { return static_cast<double>(i.DeadLettered); }},
  };
  for (const Gauge& g : kGauges) {
    std::shared_ptr<ConsumerTap> tap = tap_;
    auto value = g.value;
    Result<std::shared_ptr<platform::metrics::Collector>> c =
        metrics_->NewGaugeVecFunc("consumer", g.name, g.help, {"topic", "consumer"},
                                  [tap, value](std::vector<platform::metrics::Series>* out) {
                                    platform::PlainLock lock(tap->mu);
                                    if (tap->broker == nullptr) return;
                                    for (const ConsumerFigures& f : tap->broker->ackConsumerFigures()) {
                                      platform::metrics::Series s;
                                      s.label_values = {f.topic, f.consumer};
                                      s.value = value(f.info);
                                      out->push_back(std::move(s));
                                    }
                                  });
    if (!c) return Error::Wrap("error creating metrics", c.error());
  }
  return Error();
}

Error Broker::DeleteConsumer(const TopicPtr& topic, const std::string& name) {
  const std::string tname = topic ? topic->Name : std::string();
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error deleting consumer %s of %s", name.c_str(), tname.c_str()), err);
  };
  if (Error err = ValidConsumerName(name); !err.ok()) return fail(err);
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return fail(feed.error());
  std::shared_ptr<vantor::AckConsumer> ack;
  std::shared_ptr<vantor::Consumer> offset;
  {
    platform::WriteLock lock(mu_);
    if (closed_) return fail(ErrClosed);
    auto rit = readers_.find((*feed)->topic());
    if (rit == readers_.end() || rit->second.feed != *feed) {
      return fail(Error::New(Sprintf("topic %s was deleted", tname.c_str())));
    }
    Readers& r = rit->second;
    {
      platform::PlainLock floors(r.disk_floors->mu);
      r.disk_floors->floors.erase(name);
    }
    if (auto it = r.ack_consumers.find(name); it != r.ack_consumers.end()) {
      ack = it->second;
      r.ack_consumers.erase(it);
    }
    if (auto it = r.consumers.find(name); it != r.consumers.end()) {
      offset = it->second;
      r.consumers.erase(it);
    }
  }
  Error gone = Error::New(Sprintf("consumer %s of %s was deleted", name.c_str(), tname.c_str()));
  if (ack) return fail(detail::ReaderFactory::RemoveConsumer(*ack, gone));
  if (offset) detail::ReaderFactory::RemoveConsumer(*offset, gone);
  // A consumer not opened by this broker is only its file.
  std::string dir = (*feed)->Dir();
  bool found = false;
  Error err = (*feed)->WhileOpen([&]() -> Error {
    for (const std::string& file : {PositionFileName(name), AckStateFileName(name)}) {
      Error e = fs_->Remove(fs::Join(dir, file));
      if (e.ok()) {
        found = true;
      } else if (e.Errno() != ENOENT) {
        return e;
      }
    }
    return found ? fs_->SyncDir(dir) : Error();
  });
  if (!err.ok()) return fail(err);
  if (!found && !offset) return fail(Error::New("no such consumer"));
  return Error();
}

Result<std::shared_ptr<Subscription>> Broker::SubscribeFrom(const TopicPtr& topic, int64_t from_id) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  // The log's bounds wait for a write in flight, so they are read before
  // the broker's lock is taken. A message stored between this and the
  // registration below is not lost: the subscription starts behind and
  // reads the log from `next` first.
  int64_t next = from_id;
  if (from_id == 0) {
    Result<TopicFeed::Bounds> bounds = (*feed)->GetBounds();
    if (!bounds) return bounds.error();
    next = bounds->last + 1;
  }
  platform::WriteLock lock(mu_);
  if (closed_) return ErrClosed;
  const TopicPtr& t = (*feed)->topic();
  if (auto r = readers_.find(t); r == readers_.end() || r->second.feed != *feed) {
    return Error::New(Sprintf("topic %s was deleted", t->Name.c_str()));
  }
  auto& set = subscribers_[t];
  if (!set) set = newSubscribers();
  // An id no caller of Subscribe can mean by accident.
  std::string id = std::string(1, '\0') + "lossless-" + std::to_string(++lossless_ids_);
  auto missed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MessageChannel> channel = set->AddLossless(id, missed);
  std::weak_ptr<Subscribers> weak = set;
  return detail::ReaderFactory::NewSubscription(*feed, next, std::move(channel), std::move(missed),
                                                [weak, id] {
                                                  if (std::shared_ptr<Subscribers> s = weak.lock())
                                                    s->RemoveSubscriber(id);
                                                });
}

Retention Broker::retentionFor(const std::string& name) const {
  auto t = topics_.find(name);
  if (t != topics_.end()) {
    if (auto r = readers_.find(t->second); r != readers_.end() && r->second.retention)
      return *r->second.retention;
  }
  if (auto it = options_.TopicRetention.find(name); it != options_.TopicRetention.end()) return it->second;
  return options_.Retention;
}

void Broker::AddPositionHolder(std::weak_ptr<PositionHolder> holder) {
  platform::PlainLock lock(holders_mu_);
  holders_.push_back(std::move(holder));
}

std::map<std::string, RetentionFloor> Broker::diskFloors(const std::string& dir) {
  std::map<std::string, RetentionFloor> out;
  Result<std::vector<fs::DirEntry>> entries = fs_->ReadDir(dir);
  if (!entries) return out;
  auto stem = [](const std::string& file, std::string_view suffix) -> std::optional<std::string> {
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      return std::nullopt;
    return file.substr(0, file.size() - suffix.size());
  };
  for (const fs::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    if (std::optional<std::string> name = stem(e.name, kPositionSuffix)) {
      Result<std::optional<int64_t>> pos = LoadPosition(*fs_, dir, *name);
      // A damaged position is the consumer's own business when it opens;
      // until then it spares everything.
      int64_t floor = pos && pos->has_value() ? **pos + 1 : 0;
      out[*name] = RetentionFloor{floor, "consumer " + *name};
    } else if (std::optional<std::string> ack = stem(e.name, kAckStateSuffix)) {
      Result<std::optional<std::string>> data = ReadAckStateFile(*fs_, fs::Join(dir, e.name));
      int64_t floor = 0;
      if (data && data->has_value()) {
        Result<LoadedAckState> loaded = ParseAckState(**data, std::numeric_limits<int64_t>::max());
        if (loaded) floor = loaded->state.Floor();
      }
      out[*ack] = RetentionFloor{floor, "consumer " + *ack};
    }
  }
  return out;
}

std::optional<RetentionFloor> Broker::floorOf(const std::string& name, const std::string& dir,
                                              bool restoring) {
  std::optional<RetentionFloor> low;
  auto lower = [&](int64_t id, const std::string& holder) {
    if (!low || id < low->id) low = RetentionFloor{id, holder};
  };
  std::vector<std::pair<std::string, std::shared_ptr<vantor::Consumer>>> offsets;
  std::vector<std::pair<std::string, std::shared_ptr<vantor::AckConsumer>>> acks;
  std::shared_ptr<Readers::DiskFloors> disk;
  if (!restoring) {
    platform::ReadLock lock(mu_);
    if (auto t = topics_.find(name); t != topics_.end()) {
      if (auto r = readers_.find(t->second); r != readers_.end()) {
        offsets.assign(r->second.consumers.begin(), r->second.consumers.end());
        acks.assign(r->second.ack_consumers.begin(), r->second.ack_consumers.end());
        disk = r->second.disk_floors;
      }
    }
  }
  std::set<std::string> opened;
  for (const auto& [cname, c] : offsets) {
    opened.insert(cname);
    lower(c->Committed() + 1, "consumer " + cname);
  }
  for (const auto& [cname, c] : acks) {
    opened.insert(cname);
    lower(detail::ReaderFactory::FloorOf(*c), "consumer " + cname);
  }
  std::map<std::string, RetentionFloor> on_disk;
  if (disk) {
    platform::PlainLock lock(disk->mu);
    if (!disk->read) {
      disk->floors = diskFloors(dir);
      disk->read = true;
    }
    on_disk = disk->floors;
  } else {
    on_disk = diskFloors(dir);
  }
  for (const auto& [cname, f] : on_disk) {
    if (opened.count(cname) == 0) lower(f.id, f.holder);
  }
  std::vector<std::shared_ptr<PositionHolder>> holders;
  {
    platform::PlainLock lock(holders_mu_);
    for (auto it = holders_.begin(); it != holders_.end();) {
      if (std::shared_ptr<PositionHolder> h = it->lock()) {
        holders.push_back(std::move(h));
        ++it;
      } else {
        it = holders_.erase(it);
      }
    }
  }
  for (const auto& h : holders) {
    if (std::optional<int64_t> id = h->RetainFrom(name)) lower(*id, h->HolderName());
  }
  if (std::optional<RetentionFloor> f = patternFileFloor(name)) lower(f->id, f->holder);
  return low;
}

Error Broker::applyRetention(const std::string& name, const Retention& r, seglog::Log& log,
                             LogRetention& state, bool restoring) {
  if (r.Off()) return Error();
  std::optional<RetentionFloor> floor;
  if (r.Mode != RetentionMode::kLimits || r.HardMaxBytes > 0) floor = floorOf(name, log.Path(), restoring);
  std::optional<uint64_t> forced;
  Result<int> removed = state.Apply(log, r, *fs_, platform::Time::Now(), floor, &forced);
  if (removed && forced && floor) {
    // The hard bound won over a reader: say who held the disk, and count
    // the messages it had not read.
    const int64_t lost = static_cast<int64_t>(*forced) - floor->id;
    log::Warnf(
        "retention of %s removed messages %lld to %lld before %s read them: the log was beyond its "
        "hard bound of %lld bytes",
        name.c_str(), static_cast<long long>(floor->id), static_cast<long long>(*forced - 1),
        floor->holder.c_str(), static_cast<long long>(r.HardMaxBytes));
    if (metrics_ && lost > 0) {
      if (platform::metrics::GaugeVec* vec = metrics_->GaugeVec("retention", "forced_messages")) {
        if (platform::metrics::Gauge* g = vec->WithLabelValues({name, floor->holder})) {
          g->Add(static_cast<double>(lost));
        }
      }
    }
  }
  if (!removed) {
    Error err = Error::Wrap(Sprintf("error applying retention to %s", name.c_str()), removed.error());
    log::Warnf("%s", err.Text().c_str());
    return err;
  }
  if (*removed > 0) {
    noteFirst(name, log);
    log::Debugf("retention removed %d segments of %s", *removed, name.c_str());
    if (metrics_) {
      if (platform::metrics::Counter* c = metrics_->Counter("retention", "segments")) c->Add(*removed);
    }
  }
  return Error();
}

Error Broker::SetRetention(const TopicPtr& topic, const Retention& retention) {
  Result<std::shared_ptr<TopicFeed>> feed = feedFor(topic);
  if (!feed) return feed.error();
  const TopicPtr& t = (*feed)->topic();
  Result<std::shared_ptr<seglog::Log>> pinned = (*feed)->Pin();
  if (!pinned) return pinned.error();
  std::shared_ptr<seglog::Log> log = std::move(*pinned);
  std::shared_ptr<LogRetention> state;
  {
    platform::WriteLock lock(mu_);
    if (closed_) return ErrClosed;
    auto r = readers_.find(t);
    if (r == readers_.end() || r->second.feed != *feed || !log) {
      return Error::New(Sprintf("topic %s was deleted", t->Name.c_str()));
    }
    r->second.retention = retention;
    state = r->second.applied;
  }
  // Segments are removed with no broker lock held.
  platform::PlainReadLock files(fs_mu_);
  if (isClosed()) return ErrClosed;
  return applyRetention(t->Name, retention, *log, *state);
}

// Removes the files of a topic directory, then the directory. The position
// files and other files go first and the segments oldest first, so a crash
// in between leaves a log that only starts later; the removal of the
// directory is synced.
Error Broker::removeTopicDir(const std::string& dir) {
  Result<std::vector<fs::DirEntry>> entries = fs_->ReadDir(dir);
  if (!entries) return entries.error().Errno() == ENOENT ? Error() : entries.error();
  std::vector<std::string> segments;
  for (const fs::DirEntry& e : *entries) {
    if (e.IsDir()) continue;  // not the broker's: the directory stays
    if (seglog::IsSegmentFileName(e.name)) {
      segments.push_back(e.name);  // in name order, which is index order
      continue;
    }
    if (Error err = fs_->Remove(fs::Join(dir, e.name)); !err.ok()) return err;
  }
  for (const std::string& name : segments) {
    if (Error err = fs_->Remove(fs::Join(dir, name)); !err.ok()) return err;
  }
  if (Error err = fs_->Remove(dir); !err.ok()) return err;
  return fs_->SyncDir(fs::Dir(dir));
}

// Whether entries of the topic directory `dir` can be made and removed:
// creates and removes a probe file, synced so that a crash between leaves
// nothing behind that the next deletion would not remove. A directory that
// is not there has nothing to remove.
Error Broker::probeRemoval(const std::string& dir) {
  Result<fs::DirEntry> st = fs_->Lstat(dir);
  if (!st) return st.error().Errno() == ENOENT ? Error() : st.error();
  if (!st->IsDir()) return Error();
  const std::string probe = fs::Join(dir, kDeleteProbeName);
  Result<std::unique_ptr<fs::File>> f = fs_->Create(probe, 0600);
  if (!f) return f.error();
  (void)(*f)->Close();
  return fs_->Remove(probe);
}

Error Broker::DeleteTopic(std::string_view name) {
  std::string n(name);
  auto fail = [&](const Error& err) {
    return Error::Wrap(Sprintf("error deleting topic %s", n.c_str()), err);
  };
  if (Error err = ValidTopicName(name); !err.ok()) return err;
  std::string path;
  {
    platform::PlainReadLock files(fs_mu_);
    if (isClosed()) return fail(ErrClosed);
    Result<std::string> joined = fs::ConfinedJoin(options_.LogPath, n, *fs_);
    if (!joined) return fail(joined.error());
    path = std::move(*joined);
  }
  // Nothing is ended before the directory is known to let its entries be
  // removed: a deletion the file system refuses (permission denied, a
  // read-only mount) leaves the topic and its readers as they were.
  {
    platform::PlainReadLock files(fs_mu_);
    if (isClosed()) return fail(ErrClosed);
    if (Error err = probeRemoval(path); !err.ok()) return fail(err);
  }
  std::shared_ptr<TopicWriter> writer;
  std::shared_ptr<TopicFeed> feed;
  std::vector<std::shared_ptr<vantor::AckConsumer>> acks;
  std::vector<std::shared_ptr<vantor::Consumer>> offsets;
  Error deleted = Error::New(Sprintf("topic %s was deleted", n.c_str()));
  {
    platform::WriteLock lock(mu_);
    if (closed_) return fail(ErrClosed);
    auto it = topics_.find(n);
    if (it == topics_.end() || deleting_.count(n) != 0) return fail(Error::New("no such topic"));
    TopicPtr topic = it->second;
    // Everything that reads or waits on the topic ends first, and no new
    // writer is made for it until the directory is gone.
    deleting_.insert(n);
    if (auto r = readers_.find(topic); r != readers_.end()) {
      feed = r->second.feed;
      feed->Ending(deleted);  // before the subscriptions' channels close
      for (auto& [name, c] : r->second.ack_consumers) acks.push_back(c);
      for (auto& [name, c] : r->second.consumers) offsets.push_back(c);
      readers_.erase(r);
    }
    if (auto sub = subscribers_.find(topic); sub != subscribers_.end()) {
      sub->second->CloseAll();
      subscribers_.erase(sub);
    }
    if (auto q = queues_.find(topic); q != queues_.end()) {
      if (platform::metrics::Gauge* g = queueLen(n)) g->Set(0);
      queues_.erase(q);
    }
    if (auto w = writers_.find(topic); w != writers_.end()) {
      writer = w->second;
      retiring_.insert(writer);
      for (auto e = writers_.begin(); e != writers_.end();)
        e = e->second == writer ? writers_.erase(e) : std::next(e);
      for (auto e = writers_by_path_.begin(); e != writers_by_path_.end();) {
        e = e->second == writer ? writers_by_path_.erase(e) : std::next(e);
      }
    }
  }
  // With no broker lock held, as each may wait on the disk: the feed's
  // readers and commits in flight finish (nothing writes into the directory
  // after this), and the writer finishes the group it is writing, whose
  // commit takes the broker's lock, and closes the log.
  if (feed) feed->End(deleted);
  // A consumer its caller still holds keeps no descriptor on a file the
  // removal deletes.
  for (const auto& c : acks) detail::ReaderFactory::EndConsumer(*c, deleted);
  acks.clear();
  for (const auto& c : offsets) detail::ReaderFactory::EndConsumer(*c);
  offsets.clear();
  if (writer) writer->Close(deleted);
  Error removed;
  {
    platform::PlainReadLock files(fs_mu_);
    removed = isClosed() ? ErrClosed : removeTopicDir(path);
  }

  platform::WriteLock lock(mu_);
  if (writer) retiring_.erase(writer);
  writer.reset();
  deleting_.erase(n);
  if (!removed.ok()) return fail(removed);
  TopicPtr gone;
  if (auto it = topics_.find(n); it != topics_.end()) gone = it->second;
  topics_.erase(n);
  {
    platform::PlainLock first(first_mu_);
    first_kept_.erase(n);
    stored_bytes_.erase(n);
  }
  topics_generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    // A pattern consumer only on disk drops this position when it opens
    // (the topic is gone); a topic made again under the name is held from
    // its first message meanwhile.
    platform::PlainLock files(pattern_files_mu_);
    for (auto& [file, state] : pattern_files_) {
      if (state) state->floors.erase(n);
    }
  }
  // Pattern readers are told under the lock, after the topic's last commit
  // was offered to them (commits offer under the shared lock, while the
  // topic is still listed), so no message of it follows the notice.
  if (gone) patterns_->Gone(gone);
  return Error();
}

bool Broker::isClosed() const {
  platform::ReadLock lock(mu_);
  return closed_;
}

}  // namespace vantor
