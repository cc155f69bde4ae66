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
inline std::string OraclePack(const Message& m, size_t reserve = MSGPACK_SBUFFER_INIT_SIZE) {
  msgpack::sbuffer buf(reserve);
  OraclePacker pk(buf);
  pk.pack_map(4);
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
  return std::string(buf.data(), buf.size());
}

}  // namespace vantor::testing
