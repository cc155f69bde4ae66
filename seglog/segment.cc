/*
 * Turns segment indexes into file names and back, encodes entries as a varint length followed by
 * the data, and walks a segment's bytes to find where its whole entries end. The scan steps from
 * entry to entry by length alone; when a step fails, the leftover bytes and the last whole entry
 * go to the caller's checks, which decide between a torn tail and damage. The functions keep no
 * state between calls.
 */
#include "seglog/segment.h"

#include <cinttypes>
#include <cstdio>

#include "seglog/log.h"

namespace vantor::seglog {

const platform::Error ErrCorrupt = platform::Error::New("log corrupt");
const platform::Error ErrNotFound = platform::Error::New("not found");
const platform::Error ErrOutOfOrder = platform::Error::New("out of order");
const platform::Error ErrUnusable = platform::Error::New("log is unusable after a failed write");

// Zero padding to 20 digits, enough for the largest 64-bit index, makes names sort in index order.
std::string segmentName(uint64_t index) {
  char buf[kNameDigits + 1];
  std::snprintf(buf, sizeof buf, "%020" PRIu64, index);
  return std::string(buf, kNameDigits);
}

std::optional<ParsedName> parseSegmentName(std::string_view name, bool is_dir) {
  if (is_dir || name.size() < kNameDigits) return std::nullopt;
  ParsedName out;
  if (name.size() == kNameDigits) {
    out.kind = SegmentKind::Plain;
  } else if (name.size() == kNameDigits + kStartSuffix.size() && name.ends_with(kStartSuffix)) {
    out.kind = SegmentKind::Start;
  } else if (name.size() == kNameDigits + kEndSuffix.size() && name.ends_with(kEndSuffix)) {
    out.kind = SegmentKind::End;
  } else {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < kNameDigits; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a digit 5 still
    // gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // beyond 64 bits
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  out.index = v;
  return out;
}

// Low seven bits go first, with the high bit set on each byte but the last: 300 becomes 0xAC 0x02,
// and 0 still takes one byte.
void appendUvarint(std::string& dst, uint64_t value) {
  char buf[kMaxUvarintLen];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(value);
  dst.append(buf, n);
}

// Returns the bytes used; 0 means failure, and `*value` is then left untouched.
size_t decodeLongUvarint(std::string_view data, uint64_t* value) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<uint8_t>(data[i]);
    // The tenth byte may only carry the top bit of a 64-bit value; anything
    // else would overflow or need an eleventh byte.
    if (i == kMaxUvarintLen - 1 && b > 1) return 0;
    if (b < 0x80) {
      *value = v | (static_cast<uint64_t>(b) << shift);
      return i + 1;
    }
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return 0;  // ran out before the last prefix byte
}

EntrySpan appendBinaryEntry(std::string& dst, std::string_view data) {
  EntrySpan span;
  span.pos = static_cast<int64_t>(dst.size());
  appendUvarint(dst, data.size());
  dst.append(data);
  span.end = static_cast<int64_t>(dst.size());
  return span;
}

platform::Result<int64_t> loadNextBinaryEntry(std::string_view data) {
  uint64_t len = 0;
  size_t n = decodeUvarint(data, &len);
  // Subtracting n from the size cannot wrap, whereas n + len could for a huge corrupt length.
  if (n == 0 || len > data.size() - n) return ErrCorrupt;
  return static_cast<int64_t>(n + len);
}

// Torn needs every test to pass, since anything doubtful counts as Damaged. When the length prefix
// itself is cut short, `partial` stays empty and the check sees no data.
TailKind classifyEnd(std::string_view rest, uint64_t first_index, bool has_prev, uint64_t prev_index,
                     std::string_view prev, const EntryCheck& check) {
  if (!check.Usable() || rest.empty()) return TailKind::Damaged;
  std::string_view partial;
  uint64_t len = 0;
  size_t n = decodeUvarint(rest, &len);
  if (n == 0) {
    // Either the prefix stops short (all bytes so far continue it, fewer
    // than ten) or it is malformed.
    if (rest.size() >= kMaxUvarintLen) return TailKind::Damaged;
    for (char c : rest) {
      if ((static_cast<uint8_t>(c) & 0x80) == 0) return TailKind::Damaged;
    }
  } else if (len > rest.size() - n) {
    partial = rest.substr(n);
  } else {
    return TailKind::Damaged;  // a whole entry: the scan did not stop here
  }
  uint64_t index = has_prev ? prev_index + 1 : first_index;
  if (!check.is_prefix(index, partial)) return TailKind::Damaged;
  if (has_prev && !check.is_entry(prev_index, prev)) return TailKind::Damaged;
  return TailKind::Torn;
}

TailScan ScanSegment(std::string_view bytes, uint64_t first_index, const EntryCheck& check) {
  TailScan out;
  std::string_view rest = bytes;
  std::string_view prev;
  while (!rest.empty()) {
    platform::Result<int64_t> n = loadNextBinaryEntry(rest);
    if (!n) {
      // With no whole entry yet this is one below first_index, but has_prev is then false and the
      // value goes unused.
      uint64_t prev_index = first_index + out.entries - 1;
      out.kind = classifyEnd(rest, first_index, out.entries > 0, prev_index, prev, check);
      return out;
    }
    uint64_t len = 0;
    size_t p = decodeUvarint(rest, &len);
    prev = rest.substr(p, static_cast<size_t>(len));
    // Advances only past whole entries, so on a failure it is the offset where the unreadable rest
    // begins.
    out.whole_end += *n;
    ++out.entries;
    rest.remove_prefix(static_cast<size_t>(*n));
  }
  return out;
}

}  // namespace vantor::seglog
