// The stored message record as msgpack-cxx writes it: an encoder written
// independently of ours, for tests that compare bytes and for the record
// benchmark's baseline. Built with the test-support library (which defines
// MSGPACK_NO_BOOST).
#pragma once

#include <cstdint>
#include <ctime>
#include <msgpack.hpp>
#include <string>
#include <string_view>

#include "vantor/record.h"

namespace vantor::testing {

inline timespec ToTimespec(const Time& t) {
  timespec ts{};
  ts.tv_sec = t.Seconds();
  ts.tv_nsec = t.Nanos();
  return ts;
}

using OraclePacker = msgpack::packer<msgpack::sbuffer>;

inline void OraclePackStr(OraclePacker& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// The record with the forms the record prescribes: fixed 64-bit integers,
// shortest str and bin headers, msgpack-cxx's own timestamps; a missing topic
// or payload is nil. `reserve` sizes msgpack-cxx's buffer up front.
inline void OraclePackFields(OraclePacker& pk, const Message& m);

inline std::string OraclePack(const Message& m, size_t reserve = MSGPACK_SBUFFER_INIT_SIZE) {
  msgpack::sbuffer buf(reserve);
  OraclePacker pk(buf);
  pk.pack_map(4);
  OraclePackFields(pk, m);
  return std::string(buf.data(), buf.size());
}

// CRC-32C bit by bit, apart from the library's.
inline uint32_t OracleCrc32c(std::string_view data) {
  uint32_t c = 0xffffffff;
  for (char ch : data) {
    c ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78 : c >> 1;
  }
  return ~c;
}

// The record with whichever of the additions `m` has (headers, as an array
// of [name, value] bin pairs; the idempotency key as bin) and, with
// `checksum`, the CRC-32C of every byte before its own four, as a uint 32
// under "CRC32C".
inline std::string OracleRecord(const Message& m, bool checksum) {
  msgpack::sbuffer buf;
  OraclePacker pk(buf);
  bool headers = m.Headers && !m.Headers->empty();
  bool key = !m.IdempotencyKey.empty();
  pk.pack_map(4 + (headers ? 1 : 0) + (key ? 1 : 0) + (checksum ? 1 : 0));
  OraclePackFields(pk, m);
  auto bin = [&pk](std::string_view s) {
    pk.pack_bin(static_cast<uint32_t>(s.size()));
    pk.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  if (headers) {
    OraclePackStr(pk, "Headers");
    pk.pack_array(static_cast<uint32_t>(m.Headers->size()));
    for (const MessageHeader& h : *m.Headers) {
      pk.pack_array(2);
      bin(h.Name);
      bin(h.Value);
    }
  }
  if (key) {
    OraclePackStr(pk, "IdempotencyKey");
    bin(m.IdempotencyKey);
  }
  if (checksum) {
    OraclePackStr(pk, "CRC32C");
    std::string covered(buf.data(), buf.size());
    covered.push_back('\xce');
    pk.pack_fix_uint32(OracleCrc32c(covered));
  }
  return std::string(buf.data(), buf.size());
}

inline void OraclePackFields(OraclePacker& pk, const Message& m) {
  OraclePackStr(pk, "ID");
  pk.pack_fix_int64(m.ID);
  OraclePackStr(pk, "Topic");
  if (m.Topic) {
    pk.pack_map(3);
    OraclePackStr(pk, "Name");
    OraclePackStr(pk, m.Topic->Name);
    OraclePackStr(pk, "Sequence");
    pk.pack_fix_int64(m.Topic->Sequence.load());
    OraclePackStr(pk, "Created");
    pk.pack(ToTimespec(m.Topic->Created));
  } else {
    pk.pack_nil();
  }
  OraclePackStr(pk, "Payload");
  if (m.Payload) {
    pk.pack_bin(static_cast<uint32_t>(m.Payload->size()));
    pk.pack_bin_body(m.Payload->data(), static_cast<uint32_t>(m.Payload->size()));
  } else {
    pk.pack_nil();
  }
  OraclePackStr(pk, "Created");
  pk.pack(ToTimespec(m.Created));
}

}  // namespace vantor::testing
