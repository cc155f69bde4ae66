// The broker over HTTP, and a page of metrics alone.
//
//   vantor::HTTPOptions opts;                       // 127.0.0.1:8080
//   opts.TokenFile = "/etc/vantor/token";           // optional bearer token
//   auto server = vantor::ServeHTTP(*broker, opts); // serves until Stop()
//   if (!server) return server.error();
//   ...
//   (*server)->Stop();                              // or let it go out of scope
//
// Routes (JSON wherever a body is structured; errors are {"error":"..."};
// /openapi.json describes each with its parameters, bodies and answers):
//   POST /topics/{name}/messages            publish the body; 201 {"id":N} once synced
//   POST /topics/{name}/messages?batch=lines one payload per line; 201 {"ids":[...]}
//   POST /topics/{name}/messages?batch=json  a JSON array of strings; 201 {"ids":[...]}
//   GET  /topics/{name}/messages/next[?wait=2s]  the oldest queued message; 204 when none
//   GET  /topics/{name}/messages?from=ID&limit=N replay from the log
//   GET  /topics/{name}/events               Server-Sent Events, resumable with Last-Event-ID
//   DELETE /topics/{name}                    remove the topic; 204, 404 when absent
//   GET  /topics  GET /healthz  GET /metrics  GET / (the dashboard page)
//   GET  /openapi.json                       the OpenAPI 3 document of every route
//   POST /topics/{name}/consumers/{c}/fetch?max=N&wait=D  an acknowledging
//        consumer's deliveries (made on first use); .../ack, .../nak,
//        .../progress, .../term {"ids":[...]}; .../seek {"id":N};
//   GET  /topics/{name}/consumers[/{c}]  DELETE /topics/{name}/consumers/{c}
//        (README.md, "Work queues over HTTP")
//
// The read routes answer 404 for a topic the broker does not have, and
// create nothing: topics are made by publishing. Over HTTP a topic name
// must be UTF-8 text (400 otherwise).
//
// A publish's request headers: Vantor-Header-<name> (a message header
// <name>; a ?batch=json body may also be {"messages":[...],"headers":{...}}),
// Idempotency-Key (a repeat within the topic's duplicate window stores
// nothing: 200 {"id":N,"duplicate":true}) and Vantor-Expected-Last-Id (409
// when the topic's last ID is another). Messages in JSON and events carry
// "headers" and "idempotency_key" when they have them.
//
// Ownership: the server refers to the broker, which must outlive it, and
// owns its listening socket and threads; Stop (or the destructor) ends every
// open stream, closes the socket and joins the threads.
//
// Threads: one thread runs every connection's reading, writing and time
// bounds (event-driven, so an idle or slow connection costs no thread);
// HTTPOptions::Workers threads publish and read; a waiting GET, a replay and
// an event stream each have a thread of their own while they run, at most
// HTTPOptions::MaxStreams. None run before ServeHTTP or after Stop.
//
// Thread-safety: Stop may be called from any thread, once or many times.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "vantor/result.h"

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
  // every route but /healthz, /openapi.json and / (the dashboard page, which
  // asks for it) requires "Authorization: Bearer <token>".
  std::string TokenFile;
  std::string TokenEnv;
  // Where a line per request goes, if anywhere: a file's path (created if
  // needed, appended to) or "-" for standard output. A line reads
  //   2027-01-02T05:49:12.345Z 127.0.0.1 GET /topics/foo/messages 201 9 0.412ms
  // the time of the request's first byte (UTC), the client's address, the
  // method and target as sent (escaped for a terminal), the status, the
  // body's bytes sent and the time to the end of the response (a stream's
  // whole life). Headers, the token's included, are never logged. Lines are
  // written by a thread of their own; when the file falls more than 65,536
  // lines behind, the rest are counted and the log says how many it dropped.
  std::string AccessLog;
  // The largest request body; a larger one is refused with 413.
  size_t MaxBodyBytes = 1 << 20;
  // Connections held open at once, idle ones included; one beyond it is
  // answered 503 and closed. Each costs a descriptor and a few KiB, no
  // thread.
  size_t MaxConnections = 10000;
  // Requests that take a thread of their own at once (waiting GETs,
  // replays, event streams); one beyond it is answered 503.
  size_t MaxStreams = 1024;
  // Threads that publish and read for the other requests.
  size_t Workers = 16;
  // The bounds of a request head: the request line (414 beyond), the header
  // section's bytes and its number of fields (431 beyond).
  size_t MaxRequestLine = 8 * 1024;
  size_t MaxHeaderBytes = 16 * 1024;
  size_t MaxHeaderFields = 100;
  // Payloads in one batch publish (?batch=lines or ?batch=json); more is
  // refused with 400 and nothing is stored.
  size_t MaxBatchMessages = 10000;
  // The time bounds of reading a request: its head (from its first byte),
  // its body, and the wait for the first byte of a next request on an idle
  // connection (a new one included). A head or body too slow is answered
  // 408 and the connection closed; an idle connection is closed.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(5);
  // The longest ?wait= a client may ask for, and the time bound of writing
  // a response (a client that does not read is dropped). Event streams run
  // until their client goes.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);
  // An idle event stream sends a comment line this often, so that proxies
  // keep it open and a client that went away is noticed.
  std::chrono::milliseconds Heartbeat = std::chrono::seconds(15);
  // The largest ?limit= of a replay.
  size_t MaxReplay = 1000;
  // A replay is written as it is read, this many bytes of JSON at a time.
  size_t ReplayBudgetBytes = 256 * 1024;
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
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts serving `broker` as HTTPOptions describe. Fails when the address
// cannot be parsed or bound, or the token option names a missing or empty
// source.
Result<std::unique_ptr<HTTPServer>> ServeHTTP(Vantor& broker, HTTPOptions options);

// Serves GET /metrics alone (404 for any other path) on `address` (as
// HTTPOptions::Listen), for embedders who want the metrics only: the
// process-wide registry, where a broker with Options::Metrics registers
// its metrics.
Result<std::unique_ptr<HTTPServer>> RunMetrics(std::string_view address);

}  // namespace vantor
