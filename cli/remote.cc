/*
 * Talks to a broker's HTTP interface through a Client and turns its JSON answers and event streams
 * into plain records. The one-shot calls build a target from percent-encoded names and report a
 * failed call, an unexpected status or a malformed body as an error, mostly with the request named
 * in it. Both follows run on one reconnecting loop, which feeds the stream through an
 * EventStreamReader. Each follow keeps the last IDs it has seen; that state drops repeats and also
 * tells the server where the next attempt resumes.
 */
#include "cli/remote.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <thread>

#include "cli/json_reader.h"

namespace vantor::client {

using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

// `source` must be the very text `v` was parsed from, since begin and end are offsets into it. The
// ID must be an integer of at least 1 and a payload must be present. A time or topic that is
// absent or not a string is left at its default, so a caller that needs the topic checks it
// itself, as FollowPattern does.
Result<RemoteMessage> ReadMessage(const JSONValue& v, std::string_view source) {
  if (!v.IsObject()) return Error::New("a message that is not a JSON object");
  RemoteMessage m;
  const JSONValue* id = v.Get("id");
  std::optional<int64_t> n = id != nullptr ? id->Int() : std::nullopt;
  if (!n || *n < 1) return Error::New("a message without a valid \"id\"");
  m.id = *n;
  if (const JSONValue* t = v.Get("time"); t != nullptr && t->IsString()) m.time = t->str;
  if (const JSONValue* t = v.Get("topic"); t != nullptr && t->IsString()) m.topic = t->str;
  // A string "payload" wins over "payload_base64", and an empty one is a valid payload. The second
  // form is looked at when the first is absent or not a string.
  if (const JSONValue* p = v.Get("payload"); p != nullptr && p->IsString()) {
    m.payload = p->str;
  } else if (const JSONValue* b = v.Get("payload_base64"); b != nullptr && b->IsString()) {
    std::optional<std::string> bytes = DecodeBase64(b->str);
    if (!bytes) return Error::New("message " + std::to_string(m.id) + ": \"payload_base64\" is not base64");
    m.payload = std::move(*bytes);
  } else {
    return Error::New("message " + std::to_string(m.id) + " without a payload");
  }
  m.json = std::string(source.substr(v.begin, v.end - v.begin));
  return m;
}

// Escapes each byte outside letters, digits and ". _ ~ -", so "a/b" becomes "a%2Fb" and a slash in
// a name cannot split the path. FollowPattern relies on the same escaping for a query value, where
// a bare & would start another parameter.
std::string PathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Where char is signed, a byte such as 0xC3 is negative and its shifted value would index
    // before kHex; as unsigned it gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '~' || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// For a call that was answered, but with a status the caller does not accept. A call that got no
// answer has its own error, which callers return unchanged.
Error answerError(const Client& c, std::string_view method, std::string_view target, const Reply& r) {
  return Error::New(c.Describe(method, target) + ": " + ErrorText(r));
}

// The offsets in the returned value point into r.body, so callers must slice the raw JSON of items
// from that same reply.
Result<JSONValue> jsonBody(const Client& c, std::string_view method, std::string_view target,
                           const Reply& r) {
  Result<JSONValue> v = ParseJSON(r.body);
  if (!v) return Error::New(c.Describe(method, target) + ": the answer is not JSON: " + v.error().Text());
  if (!v->IsObject()) return Error::New(c.Describe(method, target) + ": the answer is not a JSON object");
  return v;
}

}  // namespace

// All or nothing: a single entry without a string name fails the whole listing rather than being
// left out of it.
Result<std::vector<RemoteTopic>> ListTopics(Client& c) {
  const std::string target = "/topics";
  Result<Reply> r = c.Call("GET", target);
  if (!r) return r.error();
  if (r->status != 200) return answerError(c, "GET", target, *r);
  Result<JSONValue> v = jsonBody(c, "GET", target, *r);
  if (!v) return v.error();
  const JSONValue* list = v->Get("topics");
  if (list == nullptr || !list->IsArray()) {
    return Error::New(c.Describe("GET", target) + ": the answer has no \"topics\" list");
  }
  std::vector<RemoteTopic> out;
  for (const JSONValue& t : list->items) {
    const JSONValue* name = t.IsObject() ? t.Get("name") : nullptr;
    if (name == nullptr || !name->IsString()) {
      return Error::New(c.Describe("GET", target) + ": a topic without a name");
    }
    RemoteTopic rt;
    rt.name = name->str;
    // A field that is missing or not an integer reads as 0, so the caller cannot tell it from a
    // real zero; the raw JSON kept in the record still shows the difference.
    auto num = [&](const char* field) {
      const JSONValue* f = t.Get(field);
      return f != nullptr ? f->Int().value_or(0) : 0;
    };
    rt.first_id = num("first_id");
    rt.last_id = num("last_id");
    rt.queue_length = num("queue_length");
    rt.json = r->body.substr(t.begin, t.end - t.begin);
    out.push_back(std::move(rt));
  }
  return out;
}

// Ends without error in three cases: an empty page, `limit` messages shown, or `each` returning
// false. A limit of 0 makes no request at all. Messages handed on before a later page fails stay
// handed on.
Error Replay(Client& c, const std::string& topic, int64_t from, uint64_t limit,
             const std::function<bool(const RemoteMessage&)>& each) {
  // The server's largest page by default; it sends `next`, where the
  // following page starts.
  constexpr uint64_t kPage = 1000;
  uint64_t shown = 0;
  // Message IDs start at 1, so a `from` of 0 or below means the first message.
  int64_t next = std::max<int64_t>(from, 1);
  while (shown < limit) {
    // The page size shrinks to what is still wanted: with full pages, a limit of 2500 asks for
    // 1000, 1000 and then 500.
    const std::string target = "/topics/" + PathSegment(topic) + "/messages?from=" + std::to_string(next) +
                               "&limit=" + std::to_string(std::min(kPage, limit - shown));
    Result<Reply> r = c.Call("GET", target);
    if (!r) return r.error();
    if (r->status != 200) return answerError(c, "GET", target, *r);
    Result<JSONValue> v = jsonBody(c, "GET", target, *r);
    if (!v) return v.error();
    const JSONValue* list = v->Get("messages");
    const JSONValue* after = v->Get("next");
    if (list == nullptr || !list->IsArray() || after == nullptr || !after->Int()) {
      return Error::New(c.Describe("GET", target) + ": the answer has no \"messages\" list or \"next\"");
    }
    if (list->items.empty()) return Error();
    for (const JSONValue& item : list->items) {
      Result<RemoteMessage> m = ReadMessage(item, r->body);
      if (!m) return Error::New(c.Describe("GET", target) + ": " + m.error().Text());
      if (m->id < next) continue;  // never printed twice, whatever a server sends
      // `next` is the lowest ID still acceptable, so IDs handed on strictly rise and gaps are
      // allowed. With next at 5, a page holding 4, 5, 5 and 9 shows 5 and 9 and leaves next at 10.
      next = m->id + 1;
      ++shown;
      // The limit is tested inside the page too, so a server that sends more than was asked for
      // cannot push the count past it.
      if (!each(*m) || shown == limit) return Error();
    }
    // A server that does not move on would loop forever.
    if (*after->Int() > next) next = *after->Int();
  }
  return Error();
}

// Follows the pattern of ListTopics: one consumer without a name fails the listing, an absent kind
// stays at its default, and absent numbers read as 0.
Result<std::vector<RemoteConsumer>> ListConsumers(Client& c, const std::string& topic) {
  const std::string target = "/topics/" + PathSegment(topic) + "/consumers";
  Result<Reply> r = c.Call("GET", target);
  if (!r) return r.error();
  if (r->status != 200) return answerError(c, "GET", target, *r);
  Result<JSONValue> v = jsonBody(c, "GET", target, *r);
  if (!v) return v.error();
  const JSONValue* list = v->Get("consumers");
  if (list == nullptr || !list->IsArray()) {
    return Error::New(c.Describe("GET", target) + ": the answer has no \"consumers\" list");
  }
  std::vector<RemoteConsumer> out;
  for (const JSONValue& item : list->items) {
    const JSONValue* name = item.IsObject() ? item.Get("name") : nullptr;
    if (name == nullptr || !name->IsString()) {
      return Error::New(c.Describe("GET", target) + ": a consumer without a name");
    }
    RemoteConsumer rc;
    rc.name = name->str;
    if (const JSONValue* k = item.Get("kind"); k != nullptr && k->IsString()) rc.kind = k->str;
    auto num = [&](const char* field) {
      const JSONValue* f = item.Get(field);
      return f != nullptr ? f->Int().value_or(0) : 0;
    };
    rc.next = num("next");
    rc.pending = num("pending");
    rc.lag_messages = num("lag_messages");
    rc.json = r->body.substr(item.begin, item.end - item.begin);
    out.push_back(std::move(rc));
  }
  return out;
}

// The ID is sent as given, with no range check here; a refusal by the server comes back as the
// error. Both 200 and 204 count as done.
Error SeekConsumer(Client& c, const std::string& topic, const std::string& name, int64_t id) {
  const std::string target = "/topics/" + PathSegment(topic) + "/consumers/" + PathSegment(name) + "/seek";
  Result<Reply> r = c.Call("POST", target, "{\"id\":" + std::to_string(id) + "}", "application/json");
  if (!r) return r.error();
  if (r->status != 200 && r->status != 204) return answerError(c, "POST", target, *r);
  return Error();
}

namespace {

// One request of the batch; splits it on 413 (nothing was stored).
void publishPart(Client& c, const std::string& topic, const std::vector<std::string_view>& lines, size_t lo,
                 size_t hi, PublishResult& out) {
  // The error check matters for the second half of a split: once the first half has failed, no
  // later line is sent, so lines are not stored past a failed one.
  if (lo >= hi || !out.error.ok()) return;
  std::string body;
  for (size_t i = lo; i < hi; ++i) {
    body.append(lines[i]);
    body += '\n';
  }
  const std::string target = "/topics/" + PathSegment(topic) + "/messages?batch=lines";
  Result<Reply> r = c.Call("POST", target, body, "text/plain");
  if (!r) {
    out.error = r.error();
    return;
  }
  // Halving keeps the order of lines: a range of 5 splits into 2 and then 3. A single line that is
  // still too large cannot be split, so it falls through to the status check below and is reported
  // as an error.
  if (r->status == 413 && hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    publishPart(c, topic, lines, lo, mid, out);
    publishPart(c, topic, lines, mid, hi, out);
    return;
  }
  // The IDs stored come with every answer that stored any (201, 202, and
  // a 500 that stored a prefix).
  Result<JSONValue> v = ParseJSON(r->body);
  // The IDs are gathered before the status is judged, so that a result carrying an error still
  // tells which messages were stored. A body that is not JSON is passed over here and matters
  // below for a 201 alone.
  if (v && v->IsObject()) {
    if (const JSONValue* ids = v->Get("ids"); ids != nullptr && ids->IsArray()) {
      for (const JSONValue& id : ids->items) {
        if (std::optional<int64_t> n = id.Int()) out.ids.push_back(*n);
      }
    }
  }
  // Not an error: the batches that follow are still sent, and the flag stays set for the whole
  // result even if they are answered with 201.
  if (r->status == 202) {
    out.not_replicated = true;
    return;
  }
  if (r->status != 201) {
    out.error = answerError(c, "POST", target, *r);
    return;
  }
  if (!v || !v->IsObject()) {
    out.error = Error::New(c.Describe("POST", target) + ": the answer is not a JSON object");
  }
}

}  // namespace

// Packs lines greedily into batches, in order, and stops at the first error. IDs from all batches
// collect in one result, so on failure it holds those reported up to then.
PublishResult PublishLines(Client& c, const std::string& topic, const std::vector<std::string_view>& lines) {
  PublishResult out;
  size_t lo = 0;
  while (lo < lines.size() && out.error.ok()) {
    size_t hi = lo, bytes = 0;
    // The extra byte is the newline publishPart appends. If the body limit were 10, lines of 4, 4
    // and 4 bytes would go as two (5 + 5 = 10) and then one. The first line of a batch is taken
    // whatever its size: it then travels alone for the server to judge, and the outer loop always
    // moves forward.
    while (hi < lines.size() && hi - lo < kMaxBatchLines &&
           (hi == lo || bytes + lines[hi].size() + 1 <= kMaxBatchBody)) {
      bytes += lines[hi].size() + 1;
      ++hi;
    }
    publishPart(c, topic, lines, lo, hi, out);
    lo = hi;
  }
  return out;
}

// Chunks may break anywhere, so the partial line and the event being built live in members between
// calls: "da" followed by "ta: x", a newline and a blank line gives one event with data "x". When
// `on_event` returns false the rest of `bytes` is dropped, so a stopped reader is not meant to be
// fed further.
Error EventStreamReader::Feed(std::string_view bytes, const std::function<bool(const Event&)>& on_event,
                              bool* stop) {
  *stop = false;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Bounds what a stream that never sends a newline can make the reader hold.
      if (line_.size() + bytes.size() > kMaxLine) return Error::New("an event stream line over 64 MiB");
      line_.append(bytes);
      return Error();
    }
    line_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // Emptying line_ here lets every path below continue or return with the next line starting
    // clean.
    std::string line = std::exchange(line_, std::string());
    if (line.empty()) {
      // The blank line ends an event.
      if (has_data_ || has_id_) {
        // An event with an ID and no data is delivered too, with has_data false; FollowPattern
        // reads such events as positions. Blank lines after a mere comment deliver nothing.
        ev_.has_data = has_data_;
        bool go_on = on_event(ev_);
        // The data is cleared but ev_.id is kept, so a later event without an ID of its own
        // carries the last one received.
        ev_.data.clear();
        has_data_ = false;
        has_id_ = false;
        if (!go_on) {
          *stop = true;
          return Error();
        }
      }
      continue;
    }
    if (line[0] == ':') continue;  // a comment (the heartbeat)
    size_t colon = line.find(':');
    // Without a colon the whole line is the field name and the value is empty, because substr
    // accepts npos as its length.
    std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value =
        colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
    // One space after the colon belongs to the syntax; further ones are part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Several data lines join with newlines. The flag is tested rather than the text, so an
      // empty first data line followed by "b" gives a newline and then "b".
      if (has_data_) ev_.data += '\n';
      ev_.data.append(value);
      has_data_ = true;
    } else if (field == "id") {
      ev_.id = std::string(value);
      has_id_ = true;
    }
    // Other fields (retry, event) change nothing here.
  }
  return Error();
}

namespace {

// The reconnecting loop of both follows. Each attempt asks `attempt` for
// its target and headers, and hands every event to `on_event`, which
// returns false to stop (setting `bad` for an event it cannot read).
// `resuming` says, for the warning, where a reconnect goes on from.
struct Attempt {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Returns on an unreadable event, on a stop asked for by `on_event`, on a failure before the first
// 200, or on a refusal that waiting will not cure. Anything else, a clean end of the stream
// included, leads to another attempt.
Error followStream(Client& c, const std::function<Attempt()>& attempt,
                   const std::function<bool(const EventStreamReader::Event&, Error& bad)>& on_event,
                   const std::function<std::string()>& resuming,
                   const std::function<void(const std::string&)>& warn) {
  bool connected = false;
  bool lost = false;
  auto backoff = 100ms;
  for (;;) {
    const Attempt a = attempt();
    // A fresh reader for each attempt: half an event left from a broken connection must not run
    // into the first bytes of the new one.
    EventStreamReader events;
    Error bad;  // a stream that cannot be read
    bool stopped = false;
    auto each_event = [&](const EventStreamReader::Event& ev) {
      if (on_event(ev, bad)) return true;
      // A false with `bad` still ok is a wanted stop; with `bad` set it is a failure. Both end the
      // feed the same way, and the difference is sorted out after Stream returns.
      if (bad.ok()) stopped = true;
      return false;
    };
    int status = 0;
    auto on_head = [&](int s) {
      status = s;
      if (s != 200) return false;
      if (lost) warn("reconnected to " + c.url().text + ", " + resuming());
      connected = true;
      lost = false;
      backoff = 100ms;
      return true;
    };
    auto on_body = [&](std::string_view bytes) {
      bool stop = false;
      if (Error err = events.Feed(bytes, each_event, &stop); !err.ok()) {
        bad = Error::New(c.Describe("GET", a.target) + ": " + err.Text());
        return false;
      }
      return !stop;
    };
    Result<Reply> r = c.Stream(a.target, a.headers, on_head, on_body);
    // The flags set by the callbacks are judged before `r`, so a transfer the callbacks broke off
    // is not taken for a lost connection.
    if (!bad.ok()) return bad;
    if (stopped) return Error();
    // Once a stream has been up, a 404 ends the follow, while 408, 429 and 503 go on to the wait
    // below. Before that, any status but 200 ends it, so a wrong request is reported at once
    // instead of retried.
    if (r && status != 200) {
      // 503 (too many streams) and 5xx may pass; a refusal of the request
      // itself does not.
      if (!connected || (r->status >= 400 && r->status < 500 && r->status != 408 && r->status != 429)) {
        return answerError(c, "GET", a.target, *r);
      }
    }
    if (!connected) return r ? answerError(c, "GET", a.target, *r) : r.error();
    // One warning per outage: `lost` stays set through repeated failed attempts until on_head sees
    // a 200 again.
    if (!lost) {
      warn((r ? "the stream ended" : r.error().Text()) + "; reconnecting");
      lost = true;
    }
    std::this_thread::sleep_for(backoff);
    // Successive waits are 100, 200, 400, 800, 1600 and then 2000 ms; a 200 answer sets them back
    // to 100.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2000ms);
  }
}

}  // namespace

// `last` serves as both filter and resume point. A `from` of 10 gives 9, sent as Last-Event-ID so
// that the stream starts at 10; a `from` of 1 or less gives 0. `each` returning false ends the
// follow without error.
Error Follow(Client& c, const std::string& topic, int64_t from,
             const std::function<bool(const RemoteMessage&)>& each,
             const std::function<void(const std::string&)>& warn) {
  int64_t last = std::max<int64_t>(from, 1) - 1;  // the last ID seen (or before the first wanted)
  const std::string target = "/topics/" + PathSegment(topic) + "/events";
  auto attempt = [&] {
    // Last-Event-ID resumes after it; 0 means from the first message.
    return Attempt{target, {{"Last-Event-ID", std::to_string(last)}}};
  };
  auto on_event = [&](const EventStreamReader::Event& ev, Error& bad) {
    // The resume point comes from messages alone; an event that brings only an ID does not move
    // it.
    if (!ev.has_data) return true;
    Result<JSONValue> v = ParseJSON(ev.data);
    Result<RemoteMessage> m = v ? ReadMessage(*v, ev.data) : Result<RemoteMessage>(v.error());
    if (!m) {
      bad = Error::New(c.Describe("GET", target) + ": " + m.error().Text());
      return false;
    }
    if (m->id <= last) return true;  // already shown
    last = m->id;
    return each(*m);
  };
  // Evaluated at the moment of reconnecting, so the warning names the current `last`, not the one
  // at the start.
  return followStream(
      c, attempt, on_event, [&] { return "resuming after message " + std::to_string(last); }, warn);
}

// Writes "p1" and then ";ID:TOPIC" for each topic: {"a b": 7, "c": 12} gives "p1;7:a%20b;12:c".
// Escaping ; : and % inside names is what keeps the separators unambiguous for DecodePositions. An
// empty map gives just "p1".
std::string EncodePositions(const std::map<std::string, int64_t>& positions) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "p1";
  for (const auto& [topic, id] : positions) {
    out += ';' + std::to_string(id) + ':';
    for (char ch : topic) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-') {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

// The reverse of EncodePositions, strict on form: any malformed part refuses the whole token, so a
// caller never acts on half the positions. A bare "p1" is valid and gives an empty map.
std::optional<std::map<std::string, int64_t>> DecodePositions(std::string_view token) {
  if (token.substr(0, 2) != "p1") return std::nullopt;
  token.remove_prefix(2);
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  std::map<std::string, int64_t> out;
  while (!token.empty()) {
    if (token.front() != ';') return std::nullopt;
    token.remove_prefix(1);
    size_t colon = token.find(':');
    // At least one digit and at most 19, the length of INT64_MAX in decimal.
    if (colon == 0 || colon == std::string_view::npos || colon > 19) return std::nullopt;
    int64_t id = 0;
    for (char ch : token.substr(0, colon)) {
      // Tested before multiplying, so the step below cannot overflow: the largest id let through,
      // 922337203685477579, gives at most 9223372036854775799, which still fits.
      if (ch < '0' || ch > '9' || id > (INT64_MAX - 9) / 10) return std::nullopt;
      id = id * 10 + (ch - '0');
    }
    token.remove_prefix(colon + 1);
    // The last entry has no ; after it; find then returns npos and the minimum turns that into the
    // rest of the token.
    size_t end = std::min(token.find(';'), token.size());
    std::string name;
    for (size_t i = 0; i < end; ++i) {
      if (token[i] != '%') {
        name += token[i];
        continue;
      }
      // Both digits must lie before `end`, so a cut-off escape such as "%2" is refused and never
      // reads into the next entry. The second digit is looked at only once the first has proved
      // valid.
      int hi = i + 2 < end ? hex(token[i + 1]) : -1;
      int lo = hi >= 0 ? hex(token[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      name += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (name.empty()) return std::nullopt;
    token.remove_prefix(end);
    out[name] = id;
  }
  return out;
}

// `after` is taken by value because it becomes the working state: it is the starting point when
// `from` is neither kNow nor kStart, and from then on it advances with what arrives.
Error FollowPattern(Client& c, const std::string& pattern, PatternFrom from,
                    std::map<std::string, int64_t> after,
                    const std::function<bool(const RemoteMessage&)>& each,
                    const std::function<void(const std::string&)>& warn) {
  // The last ID had of each topic: what the server says it sent (its
  // positions), and what came.
  std::map<std::string, int64_t>& had = after;
  // Whether `had` covers every topic the stream follows: true once the
  // server sent a position (it names every topic it follows), or when the
  // stream began at given positions or at the start. A reconnect sends
  // only such a full position back: a topic left out would start again at
  // its first kept message.
  bool whole = from != PatternFrom::kNow;
  bool first = true;
  const std::string base = "/events?subjects=" + PathSegment(pattern);
  auto attempt = [&] {
    // The chosen start applies to the first attempt alone. Repeating it on a reconnect would skip
    // what arrived during the outage with kNow, or ask for everything again with kStart.
    if (first) {
      first = false;
      if (from == PatternFrom::kNow) return Attempt{base, {}};
      if (from == PatternFrom::kStart) return Attempt{base + "&from=start", {}};
    }
    // The token also has to fit in kMaxPositionToken. If it does not, the stream restarts from the
    // beginning and on_event drops what `had` already covers, which costs traffic but repeats no
    // message.
    std::string token = EncodePositions(had);
    if (whole && token.size() <= kMaxPositionToken) return Attempt{base, {{"Last-Event-ID", token}}};
    // From each topic's start, what was had dropped below.
    return Attempt{base + "&from=start", {}};
  };
  auto on_event = [&](const EventStreamReader::Event& ev, Error& bad) {
    if (!ev.has_data) {
      // A position: every topic the stream follows, after what it sent.
      if (std::optional<std::map<std::string, int64_t>> p = DecodePositions(ev.id)) {
        // Taking the maximum keeps a position from moving a topic back: with 12 had, a position of
        // 10 leaves 12. An ID that does not decode is passed over without changing anything.
        for (const auto& [topic, id] : *p) {
          int64_t& h = had[topic];
          h = std::max(h, id);
        }
        whole = true;
      }
      return true;
    }
    Result<JSONValue> v = ParseJSON(ev.data);
    Result<RemoteMessage> m = v ? ReadMessage(*v, ev.data) : Result<RemoteMessage>(v.error());
    // The topic is required here, unlike in Follow, because IDs are compared per topic and a
    // message without one could not be placed.
    if (m && m->topic.empty()) m = Error::New("message " + std::to_string(m->id) + " without its \"topic\"");
    if (!m) {
      bad = Error::New(c.Describe("GET", base) + ": " + m.error().Text());
      return false;
    }
    // A topic not met before starts at 0, so its first message passes, as ReadMessage accepts no
    // ID below 1.
    int64_t& h = had[m->topic];
    if (m->id <= h) return true;  // already shown
    h = m->id;
    return each(*m);
  };
  auto resuming = [&] {
    return "resuming after the last message of each of " + std::to_string(had.size()) + " topic" +
           (had.size() == 1 ? "" : "s");
  };
  return followStream(c, attempt, on_event, resuming, warn);
}

}  // namespace vantor::client
