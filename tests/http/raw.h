// A raw TCP client for tests that must send bytes no HTTP client would:
// sends what it is given and reads the responses back until the server
// closes the connection or a generous bound passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing {

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done(what was read)` holds, the server closes (closed()
  // then holds) or `bound` passes; returns what was read so far.
  template <class F>
  const std::string& ReadUntil(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!closed_ && !done(in_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  const std::string& ReadToClose(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return ReadUntil([](const std::string&) { return false; }, bound);
  }

  bool closed() const { return closed_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// The statuses of the responses in `bytes`, interim ones (100) included,
// in order. Each response's body is skipped by its Content-Length; chunked
// ones are not expected here.
inline std::vector<int> Statuses(std::string_view bytes) {
  std::vector<int> out;
  for (;;) {
    size_t start = bytes.find("HTTP/1.1 ");
    if (start == std::string_view::npos) return out;
    bytes.remove_prefix(start);
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    std::string_view head = bytes.substr(0, end);
    out.push_back(std::atoi(std::string(head.substr(9, 3)).c_str()));
    size_t body = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string_view::npos)
      body = std::strtoul(std::string(head.substr(cl + 16, 20)).c_str(), nullptr, 10);
    bytes.remove_prefix(std::min(bytes.size(), end + 4 + body));
  }
}

}  // namespace vantor::testing
