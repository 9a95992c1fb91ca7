// The benchmarks' harness: Google Benchmark measures each variant; this
// harness runs the variants of a group interleaved, round after round, and
// turns the rounds into one table of ratios against the peers.
//
// A variant is one registered benchmark. Every round runs each group's
// variants once, one after the other on the same cores, in an order reversed
// from round to round: a variant and its peers are measured seconds apart, a
// slow spell of the machine falls on all of them, and of any two variants
// each goes first in half the rounds. (Where a measurement is shorter than
// the machine's moods, a single variant interleaves its own samples and
// reports every figure itself: the wake-up latencies.) A row of the table
// compares two figures of the same round; its verdict rests on the median of
// the per-round ratios and that median's bootstrap interval (bench/verdict.h).
// Absolute figures (counts) are judged the same way on their own values.
// A group runs a minimum of rounds, then more until every row of it with a
// target is decided or the group's time is up.
#ifndef DIDIROVU_BENCH_HARNESS_H_
#define DIDIROVU_BENCH_HARNESS_H_

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/verdict.h"

namespace bench {

struct Options {
  bool smoke = false;  // each benchmark briefly: proves that it runs
  int rounds = 7;      // the fewest rounds a group runs
  // After the fewest rounds, a group with an undecided row runs more until
  // it has measured for this long (seconds, its variants' time summed).
  double rowSeconds = 60;
  double minTime = 0.2;  // seconds per measurement
  std::string only;      // run only the groups whose name contains this
  std::string plotPath;  // where to write the ratio rows as SVG; empty: nowhere
};

// What one variant's run yielded: "time_ns" (real time per iteration) and
// every counter the benchmark set.
typedef std::map<std::string, double> Measures;

// Reads a figure from one round's measures. NaN when something is missing.
class Round {
 public:
  explicit Round(const std::map<std::string, Measures>* byVariant) : byVariant_(byVariant) {}
  double Get(const std::string& variant, const std::string& key) const;

 private:
  const std::map<std::string, Measures>* byVariant_;
};

typedef std::function<double(const Round&)> Figure;

// Figures of one variant.
Figure TimeNs(const std::string& variant);  // ns per iteration
Figure Counter(const std::string& variant, const std::string& key);
// Iterations per second, times the variant's "items" counter when set.
Figure PerSecond(const std::string& variant);

// How a figure is printed: value * scale, then the unit.
struct Unit {
  double scale;
  const char* suffix;
  int decimals;
};
extern const Unit kMillionPerSecond;  // "M/s"
extern const Unit kNanoseconds;
extern const Unit kMicroseconds;
extern const Unit kBytes;
extern const Unit kCount;

struct Row {
  std::string group;  // the group whose variants the figures read
  std::string scenario;
  Figure ours;
  std::string peerName;  // empty: a figure without a peer
  Figure peer;
  Unit unit;
  Goal goal = Goal::kNone;
  double bound = 0;
  // Threads that must run at once for the row to measure the module: on a
  // machine with fewer processors they take turns, and the row measures the
  // harness's spinning and the scheduler instead. Marked in the table.
  int threads = 1;
};

class Harness {
 public:
  explicit Harness(const Options& options) : options_(options) {}

  const Options& options() const { return options_; }

  enum class Timing {
    kRealTime,    // the loop's real time, over as many iterations as it takes
    kManualTime,  // what the body gives SetIterationTime
    kOnce,        // one iteration: the body measures for itself (counters)
  };

  // Registers a variant with Google Benchmark. Names are made of
  // [A-Za-z0-9_/] and no name is a "/"-prefix of another. Times in ns.
  benchmark::internal::Benchmark* Add(const std::string& name,
                                      std::function<void(benchmark::State&)> body,
                                      Timing timing = Timing::kRealTime);

  // Variants that are measured side by side, in rotating order each round.
  void Group(const std::string& name, const std::vector<std::string>& variants);

  void AddRow(Row row) { rows_.push_back(std::move(row)); }

  // A line printed under the table (how threads were placed, what stands in
  // for what).
  void AddNote(const std::string& note) { notes_.push_back(note); }

  // Runs the rounds and prints the table on stdout (progress on stderr).
  // Returns 0 when every selected row has its figures, 1 otherwise.
  int Run();

 private:
  struct GroupEntry {
    std::string name;
    std::vector<std::string> variants;
    int rounds = 0;      // run so far
    double seconds = 0;  // spent running its variants
    bool measuring = false;
  };

  // A row's figures over the rounds: ours, the peer's, and the samples its
  // verdict rests on (the per-round ratios, or our figures without a peer).
  struct RowFigures {
    std::vector<double> ours;
    std::vector<double> peers;
    std::vector<double> samples;
  };

  bool Selected(const std::string& groupName) const;
  bool RunVariant(const std::string& variant, int round);
  RowFigures FiguresOf(const Row& row) const;
  bool AllDecided(const GroupEntry& group) const;
  int PrintTable();
  bool WritePlot() const;

  Options options_;
  std::vector<GroupEntry> groups_;
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
  std::map<std::string, std::string> groupOfVariant_;
  // rounds_[round][variant]
  std::vector<std::map<std::string, Measures>> rounds_;
  std::map<std::string, std::string> errors_;
  double loadAtStart_[3] = {-1, -1, -1};
};

// p-th quantile (0..1) of `samples`, nearest rank. Sorts `samples`.
double Quantile(std::vector<double>* samples, double p);

}  // namespace bench

#endif  // DIDIROVU_BENCH_HARNESS_H_
