// Decodes arbitrary bytes as a stored message record. Nothing may crash or
// reserve beyond the input (the run's -malloc_limit_mb catches that), and a
// message that decodes must re-encode to a record that decodes to the same
// message. The check that builds nothing must agree with the decode: the
// same error text, or success and the same ID. The readers' decoder
// (LoadMessageOf), which takes the topic from its caller and reads the
// writer's own layout by a shorter way, must agree too: whatever LoadMessage
// decodes, it decodes, to the same ID, payload and time (it does not look
// into the stored topic, so it may also accept a record whose topic
// LoadMessage refuses). Headers, idempotency keys and checksums take part
// in all of it: a decoded message re-encodes with a checksum and without one
// to records that decode to it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "broker/message_record.h"
#include "vantor/record.h"

namespace {

bool SameTopic(const vantor::Topic* a, const vantor::Topic* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Name == b->Name && a->Sequence.load() == b->Sequence.load() && a->Created == b->Created;
}

bool SamePayload(const std::string* a, const std::string* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool SameHeaders(const vantor::MessageHeaders* a, const vantor::MessageHeaders* b) {
  static const vantor::MessageHeaders kNone;
  return *(a != nullptr ? a : &kNone) == *(b != nullptr ? b : &kNone);
}

bool SameAdditions(const vantor::Message& a, const vantor::Message& b) {
  return SameHeaders(a.Headers.get(), b.Headers.get()) && a.IdempotencyKey == b.IdempotencyKey;
}

void Fail(const char* what) {
  std::fprintf(stderr, "round trip changed the message: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vantor::Result<vantor::Message> m = vantor::LoadMessage(input);
  int64_t id = 0;
  vantor::Error check = vantor::CheckStoredRecord(input, &id);
  static const vantor::TopicPtr kTopic = std::make_shared<vantor::Topic>("given", 0, vantor::Time());
  vantor::Result<vantor::Message> of = vantor::LoadMessageOf(input, kTopic);
  if (of) {
    if (of->Topic != kTopic) Fail("LoadMessageOf: topic");
    if (m && (of->ID != m->ID || !SamePayload(of->Payload.get(), m->Payload.get()) ||
              of->Created != m->Created || !SameAdditions(*of, *m))) {
      Fail("LoadMessageOf disagrees with LoadMessage");
    }
  } else if (m) {
    Fail("LoadMessageOf refused what LoadMessage decodes");
  }
  if (!m) {
    if (m.error().Text().empty()) Fail("a failure without a text");
    if (check.Text() != m.error().Text()) Fail("the check's error");
    return 0;
  }
  if (!check.ok() || id != m->ID) Fail("the check's ID");
  vantor::Result<std::string> bytes = m->Bytes();
  if (!bytes) Fail("encoding failed");
  vantor::Result<vantor::Message> again = vantor::LoadMessage(*bytes);
  if (!again) Fail(again.error().Text().c_str());
  if (again->ID != m->ID) Fail("ID");
  if (!SameTopic(again->Topic.get(), m->Topic.get())) Fail("Topic");
  if (!SamePayload(again->Payload.get(), m->Payload.get())) Fail("Payload");
  if (again->Created != m->Created) Fail("Created");
  if (!SameAdditions(*again, *m)) Fail("headers or key");
  // The writer's form is canonical: encoding the copy gives the same bytes.
  vantor::Result<std::string> bytes2 = again->Bytes();
  if (!bytes2 || *bytes2 != *bytes) Fail("record bytes");
  vantor::Result<std::string> summed = vantor::EncodeRecord(*m, true);
  if (!summed) Fail("encoding with a checksum failed");
  vantor::Result<vantor::Message> back = vantor::LoadMessageOf(*summed, kTopic);
  if (!back) Fail(back.error().Text().c_str());
  if (back->ID != m->ID || !SamePayload(back->Payload.get(), m->Payload.get()) ||
      back->Created != m->Created || !SameAdditions(*back, *m)) {
    Fail("checksummed record");
  }
  return 0;
}
