// Quoting of strings for error lines: a string in double quotes, with every
// character a reader could not see or could misread written as an escape.
#pragma once

#include <string>
#include <string_view>

namespace mkdirtemp {

// `s` in double quotes. A double quote and a backslash get a backslash in
// front; the control characters with a short form are written \a \b \f \n
// \r \t \v; other bytes below 0x20 and 0x7F as \xNN; other code points that
// do not print (C1 controls, format characters, spaces other than the ASCII
// blank, surrogates, private use and non-characters) as \uNNNN or
// \UNNNNNNNN; a byte that is not part of valid UTF-8 as \xNN. Everything
// else, printable UTF-8 included, is copied unchanged. Hex digits are lower
// case.
std::string Quote(std::string_view s);

// Whether code point `r` is written as itself by Quote.
bool IsPrintable(char32_t r);

}  // namespace mkdirtemp
