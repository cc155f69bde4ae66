// The messages of a topic's queue, held in 40 bytes each besides their
// payloads.
//
// A Message is 104 bytes (its ID, three shared pointers, a time and a key
// string), and a restored one used to bring a topic record and a payload
// string of its own: about 250 bytes beside its payload. A queue slot holds
// a QueuedMessage instead, one of three kinds:
//   - a message put through the queue's own topic, with no headers and no
//     idempotency key (what puts and publishes queue): its ID, its time and
//     its payload pointer, shared with the caller's message as before;
//   - a restored message whose record names the queue's topic and carries a
//     payload but no headers and no key (what a restore queues): its ID, its
//     time, and where its payload and topic fields lie in a block of
//     restored messages that holds them for up to 120 KiB of a replayed
//     run, 4 bytes per message beside the payload;
//   - any other message, whole.
// A queued message becomes a Message again when it leaves the queue
// (QueuedMessage::Release): a restored one gets a topic record of its own
// then, with the fields its record stored, as LoadMessage would have given
// it; its name is the queue's topic's name, which the record stored too.
//
// So a restored message holds its payload and at most 48 bytes for payloads
// up to 4 KiB (its slot, its length, and its share of its block's header
// and allocation); a larger one holds a block of its own when it is over
// 120 KiB, under 100 bytes beside its payload. A block lives as long as any
// message queued from it, so a queue whose oldest messages went keeps the
// rest of their block (at most 120 KiB, or one larger message) until the
// last of them goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantor/error.h"
#include "vantor/record.h"

namespace vantor {

class QueuedMessageSlot;

class QueuedMessage {
 public:
  QueuedMessage() = default;

  // `m` as the queue of `topic` (the broker's record of the topic it goes
  // to) holds it.
  static QueuedMessage Of(const Message& m, const Topic* topic);

  // The message again, taking it out of this one; `topic` is the queue's
  // topic, the record it was queued with.
  Message Release(const TopicPtr& topic);

  // The payload's length (0 without one), for the queue's byte budget.
  int64_t PayloadSize() const;

  // A queue slot (QueueSlot, broker/queue.h): a QueuedMessage has an
  // empty state of its own.
  using Slot = QueuedMessageSlot;

 private:
  enum Kind : uint32_t { kEmpty = 0, kPut = 1, kStored = 2, kWhole = 3 };
  static constexpr uint32_t kKindBits = 2;
  static constexpr uint32_t kKindMask = (1u << kKindBits) - 1;

  Kind kind() const { return static_cast<Kind>(nanos_kind_ & kKindMask); }
  Time created() const;
  void setCreated(const Time& t, Kind kind);

  int64_t id_ = 0;
  int64_t seconds_ = Time::kUnsetSeconds;
  // The time's nanoseconds (under 2^30) above the kind.
  uint32_t nanos_kind_ = 0;
  // kStored: the offset of the message's entry in its block.
  uint32_t offset_ = 0;
  // kPut: the payload (std::string), or null for none; kStored: the
  // block of restored messages; kWhole: the Message.
  std::shared_ptr<const void> hold_;

  friend class StoredDecoder;
};

static_assert(sizeof(QueuedMessage) == 40, "a queue slot is 40 bytes");

// Decodes stored records, the entries of a topic log, into queued messages:
// a record in the writer's plain layout whose topic is the decoder's keeps
// its fields in a block shared by the records of a run; any other is
// decoded by LoadMessage and kept whole.
class StoredDecoder {
 public:
  // `name`: the topic the records are restored to.
  explicit StoredDecoder(std::string name) : name_(std::move(name)) {}

  // Takes one record; LoadMessage's error for one it refuses, taking
  // nothing then.
  Error Add(std::string_view record);
  // Appends the messages of the records taken since the last call to
  // `*out`, in the order taken, their blocks made at their exact size.
  void Finish(std::vector<QueuedMessage>* out);

 private:
  struct Taken {
    int64_t id = 0;
    Time created;
    bool whole = false;
    size_t at = 0;  // the entry's offset in staging_
  };
  struct Block {
    Time topic_created;
    size_t begin = 0;  // in staging_
    size_t bytes = 0;
  };
  const std::string name_;
  // The entries of the plain records taken, as their blocks will hold them.
  std::string staging_;
  std::vector<Taken> taken_;
  std::vector<Message> whole_;
  std::vector<Block> blocks_;
};

class QueuedMessageSlot {
 public:
  void reset() { m_ = QueuedMessage(); }
  QueuedMessage& emplace(QueuedMessage&& m) {
    m_ = std::move(m);
    return m_;
  }
  QueuedMessage& operator*() { return m_; }
  const QueuedMessage& operator*() const { return m_; }

 private:
  QueuedMessage m_;
};

}  // namespace vantor
