// The tool's readers of a server's answers: the HTTP response reader, the
// event stream reader, the pattern stream's positions and the JSON reader,
// over arbitrary bytes. The first
// byte picks the size of the pieces the rest is fed in; a reading in
// pieces must agree with a reading of the whole, and every body is given
// to the JSON and message readers.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/http_client.h"
#include "cli/json_reader.h"
#include "cli/remote.h"

namespace {

struct Outcome {
  bool ok = true;
  bool done = false;
  int status = 0;
  std::string body;
};

Outcome readResponse(std::string_view bytes, size_t piece) {
  vantor::client::ResponseReader r(vantor::client::ResponseReader::Limits{4096, 256});
  Outcome o;
  for (size_t i = 0; i < bytes.size() && o.ok; i += piece) {
    o.ok = r.Feed(bytes.substr(i, piece)).ok();
    o.body += r.TakeBody();
  }
  if (o.ok) o.ok = r.End().ok();
  o.body += r.TakeBody();
  o.done = r.Done();
  o.status = r.status();
  return o;
}

std::vector<std::pair<std::string, std::string>> readEvents(std::string_view bytes, size_t piece) {
  vantor::client::EventStreamReader r;
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    bool stop = false;
    if (!r.Feed(
              bytes.substr(i, piece),
              [&](const vantor::client::EventStreamReader::Event& e) {
                got.emplace_back(e.id, e.data);
                return true;
              },
              &stop)
             .ok()) {
      break;
    }
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = readResponse(bytes, bytes.size() + 1);
  Outcome parts = readResponse(bytes, piece);
  if (whole.ok != parts.ok || whole.status != parts.status || whole.body != parts.body ||
      whole.done != parts.done) {
    abort();
  }
  if (whole.ok && !whole.done) abort();  // a response read without error ends complete

  if (readEvents(bytes, bytes.size() + 1) != readEvents(bytes, piece)) abort();

  for (std::string_view text : {std::string_view(whole.body), bytes}) {
    vantor::platform::Result<vantor::client::JSONValue> v = vantor::client::ParseJSON(text);
    if (!v) continue;
    if (v->end > text.size() || v->begin > v->end) abort();
    (void)vantor::client::ReadMessage(*v, text);
    if (const vantor::client::JSONValue* list = v->Get("messages"); list != nullptr) {
      for (const vantor::client::JSONValue& m : list->items) (void)vantor::client::ReadMessage(m, text);
    }
  }
  // A position read back writes out as one that reads the same.
  if (std::optional<std::map<std::string, int64_t>> p = vantor::client::DecodePositions(bytes)) {
    if (vantor::client::DecodePositions(vantor::client::EncodePositions(*p)) != p) abort();
  }

  vantor::client::Reply reply;
  reply.status = whole.status;
  reply.body = whole.body;
  (void)vantor::client::ErrorText(reply);
  return 0;
}
