// The consumer routes over a pattern: a work queue over every topic that
// matches, through an acknowledging pattern consumer.
//
//   POST   /subjects/{pattern}/consumers/{name}/fetch?max=N&wait=D
//          deliveries of every matching topic, each naming its topic; the
//          consumer is made on first use with the options of the JSON body
//          (ack_wait, max_deliver, max_ack_pending, dead_letter), which every
//          POST body may carry for the call that first opens it;
//          200 {"deliveries":[...]}, 204 when none
//   POST   /subjects/{pattern}/consumers/{name}/topics/{topic}/ack       {"ids":[...]}
//   POST   /subjects/{pattern}/consumers/{name}/topics/{topic}/nak {"ids":[...],"delay":"5s","reason":"..."}
//   POST   /subjects/{pattern}/consumers/{name}/topics/{topic}/progress  {"ids":[...]}
//   POST   /subjects/{pattern}/consumers/{name}/topics/{topic}/term      {"ids":[...],"dead_letter":true}
//   GET    /subjects/{pattern}/consumers/{name}   its pending messages by topic
//   DELETE /subjects/{pattern}/consumers/{name}   204
//
// An answer names the topic of the deliveries it answers in its path, and
// may carry "deliveries":[...] beside "ids" so that a slow worker's answer
// to an older delivery is refused (409). A pattern is one path segment,
// with ">" sent as %3E. The offset kind over a pattern takes no fetch or
// answers here, as a topic's offset consumers do not.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/pattern_state.h"
#include "http/json.h"
#include "http/json_object.h"
#include "http/request.h"
#include "http/routes.h"
#include "vantor/ack_consumer.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;

constexpr std::chrono::nanoseconds kLongestDuration = std::chrono::hours(24 * 365);
constexpr size_t kMaxAnswerIDs = 10000;

int statusOf(const Error& err) {
  if (err.Is(ErrClosed)) return 503;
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

// The checks of every route: the pattern, the consumer's name and, for an
// answer, the topic's.
std::optional<Response> checkNames(const Request& req) {
  if (Error err = ValidPattern(req.params[0]); !err.ok()) return ErrorResponse(400, err.Text());
  if (Error err = ValidPatternConsumerName(req.params[1]); !err.ok()) {
    return ErrorResponse(400, "invalid consumer name: " + err.Text());
  }
  if (req.params.size() > 2) {
    if (Error err = ValidTopicName(req.params[2]); !err.ok()) return ErrorResponse(400, err.Text());
  }
  return std::nullopt;
}

class PatternConsumerHandlers {
 public:
  explicit PatternConsumerHandlers(const RouteContext& routes)
      : routes_(routes), broker_(routes.broker()), options_(routes.options()) {}

  std::optional<Response> checkFetch(const Request& req) const {
    if (auto refused = checkNames(req)) return refused;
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

  // Takes `name` into `o` when it is one of the consumer's options: true
  // then, with `err` set when its value is wrong.
  static bool takeOption(const std::string& name, const JSONValue& v, ConsumerOptions& o, Error& err) {
    auto wrong = [&](const char* want) { err = Error::New("body: \"" + name + "\" must be " + want); };
    if (name == "ack_wait") {
      if (v.kind != JSONValue::kString) {
        wrong("a duration such as \"30s\"");
        return true;
      }
      Result<std::chrono::nanoseconds> d = ParseWait(v.text, kLongestDuration);
      if (!d) {
        err = Error::Wrap("body: ack_wait", d.error());
      } else if (*d <= 0ns) {
        err = Error::New("body: ack_wait must be positive");
      } else {
        o.AckWait = *d;
      }
    } else if (name == "max_deliver") {
      if (v.kind != JSONValue::kInt || v.number < 0 || v.number > UINT32_MAX) {
        wrong("an integer from 0 (unlimited) to 4294967295");
      } else {
        o.MaxDeliver = static_cast<uint32_t>(v.number);
      }
    } else if (name == "max_ack_pending") {
      if (v.kind != JSONValue::kInt || v.number < 0) {
        wrong("an integer from 0 (unlimited)");
      } else {
        o.MaxAckPending = static_cast<size_t>(v.number);
      }
    } else if (name == "dead_letter") {
      if (v.kind != JSONValue::kString) {
        wrong("a topic name");
      } else if (Error bad = ValidTopicName(v.text); !bad.ok()) {
        err = Error::Wrap("body: dead_letter", bad);
      } else {
        o.DeadLetter = v.text;
      }
    } else {
      return false;
    }
    return true;
  }

  // The consumer options a fetch's body gives.
  static Result<ConsumerOptions> parseOptions(const std::string& text) {
    Result<JSONObject> obj = ParseJSONObject(text, kMaxAnswerIDs);
    if (!obj) return Error::Wrap("body", obj.error());
    ConsumerOptions o;
    for (const auto& [name, v] : obj->fields) {
      Error err;
      if (!takeOption(name, v, o, err)) return Error::New("body: unknown field \"" + name + "\"");
      if (!err.ok()) return err;
    }
    return o;
  }

  // The consumer a route answers for, or the refusal to send: made with
  // `options` when `create`, else only when open here or on disk.
  struct Opened {
    std::shared_ptr<PatternAckConsumer> consumer;
    std::optional<Response> refused;
  };
  Opened open(const Request& req, const ConsumerOptions& options, bool create) {
    const std::string& pattern = req.params[0];
    const std::string& name = req.params[1];
    Broker& b = BrokerOf(broker_);
    if (Result<bool> offset = b.HasPatternConsumer(name, AckMode::kOffset); !offset) {
      return {nullptr, errorOf(offset.error())};
    } else if (*offset) {
      return {nullptr, ErrorResponse(409, "pattern consumer " + name +
                                              " is of the offset kind: it takes no fetch or answers here")};
    }
    if (!create) {
      Result<bool> has = b.HasPatternConsumer(name, AckMode::kExplicit);
      if (!has) return {nullptr, errorOf(has.error())};
      if (!*has) return {nullptr, ErrorResponse(404, "no such pattern consumer " + name)};
    }
    Result<std::shared_ptr<PatternAckConsumer>> c = OpenPatternAckConsumer(broker_, pattern, name, options);
    if (!c) {
      const Error& err = c.error();
      if (err.Is(ErrClosed)) return {nullptr, errorOf(err)};
      // Another pattern, or options the consumer refuses: the client's to
      // correct.
      if (err.Text().find(" follows ") != std::string::npos) return {nullptr, ErrorResponse(409, err.Text())};
      if (err.Text().find("damaged") != std::string::npos) return {nullptr, errorOf(err)};
      return {nullptr, ErrorResponse(400, err.Text())};
    }
    return {std::move(*c), std::nullopt};
  }

  Response fetch(Request& req, Exchange& ex) {
    Result<ConsumerOptions> options = parseOptions(req.body);
    if (!options) return ErrorResponse(400, options.error().Text());
    size_t max = 1;
    if (std::optional<std::string_view> m = req.target.Param("max"))
      max = *ParseLimit(*m, options_.MaxReplay);
    std::chrono::nanoseconds wait{0};
    if (std::optional<std::string_view> w = req.target.Param("wait"))
      wait = *ParseWait(*w, options_.RequestTimeout);
    Opened o = open(req, *options, true);
    if (o.refused) return std::move(*o.refused);
    std::shared_ptr<PatternAckConsumer> c = o.consumer;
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
      giveBack(c, got);
      got.clear();
    }
    if (got.empty()) return noContent();
    std::string out = "{\"deliveries\":[";
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) out += ',';
      std::string m = MessageJSON(got[i].Message);
      out += "{\"topic\":";
      AppendJSONString(out, got[i].Message.Topic ? got[i].Message.Topic->Name : std::string());
      out += ",\"delivery\":" + std::to_string(got[i].Deliveries) + ",\"deadline\":";
      AppendJSONString(out, got[i].Deadline.RFC3339());
      out += ',';
      out.append(m, 1, std::string::npos);
    }
    out += "]}\n";
    Response r = JSONResponse(200, out);
    // Deliveries that never reached the client go back at once.
    r.on_sent = [c, got](bool written) {
      if (!written) giveBack(c, got);
    };
    return r;
  }

  static void giveBack(const std::shared_ptr<PatternAckConsumer>& c, const std::vector<Delivery>& ds) {
    for (const Delivery& d : ds)
      (void)c->Nak(d, 0ns, "the HTTP client went away before the response reached it");
  }

  enum class Kind { kAck, kNak, kProgress, kTerm };

  Response answer(Request& req, Kind kind) {
    Result<JSONObject> obj = ParseJSONObject(req.body, kMaxAnswerIDs);
    if (!obj) return ErrorResponse(400, Error::Wrap("body", obj.error()).Text());
    std::vector<int64_t> ids;
    std::vector<uint32_t> deliveries;
    std::chrono::nanoseconds delay{0};
    std::string reason;
    bool to_dead_letter = false;
    ConsumerOptions options;
    // Named, not a structured binding, for the lambda below (clang 14).
    for (const auto& field : obj->fields) {
      const std::string& name = field.first;
      const JSONValue& v = field.second;
      auto wrong = [&](const char* want) {
        return ErrorResponse(400, "body: \"" + name + "\" must be " + want);
      };
      if (name == "ids") {
        if (v.kind != JSONValue::kInts || v.ints.empty()) return wrong("a non-empty array of message IDs");
        for (int64_t id : v.ints) {
          if (id < 1) return wrong("an array of message IDs (1 and above)");
        }
        ids = v.ints;
      } else if (name == "deliveries") {
        if (v.kind != JSONValue::kInts) return wrong("an array of delivery numbers");
        for (int64_t d : v.ints) {
          if (d < 1 || d > UINT32_MAX) return wrong("an array of delivery numbers (1 and above)");
          deliveries.push_back(static_cast<uint32_t>(d));
        }
      } else if (name == "delay" && kind == Kind::kNak) {
        if (v.kind != JSONValue::kString) return wrong("a duration such as \"5s\"");
        Result<std::chrono::nanoseconds> d = ParseWait(v.text, kLongestDuration);
        if (!d) return ErrorResponse(400, "body: delay: " + d.error().Text());
        delay = *d;
      } else if (name == "reason" && kind == Kind::kNak) {
        if (v.kind != JSONValue::kString) return wrong("a string");
        reason = v.text;
      } else if (name == "dead_letter" && kind == Kind::kTerm) {
        // In a term the flag asking for the move, not the option.
        if (v.kind != JSONValue::kBool) return wrong("true or false in a term");
        to_dead_letter = v.flag;
      } else {
        // The options, for an answer that is the first call to open the
        // consumer (after a restart, say).
        Error err;
        if (!takeOption(name, v, options, err))
          return ErrorResponse(400, "body: unknown field \"" + name + "\"");
        if (!err.ok()) return ErrorResponse(400, err.Text());
      }
    }
    if (ids.empty()) return ErrorResponse(400, "body: \"ids\" is required");
    if (!deliveries.empty() && deliveries.size() != ids.size()) {
      return ErrorResponse(400, "body: \"deliveries\" must have one number per ID");
    }
    Opened o = open(req, options, false);
    if (o.refused) return std::move(*o.refused);
    const std::string& topic = req.params[2];
    // One message at a time; the first refusal is answered, naming the IDs
    // answered before it, so that a client retries only the rest.
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t delivery = deliveries.empty() ? 0 : deliveries[i];
      Error err;
      switch (kind) {
        case Kind::kAck:
          err = o.consumer->Ack(topic, ids[i], delivery);
          break;
        case Kind::kNak:
          err = o.consumer->Nak(topic, ids[i], delivery, delay, reason);
          break;
        case Kind::kProgress:
          err = o.consumer->InProgress(topic, ids[i], delivery);
          break;
        case Kind::kTerm:
          err = o.consumer->Term(topic, ids[i], delivery, to_dead_letter);
          break;
      }
      if (!err.ok()) {
        std::string out = "{\"error\":";
        AppendJSONString(out, err.Text());
        out += ",\"done\":[";
        for (size_t j = 0; j < i; ++j) out += (j > 0 ? "," : "") + std::to_string(ids[j]);
        out += "]}\n";
        return JSONResponse(statusOf(err), out);
      }
    }
    return noContent();
  }

  Response info(Request& req) {
    Opened o = open(req, ConsumerOptions{}, false);
    if (o.refused) return std::move(*o.refused);
    std::string out = "{\"name\":";
    AppendJSONString(out, o.consumer->Name());
    out += ",\"pattern\":";
    AppendJSONString(out, o.consumer->Pattern());
    out += ",\"pending\":{";
    bool first_topic = true;
    for (const auto& [topic, list] : o.consumer->Pending()) {
      if (!first_topic) out += ',';
      first_topic = false;
      AppendJSONString(out, topic);
      out += ":[";
      for (size_t i = 0; i < list.size(); ++i) {
        const PendingMessage& p = list[i];
        if (i > 0) out += ',';
        out += "{\"id\":" + std::to_string(p.ID) + ",\"deliveries\":" + std::to_string(p.Deliveries) +
               ",\"deadline\":";
        AppendJSONString(out, p.Deadline.RFC3339());
        out += std::string(",\"held\":") + (p.Held ? "true" : "false");
        if (!p.Reason.empty()) {
          out += ",\"reason\":";
          AppendJSONString(out, p.Reason);
        }
        out += '}';
      }
      out += ']';
    }
    out += "}}\n";
    return JSONResponse(200, out);
  }

  Response remove(Request& req) {
    Opened o = open(req, ConsumerOptions{}, false);
    if (o.refused) return std::move(*o.refused);
    if (Error err = DeletePatternConsumer(broker_, req.params[1]); !err.ok()) {
      if (err.Text().find("no such consumer") != std::string::npos) {
        return ErrorResponse(404, "no such pattern consumer " + req.params[1]);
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

void AddPatternConsumersRoutes(RouteContext& routes) {
  auto h = std::make_shared<PatternConsumerHandlers>(routes);
  // A lambda rather than the function itself: a std::function of a plain
  // function pointer would put a type outside vantor:: in the library.
  auto names = [](const Request& r) { return checkNames(r); };
  const std::vector<std::string> one = {"subjects", "{}", "consumers", "{}"};
  std::vector<std::string> fetch = one;
  fetch.emplace_back("fetch");
  routes.Add({"POST", fetch, Work::kLong, false, [h](const Request& r) { return h->checkFetch(r); },
              [h](Request& r, Exchange& ex) { return h->fetch(r, ex); }});
  struct Answer {
    const char* path;
    PatternConsumerHandlers::Kind kind;
  };
  for (Answer a : {Answer{"ack", PatternConsumerHandlers::Kind::kAck},
                   Answer{"nak", PatternConsumerHandlers::Kind::kNak},
                   Answer{"progress", PatternConsumerHandlers::Kind::kProgress},
                   Answer{"term", PatternConsumerHandlers::Kind::kTerm}}) {
    std::vector<std::string> p = one;
    p.insert(p.end(), {"topics", "{}", a.path});
    routes.Add({"POST", p, Work::kPool, false, names,
                [h, k = a.kind](Request& r, Exchange&) { return h->answer(r, k); }});
  }
  routes.Add({"GET", one, Work::kPool, false, names, [h](Request& r, Exchange&) { return h->info(r); }});
  routes.Add({"DELETE", one, Work::kPool, false, names, [h](Request& r, Exchange&) { return h->remove(r); }});
}

}  // namespace vantor::http
