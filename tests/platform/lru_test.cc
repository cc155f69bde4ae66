/*
 * Drives a small cache of strings from one thread and checks its recency order, its capacity limit
 * and what Put reports back. Put returns the pair it displaced, or nullopt when nothing was
 * displaced, and a Get that finds its key moves that entry to the front. Order lists the keys
 * through Visit, which leaves recency alone, so the tests can call it between steps without
 * changing which key goes next.
 */
#include "platform/lru.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::platform {
namespace {

using Cache = LruCache<int, std::string>;

// Keys from most to least recently used.
std::vector<int> Order(const Cache& c) {
  std::vector<int> keys;
  c.Visit([&](int k, const std::string&) {
    keys.push_back(k);
    return true;
  });
  return keys;
}

TEST(LruTest, EvictsTheLeastRecentlyUsedEntry) {
  Cache c(3);
  EXPECT_EQ(c.Put(1, "a"), std::nullopt);
  EXPECT_EQ(c.Put(2, "b"), std::nullopt);
  EXPECT_EQ(c.Put(3, "c"), std::nullopt);
  EXPECT_EQ(Order(c), (std::vector<int>{3, 2, 1}));

  // The cache is full with order {3, 2, 1}, so a fourth key pushes out the last one, key 1,
  // together with its value.
  auto evicted = c.Put(4, "d");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, (std::pair<int, std::string>{1, "a"}));
  EXPECT_EQ(c.Get(1), std::nullopt);

  // Get makes an entry the most recent, so 3 goes next instead of 2.
  EXPECT_EQ(c.Get(2), "b");
  EXPECT_EQ(Order(c), (std::vector<int>{2, 4, 3}));
  evicted = c.Put(5, "e");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 3);
  EXPECT_EQ(Order(c), (std::vector<int>{5, 2, 4}));
  EXPECT_EQ(c.Len(), 3u);
}

TEST(LruTest, PutOfAnExistingKeyReplacesAndRefreshesWithoutEviction) {
  Cache c(2);
  (void)c.Put(1, "a");
  (void)c.Put(2, "b");
  EXPECT_EQ(c.Put(1, "A"), std::nullopt) << "replacing must not report an eviction";
  EXPECT_EQ(c.Len(), 2u);
  // Order is checked before the Get below, since that Get would itself move key 1 to the front and
  // hide whether Put had.
  EXPECT_EQ(Order(c), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.Get(1), "A");
  auto evicted = c.Put(3, "c");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, (std::pair<int, std::string>{2, "b"}));
}

TEST(LruTest, VisitStopsWhenTheVisitorSaysSoAndLeavesTheOrder) {
  Cache c(4);
  for (int k = 1; k <= 4; ++k) (void)c.Put(k, std::to_string(k));
  std::vector<std::pair<int, std::string>> seen;
  c.Visit([&](int k, const std::string& v) {
    seen.emplace_back(k, v);
    // Returning false ends the walk after key 3 has been recorded, so seen holds 4 and 3 but not 2
    // or 1.
    return k != 3;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{4, "4"}, {3, "3"}}));
  EXPECT_EQ(Order(c), (std::vector<int>{4, 3, 2, 1}));

  Cache empty(2);
  EXPECT_TRUE(Order(empty).empty());
}

TEST(LruTest, CapacityOneKeepsOnlyTheNewest) {
  for (size_t capacity : {size_t{1}, size_t{0}}) {  // 0 is raised to 1
    SCOPED_TRACE(capacity);
    Cache c(capacity);
    EXPECT_EQ(c.Capacity(), 1u);
    EXPECT_EQ(c.Put(1, "a"), std::nullopt);
    EXPECT_EQ(c.Put(1, "b"), std::nullopt);
    auto evicted = c.Put(2, "c");
    ASSERT_TRUE(evicted);
    EXPECT_EQ(*evicted, (std::pair<int, std::string>{1, "b"}));
    EXPECT_EQ(Order(c), std::vector<int>{2});
  }
}

}  // namespace
}  // namespace vantor::platform
