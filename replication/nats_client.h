// A thin layer over the NATS C client for the forwarder and the follower:
// one connection with its JetStream context, stream set-up, asynchronous
// publishing with per-message de-duplication IDs and acknowledgement
// callbacks, and a durable pull consumer whose messages arrive by callback.
//
// The connection reconnects by itself, for ever, and buffers publishes while
// it is away; every JetStream API call here waits at most the configured
// API timeout.
//
// Ownership: a Client owns its connection and JetStream context; a
// PullConsumer owns its subscription and must go before its Client.
//
// Thread-safety: every method may be called from any thread. Callbacks run
// on the NATS client's own threads, one at a time, and never after the
// object that registered them is destroyed: they must be short, must not
// block and must not destroy a Client or PullConsumer.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"
#include "vantor/record.h"

namespace vantor::jetstream {

// Credentials for the NATS server, read from a file or from an environment
// variable. The text is one of:
//   - a NATS credentials file (a user JWT and NKey seed, as `nsc` writes
//     them), only from a file;
//   - "user:password" on one line;
//   - a token (one line without ':').
// Surrounding white space is ignored; an empty text is an error.
struct Credentials {
  enum class Kind { kNone, kUserPassword, kToken, kCredsFile };
  Kind kind = Kind::kNone;
  std::string user, password, token, creds_path;
};
// Reads the credentials the two names point at: at most one may be set
// (both is an error); neither gives Kind::kNone. Errors never quote the
// secret itself.
platform::Result<Credentials> ReadCredentials(const std::string& file, const std::string& env);

struct ClientConfig {
  // One URL or several separated by commas ("nats://127.0.0.1:4222").
  std::string url;
  Credentials credentials;
  // The client name the server shows in its connection list.
  std::string name = "vantor";
  // Upper bound of each JetStream API request (stream info, create, get).
  std::chrono::milliseconds api_timeout{2000};
  // Pause between reconnection attempts.
  std::chrono::milliseconds reconnect_wait{200};
};

// The outcome of one asynchronous publish.
struct PubAck {
  std::string msg_id;  // the Nats-Msg-Id the message carried
  uint64_t stream_seq = 0;
  bool duplicate = false;  // the stream already held this ID
  platform::Error error;   // empty on success
  int js_code = 0;         // JetStream's error code, 0 when none
};

struct StreamTail {
  uint64_t msgs = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  // The Nats-Msg-Id of the message at last_seq; empty when the stream holds
  // nothing or the message has none.
  std::string last_msg_id;
};

// One message a pull consumer delivered (or a status reply: a timed-out or
// refused pull request, which carries `status`).
struct Delivery {
  int status = 0;           // 0 for a message; 404, 408, 409 ... for a status reply
  std::string description;  // the status text, for a status reply
  std::string reply;        // where the acknowledgement goes
  std::string msg_id;       // Nats-Msg-Id
  std::string created;      // Vantor-Created header (Unix nanoseconds), may be empty
  std::string key;          // Vantor-Idempotency-Key header, may be empty
  // The other headers, except the Nats-* ones the server sets; grouped by
  // name (the client keeps no order between names), each name's values in
  // their order.
  MessageHeaders headers;
  std::string data;
  uint64_t stream_seq = 0;  // from the reply subject; 0 if it did not parse
  uint64_t pending = 0;     // messages still to deliver after this one, from the reply subject
};

// The position fields of a JetStream acknowledgement subject
// ("$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.
// <time>.<pending>", or its form with domain and account hash in front).
struct AckSubject {
  std::string stream, consumer;
  uint64_t delivered = 0, stream_seq = 0, consumer_seq = 0, pending = 0;
  int64_t time = 0;
};
std::optional<AckSubject> ParseAckSubject(std::string_view subject);

inline constexpr char kCreatedHeader[] = "Vantor-Created";
inline constexpr char kKeyHeader[] = "Vantor-Idempotency-Key";

class PullConsumer;

class Client {
 public:
  using AckHandler = std::function<void(const PubAck&)>;
  using EventHandler = std::function<void()>;

  // Connects, trying each URL once; an error when no server takes the
  // connection (unreachable, login refused). Once connected, the client
  // reconnects by itself after any loss. `on_ack` receives every asynchronous
  // publish's outcome; `on_reconnect` is told each time the connection is
  // back. Both may be empty.
  static platform::Result<std::unique_ptr<Client>> Connect(const ClientConfig& config, AckHandler on_ack,
                                                           EventHandler on_reconnect = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const;

  // Creates the stream with `subject` and `replicas` if it does not exist;
  // an existing stream is used as it is, provided it takes `subject`.
  // `duplicate_window` is the stream's de-duplication window.
  platform::Error EnsureStream(const std::string& stream, const std::string& subject, int replicas,
                               std::chrono::nanoseconds duplicate_window);
  platform::Result<StreamTail> Tail(const std::string& stream);
  // Whether the stream exists.
  platform::Result<bool> HasStream(const std::string& stream);
  // The message at `seq` (reply and status left empty).
  platform::Result<Delivery> MessageAt(const std::string& stream, uint64_t seq);

  // Hands one message to the client for publishing; the outcome reaches
  // on_ack. `expect_last_seq` > 0 asks the stream to refuse the message
  // unless its last sequence is that one; `ack_wait` bounds the wait for
  // the acknowledgement. Fails at once only when the client cannot take the
  // message (closed connection, too many pending).
  // `headers` and `key` go as NATS headers (the key as
  // Vantor-Idempotency-Key); a header NATS cannot carry (a name that is not
  // a token, a value with CR or LF) is left out with a warning.
  platform::Error PublishAsync(const std::string& subject, const std::string& msg_id,
                               uint64_t expect_last_seq, std::string_view data, int64_t created_ns,
                               std::chrono::milliseconds ack_wait, const MessageHeaders* headers = nullptr,
                               std::string_view key = {});
  // Publishes and waits for the acknowledgement (the baseline of the
  // benchmarks; the broker's path uses PublishAsync).
  platform::Result<PubAck> Publish(const std::string& subject, const std::string& msg_id,
                                   std::string_view data, std::chrono::milliseconds ack_wait);
  // Writes what the client holds back at once (it buffers publishes for up
  // to a millisecond so that more can join them in one write) and waits for
  // the server's answer to a ping, at most `wait`; the write happens either
  // way.
  platform::Error Flush(std::chrono::milliseconds wait);
  // Waits until every asynchronous publish has its outcome, or `wait` ends.
  platform::Error PublishAsyncComplete(std::chrono::milliseconds wait);

  // A durable pull consumer named `durable` on `stream` (created if
  // missing: explicit acknowledgements, every message from the first),
  // whose deliveries go to `on_delivery`.
  platform::Result<std::unique_ptr<PullConsumer>> Consume(const std::string& stream,
                                                          const std::string& subject,
                                                          const std::string& durable,
                                                          std::function<void(Delivery)> on_delivery);
  // Deletes a consumer (tests and tools).
  platform::Error DeleteConsumer(const std::string& stream, const std::string& durable);

  natsConnection* connection() const { return nc_; }

 private:
  Client() = default;
  static void onAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  static void onReconnected(natsConnection* nc, void* closure);
  static void onError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

  ClientConfig config_;
  AckHandler on_ack_;
  EventHandler on_reconnect_;
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  uint64_t handle_ = 0;  // how callbacks find this object
};

class PullConsumer {
 public:
  ~PullConsumer();
  PullConsumer(const PullConsumer&) = delete;
  PullConsumer& operator=(const PullConsumer&) = delete;

  // Asks for up to `batch` messages, the request lasting `expires` on the
  // server.
  platform::Error Pull(int batch, std::chrono::milliseconds expires);
  // Acknowledges a delivered message.
  platform::Error Ack(const std::string& reply);

 private:
  friend class Client;
  PullConsumer() = default;
  static void onMsg(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);

  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::string next_subject_;  // the consumer's pull request subject
  std::string inbox_;
  std::function<void(Delivery)> on_delivery_;
  uint64_t handle_ = 0;
};

// "what: <the client's text for s>[: <JetStream's text>]".
platform::Error NatsError(std::string_view what, natsStatus s, int js_code = 0);

}  // namespace vantor::jetstream
