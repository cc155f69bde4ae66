// The escaping styles side by side: each input with what every style makes
// of it. These are the bytes the HTTP service's JSON, the inspection tool's
// lines, the metrics exposition and the error and log texts carry.
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::platform {
namespace {

TEST(EscapeTest, EachStyleWritesEachKindOfByteItsOwnWay) {
  struct Case {
    std::string in;
    bool utf8;  // all of `in` is well-formed UTF-8
    std::string json, terminal, help, label, name, text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain", "plain", "plain", "plain", "plain", "plain"},
      {"", true, "", "", "", "", "", ""},
      {"</script>", true, "</script>", "</script>", "</script>", "</script>", "</script>", "</script>"},
      {R"(q"b\)", true, R"(q\"b\\)", R"(q"b\\)", R"(q"b\\)", R"(q\"b\\)", R"(q\"b\\)", R"(q\"b\\)"},
      {"a\nb\tc\r", true, R"(a\nb\tc\r)", R"(a\nb\tc\r)", "a\\nb\tc\r", "a\\nb\tc\r", R"(a\nb\tc\r)",
       R"(a\nb\tc\r)"},
      {std::string("\0\a\b\f\v\x1b\x1f\x7f", 8), true, R"(\u0000\u0007\u0008\u000c\u000b\u001b\u001f\u007f)",
       R"(\x00\x07\x08\x0c\x0b\x1b\x1f\x7f)", std::string("\0\a\b\f\v\x1b\x1f\x7f", 8),
       std::string("\0\a\b\f\v\x1b\x1f\x7f", 8), R"(\x00\a\b\f\v\x1b\x1f\x7f)",
       R"(\x00\x07\x08\x0c\x0b\x1b\x1f\x7f)"},
      // Well-formed UTF-8 of two, three and four bytes.
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80", true, "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9A\x80"},
      // C1 controls (CSI among them): a terminal would act on them.
      {"\xC2\x85\xC2\x9B", true, "\xC2\x85\xC2\x9B", R"(\u0085\u009b)", "\xC2\x85\xC2\x9B",
       "\xC2\x85\xC2\x9B", "\xC2\x85\xC2\x9B", "\xC2\x85\xC2\x9B"},
      {"bad \xff \xC3", false, R"(bad \ufffd \ufffd)", R"(bad \xff \xc3)", "bad " + fffd + " " + fffd,
       "bad " + fffd + " " + fffd, R"(bad \xff \xc3)", "bad \xff \xC3"},
      // A three-byte sequence cut short: one ill-formed part of two bytes.
      {"cut \xE6\x97", false, R"(cut \ufffd\ufffd)", R"(cut \xe6\x97)", "cut " + fffd, "cut " + fffd,
       R"(cut \xe6\x97)", "cut \xE6\x97"},
      // Never valid: an overlong form, an encoded surrogate, a code point
      // above U+10FFFF.
      {"\xC0\xAF", false, R"(\ufffd\ufffd)", R"(\xc0\xaf)", fffd + fffd, fffd + fffd, R"(\xc0\xaf)",
       "\xC0\xAF"},
      {"\xED\xA0\x80", false, R"(\ufffd\ufffd\ufffd)", R"(\xed\xa0\x80)", fffd + fffd + fffd,
       fffd + fffd + fffd, R"(\xed\xa0\x80)", "\xED\xA0\x80"},
      {"\xF4\x90\x80\x80", false, R"(\ufffd\ufffd\ufffd\ufffd)", R"(\xf4\x90\x80\x80)",
       fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd, R"(\xf4\x90\x80\x80)", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Escaped(c.in, kJSONString), c.json);
    EXPECT_EQ(Escaped(c.in, kTerminalText), c.terminal);
    EXPECT_EQ(Escaped(c.in, kExpositionHelp), c.help);
    EXPECT_EQ(Escaped(c.in, kExpositionLabelValue), c.label);
    EXPECT_EQ(Escaped(c.in, kQuotedName), c.name);
    EXPECT_EQ(Escaped(c.in, kQuotedText), c.text);
    EXPECT_EQ(ValidUTF8(c.in), c.utf8);
  }
}

}  // namespace
}  // namespace vantor::platform
