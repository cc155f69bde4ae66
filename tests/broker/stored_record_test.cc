// The stored message record: exact bytes written, every form read, every
// error, the memory bound, and msgpack-cxx as an independent oracle in both
// directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <msgpack.hpp>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "broker/message_record.h"
#include "tests/support/msgpack_oracle.h"
#include "vantor/record.h"

// Allocation tracking for the memory-bound tests: while `gTracking` is set,
// the largest single allocation is recorded.
namespace {
// Tests build messages, encode them, and compare the bytes with hex written by hand or with
// records packed by msgpack-cxx; the reverse tests decode such records and compare plain-value
// copies of the fields. Small helpers turn hex into bytes and messages into comparable values, and
// the tests share them. The replaced global allocation functions let a test measure one decode: it
// zeroes the largest size, sets the flag, decodes, and clears the flag before checking anything.
// Random messages come from generators with fixed seeds.
std::atomic<bool> gTracking{false};
// Only grows while tracking is on, so a test has to store 0 here before it sets the flag;
// otherwise it would judge its decode by an allocation of an earlier one.
std::atomic<size_t> gLargest{0};
}  // namespace

// Not inlined, so that the compiler does not pair a visible malloc with a
// visible free across new and delete expressions and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Relaxed order is enough because the tests set the flag, decode and read the result on one
  // thread, where program order already holds.
  if (gTracking.load(std::memory_order_relaxed)) {
    size_t seen = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends either when n is stored or when another
    // thread has stored something at least as large. With 100 recorded and n = 300 it stores 300;
    // if another thread put 500 there first, `seen` becomes 500 and the loop stops.
    while (n > seen && !gLargest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which the next line would take for exhausted memory, while operator
  // new has to return a real pointer for a size of zero. Hence at least one byte is asked for.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Memory from the operator new above comes from malloc, so it has to go back through free. Both
// this form and the sized one below are replaced, as the compiler may call either.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vantor {
namespace {

// Bytes from hex pairs; blanks are ignored.
std::string H(std::string_view hex) {
  std::string out;
  // -1 means that no first digit is waiting. For "d7" the d sets hi to 13, and the 7 then pushes
  // 13 << 4 | 7 = 0xd7 and resets it. Blanks may stand anywhere or be left out, and a last digit
  // without a partner adds no byte.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Accepts 0-9 and lower-case a-f only: 'a' gives 10, but 'A' would give -22 and spoil the
    // byte, so hex strings in the tests have to be lower case.
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The inverse of H, with one blank between pairs. Comparing two Hex strings instead of the raw
// bytes makes a failed expectation readable, and the ID test compares its output directly with a
// literal written in this layout.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The element type has to be unsigned: where char is signed, 0xd7 would be negative and c >> 4
  // would index before the start of `digits`.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A key as a fixstr.
std::string K(std::string_view key) {
  // A fixstr keeps its length in the low five bits, so a key may have at most 31 bytes: "ID" gives
  // a2. A key of 32 bytes would give 0xa0 | 0x20 = 0xa0, the header of an empty string.
  return std::string(1, static_cast<char>(0xa0 | key.size())) + std::string(key);
}

// The 9-byte integer form.
std::string I64(int64_t v) {
  // Writes code d3 and then eight bytes, highest first, whatever the value. The shift is done on
  // the unsigned value, so -2 comes out as seven bytes ff and one fe.
  std::string out = H("d3");
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> shift));
  return out;
}

// A message's fields as plain values, for comparisons and readable failures.
struct View {
  // The defaults describe a message with nothing set, which is what a nil record or an empty map
  // has to decode to. Test cases therefore state only the fields they care about.
  int64_t id = 0;
  // Kept apart from the name, so that a message without a topic differs from one whose topic has
  // an empty name, sequence 0 and an unset time.
  bool has_topic = false;
  std::string name;
  int64_t seq = 0;
  Time topic_created;
  // Optional, because a nil payload and an empty one are different messages and have to compare
  // unequal.
  std::optional<std::string> payload;
  Time created;
  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Time& t) {
  return os << t.Seconds() << "s+" << t.Nanos() << "ns";
}

// Prints sizes in place of names and payloads, which in the random tests are arbitrary bytes and
// can run to 65536 of them.
std::ostream& operator<<(std::ostream& os, const View& v) {
  os << "{id=" << v.id;
  if (v.has_topic) {
    os << " topic={" << v.name.size() << " bytes name, seq=" << v.seq << ", created=" << v.topic_created
       << "}";
  } else {
    os << " no topic";
  }
  if (v.payload) {
    os << " payload=" << v.payload->size() << " bytes";
  } else {
    os << " no payload";
  }
  return os << " created=" << v.created << "}";
}

// Copies the topic's fields by value, the sequence through an atomic load, so two messages compare
// equal when their topics hold the same values, even if they point to different Topic objects.
// Tests that care about the identity of the topic compare the pointers themselves.
View ViewOf(const Message& m) {
  View v;
  v.id = m.ID;
  if (m.Topic) {
    v.has_topic = true;
    v.name = m.Topic->Name;
    v.seq = m.Topic->Sequence.load();
    v.topic_created = m.Topic->Created;
  }
  if (m.Payload) v.payload = *m.Payload;
  v.created = m.Created;
  return v;
}

View Id(int64_t id) {
  View v;
  v.id = id;
  return v;
}

// A payload of nullopt leaves the pointer null, which is stored as nil (c0); an empty string makes
// a pointer to an empty string, stored as c4 00.
Message Make(int64_t id, TopicPtr topic, std::optional<std::string> payload, Time created) {
  Message m;
  m.ID = id;
  m.Topic = std::move(topic);
  if (payload) m.Payload = std::make_shared<const std::string>(*payload);
  m.Created = created;
  return m;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure it
// returns an empty string, and the caller's comparison then goes on with that.
std::string Encode(const Message& m) {
  Result<std::string> r = m.Bytes();
  EXPECT_TRUE(r.has_value()) << r.err().Text();
  return r.value_or("");
}

// On failure it reports the record's bytes and returns a default View, so a failed result is not
// dereferenced. A test whose expected View is the default one still fails, through the EXPECT.
View Decode(std::string_view record) {
  Result<Message> r = LoadMessage(record);
  EXPECT_TRUE(r.has_value()) << Hex(record) << ": " << r.err().Text();
  return r ? ViewOf(*r) : View{};
}

// 84 opens a map of four pairs: ID, Topic, Payload, Created. Topic is a map of three (83), the
// payload is a bin of 12 bytes (c4 0c), and both times use the 8-byte form (d7 ff). In that form
// the nanoseconds sit above 34 bits of seconds: 123456789 << 2 = 0x1d6f3454 fills the upper four
// bytes, and 0x62590080 = 1650000000 the lower four.
const std::string kWorkedExample =
    H("84 a2 49 44 d3 00 00 00 00 00 00 00 01 a5 54 6f 70 69 63 83 a4 4e 61 6d 65 a3 66 6f 6f"
      " a8 53 65 71 75 65 6e 63 65 d3 00 00 00 00 00 00 00 01 a7 43 72 65 61 74 65 64"
      " d7 ff 1d 6f 34 54 62 59 00 80 a7 50 61 79 6c 6f 61 64"
      " c4 0c 48 65 6c 6c 6f 20 57 6f 72 6c 64 21 a7 43 72 65 61 74 65 64 d7 ff eb 79 a2 c4 62 59 00 80");

Message WorkedExampleMessage() {
  auto topic = std::make_shared<Topic>("foo", 1, Time::Unix(1650000000, 123456789));
  return Make(1, topic, "Hello World!", Time::Unix(1650000000, 987654321));
}

TEST(StoredRecordTest, WorkedExampleEncodesToItsExactBytes) {
  // Checks the constant before anything is compared with it, so a digit lost or added in the hex
  // shows up here and not as an encoder failure. 65 bytes run up to the end of Topic, 22 are the
  // Payload pair and 18 the Created pair.
  ASSERT_EQ(kWorkedExample.size(), 105u);
  EXPECT_EQ(Hex(Encode(WorkedExampleMessage())), Hex(kWorkedExample));
}

TEST(StoredRecordTest, WorkedExampleDecodesWithATopicRecordOfItsOwn) {
  Message original = WorkedExampleMessage();
  Result<Message> m = LoadMessage(kWorkedExample);
  ASSERT_TRUE(m.has_value()) << m.err().Text();
  EXPECT_EQ(ViewOf(*m), ViewOf(original));
  ASSERT_NE(m->Topic, nullptr);
  EXPECT_NE(m->Topic, original.Topic);
  // A count of one means that nothing else holds the decoded topic: the decoder made a new record
  // for this message and kept no reference to it.
  EXPECT_EQ(m->Topic.use_count(), 1);
}

// Each time is written in the form its seconds and nanoseconds call for, for
// the message and for its topic, and reads back as the same instant.
TEST(StoredRecordTest, TimesTakeTheirFormAndReadBack) {
  struct Case {
    int64_t s;
    int64_t n;
    const char* hex;
  };
  // The rows sit on the borders between the forms. Seconds below 2^32 without nanoseconds take 4
  // bytes; seconds from 0 to 2^34 - 1 take 8; all others, negative ones included, take 12. For
  // 17179869183 s and 999999999 ns the upper word is 999999999 << 2 with the top two bits of the
  // seconds in its low end: 0xee6b27fc | 3 = ee 6b 27 ff.
  const Case cases[] = {
      {1650000000, 0, "d6 ff 62 59 00 80"},
      {4294967295, 0, "d6 ff ff ff ff ff"},
      {4294967296, 0, "d7 ff 00 00 00 01 00 00 00 00"},
      {17179869183, 999999999, "d7 ff ee 6b 27 ff ff ff ff ff"},
      {17179869184, 0, "c7 0c ff 00 00 00 00 00 00 00 04 00 00 00 00"},
      {-1, 500000000, "c7 0c ff 1d cd 65 00 ff ff ff ff ff ff ff ff"},
      {Time::kUnsetSeconds, 0, "c7 0c ff 00 00 00 00 ff ff ff f1 88 6e 09 00"},
      {0, 0, "d6 ff 00 00 00 00"},
      {0, 1, "d7 ff 00 00 00 04 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s << "s+" << c.n << "ns");
    Time t = Time::Unix(c.s, c.n);
    // The record is put together by hand, with the same time once in the topic and once in the
    // message, so both places are checked for the exact bytes and then decoded from them.
    std::string expected = H("84") + K("ID") + I64(0) + K("Topic") + H("83") + K("Name") + H("a0") +
                           K("Sequence") + I64(0) + K("Created") + H(c.hex) + K("Payload") + H("c0") +
                           K("Created") + H(c.hex);
    std::string got = Encode(Make(0, std::make_shared<Topic>("", 0, t), std::nullopt, t));
    EXPECT_EQ(Hex(got), Hex(expected));
    View v = Decode(expected);
    EXPECT_EQ(v.created, t);
    EXPECT_EQ(v.topic_created, t);
  }
}

TEST(StoredRecordTest, UnsetMessageWritesEveryFieldAnyway) {
  // An unset time is not written as nil: its seconds are negative and so need the 12-byte form.
  // The topic and the payload, which are pointers, do become nil, and the map still has its four
  // keys.
  EXPECT_EQ(Hex(Encode(Message{})),
            Hex(H("84") + K("ID") + H("d3 00 00 00 00 00 00 00 00") + K("Topic") + H("c0") + K("Payload") +
                H("c0") + K("Created") + H("c7 0c ff 00 00 00 00 ff ff ff f1 88 6e 09 00")));
}

TEST(StoredRecordTest, IdsAreAlwaysNineBytes) {
  struct Case {
    int64_t id;
    const char* hex;
  };
  const Case cases[] = {
      {0, "d3 00 00 00 00 00 00 00 00"},         {-1, "d3 ff ff ff ff ff ff ff ff"},
      {1, "d3 00 00 00 00 00 00 00 01"},         {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
      {INT64_MAX, "d3 7f ff ff ff ff ff ff ff"},
  };
  for (const Case& c : cases) {
    std::string got = Encode(Make(c.id, nullptr, std::nullopt, Time()));
    // The ID's value starts at offset 4, after the map header (1 byte) and the key a2 49 44 (3
    // bytes), and takes nine bytes: d3 and eight of value.
    EXPECT_EQ(Hex(got.substr(4, 9)), c.hex) << c.id;
    EXPECT_EQ(Decode(got).id, c.id);
  }
}

// Names take the shortest str header and payloads the shortest bin header;
// both read back whole.
TEST(StoredRecordTest, StringAndBinaryHeadersAreTheShortest) {
  struct Case {
    bool payload;  // else the topic name
    size_t length;
    const char* header;
  };
  // Lengths on both sides of each header change: str goes from one byte (up to 31) to d9, da and
  // db after 31, 255 and 65535. bin has no one-byte form, so even an empty payload takes c4 00.
  const Case cases[] = {
      {false, 0, "a0"},
      {false, 31, "bf"},
      {false, 32, "d9 20"},
      {false, 255, "d9 ff"},
      {false, 256, "da 01 00"},
      {false, 65535, "da ff ff"},
      {false, 65536, "db 00 01 00 00"},
      {true, 0, "c4 00"},
      {true, 255, "c4 ff"},
      {true, 256, "c5 01 00"},
      {true, 65535, "c5 ff ff"},
      {true, 65536, "c6 00 01 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.payload ? "payload of " : "name of ") << c.length);
    std::string body(c.length, 'x');
    // 7 and 256 have no common factor, so the pattern runs through all 256 byte values before it
    // repeats. Bytes that are not text, or a body read from the wrong offset, would show.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    Message m = c.payload ? Make(3, nullptr, body, Time::Unix(5, 0))
                          : Make(3, std::make_shared<Topic>(body, 2, Time::Unix(5, 0)), std::nullopt, Time());
    std::string got = Encode(m);
    // The header follows the key "Payload" or "Name".
    std::string key = c.payload ? K("Payload") : K("Name");
    // The first match is the key itself, since the key stands before the body that could contain
    // the same bytes.
    size_t at = got.find(key);
    ASSERT_NE(at, std::string::npos);
    std::string header = H(c.header);
    EXPECT_EQ(Hex(got.substr(at + key.size(), header.size())), Hex(header));
    EXPECT_EQ(got.substr(at + key.size() + header.size(), c.length), body);
    EXPECT_EQ(Decode(got), ViewOf(m));
  }
}

TEST(StoredRecordTest, NoPayloadAndEmptyPayloadStayApart) {
  std::string none = Encode(Make(1, nullptr, std::nullopt, Time()));
  std::string empty = Encode(Make(1, nullptr, "", Time()));
  EXPECT_NE(none.find(K("Payload") + H("c0")), std::string::npos);
  EXPECT_NE(empty.find(K("Payload") + H("c4 00")), std::string::npos);
  Result<Message> a = LoadMessage(none);
  Result<Message> b = LoadMessage(empty);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Payload, nullptr);
  ASSERT_NE(b->Payload, nullptr);
  EXPECT_EQ(*b->Payload, "");
}

// Forms a reader accepts beyond those the writer emits.
TEST(StoredRecordTest, ReaderAcceptsEveryValidForm) {
  // The epoch, which is a set time and differs from the default Time() that stands for an unset
  // one.
  const Time t0 = Time::Unix(0, 0);
  auto topic = [](std::string name, int64_t seq, Time created) {
    View v;
    v.has_topic = true;
    v.name = std::move(name);
    v.seq = seq;
    v.topic_created = created;
    return v;
  };
  View withTopic = topic("foo", 7, Time());
  View emptyTopic = topic("", 0, Time());
  struct Case {
    const char* name;
    std::string record;
    View want;
  };
  // The value is a map of two: "a" holds an array of 1, an array of two bools and an extension of
  // two bytes; "b" holds a map whose empty key has an 8-byte float. A skip that miscounts any
  // level would take an inner value for the record's next key, and the ID would come out wrong.
  const std::string unknownNested =
      K("extra") + H("82 a1 61 93 01 92 c3 c2 c7 02 05 aa bb a1 62 81 a0 cb") + std::string(8, '\0');
  // Some expected values need working out. The 8-byte time of all ones holds 1073741823 ns and
  // 17179869183 s; a whole second carries over, giving 17179869184 s and 73741823 ns. The 12-byte
  // one holds 4294967295 ns and 0 s, giving 4 s and 294967295 ns. An unsigned ID of 2^64 - 2 reads
  // as -2. When Topic is repeated, the second map sets Sequence and leaves the Name that the first
  // one gave.
  const Case cases[] = {
      {"nil record", H("c0"), View{}},
      {"empty map", H("80"), View{}},
      {"empty array", H("90"), View{}},
      {"empty array 32", H("dd 00 00 00 00"), View{}},
      {"array form", H("94 01 c0 c4 00 d6 ff 00 00 00 00"), View{1, false, "", 0, Time(), "", t0}},
      {"lower-case keys are unknown",
       H("84") + K("id") + H("01") + K("topic") + H("c0") + K("payload") + H("c4 00") + K("created") +
           H("c0"),
       View{}},
      {"unknown key with a nested map", H("82") + K("ID") + H("05") + unknownNested, Id(5)},
      {"unknown key first", H("82") + unknownNested + K("ID") + H("05"), Id(5)},
      {"unknown values of every kind",
       H("8f") + K("a") + H("ca 00 00 00 00") + K("b") + H("cb 00 00 00 00 00 00 00 00") + K("c") +
           H("d4 01 00") + K("d") + H("d5 01 00 00") + K("e") + H("d8 01") + std::string(16, 'z') + K("f") +
           H("c8 00 01 02 00") + K("g") + H("c9 00 00 00 01 02 00") + K("h") + H("dc 00 01 de 00 01 a0 c0") +
           K("i") + H("df 00 00 00 01 d9 01 41 db 00 00 00 01 41") + K("j") +
           H("92 c5 00 01 00 c6 00 00 00 01 00") + K("k") + H("da 00 01 41") + K("l") +
           H("92 cf 00 00 00 00 00 00 00 00 ce 00 00 00 00") + K("m") +
           H("93 d1 00 00 d2 00 00 00 00 d3 00 00 00 00 00 00 00 00") + K("n") +
           H("94 c4 01 00 cd 00 00 d0 00 cc 00") + K("ID") + H("09"),
       Id(9)},
      {"ID as positive fixint", H("81") + K("ID") + H("05"), Id(5)},
      {"ID as uint 16", H("81") + K("ID") + H("cd 00 05"), Id(5)},
      {"ID as uint 8", H("81") + K("ID") + H("cc ff"), Id(255)},
      {"ID as uint 32", H("81") + K("ID") + H("ce ff ff ff ff"), Id(4294967295)},
      {"ID as uint 64 wraps", H("81") + K("ID") + H("cf ff ff ff ff ff ff ff fe"), Id(-2)},
      {"ID as negative fixint", H("81") + K("ID") + H("e0"), Id(-32)},
      {"ID as int 8", H("81") + K("ID") + H("d0 80"), Id(-128)},
      {"ID as int 16", H("81") + K("ID") + H("d1 80 00"), Id(-32768)},
      {"ID as int 32", H("81") + K("ID") + H("d2 80 00 00 00"), Id(INT32_MIN)},
      {"ID as nil", H("81") + K("ID") + H("c0"), View{}},
      {"key as bin 8", H("81 c4 02 49 44 05"), Id(5)},
      {"key as bin 16", H("81 c5 00 02 49 44 05"), Id(5)},
      {"key as bin 32", H("81 c6 00 00 00 02 49 44 05"), Id(5)},
      {"key as str 8", H("81 d9 02 49 44 05"), Id(5)},
      {"key as str 16", H("81 da 00 02 49 44 05"), Id(5)},
      {"key as str 32", H("81 db 00 00 00 02 49 44 05"), Id(5)},
      {"nil key is the empty key and skipped", H("82 c0 05") + K("ID") + H("06"), Id(6)},
      {"map 16", H("de 00 01") + K("ID") + H("05"), Id(5)},
      {"map 32", H("df 00 00 00 01") + K("ID") + H("05"), Id(5)},
      {"array 16", H("dc 00 04 05 c0 c0 c0"), Id(5)},
      {"repeated key: last wins", H("82") + K("ID") + H("01") + K("ID") + H("02"), Id(2)},
      {"repeated Topic fills one record",
       H("82") + K("Topic") + H("81") + K("Name") + H("a3 66 6f 6f") + K("Topic") + H("81") + K("Sequence") +
           H("07"),
       withTopic},
      {"Topic nil after a topic",
       H("82") + K("Topic") + H("81") + K("Name") + H("a1 41") + K("Topic") + H("c0"), View{}},
      {"Topic as empty map", H("81") + K("Topic") + H("80"), emptyTopic},
      {"Topic as empty array", H("81") + K("Topic") + H("90"), emptyTopic},
      {"Topic in array form", H("81") + K("Topic") + H("93 a3 66 6f 6f 07 c0"), withTopic},
      {"Topic fields nil",
       H("81") + K("Topic") + H("83") + K("Name") + H("c0") + K("Sequence") + H("c0") + K("Created") +
           H("c0"),
       emptyTopic},
      {"Name as bin",
       H("81") + K("Topic") + H("82") + K("Name") + H("c4 03 66 6f 6f") + K("Sequence") + H("07"), withTopic},
      {"Payload as str", H("81") + K("Payload") + H("a2 68 69"), View{0, false, "", 0, Time(), "hi", Time()}},
      {"Payload as empty str", H("81") + K("Payload") + H("a0"), View{0, false, "", 0, Time(), "", Time()}},
      {"Created nil", H("81") + K("Created") + H("c0"), View{}},
      {"time 4 in ext 8", H("81") + K("Created") + H("c7 04 ff 00 00 00 0a"),
       View{0, false, "", 0, Time(), {}, Time::Unix(10, 0)}},
      {"time 8 in ext 16", H("81") + K("Created") + H("c8 00 08 ff 00 00 00 00 00 00 00 0a"),
       View{0, false, "", 0, Time(), {}, Time::Unix(10, 0)}},
      {"time 12 in ext 32",
       H("81") + K("Created") + H("c9 00 00 00 0c ff 00 00 00 00 00 00 00 00 00 00 00 0a"),
       View{0, false, "", 0, Time(), {}, Time::Unix(10, 0)}},
      {"8-byte nanoseconds carry", H("81") + K("Created") + H("d7 ff ff ff ff ff ff ff ff ff"),
       View{0, false, "", 0, Time(), {}, Time::Unix(17179869184, 73741823)}},
      {"12-byte nanoseconds carry",
       H("81") + K("Created") + H("c7 0c ff ff ff ff ff 00 00 00 00 00 00 00 00"),
       View{0, false, "", 0, Time(), {}, Time::Unix(4, 294967295)}},
      {"trailing bytes ignored", kWorkedExample + H("c1 c1 ff 00"), ViewOf(WorkedExampleMessage())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.record), c.want) << c.name;
    // The check that builds nothing accepts the same records, with their ID.
    int64_t id = -1;
    // The ID starts at -1, a value no case expects, so a check that accepts a record but leaves
    // the ID alone is noticed. Records without an ID have to report 0.
    Error err = CheckStoredRecord(c.record, &id);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_EQ(id, c.want.id) << c.name;
  }
}

TEST(StoredRecordTest, MalformedRecordsFailWithTheirError) {
  struct Case {
    const char* name;
    std::string record;
    const char* error;
  };
  // A map of one pair, cut off after its key; each case that uses it adds the time value, good up
  // to the point it tests.
  const std::string created = H("81") + K("Created");
  // The two end-of-input errors differ by where the input stops. If no byte of the next piece is
  // there, it is "EOF"; if the piece has begun, it is "unexpected EOF". So d3 with nothing after
  // it gives "EOF" and d3 00 00 00 gives "unexpected EOF". A payload that claims 4 GiB follows the
  // same rule: "EOF" with no body at all, "unexpected EOF" with two bytes of it.
  const Case cases[] = {
      {"empty entry", "", "EOF"},
      {"cut after the first byte", H("84"), "EOF"},
      {"cut inside the ID body", H("84") + K("ID") + H("d3 00 00 00"), "unexpected EOF"},
      {"cut before the ID body", H("84") + K("ID") + H("d3"), "EOF"},
      {"cut inside a key", H("84 a2 49"), "unexpected EOF"},
      {"cut before a key body", H("84 a2"), "EOF"},
      {"cut before map 16 count", H("de"), "EOF"},
      {"cut inside map 16 count", H("de 00"), "unexpected EOF"},
      {"cut before a value", H("81") + K("ID"), "EOF"},
      {"fewer pairs than counted", H("df ff ff ff ff") + K("ID") + H("01"), "EOF"},
      {"payload longer than the input", H("81") + K("Payload") + H("c6 ff ff ff ff 41 42"), "unexpected EOF"},
      {"payload body missing", H("81") + K("Payload") + H("c6 ff ff ff ff"), "EOF"},
      {"cut before ext length", created + H("c7"), "EOF"},
      {"cut inside ext 16 length", created + H("c8 00"), "unexpected EOF"},
      {"cut before ext type", created + H("c7 0c"), "EOF"},
      {"cut before fixext type", created + H("d6"), "EOF"},
      {"cut before time body", created + H("d7 ff"), "EOF"},
      {"cut inside time body", created + H("d7 ff 00 00"), "unexpected EOF"},
      {"cut inside a skipped value", H("81") + K("x") + H("dc 00 05 01"), "EOF"},
      {"cut inside a skipped float", H("81") + K("x") + H("cb 00"), "unexpected EOF"},
      {"record is a string", H("a1 41"), "msgpack: unexpected code=a1 decoding map length"},
      {"record is an int", H("01"), "msgpack: unexpected code=01 decoding map length"},
      {"topic is a string", H("81") + K("Topic") + H("a1 41"),
       "msgpack: unexpected code=a1 decoding map length"},
      {"array of 3 fields", H("93 01 c0 c0"),
       "msgpack: number of fields in array-encoded struct has changed"},
      {"array of 5 fields", H("95 01 c0 c0 c0 c0"),
       "msgpack: number of fields in array-encoded struct has changed"},
      {"topic array of 4 fields", H("81") + K("Topic") + H("94 c0 c0 c0 c0"),
       "msgpack: number of fields in array-encoded struct has changed"},
      {"key is a bool", H("81 c3 c0"), "msgpack: invalid code=c3 decoding string/bytes length"},
      {"key is an int", H("81 01 c0"), "msgpack: invalid code=01 decoding string/bytes length"},
      {"payload is an int", H("81") + K("Payload") + H("01"),
       "msgpack: invalid code=01 decoding string/bytes length"},
      {"name is an int 64", H("81") + K("Topic") + H("81") + K("Name") + I64(1),
       "msgpack: invalid code=d3 decoding string/bytes length"},
      {"ID is false", H("81") + K("ID") + H("c2"), "msgpack: invalid code=c2 decoding int64"},
      {"ID is a float", H("81") + K("ID") + H("ca 00 00 00 00"), "msgpack: invalid code=ca decoding int64"},
      {"sequence is a string", H("81") + K("Topic") + H("81") + K("Sequence") + H("a0"),
       "msgpack: invalid code=a0 decoding int64"},
      {"created is a string", created + H("a1 41"), "msgpack: invalid code=a1 decoding ext length"},
      {"created is an int", created + H("01"), "msgpack: invalid code=01 decoding ext length"},
      {"time of ext type 3", created + H("d6 03 00 00 00 00"), "msgpack: unexpected ext id=3, wanted -1"},
      {"time of ext type -128", created + H("d6 80 00 00 00 00"),
       "msgpack: unexpected ext id=-128, wanted -1"},
      {"time body of 5 bytes", created + H("c7 05 ff 00 00 00 00 00"),
       "msgpack: invalid ext len=5 decoding time"},
      {"time body of 1 byte", created + H("d4 ff 00"), "msgpack: invalid ext len=1 decoding time"},
      {"time body of 16 bytes", created + H("d8 ff") + std::string(16, '\0'),
       "msgpack: invalid ext len=16 decoding time"},
      {"c1 under an unknown key", H("81") + K("x") + H("c1"), "msgpack: unknown code c1"},
      {"c1 nested in a skipped array", H("81") + K("x") + H("92 01 91 c1"), "msgpack: unknown code c1"},
  };
  for (const Case& c : cases) {
    Result<Message> m = LoadMessage(c.record);
    // Reports and goes on, for two reasons: the remaining cases still run, and error() is not
    // asked of a result that holds a message.
    if (m.has_value()) {
      ADD_FAILURE() << c.name << ": decoded " << ViewOf(*m);
      continue;
    }
    EXPECT_EQ(m.error().Text(), c.error) << c.name;
    int64_t id = 0;
    // The check that builds no message has to fail with the same text as the decoder, so that it
    // does not matter to a caller which of them met the damage.
    EXPECT_EQ(CheckStoredRecord(c.record, &id).Text(), c.error) << c.name;
  }
}

// Hostile lengths and counts fail at the end of the input without a large
// reservation: a 4 GiB payload claimed in a few bytes costs next to nothing.
TEST(StoredRecordTest, CorruptLengthsFailWithoutLargeReservations) {
  struct Case {
    const char* name;
    std::string record;
  };
  // The claimed sizes sit in different places: values that are kept, a key, values that are
  // skipped, and the counts of maps and arrays. Each record has just a few bytes after the claim,
  // so a reader that reserves by the claim is told apart from one that reserves by what is there.
  const Case cases[] = {
      {"payload of 4 GiB", H("84") + K("ID") + H("01") + K("Payload") + H("c6 ff ff ff ff 48 65 6c 6c 6f")},
      {"name of 4 GiB", H("81") + K("Topic") + H("81") + K("Name") + H("db ff ff ff ff 41")},
      {"key of 4 GiB", H("81 db ff ff ff ff 41 42")},
      {"skipped bin of 4 GiB", H("81") + K("x") + H("c6 ff ff ff ff 00")},
      {"skipped ext of 4 GiB", H("81") + K("x") + H("c9 ff ff ff ff 01 00")},
      {"map of 4 G pairs", H("df ff ff ff ff") + K("ID") + H("01")},
      {"skipped array of 4 G values", H("81") + K("x") + H("dd ff ff ff ff 01 02")},
      {"skipped maps nested 4 G deep", H("81") + K("x") + H("df ff ff ff ff df ff ff ff ff df ff ff ff ff")},
  };
  for (const Case& c : cases) {
    // The order matters: the size is cleared first, tracking covers the decode alone, and it is
    // off again before the assertions, whose own messages allocate memory. The record was built
    // before, so it is not counted either.
    gLargest.store(0);
    gTracking.store(true);
    Result<Message> m = LoadMessage(c.record);
    gTracking.store(false);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(m.error().Text() == "EOF" || m.error().Text() == "unexpected EOF")
        << c.name << ": " << m.error().Text();
    EXPECT_LT(gLargest.load(), 4096u) << c.name;
  }
}

// A legitimate long payload is held in one buffer of its own size.
TEST(StoredRecordTest, LongPayloadReservesNoMoreThanItsInput) {
  std::string payload(3'000'000, 'p');
  std::string record = Encode(Make(1, nullptr, payload, Time()));
  gLargest.store(0);
  gTracking.store(true);
  Result<Message> m = LoadMessage(record);
  gTracking.store(false);
  ASSERT_TRUE(m.has_value()) << m.err().Text();
  EXPECT_EQ(*m->Payload, payload);
  // The record is 56 bytes longer than the payload: map header, keys, nine bytes of ID, nil topic,
  // five bytes of bin header and a 12-byte time with its header. A buffer grown by doubling would
  // overshoot this bound; one reserved at the payload's size stays under it.
  EXPECT_LE(gLargest.load(), record.size());
}

// Skipping costs no stack per level: a value nested a few million arrays deep
// under an unknown key is skipped, and a truncated one fails cleanly.
TEST(StoredRecordTest, DeeplyNestedUnknownValuesDoNotExhaustTheStack) {
  const size_t depth = 4'000'000;
  // Each 0x91 is an array of one whose element is the next array, so four million levels cost one
  // byte each. The innermost holds 1, and the ID after it can only be found if the skip closes all
  // the levels.
  std::string nested = H("82") + K("x") + std::string(depth, '\x91') + H("01") + K("ID") + H("07");
  EXPECT_EQ(Decode(nested).id, 7);
  std::string maps = H("81") + K("x");
  // 81 a0 is a map of one pair with an empty key, and its value is the next map. The last one has
  // no value, so after two million levels the input ends where a value should begin.
  for (size_t i = 0; i < depth / 2; ++i) maps += H("81 a0");
  Result<Message> cut = LoadMessage(maps);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "EOF");
}

// ---- msgpack-cxx as an independent oracle ---------------------------------

using vantor::testing::OraclePack;
using vantor::testing::ToTimespec;
using Packer = vantor::testing::OraclePacker;

// Writes valid records in forms other than the prescribed ones, chosen at
// random: map widths or the array form, keys as str or bin of any width,
// compact or nil integers, names and payloads as str or bin, time bodies in
// other extension headers, unknown keys with nested values, and decoy
// earlier values for repeated keys.
class AltPacker {
 public:
  explicit AltPacker(uint64_t seed) : rng_(seed) {}

  std::string Pack(const Message& m) {
    buf_.clear();
    // One record in four takes the array form. There the position names the field, so the order is
    // fixed and there is no room for unknown or repeated keys; those appear in the map form only.
    bool array = Chance(4);
    if (array) {
      ArrayHeader(4);
      Int(m.ID);
      Topic(m);
      Payload(m);
      TimeValue(m.Created);
    } else {
      Map([&] {
        std::vector<std::function<void()>> entries;
        entries.push_back([&] { Field("ID", [&] { Int(m.ID); }); });
        entries.push_back([&] { Field("Topic", [&] { Topic(m); }); });
        entries.push_back([&] { Field("Payload", [&] { Payload(m); }); });
        entries.push_back([&] { Field("Created", [&] { TimeValue(m.Created); }); });
        // Keys may come in any order, as the reader goes by name. The decoy and the real value of
        // one field stay together in one entry, so the shuffle cannot put the decoy last, where it
        // would win.
        std::shuffle(entries.begin(), entries.end(), rng_);
        int extra = static_cast<int>(rng_() % 3);
        for (int i = 0; i < extra; ++i) {
          // The position runs from 0 to the current size, so an unknown pair may land before the
          // first field, between two, or after the last.
          entries.insert(entries.begin() + static_cast<long>(rng_() % (entries.size() + 1)),
                         [&] { Unknown(); });
        }
        for (auto& e : entries) e();
      });
    }
    return std::string(buf_.data(), buf_.size());
  }

 private:
  // True about once in `oneIn` calls. Each call takes a number from the generator, so adding or
  // removing one changes all later choices for the same seed.
  bool Chance(int oneIn) { return rng_() % static_cast<uint64_t>(oneIn) == 0; }
  void Raw(std::initializer_list<int> bytes) {
    for (int b : bytes) buf_.write(std::string(1, static_cast<char>(b)).data(), 1);
  }
  // Writes the low `bytes` bytes of v, highest first, as msgpack lengths are stored: Big(300, 2)
  // gives 01 2c.
  void Big(uint64_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) Raw({static_cast<int>((v >> shift) & 0xff)});
  }

  // Writes a map whose pairs `body` writes, counting them for the header.
  template <class F>
  void Map(F body) {
    // The number of pairs is known only once the body has run, since decoys and unknown keys add
    // to it, yet the header has to come first. So the bytes written so far are set aside, the body
    // writes into the emptied buffer, and then the old bytes, the header and the body's bytes are
    // put together. The outer count is set aside as well, because a topic's map is written while
    // the message's map is still open.
    std::string before(buf_.data(), buf_.size());
    int outerPairs = pairs_;
    buf_.clear();
    pairs_ = 0;
    body();
    std::string inner(buf_.data(), buf_.size());
    int n = pairs_;
    buf_.clear();
    buf_.write(before.data(), before.size());
    pairs_ = outerPairs;
    MapHeader(static_cast<uint32_t>(n));
    buf_.write(inner.data(), inner.size());
  }
  void MapHeader(uint32_t n) {
    switch (rng_() % 3) {
      case 0:
        // The count stays below 16, the limit of the one-byte form: a message has at most four
        // fields, four decoys and two unknown pairs, that is 10, and a topic at most 7.
        pk_.pack_map(n);  // fixmap
        break;
      case 1:
        Raw({0xde});
        Big(n, 2);
        break;
      default:
        Raw({0xdf});
        Big(n, 4);
        break;
    }
  }
  void ArrayHeader(uint32_t n) {
    if (Chance(2)) {
      pk_.pack_array(n);
    } else {
      Raw({0xdc});
      Big(n, 2);
    }
  }
  // A str or bin value in a random header at least as wide as needed.
  void Bytes(std::string_view s, bool allowNil) {
    // Nil is allowed just for a topic's name, where it reads as the empty name. An empty payload
    // must not become nil, as that would mean no payload, and keys are not written as nil here
    // either.
    if (s.empty() && allowNil && Chance(3)) {
      pk_.pack_nil();
      return;
    }
    bool bin = Chance(2);
    int width = static_cast<int>(rng_() % 4);  // 0 = shortest, else 1, 2 or 4 length bytes
    // The two checks have to run in this order, since a width raised by the first may still be too
    // small: 65536 bytes with width 1 go to 2 here and to 3 on the next line.
    if (width == 1 && s.size() > 255) width = 2;
    if (width == 2 && s.size() > 65535) width = 3;
    if (width == 0) {
      if (bin) {
        pk_.pack_bin(static_cast<uint32_t>(s.size()));
      } else {
        pk_.pack_str(static_cast<uint32_t>(s.size()));
      }
    } else {
      int lengthBytes = width == 3 ? 4 : width;
      // The three codes of each kind are consecutive, for 1, 2 and 4 length bytes: c4, c5, c6 for
      // bin and d9, da, db for str. A length of 4 bytes therefore adds 2 and the others add one
      // less than their size.
      int code = bin ? 0xc4 + (lengthBytes == 4 ? 2 : lengthBytes - 1)
                     : 0xd9 + (lengthBytes == 4 ? 2 : lengthBytes - 1);
      Raw({code});
      Big(s.size(), lengthBytes);
    }
    buf_.write(s.data(), s.size());
  }
  void Key(std::string_view k) { Bytes(k, false); }
  template <class F>
  void Field(std::string_view key, F value) {
    // The reader has to let the later value win even when that value is nil: a decoy -77 followed
    // by nil for an ID of 0 has to read as 0, and a decoy time followed by nil as unset.
    if (Chance(5)) {  // a decoy earlier value, overwritten by the real one
      Key(key);
      if (key == "Topic") {
        pk_.pack_nil();
      } else if (key == "Created") {
        pk_.pack(ToTimespec(Time::Unix(12345, 678)));
      } else if (key == "Payload" || key == "Name") {
        Bytes("decoy", false);
      } else {
        pk_.pack(int64_t{-77});
      }
      // The decoy is a pair of its own in the encoded map, so it counts in the header beside the
      // real one.
      ++pairs_;
    }
    Key(key);
    value();
    ++pairs_;
  }
  void Int(int64_t v) {
    // Nil reads as 0, so it can stand for that value alone.
    if (v == 0 && Chance(3)) {
      pk_.pack_nil();
    } else if (Chance(2)) {
      pk_.pack(v);  // shortest form, unsigned widths for non-negative values
    } else if (v >= 0 && Chance(2)) {
      // The unsigned 64-bit form is used only for values from 0 up; negative ones go to the signed
      // form.
      pk_.pack_fix_uint64(static_cast<uint64_t>(v));
    } else {
      pk_.pack_fix_int64(v);
    }
  }
  void TimeValue(const Time& t) {
    if (t.IsUnset() && Chance(2)) {
      pk_.pack_nil();
      return;
    }
    int64_t s = t.Seconds();
    uint64_t n = static_cast<uint32_t>(t.Nanos());
    std::string body;
    auto put = [&body](uint64_t v, int bytes) {
      for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) body.push_back(static_cast<char>(v >> shift));
    };
    int form = static_cast<int>(rng_() % 3);
    // Falls back to a wider form when the time does not fit the chosen one, in this order so that
    // both steps can apply: -1 s with form 0 goes to 1 here and to 2 on the next line. Form 2
    // holds 64-bit signed seconds and so fits any time.
    if (form == 0 && (s < 0 || s > 0xffffffffLL || n != 0)) form = 1;
    if (form == 1 && (s < 0 || s >= (int64_t{1} << 34))) form = 2;
    if (form == 0) {
      put(static_cast<uint64_t>(s), 4);
    } else if (form == 1) {
      // Nanoseconds are below 2^30 and seconds below 2^34 here, so the two share 64 bits without
      // overlapping.
      put(n << 34 | static_cast<uint64_t>(s), 8);
    } else {
      put(n, 4);
      put(static_cast<uint64_t>(s), 8);
    }
    if (Chance(2)) {
      pk_.pack_ext(body.size(), -1);  // fixext where one fits
    } else {
      // The same body under a header wider than needed: c8, two length bytes, and the type byte
      // ff, which is -1. Eight bytes of time thus begin c8 00 08 ff.
      Raw({0xc8});  // ext 16
      Big(body.size(), 2);
      Raw({0xff});
    }
    buf_.write(body.data(), body.size());
  }
  void Topic(const Message& m) {
    if (!m.Topic) {
      pk_.pack_nil();
      return;
    }
    // The full name is needed because inside this class `Topic` is the method, which hides the
    // type.
    const ::vantor::Topic& t = *m.Topic;
    // The array form gives the fields by position: Name, Sequence, Created. The order of the three
    // calls is therefore part of the format, unlike in the map below.
    if (Chance(4)) {
      ArrayHeader(3);
      Bytes(t.Name, true);
      Int(t.Sequence.load());
      TimeValue(t.Created);
      return;
    }
    Map([&] {
      Field("Name", [&] { Bytes(t.Name, true); });
      Field("Sequence", [&] { Int(t.Sequence.load()); });
      Field("Created", [&] { TimeValue(t.Created); });
      if (Chance(3)) Unknown();
    });
  }
  void Payload(const Message& m) {
    if (!m.Payload) {
      pk_.pack_nil();
    } else {
      Bytes(*m.Payload, false);
    }
  }
  void Unknown() {
    // Close to the real keys on purpose: lower-case spellings, a real key with a letter more, and
    // the empty key. A reader that ignored case or compared only the start of a key would take the
    // junk value for a field.
    static const char* names[] = {"id", "topic", "Extra", "", "IDs", "Createdx"};
    Key(names[rng_() % 6]);
    ++pairs_;
    // The values cover what a skip has to measure in different ways: nested maps and arrays, an
    // extension with its type byte, and a mix of bools, nil, a string too long for the one-byte
    // header and a 64-bit integer.
    switch (rng_() % 4) {
      case 0: {
        std::map<std::string, std::vector<int>> nested{{"a", {1, -2, 300}}, {"b", {}}};
        pk_.pack(nested);
        break;
      }
      case 1:
        pk_.pack(std::vector<std::vector<double>>{{1.5}, {}, {2.0, -3.25}});
        break;
      case 2:
        pk_.pack_ext(3, 42);
        pk_.pack_ext_body("xyz", 3);
        break;
      default:
        pk_.pack(
            std::make_tuple(true, false, msgpack::type::nil_t(), std::string(40, 's'), int64_t{-1} << 40));
        break;
    }
  }

  std::mt19937_64 rng_;
  int pairs_ = 0;
  msgpack::sbuffer buf_;
  // Writes into buf_, so it has to be declared after it: members are built in the order of
  // declaration.
  Packer pk_{buf_};
};

Time RandomTime(std::mt19937_64& rng) {
  // The ranges follow the three stored forms: unset, whole seconds in 32 bits, 34 bits of seconds
  // with nanoseconds, negative seconds, any non-negative 64-bit seconds, and recent times with 0
  // or 500 ns, which fall in the 4-byte or the 8-byte form. Nanoseconds stay below 1000000000, so
  // nothing carries into the seconds.
  switch (rng() % 6) {
    case 0:
      return Time();
    case 1:
      return Time::Unix(static_cast<int64_t>(rng() % 0x100000000), 0);
    case 2:
      return Time::Unix(static_cast<int64_t>(rng() % (uint64_t{1} << 34)),
                        static_cast<int64_t>(rng() % 1000000000));
    case 3:
      return Time::Unix(-static_cast<int64_t>(rng() % (uint64_t{1} << 40)),
                        static_cast<int64_t>(rng() % 1000000000));
    case 4:
      return Time::Unix(static_cast<int64_t>(rng() >> 1), static_cast<int64_t>(rng() % 1000000000));
    default:
      return Time::Unix(1650000000 + static_cast<int64_t>(rng() % 100000),
                        static_cast<int64_t>(rng() % 2) * 500);
  }
}

Message RandomMessage(std::mt19937_64& rng) {
  // Lengths on both sides of the header borders 31, 255 and 65535. Payloads pick from all ten,
  // topic names from the first nine, so names go up to 65535 bytes.
  static const size_t lengths[] = {0, 1, 12, 31, 32, 255, 256, 1000, 65535, 65536};
  auto bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  Message m;
  m.ID = rng() % 2 ? static_cast<int64_t>(rng() % 1000) : static_cast<int64_t>(rng());
  if (rng() % 4 != 0) {
    m.Topic =
        std::make_shared<Topic>(bytes(lengths[rng() % 9]), static_cast<int64_t>(rng()), RandomTime(rng));
  }
  if (rng() % 5 != 0) m.Payload = std::make_shared<const std::string>(bytes(lengths[rng() % 10]));
  m.Created = RandomTime(rng);
  return m;
}

// Our records are byte for byte what msgpack-cxx writes for the prescribed
// forms, and msgpack-cxx reads them back to the same values.
TEST(StoredRecordTest, OracleWritesTheSameBytesAndReadsTheSameValues) {
  std::mt19937_64 rng(20260101);
  for (int i = 0; i < 300; ++i) {
    Message m = i == 0 ? WorkedExampleMessage() : RandomMessage(rng);
    SCOPED_TRACE(::testing::Message() << "message " << i << " " << ViewOf(m));
    std::string ours = Encode(m);
    // Stops at the first record that differs, since the checks below take the layout for granted
    // and index into it.
    ASSERT_EQ(ours, OraclePack(m));

    // The handle owns the unpacked objects; `o`, `kv` and `t` point into it and are good only as
    // long as it lives.
    msgpack::object_handle oh = msgpack::unpack(ours.data(), ours.size());
    const msgpack::object& o = oh.get();
    ASSERT_EQ(o.type, msgpack::type::MAP);
    ASSERT_EQ(o.via.map.size, 4u);
    const msgpack::object_kv* kv = o.via.map.ptr;
    EXPECT_EQ(kv[0].key.as<std::string>(), "ID");
    EXPECT_EQ(kv[0].val.as<int64_t>(), m.ID);
    EXPECT_EQ(kv[1].key.as<std::string>(), "Topic");
    if (m.Topic) {
      ASSERT_EQ(kv[1].val.type, msgpack::type::MAP);
      const msgpack::object_kv* t = kv[1].val.via.map.ptr;
      ASSERT_EQ(kv[1].val.via.map.size, 3u);
      EXPECT_EQ(t[0].key.as<std::string>(), "Name");
      // The type is checked separately because as<std::string>() accepts bin as well as str, so
      // the value alone would not show that the name was written as a str.
      ASSERT_EQ(t[0].val.type, msgpack::type::STR);
      EXPECT_EQ(t[0].val.as<std::string>(), m.Topic->Name);
      EXPECT_EQ(t[1].key.as<std::string>(), "Sequence");
      EXPECT_EQ(t[1].val.as<int64_t>(), m.Topic->Sequence.load());
      EXPECT_EQ(t[2].key.as<std::string>(), "Created");
      timespec ts = t[2].val.as<timespec>();
      EXPECT_EQ(Time::Unix(ts.tv_sec, ts.tv_nsec), m.Topic->Created);
    } else {
      EXPECT_EQ(kv[1].val.type, msgpack::type::NIL);
    }
    EXPECT_EQ(kv[2].key.as<std::string>(), "Payload");
    if (m.Payload) {
      ASSERT_EQ(kv[2].val.type, msgpack::type::BIN);
      EXPECT_EQ(std::string(kv[2].val.via.bin.ptr, kv[2].val.via.bin.size), *m.Payload);
    } else {
      EXPECT_EQ(kv[2].val.type, msgpack::type::NIL);
    }
    EXPECT_EQ(kv[3].key.as<std::string>(), "Created");
    ASSERT_EQ(kv[3].val.type, msgpack::type::EXT);
    EXPECT_EQ(kv[3].val.via.ext.type(), -1);
    timespec ts = kv[3].val.as<timespec>();
    EXPECT_EQ(Time::Unix(ts.tv_sec, ts.tv_nsec), m.Created);
  }
}

// Records msgpack-cxx writes in other valid forms decode to the message they
// describe.
TEST(StoredRecordTest, OracleAlternativeFormsDecodeToTheSameMessage) {
  std::mt19937_64 rng(777);
  AltPacker alt(4242);
  for (int i = 0; i < 1000; ++i) {
    Message m = RandomMessage(rng);
    std::string record = alt.Pack(m);
    // Only the first 200 bytes are printed, as a record with a long name and payload can pass
    // 100000 bytes.
    ASSERT_EQ(Decode(record), ViewOf(m)) << "message " << i << ": " << Hex(record.substr(0, 200));
  }
}

// Readers of the log decode with the broker's topic record in place of the
// stored one: everything else decodes as LoadMessage does, and damage fails
// the same way.
TEST(StoredRecordTest, LoadMessageOfKeepsEverythingButTheTopic) {
  std::mt19937_64 rng(99);
  auto topic = std::make_shared<Topic>("broker's", 7, Time());
  for (int i = 0; i < 200; ++i) {
    Message m = RandomMessage(rng);
    std::string record = m.Bytes().value();
    auto got = LoadMessageOf(record, topic);
    ASSERT_TRUE(got) << got.error().Text();
    // Compares pointers: the message has to hold the very record passed in, not a copy with the
    // same fields. The stored topic still has to be read past to reach the payload and the time
    // after it.
    EXPECT_EQ(got->Topic, topic);
    Message want = *LoadMessage(record);
    want.Topic = topic;
    EXPECT_EQ(ViewOf(*got), ViewOf(want));
    if (record.size() > 2) {
      // Half a record breaks off before its last field is complete, so it has to be refused
      // although the topic is not taken from it.
      EXPECT_FALSE(LoadMessageOf(record.substr(0, record.size() / 2), topic)) << "message " << i;
    }
  }
}

// ---- Headers, idempotency keys and checksums ----------------------------

using vantor::testing::OracleRecord;

// A message's fields with its headers and key.
struct FullView {
  View fields;
  MessageHeaders headers;
  std::string key;
  bool operator==(const FullView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FullView& v) {
  return os << v.fields << " with " << v.headers.size() << " headers, key of " << v.key.size() << " bytes";
}

FullView ViewAll(const Message& m) {
  // A message without a header list and one with an empty list give the same view, so comparisons
  // treat them as equal.
  return FullView{ViewOf(m), m.Headers ? *m.Headers : MessageHeaders{}, m.IdempotencyKey};
}

FullView DecodeAll(std::string_view record) {
  Result<Message> r = LoadMessage(record);
  EXPECT_TRUE(r.has_value()) << Hex(record) << ": " << r.err().Text();
  return r ? ViewAll(*r) : FullView{};
}

// `m` with the additions named: h headers (some long, some empty values, a
// repeated name, more than 15 for the wider array header), k a key.
Message WithAdditions(Message m, int headers, bool key) {
  if (headers > 0) {
    auto hs = std::make_shared<MessageHeaders>();
    for (int i = 0; i < headers; ++i) {
      // Headers 0, 3, 6 and so on have empty values, the others 37 bytes per index: header 2 has
      // 74 bytes, and from header 7 on, with 259, a value needs the two-byte length. Header 1 then
      // gets a NUL, a byte ff and a newline in place of its value.
      std::string value = i % 3 == 0 ? std::string() : std::string(static_cast<size_t>(i * 37), 'v');
      if (i == 1) value = std::string("\0\xff\n", 3);
      hs->push_back(MessageHeader{i == 2 ? "Name-0" : "Name-" + std::to_string(i), value});
    }
    m.Headers = hs;
  }
  if (key) m.IdempotencyKey = "order-4711";
  return m;
}

// Each addition alone and together: the oracle's bytes; a map of four
// entries more per addition whose first four are byte for byte the plain
// record's, so a reader that skips keys it does not know reads the same
// message; every reader gives the message back, every proper prefix is one.
TEST(StoredRecordTest, AdditionsAloneAndTogetherMatchTheOracle) {
  struct Case {
    const char* name;
    int headers;
    bool key, checksum;
  };
  const Case cases[] = {
      {"headers", 3, false, false},
      {"many headers", 20, false, false},
      {"key", 0, true, false},
      {"checksum", 0, false, true},
      {"headers and key", 3, true, false},
      {"headers and checksum", 3, false, true},
      {"key and checksum", 0, true, true},
      {"all", 20, true, true},
  };
  std::mt19937_64 rng(2222);
  auto topic = std::make_shared<Topic>("broker's", 7, Time());
  for (int i = 0; i < 40; ++i) {
    Message base = i == 0 ? WorkedExampleMessage() : RandomMessage(rng);
    std::string plain = Encode(base);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", message " << i << " " << ViewOf(base));
      Message m = WithAdditions(base, c.headers, c.key);
      std::string ours = EncodeRecord(m, c.checksum).value();
      ASSERT_EQ(ours, OracleRecord(m, c.checksum));
      int additions = (c.headers > 0) + c.key + c.checksum;
      ASSERT_EQ(static_cast<uint8_t>(ours[0]), 0x84 + additions);
      // Apart from the first byte, which counts the pairs, the record has to begin with all of the
      // plain one, so additions may only be appended behind the four fields.
      ASSERT_EQ(ours.substr(1, plain.size() - 1), plain.substr(1));
      size_t off = 0;
      // `off` returns how far the unpacker read. When it equals the record's size, the map's count
      // covers all the pairs and no bytes are left over.
      msgpack::object_handle oh = msgpack::unpack(ours.data(), ours.size(), off);
      EXPECT_EQ(off, ours.size());
      EXPECT_EQ(oh.get().via.map.size, 4u + static_cast<uint32_t>(additions));

      EXPECT_EQ(DecodeAll(ours), ViewAll(m));
      Result<Message> of = LoadMessageOf(ours, topic);
      ASSERT_TRUE(of) << of.error().Text();
      Message want = m;
      want.Topic = topic;
      EXPECT_EQ(ViewAll(*of), ViewAll(want));
      int64_t id = 0;
      EXPECT_TRUE(CheckStoredRecord(ours, &id).ok());
      EXPECT_EQ(id, m.ID);
      // The step grows with n: 0, 1, 2, 3, 4, 6, 8, 11 and on. The short prefixes, where the form
      // is decided, are tried closely, and records with long payloads still take few steps.
      for (size_t n = 0; n < ours.size(); n += 1 + n / 4) {
        ASSERT_TRUE(IsStoredRecordPrefix(ours.substr(0, n))) << "prefix of " << n;
      }
    }
  }
}

// The worked example with a header and a checksum, as doc/format.md draws it.
TEST(StoredRecordTest, WorkedExampleWithAHeaderAndAChecksumIsItsDocumentedBytes) {
  Message m = WorkedExampleMessage();
  m.Headers = std::make_shared<MessageHeaders>(MessageHeaders{{"Content-Type", "text/plain"}});
  // 86 counts six pairs: the four fields, Headers and CRC32C. Headers is an array of one (91)
  // holding a pair (92), with name and value as bin. The record's last twelve bytes are the
  // checksum's pair: a6 and six letters for the key, ce, and four bytes of value.
  const std::string want =
      H("86a24944d30000000000000001a5546f70696383a44e616d65a3666f6fa853657175656e6365d30000000000000001a7"
        "43726561746564d7ff1d6f345462590080a75061796c6f6164c40c48656c6c6f20576f726c6421a743726561746564d7"
        "ffeb79a2c462590080a7486561646572739192c40c436f6e74656e742d54797065c40a746578742f706c61696ea64352"
        "43333243ce0e7472ef");
  EXPECT_EQ(Hex(EncodeRecord(m, true).value()), Hex(want));
  EXPECT_EQ(DecodeAll(want), ViewAll(m));
}

// One byte of a checksummed record changed, at every position and in three
// ways: every reader refuses it, a changed payload as a checksum mismatch.
// The only exception is the checksum's own key ("CRC32C" and the code of its
// value), which covers nothing the message holds: a record damaged there
// may still read, but only as the very message written.
TEST(StoredRecordTest, EveryChangedByteOfAChecksummedRecordIsCaughtOrHarmless) {
  Message m = WithAdditions(WorkedExampleMessage(), 2, true);
  const std::string record = EncodeRecord(m, true).value();
  // The checksum's pair takes the last 12 bytes: 7 for the key, 1 for the code ce and 4 for the
  // value. `trailer` is where the pair starts and `value` where its four bytes start.
  const size_t trailer = record.size() - 12, value = record.size() - 4;
  const size_t payload = record.find("Hello World!");
  ASSERT_NE(payload, std::string::npos);
  auto topic = std::make_shared<Topic>("foo", 1, Time());
  for (size_t pos = 0; pos < record.size(); ++pos) {
    // Flips the lowest bit, the highest bit and all bits in turn, so small changes of a value are
    // tried as well as changes of a byte's kind.
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      std::string bad = record;
      bad[pos] = static_cast<char>(bad[pos] ^ mask);
      SCOPED_TRACE(::testing::Message() << "byte " << pos << " ^ " << int{mask});
      Result<Message> got = LoadMessage(bad);
      Result<Message> of = LoadMessageOf(bad, topic);
      int64_t id = 0;
      Error checked = CheckStoredRecord(bad, &id);
      // The three readers have to agree on each damaged record, whether or not they build a
      // message or use the stored topic.
      EXPECT_EQ(got.has_value(), of.has_value());
      EXPECT_EQ(got.has_value(), checked.ok());
      if (pos >= trailer && pos < value) {
        if (got) {
          EXPECT_EQ(ViewAll(*got), ViewAll(m));
        }
        // A changed key is no longer the checksum's, and the record may then read as one with an
        // unknown pair at its end. The checks below demand a refusal, so they do not apply to
        // these eight bytes.
        continue;
      }
      ASSERT_FALSE(got) << "read as " << ViewOf(*got);
      EXPECT_FALSE(IsStoredRecordOf(bad, m.ID));
      // Changes in the payload's bytes or in the stored value leave the form of the record intact,
      // so the checksum alone can catch them and the error has to say so. Elsewhere a changed byte
      // may break the form first, and the kind of error is left open.
      if ((pos >= payload && pos < payload + 12) || pos >= value) {
        EXPECT_TRUE(got.error().Is(ErrChecksumMismatch)) << got.error().Text();
        EXPECT_TRUE(of.error().Is(ErrChecksumMismatch)) << of.error().Text();
      }
    }
  }
}

TEST(StoredRecordTest, ChecksummedRecordsRefuseWhatDoesNotEndAtTheChecksum) {
  Message m = WorkedExampleMessage();
  const std::string record = EncodeRecord(m, true).value();
  EXPECT_EQ(DecodeAll(record), ViewAll(m));
  struct Case {
    const char* name;
    std::string record;
    std::string error;
  };
  // A record without a checksum may have bytes after it, which are ignored; with one, even a
  // single byte more is an error. The second case replaces ce, five bytes from the end, by cf and
  // four zero bytes: the same number in eight bytes, refused because the value has to be four
  // bytes wide.
  const Case cases[] = {
      {"trailing bytes", record + H("c0"), "msgpack: 1 bytes after the record's checksum"},
      {"checksum of another width",
       record.substr(0, record.size() - 5) + H("cf 00 00 00 00") + record.substr(record.size() - 4),
       "msgpack: invalid code=cf decoding checksum"},
  };
  for (const Case& c : cases) {
    Result<Message> got = LoadMessage(c.record);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  // A checksum that does not match names both values.
  std::string bad = record;
  bad[record.size() - 1] = static_cast<char>(bad[record.size() - 1] ^ 1);
  Result<Message> got = LoadMessage(bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrChecksumMismatch));
  EXPECT_THAT(
      got.error().Text(),
      ::testing::MatchesRegex("checksum mismatch: the record holds [0-9a-f]{8}, its bytes give [0-9a-f]{8}"));
}

// A key whose last bytes would read as a checksum makes the writer add a
// real one, so the record reads back instead of failing as damaged.
TEST(StoredRecordTest, KeyThatLooksLikeAChecksumGetsARealOne) {
  Message m = WorkedExampleMessage();
  // The key is the record's last value, so its last twelve bytes are the record's: a6, CRC32C, ce
  // and four bytes. The literal is split after \xa6 because the C that follows is a hex digit and
  // would be read as part of the escape.
  m.IdempotencyKey = std::string(
      "k\xa6"
      "CRC32C\xce"
      "\x01\x02\x03\x04",
      13);
  std::string record = EncodeRecord(m, false).value();
  // No checksum was asked for, yet the bytes have to equal those of a record for which one was.
  EXPECT_EQ(record, EncodeRecord(m, true).value());
  EXPECT_EQ(DecodeAll(record), ViewAll(m));
}

// The same for the last header: whatever of its name and value the record's
// last twelve bytes cover decides, and a header byte among them never
// reads as the trailer.
TEST(StoredRecordTest, LastHeaderThatLooksLikeAChecksumGetsARealOne) {
  const std::string trailer(
      "\xa6"
      "CRC32C\xce",
      8);
  struct Case {
    const char* name;
    std::string header_name, value;
    bool checksummed;
  };
  // A header ends the record as c4, length, name, c4, length, value. It looks like a checksum when
  // exactly four bytes follow the eight of `trailer`. After a name ending in it, the value "vv"
  // adds c4 02 v v, which is four; an empty value adds c4 00, which is two and harmless. With a
  // value of 11 the last twelve bytes begin with the length 0b, not with a6.
  const Case cases[] = {
      {"value of 12 ending like one", "n", trailer + "abcd", true},
      {"value of 13 ending like one", "n", "x" + trailer + "abcd", true},
      {"value of 11: its length byte leads", "n", trailer + "abc", false},
      {"value shifted by one", "n", trailer + "abcde", false},
      {"value of 2 after a name ending in the trailer", "x" + trailer, "vv", true},
      {"value of 1, name's trailer one byte from its end", "x" + trailer + "y", "v", true},
      {"empty value, name's trailer two bytes from its end", trailer + "yz", "", true},
      {"empty value, name's trailer at its end", "x" + trailer, "", false},
      {"short name and value", "ab", "cd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = WorkedExampleMessage();
    m.Headers =
        std::make_shared<const MessageHeaders>(MessageHeaders{{"first", "1"}, {c.header_name, c.value}});
    std::string record = EncodeRecord(m, false).value();
    if (c.checksummed) {
      EXPECT_EQ(record, EncodeRecord(m, true).value());
    } else {
      // 0x85 is five pairs, the four fields and Headers. A checksum would have made it 0x86.
      EXPECT_EQ(static_cast<uint8_t>(record[0]), 0x85) << "only the headers beyond the four fields";
    }
    EXPECT_EQ(DecodeAll(record), ViewAll(m));
  }
}

// Malformed additions fail as the format's other values do.
TEST(StoredRecordTest, MalformedAdditionsFailWithTheirError) {
  // The worked example without its first byte, the count of pairs, so that the cases can put a
  // larger count in front and add pairs of their own behind the four fields.
  std::string four = kWorkedExample.substr(1);
  auto with = [&](std::string_view extra) { return H("85") + four + H(extra); };
  struct Case {
    const char* name;
    std::string record;
    std::string error;
  };
  const Case cases[] = {
      {"headers not an array", with("a7 48 65 61 64 65 72 73 c3"),
       "msgpack: invalid code=c3 decoding array length"},
      {"a header of one value", with("a7 48 65 61 64 65 72 73 91 91 c4 01 61"),
       "msgpack: header of 1 values, wanted a name and a value"},
      {"a header name of another kind", with("a7 48 65 61 64 65 72 73 91 92 01 c4 00"),
       "msgpack: invalid code=01 decoding string/bytes length"},
      {"headers cut short", with("a7 48 65 61 64 65 72 73 dc 00 05 92 c4 00 c4 00"), "EOF"},
      {"a key of another kind", with("ae 49 64 65 6d 70 6f 74 65 6e 63 79 4b 65 79 07"),
       "msgpack: invalid code=07 decoding string/bytes length"},
  };
  for (const Case& c : cases) {
    Result<Message> got = LoadMessage(c.record);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    int64_t id = 0;
    EXPECT_EQ(CheckStoredRecord(c.record, &id).Text(), c.error) << c.name;
  }
  // nil headers and a nil key read as none.
  Message none = WorkedExampleMessage();
  EXPECT_EQ(Decode(H("86") + four +
                   H("a7 48 65 61 64 65 72 73 c0 ae 49 64 65 6d 70 6f 74 65 6e 63 79 4b 65 79 c0")),
            ViewOf(none));
}

}  // namespace
}  // namespace vantor
