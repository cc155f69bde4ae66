// The stored message record: the bytes of every topic log entry.
//
// Message::Bytes() writes it and LoadMessage() reads it (both declared in
// vantor/record.h, implemented in vantor/message_record.cc). It is a file
// format: logs written by one build must restore in another, so every byte
// of it binds.
//
// The record, the forms the writer emits and the wider set the reader
// accepts are described, with a worked example, in doc/format.md ("The stored
// record"); the constants below are its header bytes.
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
#include <string_view>

#include "vantor/error.h"
#include "vantor/record.h"

namespace vantor {

// Reads `record` as LoadMessage does without building the message: the
// same error for a record LoadMessage refuses, otherwise success and the ID
// the message would carry in `*id`. Allocates nothing unless it fails.
Error CheckStoredRecord(std::string_view record, int64_t* id);
// Whether `data` is a proper prefix of a stored record: decoding it runs out
// of input ("EOF" or "unexpected EOF") and never completes early. Empty
// data is one.
bool IsStoredRecordPrefix(std::string_view data);
// Whether `data` decodes as a stored record whose ID is `id`.
bool IsStoredRecordOf(std::string_view data, int64_t id);
// As LoadMessage, but the message gets `topic` as its topic: the record's
// own topic is read past without making a record of it.
Result<Message> LoadMessageOf(std::string_view record, const TopicPtr& topic);

}  // namespace vantor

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
