// Batch bodies as a client sends them: both forms must parse or refuse
// without crashing; the JSON form's strings come out as UTF-8 the writer
// can encode back to the same text.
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
