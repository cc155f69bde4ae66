// verify's check of a log against the plain entry-by-entry reading of the
// same files: arbitrary bytes become one or two segment files, checked in
// tiny blocks on two threads; both must give the same report.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/offline_log.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/cli/verify_oracle.h"

namespace {

// The run's scratch directory, removed at exit.
struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantor-fuzz-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) abort();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& Dir() {
  static const Scratch scratch;
  return scratch.path;
}

void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t block = 1 + static_cast<uint8_t>(in[0]) % 32;
  const size_t split = static_cast<uint8_t>(in[1]);  // 0: one segment
  in.remove_prefix(2);
  const std::string dir = Dir() + "/t";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directory(dir);
  if (split == 0 || split >= in.size()) {
    Write(dir + "/" + vantor::seglog::segmentName(1), in);
  } else {
    // The second segment follows on from the whole entries of the first.
    std::string_view first = in.substr(0, split);
    vantor::seglog::TailScan scan = vantor::seglog::ScanSegment(first, 1, vantor::seglog::EntryCheck{});
    Write(dir + "/" + vantor::seglog::segmentName(1), first);
    Write(dir + "/" + vantor::seglog::segmentName(1 + scan.entries), in.substr(split));
  }
  vantor::inspect::LogReport want = vantor::testing::OracleVerify(dir, "t");
  vantor::inspect::LogReport got = vantor::inspect::VerifyLog(dir, "t", nullptr, {block, 2});
  std::string diff = vantor::testing::ReportDifference(got, want);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s", diff.c_str());
    abort();
  }
  return 0;
}
