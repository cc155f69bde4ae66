// The plain records the broker shares with its callers: the broker's
// configuration (Options and the option functions that adjust it), topics,
// messages and the one process-wide error value.
//
// Ownership: a Topic is a shared record with identity. The broker that
// creates it owns it (through TopicPtr) for its whole life, and messages refer
// to it through the same pointer. A Message is a value; copies share the
// topic record and the payload bytes, which are immutable once made.
//
// Thread-safety: Options and Message are plain values: copy them freely, but
// don't mutate one object from two threads. A Topic's Sequence is atomic and
// NextID() may be called from any number of threads; Name and Created are
// written only while the topic is being set up and then only read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor/error.h"
#include "vantor/export.h"
#include "vantor/result.h"
#include "vantor/time.h"

namespace vantor {

inline constexpr int64_t DefaultBufferLength = 256;
inline constexpr int64_t DefaultMaxQueueSize = 1024;
inline constexpr int64_t DefaultMaxPayloadSize = 8192;
inline constexpr int64_t DefaultMaxOpenLogs = 256;
// The duplicate window of idempotent publishing (see PublishOptions): a key
// is remembered for this long, and for at most this many of the topic's
// newest messages.
inline constexpr std::chrono::nanoseconds DefaultDuplicateWindow = std::chrono::minutes(2);
inline constexpr int64_t DefaultDuplicateWindowMessages = 100000;

// Whether retention waits for the topic's readers: its consumers (offset
// and acknowledging, opened or only on disk: the JetStream forwarder's
// position is one), the consumers over patterns that match it (opened or
// only their state files) and the broker's other position holders.
enum class RetentionMode {
  // The limits alone decide; a consumer whose next message was removed
  // skips to the first kept one, with a warning.
  kLimits,
  // A segment the limits let go is removed only once every reader is past
  // all of its messages (an acknowledging consumer's floor, an offset
  // consumer's committed position).
  kSpareUnread,
  // A work queue: a segment goes once every reader is past all of its
  // messages, whatever the limits say; with no reader, nothing goes.
  kWorkQueue,
};

// How much of a topic's log to keep. Each limit is off at 0, and with all
// three off (the default) everything is kept. The log gives up whole
// segment files, oldest first, and never its newest one: a segment goes
// once the segments after it hold at least MaxMessages messages, or at
// least MaxBytes bytes, or once its file was last written more than
// MaxAge ago. So at least the newest MaxMessages messages and MaxBytes
// bytes stay, and a little more, up to the rest of a segment.
struct Retention {
  int64_t MaxMessages = 0;
  int64_t MaxBytes = 0;
  std::chrono::seconds MaxAge{0};
  RetentionMode Mode = RetentionMode::kLimits;
  // A bound on the log's bytes that holds in every mode: beyond it the
  // oldest segments go even if a reader has not read them, with a warning
  // and the retention_forced_messages metric naming the reader that held
  // the disk. 0 means none.
  int64_t HardMaxBytes = 0;

  bool Off() const {
    return MaxMessages <= 0 && MaxBytes <= 0 && MaxAge.count() <= 0 && Mode != RetentionMode::kWorkQueue &&
           HardMaxBytes <= 0;
  }
};

// The configuration of one broker.
struct Options {
  // Directory holding one log directory per topic, named after the topic;
  // relative to the working directory when relative. It must exist before a
  // broker is constructed.
  std::string LogPath = "./logs";
  // The capacity, in messages, of every subscriber channel (Subscribe) and
  // of a lossless subscription's (SubscribeFrom).
  int64_t BufferLength = DefaultBufferLength;
  // Growth limit of every topic queue and the number of newest log entries
  // replayed into a topic's queue when the broker restores it.
  int64_t MaxQueueSize = DefaultMaxQueueSize;
  // Kept in the record; payloads of any length are accepted.
  int64_t MaxPayloadSize = DefaultMaxPayloadSize;
  // When true the broker creates its metrics and moves them. They are
  // registered in the process-wide registry (see RunMetrics in
  // vantor/http.h), so at most one broker with metrics is open at a time.
  bool Metrics = false;
  // Kept in the record; topic logs always sync.
  bool NoSync = false;
  // A byte budget for every topic queue besides MaxQueueSize: the payload
  // bytes a queue holds, the oldest messages dropped first to stay within
  // it (a single larger message is held alone). 0 means none. The restore
  // fills queues within it too. Every subscriber channel keeps within it as
  // well, besides BufferLength: an offer beyond it is refused as one to a
  // full channel is (a lossless subscription catches up from the log).
  int64_t MaxQueueBytes = 0;
  // The most topic log files the broker keeps open at once; beyond it the
  // least recently used idle log is closed, and reopened by its topic's
  // next put. Values below 1 are taken as 1.
  int64_t MaxOpenLogs = DefaultMaxOpenLogs;
  // When true, a topic whose log cannot be restored (damaged beyond a torn
  // final entry) is left out instead of failing the construction: a
  // warning line names it, DamagedTopics() lists it, and its puts are
  // refused until its log is repaired. Off by default: construction then
  // yields a fully restored broker or nothing.
  bool SkipDamagedTopics = false;
  // How long a Put whose ID is ahead of its topic's log waits for the
  // messages before it to be put; then it is refused as out of order.
  std::chrono::nanoseconds PutOrderWait = std::chrono::seconds(5);
  // A component that copies the broker's topics elsewhere (see
  // vantor/replication_hook.h), such as the one the option
  // vantor::jetstream::Replicate installs; nullptr: none. Started at the end
  // of construction and stopped by Close.
  std::shared_ptr<class ReplicationHook> Replication{};
  // When true every Put, Publish and PublishBatch returns success only once
  // the replication component also acknowledged the message; otherwise an
  // error wrapping ErrNotReplicated (the message stays stored locally).
  // Needs Replication.
  bool ReplicatedAck = false;
  // The retention of every topic (off by default), applied after each
  // append and when the broker is constructed.
  ::vantor::Retention Retention{};
  // Retention for particular topics, by name, in place of the one above.
  std::map<std::string, ::vantor::Retention> TopicRetention{};
  // The size at which a topic log's segment file is closed and the next one
  // begun; 0 means the log's own (seglog::SegmentSize, 20 MiB). Retention
  // removes whole segments, so smaller ones make it finer.
  int64_t SegmentSize = 0;
  // When true every record the broker writes carries a CRC-32C of its
  // bytes, which every read checks (doc/format.md, "Checksums"). Off by
  // default, so that new records keep the plain bytes other readers may rely
  // on; logs holding both kinds read back either way.
  bool Checksums = false;
  // How long, and over how many of a topic's newest messages, a publish's
  // idempotency key is remembered: a second publish of the key within both
  // stores nothing (PublishOptions). The window holds at most
  // DuplicateWindowMessages keys per topic. Values below 1 message are taken
  // as 1.
  std::chrono::nanoseconds DuplicateWindow = DefaultDuplicateWindow;
  int64_t DuplicateWindowMessages = DefaultDuplicateWindowMessages;
};

// The defaults above, fixed from program start (static data). A broker starts
// from a copy of them.
VANTOR_EXPORT extern const Options DefaultOptions;

// Adjusts the options being prepared for a new broker. An error stops the
// construction and reaches the caller unchanged.
using Option = std::function<Error(Options&)>;

// A named stream of messages. Non-copyable: its identity is the record itself.
class VANTOR_EXPORT Topic {
 public:
  Topic(std::string name, int64_t sequence, Time created);
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  // The topic's name, also the name of its log directory.
  std::string Name;
  // ID of the last message created on the topic; 0 for a new topic.
  std::atomic<int64_t> Sequence;
  // When the topic was created (for a restored topic, when its log directory
  // was last modified).
  Time Created;

  // The Name.
  const std::string& String() const { return Name; }
  // Advances Sequence by one and returns the new value. Safe for concurrent
  // callers: no two calls return the same value. Once Sequence is the largest
  // ID (INT64_MAX) no ID is left: the call returns 0 and changes nothing.
  int64_t NextID() {
    int64_t s = Sequence.load(std::memory_order_relaxed);
    do {
      if (s == std::numeric_limits<int64_t>::max()) return 0;
    } while (!Sequence.compare_exchange_weak(s, s + 1, std::memory_order_relaxed));
    return s + 1;
  }
};

using TopicPtr = std::shared_ptr<Topic>;

// One header of a message: a name and a value, both byte strings.
struct MessageHeader {
  std::string Name;
  std::string Value;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};
// A message's headers, in the order given; a name may occur more than once.
using MessageHeaders = std::vector<MessageHeader>;

// The bound on one message's headers: at most MaxHeaderCount of them, whose
// names and values together hold at most MaxHeaderBytes bytes, and no empty
// name. Over HTTP each header takes one request line, so a message's whole
// header set always fits the server's header section.
inline constexpr size_t MaxHeaderCount = 64;
inline constexpr size_t MaxHeaderBytes = 4096;
// The longest idempotency key, in bytes.
inline constexpr size_t MaxIdempotencyKeyBytes = 256;

// How Publish stores a message besides its payload.
struct PublishOptions {
  // The message's headers (for PublishBatch, every message's), within the
  // bound above.
  MessageHeaders Headers;
  // When not empty, makes the publish idempotent: if a message was
  // published on the topic under the same key within its duplicate window
  // (Options::DuplicateWindow), nothing is stored and the publish returns
  // that message, marked a duplicate. The key is stored in the record, so
  // the window outlives a restart. At most MaxIdempotencyKeyBytes bytes;
  // PublishBatch takes one only for a batch of one message.
  std::string IdempotencyKey;
  // When set, the publish stores its message(s) only if the topic's last
  // ID is this value at that moment (0: the topic holds no message yet);
  // otherwise it fails with ErrLastIDMismatch, storing nothing.
  std::optional<int64_t> ExpectedLastID;
};

// One published item.
struct VANTOR_EXPORT Message {
  // Sequence number within the topic, from 1; also the index in its log.
  int64_t ID = 0;
  // The topic, shared with the broker; nullptr when there is none.
  std::shared_ptr<::vantor::Topic> Topic;
  // The body, uninterpreted. nullptr means no payload; an empty string is an
  // empty payload. Copies of the message share these bytes.
  std::shared_ptr<const std::string> Payload;
  // When the message was created; the unset time by default.
  Time Created;
  // The message's headers; nullptr (or an empty list) means none. Copies of
  // the message share them.
  std::shared_ptr<const MessageHeaders> Headers;
  // The key the message was published with for deduplication; empty when
  // none (see PublishOptions).
  std::string IdempotencyKey;

  // The message's stored record (see doc/format.md), newly made, without a
  // checksum.
  // Fails only for a name or payload longer than 4 GiB - 1 bytes, which the
  // record cannot describe.
  Result<std::string> Bytes() const;
};

// A stored message as Vantor::Visit hands it out: views into the log's own
// buffers instead of copies. Valid only until the visitor it is handed to
// returns: copy what is to be kept (ToMessage copies all of it).
struct VANTOR_EXPORT MessageView {
  int64_t ID = 0;
  // The payload's bytes; HasPayload is false for a message stored without
  // one (a Message with a null Payload), true for an empty payload.
  std::string_view Payload;
  bool HasPayload = false;
  Time Created;
  // The headers; nullptr when there are none.
  const MessageHeaders* Headers = nullptr;
  // Empty when the message has none.
  std::string_view IdempotencyKey;

  // A Message on `topic` holding copies of the view's bytes.
  Message ToMessage(std::shared_ptr<::vantor::Topic> topic) const;
};
// Called with each message of a visit; returns false to end the visit.
using MessageVisitor = std::function<bool(const MessageView&)>;

// What PublishBatch returns: the messages stored, in ID order, and the error
// that stopped it. With an error, Stored is the prefix of the batch that
// was stored before it (possibly empty); without one, the whole batch.
struct BatchResult {
  std::vector<Message> Stored;
  ::vantor::Error Error;
  // True when an idempotent publish found its key in the duplicate window:
  // nothing was stored, and Stored holds the message stored first.
  bool Duplicate = false;
};

// What an idempotent-capable Publish returns: the stored message, or for a
// duplicate the message stored first under the key (read back from the log;
// when it cannot be read, its ID, topic and key alone).
struct Published {
  ::vantor::Message Message;
  bool Duplicate = false;
};

// Decodes one stored record into a new message whose fields start unset. A
// topic in the record becomes a new topic record owned by the message alone.
// The error is the decoder's own; the message is not to be used then.
VANTOR_EXPORT Result<Message> LoadMessage(std::string_view record);

// "checksum mismatch": the kind of the error of reading a record whose
// bytes do not match the CRC-32C it carries. A broker's error names the
// topic, the entry's index, its segment file and byte offset besides.
VANTOR_EXPORT extern const Error ErrChecksumMismatch;

// "invalid message headers": the kind of a publish's or put's error for
// headers beyond the bound (MaxHeaderCount, MaxHeaderBytes) or with an empty
// name; nothing is stored.
VANTOR_EXPORT extern const Error ErrInvalidHeaders;
// "last ID mismatch": the kind of a conditional publish's error when the
// topic's last ID is not the expected one; the text names both. Nothing is
// stored.
VANTOR_EXPORT extern const Error ErrLastIDMismatch;

// "error: subscriber buffer full". No broker operation returns it.
VANTOR_EXPORT extern const Error ErrSubscriberBufferFull;

}  // namespace vantor
