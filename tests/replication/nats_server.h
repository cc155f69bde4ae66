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
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "tests/platform/free_port.h"

extern char** environ;

namespace vantor::jetstream::testing {

using ::vantor::platform::testing::FreePort;

inline std::string NatsServerBinary() {
  if (const char* env = getenv("NATS_SERVER"); env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "nats-server";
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
    if (!spawn()) return false;
    return !wait_ready || WaitReady();
  }

  // Waits until JetStream answers. A server that never answered before and
  // exits because one of its ports was taken in the meantime (by a client's
  // connection, or another test's server) is started again on new ports; a
  // restarted one keeps its ports, which its clients know, and is retried on
  // them for a while.
  bool WaitReady() {
    for (int retries = 0;; ++retries) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool exited = false;
      while (!exited && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = 0;
          exited = true;
        } else if (JetStreamAnswers(port_)) {
          served_ = true;
          return true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      if (!exited) {
        fprintf(stderr, "nats-server on port %d not ready\n", port_);
        return false;
      }
      if (!portTaken() || retries >= 10) {
        fprintf(stderr, "nats-server exited at start; see %s/server.log\n", dir_.c_str());
        return false;
      }
      std::string ports = std::to_string(port_);
      if (route_port_ != 0) ports += " or " + std::to_string(route_port_);
      if (!served_) {
        fprintf(stderr, "nats-server: port %s was taken; trying others\n", ports.c_str());
        port_ = FreePort();
        if (route_port_ != 0) route_port_ = FreePort();
      } else {
        fprintf(stderr, "nats-server: port %s is taken; trying again\n", ports.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      if (!spawn()) return false;
    }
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
  bool spawn() {
    std::vector<std::string> args = {
        NatsServerBinary(), "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
        dir_ + "/store",    "-l",  log()};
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
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::error_code ec;
    log_start_ = std::filesystem::exists(log(), ec) ? std::filesystem::file_size(log(), ec) : 0;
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
    return true;
  }

  std::string log() const { return dir_ + "/server.log"; }

  // Whether the log written since the last spawn tells of a port in use.
  bool portTaken() const {
    std::ifstream in(log());
    in.seekg(static_cast<std::streamoff>(log_start_));
    std::string since((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return since.find("address already in use") != std::string::npos;
  }

  std::string dir_;
  std::vector<std::string> extra_;
  int port_;
  pid_t pid_ = 0;
  std::string server_name_;
  int route_port_ = 0;
  std::vector<int> routes_;
  bool served_ = false;  // JetStream answered on these ports once
  uintmax_t log_start_ = 0;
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
