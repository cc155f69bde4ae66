// The parsers of what comes back from a NATS server: acknowledgement
// subjects, Nats-Msg-Id values and subject tokens, and the names made from
// any topic name. Checks that a token decodes back to what encodes to it,
// that a parsed message ID prints back to the same text, and that every
// subject, stream and consumer name is one NATS takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  // Names NATS takes from any topic: subject tokens never empty and never
  // wildcards, stream and consumer names of safe bytes and bounded length.
  if (!in.empty()) {
    const std::string subject = vantor::jetstream::SubjectFor("p", in);
    for (size_t start = 0;;) {
      size_t dot = subject.find('.', start);
      std::string_view token =
          std::string_view(subject).substr(start, dot == std::string::npos ? dot : dot - start);
      if (token.empty() || token == "*" || token == ">") abort();
      if (token.find_first_of(" \t\r\n%") != std::string_view::npos) abort();
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (const std::string& name :
         {vantor::jetstream::StreamFor("p_", in), vantor::jetstream::ConsumerFor("c", in)}) {
      if (name.size() > vantor::jetstream::kMaxNameBytes) abort();
      if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~") !=
          std::string::npos)
        abort();
    }
  }
  return 0;
}
