// A child process puts in a loop and reports each acknowledged ID; it is
// killed at random moments. After every kill a new broker restores every
// acknowledged message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "seglog/log.h"
#include "tests/vantor/broker_testutil.h"
#include "vantor/vantor.h"

namespace vantor {
namespace {

using platform::Error;

Option At(const std::string& dir) {
  return [dir](Options& o) {
    o.LogPath = dir;
    return Error();
  };
}

[[noreturn]] void PutForever(const std::string& dir, int ack_fd) {
  auto b = NewVantor({At(dir)});
  if (!b) _exit(3);
  TopicPtr t = (*b)->NewTopic("t");
  for (;;) {
    Message m = (*b)->NewMessage(t, "payload of message " + std::to_string(t->Sequence.load() + 1));
    if (!(*b)->Put(m).ok()) _exit(4);
    int64_t id = m.ID;
    if (write(ack_fd, &id, sizeof id) != sizeof id) _exit(5);
  }
}

// A kill can cut the write of an entry that was never acknowledged short
// (the kernel copies a write page by page). The log format treats a partial
// last entry as corruption, so the test cuts such a torn tail off, as an
// operator would, and counts it. Returns whether it found one.
bool CutTornTail(const std::string& dir) {
  std::vector<std::string> segments;
  for (const auto& e : std::filesystem::directory_iterator(dir)) segments.push_back(e.path().string());
  if (segments.empty()) return false;
  std::sort(segments.begin(), segments.end());
  const std::string& last = segments.back();
  std::ifstream in(last, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t len = 0;
    int shift = 0;
    size_t p = pos;
    bool done = false;
    while (p < bytes.size() && shift < 64) {
      auto b = static_cast<unsigned char>(bytes[p++]);
      len |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (b < 0x80) {
        done = true;
        break;
      }
    }
    if (!done || len > bytes.size() - p) break;
    pos = p + len;
  }
  if (pos == bytes.size()) return false;
  std::filesystem::resize_file(last, pos);
  return true;
}

TEST(BrokerCrash, EveryAcknowledgedMessageSurvivesSigkill) {
  int torn = 0;
  testing::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  int64_t acked = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      PutForever(dir.path(), fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child stopped by itself with status " << WEXITSTATUS(st);
    int64_t id = 0;
    while (read(fds[0], &id, sizeof id) == sizeof id) {
      EXPECT_EQ(id, acked + 1);
      acked = id;
    }
    close(fds[0]);

    auto b = NewVantor({At(dir.path())});
    if (!b && b.error().Is(seglog::ErrCorrupt) && CutTornTail(dir.sub("t"))) {
      ++torn;
      b = NewVantor({At(dir.path())});
    }
    ASSERT_TRUE(b.has_value()) << "round " << round << ": " << b.error().Text();
    TopicPtr t = (*b)->NewTopic("t");
    int64_t seq = t->Sequence.load();
    EXPECT_TRUE(seq == acked || seq == acked + 1) << "sequence " << seq << ", acknowledged " << acked;

    auto l = seglog::Open(dir.sub("t"));
    ASSERT_TRUE(l.has_value());
    for (int64_t i = 1; i <= acked; ++i) {
      auto entry = (*l)->Read(static_cast<uint64_t>(i));
      ASSERT_TRUE(entry.has_value()) << i;
      auto m = LoadMessage(*entry);
      ASSERT_TRUE(m.has_value()) << i;
      EXPECT_EQ(m->ID, i);
      EXPECT_EQ(*m->Payload, "payload of message " + std::to_string(i));
    }
    // The next child continues from whatever the log holds, acknowledged or not.
    acked = seq;
  }
  EXPECT_GT(acked, 0);
  if (torn > 0) std::printf("torn unacknowledged tails cut: %d\n", torn);
}

}  // namespace
}  // namespace vantor
