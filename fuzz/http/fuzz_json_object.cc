// The consumer routes' JSON bodies as a client sends them: every body must
// parse or be refused without crashing, and what parses, written out
// again, parses to the same object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/json.h"
#include "http/json_object.h"
#include "platform/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vantor::http::JSONObject;
  using vantor::http::JSONValue;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vantor::platform::Result<JSONObject> obj = vantor::http::ParseJSONObject(in, 64);
  if (!obj) return 0;
  std::string again = "{";
  for (const auto& [name, v] : obj->fields) {
    // The writer replaces bytes that are not UTF-8, so only text that is
    // round-trips.
    if (!vantor::platform::ValidUTF8(name)) return 0;
    if (again.size() > 1) again += ',';
    vantor::http::AppendJSONString(again, name);
    again += ':';
    switch (v.kind) {
      case JSONValue::kString:
        if (!vantor::platform::ValidUTF8(v.text)) return 0;
        vantor::http::AppendJSONString(again, v.text);
        break;
      case JSONValue::kInt:
        again += std::to_string(v.number);
        break;
      case JSONValue::kBool:
        again += v.flag ? "true" : "false";
        break;
      case JSONValue::kInts:
        again += '[';
        for (size_t i = 0; i < v.ints.size(); ++i) again += (i > 0 ? "," : "") + std::to_string(v.ints[i]);
        again += ']';
        break;
    }
  }
  again += '}';
  vantor::platform::Result<JSONObject> back = vantor::http::ParseJSONObject(again, 64);
  if (!back || back->fields.size() != obj->fields.size()) __builtin_trap();
  for (size_t i = 0; i < obj->fields.size(); ++i) {
    const auto& [n1, a] = obj->fields[i];
    const auto& [n2, b] = back->fields[i];
    if (n1 != n2 || a.kind != b.kind || a.text != b.text || a.number != b.number || a.flag != b.flag ||
        a.ints != b.ints) {
      __builtin_trap();
    }
  }
  return 0;
}
