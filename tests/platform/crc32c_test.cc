// CRC-32C against published check values (the iSCSI test patterns and the
// catalogue's "123456789"), both ways of computing it, and the chaining of
// one checksum into the next.
#include "platform/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vantor::platform {
namespace {

std::string bytes(size_t n, int first, int step) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + step * static_cast<int>(i));
  return s;
}

TEST(Crc32cTest, PublishedVectors) {
  // iSCSI read command PDU.
  const unsigned char pdu[48] = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                                 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"empty", "", 0x00000000},
      {"check", "123456789", 0xe3069283},
      {"32 zeros", std::string(32, '\0'), 0x8a9136aa},
      {"32 ones", std::string(32, '\xff'), 0x62a8ab43},
      {"32 incrementing", bytes(32, 0, 1), 0x46dd794e},
      {"32 decrementing", bytes(32, 31, -1), 0x113fdb5c},
      {"iSCSI read PDU", std::string(reinterpret_cast<const char*>(pdu), sizeof pdu), 0xd9963a56},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32cTable(c.in), c.want) << c.name;
    EXPECT_EQ(Crc32c(c.in), c.want) << c.name;
    if (HardwareCrc32c()) {
      EXPECT_EQ(Crc32cHardware(c.in), c.want) << c.name;
    }
  }
}

TEST(Crc32cTest, WaysAgreeAndChainOverEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  // Long enough for the hardware way's three-stream blocks, whole and in
  // part (24 to 1536 bytes a block).
  std::string buf(5000, '\0');
  for (char& ch : buf) ch = static_cast<char>(rng());
  std::string_view all(buf);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len = 0; start + len <= all.size(); len += 1 + len / 8) {
      std::string_view s = all.substr(start, len);
      uint32_t want = Crc32cTable(s);
      if (HardwareCrc32c()) {
        ASSERT_EQ(Crc32cHardware(s), want) << start << "+" << len;
      }
      size_t cut = len / 3;
      ASSERT_EQ(Crc32c(s.substr(cut), Crc32c(s.substr(0, cut))), want) << start << "+" << len;
      ASSERT_EQ(Crc32cTable(s.substr(cut), Crc32cTable(s.substr(0, cut))), want) << start << "+" << len;
    }
  }
}

}  // namespace
}  // namespace vantor::platform
