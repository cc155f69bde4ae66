// Batch bodies as a client sends them: both forms must parse or refuse
// without crashing; the JSON form's strings come out as UTF-8 the writer
// can encode back to the same text. The JSON batch with headers reads an
// array exactly as the plain form does, and its object form's payloads and
// headers, written back, read the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/json.h"
#include "http/request.h"
#include "platform/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vantor::platform::Result<std::vector<std::string>> lines =
      vantor::http::ParseBatch(in, vantor::http::BatchForm::kLines);
  if (!lines) __builtin_trap();  // every body is some list of lines
  vantor::platform::Result<std::vector<std::string>> json =
      vantor::http::ParseBatch(in, vantor::http::BatchForm::kJSON);
  vantor::platform::Result<vantor::http::JSONBatch> batch = vantor::http::ParseJSONBatch(in);
  if (json && (!batch || batch->payloads != *json || !batch->headers.empty())) __builtin_trap();
  if (batch && !json) {
    bool text = true;
    std::string obj = "{\"headers\":{";
    for (size_t i = 0; i < batch->headers.size(); ++i) {
      const auto& [name, value] = batch->headers[i];
      text = text && vantor::platform::ValidUTF8(name) && vantor::platform::ValidUTF8(value);
      if (i > 0) obj += ',';
      vantor::http::AppendJSONString(obj, name);
      obj += ':';
      vantor::http::AppendJSONString(obj, value);
    }
    obj += "},\"messages\":[";
    for (size_t i = 0; i < batch->payloads.size(); ++i) {
      text = text && vantor::platform::ValidUTF8(batch->payloads[i]);
      if (i > 0) obj += ',';
      vantor::http::AppendJSONString(obj, batch->payloads[i]);
    }
    obj += "]}";
    if (!text) return 0;
    vantor::platform::Result<vantor::http::JSONBatch> back = vantor::http::ParseJSONBatch(obj);
    if (!back || back->payloads != batch->payloads || back->headers != batch->headers) __builtin_trap();
  }
  if (!json) return 0;
  // Re-encoding what was decoded and decoding it again gives it back, for
  // strings that are valid UTF-8 (the decoder passes other bytes through).
  std::string again = "[";
  bool all_text = true;
  for (const std::string& s : *json) {
    all_text = all_text && vantor::platform::ValidUTF8(s);
    if (again.size() > 1) again += ',';
    vantor::http::AppendJSONString(again, s);
  }
  again += ']';
  if (!all_text) return 0;
  vantor::platform::Result<std::vector<std::string>> back =
      vantor::http::ParseBatch(again, vantor::http::BatchForm::kJSON);
  if (!back || *back != *json) __builtin_trap();
  return 0;
}
