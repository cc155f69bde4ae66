// The topics and publishing: the list of topics and a topic's publish, one
// message or a batch.
#include <string>
#include <vector>

#include "http/json.h"
#include "http/routes.h"
#include "vantor/replication_hook.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using platform::Error;
using platform::Result;

std::optional<Response> checkPublish(const Request& req) {
  if (auto refused = CheckTopicName(req)) return refused;
  if (std::optional<std::string_view> b = req.target.Param("batch")) {
    if (Result<BatchForm> f = ParseBatchForm(*b); !f) {
      return ErrorResponse(400, Error::Wrap("batch", f.error()).Text());
    }
  }
  return std::nullopt;
}

Response publish(RouteContext& routes, Request& req) {
  Vantor& broker = routes.broker();
  const std::string& name = req.params[0];
  // Each worker keeps the last topic it published to, so that a client
  // posting to one topic does not take the broker's exclusive lock
  // (NewTopic) on every request.
  thread_local TopicPtr tLastTopic;
  if (!tLastTopic || tLastTopic->Name != name) tLastTopic = broker.NewTopic(name);
  TopicPtr topic = tLastTopic;
  if (!topic) return ClosedResponse();
  std::optional<std::string_view> batch = req.target.Param("batch");
  std::vector<std::string> payloads;
  if (!batch) {
    payloads.push_back(std::move(req.body));
  } else {
    Result<std::vector<std::string>> parsed =
        ParseBatch(req.body, *ParseBatchForm(*batch), routes.options().MaxBatchMessages);
    if (!parsed) return ErrorResponse(400, "batch: " + parsed.error().Text());
    payloads = std::move(*parsed);
  }
  BatchResult stored = broker.PublishBatch(topic, std::move(payloads));
  std::string ids;
  for (const Message& m : stored.stored) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(m.ID);
  }
  auto answer = [&](int status, const Error& err) {
    std::string out = "{";
    if (!err.ok()) {
      out += "\"error\":";
      AppendJSONString(out, err.Text());
      out += ",";
    }
    if (!batch) {
      out += "\"id\":" + ids;
    } else {
      out += "\"ids\":[" + ids + "]";
    }
    if (status == 202) out += ",\"replicated\":false";
    out += "}\n";
    return JSONResponse(status, out);
  };
  if (stored.error.ok()) return answer(201, stored.error);
  if (stored.stored.empty()) {
    if (stored.error.Is(ErrClosed)) return ClosedResponse();
    return ErrorResponse(500, stored.error.Text());
  }
  // Stored here, not yet held by the replica: the IDs are the client's to
  // keep (resending would store the payloads again), and the message is
  // forwarded later.
  if (stored.error.Is(ErrNotReplicated)) return answer(202, stored.error);
  // A batch that stored a prefix reports it, so a client can resend the
  // rest.
  return answer(500, stored.error);
}

Response topics(RouteContext& routes) {
  std::string out = "{\"topics\":[";
  bool first = true;
  for (const TopicStats& s : routes.broker().Stats()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJSONString(out, s.name);
    out += ",\"sequence\":" + std::to_string(s.sequence) + ",\"queue_length\":" + std::to_string(s.queue_length) +
           ",\"first_id\":" + std::to_string(s.first_id) + ",\"last_id\":" + std::to_string(s.last_id) + "}";
  }
  out += "]}\n";
  return JSONResponse(200, out);
}

}  // namespace

void AddTopicsRoutes(RouteContext& routes) {
  RouteContext* r = &routes;
  routes.Add({"GET", {"topics"}, Work::kPool, false, nullptr, [r](Request&, Exchange&) { return topics(*r); }});
  routes.Add({"POST", {"topics", "{}", "messages"}, Work::kPool, false,
              [](const Request& req) { return checkPublish(req); },
              [r](Request& req, Exchange&) { return publish(*r, req); }});
}

}  // namespace vantor::http
