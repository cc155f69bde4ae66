// The demonstration: one message through the topic "foo" and back.
//
// Constructs a broker with the default options (log directory "./logs",
// which must exist), puts one message on "foo" and gets the oldest queued
// message of "foo" back. Writes exactly one line to standard error and
// nothing to standard output. Each run appends one entry to the topic's
// log, and the next run restores it. It uses the installed API only, as an
// embedder's program would.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "vantor/vantor.h"

namespace {

// One line on standard error, "YYYY/MM/DD HH:MM:SS message" in local time,
// written whole (going on after interrupted and partial writes).
void Print(std::string_view message) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

// The line, then the end of the process with status 1, at once.
[[noreturn]] void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace

int main() {
  auto broker = vantor::NewVantor();
  if (!broker) Fatal(broker.error().Text());
  vantor::Vantor& bus = **broker;

  vantor::TopicPtr topic = bus.NewTopic("foo");
  vantor::Message message = bus.NewMessage(topic, std::string("Hello World!"));
  // A failed put shows only in what the get returns.
  (void)bus.Put(message);

  std::optional<vantor::Message> got = bus.Get(topic);
  if (!got) {
    Print("No more messages in queue: foo");
    return 0;
  }
  std::string line = "Received message: id=" + std::to_string(got->ID) + " topic=";
  line.append(got->Topic ? got->Topic->Name : std::string());
  line.append(" payload=");
  if (got->Payload) line.append(*got->Payload);
  Print(line);
  return 0;
}
