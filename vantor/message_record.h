// The stored message record: the bytes of every topic log entry.
//
// Message::Bytes() writes it and LoadMessage() reads it (both declared in
// vantor/record.h, implemented in vantor/message_record.cc). It is a file
// format: logs written by one build must restore in another, so every byte
// below binds.
//
// A record is a MessagePack map. The writer always emits exactly this form:
//
//   84                                   fixmap, 4 entries
//   a2 'I' 'D'                           key "ID"
//   d3 <8 bytes, big-endian two's compl> ID, always the 9-byte int 64 form
//   a5 'T' 'o' 'p' 'i' 'c'               key "Topic"
//   c0                                   no topic, or:
//   83                                     fixmap, 3 entries
//   a4 'N' 'a' 'm' 'e'                     key "Name"
//   <str header> <name bytes>              shortest str header, see below
//   a8 'S' 'e' 'q' 'u' 'e' 'n' 'c' 'e'     key "Sequence"
//   d3 <8 bytes>                           Sequence, 9-byte form
//   a7 'C' 'r' 'e' 'a' 't' 'e' 'd'         key "Created"
//   <time>                                 the topic's Created
//   a7 'P' 'a' 'y' 'l' 'o' 'a' 'd'       key "Payload"
//   c0                                   no payload, or
//   <bin header> <payload bytes>         shortest bin header (empty: c4 00)
//   a7 'C' 'r' 'e' 'a' 't' 'e' 'd'       key "Created"
//   <time>                               the message's Created
//
//   str header:  0..31 bytes  a0|len       bin header:  0..255    c4 len8
//                ..255        d9 len8                   ..65535   c5 len16
//                ..65535      da len16                  more      c6 len32
//                more         db len32
//
//   <time> is the timestamp extension, type -1 (ff), for the instant S
//   seconds (rounded toward the past) + N nanoseconds since 1970 UTC:
//     0 <= S < 2^32 and N == 0   d6 ff <S: 4 bytes>
//     0 <= S < 2^34 otherwise    d7 ff <N << 34 | S: 8 bytes>
//     S < 0 or S >= 2^34         c7 0c ff <N: 4 bytes> <S: 8 bytes, signed>
//   The unset time (0001-01-01 UTC) takes the last form. Lengths and numbers
//   are big-endian.
//
// The reader accepts more than the writer emits: the map in any width or the
// array form (fields positionally in the order ID, Topic, Payload, Created,
// and Name, Sequence, Created for the topic; a count of 0 leaves the record
// unset), keys as str, bin or nil of any width, integers of any width (a
// uint 64 above INT64_MAX wraps), names and payloads as str or bin, nil for
// any field (the unset value; for Topic and Payload "none"), unknown keys
// with any well-formed value, repeated keys (the last wins; a repeated
// "Topic" fills the same topic record field by field), time extensions in
// any ext header with nanoseconds of 1e9 or more carried into the seconds,
// and trailing bytes after the record.
//
// Memory: the reader works on an in-memory view, so it checks every declared
// length against the bytes left before reserving anything. A corrupt length
// ends in an end-of-input error, and no reservation is ever larger than the
// input bytes that fill it. Skipping unknown values is iterative, so nesting
// depth costs no stack.
//
// Errors: "EOF" when the input ends exactly where a group of bytes is due (a
// value's first byte, the length bytes after it, an extension's type byte, a
// body); "unexpected EOF" when it ends inside such a group; otherwise a
// "msgpack: ..." text naming the offending byte, length or type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor::record {

// Header bytes the writer emits.
inline constexpr uint8_t kMessageMap = 0x84;  // fixmap of the 4 message fields
inline constexpr uint8_t kTopicMap = 0x83;    // fixmap of the 3 topic fields
inline constexpr uint8_t kNil = 0xc0;
inline constexpr uint8_t kInt64 = 0xd3;
inline constexpr uint8_t kFixStr = 0xa0;  // | length, for 0..31 bytes
inline constexpr uint8_t kStr8 = 0xd9;
inline constexpr uint8_t kStr16 = 0xda;
inline constexpr uint8_t kStr32 = 0xdb;
inline constexpr uint8_t kBin8 = 0xc4;
inline constexpr uint8_t kBin16 = 0xc5;
inline constexpr uint8_t kBin32 = 0xc6;
inline constexpr uint8_t kFixExt4 = 0xd6;
inline constexpr uint8_t kFixExt8 = 0xd7;
inline constexpr uint8_t kExt8 = 0xc7;
inline constexpr int8_t kTimeExtType = -1;
// The one byte MessagePack never assigns.
inline constexpr uint8_t kNeverUsed = 0xc1;

// Sizes of the fixed parts.
inline constexpr size_t kInt64Size = 9;        // d3 + 8 bytes
inline constexpr size_t kTime32Size = 2 + 4;   // d6 ff + S
inline constexpr size_t kTime64Size = 2 + 8;   // d7 ff + N<<34|S
inline constexpr size_t kTime96Size = 3 + 12;  // c7 0c ff + N + S
inline constexpr int64_t kTime64MaxSeconds = (int64_t{1} << 34) - 1;
inline constexpr uint64_t kMaxLength = 0xffffffff;  // the widest length field

}  // namespace vantor::record
