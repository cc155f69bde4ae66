// Splits the input into a few segment files (names and contents chosen by
// the input) in a fresh directory, opens it as a log, reads every entry
// (one by one and in runs of ReadRange), appends one and opens it again (a
// torn tail being cut by the first Open under a simple check). Nothing may
// crash, and the results must agree with each other:
//   input := head:u8 file{count}   (count = 1 + head % 4, segment size from head / 4)
//   file  := name:u8 index:u8 len:u16le bytes[len]   (the last file takes the rest)
// The runs' limits come from the input's size.
// Directories go to /dev/shm when it exists, where flushing costs nothing.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"

namespace {

std::string TempRoot() {
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

struct Reader {
  std::string_view in;
  uint8_t U8() {
    if (in.empty()) return 0;
    auto b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads the entries from `first` on in runs of at most `max` entries and
// about `max_bytes`, checking them against `each`, what Read gave for them:
// a run holds what Read gives, and stops at an error only where Read fails
// on the entry after what it gave.
void ReadInRuns(vantor::seglog::Log& log, uint64_t first,
                const std::vector<vantor::platform::Result<std::string>>& each, size_t max,
                size_t max_bytes) {
  size_t k = 0;
  while (k < each.size()) {
    size_t want = std::min(max, each.size() - k);
    vantor::seglog::EntryRun run;
    vantor::platform::Error err = log.ReadRange(first + k, want, max_bytes, &run);
    Check(run.first == first + k && run.size() <= want);
    size_t bytes = 0;
    for (size_t j = 0; j < run.size(); ++j) {
      Check(each[k + j] && *each[k + j] == run[j]);
      bytes += run[j].size();
      // Only the last entry of a run takes it to the budget.
      if (j + 1 < run.size()) Check(bytes < max_bytes);
    }
    if (!err.ok()) {
      Check(err == vantor::seglog::ErrCorrupt || err.Errno() != 0);
      Check(run.size() < want && !each[k + run.size()]);
      k += run.size() + 1;
      continue;
    }
    Check(run.size() == want || (run.size() > 0 && bytes >= max_bytes));
    k += run.size();
  }
}

// Reads every entry of the log, checking each result is one the log may give
// and that runs of them read with ReadRange agree.
void ReadEverything(vantor::seglog::Log& log, size_t run_max, size_t run_bytes) {
  uint64_t first = *log.FirstIndex(), last = *log.LastIndex();
  Check(log.Read(0).error() == vantor::seglog::ErrNotFound);
  vantor::seglog::EntryRun run;
  Check(log.ReadRange(0, 1, 1, &run) == vantor::seglog::ErrNotFound);
  if (last != UINT64_MAX) {
    Check(log.Read(last + 1).error() == vantor::seglog::ErrNotFound);
    Check(log.ReadRange(last + 1, 1, 1, &run) == vantor::seglog::ErrNotFound);
  }
  if (first == 0) return;
  std::vector<vantor::platform::Result<std::string>> each;
  for (uint64_t i = first; i <= last && each.size() < 2000; ++i) {
    each.push_back(log.Read(i));
    if (!each.back())
      Check(each.back().error() == vantor::seglog::ErrCorrupt || each.back().error().Errno() != 0);
    if (i == UINT64_MAX) break;
  }
  ReadInRuns(log, first, each, run_max, run_bytes);
  ReadInRuns(log, first, each, each.size(), SIZE_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string tmpl = TempRoot() + "/fuzz_open-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 0;
  const std::string dir = tmpl;

  Reader r{std::string_view(reinterpret_cast<const char*>(bytes), size)};
  uint8_t head = r.U8();
  int count = 1 + head % 4;
  // Runs of ReadRange: at most 1..16 entries and 1..4096 bytes.
  size_t run_max = 1 + size % 16, run_bytes = size_t{1} << (size / 16) % 13;
  vantor::seglog::Config config{.segment_size = 8 * (1 + (head >> 2))};
  // A check that finds tears often in random bytes: an entry is anything
  // that does not begin with 0xff, and so is a partial one.
  config.tail_check.is_prefix = [](uint64_t, std::string_view d) { return d.empty() || d[0] != '\xff'; };
  config.tail_check.is_entry = [](uint64_t, std::string_view d) { return d.empty() || d[0] != '\xff'; };
  for (int f = 0; f < count; ++f) {
    uint8_t name = r.U8(), idx = r.U8();
    // Mostly small indexes, so segments overlap or leave gaps; sometimes
    // indexes at the top of the 64-bit range.
    uint64_t index = (name & 0x40) ? UINT64_MAX - idx : 1 + idx;
    std::string file = vantor::seglog::segmentName(index);
    if ((name & 0x3) == 1) file += ".START";
    if ((name & 0x3) == 2) file += ".END";
    if ((name & 0x3) == 3) file = "other-" + std::to_string(idx);  // not a segment
    size_t len = r.U8();
    len |= static_cast<size_t>(r.U8()) << 8;
    if (f == count - 1 || len > r.in.size()) len = r.in.size();
    // One path per generated file: the temporary does not matter.
    std::ofstream(dir + "/" + file, std::ios::binary)  // NOLINT(performance-inefficient-string-concatenation)
        .write(r.in.data(), static_cast<std::streamsize>(len));
    r.in.remove_prefix(len);
  }

  auto log = vantor::seglog::Open(dir, config);
  if (log && (*log)->Repaired()) {
    // The cut leaves the file at the reported length.
    const vantor::seglog::TailRepair& r = *(*log)->Repaired();
    Check(r.cut > 0 && static_cast<int64_t>(std::filesystem::file_size(r.segment)) == r.offset);
  }
  if (log) {
    ReadEverything(**log, run_max, run_bytes);
    // Append up to three entries, as far as the index space allows.
    uint64_t last = *(*log)->LastIndex(), added = 0;
    for (int k = 0; k < 3; ++k) {
      uint64_t next = last + added + 1;
      vantor::platform::Error err = (*log)->Write(next, "appended-" + std::to_string(k));
      if (next == 0) {
        Check(err == vantor::seglog::ErrOutOfOrder);
        break;
      }
      Check(err.ok());
      ++added;
    }
    Check(*(*log)->LastIndex() == last + added);
    uint64_t first = *(*log)->FirstIndex();
    log->reset();
    auto again = vantor::seglog::Open(dir, config);
    Check(again.has_value());
    Check(!(*again)->Repaired());
    Check(*(*again)->FirstIndex() == first);
    Check(*(*again)->LastIndex() == last + added);
    for (uint64_t k = 0; k < added; ++k) {
      vantor::platform::Result<std::string> data = (*again)->Read(last + 1 + k);
      Check(data && *data == "appended-" + std::to_string(k));
    }
    ReadEverything(**again, run_max, run_bytes);
  } else {
    Check(log.error() == vantor::seglog::ErrCorrupt || log.error().Errno() != 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
