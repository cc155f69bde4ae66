// Checksummed records damaged on disk, through every reader: the broker's
// Read, its restore and verify. One byte changed in each part of a record
// (length prefix, a key, the payload, the checksum itself), in an older and
// in the last segment; never a damaged message handed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/offline_log.h"
#include "seglog/segment.h"
#include "tests/platform/scratch_dir.h"
#include "vantor/vantor.h"

namespace vantor::testing {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;

constexpr int kMessages = 12;

std::string PayloadOf(int id) { return "message " + std::to_string(id) + " of the checksum test"; }

std::unique_ptr<Vantor> Open(const std::string& dir, bool checksums, int64_t max_queue = DefaultMaxQueueSize,
                             bool skip_damaged = false, Error* err = nullptr) {
  Result<std::unique_ptr<Vantor>> b = NewVantor({[&](Options& o) {
    o.LogPath = dir;
    o.Checksums = checksums;
    o.MaxQueueSize = max_queue;
    o.SkipDamagedTopics = skip_damaged;
    o.SegmentSize = 600;  // about four records a segment
    return Error();
  }});
  if (!b) {
    if (err != nullptr) *err = b.error();
    return nullptr;
  }
  return std::move(*b);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Segment files of `dir`, oldest first.
std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    if (e.path().filename().string().size() == 20) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entry `n` (from 0) of a segment's bytes: the offset of its length prefix
// and of its data.
struct Spot {
  size_t prefix = 0, data = 0, size = 0;
};
Spot EntryAt(const std::string& bytes, int n) {
  Spot s;
  std::string_view rest = bytes;
  for (int i = 0;; ++i) {
    uint64_t len = 0;
    size_t plen = seglog::decodeUvarint(rest.substr(s.prefix), &len);
    if (i == n) {
      s.data = s.prefix + plen;
      s.size = static_cast<size_t>(len);
      return s;
    }
    s.prefix += plen + static_cast<size_t>(len);
  }
}

class ChecksumDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<Vantor> b = Open(pristine_.path(), true);
    ASSERT_NE(b, nullptr);
    TopicPtr t = b->NewTopic("orders");
    for (int i = 1; i <= kMessages; ++i) ASSERT_TRUE(b->Publish(t, PayloadOf(i)));
  }

  platform::testing::ScratchDir pristine_;
};

TEST_F(ChecksumDamageTest, EveryReaderRefusesAChangedByte) {
  const std::vector<std::string> segs = Segments(pristine_ / "orders");
  ASSERT_GE(segs.size(), 3u);
  enum Part { kPrefix, kKey, kPayload, kChecksum };
  struct Case {
    const char* name;
    Part part;
    bool last_segment;
    bool mismatch;  // read as a checksum mismatch, which names the entry's place
  };
  const Case cases[] = {
      {"length prefix, older segment", kPrefix, false, false},
      {"length prefix, last segment", kPrefix, true, false},
      {"key, older segment", kKey, false, true},
      {"key, last segment", kKey, true, true},
      {"payload, older segment", kPayload, false, true},
      {"payload, last segment", kPayload, true, true},
      {"checksum, older segment", kChecksum, false, true},
      {"checksum, last segment", kChecksum, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScratchDir tree;
    fsys::copy(pristine_.path(), tree.path(),
               fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
    const std::string topic_dir = tree / "orders";
    const std::vector<std::string> files = Segments(topic_dir);
    // The second entry of the first segment, or the first of the last one:
    // never the log's last entry, which the replay below reads and a tear
    // could claim.
    size_t seg = c.last_segment ? files.size() - 1 : 0;
    std::string bytes = ReadFile(files[seg]);
    int n = c.last_segment ? 0 : 1;
    uint64_t first = std::stoull(fsys::path(files[seg]).filename().string());
    ASSERT_LT(EntryAt(bytes, 0).data + EntryAt(bytes, 0).size, bytes.size())
        << "the last segment holds one entry";
    Spot at = EntryAt(bytes, n);
    const uint64_t index = first + static_cast<uint64_t>(n);
    std::string_view data = std::string_view(bytes).substr(at.data, at.size);
    size_t pos = 0;
    switch (c.part) {
      case kPrefix:
        pos = at.prefix;
        break;
      case kKey:
        pos = at.data + data.find("Payload") + 2;
        break;
      case kPayload:
        pos = at.data + data.find("of the checksum");
        break;
      case kChecksum:
        pos = at.data + at.size - 2;
        break;
    }
    bytes[pos] = static_cast<char>(bytes[pos] ^ 0x01);
    WriteFile(files[seg], bytes);
    const std::string place = "segment file " + files[seg] + ", offset " + std::to_string(at.prefix) +
                              ", entry " + std::to_string(index);

    // verify names the file and the entry's offset.
    inspect::LogReport report = inspect::VerifyLog(topic_dir, "orders");
    bool found = false;
    for (const inspect::Damage& d : report.damage) {
      found = found || (d.file == files[seg] && d.offset == static_cast<int64_t>(at.prefix));
    }
    EXPECT_TRUE(found) << "verify found " << report.damage.size() << " damage"
                       << (report.damage.empty() ? "" : ", first: " + report.damage[0].what);
    if (c.mismatch) {
      ASSERT_FALSE(report.damage.empty());
      EXPECT_THAT(report.damage[0].what, HasSubstr("checksum mismatch"));
    }

    // The restore, whose replay window covers every entry, refuses the log,
    // or leaves the topic out when asked to.
    Error err;
    EXPECT_EQ(Open(tree.path(), true, DefaultMaxQueueSize, false, &err), nullptr);
    EXPECT_FALSE(err.ok());
    if (c.mismatch) {
      EXPECT_TRUE(err.Is(ErrChecksumMismatch)) << err.Text();
      EXPECT_THAT(err.Text(), HasSubstr("topic orders, " + place + ": checksum mismatch"));
    }
    std::unique_ptr<Vantor> skipping = Open(tree.path(), true, DefaultMaxQueueSize, true);
    ASSERT_NE(skipping, nullptr);
    ASSERT_EQ(skipping->DamagedTopics().size(), 1u);
    EXPECT_EQ(skipping->DamagedTopics()[0].Name, "orders");
    skipping.reset();

    // A broker replaying only the newest entry opens, unless the damage
    // breaks the last segment's entries apart; its Read never hands out a
    // damaged message: it stops with an error at the damaged entry.
    std::unique_ptr<Vantor> b = Open(tree.path(), true, 1, false, &err);
    // A changed length prefix shifts the framing of what follows it. Which
    // refusal comes depends on the bytes (times and checksums differ from
    // run to run): the framing breaks (corrupt), or the shifted entries
    // parse into records whose checksums fail, or the shortened record no
    // longer decodes, an error naming its place.
    auto damaged = [&place](const Error& e) {
      return e.Is(ErrCorrupt) || e.Is(ErrChecksumMismatch) || e.Text().find(place) != std::string::npos;
    };
    if (b == nullptr) {
      EXPECT_FALSE(c.mismatch) << err.Text();
      EXPECT_TRUE(damaged(err)) << err.Text();
      continue;
    }
    TopicPtr t = b->NewTopic("orders");
    if (!c.mismatch) {
      // The segment's entries no longer parse: the log refuses reads of it.
      Result<std::vector<Message>> all = b->Read(t, 1, kMessages);
      ASSERT_FALSE(all) << "read " << all->size() << " messages";
      EXPECT_TRUE(damaged(all.error())) << all.error().Text();
      continue;
    }
    Result<std::vector<Message>> before = b->Read(t, 1, static_cast<size_t>(index - 1));
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->size(), index - 1);
    for (const Message& m : *before) EXPECT_EQ(*m.Payload, PayloadOf(static_cast<int>(m.ID)));
    Result<std::vector<Message>> all = b->Read(t, 1, kMessages);
    ASSERT_FALSE(all) << "read " << all->size() << " messages";
    EXPECT_TRUE(all.error().Is(ErrChecksumMismatch));
    EXPECT_THAT(all.error().Text(), HasSubstr(place));
  }
}

// A record cut short by a crash in the middle of its write is a torn tail,
// checksum or not: the open cuts it and the log goes on from the entry
// before.
TEST_F(ChecksumDamageTest, PartOfAChecksummedRecordAtTheEndIsATornTail) {
  const std::string topic_dir = pristine_ / "orders";
  const std::string last = Segments(topic_dir).back();
  std::string bytes = ReadFile(last);
  for (size_t cut : {size_t{1}, size_t{4}, size_t{13}, size_t{40}}) {
    SCOPED_TRACE(cut);
    platform::testing::ScratchDir tree;
    fsys::copy(pristine_.path(), tree.path(), fsys::copy_options::recursive);
    const std::string file = tree / "orders/" + fsys::path(last).filename().string();
    WriteFile(file, bytes.substr(0, bytes.size() - cut));
    std::unique_ptr<Vantor> b = Open(tree.path(), true);
    ASSERT_NE(b, nullptr);
    TopicPtr t = b->NewTopic("orders");
    Result<std::vector<Message>> all = b->Read(t, 1, kMessages);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->size(), static_cast<size_t>(kMessages - 1));
  }
}

// A log written with checksums on, then off, then on again reads back
// whole, through the broker and verify (--deep too).
TEST(ChecksumMixTest, LogsHoldingBothKindsReadBack) {
  platform::testing::ScratchDir dir;
  int id = 0;
  for (bool checksums : {false, true, false, true}) {
    std::unique_ptr<Vantor> b = Open(dir.path(), checksums);
    ASSERT_NE(b, nullptr);
    TopicPtr t = b->NewTopic("mixed");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Publish(t, PayloadOf(++id)));
  }
  std::unique_ptr<Vantor> b = Open(dir.path(), false);
  ASSERT_NE(b, nullptr);
  Result<std::vector<Message>> all = b->Read(b->NewTopic("mixed"), 1, 100);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), static_cast<size_t>(id));
  for (const Message& m : *all) EXPECT_EQ(*m.Payload, PayloadOf(static_cast<int>(m.ID)));
  for (bool deep : {false, true}) {
    inspect::VerifyTuning tuning;
    tuning.deep = deep;
    inspect::LogReport r = inspect::VerifyLog(dir / "mixed", "mixed", nullptr, tuning);
    EXPECT_TRUE(r.damage.empty()) << r.damage.front().what;
    EXPECT_EQ(r.entries, static_cast<uint64_t>(id));
  }
}

// What --deep finds in records without a checksum that still decode: a
// damaged key (the field it named is lost), a record naming another topic.
TEST(VerifyDeepTest, FindsDamageThatStillDecodes) {
  platform::testing::ScratchDir dir;
  {
    std::unique_ptr<Vantor> b = Open(dir.path(), false);
    ASSERT_NE(b, nullptr);
    TopicPtr t = b->NewTopic("plain");
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->Publish(t, PayloadOf(i)));
  }
  struct Case {
    const char* name;
    std::string from, to;
    const char* what;
  };
  const Case cases[] = {
      {"a key", "Payload", "Paxload", "is not laid out as the writer lays out"},
      {"the topic's name", "plain", "plaim", "names topic \"plaim\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Segments(dir / "plain").front();
    std::string bytes = ReadFile(file);
    std::string damaged = bytes;
    Spot at = EntryAt(bytes, 1);
    size_t pos = damaged.find(c.from, at.data);
    damaged.replace(pos, c.from.size(), c.to);
    WriteFile(file, damaged);
    EXPECT_TRUE(inspect::VerifyLog(dir / "plain", "plain").damage.empty());
    inspect::VerifyTuning tuning;
    tuning.deep = true;
    inspect::LogReport r = inspect::VerifyLog(dir / "plain", "plain", nullptr, tuning);
    ASSERT_EQ(r.damage.size(), 1u);
    EXPECT_EQ(r.damage[0].file, file);
    EXPECT_EQ(r.damage[0].offset, static_cast<int64_t>(at.prefix));
    EXPECT_THAT(r.damage[0].what, HasSubstr(c.what));
    WriteFile(file, bytes);
  }
}

}  // namespace
}  // namespace vantor::testing
