// The messages of every topic matching a pattern as Server-Sent Events:
// GET /events?subjects=<pattern>, each event's data the message as JSON
// with its topic. Resumable: after each run of events the stream sends an
// id-only block holding its position in every topic it follows, which an
// EventSource keeps as its last event ID and sends back as Last-Event-ID
// when it reconnects; the new stream starts each of those topics right
// after that position (at-least-once: events after the last position sent
// come again) and every other matching topic at its first kept message.
#include <chrono>
#include <map>
#include <string>

#include "http/json.h"
#include "http/routes.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

namespace vantor::http {

namespace {

using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

// A position token: "p1", then ";<id>:<topic>" per topic, the name with
// every byte but letters, digits, '.', '_' and '-' as %XX.
constexpr std::string_view kTokenPrefix = "p1";
// The longest token sent: a reconnect sends it back in a header, which must
// fit the server's header section. A stream following more topics than that
// holds sends no position, and a reconnect starts afresh.
constexpr size_t kMaxToken = 8 * 1024;
// Events between two positions sent, at most.
constexpr int kEventsPerPosition = 256;

std::string encodeToken(const std::map<std::string, int64_t>& positions) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kTokenPrefix);
  for (const auto& [topic, id] : positions) {
    out += ';' + std::to_string(id) + ':';
    for (unsigned char c : topic) {
      if (std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

Result<std::map<std::string, int64_t>> decodeToken(std::string_view token) {
  auto bad = [] { return Error::New("Last-Event-ID: not a position of this stream"); };
  if (token.substr(0, kTokenPrefix.size()) != kTokenPrefix) return bad();
  token.remove_prefix(kTokenPrefix.size());
  std::map<std::string, int64_t> out;
  while (!token.empty()) {
    if (token.front() != ';') return bad();
    token.remove_prefix(1);
    size_t colon = token.find(':');
    if (colon == std::string_view::npos) return bad();
    Result<int64_t> id = ParseID(token.substr(0, colon));
    if (!id) return bad();
    token.remove_prefix(colon + 1);
    size_t end = token.find(';');
    std::string_view raw = token.substr(0, end);
    token.remove_prefix(end == std::string_view::npos ? token.size() : end);
    std::string name;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        name += raw[i];
        continue;
      }
      if (i + 2 >= raw.size() || std::isxdigit(static_cast<unsigned char>(raw[i + 1])) == 0 ||
          std::isxdigit(static_cast<unsigned char>(raw[i + 2])) == 0) {
        return bad();
      }
      name += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    out[name] = *id;
  }
  return out;
}

std::optional<Response> checkPatternEvents(const Request& req) {
  std::optional<std::string_view> subjects = req.target.Param("subjects");
  if (!subjects) return ErrorResponse(400, "subjects: a pattern is required, as in ?subjects=orders.>");
  if (Error err = ValidPattern(*subjects); !err.ok()) return ErrorResponse(400, "subjects: " + err.Text());
  if (std::optional<std::string_view> last = req.Header("Last-Event-ID")) {
    if (Result<std::map<std::string, int64_t>> p = decodeToken(*last); !p)
      return ErrorResponse(400, p.error().Text());
  }
  if (std::optional<std::string_view> from = req.target.Param("from"); from && *from != "start") {
    return ErrorResponse(400, "from: \"start\" or nothing");
  }
  return std::nullopt;
}

Response patternEvents(RouteContext& routes, Request& req, Exchange& ex) {
  const std::string pattern(*req.target.Param("subjects"));
  Result<std::shared_ptr<PatternSubscription>> sub = ErrClosed;
  if (std::optional<std::string_view> last = req.Header("Last-Event-ID")) {
    sub = SubscribePatternAfter(routes.broker(), pattern, *decodeToken(*last));
  } else {
    bool from_start = req.target.Param("from").has_value();
    sub = SubscribePattern(routes.broker(), pattern, from_start ? PatternStart::kStart : PatternStart::kNow);
  }
  if (!sub) return ErrorResponse(503, sub.error().Text());
  std::shared_ptr<PatternSubscription> subscription = std::move(*sub);
  Response head;
  head.content_type = "text/event-stream";
  head.headers.emplace_back("Cache-Control", "no-cache");
  head.headers.emplace_back("X-Accel-Buffering", "no");
  if (req.head_only || !ex.Begin(head)) {
    subscription->Close();
    return head;
  }
  static constexpr std::string_view kHello = "retry: 2000\n: connected\n\n";
  auto last_write = std::chrono::steady_clock::now();
  auto write = [&](std::string_view s) {
    last_write = std::chrono::steady_clock::now();
    return ex.Write(s);
  };
  // The position goes out at the start and after each run of events.
  std::string sent_token;
  auto position = [&]() {
    std::string token = encodeToken(subscription->Positions());
    if (token == sent_token || token.size() > kMaxToken) return true;
    sent_token = token;
    return write("id: " + token + "\n\n");
  };
  if (!write(kHello) || !position()) {
    subscription->Close();
    return head;
  }
  int since_position = 0;
  for (;;) {
    if (ex.Gone() || routes.Stopping()) break;
    // Without waiting while events come; a run ends when none is there.
    Result<std::optional<Message>> m = subscription->Next(since_position > 0 ? 0ms : 100ms);
    if (!m) break;
    if (*m) {
      const Message& msg = **m;
      std::string data = "{\"topic\":";
      AppendJSONString(data, msg.Topic ? msg.Topic->Name : std::string());
      data += ',' + MessageJSON(msg).substr(1);
      if (!write("data: " + data + "\n\n")) break;
      if (++since_position < kEventsPerPosition) continue;
    }
    if (since_position > 0) {
      since_position = 0;
      if (!position()) break;
      continue;
    }
    if (std::chrono::steady_clock::now() - last_write >= routes.options().Heartbeat) {
      if (!write(": heartbeat\n\n")) break;
    }
  }
  subscription->Close();
  return head;
}

}  // namespace

void AddPatternEventsRoutes(RouteContext& routes) {
  RouteContext* r = &routes;
  routes.Add({"GET",
              {"events"},
              Work::kLong,
              false,
              [](const Request& req) { return checkPatternEvents(req); },
              [r](Request& req, Exchange& ex) { return patternEvents(*r, req, ex); }});
}

}  // namespace vantor::http
