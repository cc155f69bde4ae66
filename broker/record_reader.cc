// The readers of the stored message record: the general one (every form
// the format allows), the check-only one, and the one for the layout the
// writer emits. The format is described in doc/format.md.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "broker/message_record.h"
#include "platform/crc32c.h"
#include "platform/error.h"
#include "vantor/record.h"

namespace vantor {
namespace {

using namespace record;  // NOLINT(google-build-using-namespace): the format's constants

// Field names: the four of the positional (array) form first, then the ones
// only a map holds.
constexpr std::array<std::string_view, 7> kMessageFields = {
    kKeyID, kKeyTopic, kKeyPayload, kKeyCreated, kKeyHeaders, kKeyIdempotencyKey, kKeyChecksum};
constexpr size_t kPositionalMessageFields = 4;
constexpr size_t kFieldHeaders = 4, kFieldKey = 5;
constexpr std::array<std::string_view, 3> kTopicFields = {kKeyName, kKeySequence, kKeyCreated};

// ---- Reading ------------------------------------------------------------

const Error& errEOF() {
  static const Error err = Error::New("EOF");
  return err;
}

const Error& errUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

// A cursor over the record. Every read either consumes a whole group of bytes
// or fails without reserving anything.
class Reader {
 public:
  explicit Reader(std::string_view in, size_t pos = 0) : in_(in), pos_(pos) {}

  size_t pos() const { return pos_; }
  std::string_view input() const { return in_; }

  // The first byte of a value.
  Error Code(uint8_t* c) {
    if (pos_ == in_.size()) return errEOF();
    *c = static_cast<uint8_t>(in_[pos_++]);
    return Error();
  }

  // A group of n bytes: a length, a number, a type byte or a body. "EOF" when
  // the input ends where the group starts, "unexpected EOF" inside it.
  Error Take(uint64_t n, std::string_view* out) {
    size_t left = in_.size() - pos_;
    if (n == 0) {
      *out = std::string_view();
      return Error();
    }
    if (left == 0) return errEOF();
    if (left < n) return errUnexpectedEOF();
    *out = in_.substr(pos_, n);
    pos_ += n;
    return Error();
  }

  // A big-endian unsigned number of `bytes` bytes (1 to 8).
  Error Uint(int bytes, uint64_t* v) {
    std::string_view b;
    if (Error err = Take(bytes, &b); !err.ok()) return err;
    uint64_t x = 0;
    for (char ch : b) x = x << 8 | static_cast<uint8_t>(ch);
    *v = x;
    return Error();
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

Error readInt64(Reader& r, int64_t* v) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  if (c <= 0x7f) {
    *v = c;
    return Error();
  }
  if (c >= 0xe0) {
    *v = static_cast<int8_t>(c);
    return Error();
  }
  int bytes = 0;
  switch (c) {
    case kNil:
      *v = 0;
      return Error();
    case 0xcc:
    case 0xd0:
      bytes = 1;
      break;
    case 0xcd:
    case 0xd1:
      bytes = 2;
      break;
    case 0xce:
    case 0xd2:
      bytes = 4;
      break;
    case 0xcf:
    case 0xd3:
      bytes = 8;
      break;
    default:
      return Error::New(platform::Sprintf("msgpack: invalid code=%02x decoding int64", c));
  }
  uint64_t u = 0;
  if (Error err = r.Uint(bytes, &u); !err.ok()) return err;
  switch (c) {
    case 0xd0:
      *v = static_cast<int8_t>(u);
      break;
    case 0xd1:
      *v = static_cast<int16_t>(u);
      break;
    case 0xd2:
      *v = static_cast<int32_t>(u);
      break;
    default:  // unsigned widths and int 64; a uint 64 above INT64_MAX wraps
      *v = static_cast<int64_t>(u);
      break;
  }
  return Error();
}

// A str or bin value of any width, or nil (*nil set, *out empty).
Error readBytes(Reader& r, bool* nil, std::string_view* out) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  *nil = false;
  uint64_t n = 0;
  if (c >= 0xa0 && c <= 0xbf) {
    n = c & 0x1f;
  } else {
    int bytes = 0;
    switch (c) {
      case kNil:
        *nil = true;
        *out = std::string_view();
        return Error();
      case kStr8:
      case kBin8:
        bytes = 1;
        break;
      case kStr16:
      case kBin16:
        bytes = 2;
        break;
      case kStr32:
      case kBin32:
        bytes = 4;
        break;
      default:
        return Error::New(platform::Sprintf("msgpack: invalid code=%02x decoding string/bytes length", c));
    }
    if (Error err = r.Uint(bytes, &n); !err.ok()) return err;
  }
  return r.Take(n, out);
}

Error readTime(Reader& r, Time* t) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  uint64_t len = 0;
  switch (c) {
    case kNil:
      *t = Time();
      return Error();
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      len = uint64_t{1} << (c - 0xd4);
      break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      int bytes = 1 << (c - 0xc7);
      if (Error err = r.Uint(bytes, &len); !err.ok()) return err;
      break;
    }
    default:
      return Error::New(platform::Sprintf("msgpack: invalid code=%02x decoding ext length", c));
  }
  uint64_t type = 0;
  if (Error err = r.Uint(1, &type); !err.ok()) return err;
  if (static_cast<int8_t>(type) != kTimeExtType) {
    return Error::New(platform::Sprintf("msgpack: unexpected ext id=%d, wanted %d", static_cast<int8_t>(type),
                                        kTimeExtType));
  }
  if (len != 4 && len != 8 && len != 12) {
    return Error::New(platform::Sprintf("msgpack: invalid ext len=%llu decoding time",
                                        static_cast<unsigned long long>(len)));
  }
  std::string_view body;
  if (Error err = r.Take(len, &body); !err.ok()) return err;
  Reader b(body);
  uint64_t sec = 0, nsec = 0;
  if (len == 4) {
    (void)b.Uint(4, &sec);
  } else if (len == 8) {
    uint64_t v = 0;
    (void)b.Uint(8, &v);
    sec = v & static_cast<uint64_t>(kTime64MaxSeconds);
    nsec = v >> 34;
  } else {
    (void)b.Uint(4, &nsec);
    (void)b.Uint(8, &sec);
  }
  // Time::Unix carries nanoseconds of 1e9 or more into the seconds.
  *t = Time::Unix(static_cast<int64_t>(sec), static_cast<int64_t>(nsec));
  return Error();
}

// Skips one well-formed value of any kind. Iterative: `pending` counts the
// values still owed by the containers opened so far, so nesting depth costs
// no stack.
Error skipValue(Reader& r) {
  uint64_t pending = 1;
  auto owe = [&pending](uint64_t n) {
    pending = n > std::numeric_limits<uint64_t>::max() - pending ? std::numeric_limits<uint64_t>::max()
                                                                 : pending + n;
  };
  std::string_view ignored;
  while (pending > 0) {
    --pending;
    uint8_t c = 0;
    if (Error err = r.Code(&c); !err.ok()) return err;
    if (c <= 0x7f || c >= 0xe0) continue;  // fixints
    if (c <= 0x8f) {                       // fixmap
      owe(2 * uint64_t{c & 0x0fu});
      continue;
    }
    if (c <= 0x9f) {  // fixarray
      owe(c & 0x0fu);
      continue;
    }
    if (c <= 0xbf) {  // fixstr
      if (Error err = r.Take(c & 0x1fu, &ignored); !err.ok()) return err;
      continue;
    }
    int lengthBytes = 0;  // width of a length or count field that follows
    uint64_t fixed = 0;   // size of a body that follows without a length
    bool ext = false;     // a type byte follows the length
    switch (c) {
      case kNil:
      case 0xc2:  // false
      case 0xc3:  // true
        continue;
      case kNeverUsed:
        return Error::New(platform::Sprintf("msgpack: unknown code %02x", c));
      case 0xc4:
      case 0xd9:
        lengthBytes = 1;
        break;
      case 0xc5:
      case 0xda:
        lengthBytes = 2;
        break;
      case 0xc6:
      case 0xdb:
        lengthBytes = 4;
        break;
      case 0xc7:
      case 0xc8:
      case 0xc9:
        lengthBytes = 1 << (c - 0xc7);
        ext = true;
        break;
      case 0xca:  // float 32
        fixed = 4;
        break;
      case 0xcb:  // float 64
        fixed = 8;
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        fixed = uint64_t{1} << (c - 0xcc);
        break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        fixed = uint64_t{1} << (c - 0xd0);
        break;
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        fixed = uint64_t{1} << (c - 0xd4);
        ext = true;
        break;
      case 0xdc:
      case 0xdd:
      case 0xde:
      case 0xdf: {
        uint64_t n = 0;
        if (Error err = r.Uint(c == 0xdc || c == 0xde ? 2 : 4, &n); !err.ok()) return err;
        owe(c >= 0xde ? 2 * n : n);
        continue;
      }
    }
    uint64_t len = fixed;
    if (lengthBytes > 0) {
      if (Error err = r.Uint(lengthBytes, &len); !err.ok()) return err;
    }
    if (ext) {
      if (Error err = r.Take(1, &ignored); !err.ok()) return err;
    }
    if (Error err = r.Take(len, &ignored); !err.ok()) return err;
  }
  return Error();
}

// Reads a map or array record whose first byte `c` has been consumed,
// calling readField(i) for the value of field i of `fields` (keyed, or
// positional for the first `positional` of them) and skipping values under
// unknown keys. nil leaves the record
// unset.
template <size_t N, class ReadField>
Error readRecord(Reader& r, uint8_t c, const std::array<std::string_view, N>& fields, size_t positional,
                 ReadField readField) {
  bool keyed = false;
  uint64_t count = 0;
  if (c == kNil) return Error();
  if (c >= 0x80 && c <= 0x8f) {
    keyed = true;
    count = c & 0x0f;
  } else if (c >= 0x90 && c <= 0x9f) {
    keyed = false;
    count = c & 0x0f;
  } else if (c == 0xde || c == 0xdf || c == 0xdc || c == 0xdd) {
    keyed = c >= 0xde;
    if (Error err = r.Uint(c == 0xde || c == 0xdc ? 2 : 4, &count); !err.ok()) return err;
  } else {
    return Error::New(platform::Sprintf("msgpack: unexpected code=%02x decoding map length", c));
  }

  if (!keyed) {
    if (count == 0) return Error();
    if (count != positional)
      return Error::New("msgpack: number of fields in array-encoded struct has changed");
    for (size_t i = 0; i < positional; ++i) {
      if (Error err = readField(i); !err.ok()) return err;
    }
    return Error();
  }

  // A huge declared count costs nothing: the input runs out first.
  for (uint64_t pair = 0; pair < count; ++pair) {
    bool nil = false;
    std::string_view key;
    if (Error err = readBytes(r, &nil, &key); !err.ok()) return err;
    size_t i = 0;
    while (i < N && fields[i] != key) ++i;
    Error err = i < N ? readField(i) : skipValue(r);
    if (!err.ok()) return err;
  }
  return Error();
}

Error readTopicField(Reader& r, Topic& t, size_t i) {
  switch (i) {
    case 0: {
      bool nil = false;
      std::string_view name;
      if (Error err = readBytes(r, &nil, &name); !err.ok()) return err;
      t.Name.assign(name);
      return Error();
    }
    case 1: {
      int64_t seq = 0;
      if (Error err = readInt64(r, &seq); !err.ok()) return err;
      t.Sequence.store(seq, std::memory_order_relaxed);
      return Error();
    }
    default:
      return readTime(r, &t.Created);
  }
}

Error readTopic(Reader& r, std::shared_ptr<Topic>* topic) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  if (c == kNil) {
    topic->reset();
    return Error();
  }
  // A repeated "Topic" key fills the record the earlier one made.
  if (*topic == nullptr) *topic = std::make_shared<Topic>(std::string(), 0, Time());
  Topic& t = **topic;
  return readRecord(r, c, kTopicFields, kTopicFields.size(),
                    [&](size_t i) { return readTopicField(r, t, i); });
}

// The checksum as read: whether the record carries one and where it ends.
struct ChecksumSeen {
  bool seen = false;
  size_t end = 0;
};

Error checksumMismatch(uint32_t stored, uint32_t computed) {
  return Error::Wrap(
      "checksum mismatch",
      Error::New(platform::Sprintf("the record holds %08x, its bytes give %08x", stored, computed)),
      ErrChecksumMismatch);
}

// The value of "CRC32C": a uint 32, the CRC-32C of every byte of the record
// before its own four.
Error readChecksum(Reader& r, ChecksumSeen* seen) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  if (c != kUint32) return Error::New(platform::Sprintf("msgpack: invalid code=%02x decoding checksum", c));
  uint32_t computed = platform::Crc32c(r.input().substr(0, r.pos()));
  uint64_t stored = 0;
  if (Error err = r.Uint(4, &stored); !err.ok()) return err;
  if (stored != computed) return checksumMismatch(static_cast<uint32_t>(stored), computed);
  seen->seen = true;
  seen->end = r.pos();
  return Error();
}

// How a decoding of the whole record ends, given `err`, what it gave. A
// checksum must be the record's last bytes. A record whose last bytes are a
// checksum is checked against it even where the decoding did not meet it
// (a damaged count or length can hide it, or make the decoding go astray),
// so that damage reads as a mismatch and never as another message. The
// writer never ends a record without a checksum in bytes that look like one.
Error finishRecord(const Reader& r, const ChecksumSeen& seen, Error err) {
  std::string_view in = r.input();
  if (err.ok() && seen.seen) {
    if (seen.end == in.size()) return Error();
    return Error::New(
        platform::Sprintf("msgpack: %zu bytes after the record's checksum", in.size() - seen.end));
  }
  if (seen.seen || in.size() < kChecksumSize) return err;
  size_t at = in.size() - kChecksumSize;
  if (in.substr(at, kChecksumTrailer.size()) != kChecksumTrailer) return err;
  uint32_t computed = platform::Crc32c(in.substr(0, in.size() - 4));
  Reader tail(in, in.size() - 4);
  uint64_t stored = 0;
  (void)tail.Uint(4, &stored);
  if (stored != computed) return checksumMismatch(static_cast<uint32_t>(stored), computed);
  return err;
}

// An array header of any width, its count in `*n`; nil gives 0.
Error readArrayHeader(Reader& r, uint64_t* n) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  if (c >= kFixArray && c <= (kFixArray | 0x0f)) {
    *n = c & 0x0f;
    return Error();
  }
  if (c == kNil) {
    *n = 0;
    return Error();
  }
  if (c == kArray16 || c == kArray32) return r.Uint(c == kArray16 ? 2 : 4, n);
  return Error::New(platform::Sprintf("msgpack: invalid code=%02x decoding array length", c));
}

// The value of "Headers": an array of [name, value] pairs, each an array of
// two str or bin values. `out` may be null: the headers are then only read.
Error readHeaders(Reader& r, std::shared_ptr<const MessageHeaders>* out) {
  uint64_t n = 0;
  if (Error err = readArrayHeader(r, &n); !err.ok()) return err;
  std::shared_ptr<MessageHeaders> headers;
  if (out != nullptr && n > 0) {
    headers = std::make_shared<MessageHeaders>();
    // Each pair takes at least three bytes: a count honoured only as far
    // as the input reaches.
    headers->reserve(static_cast<size_t>(std::min<uint64_t>(n, (r.input().size() - r.pos()) / 3)));
  }
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t two = 0;
    if (Error err = readArrayHeader(r, &two); !err.ok()) return err;
    if (two != 2) {
      return Error::New(platform::Sprintf("msgpack: header of %llu values, wanted a name and a value",
                                          static_cast<unsigned long long>(two)));
    }
    bool nil = false;
    std::string_view name, value;
    if (Error err = readBytes(r, &nil, &name); !err.ok()) return err;
    if (Error err = readBytes(r, &nil, &value); !err.ok()) return err;
    if (headers) headers->push_back(MessageHeader{std::string(name), std::string(value)});
  }
  if (out != nullptr) *out = std::move(headers);
  return Error();
}

Error readMessageField(Reader& r, Message& m, ChecksumSeen& seen, size_t i) {
  switch (i) {
    case 0:
      return readInt64(r, &m.ID);
    case 1:
      return readTopic(r, &m.Topic);
    case 2: {
      bool nil = false;
      std::string_view payload;
      if (Error err = readBytes(r, &nil, &payload); !err.ok()) return err;
      if (nil) {
        m.Payload.reset();
      } else {
        m.Payload = std::make_shared<const std::string>(payload);
      }
      return Error();
    }
    case 3:
      return readTime(r, &m.Created);
    case kFieldHeaders:
      return readHeaders(r, &m.Headers);
    case kFieldKey: {
      bool nil = false;
      std::string_view key;
      if (Error err = readBytes(r, &nil, &key); !err.ok()) return err;
      m.IdempotencyKey.assign(key);
      return Error();
    }
    default:
      return readChecksum(r, &seen);
  }
}

// The check-only readers: the same reads as the ones above, so the same
// errors, but nothing is built.
Error checkTopic(Reader& r) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  return readRecord(r, c, kTopicFields, kTopicFields.size(), [&](size_t i) {
    switch (i) {
      case 0: {
        bool nil = false;
        std::string_view name;
        return readBytes(r, &nil, &name);
      }
      case 1: {
        int64_t seq = 0;
        return readInt64(r, &seq);
      }
      default: {
        Time t;
        return readTime(r, &t);
      }
    }
  });
}

Error checkMessageField(Reader& r, int64_t* id, ChecksumSeen& seen, size_t i) {
  switch (i) {
    case 0:
      return readInt64(r, id);
    case 1:
      return checkTopic(r);
    case 2: {
      bool nil = false;
      std::string_view payload;
      return readBytes(r, &nil, &payload);
    }
    case 3: {
      Time t;
      return readTime(r, &t);
    }
    case kFieldHeaders:
      return readHeaders(r, nullptr);
    case kFieldKey: {
      bool nil = false;
      std::string_view key;
      return readBytes(r, &nil, &key);
    }
    default:
      return readChecksum(r, &seen);
  }
}

// Reads the record laid out exactly as Message::Bytes() writes it (the
// keyed map of the four fields in their order, the topic nil or the keyed
// map of its three fields, the payload nil or bin) without the general
// reader's key matching, giving the message `topic` as its topic. False,
// with `*out` unchanged, for a record laid out any other way or damaged: the
// general reader then reads it and reports what it finds. Each value read
// here is read as the general reader reads it (the message's time by the
// same function), so both give the same message.
class WrittenLayout {
 public:
  explicit WrittenLayout(std::string_view in) : in_(in), p_(in.data()), end_(in.data() + in.size()) {}

  // The record's fields as views into it (headers and key decoded).
  struct Parsed {
    int64_t id = 0;
    bool nil = false;
    std::string_view payload;
    Time created;
    std::shared_ptr<const MessageHeaders> headers;
    // The key: a view into the record, or into `general_key` when the
    // general reader decoded it (key_is_general). A view, so that a key is
    // copied once, into the message that gets it.
    std::string_view idempotency_key;
    std::string general_key;
    bool key_is_general = false;
    // With `topic` asked for: whether the record holds one, and its fields.
    bool has_topic = false;
    std::string_view topic_name;
    int64_t topic_sequence = 0;
    Time topic_created;
  };

  // `topic`: decode the record's topic into `out` too, rather than step
  // over it.
  bool Parse(Parsed* out, bool topic = false) {
    if (!left(1)) return false;
    auto first = static_cast<uint8_t>(*p_++);
    if (first < kMessageMap || first > kMessageMap + 3) return false;
    const int additions = first - kMessageMap;
    if (!key(kKeyID) || !byte(kInt64) || !left(8)) return false;
    out->id = static_cast<int64_t>(bigEndian(8));
    if (!key(kKeyTopic) || !left(1)) return false;
    out->has_topic = false;
    if (!byte(kNil)) {
      if (!(topic ? loadTopic(out) : skipTopic())) return false;
    }
    if (!key(kKeyPayload) || !left(1)) return false;
    out->nil = false;
    out->payload = std::string_view();
    auto c = static_cast<uint8_t>(*p_++);
    int width = c == kBin8 ? 1 : c == kBin16 ? 2 : c == kBin32 ? 4 : 0;
    if (c == kNil) {
      out->nil = true;
    } else if (width == 0 || !left(width)) {
      return false;
    } else {
      uint64_t n = bigEndian(width);
      if (!left(n)) return false;
      out->payload = std::string_view(p_, static_cast<size_t>(n));
      p_ += n;
    }
    if (!key(kKeyCreated) || !loadTime(&out->created)) return false;
    // The additions, in any order, by the general reader's own functions;
    // anything else there is for the general reader to judge.
    out->headers.reset();
    out->idempotency_key = std::string_view();
    out->key_is_general = false;
    if (additions == 0) return p_ == end_;
    if (quickAdditions(additions, out)) return true;
    Message extra;
    ChecksumSeen seen;
    Reader r(in_, static_cast<size_t>(p_ - in_.data()));
    for (int k = 0; k < additions; ++k) {
      bool nil = false;
      std::string_view name;
      if (!readBytes(r, &nil, &name).ok()) return false;
      size_t i = kFieldHeaders;
      while (i < kMessageFields.size() && kMessageFields[i] != name) ++i;
      if (i == kMessageFields.size() || !readMessageField(r, extra, seen, i).ok()) return false;
    }
    if (!finishRecord(r, seen, Error()).ok()) return false;
    out->headers = std::move(extra.Headers);
    out->general_key = std::move(extra.IdempotencyKey);
    out->idempotency_key = out->general_key;
    out->key_is_general = true;
    return true;
  }

  // `payloads`: where the payload is made; null for a string of its own.
  bool Load(const TopicPtr& topic, Message* out, PayloadBlock* payloads = nullptr) {
    Parsed p;
    if (!Parse(&p)) return false;
    out->ID = p.id;
    out->Topic = topic;
    if (p.nil) {
      out->Payload.reset();
    } else if (payloads != nullptr) {
      out->Payload = payloads->Make(p.payload);
    } else {
      out->Payload = std::make_shared<const std::string>(p.payload);
    }
    out->Created = p.created;
    out->Headers = std::move(p.headers);
    out->IdempotencyKey.assign(p.idempotency_key);
    return true;
  }

 private:
  // The additions as the writer puts them when a record has no headers: an
  // idempotency key (bin, as the writer puts it, or str), then a checksum,
  // either or both. True when they are all there is and the checksum matches; false
  // (and nothing taken) for anything else, which the general reader judges,
  // mismatches included. The checksum is computed here once.
  bool quickAdditions(int additions, Parsed* out) {
    const char* const at = p_;
    std::string_view idempotency_key;
    if (key(kKeyIdempotencyKey) && left(1)) {
      auto c = static_cast<uint8_t>(*p_);
      uint64_t n = 0;
      if (c >= kFixStr && c <= (kFixStr | 0x1f)) {
        n = c & 0x1f;
        ++p_;
      } else if ((c == kBin8 || c == kStr8) && left(2)) {
        n = static_cast<uint8_t>(p_[1]);
        p_ += 2;
      } else if (c == kBin16 && left(3)) {
        ++p_;
        n = bigEndian(2);
      } else {
        p_ = at;
        return false;
      }
      if (!left(n)) {
        p_ = at;
        return false;
      }
      idempotency_key = std::string_view(p_, static_cast<size_t>(n));
      p_ += n;
      --additions;
    }
    if (additions == 1 && static_cast<size_t>(end_ - p_) == kChecksumSize &&
        std::string_view(p_, kChecksumTrailer.size()) == kChecksumTrailer) {
      p_ += kChecksumTrailer.size();
      const auto stored = static_cast<uint32_t>(bigEndian(4));
      if (stored != platform::Crc32c(in_.substr(0, in_.size() - 4))) {
        p_ = at;
        return false;
      }
      --additions;
    }
    if (additions != 0 || p_ != end_) {
      p_ = at;
      return false;
    }
    out->idempotency_key = idempotency_key;
    return true;
  }

  bool left(uint64_t n) const { return static_cast<uint64_t>(end_ - p_) >= n; }
  // Takes the byte `b` when it comes next.
  bool byte(uint8_t b) {
    if (!left(1) || static_cast<uint8_t>(*p_) != b) return false;
    ++p_;
    return true;
  }
  // Takes the key `k` as the writer puts it (putKey) when it comes next.
  // Compared byte by byte in line: the keys are a few bytes long and known
  // where this is called, and a call of memcmp per key cost more than the
  // rest of the decoding.
  [[gnu::always_inline]] bool key(std::string_view k) {
    if (!left(1 + k.size()) || static_cast<uint8_t>(*p_) != (kFixStr | k.size())) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      if (p_[1 + i] != k[i]) return false;
    }
    p_ += 1 + k.size();
    return true;
  }
  // Takes an ext header: the first byte `code`, for a variable length the
  // length byte `len`, and the time type.
  bool timeHeader(uint8_t code, int len) {
    const char* at = p_;
    if (byte(code) && (len < 0 || byte(static_cast<uint8_t>(len))) &&
        byte(static_cast<uint8_t>(kTimeExtType))) {
      return true;
    }
    p_ = at;
    return false;
  }
  // The `bytes`-byte big-endian number at hand (the record's widths: 1,
  // 2, 4 or 8), loaded whole rather than byte by byte.
  uint64_t bigEndian(int bytes) {
    constexpr bool little = std::endian::native == std::endian::little;
    uint64_t x = 0;
    switch (bytes) {
      case 1:
        x = static_cast<uint8_t>(*p_);
        break;
      case 2: {
        uint16_t v = 0;
        std::memcpy(&v, p_, 2);
        x = little ? __builtin_bswap16(v) : v;
        break;
      }
      case 4: {
        uint32_t v = 0;
        std::memcpy(&v, p_, 4);
        x = little ? __builtin_bswap32(v) : v;
        break;
      }
      case 8: {
        uint64_t v = 0;
        std::memcpy(&v, p_, 8);
        x = little ? __builtin_bswap64(v) : v;
        break;
      }
      default:
        for (int i = 0; i < bytes; ++i) x = x << 8 | static_cast<uint8_t>(p_[i]);
    }
    p_ += bytes;
    return x;
  }
  // The topic map the writer emits, decoded as readTopic decodes it.
  bool loadTopic(Parsed* out) {
    if (!byte(kTopicMap) || !key(kKeyName) || !left(1)) return false;
    auto c = static_cast<uint8_t>(*p_++);
    uint64_t n = 0;
    if (c >= kFixStr && c <= (kFixStr | 0x1f)) {
      n = c & 0x1f;
    } else {
      int width = c == kStr8 ? 1 : c == kStr16 ? 2 : c == kStr32 ? 4 : 0;
      if (width == 0 || !left(width)) return false;
      n = bigEndian(width);
    }
    if (!left(n)) return false;
    out->topic_name = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    if (!key(kKeySequence) || !byte(kInt64) || !left(8)) return false;
    out->topic_sequence = static_cast<int64_t>(bigEndian(8));
    if (!key(kKeyCreated) || !loadTime(&out->topic_created)) return false;
    out->has_topic = true;
    return true;
  }
  // The topic map the writer emits, stepped over as skipValue would.
  bool skipTopic() {
    if (!byte(kTopicMap) || !key(kKeyName) || !left(1)) return false;
    auto c = static_cast<uint8_t>(*p_++);
    uint64_t n = 0;
    if (c >= kFixStr && c <= (kFixStr | 0x1f)) {
      n = c & 0x1f;
    } else {
      int width = c == kStr8 ? 1 : c == kStr16 ? 2 : c == kStr32 ? 4 : 0;
      if (width == 0 || !left(width)) return false;
      n = bigEndian(width);
    }
    if (!step(n) || !key(kKeySequence) || !byte(kInt64) || !step(8) || !key(kKeyCreated)) return false;
    // The three forms of a time the writer emits.
    if (timeHeader(kFixExt4, -1)) return step(4);
    if (timeHeader(kFixExt8, -1)) return step(8);
    if (timeHeader(kExt8, 12)) return step(12);
    return false;
  }
  // The three forms of a time the writer emits, decoded as readTime does;
  // any other value by readTime itself.
  bool loadTime(Time* t) {
    uint64_t sec = 0, nsec = 0;
    if (timeHeader(kFixExt4, -1)) {
      if (!left(4)) return false;
      sec = bigEndian(4);
    } else if (timeHeader(kFixExt8, -1)) {
      if (!left(8)) return false;
      uint64_t v = bigEndian(8);
      sec = v & static_cast<uint64_t>(kTime64MaxSeconds);
      nsec = v >> 34;
    } else if (timeHeader(kExt8, 12)) {
      if (!left(12)) return false;
      nsec = bigEndian(4);
      sec = bigEndian(8);
    } else {
      Reader r(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      if (!readTime(r, t).ok()) return false;
      p_ += r.pos();
      return true;
    }
    *t = Time::Unix(static_cast<int64_t>(sec), static_cast<int64_t>(nsec));
    return true;
  }
  bool step(uint64_t n) {
    if (!left(n)) return false;
    p_ += n;
    return true;
  }

  const std::string_view in_;
  const char* p_;
  const char* const end_;
};

// LoadMessageOf for a record the writer's layout does not match: the
// general reader's path, with the record's own topic read past, not built
// (the message gets `topic` instead).
Result<Message> loadGeneral(std::string_view record, const TopicPtr& topic) {
  Message m;
  Reader r(record);
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  ChecksumSeen seen;
  Error err = readRecord(r, c, kMessageFields, kPositionalMessageFields,
                         [&](size_t i) { return i == 1 ? skipValue(r) : readMessageField(r, m, seen, i); });
  if (err = finishRecord(r, seen, err); !err.ok()) return err;
  m.Topic = topic;
  return m;
}

}  // namespace

Result<Message> LoadMessage(std::string_view record) {
  WrittenLayout::Parsed p;
  if (WrittenLayout(record).Parse(&p, true)) {
    Message m;
    m.ID = p.id;
    if (p.has_topic)
      m.Topic = std::make_shared<Topic>(std::string(p.topic_name), p.topic_sequence, p.topic_created);
    if (!p.nil) m.Payload = std::make_shared<const std::string>(p.payload);
    m.Created = p.created;
    m.Headers = std::move(p.headers);
    m.IdempotencyKey.assign(p.idempotency_key);
    return m;
  }
  Reader r(record);
  Message m;
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  ChecksumSeen seen;
  Error err = readRecord(r, c, kMessageFields, kPositionalMessageFields,
                         [&](size_t i) { return readMessageField(r, m, seen, i); });
  if (err = finishRecord(r, seen, err); !err.ok()) return err;
  return m;
}

bool ParsePlainRecord(std::string_view record, PlainRecord* out) {
  WrittenLayout::Parsed p;
  if (!WrittenLayout(record).Parse(&p, true) || !p.has_topic || p.nil || p.headers ||
      !p.idempotency_key.empty()) {
    return false;
  }
  out->id = p.id;
  out->payload = p.payload;
  out->created = p.created;
  out->topic_name = p.topic_name;
  out->topic_sequence = p.topic_sequence;
  out->topic_created = p.topic_created;
  return true;
}

Result<Message> LoadMessageOf(std::string_view record, const TopicPtr& topic) {
  Message m;
  if (WrittenLayout(record).Load(topic, &m)) return m;
  return loadGeneral(record, topic);
}

Error LoadRecordView(std::string_view record, RecordView* out) {
  WrittenLayout::Parsed p;
  MessageView& v = out->view;
  if (WrittenLayout(record).Parse(&p)) {
    out->headers = std::move(p.headers);
    v.ID = p.id;
    v.Payload = p.payload;
    v.HasPayload = !p.nil;
    v.Created = p.created;
    // A key the record holds as written is viewed there.
    if (p.key_is_general) {
      out->idempotency_key = std::move(p.general_key);
      v.IdempotencyKey = out->idempotency_key;
    } else {
      v.IdempotencyKey = p.idempotency_key;
    }
  } else {
    Result<Message> m = loadGeneral(record, nullptr);
    if (!m) return m.error();
    out->general_payload = std::move(m->Payload);
    out->headers = std::move(m->Headers);
    out->idempotency_key = std::move(m->IdempotencyKey);
    v.ID = m->ID;
    v.Payload = out->general_payload ? std::string_view(*out->general_payload) : std::string_view();
    v.HasPayload = out->general_payload != nullptr;
    v.Created = m->Created;
    v.IdempotencyKey = out->idempotency_key;
  }
  v.Headers = out->headers && !out->headers->empty() ? out->headers.get() : nullptr;
  return Error();
}

Error LoadMessageInto(std::string_view record, const TopicPtr& topic, PayloadBlock& payloads, Message* out) {
  if (WrittenLayout(record).Load(topic, out, &payloads)) return Error();
  Result<Message> m = loadGeneral(record, topic);
  if (!m) return m.error();
  *out = std::move(*m);
  return Error();
}

namespace {

// `finish`: judge the end of the record as LoadMessage does; without it,
// only what the decoding itself meets counts (a prefix of a record may end
// in any bytes).
Error checkRecord(std::string_view record, int64_t* id, bool finish, int64_t no_id = 0) {
  Reader r(record);
  *id = no_id;  // a record without an ID field loads as message 0
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  ChecksumSeen seen;
  Error err = readRecord(r, c, kMessageFields, kPositionalMessageFields,
                         [&](size_t i) { return checkMessageField(r, id, seen, i); });
  return finish ? finishRecord(r, seen, err) : err;
}

}  // namespace

Error CheckStoredRecord(std::string_view record, int64_t* id) { return checkRecord(record, id, true); }

bool IsStoredRecordPrefix(std::string_view data) {
  int64_t id = 0;
  Error err = checkRecord(data, &id, false);
  return err == errEOF() || err == errUnexpectedEOF();
}

bool IsStoredRecordPrefixOf(std::string_view data, int64_t id) {
  // IDs are at least 1, so this value is never a decoded one: it stays when
  // the prefix ends before the ID field.
  constexpr int64_t kNotReached = std::numeric_limits<int64_t>::min();
  int64_t got = kNotReached;
  Error err = checkRecord(data, &got, false, kNotReached);
  return (err == errEOF() || err == errUnexpectedEOF()) && (got == kNotReached || got == id);
}

bool IsStoredRecordOf(std::string_view data, int64_t id) {
  int64_t got = 0;
  return CheckStoredRecord(data, &got).ok() && got == id;
}

}  // namespace vantor
