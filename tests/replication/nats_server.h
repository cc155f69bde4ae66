// nats-server processes for the replication tests: one JetStream server, or
// a three-node JetStream cluster, on free loopback ports with private store
// directories, started and stopped by the test (or benchmark) itself.
// Failures to start are reported on standard error and by the results.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

extern char** environ;

namespace vantor::jetstream::testing {

inline std::string NatsServerBinary() {
  if (const char* env = getenv("NATS_SERVER"); env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

// A port nothing listens on right now (the kernel's choice of a free one).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True once a client can connect to the server and JetStream answers an
// account request there.
inline bool JetStreamAnswers(int port) {
  natsConnection* nc = nullptr;
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  std::string url = "nats://127.0.0.1:" + std::to_string(port);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetTimeout(o, 1000);
  natsOptions_SetAllowReconnect(o, false);
  bool ok = false;
  if (natsConnection_Connect(&nc, o) == NATS_OK) {
    jsCtx* js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 1000;
    if (natsConnection_JetStream(&js, nc, &jo) == NATS_OK) {
      jsAccountInfo* ai = nullptr;
      if (js_GetAccountInfo(&ai, js, nullptr, nullptr) == NATS_OK) {
        ok = true;
        jsAccountInfo_Destroy(ai);
      }
      jsCtx_Destroy(js);
    }
    natsConnection_Destroy(nc);
  }
  natsOptions_Destroy(o);
  return ok;
}

// One nats-server process. Its ports and store directory stay the same over
// restarts, so a restarted server finds its streams again.
class NatsServer {
 public:
  // `dir` must exist; the server keeps its store and log under it.
  explicit NatsServer(std::string dir, std::vector<std::string> extra_args = {})
      : dir_(std::move(dir)), extra_(std::move(extra_args)), port_(FreePort()) {}
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Cluster membership: this node's route port and every node's route port.
  void SetCluster(std::string name, int route_port, std::vector<int> routes) {
    server_name_ = std::move(name);
    route_port_ = route_port;
    routes_ = std::move(routes);
  }

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Starts the process; with `wait_ready` returns only once JetStream
  // answers (a cluster node can only answer once the cluster has a leader).
  bool Start(bool wait_ready = true) {
    if (pid_ > 0) return true;
    std::vector<std::string> args = {NatsServerBinary(),
                                     "-js",
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-sd",
                                     dir_ + "/store",
                                     "-l",
                                     dir_ + "/server.log"};
    if (!server_name_.empty()) {
      args.insert(args.end(), {"--server_name", server_name_, "--cluster_name", "vantor-test", "--cluster",
                               "nats://127.0.0.1:" + std::to_string(route_port_)});
      std::string routes;
      for (int r : routes_) {
        if (r == route_port_) continue;
        if (!routes.empty()) routes += ",";
        routes += "nats://127.0.0.1:" + std::to_string(r);
      }
      args.insert(args.end(), {"--routes", routes});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      fprintf(stderr, "cannot start %s: %s\n", argv[0], platform::ErrnoText(rc).c_str());
      return false;
    }
    return !wait_ready || WaitReady();
  }

  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        fprintf(stderr, "nats-server exited at start; see %s/server.log\n", dir_.c_str());
        return false;
      }
      if (JetStreamAnswers(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fprintf(stderr, "nats-server on port %d not ready\n", port_);
    return false;
  }

  // Ends the process with `sig` and reaps it.
  void Kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
  }
  // A clean shutdown.
  void Stop() { Kill(SIGTERM); }

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  int port_;
  pid_t pid_ = 0;
  std::string server_name_;
  int route_port_ = 0;
  std::vector<int> routes_;
};

// Three JetStream nodes routed to each other on loopback.
class NatsCluster {
 public:
  explicit NatsCluster(const std::string& dir) {
    std::vector<int> routes = {FreePort(), FreePort(), FreePort()};
    for (int i = 0; i < 3; ++i) {
      std::string d = dir + "/n" + std::to_string(i + 1);
      std::filesystem::create_directories(d);
      nodes_.push_back(std::make_unique<NatsServer>(d));
      nodes_.back()->SetCluster("n" + std::to_string(i + 1), routes[i], routes);
    }
  }
  bool Start() {
    for (auto& n : nodes_) {
      if (!n->Start(false)) return false;
    }
    for (auto& n : nodes_) {
      if (!n->WaitReady()) return false;
    }
    return true;
  }
  NatsServer& node(int i) { return *nodes_[i]; }
  // Every node's URL, comma-separated, as a client takes them.
  std::string urls() const {
    std::string u;
    for (auto& n : nodes_) u += (u.empty() ? "" : ",") + n->url();
    return u;
  }

 private:
  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

}  // namespace vantor::jetstream::testing
