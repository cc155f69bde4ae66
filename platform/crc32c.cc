#include "platform/crc32c.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#endif

namespace vantor::platform {
namespace {

// The reflected form of 0x1EDC6F41.
constexpr uint32_t kPoly = 0x82f63b78;

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes fold in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr Tables kTables = makeTables();

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

uint32_t Crc32cTable(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint32_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    // Little-endian load: the first byte of the eight is the lowest.
    uint64_t v = load64(p) ^ c;
    c = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^ kTables[5][(v >> 16) & 0xff] ^
        kTables[4][(v >> 24) & 0xff] ^ kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
        kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
  }
  for (; n > 0; --n, ++p) c = kTables[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)

namespace {

// The longest stream of the three-stream loop, in 8-byte words; longer
// inputs run it block after block.
constexpr size_t kMaxStreamWords = 64;

// x^n mod P, reflected (bit 31 is x^0), for the shifts that join the three
// streams: Shifts[k] = {x^(64k - 32), x^(128k - 32)}, the factors that move
// a CRC register past k and past 2k words of zeros (see joinStreams).
struct Shift {
  uint32_t one = 0, two = 0;
};
using ShiftTable = std::array<Shift, kMaxStreamWords + 1>;

constexpr ShiftTable makeShifts() {
  ShiftTable t{};
  uint32_t v = 0x80000000u;  // x^0
  const size_t last = 128 * kMaxStreamWords - 32;
  for (size_t n = 0; n <= last; ++n) {
    if ((n + 32) % 64 == 0 && (n + 32) / 64 <= kMaxStreamWords) t[(n + 32) / 64].one = v;
    if ((n + 32) % 128 == 0) t[(n + 32) / 128].two = v;
    v = (v & 1) != 0 ? (v >> 1) ^ kPoly : v >> 1;  // times x
  }
  return t;
}

constexpr ShiftTable kShifts = makeShifts();

bool hasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") != 0;
  return has;
}

// The register after three streams of `k` words each, `a` over the first
// (begun from the state so far), `b` and `c` over the next two (begun from
// 0): by linearity, a moved past 2k words, plus b moved past k, plus c.
// Moving register r past n bits is r * x^n mod P; the carry-less product
// r * x^(n - 32) (63 bits, shifted into the 64-bit reflected order) fed
// to the crc32 instruction from 0 multiplies it by the x^32 left.
__attribute__((target("sse4.2,pclmul"))) uint64_t joinStreams(uint64_t a, uint64_t b, uint64_t c, size_t k) {
  const __m128i va = _mm_cvtsi64_si128(static_cast<int64_t>(a));
  const __m128i vb = _mm_cvtsi64_si128(static_cast<int64_t>(b));
  const __m128i ka = _mm_cvtsi32_si128(static_cast<int>(kShifts[k].two));
  const __m128i kb = _mm_cvtsi32_si128(static_cast<int>(kShifts[k].one));
  const __m128i moved = _mm_xor_si128(_mm_clmulepi64_si128(va, ka, 0), _mm_clmulepi64_si128(vb, kb, 0));
  const auto word = static_cast<uint64_t>(_mm_cvtsi128_si64(moved)) << 1;
  return _mm_crc32_u64(0, word) ^ c;
}

}  // namespace

bool HardwareCrc32c() {
  static const bool has = __builtin_cpu_supports("sse4.2") != 0;
  return has;
}

// One stream of crc32 instructions waits on each one's result (three
// cycles each); where the CPU also has carry-less multiplication, an input
// of three words or more is cut into three streams computed side by side
// and joined, about twice as fast for a record of a few hundred bytes.
__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cHardware(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint64_t c = ~crc;
  if (n >= 24 && hasClmul()) {
    while (n >= 24) {
      const size_t k = std::min(n / 24, kMaxStreamWords);
      uint64_t a = c, b = 0, d = 0;
      const unsigned char* q = p;
      for (size_t i = 0; i < k; ++i, q += 8) {
        a = _mm_crc32_u64(a, load64(q));
        b = _mm_crc32_u64(b, load64(q + 8 * k));
        d = _mm_crc32_u64(d, load64(q + 16 * k));
      }
      c = joinStreams(a, b, d, k);
      p += 24 * k;
      n -= 24 * k;
    }
  }
  for (; n >= 8; n -= 8, p += 8) c = _mm_crc32_u64(c, load64(p));
  auto c32 = static_cast<uint32_t>(c);
  if (n >= 4) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    c32 = _mm_crc32_u32(c32, v);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

#else

bool HardwareCrc32c() { return false; }

uint32_t Crc32cHardware(std::string_view data, uint32_t crc) { return Crc32cTable(data, crc); }

#endif

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  return HardwareCrc32c() ? Crc32cHardware(data, crc) : Crc32cTable(data, crc);
}

}  // namespace vantor::platform
