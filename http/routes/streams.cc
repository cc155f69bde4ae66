// A topic's messages as Server-Sent Events, resumable with Last-Event-ID.
#include <algorithm>
#include <chrono>
#include <string>

#include "http/json.h"
#include "http/routes.h"
#include "vantor/consumer.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using platform::Result;
using namespace std::chrono_literals;

std::optional<Response> checkEvents(const Request& req) {
  if (auto refused = CheckTopicName(req)) return refused;
  if (std::optional<std::string_view> last = req.Header("Last-Event-ID")) {
    Result<int64_t> id = ParseID(*last);
    if (!id || *id == INT64_MAX) return ErrorResponse(400, "Last-Event-ID: not a message ID");
  } else if (std::optional<std::string_view> f = req.target.Param("from")) {
    if (Result<int64_t> id = ParseID(*f); !id) return ErrorResponse(400, "from: " + id.error().Text());
  }
  return std::nullopt;
}

// The stream starts after Last-Event-ID (a reconnecting client's last
// event), else at ?from= (a first connection that wants the backlog too),
// else with the messages put from now on.
Response events(RouteContext& routes, Request& req, Exchange& ex) {
  int64_t from = 0;
  if (std::optional<std::string_view> last = req.Header("Last-Event-ID")) {
    from = *ParseID(*last) + 1;
  } else if (std::optional<std::string_view> f = req.target.Param("from")) {
    // from=0 would mean "only new ones"; as a query it means the first.
    from = std::max<int64_t>(*ParseID(*f), 1);
  }
  TopicPtr topic = routes.FindTopic(req.params[0]);
  if (!topic) return NoTopicResponse(req.params[0]);
  Response head;
  head.content_type = "text/event-stream";
  head.headers.emplace_back("Cache-Control", "no-cache");
  head.headers.emplace_back("X-Accel-Buffering", "no");
  if (req.head_only) return head;
  // Subscribed before the first byte: a client that waits for ": connected"
  // and then publishes gets what it published.
  Result<std::shared_ptr<Subscription>> sub = routes.broker().SubscribeFrom(topic, from);
  if (!sub) {
    if (sub.error().Is(ErrClosed)) return ClosedResponse();
    if (!routes.FindTopic(req.params[0])) return NoTopicResponse(req.params[0]);
    return ErrorResponse(500, sub.error().Text());
  }
  std::shared_ptr<Subscription> subscription = std::move(*sub);
  if (!ex.Begin(head)) {
    subscription->Close();
    return head;
  }
  static constexpr std::string_view kHello = "retry: 2000\n: connected\n\n";
  if (!ex.Write(kHello)) {
    subscription->Close();
    return head;
  }
  auto last_write = std::chrono::steady_clock::now();
  auto beat = [&]() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_write < routes.options().Heartbeat) return true;
    last_write = now;
    static constexpr std::string_view kBeat = ": heartbeat\n\n";
    return ex.Write(kBeat);
  };
  for (;;) {
    if (ex.Gone() || routes.Stopping()) break;
    Result<std::optional<Message>> m = subscription->Next(100ms);
    if (!m) break;
    if (*m) {
      std::string ev = "id: " + std::to_string((*m)->ID) + "\ndata: " + MessageJSON(**m) + "\n\n";
      last_write = std::chrono::steady_clock::now();
      if (!ex.Write(ev)) break;
    } else if (!beat()) {
      break;
    }
  }
  subscription->Close();
  return head;
}

}  // namespace

void AddStreamsRoutes(RouteContext& routes) {
  RouteContext* r = &routes;
  routes.Add({"GET",
              {"topics", "{}", "events"},
              Work::kLong,
              false,
              [](const Request& req) { return checkEvents(req); },
              [r](Request& req, Exchange& ex) { return events(*r, req, ex); }});
}

}  // namespace vantor::http
