// The broker over HTTP, and a page of metrics alone.
//
//   vantor::HTTPOptions opts;                       // 127.0.0.1:8080
//   opts.TokenFile = "/etc/vantor/token";           // optional bearer token
//   auto server = vantor::ServeHTTP(*broker, opts); // serves until Stop()
//   if (!server) return server.error();
//   ...
//   (*server)->Stop();                              // or let it go out of scope
//
// Routes (JSON wherever a body is structured; errors are {"error":"..."}):
//   POST /topics/{name}/messages            publish the body; 201 {"id":N} once synced
//   POST /topics/{name}/messages?batch=lines one payload per line; 201 {"ids":[...]}
//   POST /topics/{name}/messages?batch=json  a JSON array of strings; 201 {"ids":[...]}
//   GET  /topics/{name}/messages/next[?wait=2s]  the oldest queued message; 204 when none
//   GET  /topics/{name}/messages?from=ID&limit=N replay from the log
//   GET  /topics/{name}/events               Server-Sent Events, resumable with Last-Event-ID
//   GET  /topics  GET /healthz  GET /metrics  GET / (the dashboard page)
//
// Ownership: the server refers to the broker, which must outlive it, and
// owns its listening socket and threads; Stop (or the destructor) ends every
// open stream, closes the socket and joins the threads.
//
// Threads: the server runs one thread that accepts connections and one per
// open connection, at most HTTPOptions::MaxConnections of them, started as
// connections arrive; a connection beyond that bound is answered 503 by one
// further thread and closed. None run before ServeHTTP or after Stop.
//
// Thread-safety: Stop may be called from any thread, once or many times.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vantor/result.h"

namespace vantor::platform::metrics {
class Registry;
}  // namespace vantor::platform::metrics

namespace vantor {

class Vantor;

struct HTTPOptions {
  // host:port to listen on. Port 0 takes a free port (see HTTPServer::Port).
  // ":port" listens on 127.0.0.1; other interfaces must be named, as
  // "0.0.0.0:8080" or "[::]:8080".
  std::string Listen = "127.0.0.1:8080";
  // Where the bearer token comes from, if any: the path of a file holding it
  // (surrounding white space ignored), or the name of an environment
  // variable holding it. Setting both is refused. When a token is set,
  // every route but /healthz requires "Authorization: Bearer <token>".
  std::string TokenFile;
  std::string TokenEnv;
  // The largest request body; a larger one is refused with 413.
  size_t MaxBodyBytes = 1 << 20;
  // Connections served at once; 100 event streams fit in the default.
  size_t MaxConnections = 256;
  // The time bound of one request (reading it, waiting, answering), and the
  // longest ?wait= a client may ask for. Event streams are not bound by it.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);
  // An idle event stream sends a comment line this often, so that proxies
  // keep it open and a client that went away is noticed.
  std::chrono::milliseconds Heartbeat = std::chrono::seconds(15);
  // The largest ?limit= of a replay.
  size_t MaxReplay = 1000;
};

class HTTPServer {
 public:
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port listened on (the one chosen when HTTPOptions::Listen asked for
  // port 0).
  int Port() const;
  // The host listened on, as given.
  const std::string& Host() const;
  // Ends every event stream, stops accepting and joins the threads.
  void Stop();

  class Impl;

 private:
  friend Result<std::unique_ptr<HTTPServer>> ServeHTTP(Vantor& broker, HTTPOptions options);
  friend Result<std::unique_ptr<HTTPServer>> RunMetrics(const platform::metrics::Registry& registry,
                                                        std::string_view address);
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts serving `broker` as HTTPOptions describe. Fails when the address
// cannot be parsed or bound, or the token option names a missing or empty
// source.
Result<std::unique_ptr<HTTPServer>> ServeHTTP(Vantor& broker, HTTPOptions options);

// Serves GET /metrics of `registry` alone (404 for any other path) on
// `address` (as HTTPOptions::Listen); for embedders who want the metrics
// only. `registry` must outlive the server.
Result<std::unique_ptr<HTTPServer>> RunMetrics(const platform::metrics::Registry& registry,
                                               std::string_view address);

}  // namespace vantor
