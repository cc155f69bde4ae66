// An embedder's program on the HTTP library: serves a broker on a free port
// of 127.0.0.1, asks its /healthz route over a socket and prints
// "healthz 200" when the answer is the healthy one; exits 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vantor/http.h>
#include <vantor/vantor.h>

#include <cstdio>
#include <string>

// Opens a broker on the directory given as the only argument, puts an HTTP server in front of it
// and then acts as its own client over a plain socket. The broker is declared before the server,
// so it is destroyed after it. A failed step is reported on stderr with exit 1, a wrong argument
// count with exit 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve <existing log directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto broker = vantor::NewVantor({[&](vantor::Options& o) {
    o.LogPath = dir;
    return vantor::Error();
  }});
  if (!broker) {
    std::fprintf(stderr, "open: %s\n", broker.error().Text().c_str());
    return 1;
  }
  vantor::HTTPOptions http;
  http.Listen = "127.0.0.1:0";
  auto server = vantor::ServeHTTP(**broker, http);
  if (!server) {
    std::fprintf(stderr, "serve: %s\n", server.error().Text().c_str());
    return 1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*server)->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  // HTTP/1.0 without keep-alive asks the server to close after its answer. The read loop below
  // depends on that, as it stops only at end of file or an error.
  const std::string request = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::perror("write");
    return 1;
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  (*server)->Stop();
  // rfind from position 0 matches only a prefix, here the status line.
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("{\"status\":\"ok\"}") == std::string::npos) {
    std::fprintf(stderr, "healthz answered: %s\n", answer.c_str());
    return 1;
  }
  std::printf("healthz 200\n");
  return 0;
}
