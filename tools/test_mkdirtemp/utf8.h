// Strict UTF-8 decoding shared by the quoting and the pattern matcher.
#pragma once

#include <cstddef>
#include <string_view>

namespace mkdirtemp {

// One decoded unit of a byte string: a code point and the bytes it took.
// A byte that does not start a valid UTF-8 sequence (a stray continuation
// byte, a truncated or overlong sequence, an encoded surrogate or a value
// above U+10FFFF) is a unit of its own with `valid` false and `rune` set to
// U+FFFD.
struct Rune {
  char32_t rune = 0;
  size_t width = 0;
  bool valid = false;
};

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the unit at the front of `s`, which must not be empty.
inline Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune invalid{kReplacementRune, 1, false};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < n) return invalid;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, n, true};
}

}  // namespace mkdirtemp
