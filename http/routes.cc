#include "http/routes.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "broker/broker.h"
#include "http/dashboard.h"
#include "http/json.h"
#include "http/server.h"
#include "platform/metrics/registry.h"
#include "vantor/replication_hook.h"
#include "vantor/vantor.h"

namespace vantor::http {

using platform::Error;
using platform::Result;
namespace pm = platform::metrics;
using namespace std::chrono_literals;

Response JSONResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response ErrorResponse(int status, std::string_view text) { return JSONResponse(status, ErrorJSON(text)); }

RouteTable::Match RouteTable::Find(std::string_view method, const std::vector<std::string>& segments) const {
  if (method == "HEAD") method = "GET";
  Match m;
  std::vector<const Route*> others;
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
    m.route = &r;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (r.pattern[i] == "{}") m.params.push_back(segments[i]);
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
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  for (const std::string& s : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += s;
  }
  return m;
}

// The broker's handlers.
class Service::Handlers {
 public:
  Handlers(Vantor* broker, const pm::Registry& registry, const HTTPOptions& options)
      : broker_(broker), registry_(registry), options_(options) {}

  std::atomic<bool> stopping{false};

  static std::optional<Response> checkTopic(const Request& req) {
    if (Error err = ValidTopicName(req.params.at(0)); !err.ok()) return ErrorResponse(400, err.Text());
    return std::nullopt;
  }

  std::optional<Response> checkPublish(const Request& req) const {
    if (auto refused = checkTopic(req)) return refused;
    if (std::optional<std::string_view> b = req.target.Param("batch")) {
      if (Result<BatchForm> f = ParseBatchForm(*b); !f) {
        return ErrorResponse(400, Error::Wrap("batch", f.error()).Text());
      }
    }
    return std::nullopt;
  }

  Response dashboard() const {
    Response r;
    r.body = std::string(DashboardPage());
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("Content-Security-Policy", std::string(DashboardPolicy()));
    return r;
  }

  Response metrics() const {
    Response r;
    r.body = registry_.Render();
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    return r;
  }

  // The broker's topic of that name, if it has one; never creates it, so
  // that reading a name nobody wrote leaves no trace.
  TopicPtr findTopic(const std::string& name) {
    for (TopicPtr& t : broker_->Topics()) {
      if (t->Name == name) return t;
    }
    return nullptr;
  }

  static Response closed() { return ErrorResponse(503, "the broker is closed"); }

  Response publish(Request& req) {
    const std::string& name = req.params[0];
    // Each worker keeps the last topic it published to, so that a client
    // posting to one topic does not take the broker's exclusive lock
    // (NewTopic) on every request.
    thread_local TopicPtr tLastTopic;
    if (!tLastTopic || tLastTopic->Name != name) tLastTopic = broker_->NewTopic(name);
    TopicPtr topic = tLastTopic;
    if (!topic) return closed();
    std::optional<std::string_view> batch = req.target.Param("batch");
    std::vector<std::string> payloads;
    if (!batch) {
      payloads.push_back(std::move(req.body));
    } else {
      Result<std::vector<std::string>> parsed =
          ParseBatch(req.body, *ParseBatchForm(*batch), options_.MaxBatchMessages);
      if (!parsed) return ErrorResponse(400, "batch: " + parsed.error().Text());
      payloads = std::move(*parsed);
    }
    BatchResult stored = broker_->PublishBatch(topic, std::move(payloads));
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
      if (stored.error.Is(ErrClosed)) return closed();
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

  Response topics() {
    std::string out = "{\"topics\":[";
    bool first = true;
    for (const TopicStats& s : broker_->Stats()) {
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

  std::optional<Response> checkNext(const Request& req) const {
    if (auto refused = checkTopic(req)) return refused;
    if (std::optional<std::string_view> w = req.target.Param("wait")) {
      if (Result<std::chrono::nanoseconds> d = ParseWait(*w, options_.RequestTimeout); !d) {
        return ErrorResponse(400, "wait: " + d.error().Text());
      }
    }
    return std::nullopt;
  }

  Response next(Request& req, Exchange& ex) {
    const std::string& name = req.params[0];
    std::chrono::nanoseconds wait{0};
    if (std::optional<std::string_view> w = req.target.Param("wait")) wait = *ParseWait(*w, options_.RequestTimeout);
    if (req.head_only) {
      // HEAD takes nothing: it says whether a GET would find a message now.
      for (const TopicStats& s : broker_->Stats()) {
        if (s.name == name && s.queue_length > 0) return JSONResponse(200, "");
      }
      Response r;
      r.status = 204;
      return r;
    }
    // The wait is taken in slices, so that a client that goes away, or a
    // server that stops, is noticed before a message is taken for nobody;
    // a put wakes the slice at once. A topic that does not exist yet is
    // looked for in each slice and never created here.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<Message> m;
    TopicPtr topic;
    for (;;) {
      if (ex.Gone() || stopping.load()) break;
      if (!topic) topic = findTopic(name);
      auto left = deadline - std::chrono::steady_clock::now();
      auto slice = std::max<std::chrono::nanoseconds>(0ns, std::min<std::chrono::nanoseconds>(left, 100ms));
      if (topic) {
        m = broker_->Get(topic, slice);
      } else if (slice > 0ns) {
        std::this_thread::sleep_for(slice);
      }
      if (m || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (m && ex.Gone()) {
      giveBack(*m);
      m.reset();
    }
    if (!m) {
      Response r;
      r.status = 204;
      return r;
    }
    Response r = JSONResponse(200, MessageJSON(*m) + "\n");
    // A response that never reached the client hands its message back.
    Vantor* broker = broker_;
    Message taken = *m;
    r.on_sent = [broker, taken](bool written) {
      if (!written) BrokerOf(*broker).GiveBack(taken);
    };
    return r;
  }

  void giveBack(const Message& m) { BrokerOf(*broker_).GiveBack(m); }

  std::optional<Response> checkReplay(const Request& req) const {
    if (auto refused = checkTopic(req)) return refused;
    if (std::optional<std::string_view> f = req.target.Param("from")) {
      if (Result<int64_t> id = ParseID(*f); !id) return ErrorResponse(400, "from: " + id.error().Text());
    }
    if (std::optional<std::string_view> l = req.target.Param("limit")) {
      if (Result<size_t> n = ParseLimit(*l, options_.MaxReplay); !n) {
        return ErrorResponse(400, "limit: " + n.error().Text());
      }
    }
    return std::nullopt;
  }

  // The replay is written as it is read, a budget of bytes at a time, so
  // that its memory follows the budget and not the number of messages.
  Response replay(Request& req, Exchange& ex) {
    int64_t from = 0;
    size_t limit = std::min<size_t>(100, options_.MaxReplay);
    if (std::optional<std::string_view> f = req.target.Param("from")) from = *ParseID(*f);
    if (std::optional<std::string_view> l = req.target.Param("limit")) limit = *ParseLimit(*l, options_.MaxReplay);
    int64_t next = std::max<int64_t>(from, 1);
    TopicPtr topic = findTopic(req.params[0]);
    std::unique_ptr<MessageIterator> it;
    std::optional<Message> first;
    if (topic) {
      Result<std::unique_ptr<MessageIterator>> scan = broker_->Scan(topic, from);
      if (!scan) return ErrorResponse(500, scan.error().Text());
      it = std::move(*scan);
      // The first read decides the status: an error before anything is
      // sent is still a 500.
      Result<std::optional<Message>> m = it->Next();
      if (!m) return ErrorResponse(500, m.error().Text());
      first = std::move(*m);
    }
    std::string out = "{\"messages\":[";
    if (!first || req.head_only) {
      // Nothing to stream (or HEAD: the length is not known without the
      // read, so HEAD answers the status and type alone).
      if (req.head_only) return JSONResponse(200, "");
      out += "],\"next\":" + std::to_string(next) + "}\n";
      return JSONResponse(200, out);
    }
    Response head;
    if (!ex.Begin(head)) return head;
    size_t sent = 0;
    std::optional<Message> m = std::move(first);
    while (m) {
      if (sent > 0) out += ',';
      out += MessageJSON(*m);
      next = m->ID + 1;
      if (++sent == limit) break;
      if (out.size() >= options_.ReplayBudgetBytes) {
        if (!ex.Write(out)) return head;
        out.clear();
      }
      Result<std::optional<Message>> got = it->Next();
      if (!got) {
        // The status is sent: the body is cut short, which the client sees
        // as a truncated response, never as a complete one.
        head.close = true;
        return head;
      }
      m = std::move(*got);
    }
    out += "],\"next\":" + std::to_string(next) + "}\n";
    ex.Write(out);
    return head;
  }

  std::optional<Response> checkEvents(const Request& req) const {
    if (auto refused = checkTopic(req)) return refused;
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
  Response events(Request& req, Exchange& ex) {
    int64_t from = 0;
    if (std::optional<std::string_view> last = req.Header("Last-Event-ID")) {
      from = *ParseID(*last) + 1;
    } else if (std::optional<std::string_view> f = req.target.Param("from")) {
      // from=0 would mean "only new ones"; as a query it means the first.
      from = std::max<int64_t>(*ParseID(*f), 1);
    }
    Response head;
    head.content_type = "text/event-stream";
    head.headers.emplace_back("Cache-Control", "no-cache");
    head.headers.emplace_back("X-Accel-Buffering", "no");
    if (req.head_only) return head;
    if (!ex.Begin(head)) return head;
    static constexpr std::string_view kHello = "retry: 2000\n: connected\n\n";
    if (!ex.Write(kHello)) return head;
    auto last_write = std::chrono::steady_clock::now();
    auto beat = [&]() {
      auto now = std::chrono::steady_clock::now();
      if (now - last_write < options_.Heartbeat) return true;
      last_write = now;
      static constexpr std::string_view kBeat = ": heartbeat\n\n";
      return ex.Write(kBeat);
    };
    // A topic nobody has written yet is waited for, not created; all its
    // messages are then new to this stream.
    TopicPtr topic = findTopic(req.params[0]);
    while (!topic) {
      if (ex.Gone() || stopping.load() || !beat()) return head;
      std::this_thread::sleep_for(100ms);
      topic = findTopic(req.params[0]);
      if (topic && from == 0) from = 1;
    }
    Result<std::shared_ptr<Subscription>> sub = broker_->SubscribeFrom(topic, from);
    if (!sub) return head;  // the broker closed or the topic went: the client reconnects
    std::shared_ptr<Subscription> subscription = std::move(*sub);
    for (;;) {
      if (ex.Gone() || stopping.load()) break;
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

  Vantor* const broker_;
  const pm::Registry& registry_;
  const HTTPOptions& options_;
};

Service::Service(Vantor* broker, const pm::Registry& registry, const HTTPOptions& options, std::string token)
    : handlers_(std::make_unique<Handlers>(broker, registry, options)), token_(std::move(token)) {
  Handlers* h = handlers_.get();
  auto inline_ = [](std::function<Response()> f) {
    return [f = std::move(f)](Request&, Exchange&) { return f(); };
  };
  table_.Add({"GET", {"metrics"}, Work::kInline, false, nullptr, inline_([h] { return h->metrics(); })});
  if (broker == nullptr) return;  // the metrics-only server
  if (broker->metrics() != nullptr) {
    requests_ = broker->metrics()->Counter("server", "requests");
    latency_ = broker->metrics()->Summary("client", "latency_seconds");
  }
  // Health checks and the dashboard page itself (which holds no data and
  // asks for the token) are open; everything else needs the token.
  table_.Add({"GET", {}, Work::kInline, true, nullptr, inline_([h] { return h->dashboard(); })});
  table_.Add({"GET", {"healthz"}, Work::kInline, true, nullptr,
              inline_([] { return JSONResponse(200, "{\"status\":\"ok\"}\n"); })});
  table_.Add({"GET", {"topics"}, Work::kPool, false, nullptr, inline_([h] { return h->topics(); })});
  table_.Add({"POST", {"topics", "{}", "messages"}, Work::kPool, false,
              [h](const Request& r) { return h->checkPublish(r); },
              [h](Request& r, Exchange&) { return h->publish(r); }});
  table_.Add({"GET", {"topics", "{}", "messages"}, Work::kLong, false,
              [h](const Request& r) { return h->checkReplay(r); },
              [h](Request& r, Exchange& ex) { return h->replay(r, ex); }});
  table_.Add({"GET", {"topics", "{}", "messages", "next"}, Work::kLong, false,
              [h](const Request& r) { return h->checkNext(r); },
              [h](Request& r, Exchange& ex) { return h->next(r, ex); }});
  table_.Add({"GET", {"topics", "{}", "events"}, Work::kLong, false,
              [h](const Request& r) { return h->checkEvents(r); },
              [h](Request& r, Exchange& ex) { return h->events(r, ex); }});
}

Service::~Service() = default;

void Service::Stopping() { handlers_->stopping.store(true); }

std::optional<Response> Service::Admit(const Route& route, const Request& req) const {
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

void Service::Account(bool streamed, std::chrono::steady_clock::duration took) {
  if (requests_ != nullptr) requests_->Inc();
  if (latency_ != nullptr && !streamed) latency_->Observe(std::chrono::duration<double>(took).count());
}

}  // namespace vantor::http
