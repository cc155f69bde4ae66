/*
 * Checks Quote and IsPrintable against tables of literal cases. The first test compares whole
 * quoted strings byte for byte, so it fixes both which input is escaped and the form each escape
 * takes. The second asks about single code points, many of them neighbours where the answer flips.
 * Rows are independent: a mismatch is reported with its label or code point and the loop goes on.
 */
#include "tools/test_mkdirtemp/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace mkdirtemp {
namespace {

struct QuoteCase {
  const char* what;
  // A std::string can carry a length, which the NUL row needs: built with length 3 it keeps the
  // zero byte and the b after it, where a plain literal would stop at "a".
  std::string in;
  std::string want;
};

TEST(ToolsQuoteTest, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain path", "/tmp/x-logs", R"("/tmp/x-logs")"},
      {"blank and single quote", "a b'c", R"("a b'c")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 controls and DEL", "\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"printable UTF-8", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"continuation byte", "\x80", R"("\x80")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"truncated sequence before ASCII", "\xc3(", R"("\xc3(")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"non-character", "\xef\xbf\xbf", R"("\uffff")"},
      {"tag character", "\xf3\xa0\x81\x81", R"("\U000e0041")"},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"mixed", "d\tir/\xff\xc3\xa9\"",
       R"("d\tir/\xff)"
       "\xc3\xa9"
       R"(\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.what;
  }
}

TEST(ToolsQuoteTest, PrintableBoundaries) {
  const struct {
    char32_t rune;
    bool printable;
  } cases[] = {
      {0x1F, false},     {0x20, true},     {0x7E, true},    {0x7F, false},    {0x9F, false},
      {0xA0, false},     {0xA1, true},     {0x2000, false}, {0x200F, false},  {0x2010, true},
      {0xD7FF, true},    {0xD800, false},  {0xF8FF, false}, {0xF900, true},   {0xFFFD, true},
      {0x1F600, true},   {0x1FFFF, false}, {0x20000, true}, {0x40000, false}, {0xE0100, true},
      {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    // The cast makes the failure message show the code point as a hexadecimal number.
    EXPECT_EQ(IsPrintable(c.rune), c.printable) << std::hex << static_cast<unsigned>(c.rune);
  }
}

}  // namespace
}  // namespace mkdirtemp
