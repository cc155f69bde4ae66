// Shared fixtures of the segmented-log tests: a scratch directory on the real
// disk, raw file helpers, the encoding of entries as the log writes them and
// what a log directory reads back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/platform/scratch_dir.h"

namespace vantor::seglog::testing {

// The shared scratch directory, with the name helper these tests use.
class ScratchDir : public platform::testing::ScratchDir {
 public:
  std::string Sub(std::string_view name) const { return *this / std::string(name); }
};

inline void WriteRaw(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names of the plain files of a directory, with their contents.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadRaw(e.path().string());
  }
  return out;
}

// The bytes of a segment file holding `datas` as consecutive entries.
inline std::string Entries(const std::vector<std::string>& datas) {
  std::string out;
  for (const std::string& d : datas) appendBinaryEntry(out, d);
  return out;
}

// Data for entry `index` of a test log, of a length that varies with it.
inline std::string DataFor(uint64_t index, size_t len) {
  std::string s = "entry-" + std::to_string(index) + "-";
  while (s.size() < len) s.push_back(static_cast<char>('a' + (index + s.size()) % 26));
  s.resize(len);
  return s;
}

// Every entry a fresh Open of the log directory at `path` (on the real file
// system) reads back; an entry that cannot be read shows as "<its error>".
inline std::vector<std::string> Reopened(const std::string& path) {
  auto log = Open(path);
  EXPECT_TRUE(log) << log.error().Text();
  if (!log) return {};
  std::vector<std::string> out;
  for (uint64_t i = *(*log)->FirstIndex(); i != 0 && i <= *(*log)->LastIndex(); ++i) {
    auto data = (*log)->Read(i);
    out.push_back(data ? *data : "<" + data.error().Text() + ">");
  }
  return out;
}

}  // namespace vantor::seglog::testing
