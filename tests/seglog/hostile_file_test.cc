// Segment files that are not what a log writes: links, FIFOs, devices,
// huge or zero-filled files. Each either loads with its memory bounded (by
// the log's own count of the bytes it holds) or is refused with a clear
// error before any of it is read, never a hang, a crash or a write outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/fault_fs.h"

namespace vantor::seglog {
namespace {

using platform::fs::FaultFileSystem;
using platform::fs::Op;
using testing::Entries;
using testing::ReadRaw;
using testing::ScratchDir;
using testing::WriteRaw;

void Sparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

TEST(HostileFiles, LastSegment) {
  ScratchDir outside;
  const std::string target = outside.Sub("target");
  struct Case {
    const char* name;
    // Puts a hostile last segment at `path` (the log holds segment 1 with
    // two entries before it, so it is segment 3).
    std::function<bool(const std::string& path)> make;  // false: not possible here, skip
    std::string error;                                  // text after "<path>: "; "" = opens
    uint64_t last_index;                                // when it opens
    int64_t max_held;                                   // bound on HeldBytes when it opens
  };
  const int64_t kZeros = 64 << 20;
  const Case cases[] = {
      {"link to a file outside",
       [&](const std::string& p) {
         WriteRaw(target, Entries({"outside"}));
         return ::symlink(target.c_str(), p.c_str()) == 0;
       },
       "not a regular file (a symbolic link)", 0, 0},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       "not a regular file (a symbolic link)", 0, 0},
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0640) == 0; },
       "not a regular file (a named pipe)", 0, 0},
      {"device node",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0640, makedev(1, 5)) == 0; },
       "not a regular file (a device)", 0, 0},
      {"sparse 1 TiB file",
       [](const std::string& p) {
         Sparse(p, int64_t{1} << 40);
         return !::testing::Test::HasFatalFailure();
       },
       "segment file too large to load: 1099511627776 bytes (at most 17179869184)", 0, 0},
      // What some file systems leave after a power cut: every byte 0, which
      // reads as empty entries, one per byte. Valid as a format; its index
      // takes a sliver of its size.
      {"64 MiB of zeros",
       [&](const std::string& p) {
         WriteRaw(p, std::string(static_cast<size_t>(kZeros), '\0'));
         return !::testing::Test::HasFatalFailure();
       },
       "", 2 + static_cast<uint64_t>(kZeros), kZeros / 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteRaw(dir.Sub(segmentName(1)), Entries({"one", "two"}));
    const std::string last = dir.Sub(segmentName(3));
    if (!c.make(last)) {
      std::printf("skipped: %s (%s)\n", c.name, platform::ErrnoText(errno).c_str());
      continue;
    }
    FaultFileSystem counting;
    auto log = Open(dir.path(), Config{.fs = &counting});
    if (c.error.empty()) {
      ASSERT_TRUE(log) << log.error().Text();
      EXPECT_EQ(*(*log)->LastIndex(), c.last_index);
      EXPECT_EQ(*(*log)->Read(c.last_index), "");
      EXPECT_LE((*log)->HeldBytes(), c.max_held);
      continue;
    }
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().Text(), "open " + last + ": " + c.error);
    EXPECT_EQ(counting.Count(Op::ReadAt), 0) << "refused before any read";
  }
  // Nothing was written through the link.
  EXPECT_EQ(ReadRaw(target), Entries({"outside"}));
}

// A log whose entries are never empty (Config::nonempty_entries) refuses a
// zero byte where an entry begins at once, naming the file and the offset,
// instead of counting a zero-filled or sparse file as an entry per byte.
TEST(HostileFiles, ZerosWhereAnEntryBeginsInALogWithoutEmptyEntries) {
  const std::string two = Entries({"one", "two"});
  const int64_t k15GiB = int64_t{15} << 30;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // makes the last segment, segment 3
    int64_t offset;                                     // where the error says the zeros begin
  };
  const Case cases[] = {
      {"sparse 15 GiB file", [&](const std::string& p) { Sparse(p, k15GiB); }, 0},
      {"entries, then a sparse extension to 15 GiB",
       [&](const std::string& p) {
         WriteRaw(p, two);
         ASSERT_EQ(::truncate(p.c_str(), k15GiB), 0);
       },
       static_cast<int64_t>(two.size())},
      {"entries, then a few zero bytes",
       [&](const std::string& p) { WriteRaw(p, two + std::string(5, '\0')); },
       static_cast<int64_t>(two.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteRaw(dir.Sub(segmentName(1)), two);
    const std::string last = dir.Sub(segmentName(3));
    c.make(last);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto size = std::filesystem::file_size(last);
    FaultFileSystem counting;
    auto log = Open(dir.path(), Config{.fs = &counting, .nonempty_entries = true});
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().Is(ErrCorrupt));
    EXPECT_EQ(log.error().Text(), "segment file " + last + ": zero bytes at offset " +
                                      std::to_string(c.offset) +
                                      ", where an entry begins (a zero-filled or sparse file?): log corrupt");
    // One piece of the file is read, not the whole of it.
    EXPECT_LE(counting.Count(Op::ReadAt), 2);
    EXPECT_EQ(std::filesystem::file_size(last), size) << "nothing is cut";
  }
}

TEST(HostileFiles, ZeroFilledOlderSegmentIsRefusedWhenRead) {
  ScratchDir dir;
  WriteRaw(dir.Sub(segmentName(1)), std::string(64 << 10, '\0'));
  WriteRaw(dir.Sub(segmentName(3)), Entries({"3"}));
  auto log = Open(dir.path(), Config{.nonempty_entries = true});
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(*(*log)->Read(3), "3");
  auto older = (*log)->Read(1);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Text(),
            "segment file " + dir.Sub(segmentName(1)) +
                ": zero bytes at offset 0, where an entry begins (a zero-filled or sparse "
                "file?): log corrupt");
}

TEST(HostileFiles, LogWithoutEmptyEntriesRefusesToWriteOne) {
  ScratchDir dir;
  auto log = Open(dir.path(), Config{.nonempty_entries = true});
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_FALSE((*log)->Write(1, "").ok());
  ASSERT_TRUE((*log)->Write(1, "one").ok());
  std::string_view batch[] = {"two", ""};
  size_t appended = 9;
  EXPECT_FALSE((*log)->WriteBatch(2, batch, &appended).ok());
  EXPECT_EQ(appended, 0u);
  EXPECT_EQ(*(*log)->LastIndex(), 1u);
  log->reset();
  auto again = Open(dir.path(), Config{.nonempty_entries = true});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*(*again)->Read(1), "one");
}

TEST(HostileFiles, OlderSegmentIsRefusedWhenRead) {
  ScratchDir dir;
  ScratchDir outside;
  WriteRaw(outside.Sub("target"), Entries({"1", "2"}));
  ASSERT_EQ(::symlink(outside.Sub("target").c_str(), dir.Sub(segmentName(1)).c_str()), 0);
  WriteRaw(dir.Sub(segmentName(3)), Entries({"3"}));
  auto log = Open(dir.path());
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(*(*log)->Read(3), "3");
  auto older = (*log)->Read(1);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Text(),
            "open " + dir.Sub(segmentName(1)) + ": not a regular file (a symbolic link)");
}

TEST(HostileFiles, RolloverDoesNotFollowALinkInTheNextSegmentsPlace) {
  ScratchDir dir;
  ScratchDir outside;
  const std::string target = outside.Sub("target");
  WriteRaw(target, "keep");
  WriteRaw(dir.Sub(segmentName(1)), "");
  auto log = Open(dir.path(), Config{.segment_size = 4});
  ASSERT_TRUE(log) << log.error().Text();
  // The next segment's name is taken by a link to a file outside.
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub(segmentName(2)).c_str()), 0);
  // Entry 1 fills the segment and counts; the rollover is refused.
  ASSERT_TRUE((*log)->Write(1, "full").ok());
  platform::Error err = (*log)->Write(2, "next");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), ELOOP) << err.Text();
  EXPECT_EQ(ReadRaw(target), "keep");
  EXPECT_EQ(*(*log)->Read(1), "full");
}

}  // namespace
}  // namespace vantor::seglog
