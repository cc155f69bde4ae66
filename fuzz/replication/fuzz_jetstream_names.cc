// The parsers of what comes back from a NATS server: acknowledgement
// subjects, Nats-Msg-Id values and subject tokens. Checks that a token
// decodes back to what encodes to it, and that a parsed message ID prints
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "replication/names.h"
#include "replication/nats_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vantor::jetstream::ParseAckSubject(in);
  if (auto topic = vantor::jetstream::TopicFromToken(in)) {
    if (vantor::jetstream::TopicToken(*topic) != in) abort();
  }
  if (vantor::jetstream::TopicFromToken(vantor::jetstream::TopicToken(in)).value_or("\x01mismatch") != in)
    abort();
  if (auto id = vantor::jetstream::ParseMsgId(in)) {
    if (vantor::jetstream::MsgIdFor(id->topic, id->id) != in) abort();
  }
  return 0;
}
