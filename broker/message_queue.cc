#include "broker/message_queue.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "broker/message_record.h"

namespace vantor {

namespace {

// The payloads and topic fields of restored messages whose topic records
// were created at the same instant (a topic's messages until its next
// restart), for a replayed run, in one allocation: the topic's creation
// time, then each message's entry: its payload's length (4 bytes; the top
// bit set when the topic's Sequence differs from the ID and 4 bytes of the
// difference follow), then the payload.
using StoredBlock = char[];
constexpr size_t kBlockHeader = sizeof(Time);
static_assert(std::is_trivially_copyable_v<Time>);

constexpr uint32_t kDeltaFlag = uint32_t{1} << 31;
// A larger payload is kept in a message of its own.
constexpr size_t kMaxStoredPayload = size_t{1} << 30;
// A block's size, at most, unless one entry alone is larger: below the size
// from which malloc maps whole pages (which would round each block up to
// one), large enough that its header and the allocation's own costs come
// to under 4 bytes a message for payloads up to 4 KiB, and little for a
// queue to keep when it holds one message of it.
constexpr size_t kMaxBlockBytes = size_t{120} << 10;

void putU32(char* dst, uint32_t v) { std::memcpy(dst, &v, 4); }

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Time QueuedMessage::created() const { return Time::Unix(seconds_, nanos_kind_ >> kKindBits); }

void QueuedMessage::setCreated(const Time& t, Kind kind) {
  seconds_ = t.Seconds();
  nanos_kind_ = (static_cast<uint32_t>(t.Nanos()) << kKindBits) | kind;
}

QueuedMessage QueuedMessage::Of(const Message& m, const Topic* topic) {
  QueuedMessage q;
  q.id_ = m.ID;
  if (m.Topic.get() == topic && topic != nullptr && !m.Headers && m.IdempotencyKey.empty()) {
    q.setCreated(m.Created, kPut);
    q.hold_ = m.Payload;
  } else {
    q.setCreated(Time(), kWhole);
    q.hold_ = std::make_shared<const Message>(m);
  }
  return q;
}

Message QueuedMessage::Release(const TopicPtr& topic) {
  Message m;
  switch (kind()) {
    case kEmpty:
      break;
    case kPut:
      m.ID = id_;
      m.Topic = topic;
      m.Payload = std::static_pointer_cast<const std::string>(std::move(hold_));
      m.Created = created();
      break;
    case kStored: {
      const auto* block = static_cast<const char*>(hold_.get());
      const char* e = block + offset_;
      uint32_t len = getU32(e);
      e += 4;
      int64_t sequence = id_;
      if ((len & kDeltaFlag) != 0) {
        len &= ~kDeltaFlag;
        sequence += static_cast<int32_t>(getU32(e));
        e += 4;
      }
      m.ID = id_;
      Time topic_created;
      std::memcpy(static_cast<void*>(&topic_created), block, sizeof(Time));
      m.Topic = std::make_shared<Topic>(topic ? topic->Name : std::string(), sequence, topic_created);
      m.Payload = std::make_shared<const std::string>(e, len);
      m.Created = created();
      break;
    }
    case kWhole:
      m = *static_cast<const Message*>(hold_.get());
      break;
  }
  *this = QueuedMessage();
  return m;
}

int64_t QueuedMessage::PayloadSize() const {
  switch (kind()) {
    case kEmpty:
      return 0;
    case kPut:
      return hold_ ? static_cast<int64_t>(static_cast<const std::string*>(hold_.get())->size()) : 0;
    case kStored:
      return static_cast<int64_t>(getU32(static_cast<const char*>(hold_.get()) + offset_) & ~kDeltaFlag);
    case kWhole: {
      const auto* m = static_cast<const Message*>(hold_.get());
      return m->Payload ? static_cast<int64_t>(m->Payload->size()) : 0;
    }
  }
  return 0;
}

Error StoredDecoder::Add(std::string_view record) {
  PlainRecord f;
  if (ParsePlainRecord(record, &f) && f.topic_name == name_ && f.payload.size() < kMaxStoredPayload) {
    const __int128 delta = static_cast<__int128>(f.topic_sequence) - f.id;
    if (delta >= std::numeric_limits<int32_t>::min() && delta <= std::numeric_limits<int32_t>::max()) {
      const size_t need = 4 + (delta != 0 ? 4 : 0) + f.payload.size();
      if (blocks_.empty() || blocks_.back().topic_created != f.topic_created ||
          (blocks_.back().bytes > 0 && kBlockHeader + blocks_.back().bytes + need > kMaxBlockBytes)) {
        blocks_.push_back(Block{f.topic_created, staging_.size(), 0});
      }
      blocks_.back().bytes += need;
      taken_.push_back(Taken{f.id, f.created, false, staging_.size()});
      char len[4];
      putU32(len, static_cast<uint32_t>(f.payload.size()) | (delta != 0 ? kDeltaFlag : 0));
      staging_.append(len, 4);
      if (delta != 0) {
        char d[4];
        putU32(d, static_cast<uint32_t>(static_cast<int32_t>(delta)));
        staging_.append(d, 4);
      }
      staging_.append(f.payload);
      return Error();
    }
  }
  Result<Message> m = LoadMessage(record);
  if (!m) return m.error();
  whole_.push_back(std::move(*m));
  taken_.push_back(Taken{0, Time(), true, 0});
  return Error();
}

void StoredDecoder::Finish(std::vector<QueuedMessage>* out) {
  out->reserve(out->size() + taken_.size());
  size_t next_block = 0, next_whole = 0;
  std::shared_ptr<StoredBlock> block;
  size_t block_begin = 0, block_end = 0;
  for (const Taken& t : taken_) {
    if (t.whole) {
      out->push_back(QueuedMessage::Of(whole_[next_whole++], nullptr));
      continue;
    }
    if (!block || t.at >= block_end) {
      const Block& b = blocks_[next_block++];
      // Every byte is written here.
      block = std::make_shared_for_overwrite<StoredBlock>(kBlockHeader + b.bytes);
      std::memcpy(block.get(), static_cast<const void*>(&b.topic_created), sizeof(Time));
      std::memcpy(block.get() + kBlockHeader, staging_.data() + b.begin, b.bytes);
      block_begin = b.begin;
      block_end = b.begin + b.bytes;
    }
    QueuedMessage q;
    q.id_ = t.id;
    q.setCreated(t.created, QueuedMessage::kStored);
    q.offset_ = static_cast<uint32_t>(kBlockHeader + (t.at - block_begin));
    q.hold_ = block;
    out->push_back(std::move(q));
  }
  staging_.clear();
  taken_.clear();
  whole_.clear();
  blocks_.clear();
}

}  // namespace vantor
