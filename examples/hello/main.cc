// The demonstration: one message through the topic "foo" and back.
//
// Constructs a broker with the default options (log directory "./logs",
// which must exist), puts one message on "foo" and gets the oldest queued
// message of "foo" back. Writes exactly one line to standard error and
// nothing to standard output. Each run appends one entry to the topic's
// log, and the next run restores it.
#include <string>

#include "platform/error.h"
#include "platform/stdlog.h"
#include "vantor/vantor.h"

int main() {
  auto broker = vantor::NewVantor();
  if (!broker) vantor::platform::stdlog::Fatal(broker.error().Text());
  vantor::Vantor& bus = **broker;

  vantor::TopicPtr topic = bus.NewTopic("foo");
  vantor::Message message = bus.NewMessage(topic, std::string("Hello World!"));
  // A failed put shows only in what the get returns.
  (void)bus.Put(message);

  std::optional<vantor::Message> got = bus.Get(topic);
  if (!got) {
    vantor::platform::stdlog::Print("No more messages in queue: foo");
    return 0;
  }
  std::string line = vantor::platform::Sprintf("Received message: id=%lld topic=", static_cast<long long>(got->ID));
  line.append(got->Topic ? got->Topic->Name : std::string());
  line.append(" payload=");
  if (got->Payload) line.append(*got->Payload);
  vantor::platform::stdlog::Print(line);
  return 0;
}
