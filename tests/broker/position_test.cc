// The position file of a durable consumer: its contents, its name and how a
// commit replaces it.
#include "broker/position.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "tests/broker/broker_testutil.h"
#include "tests/support/fault_fs.h"

namespace vantor {
namespace {

using platform::fs::FaultFileSystem;
using platform::fs::Op;

// A line with the given id text and a checksum that matches it.
std::string Signed(const std::string& id_text) {
  // The checksum covers the text up to the blank before it, so neither that blank nor the newline
  // counts. Since it matches whatever id text is passed in, a refusal of a Signed line has to come
  // from the id itself.
  std::string body = "vantor-consumer 1 " + id_text;
  return body + " " + platform::Sprintf("%08x", Crc32(body)) + "\n";
}

// A CRC-32 with another polynomial or bit order gives a different value here: CRC-32C, for one,
// yields 0xE3069283. Changing the variant would make position files already on disk look damaged.
TEST(Crc32, MatchesTheStandardCheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(PositionFormat, RoundTripsEveryPosition) {
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{977}, std::numeric_limits<int64_t>::max()}) {
    std::string text = EncodePosition(id);
    // Comparing with a line built separately pins the bytes on disk. The round trip alone would
    // still pass if the encoder and the parser changed in the same way.
    EXPECT_EQ(text, Signed(std::to_string(id)));
    auto back = ParsePosition(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Text();
    EXPECT_EQ(*back, id);
  }
}

TEST(PositionFormat, RefusesDamagedContents) {
  std::string good = EncodePosition(1234);
  std::string flipped = good;
  // The prefix "vantor-consumer 1 " is 18 characters long, so index 18 holds the first digit and
  // index 19 the second: 1234 becomes 1934, still a well-formed number.
  flipped[19] = '9';  // a digit of the ID, the checksum unchanged
  // The rows built with Signed carry a correct checksum, so they test the number's own rules:
  // plain digits, no sign, no leading zero, and at most 9223372036854775807, one less than the
  // value in the 64-bit row. Cutting 4 bytes removes the newline and three checksum digits.
  const struct {
    const char* what;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"another file", "hello\n"},
      {"cut short", good.substr(0, good.size() - 4)},
      {"no newline", good.substr(0, good.size() - 1)},
      {"bytes after the line", good + "x"},
      {"a flipped digit", flipped},
      {"no checksum", "vantor-consumer 1 5\n"},
      {"a short checksum", "vantor-consumer 1 5 abc\n"},
      {"a leading zero", Signed("01")},
      {"a sign", Signed("-1")},
      {"a plus sign", Signed("+1")},
      {"beyond 64 bits", Signed("9223372036854775808")},
      {"no digits", Signed("")},
      {"a blank in the ID", Signed("1 2")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParsePosition(c.contents)) << c.what;
  }
}

TEST(ConsumerName, RefusesNamesThatEscapeOrCollide) {
  const struct {
    // A std::string, because the row with an embedded NUL needs its explicit length of 3; as a C
    // string it would end after the "a" and pass as a valid name.
    std::string name;
    bool ok;
  } cases[] = {
      {"billing", true},
      {"billing.v2-eu_1", true},
      {"00000000000000000001x", true},  // 21 characters: no segment name
      {".hidden", true},
      {std::string(kMaxConsumerName, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {std::string(kMaxConsumerName + 1, 'a'), false},
      {"00000000000000000001", false},
      {"00000000000000000001.START", false},
      {"00000000000000000001.END", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidConsumerName(c.name).ok(), c.ok) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so the directory starts empty and the operation
// counts start afresh. The tests look at files with std::filesystem directly, which goes past the
// fault layer and leaves its counts alone.
class PositionStoreTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) { return dir.sub(PositionFileName(name)); }
  testing::TempDir dir;
  FaultFileSystem faulty;
};

TEST_F(PositionStoreTest, AConsumerWithoutAFileHasNoPosition) {
  // The result has two layers: the outer one tells whether loading worked, the inner optional
  // whether a position exists. A missing file is a success with an empty optional, hence the
  // double dereference elsewhere.
  auto p = LoadPosition(faulty, dir.path(), "new");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->has_value());
}

TEST_F(PositionStoreTest, StoreReplacesThePositionAndLeavesNoTemporaryFile) {
  for (int64_t id : {5, 6, 1000}) {
    ASSERT_TRUE(StorePosition(faulty, dir.path(), "c", id).ok());
    auto p = LoadPosition(faulty, dir.path(), "c");
    ASSERT_TRUE(p && p->has_value());
    EXPECT_EQ(**p, id);
  }
  EXPECT_FALSE(std::filesystem::exists(File("c") + ".tmp"));
  // The file is synced before the rename, and the directory after it.
  EXPECT_GE(faulty.Count(Op::Sync), 3);
  // Three stores make exactly three renames. The sync counts are lower bounds, so additional syncs
  // would not break the test.
  EXPECT_EQ(faulty.Count(Op::Rename), 3);
  EXPECT_GE(faulty.Count(Op::SyncDir), 3);
}

TEST_F(PositionStoreTest, AFailedStoreKeepsTheOldPosition) {
  for (Op op : {Op::Create, Op::Write, Op::Sync, Op::Rename, Op::SyncDir}) {
    // Storing 7 again in each round gives every operation the same starting point. It also shows
    // that whatever the previous failed store left behind does not block the next one.
    ASSERT_TRUE(StorePosition(faulty, dir.path(), "c", 7).ok());
    // Armed after the store of 7, so that the fault hits the store of 8.
    faulty.FailNth(op, 1);
    Error err = StorePosition(faulty, dir.path(), "c", 8);
    faulty.Reset();
    ASSERT_FALSE(err.ok()) << static_cast<int>(op);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text depends on which operation failed.
    EXPECT_EQ(err.Text().rfind("error writing consumer position " + File("c") + ": ", 0), 0u) << err.Text();
    auto p = LoadPosition(faulty, dir.path(), "c");
    ASSERT_TRUE(p && p->has_value());
    // A failed directory sync comes after the rename: the new position may
    // or may not survive a crash, but the file is whole either way.
    if (op != Op::SyncDir) {
      EXPECT_EQ(**p, 7) << static_cast<int>(op);
    }
  }
}

TEST_F(PositionStoreTest, ADamagedFileIsReportedWithItsPath) {
  // The line is well formed down to its eight checksum digits, so the comparison of checksums is
  // what refuses it. The stream is a temporary: it is flushed and closed at the end of the
  // statement, before the load.
  std::ofstream(File("c")) << "vantor-consumer 1 12 00000000\n";
  auto p = LoadPosition(faulty, dir.path(), "c");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "damaged consumer position " + File("c") + ": the position's checksum does not match");
}

TEST_F(PositionStoreTest, AnUnreadableFileIsReportedWithItsPath) {
  // Something exists under the name, so this must come back as an error and not as the empty
  // position of a new consumer.
  std::filesystem::create_directory(File("c"));  // a directory where the file should be
  auto p = LoadPosition(faulty, dir.path(), "c");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text().rfind("error reading consumer position " + File("c") + ": ", 0), 0u)
      << p.error().Text();
}

// A two-copy file: `a` at offset 0, `b` at the stride, zeros between.
std::string Copies(const std::string& a, const std::string& b) {
  // Each replace swaps a stretch for one of equal length, so the size stays at kPositionFileBytes
  // as long as `a` fits within the stride and `b` within what follows it.
  std::string out(kPositionFileBytes, '\0');
  out.replace(0, a.size(), a);
  out.replace(kPositionCopyStride, b.size(), b);
  return out;
}

TEST(PositionCopies, TheNewerIntactCopyWins) {
  // The first argument is the count that decides which copy is newer, the second the position
  // itself.
  std::string c5 = EncodePositionCopy(5, 100), c6 = EncodePositionCopy(6, 200);
  // The torn and flipped copies below, and the offsets in the table, rely on a copy having this
  // fixed size.
  ASSERT_EQ(c5.size(), kPositionCopyBytes);
  std::string torn = c6.substr(0, 30) + std::string(kPositionCopyBytes - 30, '\0');
  std::string flipped = c6;
  // Switching between '1' and '2' guarantees a change whatever digit stands there.
  flipped[40] = flipped[40] == '1' ? '2' : '1';  // a digit of the ID, the checksum unchanged
  const struct {
    const char* what;
    std::string contents;
    // Positions start at 0, which leaves -1 free as a marker. The row with position 0 and
    // INT64_MAX shows that the higher count wins, not the larger position. With equal counts and
    // different positions neither copy can be called newer, so the file is refused.
    int64_t want;  // -1: damaged
  } cases[] = {
      {"newer at offset 0", Copies(c6, c5), 200},
      {"newer at the stride", Copies(c5, c6), 200},
      {"the newer one torn", Copies(c5, torn), 100},
      {"the newer one torn, at offset 0", Copies(torn, c5), 100},
      {"a flipped digit in the newer one", Copies(flipped, c5), 100},
      {"position 0 and the largest", Copies(EncodePositionCopy(1, 0), EncodePositionCopy(0, INT64_MAX)), 0},
      {"neither intact", Copies(torn, flipped), -1},
      {"one count, two positions", Copies(EncodePositionCopy(3, 1), EncodePositionCopy(3, 2)), -1},
      {"bytes between the copies", Copies(c6, c5).replace(kPositionCopyBytes + 7, 1, "x"), -1},
      {"one byte short", Copies(c6, c5).substr(0, kPositionFileBytes - 1), -1},
  };
  for (const auto& c : cases) {
    auto got = ParsePositionCopies(c.contents);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(got->id, c.want) << c.what;
    }
  }
}

TEST_F(PositionStoreTest, APositionFileOverwritesOneCopyAndFlushesOnlyTheData) {
  auto f = PositionFile::Open(faulty, dir.path(), "c", 7);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(std::filesystem::exists(File("c") + ".tmp"));
  // Taken after Open, whose own work in creating the file must not be counted against the stores.
  int renames = faulty.Count(Op::Rename), syncs = faulty.Count(Op::Sync),
      dir_syncs = faulty.Count(Op::SyncDir);
  int data_syncs = faulty.Count(Op::DataSync);
  for (int64_t id : {7, 8, 9, 1000, 3}) {  // a seek may move it back
    ASSERT_TRUE((*f)->Store(id).ok());
    // Loaded while the PositionFile is still open, so each store must be visible to a separate
    // reader as soon as it returns.
    auto p = LoadPosition(faulty, dir.path(), "c");
    ASSERT_TRUE(p && p->has_value()) << (p ? "" : p.error().Text());
    EXPECT_EQ(**p, id);
    EXPECT_EQ(std::filesystem::file_size(File("c")), kPositionFileBytes);
  }
  EXPECT_EQ(faulty.Count(Op::Rename), renames);
  EXPECT_EQ(faulty.Count(Op::Sync), syncs);
  EXPECT_EQ(faulty.Count(Op::SyncDir), dir_syncs);
  // One data sync for each of the five stores, including the first, which stores the 7 that Open
  // was given. The file keeps its name and size, so no rename or directory sync is involved.
  EXPECT_EQ(faulty.Count(Op::DataSync), data_syncs + 5);
}

TEST_F(PositionStoreTest, AWriteCutShortLeavesTheOldPosition) {
  // Cut before the copy, in its ID, in its checksum.
  for (size_t keep : {size_t{0}, size_t{30}, size_t{60}}) {
    auto f = PositionFile::Open(faulty, dir.path(), "c", 7);
    ASSERT_TRUE(f) << f.error().Text();
    // With 8 stored after the opening 7, the cut write of 9 must land on the copy that does not
    // hold 8. Overwriting the newer copy would lose 8 and fail the load below.
    ASSERT_TRUE((*f)->Store(8).ok());
    faulty.ShortWrite(1, keep);
    Error err = (*f)->Store(9);
    // Clearing the fault here means that the refused store of 10 at the end comes from the
    // object's own state.
    faulty.Reset();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text().rfind("error writing consumer position " + File("c") + ": ", 0), 0u) << err.Text();
    auto p = LoadPosition(faulty, dir.path(), "c");
    ASSERT_TRUE(p && p->has_value()) << keep << ": " << (p ? "" : p.error().Text());
    EXPECT_EQ(**p, 8) << keep;
    // The object is closed after a failure.
    EXPECT_FALSE((*f)->Store(10).ok());
  }
}

TEST_F(PositionStoreTest, BothFormsLoad) {
  ASSERT_TRUE(StorePosition(faulty, dir.path(), "old", 41).ok());
  // The size proves that StorePosition wrote the one-line form, so the load below really reads
  // that form.
  ASSERT_EQ(std::filesystem::file_size(File("old")), EncodePosition(41).size());
  auto p = LoadPosition(faulty, dir.path(), "old");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ(**p, 41);
  // A file longer than the one-line form and not the two-copy one.
  std::ofstream(File("long")) << EncodePosition(1) << std::string(100, '\0');
  auto bad = LoadPosition(faulty, dir.path(), "long");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("damaged consumer position " + File("long") + ": ", 0), 0u)
      << bad.error().Text();
  // This file has the exact two-copy size but no valid copy, so the expected message is the one
  // for two copies and not one about a bad line.
  std::ofstream(File("copies"), std::ios::binary) << Copies("x", "y");
  bad = LoadPosition(faulty, dir.path(), "copies");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "damaged consumer position " + File("copies") + ": neither copy of the position checks");
}

}  // namespace
}  // namespace vantor
