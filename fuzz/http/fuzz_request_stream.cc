// Byte streams against the real server on one connection: requests whose
// field lines, method, target, version and framing come from the input, each
// carrying a body that is itself a complete publish to the topic
// "smuggled". Whatever the server makes of the heads (accepting, refusing,
// timing out), a body is never a request, so nothing may ever be stored on
// "smuggled"; and every connection ends within its time bounds.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "http/server.h"
#include "vantor/vantor.h"

namespace {

using namespace std::chrono_literals;

const std::string kSmuggled =
    "POST /topics/smuggled/messages HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nZ";

struct Served {
  std::unique_ptr<vantor::Vantor> broker;
  std::unique_ptr<vantor::HTTPServer> server;
};

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    char dir[] = "/dev/shm/fuzz_request_stream.XXXXXX";
    char tmpl[] = "/tmp/fuzz_request_stream.XXXXXX";
    const char* path = mkdtemp(dir);
    if (path == nullptr) path = mkdtemp(tmpl);
    if (path == nullptr) __builtin_trap();
    std::string log_path = path;
    auto b = vantor::NewVantor({[log_path](vantor::Options& o) {
      o.LogPath = log_path;
      o.MaxQueueSize = 16;
      return vantor::Error();
    }});
    if (!b) __builtin_trap();
    out->broker = std::move(*b);
    vantor::HTTPOptions o;
    o.Listen = "127.0.0.1:0";
    o.MaxBodyBytes = 256;
    o.MaxHeaderBytes = 1024;
    o.MaxHeaderFields = 16;
    o.MaxRequestLine = 256;
    o.IdleTimeout = 50ms;
    o.HeaderTimeout = 200ms;
    o.BodyTimeout = 200ms;
    auto s = vantor::ServeHTTP(*out->broker, o);
    if (!s) __builtin_trap();
    out->server = std::move(*s);
    return out;
  }();
  return *s;
}

int64_t smuggledCount() {
  for (const vantor::TopicStats& s : served().broker->Stats()) {
    if (s.Name == "smuggled") return s.Sequence;
  }
  return 0;
}

// A piece of the input as one line's text: no CR or LF (each field line
// stays one line) and never the smuggled topic's name.
std::string lineText(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  for (size_t at; (at = out.find("smuggled")) != std::string::npos;) out.erase(at, 1);
  return out;
}

std::string hex(size_t n) {
  char b[20];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = served();
  FuzzedDataProvider in(data, size);
  static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "DELETE", "PUT", "post"};
  static constexpr const char* kTargets[] = {"/topics/t/messages",
                                             "/topics/t/messages?batch=lines",
                                             "/topics/t/messages?batch=json",
                                             "/healthz",
                                             "/topics/t/messages/next",
                                             "/topics/t/messages?from=1",
                                             "/nope",
                                             "/topics",
                                             "/metrics"};
  std::string stream;
  const int requests = in.ConsumeIntegralInRange(1, 4);
  for (int r = 0; r < requests && in.remaining_bytes() > 0; ++r) {
    std::string method =
        in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange<size_t>(0, 5)] : lineText(in, 8);
    std::string target = kTargets[in.ConsumeIntegralInRange<size_t>(0, 8)];
    if (in.ConsumeBool()) target += lineText(in, 16);
    const bool http10 = in.ConsumeIntegralInRange(0, 7) == 0;
    std::string head = method;
    head.append(" ").append(target).append(http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (in.ConsumeIntegralInRange(0, 7) != 0) head += "Host: a\r\n";
    const int fields = in.ConsumeIntegralInRange(0, 4);
    for (int f = 0; f < fields; ++f) {
      std::string line = lineText(in, 48);
      if (!line.empty()) head += line + "\r\n";  // an empty one would end the head
    }
    // The body: the smuggled request, maybe behind some bytes of payload,
    // framed by Content-Length or chunked.
    std::string body = in.ConsumeIntegralInRange(0, 3) == 0 ? lineText(in, 16) : std::string();
    body += kSmuggled;
    if (in.ConsumeBool()) {
      stream.append(head).append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
      stream.append(body);
    } else {
      stream += head + "Transfer-Encoding: chunked\r\n\r\n";
      const size_t cut = in.ConsumeIntegralInRange<size_t>(0, body.size());
      if (cut > 0) stream += hex(cut) + "\r\n" + body.substr(0, cut) + "\r\n";
      stream += hex(body.size() - cut) + "\r\n" + body.substr(cut) + "\r\n0\r\n\r\n";
    }
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.server->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
  // Small streams: the socket buffer takes them whole.
  (void)::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
  // The server answers in order and closes the connection once it idles,
  // refuses, or times out; by then every request it took is done.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();  // a connection that never ends
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  if (smuggledCount() != 0) __builtin_trap();
  return 0;
}
