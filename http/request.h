// Parsing of what an HTTP client sends the broker's service: the request
// target (path segments and query), the values of the query parameters and
// the body of a batch publish (the route a target names is the route
// table's, in http/routes.h). Internal to the http module; pure functions
// of their arguments, so tests and fuzzers call them directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantor::http {

// A request target split at '?': the path's segments, each percent-decoded
// on its own (so "%2F" inside a segment stays part of it), and the query's
// name=value pairs in order, both decoded ('+' reads as a space there).
struct Target {
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> query;

  // The value of the first parameter named `name`.
  std::optional<std::string_view> Param(std::string_view name) const;
};

// Fails for a target that does not begin with '/' and for a malformed
// percent escape.
platform::Result<Target> ParseTarget(std::string_view target);

// A message ID in a query: decimal digits only, at most int64's maximum.
platform::Result<int64_t> ParseID(std::string_view text);
// A count in a query: decimal digits, 1 up to `max`.
platform::Result<size_t> ParseLimit(std::string_view text, size_t max);
// A duration: a decimal number (fraction allowed) followed by a unit, ns,
// us, ms, s, m or h ("2s", "1.5s", "250ms"); "0" alone is zero. Refused when
// longer than `max`.
platform::Result<std::chrono::nanoseconds> ParseWait(std::string_view text, std::chrono::nanoseconds max);

enum class BatchForm { kLines, kJSON };
// The form a ?batch= value names: "lines" or "json".
platform::Result<BatchForm> ParseBatchForm(std::string_view text);
// The payloads of a batch body. Lines: split at every "\n"; a final "\n"
// ends the last line rather than starting an empty one, so "a\nb\n" holds two
// payloads, and an empty body none. JSON: an array of strings, whose escapes
// (\uXXXX with surrogate pairs included) are decoded to UTF-8; anything else,
// trailing bytes after the array included, is refused.
// More than `max_messages` payloads are refused, before more than that
// many are made.
platform::Result<std::vector<std::string>> ParseBatch(std::string_view body, BatchForm form,
                                                      size_t max_messages = SIZE_MAX);

// The JSON form of a batch with headers: either the array of strings above,
// or an object {"messages":[<strings>],"headers":{...}} whose headers every
// message of the batch carries. A header's value is a string, or an array
// of strings for a name given more than once (as messages are written);
// the headers keep the order given. Members other than "messages" and
// "headers", and either one twice, are refused.
struct JSONBatch {
  std::vector<std::string> payloads;
  std::vector<std::pair<std::string, std::string>> headers;
};
platform::Result<JSONBatch> ParseJSONBatch(std::string_view body, size_t max_messages = SIZE_MAX);

// The token of an "Authorization: Bearer <token>" header value; the scheme's
// case is ignored. Nothing for any other value.
std::optional<std::string_view> BearerToken(std::string_view header);

// Whether two strings are equal, in time that depends on their lengths only,
// never on where they first differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantor::http
