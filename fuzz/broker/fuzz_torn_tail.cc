// The torn-tail rule with the broker's stored-record check, on segments built
// from the input: whole records of their own index, an optional cut-short
// record after them, then an optional flipped byte anywhere:
//   input := count:u8 cut:u16le flip_at:u16le flip:u8 payload bytes...
// (count % 8 whole records; `cut` bytes of one more record when cut > 0; the
// byte at flip_at % size XORed with flip). Raw bytes follow when count >= 128.
// The scan's answer must agree with itself: the whole part rescans clean with
// the same entries, and a tear is an incomplete entry whose partial data the
// check accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/message_record.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "vantor/record.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string RecordBytes(int64_t id, std::string_view payload) {
  vantor::Message m;
  m.ID = id;
  m.Topic = std::make_shared<vantor::Topic>("t", id, vantor::platform::Time::Unix(1650000000, 0));
  m.Payload = std::make_shared<const std::string>(payload);
  m.Created = vantor::platform::Time::Unix(1650000000, id);
  return m.Bytes().value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 6) return 0;
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  uint8_t count = static_cast<uint8_t>(in[0]);
  size_t cut = static_cast<uint8_t>(in[1]) | static_cast<size_t>(static_cast<uint8_t>(in[2])) << 8;
  size_t flip_at = static_cast<uint8_t>(in[3]) | static_cast<size_t>(static_cast<uint8_t>(in[4])) << 8;
  auto flip = static_cast<uint8_t>(in[5]);
  std::string_view rest = in.substr(6);

  std::string segment;
  if (count >= 128) {
    segment.assign(rest);
  } else {
    int n = count % 8;
    for (int i = 1; i <= n; ++i) {
      std::string_view payload = rest.substr(0, std::min<size_t>(rest.size(), 40u * i));
      vantor::seglog::appendBinaryEntry(segment, RecordBytes(i, payload));
    }
    if (cut > 0) {
      std::string next;
      vantor::seglog::appendBinaryEntry(next, RecordBytes(n + 1, rest));
      segment.append(next, 0, std::min(cut, next.size()));
    }
  }
  if (!segment.empty()) segment[flip_at % segment.size()] ^= static_cast<char>(flip);

  vantor::seglog::EntryCheck check;
  check.is_prefix = [](uint64_t i, std::string_view d) {
    return i <= INT64_MAX && vantor::IsStoredRecordPrefixOf(d, static_cast<int64_t>(i));
  };
  check.is_entry = [](uint64_t i, std::string_view d) {
    return i <= INT64_MAX && vantor::IsStoredRecordOf(d, static_cast<int64_t>(i));
  };

  vantor::seglog::TailScan scan = vantor::seglog::ScanSegment(segment, 1, check);
  Check(scan.whole_end >= 0 && static_cast<size_t>(scan.whole_end) <= segment.size());
  Check((scan.kind == vantor::seglog::TailKind::Clean) ==
        (static_cast<size_t>(scan.whole_end) == segment.size()));
  std::string_view whole = std::string_view(segment).substr(0, static_cast<size_t>(scan.whole_end));
  vantor::seglog::TailScan again = vantor::seglog::ScanSegment(whole, 1, check);
  Check(again.kind == vantor::seglog::TailKind::Clean && again.entries == scan.entries);
  if (scan.kind == vantor::seglog::TailKind::Torn) {
    std::string_view tail = std::string_view(segment).substr(static_cast<size_t>(scan.whole_end));
    Check(!vantor::seglog::loadNextBinaryEntry(tail));
    uint64_t len = 0;
    size_t p = vantor::seglog::decodeUvarint(tail, &len);
    std::string_view partial = p == 0 ? std::string_view() : tail.substr(p);
    Check(vantor::IsStoredRecordPrefix(partial));
    Check(vantor::IsStoredRecordPrefixOf(partial, static_cast<int64_t>(scan.entries) + 1));
  }
  // Without a check nothing is torn.
  vantor::seglog::TailScan unchecked = vantor::seglog::ScanSegment(segment, 1, vantor::seglog::EntryCheck{});
  Check(unchecked.kind != vantor::seglog::TailKind::Torn && unchecked.whole_end == scan.whole_end);
  // An unflipped segment of whole records and a cut is clean or torn.
  if (count < 128 && flip == 0) Check(scan.kind != vantor::seglog::TailKind::Damaged);
  return 0;
}
