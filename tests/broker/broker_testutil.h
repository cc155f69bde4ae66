// Helpers for the broker's tests: a scratch directory, the options of a
// broker on it, a log sink that records lines, hand-made topic logs and what
// a topic log holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "broker/seams.h"
#include "platform/log.h"
#include "platform/time.h"
#include "seglog/log.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/record.h"
#include "vantor/vantor.h"

namespace vantor::testing {

// A fresh directory, removed with everything in it at the end.
class TempDir : public platform::testing::ScratchDir {
 public:
  std::string sub(const std::string& name) const { return *this / name; }
};

// The options of a broker on `dir`.
inline Option At(const std::string& dir) {
  return [=](Options& o) {
    o.LogPath = dir;
    return platform::Error();
  };
}

// The option that turns the broker's metrics on (registered where
// Seams::Registry says).
inline Option WithMetrics() {
  return [](Options& o) {
    o.Metrics = true;
    return platform::Error();
  };
}

// The broker made with `options` and `seams`; nullptr, failing the test,
// when it cannot be made.
inline std::unique_ptr<Vantor> MustOpen(const std::vector<Option>& options, const Seams& seams = {}) {
  auto b = NewVantor(options, seams);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b ? std::move(*b) : nullptr;
}

// How many of this process's descriptors are open on files under `dir`.
inline int OpenFilesUnder(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// The files under `dir` this process holds open although they were deleted.
inline std::vector<std::string> DeletedFilesOpenUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    const std::string deleted = " (deleted)";
    if (!ec && target.rfind(dir + "/", 0) == 0 && target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
      out.push_back(target);
    }
  }
  return out;
}

// Records every line of the levelled logger at or above debug while alive.
class LogCapture {
 public:
  LogCapture() : old_level_(platform::log::GetLevel()) {
    platform::log::SetLevel(platform::log::Level::Debug);
    platform::log::SetSink([this](platform::log::Level level, std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, std::string(msg));
    });
  }
  ~LogCapture() {
    platform::log::SetSink(nullptr);
    platform::log::SetLevel(old_level_);
  }
  std::vector<std::pair<platform::log::Level, std::string>> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(platform::log::Level level, const std::string& msg) {
    std::lock_guard lock(mu_);
    for (const auto& [l, m] : lines_) {
      if (l == level && m == msg) return true;
    }
    return false;
  }
  int Count(platform::log::Level level) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [l, m] : lines_) n += l == level;
    return n;
  }

 private:
  platform::log::Level old_level_;
  std::mutex mu_;
  std::vector<std::pair<platform::log::Level, std::string>> lines_;
};

// The stored record of message `id` on topic `name` with `payload`.
inline std::string Record(int64_t id, const std::string& name, const std::string& payload) {
  Message m;
  m.ID = id;
  m.Topic = std::make_shared<Topic>(name, id, platform::Time::Unix(1650000000, 0));
  m.Payload = std::make_shared<const std::string>(payload);
  m.Created = platform::Time::Unix(1650000000, id);
  return m.Bytes().value();
}

// Appends one length-prefixed entry (LEB128 length, then the bytes).
inline void AppendEntry(std::string& file, const std::string& data) {
  uint64_t n = data.size();
  while (n >= 0x80) {
    file.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  file.push_back(static_cast<char>(n));
  file.append(data);
}

// Writes the segment file of a topic log directory holding entries
// first..first+records.size()-1, making the directory if needed.
inline void WriteSegment(const std::string& dir, uint64_t first, const std::vector<std::string>& records) {
  std::filesystem::create_directories(dir);
  std::string bytes;
  for (const auto& r : records) AppendEntry(bytes, r);
  char name[32];
  snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(first));
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// A topic log directory whose single segment holds messages first..last of
// topic `name`, payload "m<id>".
inline void WriteTopicLog(const std::string& dir, const std::string& name, int64_t first, int64_t last) {
  std::vector<std::string> records;
  for (int64_t id = first; id <= last; ++id) records.push_back(Record(id, name, "m" + std::to_string(id)));
  WriteSegment(dir, static_cast<uint64_t>(first), records);
}

// Every message of the topic log in `dir`, read back in index order by a
// fresh open; an entry that does not decode fails the test.
inline std::vector<Message> LoggedMessages(const std::string& dir) {
  std::vector<Message> out;
  auto l = seglog::Open(dir);
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  if (!l) return out;
  uint64_t first = (*l)->FirstIndex().value(), last = (*l)->LastIndex().value();
  for (uint64_t i = first; last != 0 && i <= last; ++i) {
    auto m = LoadMessage((*l)->Read(i).value());
    EXPECT_TRUE(m.has_value()) << "entry " << i;
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// The IDs of LoggedMessages(dir).
inline std::vector<int64_t> LoggedIDs(const std::string& dir) {
  std::vector<int64_t> ids;
  for (const Message& m : LoggedMessages(dir)) ids.push_back(m.ID);
  return ids;
}

}  // namespace vantor::testing
