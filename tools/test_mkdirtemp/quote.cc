/*
 * Turns arbitrary bytes into a double-quoted string whose unprintable parts are visible. Quote
 * decodes one character at a time from the front of the input and appends either the character's
 * own bytes or an escape. IsPrintable makes that choice, by direct comparison below U+00A0 and by
 * a search of a sorted range table from there up.
 */
#include "tools/test_mkdirtemp/quote.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "tools/test_mkdirtemp/utf8.h"

namespace mkdirtemp {
namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points above U+00A0 that do not print, in ascending order: spaces
// other than U+0020, line and paragraph separators, format characters,
// surrogates, private-use areas, non-characters and the unassigned planes.
// Unassigned code points inside the assigned planes are not listed; they are
// copied as they are.
constexpr std::array kNonPrintable = {
    Range{0x00A0, 0x00A0},    Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},   Range{0x061C, 0x061C},
    Range{0x06DD, 0x06DD},    Range{0x070F, 0x070F},   Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},    Range{0x180E, 0x180E},   Range{0x2000, 0x200F},   Range{0x2028, 0x202F},
    Range{0x205F, 0x2064},    Range{0x2066, 0x206F},   Range{0x3000, 0x3000},   Range{0xD800, 0xF8FF},
    Range{0xFDD0, 0xFDEF},    Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},   Range{0xFFFE, 0xFFFF},
    Range{0x110BD, 0x110BD},  Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A},  Range{0x1FFFE, 0x1FFFF}, Range{0x2FFFE, 0x2FFFF}, Range{0x3FFFE, 0xE00FF},
    Range{0xE01F0, 0x10FFFF},
};

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  // `digits` is a minimum width, padded with zeros; the longest result, a two-character prefix and
  // eight digits, fits `buf`.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0xA0) return true;
  // Finds the first range starting after `r`, so only the one before it can hold `r`. For U+2010
  // that is 0x2000-0x200F, which ends too early, so the character prints.
  auto it = std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it == kNonPrintable.begin() || r > std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Rune u = DecodeRune(s);
    if (!u.valid) {
      // The cast stops a signed char from being sign-extended: byte 0xFF gives \xff, not
      // \xffffffff.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else if (u.rune == '"' || u.rune == '\\') {
      // Tested before IsPrintable, which accepts both characters and would let them through
      // unescaped.
      out.push_back('\\');
      out.push_back(static_cast<char>(u.rune));
    } else if (IsPrintable(u.rune)) {
      out.append(s.substr(0, u.width));
    } else {
      switch (u.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (u.rune < 0x20 || u.rune == 0x7F) {
            AppendHex(out, "\\x", u.rune, 2);
          } else if (u.rune < 0x10000) {
            AppendHex(out, "\\u", u.rune, 4);
          } else {
            AppendHex(out, "\\U", u.rune, 8);
          }
      }
    }
    s.remove_prefix(u.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace mkdirtemp
