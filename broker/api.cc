// The public Vantor: a handle on a Broker, forwarding every call to it.
#include <utility>

#include "broker/broker.h"
#include "vantor/vantor.h"

namespace vantor {

// Runs in two stages: NewBroker builds the broker, then NewHandle wraps it and starts replication.
// An error from either stage comes back in place of a handle.
Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options, const Seams& seams) {
  Result<std::unique_ptr<Broker>> broker = NewBroker(options, seams);
  if (!broker) return broker.error();
  // The broker is moved out of its Result, so from here the handle is its sole owner.
  return Broker::NewHandle(std::move(*broker));
}

Result<std::unique_ptr<Vantor>> NewVantor(const std::vector<Option>& options) {
  return NewVantor(options, Seams{});
}

// The handle has to exist before replication starts, because StartReplication takes a reference to
// it.
Result<std::unique_ptr<Vantor>> Broker::NewHandle(std::unique_ptr<Broker> broker) {
  std::unique_ptr<Vantor> vantor(new Vantor(std::move(broker)));
  // On failure the local handle is destroyed on return, and the broker with it, so ~Broker runs
  // Close and the caller gets only the error.
  if (Error err = vantor->broker_->StartReplication(*vantor); !err.ok()) return err;
  return vantor;
}

Vantor::Vantor(std::unique_ptr<Broker> broker) : broker_(std::move(broker)) {}
// Defined here, where broker.h makes Broker a complete type, as deleting it through the unique_ptr
// requires. Destroying the handle ends in ~Broker, which calls Close.
Vantor::~Vantor() = default;

TopicPtr Vantor::NewTopic(std::string_view name) { return broker_->NewTopic(name); }
Message Vantor::NewMessage(const TopicPtr& topic, std::shared_ptr<const std::string> payload) {
  return broker_->NewMessage(topic, std::move(payload));
}
Message Vantor::NewMessage(const TopicPtr& topic, std::string payload) {
  return broker_->NewMessage(topic, std::move(payload));
}
// Unlike its neighbours this one does some work itself: the broker makes the message from topic
// and payload, then the headers are attached to the result.
Message Vantor::NewMessage(const TopicPtr& topic, std::string payload, MessageHeaders headers) {
  Message m = broker_->NewMessage(topic, std::move(payload));
  // An empty map is not attached, so such a message equals one made without headers. Copies of a
  // message share the one const map.
  if (!headers.empty()) m.Headers = std::make_shared<const MessageHeaders>(std::move(headers));
  return m;
}
Error Vantor::Put(const Message& message) { return broker_->Put(message); }
Result<Message> Vantor::Publish(const TopicPtr& topic, std::string payload) {
  return broker_->Publish(topic, std::move(payload));
}
BatchResult Vantor::PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads) {
  return broker_->PublishBatch(topic, std::move(payloads));
}
Result<Published> Vantor::Publish(const TopicPtr& topic, std::string payload, const PublishOptions& options) {
  return broker_->Publish(topic, std::move(payload), options);
}
BatchResult Vantor::PublishBatch(const TopicPtr& topic, std::vector<std::string> payloads,
                                 const PublishOptions& options) {
  return broker_->PublishBatch(topic, std::move(payloads), options);
}
std::optional<Message> Vantor::Get(const TopicPtr& topic) { return broker_->Get(topic); }
std::shared_ptr<MessageChannel> Vantor::Subscribe(const TopicPtr& topic, const std::string& id) {
  return broker_->Subscribe(topic, id);
}
bool Vantor::Unsubscribe(const TopicPtr& topic, const std::string& id) {
  return broker_->Unsubscribe(topic, id);
}
// The broker stays in place after this, so later calls still reach it, and its destructor calls
// Close again.
void Vantor::Close() { broker_->Close(); }
std::vector<DamagedTopic> Vantor::DamagedTopics() const { return broker_->DamagedTopics(); }
Error Vantor::AwaitReplicated(const Message& message) { return broker_->AwaitReplicated(message); }
// The reference points into the broker, so it must not outlive this handle.
const Options& Vantor::options() const { return broker_->options(); }
std::vector<TopicPtr> Vantor::Topics() { return broker_->Topics(); }
// An atomic load that takes no broker lock. Read it before Topics(): a topic added between the two
// calls then shows as a newer value at the next check, for example 8 after 7, and the list is
// fetched again.
uint64_t Vantor::TopicsGeneration() const { return broker_->TopicsGeneration(); }
std::vector<TopicStats> Vantor::Stats() { return broker_->Stats(); }
// Coarser durations convert implicitly, so a wait of 5ms arrives as 5,000,000 nanoseconds.
std::optional<Message> Vantor::Get(const TopicPtr& topic, std::chrono::nanoseconds wait) {
  return broker_->Get(topic, wait);
}
Result<std::vector<Message>> Vantor::Read(const TopicPtr& topic, int64_t from_id, size_t max) {
  return broker_->Read(topic, from_id, max);
}
Result<size_t> Vantor::Visit(const TopicPtr& topic, int64_t from_id, size_t max,
                             const MessageVisitor& visit) {
  return broker_->Visit(topic, from_id, max, visit);
}
Result<std::unique_ptr<MessageIterator>> Vantor::Scan(const TopicPtr& topic, int64_t from_id) {
  return broker_->Scan(topic, from_id);
}
// The leading return type is looked up in the namespace, where AckConsumer is the type. Inside the
// class the name means this method, which is why broker.h spells out vantor::AckConsumer.
Result<std::shared_ptr<AckConsumer>> Vantor::AckConsumer(const TopicPtr& topic, const std::string& name,
                                                         const ConsumerOptions& options) {
  return broker_->AckConsumer(topic, name, options);
}

Error Vantor::DeleteConsumer(const TopicPtr& topic, const std::string& name) {
  return broker_->DeleteConsumer(topic, name);
}

Result<std::shared_ptr<Consumer>> Vantor::Consumer(const TopicPtr& topic, const std::string& name,
                                                   const ConsumerOptions& options) {
  return broker_->Consumer(topic, name, options);
}
Result<std::shared_ptr<Subscription>> Vantor::SubscribeFrom(const TopicPtr& topic, int64_t from_id) {
  return broker_->SubscribeFrom(topic, from_id);
}
Result<int64_t> Vantor::FindTime(const TopicPtr& topic, Time since) {
  return broker_->FindTime(topic, since);
}
// Chosen over the Read by ID through the type of the second argument alone.
Result<std::vector<Message>> Vantor::Read(const TopicPtr& topic, Time since, size_t max) {
  return broker_->Read(topic, since, max);
}
Result<std::unique_ptr<MessageIterator>> Vantor::Scan(const TopicPtr& topic, Time since) {
  return broker_->Scan(topic, since);
}
Result<std::shared_ptr<Subscription>> Vantor::SubscribeFrom(const TopicPtr& topic, Time since) {
  return broker_->SubscribeFrom(topic, since);
}
Error Vantor::SetRetention(const TopicPtr& topic, const Retention& retention) {
  return broker_->SetRetention(topic, retention);
}
Error Vantor::DeleteTopic(std::string_view name) { return broker_->DeleteTopic(name); }

// Lends the broker without giving up ownership, so the reference is good only while the handle
// lives.
Broker& BrokerOf(Vantor& vantor) { return *vantor.broker_; }
const Broker& BrokerOf(const Vantor& vantor) { return *vantor.broker_; }

}  // namespace vantor
