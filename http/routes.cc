/*
 * Matches a request's method and path segments to a route, decides whether the request may go on
 * to its handler, and builds the small responses that handlers share. Find returns pointers into
 * the route table's vector, so no route may be added once requests are being matched. The Service
 * constructor fills that table, with the metrics route alone or with the routes of the route
 * files, which keep using the RouteContext it creates.
 */
#include "http/routes.h"

#include <algorithm>

#include "broker/broker.h"
#include "http/json.h"
#include "http/server.h"
#include "platform/escape.h"
#include "platform/metrics/registry.h"
#include "vantor/vantor.h"

namespace vantor::http {

using platform::Error;
namespace pm = platform::metrics;

Response JSONResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response ErrorResponse(int status, std::string_view text) { return JSONResponse(status, ErrorJSON(text)); }

Response ClosedResponse() { return ErrorResponse(503, "the broker is closed"); }

Response MetricsResponse(const pm::Registry& registry) {
  Response r;
  r.body = registry.Render();
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  return r;
}

// The route must have at least one "{}" in its pattern: at(0) throws when params is empty.
std::optional<Response> CheckTopicName(const Request& req) {
  const std::string& name = req.params.at(0);
  if (Error err = ValidTopicName(name); !err.ok()) return ErrorResponse(400, err.Text());
  if (!platform::ValidUTF8(name)) {
    return ErrorResponse(
        400, "invalid topic name " + platform::Quoted(name, platform::kQuotedName) + ": not UTF-8 text");
  }
  return std::nullopt;
}

Response NoTopicResponse(std::string_view name) {
  return ErrorResponse(404, "no such topic " + platform::Quoted(name, platform::kQuotedName));
}

RouteTable::Match RouteTable::Find(std::string_view method, const std::vector<std::string>& segments) const {
  if (method == "HEAD") method = "GET";
  Match m;
  // Routes that fit the path under another method; they matter only when no route fits both, and
  // turn a 404 into a 405.
  std::vector<const Route*> others;
  // Of the patterns that fit, the one literal at the first segment where
  // they differ: /topics/{}/messages/next before /topics/{}/messages/{}.
  auto moreLiteral = [](const Route& a, const Route& b) {
    // Both patterns already matched the path's segment count, so one index serves both. Patterns
    // with the same shape compare false, which keeps the route added first.
    for (size_t i = 0; i < a.pattern.size(); ++i) {
      bool la = a.pattern[i] != "{}";
      bool lb = b.pattern[i] != "{}";
      if (la != lb) return la;
    }
    return false;
  };
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.pattern.size() != segments.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      fits = r.pattern[i] == "{}" || r.pattern[i] == segments[i];
    }
    if (!fits) continue;
    if (r.method != method) {
      others.push_back(&r);
      continue;
    }
    if (best == nullptr || moreLiteral(r, *best)) best = &r;
  }
  if (best != nullptr) {
    m.route = best;
    for (size_t i = 0; i < segments.size(); ++i) {
      // Pattern topics/{}/consumers/{} with segments topics, a, consumers, b gives params a, b.
      if (best->pattern[i] == "{}") m.params.push_back(segments[i]);
    }
    return m;
  }
  if (others.empty()) {
    m.status = 404;
    return m;
  }
  // Allow lists the path's methods in a fixed order, HEAD beside GET.
  m.status = 405;
  std::vector<std::string> methods;
  for (const Route* r : others) {
    methods.push_back(r->method);
    if (r->method == "GET") methods.emplace_back("HEAD");
  }
  // Sorting comes first because std::unique drops only adjacent duplicates. GET and DELETE routes
  // give "DELETE, GET, HEAD".
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  for (const std::string& s : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += s;
  }
  return m;
}

// A linear scan of the broker's topics; null when none has the name.
TopicPtr RouteContext::FindTopic(std::string_view name) const {
  for (TopicPtr& t : broker_.Topics()) {
    if (t->Name == name) return t;
  }
  return nullptr;
}

Service::Service(Vantor* broker, const pm::Registry& registry, const HTTPOptions& options, std::string token)
    : token_(std::move(token)) {
  if (broker == nullptr) {
    // The metrics-only server.
    table_.Add({"GET", {"metrics"}, Work::kInline, false, nullptr, [&registry](Request&, Exchange&) {
                  return MetricsResponse(registry);
                }});
    return;
  }
  if (const Metrics* m = BrokerOf(*broker).metrics(); m != nullptr) {
    requests_ = m->Counter("server", "requests");
    latency_ = m->Summary("client", "latency_seconds");
  }
  // On the heap so that its address stays fixed for the handlers that refer to it.
  context_ = std::make_unique<RouteContext>(*broker, registry, options, table_);
  AddRouteFiles(*context_);
}

Service::~Service() = default;

void Service::Stopping() {
  if (context_) context_->SetStopping();
}

std::optional<Response> Service::Admit(const Route& route, const Request& req) const {
  // An empty configured token turns the check off for every route.
  if (!route.open && !token_.empty()) {
    std::optional<std::string_view> header = req.Header("Authorization");
    std::optional<std::string_view> got = header ? BearerToken(*header) : std::nullopt;
    if (!got || !ConstantTimeEqual(token_, *got)) {
      Response r = ErrorResponse(401, "a valid bearer token is required");
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
  }
  if (route.check) return route.check(req);
  return std::nullopt;
}

// A streamed request is counted but adds no latency sample; 250 ms is observed as 0.25.
void Service::Account(bool streamed, std::chrono::steady_clock::duration took) {
  if (requests_ != nullptr) requests_->Inc();
  if (latency_ != nullptr && !streamed) latency_->Observe(std::chrono::duration<double>(took).count());
}

}  // namespace vantor::http
