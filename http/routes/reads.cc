// Reading a topic: taking the oldest queued message (waiting for one if
// asked) and replaying the log from an ID or a time.
#include <algorithm>
#include <chrono>
#include <string>

#include "broker/broker.h"
#include "http/json.h"
#include "http/routes.h"
#include "platform/rfc3339.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using platform::Result;
using namespace std::chrono_literals;

std::optional<Response> checkNext(const RouteContext& routes, const Request& req) {
  if (auto refused = CheckTopicName(req)) return refused;
  if (std::optional<std::string_view> w = req.target.Param("wait")) {
    if (Result<std::chrono::nanoseconds> d = ParseWait(*w, routes.options().RequestTimeout); !d) {
      return ErrorResponse(400, "wait: " + d.error().Text());
    }
  }
  return std::nullopt;
}

Response next(RouteContext& routes, Request& req, Exchange& ex) {
  Vantor& broker = routes.broker();
  const std::string& name = req.params[0];
  std::chrono::nanoseconds wait{0};
  if (std::optional<std::string_view> w = req.target.Param("wait")) {
    wait = *ParseWait(*w, routes.options().RequestTimeout);
  }
  TopicPtr topic = routes.FindTopic(name);
  if (!topic) return NoTopicResponse(name);
  if (req.head_only) {
    // HEAD takes nothing: it says whether a GET would find a message now.
    for (const TopicStats& s : broker.Stats()) {
      if (s.Name == name && s.QueueLength > 0) return JSONResponse(200, "");
    }
    Response r;
    r.status = 204;
    return r;
  }
  // The wait is taken in slices, so that a client that goes away, or a
  // server that stops, is noticed before a message is taken for nobody;
  // a put wakes the slice at once.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<Message> m;
  for (;;) {
    if (ex.Gone() || routes.Stopping()) break;
    auto left = deadline - std::chrono::steady_clock::now();
    auto slice = std::max<std::chrono::nanoseconds>(0ns, std::min<std::chrono::nanoseconds>(left, 100ms));
    m = broker.Get(topic, slice);
    if (m || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (m && ex.Gone()) {
    BrokerOf(broker).GiveBack(*m);
    m.reset();
  }
  if (!m) {
    Response r;
    r.status = 204;
    return r;
  }
  Response r = JSONResponse(200, MessageJSON(*m) + "\n");
  // A response that never reached the client hands its message back.
  Vantor* owner = &broker;
  Message taken = *m;
  r.on_sent = [owner, taken](bool written) {
    if (!written) BrokerOf(*owner).GiveBack(taken);
  };
  return r;
}

std::optional<Response> checkReplay(const RouteContext& routes, const Request& req) {
  if (auto refused = CheckTopicName(req)) return refused;
  if (std::optional<std::string_view> f = req.target.Param("from")) {
    if (Result<int64_t> id = ParseID(*f); !id) return ErrorResponse(400, "from: " + id.error().Text());
  }
  if (std::optional<std::string_view> s = req.target.Param("since")) {
    if (Result<Time> t = platform::ParseRFC3339(*s); !t)
      return ErrorResponse(400, "since: " + t.error().Text());
  }
  if (std::optional<std::string_view> l = req.target.Param("limit")) {
    if (Result<size_t> n = ParseLimit(*l, routes.options().MaxReplay); !n) {
      return ErrorResponse(400, "limit: " + n.error().Text());
    }
  }
  return std::nullopt;
}

// The replay is written as it is read, a budget of bytes at a time, so
// that its memory follows the budget and not the number of messages. Each
// message's JSON is made straight from the log's buffers (Vantor::Visit),
// with no message built for it; the writing happens between visits, never
// while the log is held.
Response replay(RouteContext& routes, Request& req, Exchange& ex) {
  const HTTPOptions& options = routes.options();
  int64_t from = 0;
  size_t limit = std::min<size_t>(100, options.MaxReplay);
  if (std::optional<std::string_view> f = req.target.Param("from")) from = *ParseID(*f);
  if (std::optional<std::string_view> l = req.target.Param("limit"))
    limit = *ParseLimit(*l, options.MaxReplay);
  int64_t next = std::max<int64_t>(from, 1);
  TopicPtr topic = routes.FindTopic(req.params[0]);
  if (!topic) return NoTopicResponse(req.params[0]);
  if (std::optional<std::string_view> s = req.target.Param("since")) {
    // From the first message stored at or after the time (and not before
    // `from`, when both are given).
    Result<int64_t> found = routes.broker().FindTime(topic, *platform::ParseRFC3339(*s));
    if (!found) return ErrorResponse(500, found.error().Text());
    from = std::max(from, *found);
    next = std::max<int64_t>(from, 1);
  }
  std::string out = "{\"messages\":[";
  size_t sent = 0;
  // Up to `most` more messages into `out`, ending early once `out` holds a
  // budget's worth; how many there were.
  auto visit = [&](size_t most) {
    return routes.broker().Visit(topic, next, most, [&](const MessageView& v) {
      if (sent > 0) out += ',';
      AppendMessageJSON(out, v);
      next = v.ID + 1;
      ++sent;
      return out.size() < options.ReplayBudgetBytes;
    });
  };
  // The first visit decides the status: an error before anything is sent
  // is still a 500. HEAD answers the status and type alone (the length is
  // not known without the whole read).
  Result<size_t> got = visit(req.head_only ? 1 : limit);
  if (!got) return ErrorResponse(500, got.error().Text());
  if (req.head_only) return JSONResponse(200, "");
  if (sent == 0) {
    out += "],\"next\":" + std::to_string(next) + "}\n";
    return JSONResponse(200, out);
  }
  Response head;
  if (!ex.Begin(head)) return head;
  while (sent<limit&& * got> 0) {
    if (!ex.Write(out)) return head;
    out.clear();
    got = visit(limit - sent);
    if (!got) {
      // The status is sent: the body is cut short, which the client sees
      // as a truncated response, never as a complete one.
      head.close = true;
      return head;
    }
  }
  out += "],\"next\":" + std::to_string(next) + "}\n";
  ex.Write(out);
  return head;
}

}  // namespace

void AddReadsRoutes(RouteContext& routes) {
  RouteContext* r = &routes;
  routes.Add({"GET",
              {"topics", "{}", "messages"},
              Work::kLong,
              false,
              [r](const Request& req) { return checkReplay(*r, req); },
              [r](Request& req, Exchange& ex) { return replay(*r, req, ex); }});
  routes.Add({"GET",
              {"topics", "{}", "messages", "next"},
              Work::kLong,
              false,
              [r](const Request& req) { return checkNext(*r, req); },
              [r](Request& req, Exchange& ex) { return next(*r, req, ex); }});
}

}  // namespace vantor::http
