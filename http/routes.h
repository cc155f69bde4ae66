// The routes of the HTTP service, apart from the transport that carries
// them: a table of method and path patterns, each with the checks that need
// no body and the handler that answers. Internal to the http module.
//
// The transport (server.cc) reads a request head, finds its route here,
// runs Admit (the token, then the route's own checks) before any byte of the
// body is read, reads the body within the bound, and calls the handler on
// the kind of thread the route asks for. A refusal is a Response; the
// transport answers it and closes the connection when the body was not read.
//
// Adding routes: a file of its own under http/routes/, NAME.cc, defining
//   void Add<Name>Routes(RouteContext& routes)
// in vantor::http (NAME in snake_case, <Name> its UpperCamelCase: stream_admin.cc
// defines AddStreamAdminRoutes). The build lists every such file and the
// service calls each one's function once, in file-name order; nothing else
// needs editing. A route's pattern is literal segments and "{}" for a
// segment that is handed to the handler (Request::params, in order); where
// two patterns fit a path, the one whose first differing segment is literal
// wins, whatever the order they were added in. Every route is documented in
// http/openapi.json (served at /openapi.json): a test fails for a route the
// document lacks, and calls each documented one with its examples.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/wire.h"
#include "vantor/http.h"
#include "vantor/record.h"

namespace vantor {
class Vantor;
namespace platform::metrics {
class Registry;
class Counter;
class Summary;
}  // namespace platform::metrics
}  // namespace vantor

namespace vantor::http {

struct Request {
  const Head* head = nullptr;  // method, target and fields as sent
  Target target;
  std::vector<std::string> params;  // the "{}" segments of the route
  std::string body;
  bool head_only = false;  // a HEAD request: answered as GET, without the body, and taking nothing

  std::optional<std::string_view> Header(std::string_view name) const { return head->Value(name); }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after it
  // Called once the response is written (true) or could not be (false):
  // a handler that took something for this client gives it back on false.
  std::function<void(bool written)> on_sent;
};

Response JSONResponse(int status, std::string body);
Response ErrorResponse(int status, std::string_view text);
// 503: the broker is closed.
Response ClosedResponse();
// The registry's metrics as Prometheus' text format.
Response MetricsResponse(const platform::metrics::Registry& registry);
// A 400 for a topic name (the route's first "{}") that cannot name a topic,
// or that is not UTF-8 text (the broker takes any bytes; over HTTP a name
// is text, so that every client can spell it and no directory gets a name
// a terminal garbles).
std::optional<Response> CheckTopicName(const Request& req);
// 404 for a topic the broker does not have: read routes answer it rather
// than make the topic or wait for it (topics are made by publishing).
Response NoTopicResponse(std::string_view name);

// What a long-running handler (an event stream, a wait, a replay) writes
// through and watches. Write blocks until the bytes are handed to the
// socket (or the write time bound passes), so a handler holds at most what
// it wrote last.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends the status line and headers of a response whose body follows in
  // Write calls (chunked, or up to the close for HTTP/1.0). False when the
  // client is gone.
  virtual bool Begin(const Response& head) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // The client closed its side or the connection failed, or the server is
  // stopping: stop working for it.
  virtual bool Gone() const = 0;
};

// Where a handler runs: on the transport's own thread (quick, never
// blocking: no disk, no wait), on the pool of request workers (a publish's
// sync, a read of the log), or on a thread of its own for as long as it
// takes (a wait, a stream), of which there are at most
// HTTPOptions::MaxStreams.
enum class Work { kInline, kPool, kLong };

struct Route {
  std::string method;  // GET routes answer HEAD as well
  std::vector<std::string> pattern;
  Work work = Work::kPool;
  bool open = false;  // needs no token
  // Checks that need no body; a refusal is answered before the body is read.
  std::function<std::optional<Response>(const Request&)> check;
  // The answer. A handler that answered through the Exchange (Begin) returns
  // a Response that is not sent.
  std::function<Response(Request&, Exchange&)> handle;
};

class RouteTable {
 public:
  void Add(Route route) { routes_.push_back(std::move(route)); }
  const std::vector<Route>& Routes() const { return routes_; }

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> params;
    int status = 0;     // 404: no route has the path; 405: others' methods
    std::string allow;  // with 405
  };
  Match Find(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  std::vector<Route> routes_;
};

// What a route file is handed: the broker it serves, the server's options
// and metrics, and the table its routes go into. It outlives every route's
// handler, so handlers may keep a reference to it.
class RouteContext {
 public:
  RouteContext(Vantor& broker, const platform::metrics::Registry& registry, const HTTPOptions& options,
               RouteTable& table)
      : broker_(broker), registry_(registry), options_(options), table_(table) {}

  void Add(Route route) { table_.Add(std::move(route)); }

  Vantor& broker() const { return broker_; }
  const platform::metrics::Registry& registry() const { return registry_; }
  const HTTPOptions& options() const { return options_; }
  // True once the server is stopping: waits and streams look between slices
  // of 100 ms and end.
  bool Stopping() const { return stopping_.load(); }
  void SetStopping() { stopping_.store(true); }

  // The broker's topic of that name, if it has one; never creates it, so
  // that reading a name nobody wrote leaves no trace.
  TopicPtr FindTopic(std::string_view name) const;

 private:
  Vantor& broker_;
  const platform::metrics::Registry& registry_;
  const HTTPOptions& options_;
  RouteTable& table_;
  std::atomic<bool> stopping_{false};
};

// Calls every route file's Add<Name>Routes (the list is made by the build).
void AddRouteFiles(RouteContext& routes);

// The broker's routes, its token and its metrics.
class Service {
 public:
  // `broker` may be null: the metrics-only server (GET /metrics alone).
  Service(Vantor* broker, const platform::metrics::Registry& registry, const HTTPOptions& options,
          std::string token);
  ~Service();

  const RouteTable& Table() const { return table_; }
  // The token (unless the route is open), then the route's own checks.
  std::optional<Response> Admit(const Route& route, const Request& req) const;
  // Counts a finished request; a stream's time is not the server's.
  void Account(bool streamed, std::chrono::steady_clock::duration took);
  // Ends waits and streams soon (they look between slices of 100 ms).
  void Stopping();

 private:
  RouteTable table_;
  std::unique_ptr<RouteContext> context_;  // null for the metrics-only server
  const std::string token_;
  platform::metrics::Counter* requests_ = nullptr;
  platform::metrics::Summary* latency_ = nullptr;
};

}  // namespace vantor::http
