// The JSON the service writes: strings, messages, errors. Internal to the
// http module.
#pragma once

#include <string>
#include <string_view>

#include "vantor/record.h"

namespace vantor::http {

// Appends `s` as a JSON string in double quotes (platform::kJSONString:
// bytes that are not well-formed UTF-8 are written as U+FFFD).
void AppendJSONString(std::string& out, std::string_view s);

// Base64 (standard alphabet, padded).
std::string Base64(std::string_view data);

// {"id":N,"time":"<RFC 3339>","payload":"..."}; a payload that is not UTF-8
// text is written as "payload_base64" instead, so that no byte is lost.
// A message with headers adds "headers":{"<name>":"<value>",...} (a name
// given more than once maps to the array of its values, in order), one with
// an idempotency key "idempotency_key":"<key>".
std::string MessageJSON(const Message& m);
// The same for a stored message's view, appended to `out`.
void AppendMessageJSON(std::string& out, const MessageView& v);

// {"error":"<text>"}
std::string ErrorJSON(std::string_view text);

// Reads the rest of a JSON string whose opening quote lies before `*pos`:
// appends its text to `out` (escapes decoded, \u surrogate pairs joined
// into UTF-8) and moves `*pos` past the closing quote. On a malformed
// string returns why ("control character in a string", "malformed \u
// escape", "unpaired surrogate", "unknown escape", "unterminated string"),
// with `*pos` where reading stopped; nullptr when it is well formed.
const char* ReadJSONStringBody(std::string_view in, size_t* pos, std::string& out);

}  // namespace vantor::http
