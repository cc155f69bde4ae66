// The consumer routes: work queues over HTTP.
//
//   POST   /topics/{t}/consumers/{name}/fetch?max=N&wait=D  deliveries of an
//          acknowledging consumer, made on first use with the options of
//          the JSON body; 200 {"deliveries":[...]}, 204 when none
//   POST   /topics/{t}/consumers/{name}/ack       {"ids":[...]}
//   POST   /topics/{t}/consumers/{name}/nak       {"ids":[...],"delay":"5s","reason":"..."}
//   POST   /topics/{t}/consumers/{name}/progress  {"ids":[...]}
//   POST   /topics/{t}/consumers/{name}/term      {"ids":[...],"dead_letter":true}
//   POST   /topics/{t}/consumers/{name}/seek      {"id":N} or {"time":"RFC 3339"}
//   GET    /topics/{t}/consumers                  every consumer of the topic
//   GET    /topics/{t}/consumers/{name}           one, with its pending messages
//   DELETE /topics/{t}/consumers/{name}           204
//
// The answers take "deliveries":[...] beside "ids" (the delivery numbers,
// in the same order) so that a slow worker's answer to an older delivery
// is refused (409) instead of answering for a newer one. Every POST body
// may also carry the consumer's options (ack_wait, max_deliver,
// max_ack_pending, dead_letter), used when the route is the first to open
// the consumer in this server's broker, as a fetch after a restart is.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/position.h"
#include "http/json.h"
#include "http/json_object.h"
#include "http/request.h"
#include "http/routes.h"
#include "platform/rfc3339.h"
#include "vantor/ack_consumer.h"
#include "vantor/http.h"
#include "vantor/vantor.h"

namespace vantor::http {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;

namespace {

// The longest ack_wait and nak delay a body may give.
constexpr std::chrono::nanoseconds kLongestDuration = std::chrono::hours(24 * 365);

// The IDs one answer may name.
constexpr size_t kMaxAnswerIDs = 10000;

// The status for a broker error once the request itself was good.
int statusOf(const Error& err) {
  if (err.Is(ErrClosed)) return 503;
  // An answer for a message that is not pending, or no longer on that
  // delivery, changed nothing.
  if (err.Is(ErrStaleAck) || err.Text().find("it was never delivered") != std::string::npos) return 409;
  return 500;
}

Response errorOf(const Error& err) {
  if (err.Is(ErrClosed)) return ErrorResponse(503, "the broker is closed");
  return ErrorResponse(statusOf(err), err.Text());
}

Response noContent() {
  Response r;
  r.status = 204;
  return r;
}

// What a POST body says: the answer's IDs and fields, and the options a
// first open takes.
struct Body {
  JSONObject json;
  ConsumerOptions options;
  std::vector<int64_t> ids;
  std::vector<uint32_t> deliveries;  // empty, or one per ID
};

class ConsumerHandlers {
 public:
  explicit ConsumerHandlers(const RouteContext& routes)
      : routes_(routes), broker_(routes.broker()), options_(routes.options()) {}

  static std::optional<Response> CheckNames(const Request& req) {
    if (auto refused = CheckTopicName(req)) return refused;
    if (req.params.size() > 1) {
      if (Error err = ValidConsumerName(req.params[1]); !err.ok()) {
        return ErrorResponse(400, "invalid consumer name: " + err.Text());
      }
    }
    return std::nullopt;
  }

  std::optional<Response> CheckFetch(const Request& req) const {
    if (auto refused = CheckNames(req)) return refused;
    if (std::optional<std::string_view> m = req.target.Param("max")) {
      if (Result<size_t> n = ParseLimit(*m, options_.MaxReplay); !n) {
        return ErrorResponse(400, "max: " + n.error().Text());
      }
    }
    if (std::optional<std::string_view> w = req.target.Param("wait")) {
      if (Result<std::chrono::nanoseconds> d = ParseWait(*w, options_.RequestTimeout); !d) {
        return ErrorResponse(400, "wait: " + d.error().Text());
      }
    }
    return std::nullopt;
  }

  // Parses a POST body, refusing names the route does not take. `fields`
  // are the route's own (a term's "dead_letter" is its flag, not the
  // option); the options' names are taken by every other route.
  static Result<Body> ParseBody(const std::string& text, const std::vector<std::string_view>& fields) {
    Result<JSONObject> obj = ParseJSONObject(text, kMaxAnswerIDs);
    if (!obj) return Error::Wrap("body", obj.error());
    Body b;
    for (const auto& field : obj->fields) {
      const std::string& name = field.first;
      const JSONValue& v = field.second;
      auto wrong = [&](const char* want) { return Error::New("body: \"" + name + "\" must be " + want); };
      if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
        // The route's own fields; those other than the IDs and delivery
        // numbers are read by the route.
        if (name == "ids") {
          if (v.kind != JSONValue::kInts || v.ints.empty()) return wrong("a non-empty array of message IDs");
          for (int64_t id : v.ints) {
            if (id < 1) return wrong("an array of message IDs (1 and above)");
          }
          b.ids = v.ints;
        } else if (name == "deliveries") {
          if (v.kind != JSONValue::kInts) return wrong("an array of delivery numbers");
          for (int64_t d : v.ints) {
            if (d < 1 || d > UINT32_MAX) return wrong("an array of delivery numbers (1 and above)");
            b.deliveries.push_back(static_cast<uint32_t>(d));
          }
        }
      } else if (name == "ack_wait") {
        if (v.kind != JSONValue::kString) return wrong("a duration such as \"30s\"");
        Result<std::chrono::nanoseconds> d = ParseWait(v.text, kLongestDuration);
        if (!d) return Error::Wrap("body: ack_wait", d.error());
        if (*d <= 0ns) return Error::New("body: ack_wait must be positive");
        b.options.AckWait = *d;
      } else if (name == "max_deliver") {
        if (v.kind != JSONValue::kInt || v.number < 0 || v.number > UINT32_MAX) {
          return wrong("an integer from 0 (unlimited) to 4294967295");
        }
        b.options.MaxDeliver = static_cast<uint32_t>(v.number);
      } else if (name == "max_ack_pending") {
        if (v.kind != JSONValue::kInt || v.number < 0) return wrong("an integer from 0 (unlimited)");
        b.options.MaxAckPending = static_cast<size_t>(v.number);
      } else if (name == "dead_letter") {
        if (v.kind != JSONValue::kString) return wrong("a topic name");
        if (Error err = ValidTopicName(v.text); !err.ok()) return Error::Wrap("body: dead_letter", err);
        b.options.DeadLetter = v.text;
      } else {
        return Error::New("body: unknown field \"" + name + "\"");
      }
    }
    b.json = std::move(*obj);
    if (!b.deliveries.empty() && b.deliveries.size() != b.ids.size()) {
      return Error::New("body: \"deliveries\" must have one number per ID");
    }
    return b;
  }

  TopicPtr FindTopic(const std::string& name) const { return routes_.FindTopic(name); }

  static Response NoTopic(const std::string& name) { return NoTopicResponse(name); }
  static Response NoConsumer(const std::string& topic, const std::string& name) {
    return ErrorResponse(404, "no such consumer " + name + " of " + topic);
  }

  // The acknowledging consumer a route answers for: opened with the body's
  // options (it is made when `create`), or the refusal to send.
  struct Opened {
    std::shared_ptr<AckConsumer> consumer;
    std::optional<Response> refused;
  };
  Opened OpenAck(const Request& req, const ConsumerOptions& options, bool create) {
    const std::string& tname = req.params[0];
    const std::string& name = req.params[1];
    TopicPtr topic = FindTopic(tname);
    if (!topic) return {nullptr, NoTopic(tname)};
    Result<std::optional<AckMode>> kind = BrokerOf(broker_).ConsumerKind(topic, name);
    if (!kind) return {nullptr, errorOf(kind.error())};
    if (!*kind && !create) return {nullptr, NoConsumer(tname, name)};
    if (*kind && **kind == AckMode::kOffset) {
      return {nullptr, ErrorResponse(409, "consumer " + name + " of " + tname +
                                              " is an offset consumer: it takes no fetch or answers here")};
    }
    if (options.DeadLetter == tname) {
      return {nullptr, ErrorResponse(400, "body: dead_letter cannot be the consumer's own topic")};
    }
    Result<std::shared_ptr<AckConsumer>> c = broker_.AckConsumer(topic, name, options);
    if (!c) return {nullptr, errorOf(c.error())};
    return {std::move(*c), std::nullopt};
  }

  Response fetch(Request& req, Exchange& ex) {
    Result<Body> body = ParseBody(req.body, {});
    if (!body) return ErrorResponse(400, body.error().Text());
    size_t max = 1;
    if (std::optional<std::string_view> m = req.target.Param("max"))
      max = *ParseLimit(*m, options_.MaxReplay);
    std::chrono::nanoseconds wait{0};
    if (std::optional<std::string_view> w = req.target.Param("wait"))
      wait = *ParseWait(*w, options_.RequestTimeout);
    Opened o = OpenAck(req, body->options, true);
    if (o.refused) return std::move(*o.refused);
    std::shared_ptr<AckConsumer> c = o.consumer;
    // The wait is taken in slices so that a client that goes away, or a
    // server that stops, is noticed before messages are handed to nobody.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<Delivery> got;
    for (;;) {
      if (ex.Gone() || routes_.Stopping()) break;
      auto left = deadline - std::chrono::steady_clock::now();
      auto slice = std::max<std::chrono::nanoseconds>(0ns, std::min<std::chrono::nanoseconds>(left, 100ms));
      Result<std::vector<Delivery>> batch = c->Fetch(max, slice);
      if (!batch) return errorOf(batch.error());
      got = std::move(*batch);
      if (!got.empty() || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!got.empty() && ex.Gone()) {
      GiveBack(c, got);
      got.clear();
    }
    if (got.empty()) return noContent();
    std::string out = "{\"deliveries\":[";
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) out += ',';
      // The message's own object with the delivery's fields in front.
      std::string m = MessageJSON(got[i].Message);
      out += "{\"delivery\":" + std::to_string(got[i].Deliveries) + ",\"deadline\":";
      AppendJSONString(out, got[i].Deadline.RFC3339());
      out += ',';
      out.append(m, 1, std::string::npos);
    }
    out += "]}\n";
    Response r = JSONResponse(200, out);
    // Deliveries that never reached the client go back at once, rather than
    // waiting out their ack_wait.
    r.on_sent = [c, got](bool written) {
      if (!written) GiveBack(c, got);
    };
    return r;
  }

  static void GiveBack(const std::shared_ptr<AckConsumer>& c, const std::vector<Delivery>& ds) {
    for (const Delivery& d : ds)
      (void)c->Nak(d, 0ns, "the HTTP client went away before the response reached it");
  }

  enum class Kind { kAck, kNak, kProgress, kTerm };

  Response answer(Request& req, Kind kind) {
    std::vector<std::string_view> fields = {"ids", "deliveries"};
    if (kind == Kind::kNak) fields = {"ids", "deliveries", "delay", "reason"};
    if (kind == Kind::kTerm) fields = {"ids", "deliveries", "dead_letter"};
    Result<Body> body = ParseBody(req.body, fields);
    if (!body) return ErrorResponse(400, body.error().Text());
    if (body->ids.empty()) return ErrorResponse(400, "body: \"ids\" is required");
    std::chrono::nanoseconds delay{0};
    std::string reason;
    bool to_dead_letter = false;
    if (const JSONValue* d = body->json.Find("delay")) {
      if (d->kind != JSONValue::kString)
        return ErrorResponse(400, "body: \"delay\" must be a duration such as \"5s\"");
      Result<std::chrono::nanoseconds> v = ParseWait(d->text, kLongestDuration);
      if (!v) return ErrorResponse(400, "body: delay: " + v.error().Text());
      delay = *v;
    }
    if (const JSONValue* r = body->json.Find("reason")) {
      if (r->kind != JSONValue::kString) return ErrorResponse(400, "body: \"reason\" must be a string");
      reason = r->text;
    }
    if (const JSONValue* t = body->json.Find("dead_letter")) {
      if (t->kind != JSONValue::kBool) {
        return ErrorResponse(400, "body: \"dead_letter\" must be true or false in a term");
      }
      to_dead_letter = t->flag;
    }
    Opened o = OpenAck(req, body->options, false);
    if (o.refused) return std::move(*o.refused);
    std::shared_ptr<AckConsumer> c = o.consumer;
    auto deliveryOf = [&](size_t i) -> uint32_t {
      return body->deliveries.empty() ? 0 : body->deliveries[i];
    };
    if (kind == Kind::kAck) {
      // One record and one sync for the whole list.
      std::vector<Delivery> batch(body->ids.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].Message.ID = body->ids[i];
        batch[i].Deliveries = deliveryOf(i);
      }
      if (Error err = c->AckAll(batch); !err.ok()) return errorOf(err);
      return noContent();
    }
    // The others one message at a time; the first refusal is answered and
    // the IDs after it are left alone.
    for (size_t i = 0; i < body->ids.size(); ++i) {
      Error err;
      switch (kind) {
        case Kind::kNak:
          err = c->Nak(body->ids[i], deliveryOf(i), delay, reason);
          break;
        case Kind::kProgress:
          err = c->InProgress(body->ids[i], deliveryOf(i));
          break;
        case Kind::kTerm:
          err = c->Term(body->ids[i], deliveryOf(i), to_dead_letter);
          break;
        case Kind::kAck:
          break;
      }
      if (!err.ok()) {
        // The IDs answered before the refusal are named, so that a client
        // retries only the rest.
        std::string out = "{\"error\":";
        AppendJSONString(out, err.Text());
        out += ",\"done\":[";
        for (size_t j = 0; j < i; ++j) {
          if (j > 0) out += ',';
          out += std::to_string(body->ids[j]);
        }
        out += "]}\n";
        return JSONResponse(statusOf(err), out);
      }
    }
    return noContent();
  }

  Response seek(Request& req) {
    Result<Body> body = ParseBody(req.body, {"id", "time"});
    if (!body) return ErrorResponse(400, body.error().Text());
    const JSONValue* id = body->json.Find("id");
    const JSONValue* time = body->json.Find("time");
    if (id == nullptr && time == nullptr) return ErrorResponse(400, "body: \"id\" or \"time\" is required");
    if (id != nullptr && time != nullptr)
      return ErrorResponse(400, "body: \"id\" and \"time\" exclude each other");
    if (id != nullptr && (id->kind != JSONValue::kInt || id->number < 1)) {
      return ErrorResponse(400, "body: \"id\" must be a message ID (1 and above)");
    }
    std::optional<Time> since;
    if (time != nullptr) {
      if (time->kind != JSONValue::kString)
        return ErrorResponse(400, "body: \"time\" must be an RFC 3339 string");
      Result<Time> t = platform::ParseRFC3339(time->text);
      if (!t) return ErrorResponse(400, "body: \"time\": " + t.error().Text());
      since = *t;
    }
    const std::string& tname = req.params[0];
    const std::string& name = req.params[1];
    TopicPtr topic = FindTopic(tname);
    if (!topic) return NoTopic(tname);
    Result<std::optional<AckMode>> kind = BrokerOf(broker_).ConsumerKind(topic, name);
    if (!kind) return errorOf(kind.error());
    if (!*kind) return NoConsumer(tname, name);
    Error err;
    if (**kind == AckMode::kOffset) {
      Result<std::shared_ptr<Consumer>> c = broker_.Consumer(topic, name);
      if (!c) return errorOf(c.error());
      err = since ? (*c)->Seek(*since) : (*c)->Seek(id->number);
    } else {
      Opened o = OpenAck(req, body->options, false);
      if (o.refused) return std::move(*o.refused);
      err = since ? o.consumer->Seek(*since) : o.consumer->Seek(id->number);
    }
    if (!err.ok()) {
      // An ID past the end is the client's to correct.
      if (err.Text().find("past the end") != std::string::npos) return ErrorResponse(400, err.Text());
      return errorOf(err);
    }
    return noContent();
  }

  Response list(Request& req) {
    TopicPtr topic = FindTopic(req.params[0]);
    if (!topic) return NoTopic(req.params[0]);
    Result<std::vector<ConsumerView>> views = BrokerOf(broker_).ConsumerViews(topic, nullptr, false);
    if (!views) return errorOf(views.error());
    std::string out = "{\"consumers\":[";
    for (size_t k = 0; k < views->size(); ++k) {
      if (k > 0) out += ',';
      out += ConsumerViewJSON((*views)[k], false);
    }
    out += "]}\n";
    return JSONResponse(200, out);
  }

  Response info(Request& req) {
    TopicPtr topic = FindTopic(req.params[0]);
    if (!topic) return NoTopic(req.params[0]);
    Result<std::vector<ConsumerView>> views = BrokerOf(broker_).ConsumerViews(topic, &req.params[1], true);
    if (!views) return errorOf(views.error());
    if (views->empty()) return NoConsumer(req.params[0], req.params[1]);
    std::string out = ConsumerViewJSON(views->front(), true) + "\n";
    return JSONResponse(200, out);
  }

  Response remove(Request& req) {
    TopicPtr topic = FindTopic(req.params[0]);
    if (!topic) return NoTopic(req.params[0]);
    Result<std::optional<AckMode>> kind = BrokerOf(broker_).ConsumerKind(topic, req.params[1]);
    if (!kind) return errorOf(kind.error());
    if (!*kind) return NoConsumer(req.params[0], req.params[1]);
    if (Error err = broker_.DeleteConsumer(topic, req.params[1]); !err.ok()) {
      if (err.Text().find("no such consumer") != std::string::npos) {
        return NoConsumer(req.params[0], req.params[1]);
      }
      return errorOf(err);
    }
    return noContent();
  }

 private:
  const RouteContext& routes_;
  Vantor& broker_;
  const HTTPOptions& options_;
};

}  // namespace

void AddConsumersRoutes(RouteContext& routes) {
  auto h = std::make_shared<ConsumerHandlers>(routes);
  auto names = [](const Request& r) { return ConsumerHandlers::CheckNames(r); };
  const std::vector<std::string> one = {"topics", "{}", "consumers", "{}"};
  auto sub = [&](const char* last) {
    std::vector<std::string> p = one;
    p.emplace_back(last);
    return p;
  };
  routes.Add({"POST", sub("fetch"), Work::kLong, false, [h](const Request& r) { return h->CheckFetch(r); },
              [h](Request& r, Exchange& ex) { return h->fetch(r, ex); }});
  struct Answer {
    const char* path;
    ConsumerHandlers::Kind kind;
  };
  for (Answer a : {Answer{"ack", ConsumerHandlers::Kind::kAck}, Answer{"nak", ConsumerHandlers::Kind::kNak},
                   Answer{"progress", ConsumerHandlers::Kind::kProgress},
                   Answer{"term", ConsumerHandlers::Kind::kTerm}}) {
    routes.Add({"POST", sub(a.path), Work::kPool, false, names,
                [h, k = a.kind](Request& r, Exchange&) { return h->answer(r, k); }});
  }
  routes.Add(
      {"POST", sub("seek"), Work::kPool, false, names, [h](Request& r, Exchange&) { return h->seek(r); }});
  routes.Add({"GET", {"topics", "{}", "consumers"}, Work::kPool, false, names, [h](Request& r, Exchange&) {
                return h->list(r);
              }});
  routes.Add({"GET", one, Work::kPool, false, names, [h](Request& r, Exchange&) { return h->info(r); }});
  routes.Add({"DELETE", one, Work::kPool, false, names, [h](Request& r, Exchange&) { return h->remove(r); }});
}

}  // namespace vantor::http
