/*
 * Checks a time value held as whole seconds from 1970 plus nanoseconds that stay between 0 and
 * 999,999,999, even before 1970. The tests first pin how raw input is brought into that form,
 * since ordering, differences and text are then checked on values built the same way. A
 * default-built value stands for "unset" and sorts before the other times used here.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantor::platform {
namespace {

TEST(TimeTest, UnixCarriesNanosIntoSeconds) {
  struct Case {
    int64_t sec, nsec;
    int64_t want_sec;
    int32_t want_nsec;
  };
  // Negative nanoseconds borrow from the seconds, rounding down: -1,000,000,001 ns becomes -2 s
  // plus 999,999,999 ns. Division that truncates towards zero would leave -1 s and -1 ns.
  const Case cases[] = {
      {0, 0, 0, 0},
      {5, 999'999'999, 5, 999'999'999},
      {5, 1'000'000'000, 6, 0},
      {5, 2'500'000'000, 7, 500'000'000},
      {5, -1, 4, 999'999'999},
      {0, -1'000'000'000, -1, 0},
      {0, -1'000'000'001, -2, 999'999'999},
      {-1, 1'500'000'000, 0, 500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << "s " << c.nsec << "ns");
    Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.Seconds(), c.want_sec);
    EXPECT_EQ(t.Nanos(), c.want_nsec);
  }
}

TEST(TimeTest, OrdersBySecondsThenNanos) {
  // Must stay strictly ascending, because just neighbours are compared. The second entry has more
  // nanoseconds than the third, so comparing nanoseconds before seconds would fail.
  const Time times[] = {Time(), Time::Unix(-1, 999'999'999), Time::Unix(0, 0), Time::Unix(0, 1),
                        Time::Unix(1, 0)};
  for (size_t i = 0; i + 1 < std::size(times); ++i) {
    EXPECT_LT(times[i], times[i + 1]) << i;
    EXPECT_NE(times[i], times[i + 1]) << i;
  }
  EXPECT_EQ(Time::Unix(1, -1), Time::Unix(0, 999'999'999));
}

TEST(TimeTest, NanosSince) {
  // The nanosecond parts differ by -100, which is taken off the one second between them.
  EXPECT_EQ(Time::Unix(2, 100).NanosSince(Time::Unix(1, 200)), 999'999'900);
  EXPECT_EQ(Time::Unix(1, 200).NanosSince(Time::Unix(2, 100)), -999'999'900);
  EXPECT_EQ(Time::Unix(7, 7).NanosSince(Time::Unix(7, 7)), 0);
  // The unset time lies about 2000 years back: far beyond int64 nanoseconds.
  EXPECT_EQ(Time::Unix(0, 0).NanosSince(Time()), std::numeric_limits<int64_t>::max());
  // Out-of-range differences stop at the limit on their own side instead of wrapping to the other
  // sign.
  EXPECT_EQ(Time().NanosSince(Time::Unix(0, 0)), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, UnsetTimeIsYearOne) {
  Time unset;
  EXPECT_TRUE(unset.IsUnset());
  EXPECT_EQ(unset.Seconds(), Time::kUnsetSeconds);
  EXPECT_EQ(unset.Nanos(), 0);
  // Both fields decide: one nanosecond past the unset second already counts as set.
  EXPECT_FALSE(Time::Unix(Time::kUnsetSeconds, 1).IsUnset());
  EXPECT_FALSE(Time::Unix(0, 0).IsUnset());
  EXPECT_EQ(unset.RFC3339(), "0001-01-01T00:00:00.000000000Z");
}

TEST(TimeTest, NowIsRecentAndNormalised) {
  Time now = Time::Now();
  EXPECT_GT(now, Time::Unix(1'600'000'000, 0));  // after September 2020
  EXPECT_GE(now.Nanos(), 0);
  EXPECT_LT(now.Nanos(), 1'000'000'000);
}

TEST(TimeTest, RFC3339InUtcWithNanos) {
  struct Case {
    Time t;
    const char* want;
  };
  // The fraction keeps all nine digits, and years are padded to four digits but may grow longer or
  // turn negative.
  const Case cases[] = {
      {Time::Unix(0, 0), "1970-01-01T00:00:00.000000000Z"},
      {Time::Unix(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {Time::Unix(951'782'400, 5), "2000-02-29T00:00:00.000000005Z"},
      {Time::Unix(1'797'744'005, 123'456'789), "2026-12-20T05:20:05.123456789Z"},
      {Time::Unix(253'402'300'799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::Unix(253'402'300'800, 0), "10000-01-01T00:00:00.000000000Z"},
      {Time::Unix(Time::kUnsetSeconds - 1, 0), "0000-12-31T23:59:59.000000000Z"},
      // Beyond what a calendar in `int` years can hold.
      {Time::Unix(std::numeric_limits<int64_t>::max(), 0), "292277026596-12-04T15:30:07.000000000Z"},
      {Time::Unix(std::numeric_limits<int64_t>::min(), 0), "-292277022657-01-27T08:29:52.000000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.RFC3339(), c.want);
  }
}

}  // namespace
}  // namespace vantor::platform
