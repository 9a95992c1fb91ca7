#include "bench/verdict.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bench {
namespace {

const double kMissing = std::numeric_limits<double>::quiet_NaN();

// Enough resamples that the interval's ends move by less than the samples'
// own spacing from one seed to another; cheap next to one round.
const int kResamples = 4000;
const uint64_t kSeed = 0x9e3779b97f4a7c15ull;

// SplitMix64: small, and the same sequence on every compiler and library
// (std::uniform_int_distribution is not).
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n), by multiplying rather than by a biased modulo.
  size_t Below(size_t n) {
    return static_cast<size_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
  }

 private:
  uint64_t state_;
};

std::vector<double> Finite(std::vector<double> values) {
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  return values;
}

double SortedMedian(const std::vector<double>& sorted) {
  const size_t mid = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

}  // namespace

double Median(std::vector<double> values) {
  values = Finite(std::move(values));
  if (values.empty()) return kMissing;
  std::sort(values.begin(), values.end());
  return SortedMedian(values);
}

Interval MedianInterval(std::vector<double> samples, double confidence) {
  samples = Finite(std::move(samples));
  if (samples.empty()) return {kMissing, kMissing};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  Generator generator(kSeed);
  std::vector<double> medians(kResamples);
  // The samples are sorted, so a resample's median is found by counting how
  // often each index was drawn: no sort per resample.
  std::vector<size_t> drawn(n);
  for (double& median : medians) {
    std::fill(drawn.begin(), drawn.end(), 0);
    for (size_t i = 0; i < n; ++i) ++drawn[generator.Below(n)];
    const size_t lowRank = (n - 1) / 2;  // the middle one, or the lower of two
    const size_t highRank = n / 2;
    size_t seen = 0;
    size_t index = 0;
    while (seen + drawn[index] <= lowRank) seen += drawn[index++];
    const double lower = samples[index];
    while (seen + drawn[index] <= highRank) seen += drawn[index++];
    median = (lower + samples[index]) / 2;
  }
  std::sort(medians.begin(), medians.end());
  // The ends are rounded outwards: the interval is never narrower than asked.
  const double tail = (1 - confidence) / 2 * (kResamples - 1);
  const size_t low = static_cast<size_t>(std::floor(tail));
  const size_t high = static_cast<size_t>(std::ceil((kResamples - 1) - tail));
  return {medians[low], medians[std::min(high, medians.size() - 1)]};
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNoTarget:
      return "-";
    case Verdict::kMet:
      return "met";
    case Verdict::kNotMet:
      return "not met";
    case Verdict::kUndecided:
      return "undecided";
  }
  return "?";
}

Verdict Judge(Goal goal, double bound, const Interval& interval, size_t samples) {
  if (goal == Goal::kNone) return Verdict::kNoTarget;
  if (samples < kMinSamplesToDecide || !std::isfinite(interval.low) ||
      !std::isfinite(interval.high)) {
    return Verdict::kUndecided;
  }
  switch (goal) {
    case Goal::kAtLeast:
      if (interval.low >= bound) return Verdict::kMet;
      if (interval.high < bound) return Verdict::kNotMet;
      break;
    case Goal::kAtMost:
      if (interval.high <= bound) return Verdict::kMet;
      if (interval.low > bound) return Verdict::kNotMet;
      break;
    case Goal::kBelow:
      if (interval.high < bound) return Verdict::kMet;
      if (interval.low >= bound) return Verdict::kNotMet;
      break;
    case Goal::kNone:
      break;
  }
  return Verdict::kUndecided;
}

Summary Summarize(const std::vector<double>& samples, Goal goal, double bound) {
  Summary summary;
  const std::vector<double> finite = Finite(samples);
  summary.samples = finite.size();
  summary.median = Median(finite);
  summary.interval = MedianInterval(finite);
  summary.verdict = Judge(goal, bound, summary.interval, summary.samples);
  return summary;
}

bool FirmlyDecided(const std::vector<double>& samples, Goal goal, double bound) {
  if (goal == Goal::kNone) return true;
  const std::vector<double> finite = Finite(samples);
  return Judge(goal, bound, MedianInterval(finite, kStopConfidence), finite.size()) !=
         Verdict::kUndecided;
}

bool MeasureAnotherRound(int roundsDone, int minRounds, bool allDecided, double secondsSpent,
                         double capSeconds) {
  if (roundsDone < minRounds) return true;
  if (allDecided) return false;
  return secondsSpent < capSeconds;
}

}  // namespace bench
