// A small JSON reader for the answers of a vantor server: a tree of values,
// each with the span of source text it was read from (so that a message can
// be printed exactly as the server wrote it). Strict: one value and white
// space, strings valid UTF-8 with their escapes decoded, nesting at most 64
// deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vantor::client {

struct JSONValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string str;                 // a string's decoded text, or a number as written
  std::vector<JSONValue> items;    // an array's values, or an object's
  std::vector<std::string> names;  // an object's member names, one per item
  size_t begin = 0, end = 0;       // the source span

  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsString() const { return kind == Kind::kString; }
  // The first member named `name` of an object; null when absent.
  const JSONValue* Get(std::string_view name) const;
  // A number that is an integer in int64's range.
  std::optional<int64_t> Int() const;
};

platform::Result<JSONValue> ParseJSON(std::string_view text);

// Standard base64, padded; nothing for text that is not.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace vantor::client
