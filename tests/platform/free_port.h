// Loopback TCP ports for servers that a test starts as a separate process
// (nats-server, prometheus) and that must be told their port in advance.
//
// A port the kernel hands out for a bind to port 0 comes from its ephemeral
// range, the same range every outgoing connection of every process on the
// machine takes its local port from; between our check and the server's own
// bind, a busy machine may hand that very port to a client (or to another
// test's check). So the ports here are drawn at random from below the
// ephemeral range (or above it, when there is more room there), checked
// with a bind, and never handed out twice by one process. A server that
// still finds its port taken must be restarted on another one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace vantor::platform::testing {

// Whether a listening socket could bind 127.0.0.1:`port` right now.
inline bool PortBindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // As the servers do: a port whose connections linger in TIME_WAIT is free.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

// A port nothing is bound to right now, outside the kernel's ephemeral
// range when there is room; 0 when none is found.
inline int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}());
  int lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  // Ports under 10000 are where system services listen by default.
  int first = 10000, last = lo - 1;
  if (65535 - hi > last - first) first = hi + 1, last = 65535;
  std::lock_guard<std::mutex> lock(mu);
  if (last - first >= 1000) {
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
      int port = pick(rng);
      if (given.count(port) == 0 && PortBindable(port)) {
        given.insert(port);
        return port;
      }
    }
  }
  // No room outside the ephemeral range: the kernel's choice.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    if (port == 0) return 0;
    if (given.insert(port).second) return port;
  }
  return 0;
}

}  // namespace vantor::platform::testing
