// An embedder's program: puts a message on a topic, gets it back, then makes
// the broker anew on the same log directory and gets the message again from
// the restored queue. Prints "put 1, got 1, restored 1" and exits 0 when all
// three agree; prints what went wrong and exits 1 otherwise.
#include <vantor/vantor.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::unique_ptr<vantor::Vantor> Open(const std::string& dir) {
  auto broker = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::Error();
  }});
  if (!broker) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), broker.error().Text().c_str());
    return nullptr;
  }
  return std::move(*broker);
}

bool Same(const std::optional<vantor::Message>& got, int64_t id, const std::string& payload) {
  return got && got->ID == id && got->Payload && *got->Payload == payload;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: examples <existing log directory>\n");
    return 2;
  }
  const std::string payload = "order 17 shipped";
  int64_t id = 0;
  {
    std::unique_ptr<vantor::Vantor> broker = Open(argv[1]);
    if (!broker) return 1;
    vantor::TopicPtr orders = broker->NewTopic("orders");
    vantor::Message m = broker->NewMessage(orders, payload);
    id = m.ID;
    if (vantor::Error err = broker->Put(m); !err.ok()) {
      std::fprintf(stderr, "put: %s\n", err.Text().c_str());
      return 1;
    }
    if (!Same(broker->Get(orders), id, payload)) {
      std::fprintf(stderr, "get did not return message %lld\n", static_cast<long long>(id));
      return 1;
    }
  }
  std::unique_ptr<vantor::Vantor> again = Open(argv[1]);
  if (!again) return 1;
  if (!Same(again->Get(again->NewTopic("orders")), id, payload)) {
    std::fprintf(stderr, "message %lld was not restored\n", static_cast<long long>(id));
    return 1;
  }
  std::printf("put %lld, got %lld, restored %lld\n", static_cast<long long>(id), static_cast<long long>(id),
              static_cast<long long>(id));
  return 0;
}
