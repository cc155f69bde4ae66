/*
 * Wraps the NATS C client: it connects, makes streams and durable consumers, publishes, and turns
 * the client's C callbacks into PubAck and Delivery values. Asynchronous publishes go out through
 * makeMsg and are answered in onAck; a PullConsumer asks for batches with Pull, gets them in onMsg
 * on its own inbox, and confirms each with Ack. Callbacks find their objects through the
 * process-wide Handles table, whose lock is held while the user's handler runs. Objects must
 * therefore enter the table before NATS can call back, and leave it first when they are destroyed.
 */
#include "replication/nats_client.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/escape.h"
#include "platform/log.h"
#include "replication/names.h"

namespace vantor::jetstream {
namespace {

using platform::Error;
using platform::Result;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Tells the three forms apart by content. The JWT test comes first because such a file has many
// lines and would fail the one-line rule. Error texts name only the source in `where`, not what
// was read from it.
Result<Credentials> parseCredentials(const std::string& text, const std::string& where,
                                     const std::string& path) {
  Credentials c;
  if (text.find("BEGIN NATS USER JWT") != std::string::npos) {
    if (path.empty()) {
      return tl::unexpected(Error::New(where + ": a NATS credentials file must be given as a file"));
    }
    c.kind = Credentials::Kind::kCredsFile;
    // Only the path is kept; the NATS client reads the file itself, which is why text from an
    // environment variable cannot serve here.
    c.creds_path = path;
    return c;
  }
  std::string line = trim(text);
  if (line.empty()) return tl::unexpected(Error::New(where + ": no credentials in it"));
  if (line.find('\n') != std::string::npos) {
    return tl::unexpected(Error::New(where + ": credentials must be one line"));
  }
  // The first colon splits, so "bob:a:b" is user "bob" with password "a:b", and "bob:" has an
  // empty password. A line without a colon is a token, so a token that holds a colon cannot be
  // given this way.
  if (size_t colon = line.find(':'); colon != std::string::npos) {
    c.kind = Credentials::Kind::kUserPassword;
    c.user = line.substr(0, colon);
    c.password = line.substr(colon + 1);
    if (c.user.empty()) return tl::unexpected(Error::New(where + ": empty user name"));
  } else {
    c.kind = Credentials::Kind::kToken;
    c.token = line;
  }
  return c;
}

// Takes digits only, over the whole text, and refuses overflow. On false, `out` may already have
// changed: "12x" leaves 12 in it.
bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Returns a copy, because the client's pointer is into the message and dies with it. A missing
// header and an empty one both give "".
std::string header(natsMsg* msg, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(msg, key, &v) == NATS_OK && v != nullptr) return v;
  return "";
}

// The message's headers but the server's (Nats-*) and the ones the
// forwarder sets for itself, names in byte order.
MessageHeaders userHeaders(natsMsg* msg) {
  MessageHeaders out;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK || keys == nullptr) return out;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string_view name = keys[i];
    // These names are dropped whoever set them, so a publisher's own header called "Status" does
    // not come through either.
    if (name.rfind("Nats-", 0) == 0 || name == kCreatedHeader || name == kKeyHeader || name == "Status" ||
        name == "Description") {
      continue;
    }
    names.emplace_back(name);
  }
  // Only the array is freed; the strings in it belong to the message, and the names needed were
  // copied above.
  free(keys);  // NOLINT(cppcoreguidelines-no-malloc): the client's array
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const char** values = nullptr;
    int n = 0;
    if (natsMsgHeader_Values(msg, name.c_str(), &values, &n) != NATS_OK || values == nullptr) continue;
    // A repeated header gives one entry for each value, in the message's order.
    for (int i = 0; i < n; ++i) out.push_back(MessageHeader{name, values[i] != nullptr ? values[i] : ""});
    free(values);  // NOLINT(cppcoreguidelines-no-malloc): the client's array
  }
  return out;
}

// The NATS client may call a callback after the object that registered it
// began to go away (a late acknowledgement, a delivery racing an
// unsubscribe). So callbacks reach their objects through numbered handles:
// a callback runs under this table's lock and only while its handle is
// registered, and once Drop returns none runs any more.
class Handles {
 public:
  // One table serves all clients and consumers of the process, so their callbacks run one at a
  // time.
  static Handles& Get() {
    static Handles* h = new Handles();  // never destroyed: callbacks may come at exit
    return *h;
  }
  uint64_t Add(void* target) {
    std::lock_guard l(mu_);
    // Counts up from 1 and does not reuse numbers, so a late callback with an old handle finds
    // nothing instead of a newer object.
    uint64_t id = ++next_;
    live_[id] = target;
    return id;
  }
  // Waits for a callback that is running. It must not be called from inside one, since the mutex
  // is not recursive, nor while holding a lock that a handler may want.
  void Drop(uint64_t id) {
    std::lock_guard l(mu_);
    live_.erase(id);
  }
  template <class T, class F>
  void With(void* closure, F&& f) {
    // Held across the call of `f`, which keeps the target alive until `f` returns. A handler must
    // therefore be short and must not create or destroy a Client or PullConsumer.
    std::lock_guard l(mu_);
    auto it = live_.find(reinterpret_cast<uintptr_t>(closure));
    if (it != live_.end()) f(static_cast<T*>(it->second));
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, void*> live_;
};

// A handle as the closure the client hands back to a callback; it is never
// dereferenced, only looked up.
void* closureOf(uint64_t handle) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

// Builds "what: status text (detail) [JetStream error n]", without the parts that are absent. Call
// it on the thread of the failed call and before another NATS call, because the detail is the
// client's last error for this thread.
Error NatsError(std::string_view what, natsStatus s, int js_code) {
  std::string text(what);
  text += ": ";
  text += natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // An older error may still be recorded; its detail is used only when its status is the one being
  // reported.
  if (detail != nullptr && *detail != '\0' && last == s) {
    text += " (";
    text += detail;
    text += ")";
  }
  if (js_code != 0) text += platform::Sprintf(" [JetStream error %d]", js_code);
  return Error::New(text);
}

Result<Credentials> ReadCredentials(const std::string& file, const std::string& env) {
  if (!file.empty() && !env.empty()) {
    return tl::unexpected(Error::New("credentials: give a file or an environment variable, not both"));
  }
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return tl::unexpected(Error::Sys("open", file, errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return parseCredentials(ss.str(), "credentials file " + file, file);
  }
  if (!env.empty()) {
    const char* v = getenv(env.c_str());
    if (v == nullptr)
      return tl::unexpected(Error::New("credentials: environment variable " + env + " is not set"));
    return parseCredentials(v, "credentials variable " + env, "");
  }
  return Credentials{};
}

// Reads the numbers the server packs into the reply subject of a delivery.
// "$JS.ACK.S.C.1.42.7.99.3" has 9 tokens, so base is 2: stream S, consumer C, first delivery,
// stream sequence 42, consumer sequence 7, time 99, and 3 messages still pending.
std::optional<AckSubject> ParseAckSubject(std::string_view subject) {
  std::vector<std::string_view> tok;
  size_t start = 0;
  for (;;) {
    size_t dot = subject.find('.', start);
    tok.push_back(
        subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // $JS.ACK.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<time>.<pending>
  // $JS.ACK.<domain>.<account hash>.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<time>.<pending>[.<token>]
  size_t base;
  if (tok.size() == 9) {
    base = 2;
  } else if (tok.size() == 11 || tok.size() == 12) {
    // The longer form has the domain and account hash in front, which moves each field by two. A
    // twelfth token is allowed and ignored.
    base = 4;
  } else {
    return std::nullopt;
  }
  if (tok[0] != "$JS" || tok[1] != "ACK") return std::nullopt;
  AckSubject a;
  a.stream = tok[base];
  a.consumer = tok[base + 1];
  uint64_t t = 0;
  // A single bad field refuses the whole subject, so a caller does not see a half-filled result.
  if (a.stream.empty() || a.consumer.empty() || !parseU64(tok[base + 2], a.delivered) ||
      !parseU64(tok[base + 3], a.stream_seq) || !parseU64(tok[base + 4], a.consumer_seq) ||
      !parseU64(tok[base + 5], t) || !parseU64(tok[base + 6], a.pending)) {
    return std::nullopt;
  }
  a.time = static_cast<int64_t>(t);
  return a;
}

// Each early return destroys `c`, whose destructor drops the handle and frees what was made so
// far. The handlers are stored before the connection exists, since they may be called from the
// client's threads from then on.
Result<std::unique_ptr<Client>> Client::Connect(const ClientConfig& config, AckHandler on_ack,
                                                EventHandler on_reconnect) {
  std::unique_ptr<Client> c(new Client());
  c->config_ = config;
  c->on_ack_ = std::move(on_ack);
  c->on_reconnect_ = std::move(on_reconnect);
  c->handle_ = Handles::Get().Add(c.get());
  natsStatus s = natsOptions_Create(&c->opts_);
  if (s != NATS_OK) return tl::unexpected(NatsError("nats options", s));
  natsOptions* o = c->opts_;
  // Several URLs go in as a list of servers, each tried in turn.
  std::vector<std::string> urls;
  for (size_t start = 0; start <= config.url.size();) {
    size_t comma = config.url.find(',', start);
    if (comma == std::string::npos) comma = config.url.size();
    std::string u = trim(config.url.substr(start, comma - start));
    // Empty entries, as in "a,,b" or after a trailing comma, are skipped.
    if (!u.empty()) urls.push_back(u);
    start = comma + 1;
  }
  if (urls.empty()) return tl::unexpected(Error::New("no NATS URL given"));
  std::vector<const char*> servers;
  servers.reserve(urls.size());
  // The pointers lead into `urls`, which must not change until the servers are set.
  for (const auto& u : urls) servers.push_back(u.c_str());
  s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  // Keeps the order in which the operator listed the servers.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, true);
  if (s == NATS_OK) s = natsOptions_SetName(o, config.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, true);
  // -1 means no limit: after an outage of whatever length the client still comes back by itself.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, config.reconnect_wait.count());
  // Without jitter the pause between attempts is just reconnect_wait.
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(o, 0, 0);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, config.api_timeout.count());
  // Notice a silent server within seconds, not the default two minutes.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 2000);
  // With a ping every 2 s and three allowed unanswered, a dead link is noticed after roughly 6 to
  // 8 s.
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 3);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, &Client::onReconnected, closureOf(c->handle_));
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, &Client::onError, closureOf(c->handle_));
  if (s == NATS_OK) {
    switch (config.credentials.kind) {
      case Credentials::Kind::kNone:
        break;
      case Credentials::Kind::kUserPassword:
        s = natsOptions_SetUserInfo(o, config.credentials.user.c_str(), config.credentials.password.c_str());
        break;
      case Credentials::Kind::kToken:
        s = natsOptions_SetToken(o, config.credentials.token.c_str());
        break;
      case Credentials::Kind::kCredsFile:
        // The null second argument says that the one file holds both the JWT and the seed.
        s = natsOptions_SetUserCredentialsFromFiles(o, config.credentials.creds_path.c_str(), nullptr);
        break;
    }
  }
  if (s != NATS_OK) return tl::unexpected(NatsError("nats options", s));
  // The first connection is tried once (a refused login would otherwise be
  // retried for ever inside this call); the caller retries. Once connected,
  // the client reconnects by itself.
  s = natsConnection_Connect(&c->nc_, o);
  // A URL may carry a password: no text made here shows it.
  if (s != NATS_OK) {
    // The whole text is masked, not only the URL added here, because the client's own detail may
    // quote a URL too.
    return tl::unexpected(
        Error::New(RedactURLIn(NatsError("connect to " + config.url, s).Text(), config.url)));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = config.api_timeout.count();
  jo.PublishAsync.AckHandler = &Client::onAck;
  jo.PublishAsync.AckHandlerClosure = closureOf(c->handle_);
  // The forwarder keeps its own window far below this.
  jo.PublishAsync.MaxPending = 1 << 20;
  s = natsConnection_JetStream(&c->js_, c->nc_, &jo);
  if (s != NATS_OK) return tl::unexpected(NatsError("jetstream context", s));
  return c;
}

// The handle goes first: after that no callback can reach this object, though the connection may
// still deliver some while it closes. The JetStream context is released before its connection, and
// the null checks cover a Connect that failed halfway.
Client::~Client() {
  Handles::Get().Drop(handle_);
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (opts_ != nullptr) natsOptions_Destroy(opts_);
}

// The client's own view, without a round trip; it is false while a reconnect is under way.
bool Client::Connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

// Runs on a client thread once the fate of one PublishAsync is known. Either `pa` carries the
// stored sequence or `pae` the reason for failure, and the message ID lets the handler match the
// result to its publish.
void Client::onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  PubAck r;
  r.msg_id = header(msg, "Nats-Msg-Id");
  if (pa != nullptr) {
    r.stream_seq = pa->Sequence;
    r.duplicate = pa->Duplicate;
  } else if (pae != nullptr) {
    std::string text = "publish " + r.msg_id + ": " + natsStatus_GetText(pae->Err);
    if (pae->ErrText != nullptr && *pae->ErrText != '\0') text += std::string(" (") + pae->ErrText + ")";
    r.error = Error::New(text);
    r.js_code = pae->ErrCode;
  } else {
    r.error = Error::New("publish " + r.msg_id + ": no acknowledgement");
  }
  // The handler owns the message and frees it here, even if the client object is already gone. Its
  // ID was copied above.
  natsMsg_Destroy(msg);
  Handles::Get().With<Client>(closure, [&](Client* c) {
    if (c->on_ack_) c->on_ack_(r);
  });
}

// Called for later reconnects, not for the first connection that Connect makes.
void Client::onReconnected(natsConnection*, void* closure) {
  Handles::Get().With<Client>(closure, [](Client* c) {
    if (c->on_reconnect_) c->on_reconnect_();
  });
}

void Client::onError(natsConnection*, natsSubscription*, natsStatus, void*) {
  // Asynchronous errors (a slow consumer) show again as missing
  // acknowledgements or deliveries, which the callers handle.
}

// Can be repeated: an existing stream that takes the subject is accepted as it is, and its
// replicas and duplicate window are neither compared nor changed.
Error Client::EnsureStream(const std::string& stream, const std::string& subject, int replicas,
                           std::chrono::nanoseconds duplicate_window) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    bool takes = false;
    for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
      // An exact comparison: a stream on "vantor.>" does not count as taking "vantor.eu.orders"
      // and is refused.
      if (subject == si->Config->Subjects[i]) takes = true;
    }
    jsStreamInfo_Destroy(si);
    if (!takes) return Error::New("stream " + stream + " exists but does not take subject " + subject);
    return Error();
  }
  // Only a clear "not found" leads on to creation; a timeout or a refused request is returned, as
  // it says nothing about the stream.
  if (s != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
    return NatsError("stream info " + stream, s, code);
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[1] = {subject.c_str()};
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  // In nanoseconds, unlike the millisecond waits elsewhere in the client.
  cfg.Duplicates = duplicate_window.count();
  // Still holds the "not found" code of the look-up, which must not show up in an error of the
  // creation.
  code = static_cast<jsErrCode>(0);
  s = js_AddStream(&si, js_, &cfg, nullptr, &code);
  if (s != NATS_OK) {
    // Another broker may have made it meanwhile.
    if (code == JSStreamNameExistErr) return EnsureStream(stream, subject, replicas, duplicate_window);
    return NatsError("create stream " + stream, s, code);
  }
  jsStreamInfo_Destroy(si);
  return Error();
}

// Reads one stored message directly, without a consumer, so no position moves and there is nothing
// to acknowledge.
Result<Delivery> Client::MessageAt(const std::string& stream, uint64_t seq) {
  natsMsg* msg = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetMsg(&msg, js_, stream.c_str(), seq, nullptr, &code);
  if (s != NATS_OK) {
    return tl::unexpected(NatsError(
        platform::Sprintf("get message %llu of %s", static_cast<unsigned long long>(seq), stream.c_str()), s,
        code));
  }
  Delivery d;
  d.msg_id = header(msg, "Nats-Msg-Id");
  d.created = header(msg, kCreatedHeader);
  d.key = header(msg, kKeyHeader);
  d.headers = userHeaders(msg);
  if (natsMsg_GetDataLength(msg) > 0)
    d.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  // A message fetched this way has no acknowledgement subject to read the sequence from, so the
  // one asked for is used.
  d.stream_seq = seq;
  natsMsg_Destroy(msg);
  return d;
}

Result<bool> Client::HasStream(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return true;
  }
  // Absence is an answer, other failures are errors; the caller can thus tell a missing stream
  // from an unreachable server.
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return false;
  return tl::unexpected(NatsError("stream info " + stream, s, code));
}

// Takes two requests, one for the counters and one for the last message's ID. If the second fails,
// the whole call does.
Result<StreamTail> Client::Tail(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &code);
  if (s != NATS_OK) return tl::unexpected(NatsError("stream info " + stream, s, code));
  StreamTail t;
  t.msgs = si->State.Msgs;
  t.first_seq = si->State.FirstSeq;
  t.last_seq = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  // An emptied stream keeps its last sequence, so last_seq alone does not show that there is a
  // message to fetch.
  if (t.msgs > 0 && t.last_seq > 0) {
    auto last = MessageAt(stream, t.last_seq);
    if (!last) return tl::unexpected(last.error());
    t.last_msg_id = std::move(last->msg_id);
  }
  return t;
}

namespace {

// Whether NATS can carry the header: a name of visible ASCII without ':',
// a value without CR, LF or NUL.
bool carriable(const MessageHeader& h) {
  if (h.Name.empty()) return false;
  for (char c : h.Name) {
    // Bytes from 0x80 up are refused either way: where char is signed they are negative and fall
    // under the first test, otherwise under the second.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (char c : h.Value) {
    // CR or LF would end the header line early, and the value is passed on as a C string, which a
    // NUL would cut short.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Each step runs only while `s` is NATS_OK, so the first failure falls through to the one clean-up
// below. On success the caller owns the message. A header that NATS cannot carry is left out with
// a warning, and the message still goes.
Result<natsMsg*> makeMsg(const std::string& subject, std::string_view data, int64_t created_ns,
                         const MessageHeaders* headers, std::string_view key) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  // Zero means no creation time, and the header is then left out; an empty key is treated alike.
  if (s == NATS_OK && created_ns != 0) {
    s = natsMsgHeader_Set(msg, kCreatedHeader, std::to_string(created_ns).c_str());
  }
  if (s == NATS_OK && !key.empty()) {
    MessageHeader k{kKeyHeader, std::string(key)};
    if (carriable(k)) {
      s = natsMsgHeader_Set(msg, kKeyHeader, k.Value.c_str());
    } else {
      platform::log::Warnf("message for %s: its idempotency key cannot be a NATS header; left out",
                           subject.c_str());
    }
  }
  for (size_t i = 0; s == NATS_OK && headers != nullptr && i < headers->size(); ++i) {
    const MessageHeader& h = (*headers)[i];
    if (!carriable(h)) {
      platform::log::Warnf("message for %s: header %s cannot be a NATS header; left out", subject.c_str(),
                           platform::Quoted(h.Name, platform::kQuotedName).c_str());
      continue;
    }
    // Add and not Set, so that repeated headers of one name are all kept.
    s = natsMsgHeader_Add(msg, h.Name.c_str(), h.Value.c_str());
  }
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    return tl::unexpected(NatsError("message for " + subject, s));
  }
  return msg;
}

}  // namespace

// Success means only that the client accepted the message; whether it was stored comes later
// through onAck, on another thread and possibly before this call returns.
Error Client::PublishAsync(const std::string& subject, const std::string& msg_id, uint64_t expect_last_seq,
                           std::string_view data, int64_t created_ns, std::chrono::milliseconds ack_wait,
                           const MessageHeaders* headers, std::string_view key) {
  auto msg = makeMsg(subject, data, created_ns, headers, key);
  if (!msg) return msg.error();
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msg_id.c_str();
  // The server refuses the message unless the stream's last sequence is this one, which keeps
  // messages from being stored out of order. Zero asks for no such check.
  po.ExpectLastSeq = expect_last_seq;
  po.MaxWait = ack_wait.count();
  natsMsg* m = *msg;
  natsStatus s = js_PublishMsgAsync(js_, &m, &po);
  natsMsg_Destroy(m);  // no-op once the client took it
  if (s != NATS_OK) return NatsError("publish " + msg_id, s);
  return Error();
}

// The blocking counterpart: it returns once the server has answered or the wait is over. A
// duplicate is a success with the flag set.
Result<PubAck> Client::Publish(const std::string& subject, const std::string& msg_id, std::string_view data,
                               std::chrono::milliseconds ack_wait) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msg_id.c_str();
  po.MaxWait = ack_wait.count();
  jsPubAck* pa = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_Publish(&pa, js_, subject.c_str(), data.data(), static_cast<int>(data.size()), &po, &code);
  if (s != NATS_OK) return tl::unexpected(NatsError("publish " + msg_id, s, code));
  PubAck r;
  r.msg_id = msg_id;
  r.stream_seq = pa->Sequence;
  r.duplicate = pa->Duplicate;
  jsPubAck_Destroy(pa);
  return r;
}

// Waits for the server's answer to a ping, so what was sent earlier on this connection has reached
// it. That does not mean that publishes were stored.
Error Client::Flush(std::chrono::milliseconds wait) {
  natsStatus s = natsConnection_FlushTimeout(nc_, wait.count());
  if (s != NATS_OK) return NatsError("flush", s);
  return Error();
}

// Waits until no asynchronous publish is outstanding. It reports a timeout but not the fate of
// single messages, which goes to the acknowledgement handler.
Error Client::PublishAsyncComplete(std::chrono::milliseconds wait) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = wait.count();
  natsStatus s = js_PublishAsyncComplete(js_, &po);
  if (s != NATS_OK) return NatsError("publish complete", s);
  return Error();
}

// Uses the durable consumer if it exists, with its position and settings as they are, and makes it
// otherwise. The result borrows this client's connection for Pull and Ack, so the Client must
// outlive it.
Result<std::unique_ptr<PullConsumer>> Client::Consume(const std::string& stream, const std::string& subject,
                                                      const std::string& durable,
                                                      std::function<void(Delivery)> on_delivery) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js_, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
    jsConsumerConfig cfg;
    jsConsumerConfig_Init(&cfg);
    cfg.Durable = durable.c_str();
    // The server keeps each message until Ack confirms it and delivers it again otherwise, so a
    // crash in between gives a repeat and not a loss.
    cfg.AckPolicy = js_AckExplicit;
    // A new consumer starts at the oldest message the stream still has.
    cfg.DeliverPolicy = js_DeliverAll;
    cfg.FilterSubject = subject.c_str();
    // With 8192 deliveries unacknowledged the server sends no more until some are confirmed.
    cfg.MaxAckPending = 8192;
    code = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js_, stream.c_str(), &cfg, nullptr, &code);
  }
  // Covers both ways here: `s` and `code` come from the look-up or, when there was no consumer,
  // from its creation.
  if (s != NATS_OK) return tl::unexpected(NatsError("consumer " + durable + " on " + stream, s, code));
  jsConsumerInfo_Destroy(ci);

  std::unique_ptr<PullConsumer> pc(new PullConsumer());
  pc->nc_ = nc_;
  pc->on_delivery_ = std::move(on_delivery);
  pc->next_subject_ = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + durable;
  natsInbox* inbox = nullptr;
  s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return tl::unexpected(NatsError("inbox", s));
  // Copies the text, so that the client's string can be freed at once.
  pc->inbox_ = inbox;
  natsInbox_Destroy(inbox);
  // Must come before the subscription, which takes the handle as its closure.
  pc->handle_ = Handles::Get().Add(pc.get());
  s = natsConnection_Subscribe(&pc->sub_, nc_, pc->inbox_.c_str(), &PullConsumer::onMsg,
                               closureOf(pc->handle_));
  if (s != NATS_OK) return tl::unexpected(NatsError("subscribe " + pc->inbox_, s));
  // Removes the client's limits on queued messages, past which it would drop some as a slow
  // consumer. What can pile up depends on the batches asked for with Pull.
  natsSubscription_SetPendingLimits(pc->sub_, -1, -1);
  return pc;
}

// Removes the durable's position on the server too; a later Consume with the same name starts from
// the beginning. Deleting one that does not exist is an error.
Error Client::DeleteConsumer(const std::string& stream, const std::string& durable) {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_DeleteConsumer(js_, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s != NATS_OK) return NatsError("delete consumer " + durable, s, code);
  return Error();
}

PullConsumer::~PullConsumer() {
  // Before the unsubscribe, because a delivery already under way may still call onMsg; it then
  // finds no target.
  Handles::Get().Drop(handle_);
  if (sub_ != nullptr) {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }
}

// Sends a request and returns without waiting; up to `batch` messages then arrive one by one in
// onMsg. JetStream wants the expiry in nanoseconds, so a batch of 100 and 5000 ms give
// {"batch":100,"expires":5000000000}.
Error PullConsumer::Pull(int batch, std::chrono::milliseconds expires) {
  std::string req = platform::Sprintf("{\"batch\":%d,\"expires\":%lld}", batch,
                                      static_cast<long long>(expires.count()) * 1000000LL);
  natsStatus s = natsConnection_PublishRequest(nc_, next_subject_.c_str(), inbox_.c_str(), req.data(),
                                               static_cast<int>(req.size()));
  if (s != NATS_OK) return NatsError("pull request", s);
  return Error();
}

// `reply` is the delivery's reply subject. Nothing confirms that the server got this, so an
// acknowledgement can be lost and its message come again.
Error PullConsumer::Ack(const std::string& reply) {
  natsStatus s = natsConnection_Publish(nc_, reply.c_str(), "+ACK", 4);
  if (s != NATS_OK) return NatsError("ack", s);
  return Error();
}

// Sorts what comes to the inbox into control messages, which get a status, and stream messages,
// which get their content. Both go to the same handler, which must look at the status first.
void PullConsumer::onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Delivery d;
  std::string status = header(msg, "Status");
  if (!status.empty()) {
    // Such messages end or refuse a pull, for instance 404 for no messages and 408 for an expired
    // request. They carry nothing to acknowledge.
    d.status = std::atoi(status.c_str());
    d.description = header(msg, "Description");
  } else if (natsMsg_GetDataLength(msg) == 0 && natsMsg_GetReply(msg) == nullptr) {
    d.status = 100;  // heartbeat or similar control message without a reply
  } else {
    // A stored message with an empty payload also comes here, since it has a reply subject to be
    // acknowledged on.
    const char* reply = natsMsg_GetReply(msg);
    d.reply = reply != nullptr ? reply : "";
    d.msg_id = header(msg, "Nats-Msg-Id");
    d.created = header(msg, kCreatedHeader);
    d.key = header(msg, kKeyHeader);
    d.headers = userHeaders(msg);
    if (natsMsg_GetDataLength(msg) > 0)
      d.data.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    // If the reply is not an acknowledgement subject, the delivery is still handed on, with the
    // sequence and pending count left unset.
    if (auto a = ParseAckSubject(d.reply)) {
      d.stream_seq = a->stream_seq;
      d.pending = a->pending;
    }
  }
  natsMsg_Destroy(msg);
  Handles::Get().With<PullConsumer>(closure, [&](PullConsumer* pc) {
    if (pc->on_delivery_) pc->on_delivery_(std::move(d));
  });
}

}  // namespace vantor::jetstream
