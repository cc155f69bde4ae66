// The small JSON bodies the consumer routes take: one flat object whose
// values are strings, integers, booleans or arrays of integers, such as
//   {"ids":[17,18],"delay":"5s","reason":"busy"}
// Internal to the http module; a pure function of its input, so tests and
// the fuzzer call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantor::http {

struct JSONValue {
  enum Kind { kString, kInt, kBool, kInts };
  Kind kind = kString;
  std::string text;           // kString, decoded
  int64_t number = 0;         // kInt
  bool flag = false;          // kBool
  std::vector<int64_t> ints;  // kInts
};

struct JSONObject {
  std::vector<std::pair<std::string, JSONValue>> fields;  // in body order, names unique

  // The value named `name`, or null.
  const JSONValue* Find(std::string_view name) const;
};

// Parses `body`: an object as above, or a body of only white space, which
// reads as the empty object. Refused, with the byte where it went wrong:
// anything else (nested objects, arrays of anything but integers, numbers
// with a fraction or exponent or beyond int64, null, a name given twice,
// bytes after the object), and more than `max_items` array elements in all.
platform::Result<JSONObject> ParseJSONObject(std::string_view body, size_t max_items);

}  // namespace vantor::http
