/*
 * Takes apart the pieces of an HTTP request that arrive as text: the target, numeric and duration
 * parameters, message batches and the bearer header. The functions keep no state between calls and
 * return either a value or an error with a message. Batches come in two forms, raw lines or JSON;
 * the JSON ones go through JSONStrings, a single-pass reader built for one call, whose position
 * all its steps share and whose errors name that position. The message limit is enforced while
 * reading, so an oversized batch is refused without being decoded to its end.
 */
#include "http/request.h"

#include <cmath>
#include <limits>

#include "http/json.h"

namespace vantor::http {

using platform::Error;
using platform::Result;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; `plus_is_space` for query parts.
std::optional<std::string> percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within the input: for "%2F" i + 2 is 2 and the size 3, which passes,
      // while "%2" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// False for empty text, so callers need no check of their own for a missing number. Signs and
// spaces are refused too.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error tooMany(size_t max) {
  return Error::New("more than " + std::to_string(max) + " messages in one batch");
}

// A small reader of the JSON array-of-strings form.
class JSONStrings {
 public:
  JSONStrings(std::string_view in, size_t max) : in_(in), max_(max) {}

  Result<std::vector<std::string>> Parse() {
    std::vector<std::string> out;
    skipSpace();
    if (Error err = parseArray(out, max_); !err.ok()) return err;
    // Without this check, text behind the closing bracket would be ignored silently.
    if (Error err = finish("array"); !err.ok()) return err;
    return out;
  }

  // The array form, or the object form {"messages":[...],"headers":{...}}.
  Result<JSONBatch> ParseBatch() {
    JSONBatch b;
    skipSpace();
    // The bracket is only looked at, not consumed, because parseArray takes it itself.
    if (pos_ < in_.size() && in_[pos_] == '[') {
      if (Error err = parseArray(b.payloads, max_); !err.ok()) return err;
      if (Error err = finish("array"); !err.ok()) return err;
      return b;
    }
    if (!take('{')) return fail("a JSON array of strings or an object with \"messages\" was expected");
    bool messages = false, headers = false;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        skipSpace();
        std::string key;
        if (Error err = parseString(key); !err.ok()) return err;
        skipSpace();
        if (!take(':')) return fail("':' was expected");
        skipSpace();
        // The flags make a repeated member miss its own branch and fall through to the "given
        // twice" error. The two members may come in either order.
        if (key == "messages" && !messages) {
          messages = true;
          if (Error err = parseArray(b.payloads, max_); !err.ok()) return err;
        } else if (key == "headers" && !headers) {
          headers = true;
          if (Error err = parseHeaders(b.headers); !err.ok()) return err;
        } else if (key == "messages" || key == "headers") {
          return fail("\"" + key + "\" given twice");
        } else {
          return fail("unknown member \"" + key + "\" (a batch has \"messages\" and \"headers\")");
        }
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return fail("',' or '}' was expected");
      }
    }
    // Reached for {} and for an object with headers alone. An empty "messages" array is accepted
    // here, since the flag records presence, not count.
    if (!messages) return fail("the object has no \"messages\"");
    if (Error err = finish("object"); !err.ok()) return err;
    return b;
  }

 private:
  Error finish(const char* what) {
    skipSpace();
    if (pos_ != in_.size()) return fail(std::string("unexpected bytes after the ") + what);
    return Error();
  }

  // An array of strings, at most `max` of them.
  Error parseArray(std::vector<std::string>& out, size_t max) {
    if (!take('[')) return fail("a JSON array of strings was expected");
    skipSpace();
    if (take(']')) return Error();
    for (;;) {
      // Tested before the next string is decoded, so at most `max` strings are ever held. With a
      // max of 2, ["a","b"] returns at its bracket and a third string is refused. An empty array
      // has returned before this test, so it passes even with a max of 0.
      if (out.size() == max) return tooMany(max);
      skipSpace();
      std::string s;
      if (Error err = parseString(s); !err.ok()) return err;
      out.push_back(std::move(s));
      skipSpace();
      if (take(']')) return Error();
      if (!take(',')) return fail("',' or ']' was expected");
    }
  }

  // {"name":"value","name2":["v1","v2"]}: a name with an array of values
  // is that header once per value, in order (the form messages are
  // written in). The count is bounded here only loosely, so that a huge
  // object costs no more than the body; the message bound is the broker's.
  Error parseHeaders(std::vector<std::pair<std::string, std::string>>& out) {
    if (!take('{')) return fail("\"headers\" must be an object of names to strings or arrays of strings");
    skipSpace();
    if (take('}')) return Error();
    for (;;) {
      skipSpace();
      std::string name;
      if (Error err = parseString(name); !err.ok()) return err;
      skipSpace();
      if (!take(':')) return fail("':' was expected");
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == '[') {
        std::vector<std::string> values;
        if (Error err = parseArray(values, SIZE_MAX); !err.ok()) return err;
        // The name is copied because every value needs its own; the values are moved. An empty
        // array therefore adds no header at all.
        for (std::string& v : values) out.emplace_back(name, std::move(v));
      } else {
        std::string value;
        if (Error err = parseString(value); !err.ok()) return err;
        out.emplace_back(std::move(name), std::move(value));
      }
      skipSpace();
      if (take('}')) return Error();
      if (!take(',')) return fail("',' or '}' was expected");
    }
  }

  Error fail(const std::string& why) const { return Error::New(why + " at byte " + std::to_string(pos_)); }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool hex4(uint32_t* v) {
    if (in_.size() - pos_ < 4) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(in_[pos_ + i]);
      if (h < 0) return false;
      r = r * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  Error parseString(std::string& out) {
    if (!take('"')) return fail("a string was expected");
    // The reader advances pos_ itself, so `fail` reports the byte where the string went wrong. It
    // appends to `out`, which callers pass in empty.
    if (const char* why = ReadJSONStringBody(in_, &pos_, out)) return fail(why);
    return Error();
  }

  std::string_view in_;
  const size_t max_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> Target::Param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    // The first of several equal names wins. The view points into this Target and must not outlive
    // it. A parameter given without a value yields an empty view, which differs from the nullopt
    // of an absent one.
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Result<Target> ParseTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return Error::New("the request target must begin with '/'");
  Target t;
  std::string_view path = target, query;
  // Split at the first '?' only; a later one belongs to the query.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  path.remove_prefix(1);
  // "/" has no segments; "/a/" has "a" and an empty one, which no route has.
  if (!path.empty()) {
    for (;;) {
      size_t slash = path.find('/');
      // Splitting comes before decoding, so an escaped slash stays inside its segment:
      // "/topics/a%2Fb" gives "topics" and "a/b". A '+' in the path stays a plus sign.
      std::optional<std::string> decoded = percentDecode(path.substr(0, slash), false);
      if (!decoded) return Error::New("malformed percent escape in the path");
      t.segments.push_back(std::move(*decoded));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query is advanced before the pair is looked at, so the `continue` for an empty pair, as
    // in "a=1&&b=2", still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first '=' separates, so "k=a=b" gives k the value "a=b". With no '=' at all the
    // whole pair is the name and the value is empty.
    std::optional<std::string> k = percentDecode(pair.substr(0, eq), true);
    std::optional<std::string> v =
        percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) return Error::New("malformed percent escape in the query");
    t.query.emplace_back(std::move(*k), std::move(*v));
  }
  return t;
}

Result<int64_t> ParseID(std::string_view text) {
  if (!allDigits(text)) return Error::New("not a decimal number");
  int64_t v = 0;
  for (char c : text) {
    int d = c - '0';
    // Checks before multiplying, so the sum cannot overflow. With v at 922337203685477580 a next
    // digit 7 gives int64's maximum, while for 8 the bound drops to 922337203685477579 and the
    // number is refused.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return Error::New("too large");
    v = v * 10 + d;
  }
  return v;
}

Result<size_t> ParseLimit(std::string_view text, size_t max) {
  Result<int64_t> v = ParseID(text);
  if (!v) return v.error();
  // ParseID never returns a negative number, so the lower bound only catches 0. The comparison
  // with `max` is made unsigned, and `max` itself is allowed.
  if (*v < 1 || static_cast<uint64_t>(*v) > max) {
    return Error::New("must be between 1 and " + std::to_string(max));
  }
  return static_cast<size_t>(*v);
}

Result<std::chrono::nanoseconds> ParseWait(std::string_view text, std::chrono::nanoseconds max) {
  // Zero is the one value taken without a unit; "5" fails below because its unit is empty.
  if (text == "0") return std::chrono::nanoseconds(0);
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  std::string_view number = text.substr(0, i), unit = text.substr(i);
  size_t dot = number.find('.');
  // For "1.5s" the number is "1.5" and the unit "s", which splits into whole "1" and fraction "5".
  // Without a dot the whole is the entire number.
  std::string_view whole = number.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  // One side of the dot may be missing, so ".5s" and "5.s" pass, but a lone dot does not. In
  // "1.2.3s" the fraction is "2.3", which is not all digits and is refused.
  if ((whole.empty() && frac.empty()) || (!whole.empty() && !allDigits(whole)) ||
      (dot != std::string_view::npos && !frac.empty() && !allDigits(frac)) ||
      (dot != std::string_view::npos && frac.empty() && whole.empty())) {
    return Error::New("not a duration such as 2s or 500ms");
  }
  // Nanoseconds in one unit: "1.5s" becomes 1.5 * 1e9 = 1500000000.
  double scale = 0;
  if (unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return Error::New("not a duration such as 2s or 500ms");
  }
  // Long digit strings only make the value larger, so the double's rounding
  // never lets a too-long wait through.
  double value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  double place = 0.1;
  for (char c : frac) {
    value += (c - '0') * place;
    place /= 10;
  }
  double ns = value * scale;
  // Digits enough to drive the double to infinity fail this test as well, so llround is not given
  // an infinite value. The negated form would also refuse a NaN.
  if (!(ns <= static_cast<double>(max.count()))) {
    return Error::New("longer than the longest wait, " + std::to_string(max.count() / 1000000) + "ms");
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ns)));
}

Result<BatchForm> ParseBatchForm(std::string_view text) {
  if (text == "lines") return BatchForm::kLines;
  if (text == "json") return BatchForm::kJSON;
  return Error::New("must be lines or json");
}

Result<JSONBatch> ParseJSONBatch(std::string_view body, size_t max_messages) {
  return JSONStrings(body, max_messages).ParseBatch();
}

Result<std::vector<std::string>> ParseBatch(std::string_view body, BatchForm form, size_t max_messages) {
  // The JSON form needs at least an array, so an empty body is an error there; in the line form
  // below it is a batch of no messages.
  if (form == BatchForm::kJSON) return JSONStrings(body, max_messages).Parse();
  std::vector<std::string> out;
  while (!body.empty()) {
    // Tested only while input remains, so a batch of exactly `max_messages` lines passes with or
    // without a final newline.
    if (out.size() == max_messages) return tooMany(max_messages);
    size_t nl = body.find('\n');
    // A newline ends a message and does not start another: "a\nb\n" is two messages, "a\n\nb"
    // three with an empty one between. A carriage return stays part of its message.
    out.emplace_back(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // A header no longer than the scheme and its space has no room for a token, and this also keeps
  // the indexing below in range.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    // Only the scheme is compared without regard to case; the token keeps its own. "BEARER abc "
    // gives "abc".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  // A view into `header`, which must outlive it.
  return token;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of `b` is compared against some byte of `a`, whatever the
  // contents; a length difference is folded into the result, not returned
  // early.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Must come before the loop, where an empty `a` would mean a remainder by zero.
  if (a.empty()) return b.empty();
  // The index into `a` wraps around, so a shorter `a` is never read past its end. For "ab" against
  // "abab" every byte matches, and only the length difference folded in above makes the result
  // false.
  for (size_t i = 0; i < b.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i % a.size()]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace vantor::http
