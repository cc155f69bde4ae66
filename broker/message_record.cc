// Writer and reader of the stored message record; the format is described
// in doc/format.md.
#include "broker/message_record.h"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "vantor/record.h"

namespace vantor {
namespace {

using namespace record;  // NOLINT(google-build-using-namespace): the format's constants

constexpr std::string_view kKeyID = "ID";
constexpr std::string_view kKeyTopic = "Topic";
constexpr std::string_view kKeyPayload = "Payload";
constexpr std::string_view kKeyCreated = "Created";
constexpr std::string_view kKeyName = "Name";
constexpr std::string_view kKeySequence = "Sequence";

// Field names in positional (array form) order.
constexpr std::array<std::string_view, 4> kMessageFields = {kKeyID, kKeyTopic, kKeyPayload, kKeyCreated};
constexpr std::array<std::string_view, 3> kTopicFields = {kKeyName, kKeySequence, kKeyCreated};

// ---- Writing ------------------------------------------------------------
//
// Bytes() sizes the record first and then writes through a cursor into a
// buffer of exactly that size.

void putByte(char*& p, uint8_t b) { *p++ = static_cast<char>(b); }

void putBigEndian(char*& p, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) *p++ = static_cast<char>(v >> shift);
}

void putRaw(char*& p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
}

void putKey(char*& p, std::string_view key) {
  putByte(p, static_cast<uint8_t>(kFixStr | key.size()));  // every key is shorter than 32 bytes
  putRaw(p, key);
}

void putInt64(char*& p, int64_t v) {
  putByte(p, kInt64);
  putBigEndian(p, static_cast<uint64_t>(v), 8);
}

size_t strHeaderSize(size_t n) { return n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }
size_t binHeaderSize(size_t n) { return n < 256 ? 2 : n < 65536 ? 3 : 5; }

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
      putBigEndian(p, n << 34 | s, 8);
      return;
    case TimeForm::k96:
      putByte(p, kExt8);
      putByte(p, 12);
      putByte(p, static_cast<uint8_t>(kTimeExtType));
      putBigEndian(p, n, 4);
      putBigEndian(p, s, 8);
      return;
  }
}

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
  explicit Reader(std::string_view in) : in_(in) {}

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
// calling readField(i) for the value of field i of `fields` (keyed or
// positional) and skipping values under unknown keys. nil leaves the record
// unset.
template <size_t N, class ReadField>
Error readRecord(Reader& r, uint8_t c, const std::array<std::string_view, N>& fields, ReadField readField) {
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
    if (count != N) return Error::New("msgpack: number of fields in array-encoded struct has changed");
    for (size_t i = 0; i < N; ++i) {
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
  return readRecord(r, c, kTopicFields, [&](size_t i) { return readTopicField(r, t, i); });
}

Error readMessageField(Reader& r, Message& m, size_t i) {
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
    default:
      return readTime(r, &m.Created);
  }
}

// The check-only readers: the same reads as the ones above, so the same
// errors, but nothing is built.
Error checkTopic(Reader& r) {
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  return readRecord(r, c, kTopicFields, [&](size_t i) {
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

Error checkMessageField(Reader& r, int64_t* id, size_t i) {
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
    default: {
      Time t;
      return readTime(r, &t);
    }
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
  explicit WrittenLayout(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool Load(const TopicPtr& topic, Message* out) {
    if (!byte(kMessageMap) || !key(kKeyID) || !byte(kInt64) || !left(8)) return false;
    auto id = static_cast<int64_t>(bigEndian(8));
    if (!key(kKeyTopic) || !left(1)) return false;
    if (!byte(kNil) && !skipTopic()) return false;
    if (!key(kKeyPayload) || !left(1)) return false;
    bool nil = false;
    std::string_view payload;
    auto c = static_cast<uint8_t>(*p_++);
    int width = c == kBin8 ? 1 : c == kBin16 ? 2 : c == kBin32 ? 4 : 0;
    if (c == kNil) {
      nil = true;
    } else if (width == 0 || !left(width)) {
      return false;
    } else {
      uint64_t n = bigEndian(width);
      if (!left(n)) return false;
      payload = std::string_view(p_, static_cast<size_t>(n));
      p_ += n;
    }
    Time created;
    if (!key(kKeyCreated) || !loadTime(&created)) return false;
    out->ID = id;
    out->Topic = topic;
    if (nil) {
      out->Payload.reset();
    } else {
      out->Payload = std::make_shared<const std::string>(payload);
    }
    out->Created = created;
    return true;
  }

 private:
  bool left(uint64_t n) const { return static_cast<uint64_t>(end_ - p_) >= n; }
  // Takes the byte `b` when it comes next.
  bool byte(uint8_t b) {
    if (!left(1) || static_cast<uint8_t>(*p_) != b) return false;
    ++p_;
    return true;
  }
  // Takes the key `k` as the writer puts it (putKey) when it comes next.
  bool key(std::string_view k) {
    if (!left(1 + k.size()) || static_cast<uint8_t>(*p_) != (kFixStr | k.size()) ||
        std::memcmp(p_ + 1, k.data(), k.size()) != 0) {
      return false;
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
  uint64_t bigEndian(int bytes) {
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x = x << 8 | static_cast<uint8_t>(p_[i]);
    p_ += bytes;
    return x;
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
      return readTime(r, t).ok();
    }
    *t = Time::Unix(static_cast<int64_t>(sec), static_cast<int64_t>(nsec));
    return true;
  }
  bool step(uint64_t n) {
    if (!left(n)) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

Result<std::string> Message::Bytes() const {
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

  std::string out(size, '\0');
  char* p = out.data();
  putByte(p, kMessageMap);
  putKey(p, kKeyID);
  putInt64(p, ID);
  putKey(p, kKeyTopic);
  if (Topic != nullptr) {
    putByte(p, kTopicMap);
    putKey(p, kKeyName);
    putStr(p, Topic->Name);
    putKey(p, kKeySequence);
    putInt64(p, Topic->Sequence.load(std::memory_order_relaxed));
    putKey(p, kKeyCreated);
    putTime(p, Topic->Created);
  } else {
    putByte(p, kNil);
  }
  putKey(p, kKeyPayload);
  if (Payload != nullptr) {
    putBin(p, *Payload);
  } else {
    putByte(p, kNil);
  }
  putKey(p, kKeyCreated);
  putTime(p, Created);
  assert(p == out.data() + out.size());
  return out;
}

Result<Message> LoadMessage(std::string_view record) {
  Reader r(record);
  Message m;
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  Error err = readRecord(r, c, kMessageFields, [&](size_t i) { return readMessageField(r, m, i); });
  if (!err.ok()) return err;
  return m;
}

Result<Message> LoadMessageOf(std::string_view record, const TopicPtr& topic) {
  Message m;
  if (WrittenLayout(record).Load(topic, &m)) return m;
  Reader r(record);
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  // The record's own topic is read past, not built: the message gets
  // `topic` instead.
  Error err = readRecord(r, c, kMessageFields,
                         [&](size_t i) { return i == 1 ? skipValue(r) : readMessageField(r, m, i); });
  if (!err.ok()) return err;
  m.Topic = topic;
  return m;
}

Error CheckStoredRecord(std::string_view record, int64_t* id) {
  Reader r(record);
  *id = 0;  // a record without an ID field loads as message 0
  uint8_t c = 0;
  if (Error err = r.Code(&c); !err.ok()) return err;
  return readRecord(r, c, kMessageFields, [&](size_t i) { return checkMessageField(r, id, i); });
}

bool IsStoredRecordPrefix(std::string_view data) {
  int64_t id = 0;
  Error err = CheckStoredRecord(data, &id);
  return err == errEOF() || err == errUnexpectedEOF();
}

bool IsStoredRecordOf(std::string_view data, int64_t id) {
  int64_t got = 0;
  return CheckStoredRecord(data, &got).ok() && got == id;
}

}  // namespace vantor
