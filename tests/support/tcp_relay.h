// A TCP relay on 127.0.0.1 for tests that need to come between a client and
// its server: it passes bytes both ways, and on the test's word holds back
// what the server sends (the client's bytes still reach the server, whose
// answers wait in the relay) or drops every connection.
//
//   TcpRelay relay(server.port());
//   ASSERT_TRUE(relay.Start());
//   client connects to relay.port() ...
//   relay.HoldReplies(true);   // the server's answers stop reaching clients
//   relay.DropConnections();   // both sides of every connection are closed
//
// A hold applies to the connections open at the time and to every one made
// while it lasts (so a client that reconnects gets no answer either). What
// was held back is passed on when the hold ends, unless its connection was
// dropped or closed meanwhile, in which case it is lost, as on a network
// that failed.
//
// One thread (started by Start, ended by Stop or the destructor) serves
// every connection. Thread-safety: every method may be called from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vantor::testing {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port) : target_port_(target_port) {}
  ~TcpRelay() { Stop(); }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on a port of the kernel's choosing and starts the thread; false
  // (with the reason on standard error) when that fails.
  bool Start();
  // Closes every connection and the listening socket, and ends the thread.
  void Stop();

  // The port clients connect to (0 before Start).
  int port() const { return port_; }

  void HoldReplies(bool hold);
  // Returns once every connection open at the call is closed.
  void DropConnections();

  // Connections accepted so far, and bytes of the server's held back now.
  int64_t Accepted() const { return accepted_.load(); }
  int64_t HeldBytes() const { return held_bytes_.load(); }

 private:
  void run();
  void wake();

  const int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> hold_{false};
  std::atomic<bool> stop_{false};
  // Drops asked for and drops done, under drop_mu_.
  std::mutex drop_mu_;
  std::condition_variable dropped_;
  uint64_t drops_asked_ = 0;
  uint64_t drops_done_ = 0;
  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> held_bytes_{0};
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace vantor::testing
