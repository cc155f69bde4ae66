// An embedder's program on the JetStream library: a broker without
// replication reports no forwarding, and the replication option without a
// NATS URL stops the construction. Prints "forwarding 0, refused: <error>"
// and exits 0 when both hold; exits 1 otherwise. Needs no NATS server.
#include <vantor/jetstream.h>
#include <vantor/vantor.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: replicate <existing log directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto at_dir = [&](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::Error();
  };
  size_t forwarding = 0;
  {
    auto plain = vantor::NewVantor({at_dir});
    if (!plain) {
      std::fprintf(stderr, "open: %s\n", plain.error().Text().c_str());
      return 1;
    }
    forwarding = vantor::jetstream::ForwardingOf(**plain).size();
  }
  vantor::jetstream::Options js;  // no Url
  auto refused = vantor::NewVantor({at_dir, vantor::jetstream::Replicate(js)});
  if (refused || forwarding != 0) {
    std::fprintf(stderr, "a broker without a NATS URL was made, or forwarding %zu\n", forwarding);
    return 1;
  }
  std::printf("forwarding %zu, refused: %s\n", forwarding, refused.error().Text().c_str());
  return 0;
}
