// Put, Publish and PublishBatch: the checks before a write, the hand-over to
// the topic's writer, and the wait for a replicated acknowledgement.
#include <limits>
#include <utility>

#include "broker/broker.h"
#include "broker/message_record.h"

namespace vantor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

// With replicated acknowledgements, waits for the replication component's
// acknowledgement of a write (the component was handed the messages by the
// commit). Works on the caller's copies only: the broker may be closed and
// destroyed once the write is done (a component stopped by Close answers at
// once).
static Error replicate(const std::shared_ptr<ReplicationHook>& hook, bool wait, const TopicPtr& topic,
                       int64_t last_id) {
  if (!hook || !wait) return Error();
  return hook->AwaitReplicated(topic, last_id);
}

// The success value for headers within the bound; otherwise the error of
// kind ErrInvalidHeaders saying what is beyond it.
static Error checkHeaders(const MessageHeaders& headers) {
  auto invalid = [](const std::string& why) {
    return Error::Wrap(why, ErrInvalidHeaders, ErrInvalidHeaders);
  };
  if (headers.size() > MaxHeaderCount) {
    return invalid(
        Sprintf("%zu headers, more than the %zu a message may carry", headers.size(), MaxHeaderCount));
  }
  size_t bytes = 0;
  for (const MessageHeader& h : headers) {
    if (h.Name.empty()) return invalid("a header with an empty name");
    bytes += h.Name.size() + h.Value.size();
  }
  if (bytes > MaxHeaderBytes) {
    return invalid(
        Sprintf("headers of %zu bytes, more than the %zu a message may carry", bytes, MaxHeaderBytes));
  }
  return Error();
}

Error Broker::Put(const Message& message) {
  auto closed = [&] {
    return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), ErrClosed);
  };
  {
    platform::ReadLock lock(mu_);
    if (closed_) return closed();
  }
  if (!message.Topic) {
    return Error::New(
        Sprintf("error putting message %lld: message has no topic", static_cast<long long>(message.ID)));
  }
  if (Error err = ValidTopicName(message.Topic->Name); !err.ok()) return err;
  if (message.Headers) {
    if (Error err = checkHeaders(*message.Headers); !err.ok()) {
      return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), err);
    }
  }
  // The broker's own record of that name carries the log, the queue and the
  // subscribers, whichever record the message came with.
  TopicPtr topic = brokerTopic(message.Topic->Name);
  if (!topic) return closed();

  // IDs start at 1. A negative ID would pass the log's check as an unsigned
  // index right after INT64_MAX and break the next restore, so it is refused
  // here like any other ID that cannot be the next one.
  if (message.ID < 1) {
    bool exhausted = message.ID == 0 && topic->Sequence.load() == std::numeric_limits<int64_t>::max();
    return Error::Wrap(Sprintf("error writing message %lld to logfile", static_cast<long long>(message.ID)),
                       exhausted ? ErrNoIDLeft : seglog::ErrOutOfOrder);
  }

  if (Error err = damagedCheck(topic->Name); !err.ok()) {
    return Error::Wrap(Sprintf("error putting message %lld", static_cast<long long>(message.ID)), err);
  }

  Result<std::shared_ptr<TopicWriter>> w = writerFor(topic);
  if (!w) return w.error() == ErrClosed ? closed() : w.error();
  touchLog(*w);

  // The record is sized (and its topic's Sequence taken) now; its bytes
  // are laid out by the writer straight into the log's buffer.
  Result<RecordPlan> plan = PlanRecord(message, options_.Checksums);
  if (!plan) {
    return Error::Wrap(Sprintf("error serializing message %lld", static_cast<long long>(message.ID)),
                       plan.error());
  }
  std::shared_ptr<ReplicationHook> hook = replicating_ ? options_.Replication : nullptr;
  const bool wait = options_.ReplicatedAck;
  // The writer queues and offers the message (committed) before it returns.
  Error err = (*w)->Put(message, *plan);
  if (!err.ok()) return err == ErrClosed ? closed() : err;
  return replicate(hook, wait, topic, message.ID);
}

Error Broker::AwaitReplicated(const Message& message) {
  ReplicationHook* hook = options_.Replication.get();
  if (hook == nullptr || !replicating_ || !message.Topic) {
    return Error::Wrap(
        Sprintf("message %lld: the broker replicates nothing", static_cast<long long>(message.ID)),
        ErrNotReplicated);
  }
  return hook->AwaitReplicated(message.Topic, message.ID);
}

Result<Message> Broker::Publish(const TopicPtr& topic, std::string payload) {
  std::vector<std::string> payloads;
  payloads.push_back(std::move(payload));
  BatchResult r = PublishBatch(topic, std::move(payloads));
  if (!r.Error.ok()) return r.Error;
  return std::move(r.Stored.front());
}

Result<Published> Broker::Publish(const TopicPtr& topic, std::string payload, const PublishOptions& options) {
  std::vector<std::string> payloads;
  payloads.push_back(std::move(payload));
  BatchResult r = PublishBatch(topic, std::move(payloads), options);
  if (!r.Error.ok()) return r.Error;
  return Published{std::move(r.Stored.front()), r.Duplicate};
}

BatchResult Broker::PublishBatch(const TopicPtr& given, std::vector<std::string> payloads,
                                 const PublishOptions& options) {
  if (Error err = checkHeaders(options.Headers); !err.ok()) {
    return BatchResult{{}, Error::Wrap("error publishing message", err)};
  }
  PublishExtras extras;
  if (!options.Headers.empty()) extras.headers = std::make_shared<const MessageHeaders>(options.Headers);
  if (!options.IdempotencyKey.empty()) {
    if (options.IdempotencyKey.size() > MaxIdempotencyKeyBytes) {
      return BatchResult{{},
                         Error::New(Sprintf("error publishing message: an idempotency key of %zu bytes, more "
                                            "than the %zu allowed",
                                            options.IdempotencyKey.size(), MaxIdempotencyKeyBytes))};
    }
    if (payloads.size() > 1) {
      return BatchResult{{},
                         Error::New("error publishing message: an idempotency key names one message, not a "
                                    "batch of " +
                                    std::to_string(payloads.size()))};
    }
    extras.key = options.IdempotencyKey;
  }
  extras.expected_last = options.ExpectedLastID;
  return publishBatch(given, std::move(payloads), std::move(extras));
}

BatchResult Broker::PublishBatch(const TopicPtr& given, std::vector<std::string> payloads) {
  return publishBatch(given, std::move(payloads), PublishExtras{});
}

BatchResult Broker::publishBatch(const TopicPtr& given, std::vector<std::string> payloads,
                                 PublishExtras extras) {
  const Error closed = Error::Wrap("error publishing message", ErrClosed);
  {
    platform::ReadLock lock(mu_);
    if (closed_) return BatchResult{{}, closed};
  }
  if (!given) return BatchResult{{}, Error::New("error publishing message: no topic")};
  if (Error err = ValidTopicName(given->Name); !err.ok()) return BatchResult{{}, err};
  TopicPtr topic = brokerTopic(given->Name);
  if (!topic) return BatchResult{{}, closed};
  if (Error err = damagedCheck(topic->Name); !err.ok()) {
    return BatchResult{{}, Error::Wrap("error publishing message", err)};
  }
  if (payloads.empty()) return BatchResult{};
  Result<std::shared_ptr<TopicWriter>> w = writerFor(topic);
  if (!w) return BatchResult{{}, w.error() == ErrClosed ? closed : w.error()};
  touchLog(*w);
  std::shared_ptr<ReplicationHook> hook = replicating_ ? options_.Replication : nullptr;
  const bool wait = options_.ReplicatedAck;
  // The writer queues, offers and counts the messages (committed) before it
  // returns; from then on only copies are used, as the broker may be closed
  // and destroyed.
  BatchResult r = (*w)->Publish(topic, std::move(payloads), std::move(extras));
  if (r.Error == ErrClosed) r.Error = closed;
  if (!r.Stored.empty() && !r.Duplicate) {
    Error replicated = replicate(hook, wait, topic, r.Stored.back().ID);
    if (r.Error.ok()) r.Error = replicated;
  }
  return r;
}

}  // namespace vantor
