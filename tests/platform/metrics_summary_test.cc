// Summaries: quantile estimates against exact quantiles, the age window, and
// the bounded size of the estimator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/quantile.h"

namespace vantor::platform::metrics {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

const Objectives kBrokerObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}};

// The one series of a summary.
Series Collected(const Summary& s) {
  std::vector<Series> out;
  s.Collect(&out);
  EXPECT_EQ(out.size(), 1u);
  // EXPECT_EQ does not leave the function, so an empty result still needs a value to return; the
  // caller then fails on its own checks.
  return out.empty() ? Series{} : out[0];
}

double QuantileOf(const Series& s, double q) {
  for (const auto& e : s.quantiles) {
    // Exact comparison of doubles works because the quantile comes back as the same value that was
    // given as the objective's key.
    if (e.quantile == q) return e.value;
  }
  ADD_FAILURE() << "no quantile " << q;
  return std::nan("");
}

// True when some rank that `estimate` holds in the sorted sample (1-based;
// a range when values repeat) lies within ±err·n of the target rank q·n,
// give or take the one rank by which whole ranks miss a fractional target.
::testing::AssertionResult RankWithin(const std::vector<double>& sorted, double q, double err,
                                      double estimate) {
  double n = static_cast<double>(sorted.size());
  // lo counts the values below the estimate and hi those up to and including it, so it holds ranks
  // lo + 1 to hi. In {1, 2, 2, 3} an estimate of 2 gives lo = 1 and hi = 3, that is ranks 2 and 3.
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin();  // values below
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin();  // values up to it
  if (hi == lo) {
    return ::testing::AssertionFailure()
           << "estimate " << estimate << " for q=" << q << " was never observed";
  }
  double target = q * n;
  double first = static_cast<double>(lo + 1), last = static_cast<double>(hi);
  double allowed = err * n + 1;
  // Passes when the estimate's ranks overlap the allowed band. For q = 0.99, err = 0.001 and n =
  // 1000 the target is 990 and allowed is 2, so any rank from 988 to 992 will do.
  if (last >= target - allowed && first <= target + allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "q=" << q << " estimate " << estimate << " has ranks [" << first
                                       << ", " << last << "], target " << target << " ± " << allowed;
}

struct Distribution {
  const char* name;
  std::function<std::vector<double>(std::mt19937_64&, size_t)> make;
};

// The generator is shared by reference and moves on with each draw, while dist is a copy, so state
// kept inside a distribution does not reach the next sample.
std::vector<double> Draw(std::mt19937_64& rng, size_t n, auto dist) {
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

const Distribution kDistributions[] = {
    {"uniform",
     [](auto& rng, size_t n) { return Draw(rng, n, std::uniform_real_distribution<double>(0, 1)); }},
    {"normal", [](auto& rng, size_t n) { return Draw(rng, n, std::normal_distribution<double>(100, 15)); }},
    {"exponential",
     [](auto& rng, size_t n) { return Draw(rng, n, std::exponential_distribution<double>(3)); }},
    {"few distinct values",
     [](auto& rng, size_t n) {
       std::uniform_int_distribution<int> d(0, 9);
       // Just ten values can occur, so a large sample has long runs of equal ones, the case for
       // which RankWithin accepts a range of ranks.
       return Draw(rng, n, [&](auto& r) { return static_cast<double>(d(r)); });
     }},
    {"ascending",
     [](auto&, size_t n) {
       std::vector<double> v(n);
       for (size_t i = 0; i < n; i++) v[i] = static_cast<double>(i);
       return v;
     }},
    {"descending",
     [](auto&, size_t n) {
       std::vector<double> v(n);
       // Runs from n down to 1, so each observation is a new minimum, the mirror image of the
       // ascending case.
       for (size_t i = 0; i < n; i++) v[i] = static_cast<double>(n - i);
       return v;
     }},
};

TEST(SummaryTest, EstimatesStayWithinEachObjectivesRankError) {
  // Objectives that include the extremes besides the broker's own.
  Objectives objectives = kBrokerObjectives;
  // For the extremes the band reaches past the end of the sample. With q = 0 and n = 37 the target
  // is rank 0 and allowed is 1.037, so nothing but the minimum passes; with n = 100000 ranks up to
  // 101 do.
  objectives[0.0] = 0.001;
  objectives[0.1] = 0.02;
  objectives[1.0] = 0.001;
  // The fixed seed makes runs repeatable. One generator serves all cases in turn, so adding or
  // reordering one changes the samples of those after it.
  std::mt19937_64 rng(20261220);
  for (size_t n : {37, 1000, 100000}) {
    for (const Distribution& dist : kDistributions) {
      SCOPED_TRACE(std::string(dist.name) + ", n=" + std::to_string(n));
      auto s = NewSummary({.opts = {.name = "s"}, .objectives = objectives});
      std::vector<double> values = dist.make(rng, n);
      // Added up in arrival order, before the sort, because the rounding of a floating-point sum
      // depends on the order of its terms.
      double sum = 0;
      for (double v : values) {
        s->Observe(v);
        sum += v;
      }
      std::sort(values.begin(), values.end());
      Series got = Collected(*s);
      ASSERT_EQ(got.quantiles.size(), objectives.size());
      for (size_t i = 1; i < got.quantiles.size(); i++) {
        EXPECT_LT(got.quantiles[i - 1].quantile, got.quantiles[i].quantile) << "quantiles not ascending";
      }
      for (const auto& [q, err] : objectives) EXPECT_TRUE(RankWithin(values, q, err, QuantileOf(got, q)));
      EXPECT_EQ(got.count, n);
      EXPECT_DOUBLE_EQ(got.sum, sum);
    }
  }
}

TEST(SummaryTest, EmptySummaryReportsNaNQuantilesAndZeroTotals) {
  auto s = NewSummary({.opts = {.name = "s"}, .objectives = kBrokerObjectives});
  Series got = Collected(*s);
  ASSERT_EQ(got.quantiles.size(), 4u);
  for (const auto& q : got.quantiles) EXPECT_TRUE(std::isnan(q.value)) << q.quantile;
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.sum, 0);
}

TEST(SummaryTest, NaNObservationsAreIgnored) {
  auto s = NewSummary({.opts = {.name = "s"}, .objectives = {{0.5, 0.01}}});
  // Had the two NaNs been taken in, the count would be 3 and the sum NaN.
  s->Observe(std::nan(""));
  s->Observe(4);
  s->Observe(std::nan(""));
  Series got = Collected(*s);
  EXPECT_EQ(got.count, 1u);
  EXPECT_EQ(got.sum, 4);
  EXPECT_EQ(QuantileOf(got, 0.5), 4);
}

// A clock the test moves by hand.
struct FakeClock {
  steady_clock::time_point t = steady_clock::time_point() + std::chrono::hours(1000);
  std::function<steady_clock::time_point()> fn() {
    // The function keeps a pointer to this clock, so the clock must stay in place and outlive
    // whatever calls it.
    return [this] { return t; };
  }
};

class SummaryWindowTest : public ::testing::Test {
 protected:
  // 10 minutes in 5 buckets (the defaults): a bucket is cleared every 2
  // minutes, so an observation lasts between 8 and 10 minutes.
  SummaryWindowTest() : start_(clock_.t) {
    summary_ = NewSummary(
        {.opts = {.name = "s"}, .objectives = {{0.1, 0.01}, {0.5, 0.01}, {0.9, 0.01}}, .now = clock_.fn()});
  }
  // Sets the time counted from the start of the test; it does not add to the current time, so
  // successive calls are not cumulative.
  void At(steady_clock::duration since_start) { clock_.t = start_ + since_start; }
  void ObserveMany(double v, int times) {
    for (int i = 0; i < times; i++) summary_->Observe(v);
  }

  // Member order matters: start_ is initialised from clock_.t, and summary_, which reads the
  // clock, is destroyed before clock_.
  FakeClock clock_;
  steady_clock::time_point start_;
  std::shared_ptr<Summary> summary_;
};

TEST_F(SummaryWindowTest, ObservationsLeaveTheWindowBucketByBucket) {
  At(minutes(0));
  ObserveMany(1, 100);
  At(minutes(3));
  ObserveMany(2, 200);
  At(minutes(5));
  ObserveMany(3, 100);

  struct Case {
    steady_clock::duration at;
    double q10, q50, q90;  // NaN: nothing left in the window
  };
  const double kNone = std::nan("");
  // Of 400 values, 100 ones, 200 twos and 100 threes, the targets are ranks 40, 200 and 360,
  // giving 1, 2 and 3. Without the ones, 300 remain and ranks 30, 150 and 270 give 2, 2 and 3.
  const Case cases[] = {
      {minutes(9) + seconds(59), 1, 2, 3},  // all three groups
      {minutes(10) + seconds(1), 2, 2, 3},  // the bucket holding minute 0 is gone
      {minutes(11) + seconds(59), 2, 2, 3},
      {minutes(12) + seconds(1), 3, 3, 3},  // minute 3 went with the bucket cleared at minute 4
      {minutes(13) + seconds(59), 3, 3, 3},
      {minutes(14) + seconds(1), kNone, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<seconds>(c.at).count()) + "s");
    // Nothing is observed between cases, so it is collecting that has to age the window. The times
    // must ascend, since expired observations do not come back.
    At(c.at);
    Series got = Collected(*summary_);
    const double want[] = {c.q10, c.q50, c.q90};
    for (size_t i = 0; i < 3; i++) {
      // NaN never equals itself, so an empty window needs its own check instead of EXPECT_EQ.
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(got.quantiles[i].value)) << got.quantiles[i].value;
      } else {
        EXPECT_EQ(got.quantiles[i].value, want[i]) << "quantile " << got.quantiles[i].quantile;
      }
    }
    // Count and sum cover every observation ever made.
    EXPECT_EQ(got.count, 400u);
    EXPECT_EQ(got.sum, 800);
  }
}

TEST_F(SummaryWindowTest, ObservationsBufferedBeforeAGapAgeWithTheirTime) {
  // Fewer observations than the buffer holds, so they sit in the buffer
  // until the next observation after the gap.
  At(minutes(1));
  ObserveMany(1, 10);
  At(minutes(30));
  ObserveMany(5, 10);
  Series got = Collected(*summary_);
  // If the ten ones were filed under the time they left the buffer, they would count as fresh at
  // minute 30, and the 0.1 quantile, rank 2 of 20, would be 1.
  for (const auto& q : got.quantiles) EXPECT_EQ(q.value, 5) << q.quantile;
  EXPECT_EQ(got.count, 20u);
}

TEST_F(SummaryWindowTest, WindowKeepsWorkingAfterALongIdleStretch) {
  ObserveMany(1, 10);
  At(std::chrono::hours(5) + seconds(7));
  // Index 1 is the 0.5 quantile, as quantiles come in ascending order. The gap spans about 150
  // bucket periods, far more than the five buckets, so nothing of the first group may survive it.
  EXPECT_TRUE(std::isnan(Collected(*summary_).quantiles[1].value));
  ObserveMany(7, 10);
  EXPECT_EQ(Collected(*summary_).quantiles[1].value, 7);
  // The new observations age on the usual schedule: kept 8 minutes at least,
  // gone after 10.
  At(std::chrono::hours(5) + seconds(7) + minutes(8));
  EXPECT_EQ(Collected(*summary_).quantiles[1].value, 7);
  At(std::chrono::hours(5) + seconds(7) + minutes(10) + seconds(1));
  EXPECT_TRUE(std::isnan(Collected(*summary_).quantiles[1].value));
}

TEST(SummaryTest, InvalidOptionsMakeTheDescriptorUnusable) {
  struct Case {
    const char* name;
    SummaryOpts opts;
    const char* want;  // part of the error text
  };
  Case cases[] = {
      {"quantile above 1",
       {.opts = {.name = "s"}, .objectives = {{1.5, 0.01}}},
       "1.5 is not a valid quantile"},
      {"negative error", {.opts = {.name = "s"}, .objectives = {{0.5, -0.1}}}, "-0.1 is not a valid error"},
      {"no buckets", {.opts = {.name = "s"}, .age_buckets = 0}, "0 age buckets"},
      {"no window", {.opts = {.name = "s"}, .max_age = std::chrono::nanoseconds(0)}, "age must be positive"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the options out is why the array is not const; name and want are separate members and
    // stay usable afterwards.
    auto s = NewSummary(std::move(c.opts));
    EXPECT_NE(s->desc().err.Text().find(c.want), std::string::npos) << s->desc().err.Text();
    s->Observe(1);  // still safe to use
  }
  // The counterpart to the cases above: valid options leave the descriptor without an error.
  EXPECT_TRUE(NewSummary({.opts = {.name = "s"}, .objectives = kBrokerObjectives})->desc().err.ok());
}

TEST(QuantileStreamTest, KeepsFarFewerSamplesThanValues) {
  std::vector<std::pair<double, double>> targets(kBrokerObjectives.begin(), kBrokerObjectives.end());
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(0, 1);
  for (bool ascending : {false, true}) {
    SCOPED_TRACE(ascending ? "ascending" : "random");
    QuantileStream stream(targets);
    std::vector<double> batch;
    double next = 0;
    for (int b = 0; b < 400; b++) {
      batch.clear();
      // The ascending run carries next across batches, from 0 to 199999, so each batch lies wholly
      // above what the stream already holds. The random run spreads each batch over the whole
      // range.
      for (int i = 0; i < 500; i++) batch.push_back(ascending ? next++ : d(rng));
      // InsertSorted takes its batch in ascending order, so random values have to be sorted first.
      std::sort(batch.begin(), batch.end());
      stream.InsertSorted(batch);
    }
    EXPECT_EQ(stream.Count(), 200000u);
    // 400 batches of 500 make 200000 values, so the limit allows fewer than one kept sample per
    // 200 values.
    EXPECT_LT(stream.SampleCount(), 1000u);
    // After Reset the stream answers like a new one, with a count of 0 and NaN for a query, so
    // nothing of the old values may linger.
    stream.Reset();
    EXPECT_EQ(stream.Count(), 0u);
    EXPECT_TRUE(std::isnan(stream.Query(0.5)));
  }
}

}  // namespace
}  // namespace vantor::platform::metrics
