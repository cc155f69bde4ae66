// The index files of segments: a log opened with them reads back exactly
// what the same directory without them reads back (entries, extent, torn
// tail cut, errors), whatever way the segment ended and whatever happened to
// the index; and an index is used only where it still describes its segment.
#include "seglog/segment_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crc32c.h"
#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"

namespace vantor::seglog {
namespace {

namespace sfs = std::filesystem;
using testing::ReadRaw;
using testing::ScratchDir;
using testing::WriteRaw;

// Entry i: "<i>" and a filler whose length varies with i, so that entries
// of one and two prefix bytes mix and checkpoints fall between entries.
std::string Rec(uint64_t i) {
  std::string s = "<" + std::to_string(i) + ">";
  s.append(40 + (i * 37) % 400, static_cast<char>('a' + i % 26));
  return s;
}

EntryCheck RecCheck() {
  EntryCheck c;
  c.is_prefix = [](uint64_t i, std::string_view d) {
    return d.size() < Rec(i).size() && Rec(i).starts_with(d);
  };
  c.is_entry = [](uint64_t i, std::string_view d) { return d == Rec(i); };
  return c;
}

// Small segments that get indexes early and often.
Config IndexedConfig() {
  Config c;
  c.segment_size = 256 << 10;
  c.index_min_bytes = 32 << 10;
  c.index_every_bytes = 48 << 10;
  c.tail_check = RecCheck();
  return c;
}

std::string Last(const std::string& dir) {
  std::string last;
  for (const auto& e : sfs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() == kNameDigits && n > last) last = n;
  }
  return dir + "/" + last;
}

void AppendRaw(const std::string& path, std::string_view bytes) {
  WriteRaw(path, ReadRaw(path) + std::string(bytes));
}

// Copies a log directory (links as links), leaving out index files when
// `with_indexes` is false.
void CopyDir(const std::string& from, const std::string& to, bool with_indexes) {
  sfs::create_directories(to);
  for (const auto& e : sfs::directory_iterator(from)) {
    std::string n = e.path().filename().string();
    if (!with_indexes && n.find(".index") != std::string::npos) continue;
    if (e.is_symlink()) {
      sfs::copy_symlink(e.path(), to + "/" + n);
    } else if (e.is_regular_file()) {
      sfs::copy_file(e.path(), to + "/" + n);
    } else if (e.is_directory()) {
      sfs::create_directory(to + "/" + n);
    } else if (e.is_fifo()) {
      ASSERT_EQ(::mkfifo((to + "/" + n).c_str(), 0640), 0);
    }
  }
}

// Everything an open of a log directory shows.
struct Outcome {
  std::string error;
  uint64_t first = 0, last = 0;
  std::vector<std::string> entries;  // by Read, "<error>" for one that fails
  std::vector<std::string> run;      // by ReadRange over the whole log
  std::string run_error;
  std::vector<std::string> segments;  // "<name> <first> <entries>"
  std::string repaired;               // "<name> <offset> <cut>"
  int64_t indexed = 0;
  bool operator==(const Outcome& o) const {
    return error == o.error && first == o.first && last == o.last && entries == o.entries && run == o.run &&
           run_error == o.run_error && segments == o.segments && repaired == o.repaired;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{error=\"" << o.error << "\" first=" << o.first << " last=" << o.last
     << " entries=" << o.entries.size() << " run=" << o.run.size() << " run_error=\"" << o.run_error
     << "\" repaired=\"" << o.repaired << "\"";
  for (const std::string& s : o.segments) os << " [" << s << "]";
  return os << "}";
}

Outcome OpenAndRead(const std::string& dir, Prescanned* prescanned = nullptr) {
  Outcome o;
  auto log = Open(dir, IndexedConfig(), prescanned);
  if (!log) {
    o.error = log.error().Text();
    return o;
  }
  Log& l = **log;
  o.indexed = l.IndexedAtOpen();
  o.first = *l.FirstIndex();
  o.last = *l.LastIndex();
  for (uint64_t i = o.first; i != 0 && i <= o.last; ++i) {
    auto d = l.Read(i);
    o.entries.push_back(d ? (*d == Rec(i) ? "ok" : *d) : "<" + d.error().Text() + ">");
  }
  if (o.first != 0 && o.last >= o.first) {
    EntryRun run;
    platform::Error err = l.ReadRange(o.first, o.last - o.first + 1, SIZE_MAX, &run);
    o.run_error = err.Text();
    for (size_t k = 0; k < run.size(); ++k)
      o.run.push_back(run[k] == Rec(o.first + k) ? "ok" : std::string(run[k]));
  }
  for (const SegmentInfo& s : l.Segments()) {
    o.segments.push_back(sfs::path(s.path).filename().string() + " " + std::to_string(s.first_index) + " " +
                         std::to_string(s.entries));
  }
  if (l.Repaired()) {
    o.repaired = sfs::path(l.Repaired()->segment).filename().string() + " " +
                 std::to_string(l.Repaired()->offset) + " " + std::to_string(l.Repaired()->cut);
  }
  return o;
}

class SegmentIndexTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  int copies_ = 0;

  std::string Fresh() { return scratch_.Sub("c" + std::to_string(copies_++)); }

  // Writes entries 1..n to a new log at `dir` through `log`, which stays
  // open (a crash image can be copied meanwhile).
  // In batches of 20, so that the test makes few flushes.
  static void Fill(Log& log, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to;) {
      std::vector<std::string> recs;
      for (; i <= to && recs.size() < 20; ++i) recs.push_back(Rec(i));
      std::vector<std::string_view> views(recs.begin(), recs.end());
      ASSERT_TRUE(log.WriteBatch(i - recs.size(), views).ok()) << i;
    }
  }

  // Opens copies of `dir` with and without its index files and expects the
  // same outcome; returns the indexed one.
  Outcome ExpectSameAsScan(const std::string& dir) {
    const std::string with = Fresh(), without = Fresh();
    CopyDir(dir, with, true);
    CopyDir(dir, without, false);
    Outcome a = OpenAndRead(with), b = OpenAndRead(without);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.indexed, 0);
    return a;
  }

  // A log closed cleanly after `n` entries.
  std::string Closed(uint64_t n) {
    std::string dir = Fresh();
    auto log = Open(dir, IndexedConfig());
    EXPECT_TRUE(log) << log.error().Text();
    Fill(**log, 1, n);
    return dir;
  }
};

// Each way a segment's file can end, with the index as the log left it.
TEST_F(SegmentIndexTest, EveryEndReadsAsTheScan) {
  struct Case {
    const char* name;
    // Makes the log directory `dir` (open and write through `log`, copy a
    // crash image to `image`); the image is what is opened.
    std::function<void(Log& log, const std::string& dir, const std::string& image)> make;
    bool indexed;  // whether the last segment's index is expected to be used
  };
  auto crash_image = [](const std::string& dir, const std::string& image) { CopyDir(dir, image, true); };
  const Case cases[] = {
      {"closed cleanly", [&](Log& log, const std::string&, const std::string&) { Fill(log, 1, 300); }, true},
      {"killed after entries past the last checkpoint",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 300);
         crash_image(dir, image);
       },
       true},
      {"killed in a write: a torn tail after the index",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 300);
         crash_image(dir, image);
         std::string torn;
         appendBinaryEntry(torn, Rec(301));
         AppendRaw(Last(image), torn.substr(0, torn.size() / 2));
       },
       true},
      {"damage after the index",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 300);
         crash_image(dir, image);
         AppendRaw(Last(image), std::string(12, '\xff'));
       },
       false},
      {"rollover in flight: closed segment indexed, new one empty",
       [&](Log& log, const std::string& dir, const std::string& image) {
         uint64_t i = 1;
         while (log.Segments().size() < 2) {
           ASSERT_TRUE(log.Write(i, Rec(i)).ok());
           ++i;
         }
         crash_image(dir, image);
       },
       false},
      {"several closed segments and a short last one",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 3000);
         crash_image(dir, image);
       },
       false},
      {".END left over, replacing the indexed last segment",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 300);
         crash_image(dir, image);
         std::vector<std::string> half;
         for (uint64_t i = 1; i <= 150; ++i) half.push_back(Rec(i));
         WriteRaw(Last(image) + ".END", testing::Entries(half));
       },
       false},
      {".START left over, replacing the indexed first segment",
       [&](Log& log, const std::string& dir, const std::string& image) {
         Fill(log, 1, 3000);
         crash_image(dir, image);
         const std::string first = image + "/" + segmentName(1);
         WriteRaw(first + ".START", ReadRaw(first));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Fresh(), image = Fresh();
    {
      auto log = Open(dir, IndexedConfig());
      ASSERT_TRUE(log) << log.error().Text();
      c.make(**log, dir, image);
    }
    // A clean close leaves its image in the directory itself.
    if (!sfs::exists(image)) CopyDir(dir, image, true);
    Outcome o = ExpectSameAsScan(image);
    if (c.indexed) {
      EXPECT_GT(o.indexed, 0);
    }
  }
}

TEST_F(SegmentIndexTest, CleanCloseIndexesTheWholeLastSegment) {
  const std::string dir = Closed(300);
  Outcome o = OpenAndRead(dir);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.indexed, static_cast<int64_t>(sfs::file_size(Last(dir))));
  EXPECT_TRUE(sfs::exists(Last(dir) + ".index"));
}

TEST_F(SegmentIndexTest, RecoveryRemovesTheReplacedSegmentsIndexes) {
  const std::string dir = Closed(3000);
  const std::string first = dir + "/" + segmentName(1);
  ASSERT_TRUE(sfs::exists(first + ".index"));
  WriteRaw(first + ".START", ReadRaw(first));
  Outcome o = OpenAndRead(dir);
  EXPECT_EQ(o.error, "");
  EXPECT_FALSE(sfs::exists(first + ".index"));
}

TEST_F(SegmentIndexTest, SmallLogGetsNoIndexFile) {
  ScratchDir dir;
  {
    auto log = Open(dir.path());  // the shipped settings
    ASSERT_TRUE(log);
    for (uint64_t i = 1; i <= 1000; ++i) ASSERT_TRUE((*log)->Write(i, Rec(i)).ok());
  }
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{segmentName(1)});
}

TEST_F(SegmentIndexTest, RemoveBeforeTakesTheIndexesAlong) {
  const std::string dir = Fresh();
  auto log = Open(dir, IndexedConfig());
  ASSERT_TRUE(log);
  Fill(**log, 1, 3000);
  std::vector<SegmentInfo> segs = (*log)->Segments();
  ASSERT_GE(segs.size(), 3u);
  for (size_t i = 0; i + 1 < segs.size(); ++i) EXPECT_TRUE(sfs::exists(segs[i].path + ".index")) << i;
  ASSERT_EQ(*(*log)->RemoveBefore(segs.back().first_index), static_cast<int>(segs.size() - 1));
  for (size_t i = 0; i + 1 < segs.size(); ++i) EXPECT_FALSE(sfs::exists(segs[i].path + ".index")) << i;
}

// Changes to the segment made from outside after its index was written.
TEST_F(SegmentIndexTest, StaleIndexIsPassedOver) {
  struct Case {
    const char* name;
    std::function<void(const std::string& segment)> change;
    bool trusted;  // an outside append leaves the index valid for what it covers
  };
  const Case cases[] = {
      {"whole entries appended",
       [](const std::string& p) {
         AppendRaw(p, testing::Entries({Rec(301), Rec(302)}));
       },
       true},
      {"cut shorter", [](const std::string& p) { sfs::resize_file(p, sfs::file_size(p) - 100); }, false},
      {"cut to nothing", [](const std::string& p) { sfs::resize_file(p, 0); }, false},
      {"last entry rewritten in place",
       [](const std::string& p) {
         std::string b = ReadRaw(p);
         b.back() = '#';
         WriteRaw(p, b);
       },
       false},
      {"first entry rewritten in place",
       [](const std::string& p) {
         std::string b = ReadRaw(p);
         b[3] = '#';
         WriteRaw(p, b);
       },
       false},
      {"cut and appended back to a longer size",
       [](const std::string& p) {
         sfs::resize_file(p, sfs::file_size(p) - 300);
         AppendRaw(p, std::string(600, '\x01'));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Closed(300);
    c.change(Last(dir));
    Outcome o = ExpectSameAsScan(dir);
    EXPECT_EQ(o.indexed > 0, c.trusted);
  }
}

// Every byte of an index file flipped, and the file cut at every length:
// never trusted, and the log reads as without it.
TEST_F(SegmentIndexTest, DamagedIndexIsPassedOver) {
  const std::string dir = Closed(300);
  const std::string index = Last(dir) + ".index";
  const std::string good = ReadRaw(index);
  ASSERT_GT(good.size(), 52u);
  const Outcome scan = OpenAndRead(dir);
  ASSERT_GT(scan.indexed, 0);
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      WriteRaw(index, bad);
      Outcome o = OpenAndRead(dir);
      EXPECT_EQ(o, scan) << "byte " << i << " bit " << bit;
      EXPECT_EQ(o.indexed, 0) << "byte " << i << " bit " << bit;
    }
  }
  for (size_t n = 0; n < good.size(); n += 5) {
    WriteRaw(index, good.substr(0, n));
    Outcome o = OpenAndRead(dir);
    EXPECT_EQ(o, scan) << "cut at " << n;
    EXPECT_EQ(o.indexed, 0) << "cut at " << n;
  }
}

// Index files made to mislead, their own checksum made right where they
// have one.
TEST_F(SegmentIndexTest, HostileIndexIsNeverTrusted) {
  auto reseal = [](std::string b) {
    uint32_t crc = platform::Crc32c(std::string_view(b).substr(0, b.size() - 4));
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    return b;
  };
  auto put_u64 = [](std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    // Replaces the index at `index` (whose good bytes are `good`; `outside`
    // is a directory outside the log).
    std::function<void(const std::string& index, const std::string& good, const std::string& outside)> make;
  };
  const Case cases[] = {
      {"link to a good copy",
       [](const std::string& index, const std::string& good, const std::string& outside) {
         WriteRaw(outside + "/copy", good);
         sfs::remove(index);
         sfs::create_symlink(outside + "/copy", index);
       }},
      {"FIFO",
       [](const std::string& index, const std::string&, const std::string&) {
         sfs::remove(index);
         ASSERT_EQ(::mkfifo(index.c_str(), 0640), 0);
       }},
      {"directory",
       [](const std::string& index, const std::string&, const std::string&) {
         sfs::remove(index);
         sfs::create_directory(index);
       }},
      {"huge sparse file",
       [](const std::string& index, const std::string& good, const std::string&) {
         WriteRaw(index, good);
         sfs::resize_file(index, int64_t{1} << 34);
       }},
      {"huge checkpoint count",
       [&](const std::string& index, const std::string& good, const std::string&) {
         std::string b = good;
         put_u64(b, 32, uint64_t{1} << 60);
         WriteRaw(index, reseal(b));
       }},
      {"end past the file",
       [&](const std::string& index, const std::string& good, const std::string&) {
         std::string b = good;
         put_u64(b, 24, uint64_t{1} << 40);
         WriteRaw(index, reseal(b));
       }},
      {"more entries than there are",
       [&](const std::string& index, const std::string& good, const std::string&) {
         std::string b = good;
         put_u64(b, 16, 301);
         WriteRaw(index, reseal(b));
       }},
      {"another segment's first index",
       [&](const std::string& index, const std::string& good, const std::string&) {
         std::string b = good;
         put_u64(b, 8, 2);
         WriteRaw(index, reseal(b));
       }},
      {"last checkpoint moved by one byte",
       [&](const std::string& index, const std::string& good, const std::string&) {
         std::string b = good;
         // The last checkpoint's offset delta is the last prefix before the
         // checksum; a two-byte delta's low byte sits right before it.
         b[b.size() - 6] = static_cast<char>(b[b.size() - 6] + 1);
         WriteRaw(index, reseal(b));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Closed(300), outside = Fresh(), plain = Fresh();
    sfs::create_directories(outside);
    CopyDir(dir, plain, false);
    const Outcome scan = OpenAndRead(plain);
    const std::string index = Last(dir) + ".index";
    const std::string good = ReadRaw(index);
    c.make(index, good, outside);
    // In place: a copy of a huge sparse file would write it out.
    Outcome o = OpenAndRead(dir);
    EXPECT_EQ(o, scan);
    EXPECT_EQ(o.indexed, 0);
  }
}

}  // namespace
}  // namespace vantor::seglog

namespace vantor::seglog {
namespace {

using testing::WriteRaw;

// Opens `dir` with what Prescan found before `change` ran, and expects the
// outcome of a plain open of the directory as it is after the change.
Outcome OpenPrescanned(const std::string& dir, const std::function<void()>& change, bool* used) {
  std::shared_ptr<Prescanned> p = Prescan(dir, IndexedConfig());
  *used = p != nullptr;
  change();
  return OpenAndRead(dir, p.get());
}

TEST_F(SegmentIndexTest, PrescannedOpenReadsAsAPlainOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> before;  // the directory the prescan sees
    std::function<void(const std::string& dir)> change;  // what changes before the open
    bool prescanned;                                     // whether the prescan gives anything
  };
  auto none = [](const std::string&) {};
  const Case cases[] = {
      {"indexed, unchanged", none, none, true},
      {"no index, unchanged", [](const std::string& d) { sfs::remove(Last(d) + ".index"); }, none, true},
      {"appended to meanwhile", none,
       [](const std::string& d) { AppendRaw(Last(d), testing::Entries({Rec(301)})); }, true},
      {"index removed meanwhile", none, [](const std::string& d) { sfs::remove(Last(d) + ".index"); }, true},
      {"cut meanwhile", none,
       [](const std::string& d) { sfs::resize_file(Last(d), sfs::file_size(Last(d)) - 7); }, true},
      {"torn tail: left to the open",
       [](const std::string& d) {
         std::string torn;
         appendBinaryEntry(torn, Rec(301));
         AppendRaw(Last(d), torn.substr(0, 9));
       },
       none, false},
      {".END file: left to the open",
       [](const std::string& d) {
         WriteRaw(Last(d) + ".END", testing::Entries({Rec(1), Rec(2)}));
       },
       none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Closed(300), plain = Fresh();
    c.before(dir);
    // The expected outcome: the same steps on a copy, opened plainly.
    CopyDir(dir, plain, true);
    c.change(plain);
    const Outcome want = OpenAndRead(plain);
    bool used = false;
    Outcome got = OpenPrescanned(
        dir, [&] { c.change(dir); }, &used);
    EXPECT_EQ(got, want);
    EXPECT_EQ(used, c.prescanned);
  }
}

}  // namespace
}  // namespace vantor::seglog
