// Segment names and the entry encoding, checked byte for byte.
#include "seglog/segment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "seglog/log.h"

namespace vantor::seglog {
namespace {

// Twenty is the number of digits in UINT64_MAX, so the largest index needs no padding while 1 gets
// nineteen leading zeros.
TEST(SegmentName, PadsToTwentyDigits) {
  struct Case {
    uint64_t index;
    const char* want;
  } cases[] = {
      {1, "00000000000000000001"},
      {501, "00000000000000000501"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(segmentName(c.index), c.want) << c.index;
}

// Equal width is what makes string order follow numeric order; without padding, "10" would sort
// before "9". Only neighbours are compared, so the list must stay in ascending order for the
// result to hold for the other pairs.
TEST(SegmentName, ByteOrderEqualsNumericOrder) {
  uint64_t values[] = {1, 9, 10, 99, 100, 1ull << 32, UINT64_MAX / 10, UINT64_MAX - 1, UINT64_MAX};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(segmentName(values[i - 1]), segmentName(values[i])) << values[i];
  }
}

TEST(ParseSegmentName, AcceptsOnlyTheThreeForms) {
  struct Case {
    const char* name;
    bool is_dir;
    std::optional<uint64_t> index;  // nullopt: not a segment
    // Rows without a suffix rely on this default. It is not looked at when the row expects no
    // segment.
    SegmentKind kind = SegmentKind::Plain;
  } cases[] = {
      {"00000000000000000001", false, 1},
      {"00000000000000000007.START", false, 7, SegmentKind::Start},
      {"00000000000000000004.END", false, 4, SegmentKind::End},
      {"18446744073709551615", false, UINT64_MAX},
      {"00000000000000000000", false, std::nullopt},        // index 0
      {"00000000000000000000.START", false, std::nullopt},  // index 0 with a suffix
      {"0000000000000000001", false, std::nullopt},         // 19 characters
      {"000000000000000000001", false, std::nullopt},       // 21 characters
      {"00000000000000000001.ENDX", false, std::nullopt},
      {"00000000000000000001XEND", false, std::nullopt},    // 24 characters, wrong suffix
      {"00000000000000000001.start", false, std::nullopt},  // 26 characters, wrong case
      {"00000000000000000001.STAR", false, std::nullopt},
      {"00000000000000000001.STARTX", false, std::nullopt},
      {"0000000000000000000a", false, std::nullopt},
      {"+0000000000000000001", false, std::nullopt},
      {" 0000000000000000001", false, std::nullopt},
      {"99999999999999999999", false, std::nullopt},  // beyond 64 bits
      {"18446744073709551616", false, std::nullopt},  // the largest value plus one
      {"00000000000000000001", true, std::nullopt},   // a directory
      {"00000000000000000001.END", true, std::nullopt},
      {"", false, std::nullopt},
      {"notes.txt", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ParsedName> got = parseSegmentName(c.name, c.is_dir);
    // An ASSERT, because the lines below dereference both optionals; past this check they are
    // either both set or both empty.
    ASSERT_EQ(got.has_value(), c.index.has_value()) << '"' << c.name << '"';
    if (!got) continue;
    EXPECT_EQ(got->index, *c.index) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
  }
}

// Each byte carries seven bits, and 0x80 marks that another byte follows. 300 is 2 * 128 + 44, so
// the low group 44 (0x2c) is written first as 0xac and then 2. The rows sit on both sides of each
// size step: 127 takes one byte and 128 two, 16383 takes two and 16384 three.
TEST(AppendUvarint, EncodesSevenBitsPerByteLowFirst) {
  struct Case {
    uint64_t value;
    // Zero is built with an explicit length because a string made from a plain literal would stop
    // at the NUL and come out empty.
    std::string want;
  } cases[] = {
      {0, std::string("\x00", 1)},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the encoder appends and leaves earlier bytes
    // alone.
    std::string got = "x";
    appendUvarint(got, c.value);
    EXPECT_EQ(got, "x" + c.want) << c.value;
    uint64_t back = 0;
    // The decoder returns how many bytes it consumed, which must be the whole encoding.
    EXPECT_EQ(decodeUvarint(c.want, &back), c.want.size()) << c.value;
    EXPECT_EQ(back, c.value);
  }
}

// The span covers prefix and data together. With 128 bytes of data it runs from 3, just after
// "abc", to 3 + 2 + 128 = 133.
TEST(AppendBinaryEntry, PrefixesTheLengthAndReportsTheSpan) {
  struct Case {
    size_t len;
    std::string prefix;
  } cases[] = {{0, std::string("\x00", 1)}, {127, "\x7f"}, {128, "\x80\x01"}, {300, "\xac\x02"}};
  for (const Case& c : cases) {
    std::string dst = "abc";
    std::string data(c.len, 'z');
    EntrySpan span = appendBinaryEntry(dst, data);
    EXPECT_EQ(dst, "abc" + c.prefix + data) << c.len;
    EXPECT_EQ(span.pos, 3);
    EXPECT_EQ(span.end, static_cast<int64_t>(dst.size()));
  }
}

// The result is the size of the whole entry, prefix included: a length of 5 gives 6 and the
// trailing "f" is left for the next entry. A prefix longer than needed is still accepted, so 0x80
// 0x00 is an empty entry of two bytes.
TEST(LoadNextBinaryEntry, MeasuresOrRejectsThePrefix) {
  // Nine bytes carry 63 bits, which leaves room for a single bit in the tenth.
  const std::string nine_ff(9, '\xff');
  struct Case {
    const char* what;
    // Some literals are split after "\x05" because a hex escape swallows each hex digit that
    // follows, and the letters a to f would count as such.
    std::string data;
    int64_t want;  // -1: ErrCorrupt
  } cases[] = {
      {"empty", "", -1},
      {"continuation byte only", "\x80", -1},
      {"length past the data",
       "\x05"
       "abcd",
       -1},
      {"next entry follows",
       "\x05"
       "abcdef",
       6},
      {"empty data", std::string("\x00", 1), 1},
      {"two-byte prefix", "\x80\x01" + std::string(128, 'q'), 130},
      {"two-byte prefix, one byte short", "\x80\x01" + std::string(127, 'q'), -1},
      {"tenth byte above 1", nine_ff + "\x02", -1},
      {"largest length runs past the data", nine_ff + "\x01", -1},
      {"ten bytes all continuing", std::string(10, '\x80') + "\x01", -1},
      {"non-minimal zero length", std::string("\x80\x00", 2), 2},
  };
  for (const Case& c : cases) {
    platform::Result<int64_t> got = loadNextBinaryEntry(c.data);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), ErrCorrupt) << c.what;
      EXPECT_EQ(got.error().Text(), "log corrupt");
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// A return of 0 means no value was decoded, both for an overflowing tenth byte and for input that
// ends while a continuation bit is still set.
TEST(DecodeUvarint, LargestValueNeedsTenthByteOne) {
  std::string nine_ff(9, '\xff');
  uint64_t v = 0;
  EXPECT_EQ(decodeUvarint(nine_ff + "\x01", &v), 10u);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(decodeUvarint(nine_ff + "\x02", &v), 0u);
  EXPECT_EQ(decodeUvarint(nine_ff, &v), 0u);
}

}  // namespace
}  // namespace vantor::seglog
