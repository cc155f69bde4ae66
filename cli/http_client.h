// A small HTTP/1.1 client for the tool's commands against a running
// `vantor serve`: plain TCP (no TLS), one connection per request, bounded
// in every size and time, and a response reader of its own that is fed the
// bytes as they come (fuzzed as such), so that an event stream is read as
// it arrives and a hostile server cannot make the tool hold unbounded data.
//
// Thread-safety: a Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace vantor::client {

// http://HOST[:PORT][/PREFIX] (HOST:PORT alone too); [v6] hosts in
// brackets. The port defaults to 80.
struct ServerURL {
  std::string host;
  std::string port;
  std::string prefix;  // without a trailing slash; "" for the root
  std::string text;    // as given, for messages
};
platform::Result<ServerURL> ParseServerURL(std::string_view text);

// The bearer token in `path` (surrounding white space dropped); refuses a
// missing, unreadable or empty file, naming it.
platform::Result<std::string> ReadTokenFile(const std::string& path);

// Reads one HTTP/1.1 response from bytes fed in any pieces: the status
// line, the header fields, then a body framed by Content-Length, chunked
// transfer coding, or the end of the connection. Decoded body bytes are
// handed out as they are read (TakeBody), so a stream never has to end.
class ResponseReader {
 public:
  struct Limits {
    size_t max_head = 64 * 1024;  // status line and header section
    size_t max_chunk_line = 1024;
  };
  ResponseReader() : ResponseReader(Limits{}) {}
  explicit ResponseReader(Limits limits) : limits_(limits) {}

  // For a response to HEAD, which has no body whatever it says.
  void ExpectNoBody() { no_body_ = true; }

  // Takes the next bytes read from the connection. An error is final: the
  // response is malformed and the connection must be closed.
  platform::Error Feed(std::string_view bytes);
  // The connection ended: completes a body that runs to the close; fails
  // for a response cut short.
  platform::Error End();

  bool HeadDone() const { return state_ > State::kHead; }
  bool Done() const { return state_ == State::kDone; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // The first value of a header field (names compared without case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The body bytes decoded since the last call.
  std::string TakeBody() { return std::exchange(body_, std::string()); }

 private:
  enum class State { kHead, kLength, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kToClose, kDone };
  platform::Error parseHead(std::string_view head);
  platform::Error step(bool* progressed);

  Limits limits_;
  State state_ = State::kHead;
  bool no_body_ = false;
  std::string in_;  // bytes fed and not yet parsed
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;
  uint64_t left_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
  std::string body_;
};

struct Reply {
  int status = 0;
  std::string reason;
  std::string body;
  std::string content_type;
};

class Client {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    // The longest wait for any byte of an answer; an event stream's
    // heartbeats (every 15 s by default) keep it alive.
    std::chrono::milliseconds read = std::chrono::seconds(60);
  };
  Client(ServerURL url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}
  Client(ServerURL url, std::string token, Timeouts t)
      : url_(std::move(url)), token_(std::move(token)), timeouts_(t) {}

  // Sends one request (`target` is the path and query under the URL's
  // prefix) and reads the whole answer, its body at most `max_body` bytes.
  // Fails only when no answer came (the cause kept: "connection refused"
  // and the like); an answer of any status is returned as it is.
  platform::Result<Reply> Call(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view content_type = {}, size_t max_body = 64 << 20);

  // Sends a GET and hands the body to `on_body` as it arrives, until the
  // server ends it or `on_body` returns false. `on_head` is called with the
  // status once the head is read; returning false stops there (the body of
  // an error is then read whole and given as the Reply's body). Returns the
  // reply's status and, for a stream that stopped early, nothing else.
  platform::Result<Reply> Stream(std::string_view target,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::function<bool(int status)>& on_head,
                                 const std::function<bool(std::string_view)>& on_body);

  const ServerURL& url() const { return url_; }

  // "GET http://host:port/target", for messages.
  std::string Describe(std::string_view method, std::string_view target) const;

 private:
  platform::Result<int> connect() const;
  std::string requestHead(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers) const;

  ServerURL url_;
  std::string token_;
  Timeouts timeouts_;
};

// The text of an error answer: the server's {"error":"..."} text when the
// body is one, else the body itself (cut to a line), with the status:
// "404 Not Found: no topic \"x\"".
std::string ErrorText(const Reply& reply);

}  // namespace vantor::client
