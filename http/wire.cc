/*
 * Turns raw bytes from a connection into a checked HTTP/1.x request head and then decodes a
 * chunked body. ParseHead keeps no state between calls: it reads the buffer from its start each
 * time and answers with an error, a request for more input, or a finished head plus the number of
 * bytes it used. That head says how the body is framed, and for chunked framing the bytes after it
 * go to ChunkedDecoder::Feed. The decoder does keep state, so its input may be split at any byte.
 * Both refuse bad input as soon as they can tell, which bounds what a caller has to buffer.
 */
#include "http/wire.h"

#include <limits>

namespace vantor::http {

namespace {

// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// tchar: the bytes of a token (method, field name).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z', so one range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is not a token, which is how an empty method or a header line starting with a
// colon gets refused.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Strips spaces and tabs only. The result is a view into the caller's bytes and lives no longer
// than they do.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each comma-separated element of a list value,
// trimmed; empty elements included (the caller decides).
template <class F>
bool forEachElement(std::string_view v, F&& f) {
  // "a,,b" yields "a", "" and "b", and an empty value yields one empty element, so f runs at least
  // once. The result is false only when f stopped the walk.
  for (;;) {
    size_t comma = v.find(',');
    if (!f(trimOWS(v.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// A decimal of at most 18 digits, so that it fits int64 with room to spare
// (no body is that long); leading zeros are allowed, as "1*DIGIT" allows them.
std::optional<uint64_t> parseLength(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Leading zeros are gone by now, so "007" counts as one digit, while "000" keeps its last zero
  // and parses as 0.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Builds a fresh result, so a half-filled head never reaches the caller along with an error.
HeadResult failure(int status, std::string why) {
  HeadResult r;
  r.state = HeadResult::kError;
  r.status = status;
  r.error = std::move(why);
  return r;
}

bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachElement(list, [&](std::string_view e) {
    if (equalFold(e, token)) found = true;
    return true;
  });
  return found;
}

}  // namespace

// Returns the first field with that name, ignoring case. The view points into the stored field, so
// it is valid only while the fields stay unchanged.
std::optional<std::string_view> Head::Value(std::string_view name) const {
  for (const Field& f : fields) {
    if (equalFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

HeadResult ParseHead(std::string_view in, const HeadLimits& limits) {
  HeadResult need;
  // Empty lines before a request are skipped (a client may send CRLF after
  // a body), up to the request line's bound.
  size_t pos = 0;
  // Needs both bytes of a pair. A lone CR at the end of the input falls through to the
  // incomplete-line branch, which waits for the next byte.
  while (pos + 1 < in.size() && in[pos] == '\r' && in[pos + 1] == '\n') {
    pos += 2;
    if (pos > limits.max_request_line) return failure(400, "too many empty lines before the request");
  }
  if (pos < in.size() && in[pos] == '\n') return failure(400, "a line must end in CRLF");

  // The request line: method SP target SP HTTP-version CRLF.
  const size_t line_start = pos;
  size_t eol = in.find('\n', pos);
  if (eol == std::string_view::npos) {
    // Checked before the line is complete, since otherwise a line that never ends would be
    // buffered without limit.
    if (in.size() - line_start > limits.max_request_line) return failure(414, "the request line is too long");
    // A byte that cannot be in a request line is refused at once.
    for (size_t i = line_start; i < in.size(); ++i) {
      auto c = static_cast<unsigned char>(in[i]);
      // A CR as the last byte may still be followed by LF, so it is refused only once another byte
      // has arrived after it.
      if (c == '\r' && i + 1 < in.size()) return failure(400, "a line must end in CRLF");
      if ((c < 0x21 && c != ' ' && c != '\r') || c == 0x7F) return failure(400, "malformed request line");
    }
    return need;
  }
  if (eol + 1 - line_start > limits.max_request_line) return failure(414, "the request line is too long");
  // The first test also guards the index: with the LF at line_start there is no byte of this line
  // before it.
  if (eol == line_start || in[eol - 1] != '\r') return failure(400, "a line must end in CRLF");
  std::string_view line = in.substr(line_start, eol - 1 - line_start);
  size_t sp1 = line.find(' ');
  // When there is no first space, sp2 becomes npos too, so the one test below covers zero, one,
  // and more than two spaces.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return failure(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return failure(400, "malformed method");
  if (target.empty()) return failure(400, "empty request target");
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return failure(400, "malformed request target");
  }
  // The length is tested first, which makes the fixed indexes valid. In "HTTP/1.1", index 5 is the
  // major digit and index 7 the minor.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return failure(400, "malformed HTTP version");
  }
  if (version[5] != '1') return failure(505, "only HTTP/1.0 and HTTP/1.1 are served");

  HeadResult r;
  Head& h = r.head;
  h.method = std::string(method);
  h.target = std::string(target);
  h.minor = version[7] - '0';

  // The field lines, up to the empty line.
  pos = eol + 1;
  const size_t fields_start = pos;
  for (;;) {
    eol = in.find('\n', pos);
    size_t line_end = eol == std::string_view::npos ? in.size() : eol + 1;
    // Runs before the line is examined and counts an unfinished line too, so the limit holds
    // however slowly the bytes arrive. The closing empty line counts towards it.
    if (line_end - fields_start > limits.max_header_bytes) {
      return failure(
          431, "the header section is larger than " + std::to_string(limits.max_header_bytes) + " bytes");
    }
    if (eol == std::string_view::npos) {
      // Incomplete; refuse now what cannot become valid.
      for (size_t i = pos; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size()) return failure(400, "a line must end in CRLF");
      }
      return need;
    }
    if (eol == pos || in[eol - 1] != '\r') return failure(400, "a line must end in CRLF");
    std::string_view fl = in.substr(pos, eol - 1 - pos);
    pos = eol + 1;
    if (fl.empty()) break;
    if (fl.front() == ' ' || fl.front() == '\t') return failure(400, "folded header lines are not accepted");
    if (h.fields.size() >= limits.max_fields) {
      return failure(431, "more than " + std::to_string(limits.max_fields) + " header fields");
    }
    size_t colon = fl.find(':');
    if (colon == std::string_view::npos) return failure(400, "a header line without a colon");
    std::string_view name = fl.substr(0, colon);
    // A space is not a token byte, so "Host : x" is refused rather than read as Host.
    if (!isToken(name)) return failure(400, "malformed header name");
    std::string_view value = trimOWS(fl.substr(colon + 1));
    // Tabs inside the value and bytes from 0x80 up pass. A CR in the middle of a line is caught
    // here, because only the one before the LF was cut off.
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return failure(400, "control byte in a header value");
    }
    h.fields.push_back(Field{std::string(name), std::string(value)});
  }
  // Counted from the start of the input, skipped empty lines included, so the body or the next
  // request begins at this offset.
  r.consumed = pos;

  // Framing.
  std::optional<uint64_t> length;
  bool chunked = false, has_te = false, bad_length = false;
  int hosts = 0;
  std::string te_error;
  int te_status = 0;
  for (const Field& f : h.fields) {
    if (equalFold(f.name, "Content-Length")) {
      forEachElement(f.value, [&](std::string_view e) {
        std::optional<uint64_t> n = parseLength(e);
        // Repeats are accepted only when they agree, within one field or across several: "5, 5"
        // gives 5, while "5, 6" is refused.
        if (!n || (length && *length != *n)) {
          bad_length = true;
          return false;
        }
        length = n;
        return true;
      });
    } else if (equalFold(f.name, "Transfer-Encoding")) {
      has_te = true;
      forEachElement(f.value, [&](std::string_view e) {
        if (equalFold(e, "chunked")) {
          if (chunked) {
            te_status = 400;
            te_error = "chunked more than once";
            return false;
          }
          chunked = true;
        } else {
          // Keeps the first problem found, though a repeated "chunked" overrides it. "gzip,
          // chunked" ends with 501, and an empty element gives 400.
          if (te_status == 0) {
            te_status = e.empty() ? 400 : 501;
            te_error =
                e.empty() ? "malformed Transfer-Encoding" : "only the chunked transfer coding is served";
          }
        }
        return true;
      });
    } else if (equalFold(f.name, "Host")) {
      ++hosts;
    }
  }
  if (bad_length) return failure(400, "Content-Length must be one non-negative decimal number");
  // The two could place the end of the body differently, and then the following bytes would be
  // taken for a different request.
  if (has_te && length) return failure(400, "Content-Length and Transfer-Encoding together");
  if (has_te) {
    if (h.minor == 0) return failure(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (te_status != 0) return failure(te_status, te_error);
    // With te_status still 0, the elements held exactly one "chunked", as anything else would have
    // set a status.
    h.framing = BodyFraming::kChunked;
  } else if (length) {
    // A length of 0 is treated as no body, so kLength always means at least one byte follows.
    h.framing = *length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    h.length = *length;
  }
  if (h.minor == 1 && hosts != 1)
    return failure(400, hosts == 0 ? "no Host header" : "more than one Host header");

  std::optional<std::string_view> conn = h.Value("Connection");
  // HTTP/1.0 connections close unless keep-alive is asked for; later minor versions persist unless
  // close is given.
  if (h.minor == 0) {
    h.keep_alive = conn && hasToken(*conn, "keep-alive");
  } else {
    h.keep_alive = !(conn && hasToken(*conn, "close"));
  }
  if (std::optional<std::string_view> expect = h.Value("Expect")) {
    if (!equalFold(*expect, "100-continue")) return failure(417, "only Expect: 100-continue is understood");
    // An HTTP/1.0 client may send the expectation, but it is not acted on.
    h.expect_continue = h.minor == 1;
  }
  r.state = HeadResult::kDone;
  return r;
}

// Failure is sticky: later Feed calls get a plain 400 whatever the first status was. The step is
// passed by value and keeps its consumed count.
ChunkedDecoder::Step ChunkedDecoder::fail(Step s, int status, std::string why) {
  state_ = State::kFailed;
  s.status = status;
  s.error = std::move(why);
  return s;
}

// Appends decoded bytes to body and reports how much input it used. Pass the same string, empty at
// first, for the whole body, because its size is what the limit is measured against.
ChunkedDecoder::Step ChunkedDecoder::Feed(std::string_view in, std::string* body) {
  Step s;
  if (state_ == State::kDone) {
    s.done = true;
    return s;
  }
  if (state_ == State::kFailed) return fail(s, 400, "the body was refused");
  while (s.consumed < in.size()) {
    const char c = in[s.consumed];
    switch (state_) {
      case State::kSize:
      // Size and trailer lines share line_, which survives between calls, so a line may arrive in
      // pieces.
      case State::kTrailer: {
        ++s.consumed;
        // Counts every trailer byte, line ends included, so many short lines are bounded as well
        // as one long one.
        if (state_ == State::kTrailer && ++trailer_bytes_ > kMaxTrailer) {
          return fail(s, 400, "the trailer section is too large");
        }
        if (c != '\n') {
          if (line_.size() >= kMaxLine) return fail(s, 400, "a chunk line is too long");
          line_ += c;
          continue;
        }
        if (line_.empty() || line_.back() != '\r') return fail(s, 400, "a chunk line must end in CRLF");
        line_.pop_back();
        if (state_ == State::kTrailer) {
          if (line_.empty()) {
            // Returns at once and leaves the bytes after the trailer unconsumed, since they belong
            // to whatever follows this body.
            state_ = State::kDone;
            s.done = true;
            return s;
          }
          // Trailer fields are read past and dropped.
          if (line_.front() == ' ' || line_.front() == '\t' || line_.find(':') == std::string::npos) {
            return fail(s, 400, "malformed trailer line");
          }
          line_.clear();
          continue;
        }
        // chunk-size [ ; chunk-ext ]
        std::string_view l = line_;
        size_t semi = l.find(';');
        std::string_view size = l.substr(0, semi);
        // Fifteen hex digits are 60 bits, so the sum below cannot overflow. For "1A;x=y" the size
        // is "1A", giving 1 * 16 + 10 = 26.
        if (size.empty() || size.size() > 15) return fail(s, 400, "malformed chunk size");
        uint64_t n = 0;
        for (char d : size) {
          int v = (d >= '0' && d <= '9')                     ? d - '0'
                  : ((d | 0x20) >= 'a' && (d | 0x20) <= 'f') ? (d | 0x20) - 'a' + 10
                                                             : -1;
          if (v < 0) return fail(s, 400, "malformed chunk size");
          n = n * 16 + static_cast<uint64_t>(v);
        }
        if (semi != std::string_view::npos) {
          for (char e : l.substr(semi)) {
            auto u = static_cast<unsigned char>(e);
            if ((u < 0x20 && u != '\t') || u == 0x7F) return fail(s, 400, "malformed chunk extension");
          }
        }
        line_.clear();
        // Refuses on the announced size, before any of the chunk's data is stored. With a limit of
        // 100 and 90 bytes held, a chunk of 11 fails because 11 > 10. Written as a subtraction, it
        // avoids an overflowing sum, and it relies on the body never exceeding the limit.
        if (n > max_body_ - body->size()) {
          return fail(s, 413, "the body is larger than " + std::to_string(max_body_) + " bytes");
        }
        // The zero-sized chunk carries no data and no CRLF of its own; the trailer section follows
        // directly.
        if (n == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = n;
          state_ = State::kData;
        }
        continue;
      }
      case State::kData: {
        // Takes what is at hand: for a chunk of 26 with 10 bytes available it appends 10, leaves
        // 16 in remaining_ and stays in this state for the next call.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - s.consumed));
        body->append(in.data() + s.consumed, take);
        s.consumed += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCR;
        continue;
      }
      // The CR and LF after the data are separate states, so the input may end between them.
      case State::kDataCR:
        ++s.consumed;
        if (c != '\r') return fail(s, 400, "a chunk must end in CRLF");
        state_ = State::kDataLF;
        continue;
      case State::kDataLF:
        ++s.consumed;
        if (c != '\n') return fail(s, 400, "a chunk must end in CRLF");
        state_ = State::kSize;
        continue;
      case State::kDone:
      case State::kFailed:
        return s;
    }
  }
  // The input ran out before the body did; the caller feeds the next bytes and decoding resumes
  // from the saved state.
  return s;
}

}  // namespace vantor::http
