// The framing of HTTP/1.1 requests as the server reads them off a
// connection: the request line and header section (ParseHead) and a chunked
// body (ChunkedDecoder). Internal to the http module; pure functions of their
// input, so tests and fuzzers drive them directly.
//
// The reading is strict wherever a lax reading would let two parties see
// different request boundaries on one connection:
//   - lines end in CRLF; a bare LF or CR, a field line folded onto the next
//     (obs-fold), white space between a field name and its colon, and
//     control bytes in a value are refused with 400;
//   - Content-Length is one or more non-negative decimals, each field and
//     each comma-separated element equal to the others; anything else (a
//     sign, a fraction, an empty element, digits beyond 2^63) is 400;
//   - Transfer-Encoding is accepted only as "chunked" alone, in HTTP/1.1,
//     without Content-Length: with Content-Length, twice chunked or in
//     HTTP/1.0 it is 400, and another coding 501;
//   - an HTTP/1.1 request has exactly one Host field.
// Every such refusal leaves the connection unreadable: the server answers and
// closes it, since where the next request starts is not known.
//
// Bounds, checked as bytes arrive, before anything is stored: the request
// line (414), the header section's bytes and its number of fields (431), and
// in a chunked body the size line, extensions and trailer section (400) and
// the decoded bytes (413).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::http {

struct HeadLimits {
  size_t max_request_line = 8 * 1024;   // bytes of the request line, CRLF included
  size_t max_header_bytes = 16 * 1024;  // bytes of the field lines, CRLFs included
  size_t max_fields = 100;
};

struct Field {
  std::string name;   // as sent
  std::string value;  // without surrounding white space
};

enum class BodyFraming { kNone, kLength, kChunked };

struct Head {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.<minor>
  std::vector<Field> fields;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;  // with kLength
  bool keep_alive = true;
  bool expect_continue = false;

  // The value of the first field named `name` (ASCII case ignored).
  std::optional<std::string_view> Value(std::string_view name) const;
};

struct HeadResult {
  enum State { kNeedMore, kDone, kError };
  State state = kNeedMore;
  // With kDone: the bytes the head took (leading empty lines included).
  size_t consumed = 0;
  // With kError: the status to answer (400, 414, 417, 431, 501, 505) and why.
  int status = 0;
  std::string error;
  Head head;
};

// Reads one request head from the front of `in`. kNeedMore when `in` holds
// no complete head yet and nothing in it breaks a rule or a bound, so the
// caller keeps reading; kError as soon as something does.
HeadResult ParseHead(std::string_view in, const HeadLimits& limits);

// Decodes a chunked body as it arrives, keeping at most `max_body` decoded
// bytes.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t max_body) : max_body_(max_body) {}

  struct Step {
    size_t consumed = 0;  // bytes of the input taken
    bool done = false;    // the last chunk and trailer section are read
    int status = 0;       // non-zero: refused (400 malformed, 413 too large)
    std::string error;
  };
  // Takes bytes from `in`, appending what they decode to `*body`. Bytes past
  // the end of the body are left (a next request's). After a refusal or
  // done, feeds nothing more.
  Step Feed(std::string_view in, std::string* body);

 private:
  enum class State { kSize, kData, kDataCR, kDataLF, kTrailer, kDone, kFailed };
  // Bytes of one size line or trailer line: far more than any sane one.
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 16 * 1024;

  Step fail(Step s, int status, std::string why);

  const size_t max_body_;
  State state_ = State::kSize;
  std::string line_;        // the line being read (size or trailer)
  uint64_t remaining_ = 0;  // bytes left of the current chunk
  size_t trailer_bytes_ = 0;
};

}  // namespace vantor::http
