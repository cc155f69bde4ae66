// The topics and publishing: the list of topics, a topic's publish (one
// message or a batch) and its deletion.
#include <cctype>
#include <string>
#include <vector>

#include "http/json.h"
#include "http/routes.h"
#include "platform/escape.h"
#include "vantor/replication_hook.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kHeaderPrefix = "Vantor-Header-";
constexpr std::string_view kKeyField = "Idempotency-Key";
constexpr std::string_view kExpectedField = "Vantor-Expected-Last-Id";

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The bound the broker holds a message's headers to, checked here too so
// that a request beyond it is refused before its body is read and before
// its topic is made.
Error checkHeaderBound(const MessageHeaders& headers) {
  if (headers.size() > MaxHeaderCount) {
    return Error::New(std::to_string(headers.size()) + " message headers, more than the " +
                      std::to_string(MaxHeaderCount) + " a message may carry");
  }
  size_t bytes = 0;
  for (const MessageHeader& h : headers) {
    if (h.Name.empty()) return Error::New("a message header with an empty name");
    bytes += h.Name.size() + h.Value.size();
  }
  if (bytes > MaxHeaderBytes) {
    return Error::New("message headers of " + std::to_string(bytes) + " bytes, more than the " +
                      std::to_string(MaxHeaderBytes) + " a message may carry");
  }
  return Error();
}

// What a publish asks for besides its payloads, from the request's head:
// each Vantor-Header-<name> field a message header <name> (the name as
// sent, the fields in order, a name given twice kept twice), the
// Idempotency-Key, and the Vantor-Expected-Last-Id condition. The key and
// the condition may each be given once.
Result<PublishOptions> publishOptions(const Request& req) {
  PublishOptions o;
  size_t keys = 0, expected = 0;
  for (const Field& f : req.head->fields) {
    if (startsWithIgnoringCase(f.name, kHeaderPrefix)) {
      std::string name = f.name.substr(kHeaderPrefix.size());
      if (name.empty()) return Error::New(std::string(kHeaderPrefix) + ": the message header has no name");
      o.Headers.push_back({std::move(name), f.value});
    } else if (f.name.size() == kKeyField.size() && startsWithIgnoringCase(f.name, kKeyField)) {
      ++keys;
      o.IdempotencyKey = f.value;
    } else if (f.name.size() == kExpectedField.size() && startsWithIgnoringCase(f.name, kExpectedField)) {
      ++expected;
      Result<int64_t> id = ParseID(f.value);
      if (!id) return Error::New(std::string(kExpectedField) + ": not a message ID: " + id.error().Text());
      o.ExpectedLastID = *id;
    }
  }
  if (keys > 1) return Error::New(std::string(kKeyField) + " given more than once");
  if (keys == 1 && o.IdempotencyKey.empty()) return Error::New(std::string(kKeyField) + " is empty");
  if (o.IdempotencyKey.size() > MaxIdempotencyKeyBytes) {
    return Error::New(std::string(kKeyField) + " of " + std::to_string(o.IdempotencyKey.size()) +
                      " bytes, longer than the " + std::to_string(MaxIdempotencyKeyBytes) + " allowed");
  }
  if (expected > 1) return Error::New(std::string(kExpectedField) + " given more than once");
  if (Error err = checkHeaderBound(o.Headers); !err.ok()) return err;
  return o;
}

std::optional<Response> checkPublish(const Request& req) {
  if (auto refused = CheckTopicName(req)) return refused;
  if (std::optional<std::string_view> b = req.target.Param("batch")) {
    if (Result<BatchForm> f = ParseBatchForm(*b); !f) {
      return ErrorResponse(400, Error::Wrap("batch", f.error()).Text());
    }
  }
  if (Result<PublishOptions> o = publishOptions(req); !o) return ErrorResponse(400, o.error().Text());
  return std::nullopt;
}

Response publish(RouteContext& routes, Request& req) {
  Vantor& broker = routes.broker();
  const std::string& name = req.params[0];
  Result<PublishOptions> options = publishOptions(req);
  if (!options) return ErrorResponse(400, options.error().Text());
  std::optional<std::string_view> batch = req.target.Param("batch");
  std::vector<std::string> payloads;
  if (!batch) {
    payloads.push_back(std::move(req.body));
  } else if (*ParseBatchForm(*batch) == BatchForm::kLines) {
    Result<std::vector<std::string>> parsed =
        ParseBatch(req.body, BatchForm::kLines, routes.options().MaxBatchMessages);
    if (!parsed) return ErrorResponse(400, "batch: " + parsed.error().Text());
    payloads = std::move(*parsed);
  } else {
    Result<JSONBatch> parsed = ParseJSONBatch(req.body, routes.options().MaxBatchMessages);
    if (!parsed) return ErrorResponse(400, "batch: " + parsed.error().Text());
    payloads = std::move(parsed->payloads);
    // The body's headers follow the request's own.
    for (auto& [n, v] : parsed->headers) options->Headers.push_back({std::move(n), std::move(v)});
    if (Error err = checkHeaderBound(options->Headers); !err.ok()) return ErrorResponse(400, err.Text());
  }
  if (!options->IdempotencyKey.empty() && payloads.size() != 1) {
    return ErrorResponse(400, std::string(kKeyField) + " names one message, not a batch of " +
                                  std::to_string(payloads.size()));
  }
  // A token "*" or ">" names a pattern: the broker makes no new topic of
  // such a name (one already on disk keeps taking puts), so the request is
  // the client's mistake, answered before a topic record is made for it.
  if (HasWildcardToken(name) && !routes.FindTopic(name)) {
    return ErrorResponse(400, "invalid topic name " + platform::Quoted(name, platform::kQuotedName) +
                                  ": a token is \"*\" or \">\"");
  }
  // Each worker keeps the last topic it published to, so that a client
  // posting to one topic does not take the broker's exclusive lock
  // (NewTopic) on every request.
  thread_local TopicPtr tLastTopic;
  if (!tLastTopic || tLastTopic->Name != name) tLastTopic = broker.NewTopic(name);
  TopicPtr topic = tLastTopic;
  if (!topic) return ClosedResponse();
  const bool plain = options->Headers.empty() && options->IdempotencyKey.empty() && !options->ExpectedLastID;
  BatchResult stored = plain ? broker.PublishBatch(topic, std::move(payloads))
                             : broker.PublishBatch(topic, std::move(payloads), *options);
  std::string ids;
  for (const Message& m : stored.Stored) {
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
    if (stored.Duplicate) out += ",\"duplicate\":true";
    if (status == 202) out += ",\"replicated\":false";
    out += "}\n";
    return JSONResponse(status, out);
  };
  // A duplicate stored nothing: the ID is the message stored first under
  // the key.
  if (stored.Error.ok()) return answer(stored.Duplicate ? 200 : 201, stored.Error);
  if (stored.Stored.empty()) {
    if (stored.Error.Is(ErrClosed)) return ClosedResponse();
    if (stored.Error.Is(ErrLastIDMismatch)) return ErrorResponse(409, stored.Error.Text());
    if (stored.Error.Is(ErrInvalidHeaders)) return ErrorResponse(400, stored.Error.Text());
    return ErrorResponse(500, stored.Error.Text());
  }
  // Stored here, not yet held by the replica: the IDs are the client's to
  // keep (resending would store the payloads again), and the message is
  // forwarded later.
  if (stored.Error.Is(ErrNotReplicated)) return answer(202, stored.Error);
  // A batch that stored a prefix reports it, so a client can resend the
  // rest.
  return answer(500, stored.Error);
}

// Removes the topic, its log and its consumers; its readers and streams
// end. 204, or 404 when the broker has no topic of the name.
Response deleteTopic(RouteContext& routes, const Request& req) {
  const std::string& name = req.params[0];
  if (!routes.FindTopic(name)) return NoTopicResponse(name);
  Error err = routes.broker().DeleteTopic(name);
  if (err.ok()) {
    Response r;
    r.status = 204;
    return r;
  }
  if (err.Is(ErrClosed)) return ClosedResponse();
  // Deleted by another request meanwhile.
  if (!routes.FindTopic(name)) return NoTopicResponse(name);
  return ErrorResponse(500, err.Text());
}

Response topics(RouteContext& routes) {
  std::string out = "{\"topics\":[";
  bool first = true;
  for (const TopicStats& s : routes.broker().Stats()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJSONString(out, s.Name);
    out += ",\"sequence\":" + std::to_string(s.Sequence) +
           ",\"queue_length\":" + std::to_string(s.QueueLength) +
           ",\"first_id\":" + std::to_string(s.FirstID) + ",\"last_id\":" + std::to_string(s.LastID) +
           ",\"bytes\":" + std::to_string(s.Bytes) + "}";
  }
  out += "]}\n";
  return JSONResponse(200, out);
}

}  // namespace

void AddTopicsRoutes(RouteContext& routes) {
  RouteContext* r = &routes;
  routes.Add(
      {"GET", {"topics"}, Work::kPool, false, nullptr, [r](Request&, Exchange&) { return topics(*r); }});
  routes.Add({"DELETE",
              {"topics", "{}"},
              Work::kPool,
              false,
              [](const Request& req) { return CheckTopicName(req); },
              [r](Request& req, Exchange&) { return deleteTopic(*r, req); }});
  routes.Add({"POST",
              {"topics", "{}", "messages"},
              Work::kPool,
              false,
              [](const Request& req) { return checkPublish(req); },
              [r](Request& req, Exchange&) { return publish(*r, req); }});
}

}  // namespace vantor::http
