#include "http/server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/dashboard.h"
#include "http/json.h"
#include "http/request.h"
#include "platform/metrics/registry.h"
#include "broker/broker.h"
#include "vantor/vantor.h"

namespace vantor {

using platform::Error;
using platform::Result;
namespace pm = platform::metrics;
using namespace std::chrono_literals;

namespace {

// Per connection thread: what the pre-routing step learned about the
// request being served, for the handlers and the logger that follow it on
// the same thread.
thread_local bool tOverflow = false;  // this thread answers connections beyond the bound
thread_local bool tStamped = false;
thread_local bool tStreaming = false;
thread_local std::chrono::steady_clock::time_point tStart;

// The connection threads: started as connections arrive, up to `max`; a
// connection beyond them goes to one overflow thread, whose requests are
// answered 503 and closed. All are joined by shutdown().
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (shutdown_) return;
    if (running_ + jobs_.size() >= max_) {
      overflow_jobs_.push_back(std::move(fn));
      if (!overflow_.joinable()) overflow_ = std::thread([this] { run(overflow_jobs_, true); });
      lock.unlock();
      cv_.notify_all();
      return;
    }
    jobs_.push_back(std::move(fn));
    if (idle_ + starting_ < jobs_.size() && workers_.size() < max_) {
      ++starting_;
      workers_.emplace_back([this] { run(jobs_, false); });
    }
    lock.unlock();
    cv_.notify_all();
  }

  void shutdown() override {
    std::vector<std::thread> workers;
    std::thread overflow;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      workers.swap(workers_);
      overflow.swap(overflow_);
    }
    cv_.notify_all();
    for (std::thread& t : workers) t.join();
    if (overflow.joinable()) overflow.join();
  }

 private:
  void run(std::deque<std::function<void()>>& jobs, bool overflow) {
    tOverflow = overflow;
    std::unique_lock lock(mu_);
    if (!overflow) --starting_;
    for (;;) {
      if (!overflow) ++idle_;
      cv_.wait(lock, [&] { return shutdown_ || !jobs.empty(); });
      if (!overflow) --idle_;
      if (jobs.empty()) return;  // shut down
      std::function<void()> fn = std::move(jobs.front());
      jobs.pop_front();
      if (!overflow) ++running_;
      lock.unlock();
      fn();
      lock.lock();
      if (!overflow) --running_;
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_, overflow_jobs_;
  std::vector<std::thread> workers_;
  std::thread overflow_;
  size_t idle_ = 0;      // workers waiting for a job
  size_t starting_ = 0;  // workers started that have not waited yet
  size_t running_ = 0;   // jobs being served
  bool shutdown_ = false;
};

// One connection's socket for the library's request handling. Reads go
// through a buffer (the library reads request lines byte by byte), and a
// response is collected and sent in one write when the request is done,
// rather than the library's separate writes of head and body, each its own
// packet. Event streams write through, so that every event leaves at once.
// The socket is tried first and waited for (poll, with the timeout) only
// when it would block.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    if (rpos_ < rend_) return true;
    if (!Flush()) return false;
    return waitFor(POLLIN, read_timeout_);
  }

  bool is_writable() const override { return waitFor(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (rpos_ == rend_) {
      // The client waits for what was written before it sends more (an
      // interim 100 Continue, say).
      if (!Flush()) return -1;
      ssize_t n = receive(rbuf_, sizeof rbuf_);
      if (n <= 0) return n;
      rpos_ = 0;
      rend_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, rend_ - rpos_);
    std::memcpy(ptr, rbuf_ + rpos_, n);
    rpos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (tStreaming) {
      if (!Flush() || !sendAll(ptr, size)) return -1;
      return static_cast<ssize_t>(size);
    }
    wbuf_.append(ptr, size);
    if (wbuf_.size() >= kFlushBytes && !Flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return sock_; }

  // Sends what was written; false when the client cannot take it.
  bool Flush() const {
    if (wbuf_.empty()) return true;
    bool ok = sendAll(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    return ok;
  }

  // Bytes of a next request already read.
  bool Buffered() const { return rpos_ < rend_; }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;

  bool waitFor(short events, std::chrono::microseconds timeout) const {
    pollfd p{sock_, events, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    int rc = 0;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (events | POLLHUP)) != 0 && (p.revents & POLLERR) == 0;
  }

  ssize_t receive(char* dst, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, dst, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(POLLIN, read_timeout_)) return -1;
    }
  }

  bool sendAll(const char* p, size_t size) const {
    while (size > 0) {
      ssize_t n = ::send(sock_, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, write_timeout_)) continue;
      return false;
    }
    return true;
  }

  // The connection's addresses, looked up once.
  void address(bool local, std::string& ip, int& port) const {
    Addr& a = local ? local_ : remote_;
    if (!a.known) {
      a.known = true;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int rc = local ? ::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len);
      char host[NI_MAXHOST] = "";
      char serv[NI_MAXSERV] = "";
      if (rc == 0 && ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv,
                                   sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        a.ip = host;
        a.port = std::atoi(serv);
      }
    }
    ip = a.ip;
    port = a.port;
  }

  struct Addr {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  const int sock_;
  const std::chrono::microseconds read_timeout_, write_timeout_;
  char rbuf_[16 * 1024];
  size_t rpos_ = 0, rend_ = 0;
  mutable std::string wbuf_;  // written, not yet sent
  mutable Addr remote_, local_;
};

// The library's server with our own connection loop around its request
// handling (ConnectionStream): keep-alive up to the library's count and
// timeout, a server that stops is noticed within 100 ms by an idle
// connection.
class Server final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    ConnectionStream strm(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                          seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET && nextRequest(strm);
         --count) {
      bool closed = false;
      ret = process_request(strm, count == 1, closed, nullptr);
      if (!strm.Flush()) ret = false;
      if (!ret || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Waits, up to the keep-alive timeout, for the first bytes of a request.
  bool nextRequest(ConnectionStream& strm) const {
    if (strm.Buffered()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    pollfd p{strm.socket(), POLLIN, 0};
    while (svr_sock_ != INVALID_SOCKET) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }
};

constexpr int kListenBacklog = 1024;

struct ListenAddress {
  std::string host;
  int port = 0;
};

Result<ListenAddress> parseListen(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Error::New("listen address " + std::string(address) + ": no port");
  ListenAddress a;
  a.host = std::string(address.substr(0, colon));
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) a.host = "127.0.0.1";
  Result<int64_t> port = http::ParseID(address.substr(colon + 1));
  if (!port || *port > 65535) return Error::New("listen address " + std::string(address) + ": bad port");
  a.port = static_cast<int>(*port);
  return a;
}

Result<std::string> readToken(const HTTPOptions& o) {
  if (!o.TokenFile.empty() && !o.TokenEnv.empty()) {
    return Error::New("token: set a token file or a token variable, not both");
  }
  std::string token;
  if (!o.TokenFile.empty()) {
    std::ifstream in(o.TokenFile, std::ios::binary);
    if (!in) return Error::New("token file " + o.TokenFile + ": cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    token = ss.str();
  } else if (!o.TokenEnv.empty()) {
    const char* v = getenv(o.TokenEnv.c_str());
    if (v == nullptr) return Error::New("token variable " + o.TokenEnv + " is not set");
    token = v;
  } else {
    return std::string();
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!token.empty() && space(token.back())) token.pop_back();
  size_t lead = 0;
  while (lead < token.size() && space(token[lead])) ++lead;
  token.erase(0, lead);
  if (token.empty()) return Error::New("the token is empty");
  return token;
}

// The texts of the statuses the library answers by itself.
const char* statusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 408:
      return "request timeout";
    case 413:
      return "payload too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    case 431:
      return "request header fields too large";
    case 500:
      return "internal server error";
    case 503:
      return "service unavailable";
    default:
      return "error";
  }
}

void sendJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void sendError(httplib::Response& res, int status, std::string_view text) {
  sendJSON(res, status, http::ErrorJSON(text));
}

}  // namespace

class HTTPServer::Impl {
 public:
  Impl(Vantor* broker, const pm::Registry& registry, HTTPOptions options, std::string token)
      : broker_(broker), registry_(registry), options_(std::move(options)), token_(std::move(token)) {
    if (broker_ != nullptr && broker_->metrics() != nullptr) {
      requests_ = broker_->metrics()->Counter("server", "requests");
      latency_ = broker_->metrics()->Summary("client", "latency_seconds");
    }
  }

  ~Impl() { Stop(); }

  Error Start(const ListenAddress& address) {
    host_ = address.host;
    const size_t max_connections = options_.MaxConnections;
    server_.new_task_queue = [max_connections] { return new ConnectionPool(max_connections); };
    auto timeout = options_.RequestTimeout;
    server_.set_read_timeout(timeout);
    server_.set_write_timeout(timeout);
    server_.set_keep_alive_timeout(5);
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    // The body limit is checked before reading (Content-Length) and while
    // reading (chunked bodies); this is the library's own backstop.
    server_.set_payload_max_length(options_.MaxBodyBytes + 1);
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return preRoute(req, res); });
    server_.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return expectContinue(req, res); });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { publish(req, res, reader); });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) sendError(res, res.status, statusText(res.status));
    });
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { account(); });
    // The library listens with a backlog of 5, too few for a burst of
    // clients (100 event streams connecting at once would wait out SYN
    // retries); listen() again on the bound socket raises it.
    int listen_fd = -1;
    server_.set_socket_options([&listen_fd](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd = sock;
    });
    if (address.port == 0) {
      port_ = server_.bind_to_any_port(host_);
      if (port_ < 0) return Error::New("cannot listen on " + host_ + ":0");
    } else {
      if (!server_.bind_to_port(host_, address.port)) {
        return Error::New("cannot listen on " + host_ + ":" + std::to_string(address.port));
      }
      port_ = address.port;
    }
    if (listen_fd >= 0) ::listen(listen_fd, kListenBacklog);
    listener_ = std::thread([this] {
      server_.listen_after_bind();
      listener_done_.store(true);
    });
    // The library's stop() acts only on a running server: one stopped
    // before its accept loop began would leave that loop waiting forever.
    while (!server_.is_running() && !listener_done_.load()) std::this_thread::sleep_for(1ms);
    return Error();
  }

  void Stop() {
    {
      std::lock_guard lock(stop_mu_);
      if (stopped_) return;
      stopped_ = true;
      stopping_.store(true);
    }
    stop_cv_.notify_all();
    {
      // Each stream ends with its closing chunk before the library stops
      // writing; one stuck on a stalled client gives up at its write
      // timeout.
      std::unique_lock lock(stop_mu_);
      stop_cv_.wait_for(lock, options_.RequestTimeout + 1s, [&] { return active_streams_ == 0; });
    }
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }

 private:
  // Waits up to `d` or until the server stops; true when it stops.
  bool sleepUnlessStopping(std::chrono::nanoseconds d) {
    std::unique_lock lock(stop_mu_);
    return stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
  }

  void account() {
    if (requests_ != nullptr) requests_->Inc();
    if (latency_ != nullptr && tStamped && !tStreaming) {
      latency_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
    }
    tStamped = false;
    tStreaming = false;
  }

  bool authorized(const httplib::Request& req) const {
    if (token_.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    std::optional<std::string_view> got = http::BearerToken(header);
    return got && http::ConstantTimeEqual(token_, *got);
  }

  // Routing, authorisation and the checks that need no body, for every
  // request; GET routes are answered here. Publishing continues in
  // publish() once the library has the body reader ready.
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    tStamped = true;
    tStreaming = false;
    tStart = std::chrono::steady_clock::now();
    if (tOverflow) {
      res.set_header("Connection", "close");
      sendError(res, 503, "too many connections");
      return HR::Handled;
    }
    Result<http::Target> target = http::ParseTarget(req.target);
    if (!target) {
      sendError(res, 400, target.error().Text());
      return HR::Handled;
    }
    http::RouteMatch route = http::MatchRoute(req.method, target->segments);
    // The metrics-only server has that one route.
    if (broker_ == nullptr && route.status != 404 && route.kind != http::RouteKind::kMetrics)
      route.status = 404;
    if (route.status == 404) {
      sendError(res, 404, "no such route: " + req.method + " " + req.path);
      return HR::Handled;
    }
    if (route.status == 405) {
      res.set_header("Allow", route.allow);
      sendError(res, 405, "method " + req.method + " is not allowed here; allowed: " + route.allow);
      return HR::Handled;
    }
    // Health checks and the dashboard page itself (which holds no data and
    // asks for the token) are open; everything else needs the token.
    if (route.kind != http::RouteKind::kHealth && route.kind != http::RouteKind::kDashboard && !authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "a valid bearer token is required");
      return HR::Handled;
    }
    if (!route.topic.empty() || isTopicRoute(route.kind)) {
      if (Error err = checkTopicName(route.topic); !err.ok()) {
        sendError(res, 400, err.Text());
        return HR::Handled;
      }
    }
    switch (route.kind) {
      case http::RouteKind::kPublish:
        if (Error err = checkPublishQuery(*target); !err.ok()) {
          sendError(res, 400, err.Text());
          return HR::Handled;
        }
        if (declaredTooLarge(req)) {
          res.set_header("Connection", "close");
          sendError(res, 413, "the body is larger than " + std::to_string(options_.MaxBodyBytes) + " bytes");
          return HR::Handled;
        }
        return HR::Unhandled;
      case http::RouteKind::kDashboard:
        res.status = 200;
        res.set_content(std::string(http::DashboardPage()), "text/html; charset=utf-8");
        res.set_header("Content-Security-Policy", std::string(http::DashboardPolicy()));
        return HR::Handled;
      case http::RouteKind::kHealth:
        sendJSON(res, 200, "{\"status\":\"ok\"}\n");
        return HR::Handled;
      case http::RouteKind::kMetrics:
        res.status = 200;
        res.set_content(registry_.Render(), "text/plain; version=0.0.4; charset=utf-8");
        return HR::Handled;
      case http::RouteKind::kTopics:
        topics(res);
        return HR::Handled;
      case http::RouteKind::kNext:
        next(route.topic, *target, res);
        return HR::Handled;
      case http::RouteKind::kReplay:
        replay(route.topic, *target, res);
        return HR::Handled;
      case http::RouteKind::kEvents:
        events(route.topic, req, *target, res);
        return HR::Handled;
    }
    return HR::Handled;
  }

  static bool isTopicRoute(http::RouteKind k) {
    return k == http::RouteKind::kPublish || k == http::RouteKind::kNext || k == http::RouteKind::kReplay ||
           k == http::RouteKind::kEvents;
  }

  int expectContinue(const httplib::Request& req, httplib::Response& res) {
    // Refuse before the client sends a body that will not be read.
    if (!authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      sendError(res, 401, "a valid bearer token is required");
      return 401;
    }
    if (declaredTooLarge(req)) {
      sendError(res, 413, "the body is larger than " + std::to_string(options_.MaxBodyBytes) + " bytes");
      return 413;
    }
    return 100;
  }

  // Whether the Content-Length header announces a body over the limit.
  bool declaredTooLarge(const httplib::Request& req) const {
    if (!req.has_header("Content-Length")) return false;
    Result<int64_t> n = http::ParseID(req.get_header_value("Content-Length"));
    return n && static_cast<uint64_t>(*n) > options_.MaxBodyBytes;
  }

  static Error checkTopicName(const std::string& name) { return ValidTopicName(name); }

  Error checkPublishQuery(const http::Target& t) const {
    if (std::optional<std::string_view> b = t.Param("batch")) {
      if (Result<http::BatchForm> f = http::ParseBatchForm(*b); !f) return Error::Wrap("batch", f.error());
    }
    return Error();
  }

  TopicPtr findTopic(const std::string& name) {
    for (TopicPtr& t : broker_->Topics()) {
      if (t->Name == name) return t;
    }
    return nullptr;
  }

  void publish(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Result<http::Target> target = http::ParseTarget(req.target);
    http::RouteMatch route =
        http::MatchRoute(req.method, target ? target->segments : std::vector<std::string>{});
    if (!target || route.status != 0 || route.kind != http::RouteKind::kPublish) {
      sendError(res, 404, "no such route");
      return;
    }
    const auto deadline = tStart + options_.RequestTimeout;
    std::string body;
    bool too_large = false, too_slow = false;
    bool read = reader([&](const char* data, size_t len) {
      if (body.size() + len > options_.MaxBodyBytes) {
        too_large = true;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        too_slow = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (too_large || too_slow || !read) {
      res.set_header("Connection", "close");
      if (too_large) {
        sendError(res, 413, "the body is larger than " + std::to_string(options_.MaxBodyBytes) + " bytes");
      } else if (too_slow) {
        sendError(res, 408, "the body took longer than the request time bound");
      } else {
        sendError(res, 400, "the body could not be read");
      }
      return;
    }
    // Publish finds the broker's topic by its name; the record passed is
    // only the name's carrier. Each connection thread keeps the last one it
    // used, so that a client posting to one topic does not take the
    // broker's exclusive lock (NewTopic) on every request.
    thread_local TopicPtr tLastTopic;
    if (!tLastTopic || tLastTopic->Name != route.topic) tLastTopic = broker_->NewTopic(route.topic);
    TopicPtr topic = tLastTopic;
    if (!topic) {
      sendError(res, 503, "the broker is closed");
      return;
    }
    std::optional<std::string_view> batch = target->Param("batch");
    if (!batch) {
      Result<Message> m = broker_->Publish(topic, std::move(body));
      if (!m) {
        if (m.error().Is(ErrClosed)) {
          sendError(res, 503, "the broker is closed");
        } else {
          sendError(res, 500, m.error().Text());
        }
        return;
      }
      sendJSON(res, 201, "{\"id\":" + std::to_string(m->ID) + "}\n");
      return;
    }
    Result<std::vector<std::string>> payloads = http::ParseBatch(body, *http::ParseBatchForm(*batch));
    if (!payloads) {
      sendError(res, 400, "batch: " + payloads.error().Text());
      return;
    }
    BatchResult stored = broker_->PublishBatch(topic, std::move(*payloads));
    std::string ids;
    for (const Message& m : stored.stored) {
      if (!ids.empty()) ids += ',';
      ids += std::to_string(m.ID);
    }
    if (stored.stored.empty() && stored.error.Is(ErrClosed)) {
      sendError(res, 503, "the broker is closed");
      return;
    }
    if (!stored.error.ok()) {
      // The stored prefix is reported with the error, so a client can
      // resend the rest.
      std::string out = "{\"error\":";
      http::AppendJSONString(out, stored.error.Text());
      out += ",\"ids\":[" + ids + "]}\n";
      sendJSON(res, 500, out);
      return;
    }
    sendJSON(res, 201, "{\"ids\":[" + ids + "]}\n");
  }

  void topics(httplib::Response& res) {
    std::string out = "{\"topics\":[";
    bool first = true;
    for (const TopicStats& s : broker_->Stats()) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      http::AppendJSONString(out, s.name);
      out += ",\"sequence\":" + std::to_string(s.sequence) +
             ",\"queue_length\":" + std::to_string(s.queue_length) +
             ",\"first_id\":" + std::to_string(s.first_id) + ",\"last_id\":" + std::to_string(s.last_id) +
             "}";
    }
    out += "]}\n";
    sendJSON(res, 200, out);
  }

  void next(const std::string& name, const http::Target& t, httplib::Response& res) {
    std::chrono::nanoseconds wait{0};
    if (std::optional<std::string_view> w = t.Param("wait")) {
      Result<std::chrono::nanoseconds> d = http::ParseWait(*w, options_.RequestTimeout);
      if (!d) {
        sendError(res, 400, "wait: " + d.error().Text());
        return;
      }
      wait = *d;
    }
    TopicPtr topic = wait.count() > 0 ? broker_->NewTopic(name) : findTopic(name);
    std::optional<Message> m;
    if (topic) {
      // The wait is taken in slices, so that a stopping server does not
      // wait out a long one; a put wakes the slice at once.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        m = broker_->Get(
            topic, std::max<std::chrono::nanoseconds>(0ns, std::min<std::chrono::nanoseconds>(left, 250ms)));
        if (m || stopping_.load() || std::chrono::steady_clock::now() >= deadline) break;
      }
    }
    if (!m) {
      res.status = 204;
      return;
    }
    sendJSON(res, 200, http::MessageJSON(*m) + "\n");
  }

  void replay(const std::string& name, const http::Target& t, httplib::Response& res) {
    int64_t from = 0;
    size_t limit = std::min<size_t>(100, options_.MaxReplay);
    if (std::optional<std::string_view> f = t.Param("from")) {
      Result<int64_t> id = http::ParseID(*f);
      if (!id) {
        sendError(res, 400, "from: " + id.error().Text());
        return;
      }
      from = *id;
    }
    if (std::optional<std::string_view> l = t.Param("limit")) {
      Result<size_t> n = http::ParseLimit(*l, options_.MaxReplay);
      if (!n) {
        sendError(res, 400, "limit: " + n.error().Text());
        return;
      }
      limit = *n;
    }
    std::string out = "{\"messages\":[";
    int64_t next = std::max<int64_t>(from, 1);
    if (TopicPtr topic = findTopic(name)) {
      Result<std::vector<Message>> got = broker_->Read(topic, from, limit);
      if (!got) {
        sendError(res, 500, got.error().Text());
        return;
      }
      for (size_t i = 0; i < got->size(); ++i) {
        if (i > 0) out += ',';
        out += http::MessageJSON((*got)[i]);
      }
      if (!got->empty()) next = got->back().ID + 1;
    }
    out += "],\"next\":" + std::to_string(next) + "}\n";
    sendJSON(res, 200, out);
  }

  // The stream starts after Last-Event-ID (a reconnecting client's last
  // event), else at ?from= (a first connection that wants the backlog too),
  // else with the messages put from now on.
  void events(const std::string& name, const httplib::Request& req, const http::Target& t,
              httplib::Response& res) {
    int64_t from = 0;
    if (req.has_header("Last-Event-ID")) {
      Result<int64_t> last = http::ParseID(req.get_header_value("Last-Event-ID"));
      if (!last || *last == INT64_MAX) {
        sendError(res, 400, "Last-Event-ID: not a message ID");
        return;
      }
      from = *last + 1;
    } else if (std::optional<std::string_view> f = t.Param("from")) {
      Result<int64_t> id = http::ParseID(*f);
      if (!id) {
        sendError(res, 400, "from: " + id.error().Text());
        return;
      }
      // from=0 would mean "only new ones"; as a query it means the first.
      from = std::max<int64_t>(*id, 1);
    }
    TopicPtr topic = broker_->NewTopic(name);
    if (!topic) {
      sendError(res, 503, "the broker is closed");
      return;
    }
    Result<std::shared_ptr<Subscription>> sub = broker_->SubscribeFrom(topic, from);
    if (!sub) {
      sendError(res, 503, sub.error().Text());
      return;
    }
    {
      std::lock_guard lock(stop_mu_);
      if (stopping_.load()) {
        sendError(res, 503, "the server is stopping");
        return;
      }
      ++active_streams_;
    }
    tStreaming = true;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    std::shared_ptr<Subscription> subscription = std::move(*sub);
    auto last_write =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscription, last_write, started](size_t, httplib::DataSink& sink) {
          if (!*started) {
            *started = true;
            static constexpr std::string_view kHello = "retry: 2000\n: connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          for (;;) {
            if (stopping_.load()) {
              sink.done();
              return true;
            }
            Result<std::optional<Message>> m = subscription->Next(100ms);
            if (!m) {
              // The topic went away or the broker closed: end the stream;
              // the client reconnects and resumes.
              sink.done();
              return true;
            }
            auto now = std::chrono::steady_clock::now();
            if (*m) {
              std::string ev =
                  "id: " + std::to_string((*m)->ID) + "\ndata: " + http::MessageJSON(**m) + "\n\n";
              *last_write = now;
              return sink.write(ev.data(), ev.size());
            }
            if (now - *last_write >= options_.Heartbeat) {
              static constexpr std::string_view kBeat = ": heartbeat\n\n";
              *last_write = now;
              return sink.write(kBeat.data(), kBeat.size());
            }
          }
        },
        [this, subscription](bool) {
          subscription->Close();
          {
            std::lock_guard lock(stop_mu_);
            --active_streams_;
          }
          stop_cv_.notify_all();
        });
  }

  Vantor* const broker_;
  const pm::Registry& registry_;
  const HTTPOptions options_;
  const std::string token_;
  pm::Counter* requests_ = nullptr;
  pm::Summary* latency_ = nullptr;

  Server server_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  std::string host_;
  int port_ = 0;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  int active_streams_ = 0;  // guarded by stop_mu_
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPServer::~HTTPServer() { Stop(); }
int HTTPServer::Port() const { return impl_->Port(); }
const std::string& HTTPServer::Host() const { return impl_->Host(); }
void HTTPServer::Stop() { impl_->Stop(); }

Result<std::unique_ptr<HTTPServer>> ServeHTTP(Vantor& broker, HTTPOptions options) {
  Result<ListenAddress> address = parseListen(options.Listen);
  if (!address) return address.error();
  Result<std::string> token = readToken(options);
  if (!token) return token.error();
  const pm::Registry& registry =
      broker.options().Registry != nullptr ? *broker.options().Registry : pm::Registry::Default();
  auto impl = std::make_unique<HTTPServer::Impl>(&broker, registry, std::move(options), std::move(*token));
  if (Error err = impl->Start(*address); !err.ok()) return err;
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

Result<std::unique_ptr<HTTPServer>> RunMetrics(const pm::Registry& registry, std::string_view address) {
  Result<ListenAddress> a = parseListen(address);
  if (!a) return a.error();
  HTTPOptions options;
  options.Listen = std::string(address);
  options.MaxConnections = 16;
  auto impl = std::make_unique<HTTPServer::Impl>(nullptr, registry, std::move(options), std::string());
  if (Error err = impl->Start(*a); !err.ok()) return err;
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

}  // namespace vantor
