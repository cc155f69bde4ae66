// The transport of the HTTP service: one event loop (Boost.Asio) that
// accepts connections, reads request heads and bodies within their bounds
// and time limits, and writes responses; the routes (routes.cc) answer on
// the loop, on the worker pool or on a thread of their own.
#include "http/server.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "http/access_log.h"
#include "http/json.h"
#include "http/request.h"
#include "http/routes.h"
#include "http/wire.h"
#include "platform/log.h"
#include "platform/metrics/registry.h"
#include "vantor/vantor.h"

namespace vantor {

using platform::Error;
using platform::Result;
namespace pm = platform::metrics;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The two parts of an HTTPOptions::Listen value, the host without IPv6 brackets. Port 0 asks for
// any free port.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1" and port 8080.
Result<ListenAddress> parseListen(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Error::New("listen address " + std::string(address) + ": no port");
  ListenAddress a;
  a.host = std::string(address.substr(0, colon));
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  // An address with no host, such as ":8080", listens on the loopback interface only, so being
  // reachable from other machines has to be asked for.
  if (a.host.empty()) a.host = "127.0.0.1";
  Result<int64_t> port = http::ParseID(address.substr(colon + 1));
  if (!port || *port > 65535) return Error::New("listen address " + std::string(address) + ": bad port");
  a.port = static_cast<int>(*port);
  return a;
}

// Bounds under which a server could answer no request at all (every
// connection 503, every request line 414, every head 431, every replay
// empty) are refused at the start, not found by each client.
Error checkBounds(const HTTPOptions& o) {
  struct Bound {
    const char* name;
    size_t value;
  };
  for (const Bound& b : {Bound{"MaxConnections", o.MaxConnections}, Bound{"MaxRequestLine", o.MaxRequestLine},
                         Bound{"MaxHeaderBytes", o.MaxHeaderBytes},
                         Bound{"MaxHeaderFields", o.MaxHeaderFields}, Bound{"MaxReplay", o.MaxReplay}}) {
    if (b.value == 0)
      return Error::New(std::string("HTTPOptions::") + b.name + " is 0: no request could be answered");
  }
  return Error();
}

Result<std::string> readToken(const HTTPOptions& o) {
  if (!o.TokenFile.empty() && !o.TokenEnv.empty()) {
    return Error::New("token: set a token file or a token variable, not both");
  }
  std::string token;
  // Where the token came from, for its errors.
  std::string source;
  if (!o.TokenFile.empty()) {
    source = "token file " + o.TokenFile;
    errno = 0;
    std::ifstream in(o.TokenFile, std::ios::binary);
    if (!in) {
      std::string why =
          errno != 0 ? std::error_code(errno, std::generic_category()).message() : "cannot be read";
      return Error::New(source + ": " + why);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error::New(source + ": cannot be read");
    token = ss.str();
  } else if (!o.TokenEnv.empty()) {
    source = "token variable " + o.TokenEnv;
    const char* v = getenv(o.TokenEnv.c_str());
    if (v == nullptr) return Error::New(source + " is not set");
    token = v;
  } else {
    return std::string();
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!token.empty() && space(token.back())) token.pop_back();
  size_t lead = 0;
  while (lead < token.size() && space(token[lead])) ++lead;
  token.erase(0, lead);
  if (token.empty()) return Error::New(source + ": the token is empty");
  return token;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

// The fixed pool of workers: a queue of jobs, run in order of arrival.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Runs the jobs queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

class HTTPServer::Impl {
 public:
  Impl(Vantor* broker, const pm::Registry& registry, HTTPOptions options, std::string token,
       std::unique_ptr<http::AccessLog> access_log = nullptr)
      : options_(std::move(options)),
        access_log_(std::move(access_log)),
        warn_open_(broker != nullptr && token.empty()),
        service_(broker, registry, options_, std::move(token)),
        limits_{options_.MaxRequestLine, options_.MaxHeaderBytes, options_.MaxHeaderFields},
        acceptor_(io_),
        pool_(options_.Workers) {}

  ~Impl() { Stop(); }

  // The public server around `impl` (whose constructor only this class and
  // ServeHTTP reach).
  static std::unique_ptr<HTTPServer> Wrap(std::unique_ptr<Impl> impl) {
    return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
  }

  Error Start(const ListenAddress& address) {
    host_ = address.host;
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host_, ec);
    if (ec) {
      // A host name: the first address it resolves to.
      tcp::resolver resolver(io_);
      auto found = resolver.resolve(host_, std::to_string(address.port), ec);
      if (ec || found.empty()) return Error::New("cannot listen on " + host_ + ": " + ec.message());
      ip = found.begin()->endpoint().address();
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(address.port));
    const std::string where = host_ + ":" + std::to_string(address.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    // A burst of clients (100 event streams connecting at once) must not
    // wait out SYN retries.
    if (!ec) acceptor_.listen(kListenBacklog, ec);
    if (ec) return Error::New("cannot listen on " + where + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    if (warn_open_ && !ip.is_loopback()) {
      platform::log::Warnf(
          "http: listening on %s, beyond this machine, without a token: anyone who can reach it can publish, "
          "read and delete topics (set a token file or variable)",
          where.c_str());
    }
    accept();
    io_thread_ = std::thread([this] { io_.run(); });
    return Error();
  }

  // Stops accepting, lets the requests in flight finish (waits and streams
  // end within a slice), closes every connection and joins the threads.
  void Stop();

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }

 private:
  static constexpr int kListenBacklog = 1024;
  // Bytes read ahead while a request is served (a next request pipelined
  // behind it); beyond that the connection waits to be read again.
  static constexpr size_t kReadAhead = 64 * 1024;
  // After a response that closes the connection, what the client still
  // sends is read and dropped for a while, so that closing with unread
  // bytes does not reset the connection before the client has the answer.
  static constexpr size_t kLingerBytes = 1 << 20;
  static constexpr auto kLinger = 2s;

  class Connection;
  friend class Connection;

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        auto t = std::make_shared<asio::steady_timer>(io_, 50ms);
        t->async_wait([this, t](boost::system::error_code) {
          if (acceptor_.is_open()) accept();
        });
        return;
      }
      onAccept(std::move(sock));
      accept();
    });
  }

  void onAccept(tcp::socket sock);

  // Threads of the long requests: started per request, joined once done.
  void startLong(std::function<void()> fn) {
    std::lock_guard lock(long_mu_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    long_threads_.push_back(LongThread{std::thread([fn = std::move(fn), done] {
                                         fn();
                                         done->store(true);
                                       }),
                                       done});
  }

  void joinLongThreads(bool all) {
    std::list<LongThread> finished;
    {
      std::lock_guard lock(long_mu_);
      for (auto it = long_threads_.begin(); it != long_threads_.end();) {
        if (all || it->done->load()) {
          finished.push_back(std::move(*it));
          it = long_threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (LongThread& t : finished) t.thread.join();
  }

  void busyAdd(int d) {
    {
      std::lock_guard lock(mu_);
      busy_ += d;
    }
    if (d < 0) cv_.notify_all();
  }

  struct LongThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const HTTPOptions options_;
  // Before everything that serves requests, so that it is the last to go.
  const std::unique_ptr<http::AccessLog> access_log_;
  const bool warn_open_;  // a broker served without a token
  http::Service service_;
  const http::HeadLimits limits_;
  std::string host_;
  int port_ = 0;
  // Declared before the loop: connections left in its queue at the end
  // are destroyed with it and count themselves out here.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_connections_{0};
  std::atomic<size_t> long_running_{0};

  std::mutex long_mu_;
  std::list<LongThread> long_threads_;  // guarded by long_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  int busy_ = 0;          // requests being served; guarded by mu_

  asio::io_context io_;
  // Keeps the loop running while nothing is pending on it but a handler's
  // answer still will be (a stream whose client left, while stopping).
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<Connection>> connections_;  // on the loop's thread only
  WorkerPool pool_;
  std::thread io_thread_;
};

// One connection. Everything but Exchange's calls runs on the loop's thread;
// a handler on another thread reaches the connection only through posts to
// the loop.
class HTTPServer::Impl::Connection final : public std::enable_shared_from_this<Connection>,
                                           public http::Exchange {
 public:
  Connection(Impl& server, tcp::socket sock) : s_(server), sock_(std::move(sock)), timer_(server.io_) {}

  ~Connection() override { s_.open_connections_.fetch_sub(1); }

  void Start() {
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    if (s_.access_log_) {
      boost::system::error_code ec;
      tcp::endpoint peer = sock_.remote_endpoint(ec);
      if (!ec) client_ = peer.address().to_string();
    }
    waitForRequest();
  }

  // Closes a connection that is between requests (a stopping server).
  void StopIfIdle() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kHead) Close();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    gone_.store(true);
    boost::system::error_code ignored;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  // Exchange, from a long request's thread.
  bool Begin(const http::Response& head) override {
    chunked_ = head_.minor == 1;
    std::string out = statusLine(head);
    out += chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    out += "\r\n";
    began_ = true;
    status_.store(head.status);
    return sendFromThread(std::move(out));
  }

  bool Write(std::string_view bytes) override {
    if (bytes.empty()) return !Gone();
    sent_.fetch_add(bytes.size());
    std::string out;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      out.reserve(bytes.size() + static_cast<size_t>(n) + 2);
      out.append(size, static_cast<size_t>(n));
      out.append(bytes);
      out += "\r\n";
    } else {
      out.assign(bytes);
    }
    return sendFromThread(std::move(out));
  }

  bool Gone() const override { return gone_.load() || s_.stopping_.load(); }

 private:
  enum class Phase { kIdle, kHead, kBody, kBusy, kWrite, kLinger, kClosed };

  // Waiting for the first byte of a request, up to the idle bound.
  void waitForRequest() {
    phase_ = Phase::kIdle;
    head_ = http::Head();
    chunks_.reset();
    began_ = false;
    if (s_.stopping_.load()) return Close();
    arm(s_.options_.IdleTimeout);
    if (!in_.empty()) return onBytes();
    read();
  }

  void arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    const Phase armed = phase_;
    timer_.async_wait([self = shared_from_this(), armed](boost::system::error_code ec) {
      if (ec || self->phase_ != armed) return;
      self->onTimeout();
    });
  }

  void onTimeout() {
    switch (phase_) {
      case Phase::kHead:
        return refuse(http::ErrorResponse(408, "the request head took too long"));
      case Phase::kBody:
        return refuse(http::ErrorResponse(408, "the request body took too long"));
      default:
        return Close();  // idle, or a client that does not read what is written
    }
  }

  void read() {
    if (reading_ || phase_ == Phase::kClosed) return;
    reading_ = true;
    sock_.async_read_some(asio::buffer(rbuf_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            self->reading_ = false;
                            self->onRead(ec, n);
                          });
  }

  void onRead(boost::system::error_code ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      // The client closed or the connection failed: a request being served
      // learns it (Gone) and takes nothing more for it.
      gone_.store(true);
      if (phase_ == Phase::kBusy || phase_ == Phase::kWrite) return;
      return Close();
    }
    if (phase_ == Phase::kLinger) {
      lingered_ += n;
      if (lingered_ > kLingerBytes) return Close();
      return read();
    }
    in_.append(rbuf_.data(), n);
    if (phase_ == Phase::kBusy || phase_ == Phase::kWrite) {
      // Read ahead while serving, so that a client that goes away is
      // noticed; a pipelined request waits its turn.
      if (in_.size() < kReadAhead) read();
      return;
    }
    onBytes();
  }

  // New bytes in `in_` while reading a head or a body.
  void onBytes() {
    if (phase_ == Phase::kIdle) {
      phase_ = Phase::kHead;
      first_byte_ = Clock::now();
      first_byte_wall_ = std::chrono::system_clock::now();
      status_.store(0);
      sent_.store(0);
      arm(s_.options_.HeaderTimeout);
    }
    if (phase_ == Phase::kHead) {
      http::HeadResult h = http::ParseHead(in_, s_.limits_);
      if (h.state == http::HeadResult::kNeedMore) return read();
      if (h.state == http::HeadResult::kError) {
        in_.clear();
        return refuse(http::ErrorResponse(h.status, h.error));
      }
      in_.erase(0, h.consumed);
      head_ = std::move(h.head);
      started_ = Clock::now();
      return onHead();
    }
    if (phase_ == Phase::kBody) readBody();
  }

  // The head is read: every check that needs no body, before any of it is
  // read.
  void onHead() {
    req_ = http::Request();
    req_.head = &head_;
    req_.head_only = head_.method == "HEAD";
    Result<http::Target> target = http::ParseTarget(head_.target);
    if (!target) return refuse(http::ErrorResponse(400, target.error().Text()));
    req_.target = std::move(*target);
    http::RouteTable::Match m = s_.service_.Table().Find(head_.method, req_.target.segments);
    if (m.status == 404) {
      std::string path = head_.target.substr(0, head_.target.find('?'));
      return refuse(http::ErrorResponse(404, "no such route: " + head_.method + " " + path));
    }
    if (m.status == 405) {
      http::Response r =
          http::ErrorResponse(405, "method " + head_.method + " is not allowed here; allowed: " + m.allow);
      r.headers.emplace_back("Allow", m.allow);
      return refuse(std::move(r));
    }
    route_ = m.route;
    req_.params = std::move(m.params);
    if (std::optional<http::Response> refused = s_.service_.Admit(*route_, req_))
      return refuse(std::move(*refused));
    if (head_.framing == http::BodyFraming::kLength && head_.length > s_.options_.MaxBodyBytes) {
      return refuse(http::ErrorResponse(
          413, "the body is larger than " + std::to_string(s_.options_.MaxBodyBytes) + " bytes"));
    }
    if (route_->work == http::Work::kLong) {
      if (s_.long_running_.fetch_add(1) >= s_.options_.MaxStreams) {
        s_.long_running_.fetch_sub(1);
        return refuse(http::ErrorResponse(503, "too many waiting requests and streams"));
      }
      holds_long_ = true;
    }
    if (head_.framing == http::BodyFraming::kNone) return dispatch();
    if (head_.framing == http::BodyFraming::kChunked) {
      chunks_.emplace(s_.options_.MaxBodyBytes);
    }
    phase_ = Phase::kBody;
    arm(s_.options_.BodyTimeout);
    if (head_.expect_continue) {
      // The client waits for this before it sends the body; the body is
      // read behind it.
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock_, asio::buffer(*cont),
                        [self = shared_from_this(), cont](boost::system::error_code ec, size_t) {
                          if (ec) self->Close();
                        });
    }
    readBody();
  }

  void readBody() {
    if (chunks_) {
      http::ChunkedDecoder::Step step = chunks_->Feed(in_, &req_.body);
      in_.erase(0, step.consumed);
      if (step.status != 0) {
        in_.clear();
        return refuse(http::ErrorResponse(step.status, step.error));
      }
      if (!step.done) return read();
    } else {
      size_t want = static_cast<size_t>(head_.length) - req_.body.size();
      size_t take = std::min(want, in_.size());
      req_.body.append(in_, 0, take);
      in_.erase(0, take);
      if (take < want) return read();
    }
    dispatch();
  }

  // A refusal: answered, and the connection closed unless the request had
  // no body to skip (then it goes on: nothing of it is left unread).
  void refuse(http::Response r) {
    if (holds_long_) {
      s_.long_running_.fetch_sub(1);
      holds_long_ = false;
    }
    // A head that could not be read leaves no known request boundary, and a
    // body not read (or read in part) is never taken for a next request.
    if (head_.method.empty() || phase_ == Phase::kBody || head_.framing != http::BodyFraming::kNone) {
      r.close = true;
    }
    s_.busyAdd(1);
    phase_ = Phase::kBusy;
    s_.service_.Account(false, Clock::now() - started_);
    respond(std::move(r));
  }

  void dispatch() {
    if (s_.stopping_.load()) {
      http::Response r = http::ErrorResponse(503, "the server is stopping");
      r.close = true;
      return refuse(std::move(r));
    }
    phase_ = Phase::kBusy;
    timer_.cancel();
    s_.busyAdd(1);
    if (in_.size() < kReadAhead) read();
    auto self = shared_from_this();
    const http::Route* route = route_;
    auto run = [self, route]() -> http::Response {
      try {
        return route->handle(self->req_, *self);
      } catch (const std::exception& e) {
        platform::log::Warnf("http: %s %s failed: %s", self->head_.method.c_str(), self->head_.target.c_str(),
                             e.what());
        http::Response r = http::ErrorResponse(500, "internal error");
        r.close = true;
        return r;
      }
    };
    switch (route->work) {
      case http::Work::kInline:
        return finish(run());
      case http::Work::kPool:
        s_.pool_.Post([self, run] {
          http::Response r = run();
          asio::post(self->s_.io_, [self, r = std::move(r)]() mutable { self->finish(std::move(r)); });
        });
        return;
      case http::Work::kLong:
        s_.joinLongThreads(false);
        s_.startLong([self, run] {
          http::Response r = run();
          asio::post(self->s_.io_, [self, r = std::move(r)]() mutable { self->finish(std::move(r)); });
        });
        return;
    }
  }

  // The handler is done.
  void finish(http::Response r) {
    if (holds_long_) {
      s_.long_running_.fetch_sub(1);
      holds_long_ = false;
    }
    // An event stream's time is its client's, not the server's.
    s_.service_.Account(began_ && r.content_type == "text/event-stream", Clock::now() - started_);
    if (!began_) return respond(std::move(r));
    // A response written through Begin: its end. One cut short (r.close)
    // ends without the last chunk, so the client sees it incomplete; an
    // HTTP/1.0 one ends with the close.
    if (phase_ == Phase::kClosed || r.close || !chunked_) return done(true, false);
    write(std::make_shared<std::string>("0\r\n\r\n"), nullptr, !head_.keep_alive || s_.stopping_.load());
  }

  std::string statusLine(const http::Response& r) const {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (!r.content_type.empty() && r.status != 204) out += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [k, v] : r.headers) out.append(k).append(": ").append(v).append("\r\n");
    return out;
  }

  void respond(http::Response r) {
    if (phase_ == Phase::kClosed) {
      if (r.on_sent) r.on_sent(false);
      return done(true, false);
    }
    bool close = r.close || !head_.keep_alive || s_.stopping_.load();
    status_.store(r.status);
    if (!req_.head_only && r.status != 204) sent_.store(r.body.size());
    auto out = std::make_shared<std::string>(statusLine(r));
    if (r.status != 204) *out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (close) *out += "Connection: close\r\n";
    *out += "\r\n";
    if (!req_.head_only) *out += r.body;
    write(out, std::move(r.on_sent), close);
  }

  void write(const std::shared_ptr<std::string>& out, std::function<void(bool)> on_sent, bool close) {
    phase_ = Phase::kWrite;
    arm(s_.options_.RequestTimeout);
    asio::async_write(sock_, asio::buffer(*out),
                      [self = shared_from_this(), out, on_sent = std::move(on_sent), close](
                          boost::system::error_code ec, size_t) {
                        if (on_sent) on_sent(!ec);
                        self->done(close || ec.failed(), ec.failed());
                      });
  }

  // The request is over: the next one, or the end of the connection.
  void done(bool close, bool failed) {
    if (s_.access_log_) {
      s_.access_log_->Write({first_byte_wall_, client_, head_.method, head_.target, status_.load(),
                             sent_.load(), Clock::now() - first_byte_});
    }
    s_.busyAdd(-1);
    route_ = nullptr;
    if (phase_ == Phase::kClosed) return;
    if (failed || gone_.load()) return Close();
    if (close) return linger();
    waitForRequest();
  }

  // Closes our side for sending and drops what the client still sends, up
  // to a bound, before closing.
  void linger() {
    phase_ = Phase::kLinger;
    in_.clear();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    read();
  }

  // Writes from a long request's thread: posted to the loop, waited for up
  // to the write time bound.
  bool sendFromThread(std::string bytes) {
    if (Gone()) return false;
    auto out = std::make_shared<std::string>(std::move(bytes));
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> f = result->get_future();
    asio::post(s_.io_, [self = shared_from_this(), out, result] {
      if (self->phase_ == Phase::kClosed) return result->set_value(false);
      asio::async_write(self->sock_, asio::buffer(*out),
                        [self, out, result](boost::system::error_code ec, size_t) {
                          if (ec) self->gone_.store(true);
                          result->set_value(!ec);
                        });
    });
    if (f.wait_for(s_.options_.RequestTimeout) != std::future_status::ready) {
      gone_.store(true);
      asio::post(s_.io_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->sock_.cancel(ignored);
      });
      return false;
    }
    return f.get();
  }

  Impl& s_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::array<char, 16 * 1024> rbuf_;
  std::string in_;  // read, not yet taken
  bool reading_ = false;
  Phase phase_ = Phase::kIdle;
  std::atomic<bool> gone_{false};
  size_t lingered_ = 0;

  // The request being served.
  http::Head head_;
  http::Request req_;
  std::optional<http::ChunkedDecoder> chunks_;
  const http::Route* route_ = nullptr;
  bool holds_long_ = false;
  bool began_ = false;    // a long request answered through Begin
  bool chunked_ = false;  // its body is chunked
  Clock::time_point started_ = Clock::now();
  // For the access log: the client, when the request's first byte came,
  // the status answered and the body's bytes sent (a stream's writes
  // count from its thread).
  std::string client_;
  Clock::time_point first_byte_ = Clock::now();
  std::chrono::system_clock::time_point first_byte_wall_ = std::chrono::system_clock::now();
  std::atomic<int> status_{0};
  std::atomic<uint64_t> sent_{0};
};

void HTTPServer::Impl::onAccept(tcp::socket sock) {
  if (stopping_.load()) return;
  if (open_connections_.load() >= options_.MaxConnections) {
    // Answered at once and closed: the socket takes this small write.
    static const std::string kBody = http::ErrorJSON("too many connections");
    static const std::string kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
    const auto now = std::chrono::system_clock::now();
    boost::system::error_code ignored;
    sock.non_blocking(true, ignored);
    const size_t written = sock.write_some(asio::buffer(kFull), ignored);
    if (access_log_) {
      // No request was read: the line has no method or target, and the
      // body's bytes are those the socket took.
      std::string client;
      boost::system::error_code ec;
      if (tcp::endpoint peer = sock.remote_endpoint(ec); !ec) client = peer.address().to_string();
      const size_t head = kFull.size() - kBody.size();
      access_log_->Write({now, client, "", "", 503, written > head ? written - head : 0,
                          std::chrono::system_clock::now() - now});
    }
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    return;
  }
  open_connections_.fetch_add(1);
  auto c = std::make_shared<Connection>(*this, std::move(sock));
  // Forget the connections that are gone, now and then.
  if (connections_.size() > 64 && connections_.size() > 2 * open_connections_.load()) {
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  }
  connections_.push_back(c);
  c->Start();
}

void HTTPServer::Impl::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.store(true);
  service_.Stopping();
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& w : connections_) {
      if (auto c = w.lock()) c->StopIfIdle();
    }
  });
  {
    // A response stuck on a client that does not read gives up at the
    // write time bound.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.RequestTimeout + 1s, [&] { return busy_ == 0; });
  }
  asio::post(io_, [this] {
    for (auto& w : connections_) {
      if (auto c = w.lock()) c->Close();
    }
    connections_.clear();
  });
  joinLongThreads(/*all=*/true);
  pool_.Stop();
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stops explicitly; the Stop() in the destructor of Impl then returns at once.
HTTPServer::~HTTPServer() { Stop(); }
int HTTPServer::Port() const { return impl_->Port(); }
const std::string& HTTPServer::Host() const { return impl_->Host(); }
void HTTPServer::Stop() { impl_->Stop(); }

Result<std::unique_ptr<HTTPServer>> ServeHTTP(Vantor& broker, HTTPOptions options) {
  if (Error err = checkBounds(options); !err.ok()) return err;
  Result<ListenAddress> address = parseListen(options.Listen);
  if (!address) return address.error();
  Result<std::string> token = readToken(options);
  if (!token) return token.error();
  std::unique_ptr<http::AccessLog> access_log;
  if (!options.AccessLog.empty()) {
    Result<std::unique_ptr<http::AccessLog>> opened = http::AccessLog::Open(options.AccessLog);
    if (!opened) return opened.error();
    access_log = std::move(*opened);
  }
  const pm::Registry& registry = BrokerOf(broker).registry();
  auto impl = std::make_unique<HTTPServer::Impl>(&broker, registry, std::move(options), std::move(*token),
                                                 std::move(access_log));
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
  return HTTPServer::Impl::Wrap(std::move(impl));
}

Result<std::unique_ptr<HTTPServer>> RunMetrics(std::string_view address) {
  return RunMetrics(pm::Registry::Default(), address);
}

}  // namespace vantor
