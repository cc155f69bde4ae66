// What a log holds in memory: the heap bytes of a log whose last segment is
// full, counted allocation by allocation, and the compact checkpoint list
// that most of them are, checked against a plain vector of checkpoints.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "seglog/log.h"
#include "seglog/segment.h"
#include "tests/seglog/helpers.h"
#include "tests/support/counting_heap.h"

namespace vantor::seglog {
namespace {

using testing::DataFor;
using testing::ScratchDir;
using testing::WriteRaw;

constexpr int64_t kHeldBound = 96 << 10;

// A log whose only segment is full (SegmentSize, less room for a few
// appends), opened with and without its index file, holds at most 96 KiB
// however long its entries, and still reads every part of the segment.
TEST(LogHeldMemory, AFullLastSegmentHoldsAtMost96KiB) {
  for (size_t len : {size_t{30}, size_t{200}, size_t{5000}}) {
    SCOPED_TRACE(::testing::Message() << "entries of " << len << " bytes");
    ScratchDir dir;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(SegmentSize));
    uint64_t n = 0;
    while (static_cast<int64_t>(bytes.size() + len + 2) < SegmentSize - (64 << 10)) {
      appendBinaryEntry(bytes, DataFor(++n, len));
    }
    WriteRaw(dir.path() + "/" + segmentName(1), bytes);
    bytes = std::string();
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(indexed ? "through its index file" : "scanned");
      ASSERT_EQ(std::filesystem::exists(dir.path() + "/" + segmentName(1) + ".index"), indexed);
      const int64_t before = ::vantor::testing::gLiveBytes.load();
      auto log = Open(dir.path());
      ASSERT_TRUE(log) << log.error().Text();
      for (int k = 0; k < 8; ++k) {
        ++n;
        ASSERT_TRUE((*log)->Write(n, DataFor(n, len)).ok());
      }
      const int64_t held = ::vantor::testing::gLiveBytes.load() - before;
      EXPECT_LE(held, kHeldBound) << "bytes held by the log";
      EXPECT_LE((*log)->HeldBytes(), held) << "what the log says it holds is part of it";
      for (uint64_t i : {uint64_t{1}, n / 3, n - 20, n}) EXPECT_EQ(*(*log)->Read(i), DataFor(i, len)) << i;
      log->reset();  // writes the index the next round opens
    }
  }
}

// The compact list against a plain vector: the same checkpoints back, the
// same answers to both searches, through appends and cuts.
TEST(LogHeldMemory, CheckpointListAnswersAsAPlainVectorDoes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<Checkpoint> model;
    CheckpointList list;
    Checkpoint c{0, 0};
    const int steps = 1 + static_cast<int>(rng() % 400);
    for (int step = 0; step < steps; ++step) {
      if (rng() % 50 == 0 && !model.empty()) {
        const size_t keep = rng() % (model.size() + 1);
        model.resize(keep);
        list.truncate(keep);
        c = model.empty() ? Checkpoint{0, 0} : model.back();
        if (model.empty()) continue;
      }
      if (!model.empty()) {
        // Near neighbours mostly, sometimes far (wide differences).
        c.entry += 1 + (rng() % 8 == 0 ? rng() % (uint64_t{1} << 40) : rng() % 40);
        c.offset += static_cast<int64_t>(kCheckpointBytes +
                                         (rng() % 8 == 0 ? rng() % (int64_t{1} << 33) : rng() % 300));
      }
      model.push_back(c);
      list.PushBack(c);
    }
    ASSERT_EQ(list.size(), model.size());
    if (model.empty()) continue;
    ASSERT_EQ(list.back().entry, model.back().entry);
    ASSERT_EQ(list.back().offset, model.back().offset);
    std::vector<Checkpoint> all = list.all();
    ASSERT_EQ(all.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(all[i].entry, model[i].entry) << i;
      ASSERT_EQ(all[i].offset, model[i].offset) << i;
    }
    for (int probe = 0; probe < 200; ++probe) {
      const Checkpoint& at = model[rng() % model.size()];
      const uint64_t k = at.entry + rng() % 3;
      auto want = std::upper_bound(model.begin(), model.end(), k,
                                   [](uint64_t e, const Checkpoint& m) { return e < m.entry; });
      ASSERT_NE(want, model.begin());
      Checkpoint got = list.LastAtOrBefore(k);
      EXPECT_EQ(got.entry, std::prev(want)->entry) << k;
      EXPECT_EQ(got.offset, std::prev(want)->offset) << k;
      auto after = std::upper_bound(model.begin(), model.end(), k,
                                    [](uint64_t e, const Checkpoint& m) { return e < m.entry; });
      Checkpoint next{};
      ASSERT_EQ(list.FirstAfter(k, &next), after != model.end()) << k;
      if (after != model.end()) {
        EXPECT_EQ(next.entry, after->entry) << k;
      }
      const int64_t off = at.offset - static_cast<int64_t>(rng() % 3);
      auto first = std::lower_bound(model.begin(), model.end(), off,
                                    [](const Checkpoint& m, int64_t o) { return m.offset < o; });
      Checkpoint from{};
      ASSERT_EQ(list.FirstFrom(off, &from), first != model.end()) << off;
      if (first != model.end()) {
        EXPECT_EQ(from.offset, first->offset) << off;
        EXPECT_EQ(from.entry, first->entry) << off;
      }
    }
    Checkpoint past{};
    EXPECT_FALSE(list.FirstFrom(model.back().offset + 1, &past));
    CheckpointList moved = std::move(list);
    EXPECT_EQ(moved.size(), model.size());
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  }
}

}  // namespace
}  // namespace vantor::seglog
