// The statistics behind a row's verdict: the median of a row's per-round
// samples (ratios against a peer, or the figure itself), a bootstrap interval
// around that median, the three-way verdict against the row's target, and
// the rule that says when a group of rows has been measured enough.
//
// On a machine whose cores are shared and virtual, one round can be off by a
// factor of several, so a median alone flips from run to run. The verdict
// therefore looks at the whole interval: a row is "met" only when the bound
// of the interval on the target's side clears it, "not met" only when the
// interval lies wholly on the wrong side, and "undecided" otherwise; the
// harness keeps measuring an undecided row until it is decided or its time is
// up. Everything here is deterministic: the same samples give the same
// interval and the same verdict.
#ifndef DIDIROVU_BENCH_VERDICT_H_
#define DIDIROVU_BENCH_VERDICT_H_

#include <stddef.h>

#include <vector>

namespace bench {

enum class Goal {
  kNone,     // reported, no target
  kAtLeast,  // ratio (or the figure, for a row without a peer) >= bound
  kAtMost,   // <= bound
  kBelow,    // < bound
};

// Median of the finite values (NaN for none).
double Median(std::vector<double> values);

struct Interval {
  double low;
  double high;
};

// A percentile-bootstrap interval of the median of the finite `samples`, at
// `confidence` (two-sided, 0..1): the samples are resampled with replacement
// many times from a fixed-seed generator, and the interval spans the middle
// `confidence` of the resamples' medians. The samples are sorted first, so
// the interval depends on their values, not their order. NaN bounds for no
// samples; one sample gives a zero-width interval (see kMinSamplesToDecide).
Interval MedianInterval(std::vector<double> samples, double confidence = 0.95);

enum class Verdict {
  kNoTarget,   // the row has no goal
  kMet,        // the interval's bound on the target's side meets the target
  kNotMet,     // the whole interval is on the wrong side of the target
  kUndecided,  // the interval straddles the target, or too few samples
};

// "-", "met", "not met", "undecided".
const char* VerdictName(Verdict verdict);

// Below this many samples no verdict is given, whatever the interval says: if
// the true median sat on the target, all of n samples would still fall on one
// given side with probability 2^-n, and only from n = 6 is that below the
// 2.5% that each side of a 95% interval allows.
constexpr size_t kMinSamplesToDecide = 6;

Verdict Judge(Goal goal, double bound, const Interval& interval, size_t samples);

// Everything a row prints about its samples.
struct Summary {
  size_t samples = 0;  // finite ones
  double median = 0;
  Interval interval = {0, 0};
  Verdict verdict = Verdict::kNoTarget;
};

Summary Summarize(const std::vector<double>& samples, Goal goal, double bound);

// Whether a row may stop measuring: its verdict is decided even on the wider
// interval of kStopConfidence. Looking after every round and stopping at the
// first decided 95% verdict would, for a row whose true ratio sits on its
// target, print "met" or "not met" in about one run of four; asking more of
// an early stop keeps that near one in eight, at the price of a round or two
// for rows that are clearly on one side. Rows without a goal are decided.
constexpr double kStopConfidence = 0.99;
bool FirmlyDecided(const std::vector<double>& samples, Goal goal, double bound);

// The stop rule, asked of a group after each round: whether it runs another.
// The first `minRounds` always run; after them the group stops as soon as
// every judged row is firmly decided, or when the time it has spent
// measuring reaches `capSeconds`.
bool MeasureAnotherRound(int roundsDone, int minRounds, bool allDecided, double secondsSpent,
                         double capSeconds);

}  // namespace bench

#endif  // DIDIROVU_BENCH_VERDICT_H_
