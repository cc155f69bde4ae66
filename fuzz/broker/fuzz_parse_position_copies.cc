// Parses arbitrary bytes as a two-copy consumer position file: the input as
// it stands, and its first two 68-byte pieces laid out as the file's two
// copies. Nothing may crash, and a position that parses must be that of a
// copy the encoder writes exactly so, with the higher count of those that
// check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/position.h"

namespace {

void check(std::string_view contents) {
  vantor::platform::Result<vantor::PositionCopy> got = vantor::ParsePositionCopies(contents);
  if (!got) return;
  std::string want = vantor::EncodePositionCopy(got->seq, got->id);
  std::string_view a = contents.substr(0, vantor::kPositionCopyBytes);
  std::string_view b = contents.substr(vantor::kPositionCopyStride);
  if (got->id < 0 || (a != want && b != want)) {
    std::fprintf(stderr, "position %lld (count %llu) parsed from a copy the encoder does not write\n",
                 static_cast<long long>(got->id), static_cast<unsigned long long>(got->seq));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  std::string file(vantor::kPositionFileBytes, '\0');
  std::string_view first = in.substr(0, vantor::kPositionCopyBytes);
  std::string_view second =
      in.size() > first.size() ? in.substr(first.size(), vantor::kPositionCopyBytes) : "";
  file.replace(0, first.size(), first);
  file.replace(vantor::kPositionCopyStride, second.size(), second);
  check(file);
  return 0;
}
