// The writer of the stored message record; the format is described in
// doc/format.md.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "broker/message_record.h"
#include "platform/crc32c.h"
#include "platform/error.h"
#include "vantor/record.h"

namespace vantor {
namespace {

using namespace record;  // NOLINT(google-build-using-namespace): the format's constants

// ---- Writing ------------------------------------------------------------
//
// Bytes() sizes the record first and then writes through a cursor into a
// buffer of exactly that size.

void putByte(char*& p, uint8_t b) { *p++ = static_cast<char>(b); }

// Writes the low `bytes` bytes of v, highest first, and moves the caller's cursor. Higher bits are
// dropped silently, so the caller picks a width that holds v: 300 in 2 bytes uses shifts 8 and 0
// and gives 0x01, 0x2c.
void putBigEndian(char*& p, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) *p++ = static_cast<char>(v >> shift);
}

void putRaw(char*& p, std::string_view s) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}

void putKey(char*& p, std::string_view key) {
  putByte(p, static_cast<uint8_t>(kFixStr | key.size()));  // every key is shorter than 32 bytes
  putRaw(p, key);
}

void putInt64(char*& p, int64_t v) {
  putByte(p, kInt64);
  // The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
  putBigEndian(p, static_cast<uint64_t>(v), 8);
}

// These header sizes must switch at the same lengths as the put functions, or the planned size and
// the written bytes part ways. A 31-byte string takes 1 header byte, 32 takes 2, 256 takes 3 and
// 65536 takes 5.
size_t strHeaderSize(size_t n) { return n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }
// A bin has no one-byte header form, so even an empty value costs 2 bytes.
size_t binHeaderSize(size_t n) { return n < 256 ? 2 : n < 65536 ? 3 : 5; }
size_t arrayHeaderSize(size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

// Up to 15 elements, the count shares the tag byte; 16 is the first that needs a separate two-byte
// count.
void putArrayHeader(char*& p, size_t n) {
  if (n < 16) {
    putByte(p, static_cast<uint8_t>(kFixArray | n));
  } else if (n < 65536) {
    putByte(p, kArray16);
    putBigEndian(p, n, 2);
  } else {
    putByte(p, kArray32);
    putBigEndian(p, n, 4);
  }
}

// Does no length check of its own: PlanRecord has already refused names over kMaxLength.
void putStr(char*& p, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    putByte(p, static_cast<uint8_t>(kFixStr | n));
  } else if (n < 256) {
    putByte(p, kStr8);
    putBigEndian(p, n, 1);
  } else if (n < 65536) {
    putByte(p, kStr16);
    putBigEndian(p, n, 2);
  } else {
    putByte(p, kStr32);
    putBigEndian(p, n, 4);
  }
  putRaw(p, s);
}

void putBin(char*& p, std::string_view b) {
  size_t n = b.size();
  if (n < 256) {
    putByte(p, kBin8);
    putBigEndian(p, n, 1);
  } else if (n < 65536) {
    putByte(p, kBin16);
    putBigEndian(p, n, 2);
  } else {
    putByte(p, kBin32);
    putBigEndian(p, n, 4);
  }
  putRaw(p, b);
}

enum class TimeForm { k32, k64, k96 };

// Picks the shortest form that holds the time. The range test comes first, so the later tests see
// only non-negative seconds. 5 s with 0 ns gives k32, 5 s with 1 ns gives k64, and -1 s gives k96.
TimeForm timeForm(const Time& t) {
  int64_t s = t.Seconds();
  if (s < 0 || s > kTime64MaxSeconds) return TimeForm::k96;
  if (t.Nanos() == 0 && s <= int64_t{0xffffffff}) return TimeForm::k32;
  return TimeForm::k64;
}

size_t timeSize(const Time& t) {
  switch (timeForm(t)) {
    case TimeForm::k32:
      return kTime32Size;
    case TimeForm::k64:
      return kTime64Size;
    case TimeForm::k96:
      break;
  }
  return kTime96Size;
}

void putTime(char*& p, const Time& t) {
  // Negative seconds wrap here, but they reach only the k96 case, which stores all 64 bits.
  uint64_t s = static_cast<uint64_t>(t.Seconds());
  uint64_t n = static_cast<uint32_t>(t.Nanos());
  switch (timeForm(t)) {
    case TimeForm::k32:
      putByte(p, kFixExt4);
      putByte(p, static_cast<uint8_t>(kTimeExtType));
      putBigEndian(p, s, 4);
      return;
    case TimeForm::k64:
      putByte(p, kFixExt8);
      putByte(p, static_cast<uint8_t>(kTimeExtType));
      // Nanoseconds sit above bit 34 and seconds below it; timeForm keeps larger seconds out of
      // this case. For n = 1 and s = 5 the bytes are 00 00 00 04 00 00 00 05.
      putBigEndian(p, n << 34 | s, 8);
      return;
    case TimeForm::k96:
      putByte(p, kExt8);
      // The length counts the 4 nanosecond and 8 second bytes, not the type byte.
      putByte(p, 12);
      putByte(p, static_cast<uint8_t>(kTimeExtType));
      putBigEndian(p, n, 4);
      putBigEndian(p, s, 8);
      return;
  }
}

// The last kChecksumSize bytes of the concatenation of `parts` start with
// the checksum's trailer.
bool endsLikeChecksum(std::initializer_list<std::string_view> parts) {
  char last[kChecksumSize];
  size_t want = kChecksumSize;
  // Goes from the last part backwards and fills `last` from its end, so a tail spread over several
  // parts comes out in order. `want` is both the bytes still missing and the end of the unfilled
  // front.
  for (auto it = std::rbegin(parts); it != std::rend(parts) && want > 0; ++it) {
    size_t n = std::min(want, it->size());
    std::memcpy(last + want - n, it->data() + it->size() - n, n);
    want -= n;
  }
  // Fewer bytes than that: what comes before them is a header byte (of the
  // header pair's array, or a bin) that the trailer's bytes never equal.
  return want == 0 && std::string_view(last, kChecksumTrailer.size()) == kChecksumTrailer;
}

// A bin's header bytes for a value of `n` bytes, in `out`; their number.
size_t binHeader(size_t n, char* out) {
  // Must produce the same header as putBin, since the checksum test looks at these bytes in place
  // of the written ones. `out` needs room for 5: a tag and four length bytes.
  char* p = out;
  if (n < 256) {
    putByte(p, kBin8);
    putBigEndian(p, n, 1);
  } else if (n < 65536) {
    putByte(p, kBin16);
    putBigEndian(p, n, 2);
  } else {
    putByte(p, kBin32);
    putBigEndian(p, n, 4);
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

// Adds up the exact size and reports every length error before anything is written. Each term
// mirrors a write in WriteRecord, so a field changed in one must change in the other.
Result<RecordPlan> PlanRecord(const Message& m, bool checksum) {
  const auto& Topic = m.Topic;
  const auto& Payload = m.Payload;
  const Time& Created = m.Created;
  // An empty header list counts as none, by the same test as in WriteRecord; otherwise the size
  // and the map's entry count would disagree.
  const MessageHeaders* headers = m.Headers != nullptr && !m.Headers->empty() ? m.Headers.get() : nullptr;
  const bool keyed = !m.IdempotencyKey.empty();
  size_t size = 1 + (1 + kKeyID.size()) + kInt64Size + (1 + kKeyTopic.size()) + (1 + kKeyPayload.size()) +
                (1 + kKeyCreated.size()) + timeSize(Created);
  if (Topic != nullptr) {
    if (Topic->Name.size() > kMaxLength) {
      return Error::New(
          platform::Sprintf("msgpack: topic name of %zu bytes is too long to encode", Topic->Name.size()));
    }
    size += 1 + (1 + kKeyName.size()) + strHeaderSize(Topic->Name.size()) + Topic->Name.size() +
            (1 + kKeySequence.size()) + kInt64Size + (1 + kKeyCreated.size()) + timeSize(Topic->Created);
  } else {
    size += 1;
  }
  if (Payload != nullptr) {
    if (Payload->size() > kMaxLength) {
      return Error::New(
          platform::Sprintf("msgpack: payload of %zu bytes is too long to encode", Payload->size()));
    }
    size += binHeaderSize(Payload->size()) + Payload->size();
  } else {
    size += 1;
  }

  // Counts the optional map entries, which WriteRecord adds to the map's header byte.
  uint8_t additions = 0;
  if (headers != nullptr) {
    ++additions;
    size += 1 + kKeyHeaders.size() + arrayHeaderSize(headers->size());
    for (const MessageHeader& h : *headers) {
      if (h.Name.size() > kMaxLength || h.Value.size() > kMaxLength) {
        return Error::New(platform::Sprintf("msgpack: header of %zu bytes is too long to encode",
                                            std::max(h.Name.size(), h.Value.size())));
      }
      // One byte for the pair's array header, then two bins. A 3-byte name with a 300-byte value
      // adds 1 + 2 + 3 + 3 + 300 = 309.
      size +=
          1 + binHeaderSize(h.Name.size()) + h.Name.size() + binHeaderSize(h.Value.size()) + h.Value.size();
    }
  }
  if (keyed) {
    if (m.IdempotencyKey.size() > kMaxLength) {
      return Error::New(platform::Sprintf("msgpack: idempotency key of %zu bytes is too long to encode",
                                          m.IdempotencyKey.size()));
    }
    ++additions;
    size += 1 + kKeyIdempotencyKey.size() + binHeaderSize(m.IdempotencyKey.size()) + m.IdempotencyKey.size();
  }
  // A record whose key or last header value ends in bytes that read as a
  // checksum gets a real one, so that readers never take it for a damaged
  // checksummed record. Its last bytes are the last addition's.
  if (!checksum && additions > 0) {
    char name_header[5], value_header[5];
    // The key is written after the headers, so when both are present only the key's end matters.
    if (keyed) {
      const std::string_view key = m.IdempotencyKey;
      const char fixstr = static_cast<char>(kFixStr | kKeyIdempotencyKey.size());
      checksum = endsLikeChecksum({std::string_view(&fixstr, 1), kKeyIdempotencyKey,
                                   std::string_view(value_header, binHeader(key.size(), value_header)), key});
    } else {
      const MessageHeader& h = headers->back();
      const char pair = static_cast<char>(kFixArray | 2);
      checksum = endsLikeChecksum(
          {std::string_view(&pair, 1), std::string_view(name_header, binHeader(h.Name.size(), name_header)),
           h.Name, std::string_view(value_header, binHeader(h.Value.size(), value_header)), h.Value});
    }
  }
  // Comes after the test above because that test may have switched the checksum on.
  if (checksum) {
    ++additions;
    size += kChecksumSize;
  }
  RecordPlan plan;
  plan.size = size;
  plan.additions = additions;
  plan.checksum = checksum;
  // Read once and carried in the plan, so later changes to the counter don't reach this record.
  // The size is unaffected, as putInt64 has a fixed width.
  plan.sequence = Topic != nullptr ? Topic->Sequence.load(std::memory_order_relaxed) : 0;
  return plan;
}

// Needs plan.size bytes at dst and a message unchanged since PlanRecord; the writes themselves
// have no bounds checks.
void WriteRecord(const Message& m, const RecordPlan& plan, char* dst) {
  const auto& Topic = m.Topic;
  const auto& Payload = m.Payload;
  const MessageHeaders* headers = m.Headers != nullptr && !m.Headers->empty() ? m.Headers.get() : nullptr;
  char* p = dst;
  putByte(p, static_cast<uint8_t>(kMessageMap + plan.additions));
  putKey(p, kKeyID);
  putInt64(p, m.ID);
  putKey(p, kKeyTopic);
  if (Topic != nullptr) {
    putByte(p, kTopicMap);
    putKey(p, kKeyName);
    putStr(p, Topic->Name);
    putKey(p, kKeySequence);
    putInt64(p, plan.sequence);
    putKey(p, kKeyCreated);
    putTime(p, Topic->Created);
  } else {
    putByte(p, kNil);
  }
  putKey(p, kKeyPayload);
  // An empty payload becomes a zero-length bin, which keeps it distinct from a null one, written
  // as nil.
  if (Payload != nullptr) {
    putBin(p, *Payload);
  } else {
    putByte(p, kNil);
  }
  putKey(p, kKeyCreated);
  putTime(p, m.Created);
  if (headers != nullptr) {
    putKey(p, kKeyHeaders);
    putArrayHeader(p, headers->size());
    for (const MessageHeader& h : *headers) {
      putByte(p, kFixArray | 2);
      putBin(p, h.Name);
      putBin(p, h.Value);
    }
  }
  if (!m.IdempotencyKey.empty()) {
    putKey(p, kKeyIdempotencyKey);
    putBin(p, m.IdempotencyKey);
  }
  if (plan.checksum) {
    putRaw(p, kChecksumTrailer);
    // Every byte before the checksum's own four, the trailer included.
    uint32_t crc = platform::Crc32c(std::string_view(dst, static_cast<size_t>(p - dst)));
    putBigEndian(p, crc, 4);
  }
  // Catches a size term that no longer matches its write, in builds without NDEBUG.
  assert(p == dst + plan.size);
}

Result<std::string> EncodeRecord(const Message& m, bool checksum) {
  Result<RecordPlan> plan = PlanRecord(m, checksum);
  if (!plan) return plan.error();
  std::string out(plan->size, '\0');
  WriteRecord(m, *plan, out.data());
  return out;
}

// Passing false still yields a checksum when the record's end would read as one.
Result<std::string> Message::Bytes() const { return EncodeRecord(*this, false); }

// Copies the payload, headers and key into storage the message owns; the topic is supplied by the
// caller.
Message MessageView::ToMessage(std::shared_ptr<::vantor::Topic> topic) const {
  Message m;
  m.ID = ID;
  m.Topic = std::move(topic);
  if (HasPayload) m.Payload = std::make_shared<const std::string>(Payload);
  m.Created = Created;
  if (Headers != nullptr) m.Headers = std::make_shared<const MessageHeaders>(*Headers);
  m.IdempotencyKey = std::string(IdempotencyKey);
  return m;
}

}  // namespace vantor
