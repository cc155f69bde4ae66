#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vantor::testing {

namespace {

// Reading stops while this much waits to be written on the other side (the
// server's side may hold more, see kHeldCap).
constexpr size_t kPendingCap = size_t{1} << 20;
// While replies are held, the server's bytes are still read, so that it
// never blocks on a full socket, up to this much per connection.
constexpr size_t kHeldCap = size_t{64} << 20;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setNonBlocking(fd);
  return fd;
}

// One relayed connection: the client's socket, the server's, and the bytes
// read from each and not yet written to the other.
struct Conn {
  int client = -1, server = -1;
  std::string to_server, to_client;
  bool closed = false;

  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// Reads what `fd` has into `buf`, up to `cap` bytes in all; false at the end
// of the stream or on an error.
bool readInto(int fd, std::string& buf, size_t cap) {
  char chunk[64 << 10];
  while (buf.size() < cap) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Writes what `fd` takes of `buf` and removes it; false on an error.
bool writeFrom(int fd, std::string& buf) {
  while (!buf.empty()) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n > 0) {
      buf.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

bool TcpRelay::Start() {
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("relay: pipe");
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("relay: listen");
    return false;
  }
  setNonBlocking(listen_fd_);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void TcpRelay::Stop() {
  std::lock_guard l(stop_mu_);
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TcpRelay::HoldReplies(bool hold) {
  hold_ = hold;
  wake();
}

void TcpRelay::DropConnections() {
  std::unique_lock l(drop_mu_);
  const uint64_t mine = ++drops_asked_;
  wake();
  dropped_.wait(l, [&] { return drops_done_ >= mine || stop_.load(); });
}

void TcpRelay::wake() {
  if (wake_fds_[1] < 0) return;
  char b = 1;
  (void)!::write(wake_fds_[1], &b, 1);
}

void TcpRelay::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  while (!stop_) {
    {
      std::lock_guard l(drop_mu_);
      if (drops_done_ < drops_asked_) {
        conns.clear();
        drops_done_ = drops_asked_;
        dropped_.notify_all();
      }
    }
    const bool hold = hold_;
    fds.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : conns) {
      short ce = 0, se = 0;
      if (c->to_server.size() < kPendingCap) ce |= POLLIN;
      if (!hold && !c->to_client.empty()) ce |= POLLOUT;
      if (c->to_client.size() < (hold ? kHeldCap : kPendingCap)) se |= POLLIN;
      if (!c->to_server.empty()) se |= POLLOUT;
      fds.push_back({c->client, ce, 0});
      fds.push_back({c->server, se, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
      std::perror("relay: poll");
      return;
    }
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_fds_[0], buf, sizeof buf) > 0) {
      }
    }
    int64_t held = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      const pollfd& cp = fds[2 + 2 * i];
      const pollfd& sp = fds[3 + 2 * i];
      bool ok = true;
      if (cp.revents & (POLLIN | POLLHUP | POLLERR)) ok = readInto(c.client, c.to_server, kPendingCap) && ok;
      if (sp.revents & (POLLIN | POLLHUP | POLLERR)) {
        ok = readInto(c.server, c.to_client, hold ? kHeldCap : kPendingCap) && ok;
      }
      // Whatever was read is passed on before a closed side closes the other.
      ok = writeFrom(c.server, c.to_server) && ok;
      if (!hold) ok = writeFrom(c.client, c.to_client) && ok;
      if (!ok) c.closed = true;
      held += static_cast<int64_t>(c.to_client.size());
    }
    held_bytes_ = hold ? held : 0;
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->closed; });
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto c = std::make_unique<Conn>();
        c->client = fd;
        c->server = connectLoopback(target_port_);
        if (c->server < 0) continue;  // the client sees its connection closed
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        conns.push_back(std::move(c));
      }
    }
  }
  std::lock_guard l(drop_mu_);
  drops_done_ = drops_asked_;
  dropped_.notify_all();
}

}  // namespace vantor::testing
