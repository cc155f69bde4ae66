// Escaping text for the places this system writes it: JSON strings, lines
// for a terminal, the metrics exposition format, and names or values quoted
// in error and log texts. One routine serves them all; a style says what it
// writes instead of the bytes it does not copy.
//
//   std::string out = "\"";
//   platform::AppendEscaped(out, "say \"hi\"\n", platform::kJSONString);
//   out += '"';                                  // "say \"hi\"\n"
//
// Every style writes a backslash as \\ and copies printable ASCII and
// well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF), except
// where the style says otherwise. Hex digits are lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::platform {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
// when `s` is empty or does not begin with one.
size_t UTF8SequenceLength(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

struct EscapeStyle {
  // How the ASCII controls (below 0x20, and DEL) that `named` leaves out are
  // written.
  enum class Control {
    kCopy,     // as they are
    kUnicode,  // \u00xx
    kHex,      // \xnn
  };
  // How a byte that is not part of a well-formed UTF-8 sequence is written.
  enum class Invalid {
    kCopy,                // as it is
    kEscapedReplacement,  // \ufffd, one for each byte
    kHex,                 // \xnn, one for each byte
    kReplacement,         // U+FFFD itself, one for each maximal ill-formed
                          // part (a lead byte and as many continuation bytes
                          // of it as there are)
  };

  // The controls written as a backslash and their letter: any of
  // \a \b \f \n \r \t \v.
  std::string_view named;
  // Whether '"' is written as \".
  bool quote = false;
  Control control = Control::kCopy;
  // Whether the C1 controls U+0080..U+009F are written as \u00xx.
  bool c1 = false;
  Invalid invalid = Invalid::kCopy;
};

// The inside of a JSON string (RFC 8259); the text read back is the input
// with ill-formed bytes replaced, so the output is always valid UTF-8.
inline constexpr EscapeStyle kJSONString{.named = "\n\r\t",
                                         .quote = true,
                                         .control = EscapeStyle::Control::kUnicode,
                                         .invalid = EscapeStyle::Invalid::kEscapedReplacement};
// Text printed to a terminal: no byte that could move the cursor or start
// an escape sequence gets through, and every byte of the input can be told
// from the output.
inline constexpr EscapeStyle kTerminalText{.named = "\n\r\t",
                                           .control = EscapeStyle::Control::kHex,
                                           .c1 = true,
                                           .invalid = EscapeStyle::Invalid::kHex};
// Help text of the metrics exposition format, which must be UTF-8.
inline constexpr EscapeStyle kExpositionHelp{.named = "\n", .invalid = EscapeStyle::Invalid::kReplacement};
// A label value of the metrics exposition format.
inline constexpr EscapeStyle kExpositionLabelValue{
    .named = "\n", .quote = true, .invalid = EscapeStyle::Invalid::kReplacement};
// A name in an error text, as one readable token: controls escaped, bytes
// that are not UTF-8 as \xnn.
inline constexpr EscapeStyle kQuotedName{.named = "\a\b\f\n\r\t\v",
                                         .quote = true,
                                         .control = EscapeStyle::Control::kHex,
                                         .invalid = EscapeStyle::Invalid::kHex};
// A value in a log line or a descriptor text: controls escaped, every byte
// from 0x80 up copied.
inline constexpr EscapeStyle kQuotedText{
    .named = "\n\r\t", .quote = true, .control = EscapeStyle::Control::kHex};

// Appends `s` to `out`, escaped in `style` (without surrounding quotes).
void AppendEscaped(std::string& out, std::string_view s, const EscapeStyle& style);

// `s` escaped in `style`.
std::string Escaped(std::string_view s, const EscapeStyle& style);

// `s` escaped in `style` between double quotes, as names and values stand
// in error and log texts.
std::string Quoted(std::string_view s, const EscapeStyle& style);

}  // namespace vantor::platform
