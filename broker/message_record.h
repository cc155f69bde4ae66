// The stored message record: the bytes of every topic log entry.
//
// EncodeRecord (and Message::Bytes(), the same without a checksum) writes
// it, in record_writer.cc; LoadMessage() and the readers below read it, in
// record_reader.cc. It is a file format: logs written by one build must
// restore in another, so every byte of it binds.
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
#include <memory>
#include <string>
#include <string_view>

#include "vantor/error.h"
#include "vantor/record.h"

namespace vantor {

// The record of `m`: its four fields, then whichever of its headers, its
// idempotency key and (with `checksum`) a CRC-32C of the record it has, in
// that order. Without headers, key or checksum the bytes are exactly those
// of Message::Bytes(). Fails only for a length the record cannot describe.
Result<std::string> EncodeRecord(const Message& m, bool checksum);

// EncodeRecord in two steps, for a writer that lays the record out in a
// buffer of its own: PlanRecord checks and sizes the record of `m` (taking
// its topic's Sequence now), WriteRecord writes exactly `plan.size` bytes of
// it at `dst`. `m` must not change in between (its Sequence aside).
struct RecordPlan {
  size_t size = 0;
  uint8_t additions = 0;  // fields beyond the four, the checksum included
  bool checksum = false;
  int64_t sequence = 0;  // the topic's, as recorded
};
Result<RecordPlan> PlanRecord(const Message& m, bool checksum);
void WriteRecord(const Message& m, const RecordPlan& plan, char* dst);

// Reads `record` as LoadMessage does without building the message: the
// same error for a record LoadMessage refuses, otherwise success and the ID
// the message would carry in `*id`. Allocates nothing unless it fails.
Error CheckStoredRecord(std::string_view record, int64_t* id);
// Whether `data` is a proper prefix of a stored record: decoding it runs out
// of input ("EOF" or "unexpected EOF") and never completes early. Empty
// data is one.
bool IsStoredRecordPrefix(std::string_view data);
// IsStoredRecordPrefix, and the ID field, if the prefix reaches it, is `id`.
bool IsStoredRecordPrefixOf(std::string_view data, int64_t id);
// Whether `data` decodes as a stored record whose ID is `id` (and whose
// checksum, if it carries one, matches).
bool IsStoredRecordOf(std::string_view data, int64_t id);
// As LoadMessage, but the message gets `topic` as its topic: the record's
// own topic is read past without making a record of it.
Result<Message> LoadMessageOf(std::string_view record, const TopicPtr& topic);

// A stored record's fields as views into its bytes: for a record in the
// writer's layout that holds a topic and a payload and neither headers nor
// an idempotency key (its checksum, if it carries one, checked).
struct PlainRecord {
  int64_t id = 0;
  std::string_view payload;
  Time created;
  std::string_view topic_name;
  int64_t topic_sequence = 0;
  Time topic_created;
};
// Reads `record` into `*out` when it is such a record, with the values
// LoadMessage would give; false (and `*out` not to be used) for any other
// record, which LoadMessage reads and judges. Allocates nothing for a
// record it takes.
bool ParsePlainRecord(std::string_view record, PlainRecord* out);

// The payloads of messages read together, made in shared blocks: each
// block holds the strings of up to `per_block` payloads under one
// allocation, and each message's Payload points into its block (sharing
// its ownership), so a read of many messages allocates once for them all
// besides each payload's own bytes (none for one of up to 15 bytes, which
// the string holds in place). A block lives until the last message that
// points into it is gone: a caller who keeps one message of a large read
// keeps the whole read's payloads, unless it copies the payload out.
class PayloadBlock {
 public:
  explicit PayloadBlock(size_t per_block) : per_block_(per_block < 1 ? 1 : per_block) {}
  // A payload holding a copy of `bytes`.
  std::shared_ptr<const std::string> Make(std::string_view bytes) {
    if (used_ == per_block_ || !block_) {
      block_ = std::make_shared<std::string[]>(per_block_);
      used_ = 0;
    }
    std::string& s = block_[used_++];
    s.assign(bytes);
    return std::shared_ptr<const std::string>(block_, &s);
  }

 private:
  const size_t per_block_;
  size_t used_ = 0;
  std::shared_ptr<std::string[]> block_;
};

// LoadMessageOf into `*out`, its payload made in `payloads`; on an error
// `*out` is left as it was.
Error LoadMessageInto(std::string_view record, const TopicPtr& topic, PayloadBlock& payloads, Message* out);

// A record read as a view: `view` points into the record's bytes (or, for
// a record outside the writer's layout, into the decoded copies here), and
// into the headers held here. Reused from record to record.
struct RecordView {
  MessageView view;
  std::shared_ptr<const MessageHeaders> headers;
  std::string idempotency_key;
  std::shared_ptr<const std::string> general_payload;
};
// Reads `record` as LoadMessage does into `*out`, copying nothing of the
// payload; the same errors.
Error LoadRecordView(std::string_view record, RecordView* out);

}  // namespace vantor

namespace vantor::record {

// Keys of the message's and the topic's fields.
inline constexpr std::string_view kKeyID = "ID";
inline constexpr std::string_view kKeyTopic = "Topic";
inline constexpr std::string_view kKeyPayload = "Payload";
inline constexpr std::string_view kKeyCreated = "Created";
inline constexpr std::string_view kKeyName = "Name";
inline constexpr std::string_view kKeySequence = "Sequence";
// Keys of the fields after the four a plain record holds, in the order the
// writer puts them.
inline constexpr std::string_view kKeyHeaders = "Headers";
inline constexpr std::string_view kKeyIdempotencyKey = "IdempotencyKey";
inline constexpr std::string_view kKeyChecksum = "CRC32C";

// Header bytes the writer emits.
inline constexpr uint8_t kMessageMap = 0x84;  // fixmap of the 4 message fields, +1 per addition
inline constexpr uint8_t kFixArray = 0x90;    // | count, for 0..15 entries
inline constexpr uint8_t kArray16 = 0xdc;
inline constexpr uint8_t kArray32 = 0xdd;
inline constexpr uint8_t kUint32 = 0xce;    // the checksum's form
inline constexpr uint8_t kTopicMap = 0x83;  // fixmap of the 3 topic fields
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
// A checksummed record ends with these bytes and the checksum's four: the
// key "CRC32C" and the uint 32 code. The checksum covers every byte of the
// record before its own four.
inline constexpr std::string_view kChecksumTrailer =
    "\xa6"
    "CRC32C"
    "\xce";
inline constexpr size_t kChecksumSize = kChecksumTrailer.size() + 4;

}  // namespace vantor::record
