/*
 * Sends HTTP/1.1 requests over plain TCP, with a new connection for each, and decodes the answers
 * as their bytes arrive. Call and Stream share one path: connect, send the head from requestHead,
 * then loop over recvSome, passing bytes to ResponseReader::Feed, or calling End when the server
 * closes, and draining the body with TakeBody. The reader is a state machine that picks the body's
 * framing from the head, so bytes must be fed in order. Sockets are non-blocking, and waitFor
 * bounds each wait. Call returns the whole answer, while Stream passes body pieces to a callback.
 */
#include "cli/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/json_reader.h"
#include "platform/fs.h"

namespace vantor::client {

using platform::Error;
using platform::Result;
using namespace std::chrono_literals;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// False for empty text, so callers can convert what passes without a separate check for emptiness.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A descriptor closed when it goes out of scope.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Setting `fd` to -1 gives up ownership, which is how connect() hands its descriptor to the
  // caller.
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` or `timeout` passes.
Error waitFor(int fd, short events, std::chrono::milliseconds timeout, const std::string& what) {
  // The deadline is fixed once on a steady clock, so neither interrupted polls nor a changed
  // system time can lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error::New(what + ": no answer within " + std::to_string(timeout.count() / 1000) + " s");
    }
    pollfd p{fd, events, 0};
    // Each poll lasts at most a second, which also keeps the value within an int; the loop then
    // checks the deadline again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // An error or hang-up on the descriptor also counts as ready. The caller's next socket call
    // then reports what happened.
    if (n > 0) return Error();
    if (n < 0 && errno != EINTR) return Error::New(what + ": " + platform::ErrnoText(errno));
  }
}

// The timeout bounds each wait for buffer space, not the whole transfer: a slow peer that keeps
// taking bytes is not cut off.
Error sendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout, const std::string& what) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = waitFor(fd, POLLOUT, timeout, what); !err.ok()) return err;
      continue;
    }
    return Error::New(what + ": " + platform::ErrnoText(errno));
  }
  return Error();
}

// Reads what is there: 0 at the end of the connection.
Result<size_t> recvSome(int fd, char* buf, size_t size, std::chrono::milliseconds timeout,
                        const std::string& what) {
  // Reads first and waits only when nothing is there. The timeout therefore limits the silence
  // between bytes, not the length of the answer.
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = waitFor(fd, POLLIN, timeout, what); !err.ok()) return err;
      continue;
    }
    return Error::New(what + ": " + platform::ErrnoText(errno));
  }
}

const char* statusReason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

Result<ServerURL> ParseServerURL(std::string_view text) {
  ServerURL u;
  u.text = std::string(text);
  std::string_view rest = text;
  if (rest.substr(0, 8) == "https://") {
    return Error::New("--server " + u.text + ": https is not supported (put a TLS proxy's plain side here)");
  }
  // The scheme may be left out, so "localhost:8080" is taken as well. Any other scheme still holds
  // "://" and is refused next.
  if (rest.substr(0, 7) == "http://") rest.remove_prefix(7);
  if (rest.find("://") != std::string_view::npos) {
    return Error::New("--server " + u.text + ": want http://HOST:PORT");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.find_first_of("?# ") != std::string_view::npos) {
    return Error::New("--server " + u.text + ": a query or fragment has no place here");
  }
  u.prefix = std::string(path);
  if (authority.find('@') != std::string_view::npos) {
    return Error::New("--server " + u.text + ": credentials go in --token-file, not the URL");
  }
  // The port stays 80 unless the authority names one.
  std::string_view host = authority, port = "80";
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("--server " + u.text + ": unclosed [");
    // The brackets are dropped because getaddrinfo wants the bare address; Describe and
    // requestHead put them back when the host holds a colon.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("--server " + u.text + ": want [HOST]:PORT");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::New("--server " + u.text + ": no host");
  // The tests run in this order so that std::stoi sees one to five digits and can neither throw
  // nor overflow.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) {
    return Error::New("--server " + u.text + ": the port must be a number up to 65535");
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

Result<std::string> ReadTokenFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::New("token file " + path + ": " + platform::ErrnoText(errno));
  Socket f(fd);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("token file " + path + ": " + platform::ErrnoText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each read, so an endless source such as a device is given up soon after the
    // limit.
    if (data.size() > 64 * 1024) return Error::New("token file " + path + ": larger than 64 KiB");
  }
  std::string_view t = data;
  // White space at either end is dropped, since a text file commonly ends in a newline; inside the
  // token it is an error.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (t.empty()) return Error::New("token file " + path + " is empty");
  for (char c : t) {
    // The token becomes part of a header line, where a CR or LF would end the line early. The cast
    // matters where char is signed: bytes from 0x80 up would otherwise be negative and be refused
    // as control bytes.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return Error::New("token file " + path + ": the token holds white space or control bytes");
    }
  }
  return std::string(t);
}

// ResponseReader

std::optional<std::string_view> ResponseReader::Header(std::string_view name) const {
  // The first field of that name wins. The view points into `fields_`, so it holds only until the
  // fields change.
  for (const auto& [n, v] : fields_) {
    if (equalNoCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Fills in status, reason and fields from a head without its closing blank line, then sets the
// state that says how the body is delimited. The order of the tests at the end decides which rule
// wins.
Error ResponseReader::parseHead(std::string_view head) {
  // Lines end in CRLF; a bare LF is taken too, as a lenient reader may.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Error::New("an empty response");
  std::string_view status_line = lines[0];
  // In "HTTP/1.1 200 OK" byte 8 is a space, bytes 9 to 11 are the status, byte 12 is a space and
  // the reason starts at 13. "HTTP/1.1 200" is accepted too and leaves the reason empty.
  if (status_line.substr(0, 7) != "HTTP/1." || status_line.size() < 12 || status_line[8] != ' ' ||
      !allDigits(status_line.substr(9, 3)) || (status_line.size() > 12 && status_line[12] != ' ')) {
    return Error::New("not an HTTP/1.x status line");
  }
  status_ = std::stoi(std::string(status_line.substr(9, 3)));
  if (status_ < 100) return Error::New("not an HTTP/1.x status line");
  reason_ = std::string(status_line.size() > 13 ? status_line.substr(13) : std::string_view());
  fields_.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return Error::New("a folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error::New("a header line without a name");
    std::string_view name = line.substr(0, colon);
    // A name such as "Content-Length " would match no lookup, and the body would then be framed by
    // the wrong rule.
    if (name.find_first_of(" \t") != std::string_view::npos)
      return Error::New("white space in a header name");
    fields_.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  if (status_ < 200) {
    // An interim answer (100 Continue): the real one follows.
    fields_.clear();
    // The state stays kHead, so the next step parses the head that follows, which may already be
    // in the buffer.
    return Error();
  }
  // These answers carry no body whatever their fields say. This must come before the framing
  // fields are read: an answer to HEAD may give a Content-Length, and waiting for those bytes
  // would never succeed.
  if (no_body_ || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return Error();
  }
  std::optional<std::string_view> te = Header("Transfer-Encoding");
  std::optional<std::string_view> cl = Header("Content-Length");
  if (te) {
    if (!equalNoCase(*te, "chunked")) return Error::New("an unknown transfer coding");
    // The two could disagree about where the body ends, so neither is preferred.
    if (cl) return Error::New("both Content-Length and Transfer-Encoding");
    state_ = State::kChunkSize;
    return Error();
  }
  if (cl) {
    // Repeats are accepted when their text is the same; "5" and "05" count as unequal.
    for (const auto& [n, v] : fields_) {
      if (equalNoCase(n, "Content-Length") && v != *cl)
        return Error::New("Content-Length given twice, unequal");
    }
    // Eighteen digits always fit in 64 bits, so std::stoull cannot overflow.
    if (!allDigits(*cl) || cl->size() > 18) return Error::New("a malformed Content-Length");
    left_ = std::stoull(std::string(*cl));
    // A length of zero must finish here, because the kLength step makes no progress without bytes
    // to take.
    state_ = left_ == 0 ? State::kDone : State::kLength;
    return Error();
  }
  // With neither field the body runs until the server closes, and only End() can complete it.
  state_ = State::kToClose;
  return Error();
}

// Does one state's work on the buffered input. Returning no error with `progressed` false means
// that more bytes are needed, or that the response is done.
Error ResponseReader::step(bool* progressed) {
  *progressed = false;
  switch (state_) {
    case State::kHead: {
      size_t end = std::string::npos, skip = 0;
      if (size_t crlf = in_.find("\r\n\r\n"); crlf != std::string::npos) end = crlf, skip = 4;
      // Whichever blank line comes first ends the head; a later one may belong to the body.
      if (size_t lf = in_.find("\n\n"); lf != std::string::npos && lf < end) end = lf, skip = 2;
      if (end == std::string::npos) {
        // Checked even though the head is unfinished, so that a server that never ends it cannot
        // make the buffer grow without bound.
        if (in_.size() > limits_.max_head)
          return Error::New("a response head over " + std::to_string(limits_.max_head) + " bytes");
        return Error();
      }
      if (end > limits_.max_head)
        return Error::New("a response head over " + std::to_string(limits_.max_head) + " bytes");
      // The head is copied out because parseHead works on views, which erasing from `in_` would
      // spoil.
      std::string head = in_.substr(0, end);
      in_.erase(0, end + skip);
      if (Error err = parseHead(head); !err.ok()) return err;
      *progressed = true;
      return Error();
    }
    case State::kLength: {
      // The minimum is taken in 64 bits, as `left_` may exceed size_t on some platforms; the
      // result never exceeds the buffer's size. Bytes past the body stay in `in_`.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
      if (n == 0) return Error();
      body_.append(in_, 0, n);
      in_.erase(0, n);
      left_ -= n;
      if (left_ == 0) state_ = State::kDone;
      *progressed = true;
      return Error();
    }
    case State::kChunkSize: {
      size_t nl = in_.find('\n');
      if (nl == std::string::npos) {
        if (in_.size() > limits_.max_chunk_line) return Error::New("a chunk size line too long");
        return Error();
      }
      if (nl > limits_.max_chunk_line) return Error::New("a chunk size line too long");
      std::string_view line(in_.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A chunk extension after ";" is ignored: "1a;x=y" becomes "1a", which is 26 bytes.
      line = line.substr(0, line.find(';'));
      line = trim(line);
      // Fifteen hex digits are 60 bits, so the sum below cannot overflow.
      if (line.empty() || line.size() > 15) return Error::New("a malformed chunk size");
      uint64_t size = 0;
      for (char c : line) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return Error::New("a malformed chunk size");
        size = size * 16 + static_cast<uint64_t>(d);
      }
      // `line` is a view into `in_`, so the erase has to wait until the size has been worked out.
      in_.erase(0, nl + 1);
      left_ = size;
      // A size of zero marks the last chunk, after which only the trailer remains.
      state_ = size == 0 ? State::kTrailer : State::kChunkData;
      *progressed = true;
      return Error();
    }
    case State::kChunkData: {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
      if (n == 0) return Error();
      body_.append(in_, 0, n);
      in_.erase(0, n);
      left_ -= n;
      if (left_ == 0) state_ = State::kChunkDataEnd;
      *progressed = true;
      return Error();
    }
    case State::kChunkDataEnd: {
      if (in_.empty()) return Error();
      if (in_[0] == '\n') {
        in_.erase(0, 1);
      } else if (in_[0] == '\r') {
        // A CR alone may be half of a CRLF split between two reads, so the step waits for the next
        // byte before judging it.
        if (in_.size() < 2) return Error();
        if (in_[1] != '\n') return Error::New("a chunk not ended by CRLF");
        in_.erase(0, 2);
      } else {
        return Error::New("a chunk longer than its size");
      }
      state_ = State::kChunkSize;
      *progressed = true;
      return Error();
    }
    case State::kTrailer: {
      // Trailer fields are read and dropped, up to the empty line.
      size_t nl = in_.find('\n');
      if (nl == std::string::npos) {
        if (in_.size() > limits_.max_head) return Error::New("a trailer section too large");
        return Error();
      }
      // The newline has been found at `nl`, so an empty line is either a bare LF or a CRLF.
      bool empty = nl == 0 || (nl == 1 && in_[0] == '\r');
      in_.erase(0, nl + 1);
      if (empty) state_ = State::kDone;
      *progressed = true;
      return Error();
    }
    case State::kToClose:
      if (in_.empty()) return Error();
      body_ += in_;
      in_.clear();
      *progressed = true;
      return Error();
    case State::kDone:
      return Error();
  }
  return Error();
}

Error ResponseReader::Feed(std::string_view bytes) {
  if (state_ == State::kDone) return Error();  // bytes past the response (none are asked for) are dropped
  in_.append(bytes);
  // One read may hold several parts, so steps run until one makes no progress. After a chunked
  // head, "5\r\nhello\r\n0\r\n\r\n" goes through size, data, data end, size and trailer to done in
  // a single call.
  for (bool progressed = true; progressed && state_ != State::kDone;) {
    if (Error err = step(&progressed); !err.ok()) return err;
  }
  return Error();
}

// A closed connection is a proper end only for a body that runs to the close. In the other
// unfinished states it means that the answer was cut short.
Error ResponseReader::End() {
  if (state_ == State::kToClose) {
    state_ = State::kDone;
    return Error();
  }
  if (state_ == State::kDone) return Error();
  return Error::New(HeadDone() ? "the server closed the connection in mid-answer"
                               : "the server closed the connection without an answer");
}

// Client

std::string Client::Describe(std::string_view method, std::string_view target) const {
  std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  return std::string(method) + " http://" + host + ":" + url_.port + url_.prefix + std::string(target);
}

// Tries the resolved addresses in order and returns the first descriptor that connects,
// non-blocking and owned by the caller. The connect timeout applies to each address, so several
// dead ones add up.
Result<int> Client::connect() const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string where = url_.host + " port " + url_.port;
  if (int rc = ::getaddrinfo(url_.host.c_str(), url_.port.c_str(), &hints, &found); rc != 0) {
    return Error::New("cannot connect to " + url_.text + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = platform::ErrnoText(errno);
      continue;
    }
    // Closes the descriptor on each `continue` below.
    Socket s(fd);
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect usually finishes later. The socket turns writable on failure as well
    // as on success, so SO_ERROR has to be read to tell the two apart.
    if (rc != 0 && errno == EINPROGRESS) {
      if (Error err = waitFor(fd, POLLOUT, timeouts_.connect, "connect"); !err.ok()) {
        last = "no connection within " + std::to_string(timeouts_.connect.count() / 1000) + " s";
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = platform::ErrnoText(soerr);
        continue;
      }
    } else if (rc != 0) {
      last = platform::ErrnoText(errno);
      continue;
    }
    // Turns off Nagle's delay, so a small last piece is sent without waiting for earlier data to
    // be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    int out = s.fd;
    // Without this the destructor would close the descriptor being returned.
    s.fd = -1;
    return out;
  }
  ::freeaddrinfo(found);
  // Only the last address's failure is reported.
  return Error::New("cannot connect to " + url_.text + ": " + last);
}

// Leaves out the blank line that ends the head; both callers add it. "Connection: close" fits the
// one request made on each connection.
std::string Client::requestHead(std::string_view method, std::string_view target,
                                const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  if (url_.port != "80") host += ":" + url_.port;
  std::string out = std::string(method) + " " + url_.prefix + std::string(target) +
                    " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: vantor\r\nConnection: close\r\n";
  if (!token_.empty()) out += "Authorization: Bearer " + token_ + "\r\n";
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  return out;
}

Result<Reply> Client::Call(std::string_view method, std::string_view target, std::string_view body,
                           std::string_view content_type, size_t max_body) {
  const std::string what = Describe(method, target);
  Result<int> fd = connect();
  if (!fd) return fd.error();
  Socket s(*fd);
  std::vector<std::pair<std::string, std::string>> headers;
  // A POST or PUT with an empty body still sends "Content-Length: 0", which tells the server not
  // to expect one.
  if (method == "POST" || method == "PUT" || !body.empty()) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  }
  std::string req = requestHead(method, target, headers) + "\r\n";
  // A small body travels in the same buffer as the head, and clearing `body` skips the second
  // send. A larger one is sent from the caller's memory without a copy.
  if (body.size() <= 64 * 1024) {
    req += body;
    body = {};
  }
  if (Error err = sendAll(s.fd, req, timeouts_.read, what); !err.ok()) return err;
  // A server that answers before reading the whole body (a refusal) may
  // close its side: the answer is still read and given.
  Error send_err;
  if (!body.empty()) send_err = sendAll(s.fd, body, timeouts_.read, what);
  ResponseReader reader;
  // Has to be set before any bytes are fed, because parseHead consults it when choosing the
  // framing.
  if (method == "HEAD") reader.ExpectNoBody();
  Reply reply;
  std::vector<char> buf(64 * 1024);
  while (!reader.Done()) {
    Result<size_t> n = recvSome(s.fd, buf.data(), buf.size(), timeouts_.read, what);
    // If sending had already failed, that is the earlier cause and is what the caller gets.
    if (!n) return !send_err.ok() ? send_err : n.error();
    Error err = *n == 0 ? reader.End() : reader.Feed(std::string_view(buf.data(), *n));
    if (!err.ok())
      return Error::New(what + ": " + (!send_err.ok() && !reader.HeadDone() ? send_err.Text() : err.Text()));
    reply.body += reader.TakeBody();
    // Tested after every read, so an oversized answer is dropped early instead of being collected
    // in full.
    if (reply.body.size() > max_body) {
      return Error::New(what + ": an answer over " + std::to_string(max_body) + " bytes");
    }
    if (*n == 0) break;
  }
  reply.status = reader.status();
  reply.reason = reader.reason();
  reply.content_type = std::string(reader.Header("Content-Type").value_or(""));
  return reply;
}

// The answer of `on_head` decides the mode: true sends body pieces to `on_body`, false collects
// the body in the reply, as for an error status.
Result<Reply> Client::Stream(std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::function<bool(int)>& on_head,
                             const std::function<bool(std::string_view)>& on_body) {
  const std::string what = Describe("GET", target);
  Result<int> fd = connect();
  if (!fd) return fd.error();
  Socket s(*fd);
  if (Error err = sendAll(s.fd, requestHead("GET", target, headers) + "\r\n", timeouts_.read, what);
      !err.ok()) {
    return err;
  }
  ResponseReader reader;
  Reply reply;
  bool streaming = false;
  std::vector<char> buf(64 * 1024);
  while (!reader.Done()) {
    Result<size_t> n = recvSome(s.fd, buf.data(), buf.size(), timeouts_.read, what);
    if (!n) return n.error();
    Error err = *n == 0 ? reader.End() : reader.Feed(std::string_view(buf.data(), *n));
    if (!err.ok()) return Error::New(what + ": " + err.Text());
    // A zero status marks that `on_head` has not run yet. Parsed statuses are at least 100, so it
    // runs once.
    if (reader.HeadDone() && reply.status == 0) {
      reply.status = reader.status();
      reply.reason = reader.reason();
      reply.content_type = std::string(reader.Header("Content-Type").value_or(""));
      streaming = on_head(reply.status);
    }
    std::string got = reader.TakeBody();
    if (streaming) {
      // A false from `on_body` is the caller's way to stop, and it counts as success.
      if (!got.empty() && !on_body(got)) return reply;
    } else {
      reply.body += got;
      if (reply.body.size() > (1 << 20)) break;  // an error's text is short; the rest is not needed
    }
    if (*n == 0) break;
  }
  // A stream is expected to run until the caller stops it, so even a properly completed response
  // is an error here.
  if (streaming) return Error::New(what + ": the server ended the stream");
  return reply;
}

// Builds one line from the status, reason and detail: a 404 without a reason and with the body
// {"error":"no such topic"} gives "404 Not Found: no such topic".
std::string ErrorText(const Reply& reply) {
  std::string text = std::to_string(reply.status);
  std::string reason = reply.reason.empty() ? statusReason(reply.status) : reply.reason;
  if (!reason.empty()) text += " " + reason;
  std::string detail;
  if (Result<JSONValue> v = ParseJSON(reply.body); v && v->IsObject()) {
    if (const JSONValue* e = v->Get("error"); e != nullptr && e->IsString()) detail = e->str;
  }
  if (detail.empty()) {
    std::string_view b = reply.body;
    // A body without a usable "error" string, such as a proxy's page, is cut to its first line and
    // at most 200 bytes.
    b = b.substr(0, b.find('\n'));
    detail = std::string(b.substr(0, 200));
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace vantor::client
