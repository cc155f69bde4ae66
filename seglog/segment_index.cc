#include "seglog/segment_index.h"

#include <algorithm>
#include <cstring>

#include "platform/crc32c.h"
#include "seglog/log.h"

namespace vantor::seglog {

namespace {

constexpr std::string_view kMagic = "VANTIDX1";
// magic, first, entries, end, checkpoint count, two checksums.
constexpr size_t kHeaderBytes = 8 + 4 * 8 + 2 * 4;
constexpr size_t kTrailerBytes = 4;

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The two regions the tail checksum covers: from the last checkpoint on, at
// most kIndexProofBytes of it (every entry after the checkpoint begins in
// there, by the checkpoint rule), and the last kIndexProofBytes before `end`
// that are not in the first.
struct TailRegions {
  int64_t a_off = 0, a_len = 0, b_off = 0, b_len = 0;
};
TailRegions tailRegions(int64_t cp_offset, int64_t end) {
  TailRegions r;
  r.a_off = cp_offset;
  r.a_len = std::min(end - cp_offset, kIndexProofBytes);
  r.b_off = std::max(r.a_off + r.a_len, end - kIndexProofBytes);
  r.b_len = end - r.b_off;
  return r;
}

// The head and tail checksums of the segment's first `end` bytes; false when
// the segment cannot be read. `a` receives the first tail region.
bool proofChecksums(int64_t cp_offset, int64_t end, const SegmentReader& read, uint32_t* head, uint32_t* tail,
                    std::string* a) {
  std::string buf;
  if (!read(0, static_cast<size_t>(std::min(end, kIndexProofBytes)), &buf)) return false;
  *head = platform::Crc32c(buf);
  TailRegions r = tailRegions(cp_offset, end);
  if (!read(r.a_off, static_cast<size_t>(r.a_len), a)) return false;
  uint32_t crc = platform::Crc32c(*a);
  if (r.b_len > 0) {
    if (!read(r.b_off, static_cast<size_t>(r.b_len), &buf)) return false;
    crc = platform::Crc32c(buf, crc);
  }
  *tail = crc;
  return true;
}

}  // namespace

std::optional<uint64_t> parseIndexName(std::string_view name) {
  if (name.size() != kNameDigits + kIndexSuffix.size() || !name.ends_with(kIndexSuffix)) return std::nullopt;
  std::optional<ParsedName> p = parseSegmentName(name.substr(0, kNameDigits), false);
  if (!p) return std::nullopt;
  return p->index;
}

std::optional<std::string> EncodeSegmentIndex(uint64_t first, uint64_t entries, int64_t end,
                                              std::span<const Checkpoint> checkpoints,
                                              const SegmentReader& read) {
  if (checkpoints.empty() || entries == 0 || end <= 0) return std::nullopt;
  std::string a;
  uint32_t head_crc = 0, tail_crc = 0;
  if (!proofChecksums(checkpoints.back().offset, end, read, &head_crc, &tail_crc, &a)) return std::nullopt;
  std::string out;
  out.reserve(kHeaderBytes + checkpoints.size() * 4 + kTrailerBytes);
  out.append(kMagic);
  putU64(out, first);
  putU64(out, entries);
  putU64(out, static_cast<uint64_t>(end));
  putU64(out, checkpoints.size());
  putU32(out, head_crc);
  putU32(out, tail_crc);
  Checkpoint prev{};
  for (const Checkpoint& c : checkpoints) {
    appendUvarint(out, c.entry - prev.entry);
    appendUvarint(out, static_cast<uint64_t>(c.offset - prev.offset));
    prev = c;
  }
  putU32(out, platform::Crc32c(out));
  return out;
}

std::optional<IndexedPrefix> TrustSegmentIndex(std::string_view bytes, uint64_t first, int64_t file_size,
                                               const SegmentReader& read) {
  if (bytes.size() < kHeaderBytes + kTrailerBytes) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kTrailerBytes);
  if (getU32(bytes.data() + body.size()) != platform::Crc32c(body)) return std::nullopt;
  if (body.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const char* h = body.data() + kMagic.size();
  const uint64_t idx_first = getU64(h), entries = getU64(h + 8), end = getU64(h + 16), count = getU64(h + 24);
  const uint32_t head_crc = getU32(h + 32), tail_crc = getU32(h + 36);
  if (idx_first != first || entries == 0 || end == 0) return std::nullopt;
  // Never past the file: a segment cut shorter since is not described.
  if (end > static_cast<uint64_t>(file_size) || end > static_cast<uint64_t>(MaxSegmentFileSize)) {
    return std::nullopt;
  }
  // A checkpoint per kCheckpointBytes at most, and two prefixes of at most
  // ten bytes each: the count is bounded by the bytes it describes and by
  // the file that holds it, before anything is allocated for it.
  std::string_view cps = body.substr(kHeaderBytes);
  if (count == 0 || count > end / kCheckpointBytes + 1 || count > cps.size() / 2) return std::nullopt;
  IndexedPrefix out;
  out.entries = entries;
  out.end = static_cast<int64_t>(end);
  out.checkpoints.reserve(static_cast<size_t>(count));
  Checkpoint prev{};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t de = 0, doff = 0;
    size_t n = decodeUvarint(cps, &de);
    if (n == 0) return std::nullopt;
    cps.remove_prefix(n);
    n = decodeUvarint(cps, &doff);
    if (n == 0) return std::nullopt;
    cps.remove_prefix(n);
    if (i == 0) {
      if (de != 0 || doff != 0) return std::nullopt;  // the first entry, at offset 0
    } else {
      // Checkpoints ascend, at least kCheckpointBytes apart, within the
      // indexed entries and bytes.
      if (de == 0 || de >= entries - prev.entry || doff < static_cast<uint64_t>(kCheckpointBytes) ||
          doff >= end - static_cast<uint64_t>(prev.offset)) {
        return std::nullopt;
      }
    }
    prev = Checkpoint{prev.entry + de, prev.offset + static_cast<int64_t>(doff)};
    out.checkpoints.push_back(prev);
  }
  if (!cps.empty()) return std::nullopt;

  // The proof: the segment's bytes at both ends of what is indexed are the
  // ones indexed, and the entries from the last checkpoint end exactly at
  // `end`, as many as the index says.
  const Checkpoint last = out.checkpoints.back();
  uint32_t head = 0, tail = 0;
  std::string a;
  if (!proofChecksums(last.offset, out.end, read, &head, &tail, &a)) return std::nullopt;
  if (head != head_crc || tail != tail_crc) return std::nullopt;
  int64_t pos = last.offset, last_entry = last.offset;
  uint64_t entry = last.entry;
  while (pos < out.end) {
    // Every entry after the checkpoint begins within kCheckpointBytes of
    // it (else it would have a checkpoint of its own), so inside `a`.
    if (pos != last.offset && pos >= last.offset + kCheckpointBytes) return std::nullopt;
    uint64_t len = 0;
    size_t n = decodeUvarint(std::string_view(a).substr(static_cast<size_t>(pos - last.offset)), &len);
    if (n == 0 || len > static_cast<uint64_t>(out.end - pos) - n) return std::nullopt;
    last_entry = pos;
    pos += static_cast<int64_t>(n + len);
    ++entry;
  }
  if (pos != out.end || entry != entries) return std::nullopt;
  out.last_entry = last_entry;
  return out;
}

}  // namespace vantor::seglog
