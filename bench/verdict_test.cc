// The statistics behind the bench's verdicts: median, bootstrap interval,
// the three-way verdict and the stop rule.
#include "bench/verdict.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace bench {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct VerdictCase {
  const char* name;
  std::vector<double> samples;
  Goal goal;
  double bound;
  Verdict expected;
};

TEST(VerdictTest, JudgesTheIntervalAgainstTheTarget) {
  const std::vector<double> tight = {1.9, 2.0, 2.1, 2.05, 1.95, 2.02, 1.98, 2.01};
  const std::vector<double> wide = {1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.45, 1.55};
  const VerdictCase cases[] = {
      {"clearly met, at least", tight, Goal::kAtLeast, 1.5, Verdict::kMet},
      {"clearly not met, at least", tight, Goal::kAtLeast, 3.0, Verdict::kNotMet},
      {"clearly met, at most", tight, Goal::kAtMost, 2.5, Verdict::kMet},
      {"clearly not met, at most", tight, Goal::kAtMost, 1.1, Verdict::kNotMet},
      {"clearly met, below", tight, Goal::kBelow, 2.5, Verdict::kMet},
      {"clearly not met, below", tight, Goal::kBelow, 1.0, Verdict::kNotMet},
      {"median above, interval straddles", wide, Goal::kAtLeast, 1.45, Verdict::kUndecided},
      {"median below, interval straddles", wide, Goal::kAtLeast, 1.55, Verdict::kUndecided},
      {"straddles, at most", wide, Goal::kAtMost, 1.5, Verdict::kUndecided},
      // One outlier on the wrong side does not hold back a verdict.
      {"one outlier",
       {2.0, 2.1, 1.9, 2.0, 0.2, 2.05, 1.95, 2.0, 2.02, 1.98, 2.01},
       Goal::kAtLeast,
       1.5,
       Verdict::kMet},
      {"single sample", {5.0}, Goal::kAtLeast, 1.5, Verdict::kUndecided},
      {"five samples, all clear",
       {5, 5.1, 4.9, 5.2, 4.8},
       Goal::kAtLeast,
       1.5,
       Verdict::kUndecided},
      {"six samples, all clear", {5, 5.1, 4.9, 5.2, 4.8, 5.05}, Goal::kAtLeast, 1.5, Verdict::kMet},
      {"no samples", {}, Goal::kAtLeast, 1.5, Verdict::kUndecided},
      {"missing rounds are not samples",
       {kNaN, 2, 2, 2, 2, 2, kNaN},
       Goal::kAtLeast,
       1.5,
       Verdict::kUndecided},
      {"missing rounds ignored",
       {kNaN, 2, 2, 2, 2, 2, 2, kNaN},
       Goal::kAtLeast,
       1.5,
       Verdict::kMet},
      // Ties: a figure that is the same every round (a count) sits on its bound.
      {"ties on the bound, at least",
       {1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5},
       Goal::kAtLeast,
       1.5,
       Verdict::kMet},
      {"ties on the bound, at most", {0, 0, 0, 0, 0, 0, 0}, Goal::kAtMost, 0, Verdict::kMet},
      {"ties on the bound, below", {1, 1, 1, 1, 1, 1, 1}, Goal::kBelow, 1, Verdict::kNotMet},
      {"two tied halves straddle",
       {1, 1, 1, 1, 2, 2, 2, 2},
       Goal::kAtLeast,
       1.5,
       Verdict::kUndecided},
      {"no target", tight, Goal::kNone, 0, Verdict::kNoTarget},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Summary summary = Summarize(c.samples, c.goal, c.bound);
    EXPECT_EQ(VerdictName(c.expected), std::string(VerdictName(summary.verdict)));
    if (summary.samples > 0) {
      EXPECT_LE(summary.interval.low, summary.median);
      EXPECT_GE(summary.interval.high, summary.median);
    }
  }
}

TEST(VerdictTest, MedianOfOddEvenTiedAndMissing) {
  EXPECT_EQ(2.0, Median({3, 1, 2}));
  EXPECT_EQ(2.5, Median({4, 1, 3, 2}));
  EXPECT_EQ(1.5, Median({1, 1, 2, 2}));
  EXPECT_EQ(7.0, Median({kNaN, 7, kNaN}));
  EXPECT_TRUE(std::isnan(Median({})));
  EXPECT_TRUE(std::isnan(Median({kNaN})));
}

TEST(VerdictTest, IntervalDependsOnlyOnTheSamples) {
  std::vector<double> samples = {0.56, 1.00, 1.01, 1.15, 0.87, 1.2, 0.95, 1.05, 1.3};
  const Interval first = MedianInterval(samples);
  std::reverse(samples.begin(), samples.end());
  const Interval reversed = MedianInterval(samples);
  EXPECT_EQ(first.low, reversed.low);
  EXPECT_EQ(first.high, reversed.high);
  EXPECT_LT(first.low, first.high);
  // The interval of a median lies within the samples' range.
  EXPECT_GE(first.low, 0.56);
  EXPECT_LE(first.high, 1.3);

  const Interval single = MedianInterval({4.0});
  EXPECT_EQ(4.0, single.low);
  EXPECT_EQ(4.0, single.high);
  const Interval none = MedianInterval({});
  EXPECT_TRUE(std::isnan(none.low));
  EXPECT_TRUE(std::isnan(none.high));
}

TEST(VerdictTest, WiderSpreadWiderInterval) {
  const std::vector<double> tight = {0.99, 1.0, 1.01, 1.0, 0.995, 1.005, 1.0, 0.99, 1.01};
  std::vector<double> wide;
  for (double value : tight) wide.push_back(1 + (value - 1) * 20);
  const Interval a = MedianInterval(tight);
  const Interval b = MedianInterval(wide);
  EXPECT_NEAR((b.high - b.low), 20 * (a.high - a.low), 1e-9);
}

// The interval is for 95%: over many seeded data sets from a known
// distribution it covers the true median about that often: neither a much
// narrower interval (verdicts a noisy round flips) nor the whole range (no
// verdict ever) passes.
TEST(VerdictTest, CoversTheTrueMedianAboutAsOftenAsItSays) {
  std::mt19937_64 generator(23);
  std::exponential_distribution<double> skewed(1.0);
  const double trueMedian = std::log(2.0);
  const int kDataSets = 300;
  int covered = 0;
  for (int set = 0; set < kDataSets; ++set) {
    std::vector<double> samples(15);
    for (double& value : samples) value = skewed(generator);
    const Interval interval = MedianInterval(samples);
    if (interval.low <= trueMedian && trueMedian <= interval.high) ++covered;
  }
  const double coverage = static_cast<double>(covered) / kDataSets;
  EXPECT_GE(coverage, 0.88);
  EXPECT_LE(coverage, 0.99);
}

// The harness's loop, on simulated rounds: a ratio of `truth` times noise
// like this machine's (a round off by 10-30%), judged against ">= 1.0",
// measured until firmly decided or `cap` rounds. Returns the share of
// runs whose printed verdict is decided, and of those "met".
struct Outcome {
  double decided;
  double met;
};
Outcome RunsOfARow(double truth, int runs, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::lognormal_distribution<double> noise(0, 0.12);
  const int kMinRounds = 6;
  const int kCap = 24;
  int decided = 0;
  int met = 0;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> samples;
    for (int round = 1;; ++round) {
      samples.push_back(truth * noise(generator));
      const bool firm = FirmlyDecided(samples, Goal::kAtLeast, 1.0);
      // The round cap stands in for the time cap: one second a round.
      if (!MeasureAnotherRound(round, kMinRounds, firm, round, kCap)) break;
    }
    const Verdict verdict = Summarize(samples, Goal::kAtLeast, 1.0).verdict;
    decided += verdict != Verdict::kUndecided ? 1 : 0;
    met += verdict == Verdict::kMet ? 1 : 0;
  }
  return {static_cast<double>(decided) / runs, static_cast<double>(met) / runs};
}

// Measuring until decided must not turn a row that sits on its target into
// a coin toss (stopping at the first decided 95% interval does so about
// one run in four here), and must still decide a row that is clearly off.
TEST(VerdictTest, StoppingWhenDecidedRarelyDecidesARowOnItsTarget) {
  const Outcome onTarget = RunsOfARow(1.0, 150, 11);
  EXPECT_LE(onTarget.decided, 0.2);
  const Outcome above = RunsOfARow(1.3, 100, 12);
  EXPECT_GE(above.met, 0.97);
  const Outcome below = RunsOfARow(0.75, 100, 13);
  EXPECT_GE(below.decided, 0.97);
  EXPECT_EQ(0, below.met);
}

TEST(VerdictTest, FirmlyDecidedAsksMoreThanTheVerdict) {
  // Decided on the 95% interval but not on the 99% one: seven samples just
  // clear of the target, one of them below it.
  const std::vector<double> close = {1.02, 1.05, 1.03, 0.99, 1.04, 1.06, 1.03};
  EXPECT_EQ(Verdict::kMet, Summarize(close, Goal::kAtLeast, 1.0).verdict);
  EXPECT_FALSE(FirmlyDecided(close, Goal::kAtLeast, 1.0));
  EXPECT_TRUE(FirmlyDecided({2, 2.1, 1.9, 2, 2.05, 1.95, 2.02, 1.98}, Goal::kAtLeast, 1.0));
  EXPECT_TRUE(FirmlyDecided({0.5}, Goal::kNone, 0));
  EXPECT_FALSE(FirmlyDecided({2, 2, 2}, Goal::kAtLeast, 1.0));
}

struct StopCase {
  const char* name;
  int roundsDone;
  int minRounds;
  bool allDecided;
  double secondsSpent;
  double capSeconds;
  bool another;
};

TEST(VerdictTest, StopRule) {
  const StopCase cases[] = {
      {"minimum rounds always run, even decided", 3, 7, true, 0, 60, true},
      {"minimum rounds always run, even past the cap", 3, 7, false, 100, 60, true},
      {"decided after the minimum: stop", 7, 7, true, 5, 60, false},
      {"undecided under the cap: go on", 7, 7, false, 30, 60, true},
      {"undecided at the cap: stop", 12, 7, false, 60, 60, false},
      {"no cap: the minimum only", 2, 2, false, 0.1, 0, false},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.another, MeasureAnotherRound(c.roundsDone, c.minRounds, c.allDecided,
                                             c.secondsSpent, c.capSeconds));
  }
}

}  // namespace
}  // namespace bench
