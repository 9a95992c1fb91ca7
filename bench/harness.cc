/*
 * Registers variants with Google Benchmark, runs them in rounds group by group, and reduces the
 * rounds to a table, an exit status and an optional SVG plot. Run appends one map per round,
 * RunVariant fills it through a Collector, and FiguresOf reads it back through the Figure closures
 * that each row holds. A figure that cannot be read becomes NaN and travels as such to PrintTable,
 * which shows it as MISSING and makes the exit status 1. Variants, groups and rows must all be
 * added before Run. Results are stored by variant name, so the names in groups, figures and
 * registrations must agree exactly.
 */
#include "bench/harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "bench/cpus.h"
#include "bench/plot.h"

namespace bench {

// Figures are stored in plain nanoseconds, bytes or items per second, and the scale applies only
// when printing: 2500 ns under kMicroseconds reads "2.50 us", and 2.5e6 per second under
// kMillionPerSecond reads "2.50 M/s".
const Unit kMillionPerSecond = {1e-6, " M/s", 2};
const Unit kNanoseconds = {1, " ns", 1};
const Unit kMicroseconds = {1e-3, " us", 2};
const Unit kBytes = {1, " B", 0};
const Unit kCount = {1, "", 0};

namespace {

// NaN rather than 0, because it survives arithmetic: a ratio with one missing side is itself
// missing, and a single isfinite test at the end detects it.
const double kMissing = std::numeric_limits<double>::quiet_NaN();

// Keeps the last run of each benchmark; prints nothing.
class Collector : public benchmark::BenchmarkReporter {
 public:
  // Returning false would make Google Benchmark skip the measurements.
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Repetitions also yield aggregate runs (mean, median, deviation) under the same function
      // name; these would overwrite the measured run.
      if (run.run_type != Run::RT_Iteration) continue;
      // function_name leaves out suffixes the library appends, such as "/real_time", so the key
      // equals the name given to Add and RunVariant can look it up.
      const std::string& name = run.run_name.function_name;
      if (run.error_occurred) {
        errors[name] = run.error_message;
        continue;
      }
      Measures measures;
      // The time comes in the benchmark's own unit, so the key holds nanoseconds only because Add
      // sets kNanosecond. Under manual timing this is the time the body reported.
      measures["time_ns"] = run.GetAdjustedRealTime();
      for (const auto& counter : run.counters) measures[counter.first] = counter.second.value;
      results[name] = measures;
    }
  }

  std::map<std::string, Measures> results;
  std::map<std::string, std::string> errors;
};

// RunVariant pastes names into a regular expression unescaped; none of the characters accepted
// here has a special meaning there.
bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string WithThousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from it to the end are a multiple of three: in
    // 1234567 that holds at i = 1 (six left) and i = 4 (three left), giving "1,234,567". The test
    // i > 0 prevents a leading comma in "123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// Units without decimals are rounded and grouped, so 1234.6 in kBytes gives "1,235 B"; the others
// go through printf with the unit's fixed number of decimals.
std::string Format(double value, const Unit& unit) {
  if (!std::isfinite(value)) return "MISSING";
  const double scaled = value * unit.scale;
  std::string number;
  if (unit.decimals == 0) {
    number = WithThousands(std::llround(scaled));
  } else {
    char text[64];
    snprintf(text, sizeof text, "%.*f", unit.decimals, scaled);
    number = text;
  }
  return number + unit.suffix;
}

std::string FormatRatio(double value) {
  char text[32];
  // Large ratios drop their decimals: 1.234 prints as "1.23", 123.4 as "123".
  snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
  return text;
}

// With a peer the bound is a ratio and prints like ">= 1.20x". Without one it is in the figure's
// stored unit, so a bound of 2000 under kMicroseconds prints as "<= 2.00 us".
std::string FormatTarget(Goal goal, double bound, bool hasPeer, const Unit& unit) {
  const char* op = goal == Goal::kAtLeast ? ">= " : goal == Goal::kAtMost ? "<= " : "< ";
  if (goal == Goal::kNone) return "-";
  if (hasPeer) return op + FormatRatio(bound) + "x";
  return op + Format(bound, unit);
}

}  // namespace

// A variant that failed or did not run in this round has no entry, and a counter the body did not
// set has no key; both read as NaN.
double Round::Get(const std::string& variant, const std::string& key) const {
  auto found = byVariant_->find(variant);
  if (found == byVariant_->end()) return kMissing;
  auto value = found->second.find(key);
  return value == found->second.end() ? kMissing : value->second;
}

// The closure captures the name by value, since rows keep their figures until the table is
// printed, long after the argument is gone.
Figure TimeNs(const std::string& variant) {
  return [variant](const Round& round) { return round.Get(variant, "time_ns"); };
}

Figure Counter(const std::string& variant, const std::string& key) {
  return [variant, key](const Round& round) { return round.Get(variant, key); };
}

// With "items" at 4 and 200 ns per iteration the figure is 4 * 1e9 / 200 = 2e7 per second. Without
// that counter an iteration counts as one item.
Figure PerSecond(const std::string& variant) {
  return [variant](const Round& round) {
    double items = round.Get(variant, "items");
    if (!std::isfinite(items)) items = 1;
    const double ns = round.Get(variant, "time_ns");
    // The comparison is false for NaN as well as for zero, so a missing time and a division by
    // zero both end as kMissing.
    return ns > 0 ? items * 1e9 / ns : kMissing;
  };
}

double Quantile(std::vector<double>* samples, double p) {
  if (samples->empty()) return kMissing;
  std::sort(samples->begin(), samples->end());
  // The rank counts from one and is then turned into an index. For ten samples, p = 0.5 gives rank
  // 5 and index 4, and p = 0.99 gives ceil(9.9) = 10 and index 9. At p = 0 the rank is already 0
  // and must not be decremented, as size_t would wrap.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples->size())));
  if (rank > 0) --rank;
  return (*samples)[std::min(rank, samples->size() - 1)];
}

benchmark::internal::Benchmark* Harness::Add(const std::string& name,
                                             std::function<void(benchmark::State&)> body,
                                             Timing timing) {
  // A bad name is a mistake in the benchmark program itself, so it stops the process before
  // anything is measured.
  if (!ValidName(name)) {
    fprintf(stderr, "bench: bad variant name '%s'\n", name.c_str());
    abort();
  }
  benchmark::internal::Benchmark* added =
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); });
  added->Unit(benchmark::kNanosecond);
  switch (timing) {
    case Timing::kRealTime:
      added->UseRealTime()->MinTime(options_.minTime);
      break;
    case Timing::kManualTime:
      added->UseManualTime()->MinTime(options_.minTime);
      break;
    case Timing::kOnce:
      // Google Benchmark does not accept a fixed iteration count together with a minimum time, so
      // minTime is not applied here.
      added->UseRealTime()->Iterations(1);
      break;
  }
  return added;
}

// Names are not checked against the registered ones: an unknown name matches 0 benchmarks and
// fails in its group's first round. The order given here is the order of the even rounds, counted
// from 0.
void Harness::Group(const std::string& name, const std::vector<std::string>& variants) {
  groups_.push_back({name, variants});
  for (const std::string& variant : variants) groupOfVariant_[variant] = name;
}

// A plain substring test: "alloc" selects every group with that text anywhere in its name, and an
// empty filter selects all groups.
bool Harness::Selected(const std::string& groupName) const {
  return options_.only.empty() || groupName.find(options_.only) != std::string::npos;
}

// Stores the measures in rounds_[round], which Run must have appended beforehand. On failure the
// reason goes to errors_, where it stays until the table is printed, and the round gets no entry
// for this variant.
bool Harness::RunVariant(const std::string& variant, int round) {
  Collector collector;
  // One benchmark per call: its name and nothing that merely starts with it.
  const size_t matched = benchmark::RunSpecifiedBenchmarks(&collector, "^" + variant + "(/|$)");
  // The pattern accepts a "/" after the name because the library appends settings there. A variant
  // "a" would therefore also match "a/b", and the count exposes that as well as a name that was
  // not registered.
  if (matched != 1) {
    errors_[variant] = "matched " + std::to_string(matched) + " benchmarks";
    return false;
  }
  auto error = collector.errors.find(variant);
  if (error != collector.errors.end()) {
    errors_[variant] = error->second;
    return false;
  }
  auto result = collector.results.find(variant);
  if (result == collector.results.end()) {
    errors_[variant] = "no result";
    return false;
  }
  rounds_[round][variant] = result->second;
  return true;
}

// Each pass of the outer loop is one round over the groups still measuring. The loop ends when
// none is left, which is at once if the filter selects no group.
int Harness::Run() {
  // A negative first value marks the load as unknown for LoadText.
  if (getloadavg(loadAtStart_, 3) != 3) loadAtStart_[0] = -1;
  rounds_.clear();
  for (GroupEntry& group : groups_) group.measuring = Selected(group.name);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0;; ++round) {
    int measuring = 0;
    for (const GroupEntry& group : groups_) measuring += group.measuring ? 1 : 0;
    if (measuring == 0) break;
    // Must precede the RunVariant calls that index this map. A group that has stopped leaves no
    // entries in later rounds, so its rows read NaN there, and the sample lists passed on for
    // judging can contain NaN.
    rounds_.emplace_back();
    for (GroupEntry& group : groups_) {
      if (!group.measuring) continue;
      // Reversed every other round: of any two variants, each goes first in
      // half the rounds, so neither always inherits what the other left
      // behind (warm caches, a busy neighbour, a throttled core).
      std::vector<std::string> order = group.variants;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      const auto groupStart = std::chrono::steady_clock::now();
      bool failed = false;
      for (const std::string& variant : order) {
        if (!RunVariant(variant, round)) {
          fprintf(stderr, "bench: %s: %s\n", variant.c_str(), errors_[variant].c_str());
          // The remaining variants of the group still run, so rows that do not depend on the
          // failed one keep their figures for this round.
          failed = true;
        }
      }
      // Only the group's own running time is added, so other groups in the same round do not use
      // up its rowSeconds.
      group.seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - groupStart).count();
      // Counted before the decision below, which must include the round just finished.
      ++group.rounds;
      // A variant that fails fails again: its rows are errors, not undecided.
      group.measuring =
          !failed && MeasureAnotherRound(group.rounds, options_.rounds, AllDecided(group),
                                         group.seconds, options_.rowSeconds);
    }
    int still = 0;
    for (const GroupEntry& group : groups_) still += group.measuring ? 1 : 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "bench: round %d done, %.0f s; %d group%s still measuring\n", round + 1,
            seconds, still, still == 1 ? "" : "s");
  }
  return PrintTable();
}

// Rebuilds the figures from all rounds at each call, so AllDecided, PrintTable and WritePlot judge
// the same samples.
Harness::RowFigures Harness::FiguresOf(const Row& row) const {
  RowFigures figures;
  for (const auto& byVariant : rounds_) {
    Round round(&byVariant);
    const double our = row.ours(round);
    figures.ours.push_back(our);
    if (row.peer) {
      const double peer = row.peer(round);
      figures.peers.push_back(peer);
      // Dividing within one round lets a slowdown that hits both sides cancel out: 30 against 20
      // gives 1.5, and so does 60 against 40. A peer of zero yields a missing sample instead of
      // infinity.
      figures.samples.push_back(peer != 0 ? our / peer : kMissing);
    } else {
      figures.samples.push_back(our);
    }
  }
  return figures;
}

// Rows without a goal cannot hold a group back; a group that has only such rows counts as decided.
bool Harness::AllDecided(const GroupEntry& group) const {
  for (const Row& row : rows_) {
    if (row.group != group.name || row.goal == Goal::kNone) continue;
    if (!FirmlyDecided(FiguresOf(row).samples, row.goal, row.bound)) return false;
  }
  return true;
}

namespace {

// "0-7,9" for {0, 1, ..., 7, 9}.
std::string CpuRanges(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    // The list must be ascending, as only neighbouring entries are joined. From i, j moves to the
    // last consecutive number: {0, 1, 2, 5} gives "0-2" with j = 2, then i = 3 adds ",5".
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

std::string LoadText(const double load[3]) {
  if (load[0] < 0) return "unknown";
  char text[64];
  snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

// Collects every line before printing, since the column widths depend on all cells. Returns 1 if a
// row lacks a figure, a variant recorded an error or the plot could not be written; an unmet
// target alone leaves the status at 0.
int Harness::PrintTable() {
  const int kColumns = 8;
  struct Line {
    std::string cells[kColumns];
  };
  std::vector<Line> lines;
  lines.push_back({{"scenario", "ours", "peer", "peer figure", "median [95% interval]", "target",
                    "verdict", "rounds"}});
  int status = 0;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  bool harnessBound = false;
  int counts[4] = {0, 0, 0, 0};  // by Verdict
  for (const Row& row : rows_) {
    if (!Selected(row.group)) continue;
    const RowFigures figures = FiguresOf(row);
    const bool hasPeer = static_cast<bool>(row.peer);
    const Summary summary = Summarize(figures.samples, row.goal, row.bound);
    const double ourMedian = Median(figures.ours);
    const double peerMedian = hasPeer ? Median(figures.peers) : kMissing;
    Line line;
    line.cells[0] = row.scenario;
    if (row.threads > processors) {
      line.cells[0] += " [harness]";
      harnessBound = true;
    }
    line.cells[1] = Format(ourMedian, row.unit);
    line.cells[2] = hasPeer ? row.peerName : "-";
    line.cells[3] = hasPeer ? Format(peerMedian, row.unit) : "-";
    // The ratio's median is tested too, because both sides can be finite while their quotient is
    // missing, as with a peer of zero.
    const bool complete = std::isfinite(ourMedian) && std::isfinite(summary.median) &&
                          (!hasPeer || std::isfinite(peerMedian));
    if (!complete) {
      line.cells[4] = "MISSING";
    } else if (hasPeer) {
      line.cells[4] = FormatRatio(summary.median) + "x [" + FormatRatio(summary.interval.low) +
                      ".." + FormatRatio(summary.interval.high) + "]";
    } else if (row.goal != Goal::kNone) {
      // The same scale and decimals without the suffix, so that the unit appears once: "12.0 ns
      // [11.5..12.4]".
      const Unit bare = {row.unit.scale, "", row.unit.decimals};
      line.cells[4] = Format(summary.median, row.unit) + " [" + Format(summary.interval.low, bare) +
                      ".." + Format(summary.interval.high, bare) + "]";
    } else {
      line.cells[4] = "-";
    }
    line.cells[5] = FormatTarget(row.goal, row.bound, hasPeer, row.unit);
    // An incomplete row is an error and is left out of the verdict counts.
    if (!complete) {
      line.cells[6] = "ERROR";
      status = 1;
    } else {
      line.cells[6] = VerdictName(summary.verdict);
      ++counts[static_cast<int>(summary.verdict)];
    }
    line.cells[7] = std::to_string(summary.samples);
    lines.push_back(line);
  }

  // What the verdicts depend on, above them.
  const Placement& placement = Cpus();
  double loadAtEnd[3] = {-1, -1, -1};
  if (getloadavg(loadAtEnd, 3) != 3) loadAtEnd[0] = -1;
  printf(
      "machine: %zu processors allowed (%s) of %ld online; load average (1, 5, 15 min) %s "
      "at start, %s at end\n",
      placement.allowed.size(), CpuRanges(placement.allowed).c_str(), processors,
      LoadText(loadAtStart_).c_str(), LoadText(loadAtEnd).c_str());
  printf("%s\n", DescribeCpus().c_str());
  // The round trip is measured between two processors, so it needs more than one allowed.
  if (placement.allowed.size() > 1) {
    // Measured again: a pair whose line costs moved during the run ran on a
    // machine that changed under it.
    printf("line round trip at end: near %.0f ns, far %.0f ns\n\n",
           MeasureLineRoundTripNs(placement.nearPair.consumer, placement.nearPair.producer),
           MeasureLineRoundTripNs(placement.farPair.consumer, placement.farPair.producer));
  } else {
    printf("\n");
  }

  size_t widths[kColumns] = {0};
  for (const Line& line : lines) {
    // The header is lines[0], so a column is never narrower than its title and the padding below
    // cannot underflow.
    for (int i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], line.cells[i].size());
  }
  auto print = [&](const Line& line) {
    std::string text;
    for (int i = 0; i < kColumns; ++i) {
      std::string cell = line.cells[i];
      // Figures line up on the right, words on the left.
      const bool right = i == 1 || i == 3 || i == 7;
      const std::string pad(widths[i] - cell.size(), ' ');
      text += right ? pad + cell : cell + (i < kColumns - 1 ? pad : "");
      if (i < kColumns - 1) text += " | ";
    }
    printf("%s\n", text.c_str());
  };
  print(lines[0]);
  Line rule;
  for (int i = 0; i < kColumns; ++i) rule.cells[i] = std::string(widths[i], '-');
  print(rule);
  for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
  printf(
      "\nverdicts: %d met, %d not met, %d undecided.%s\n"
      "ratio = our figure / the peer's in the same round, the group's variants run one after "
      "another on the same cores in an order reversed every round; median = of the per-round "
      "ratios (of the figure, for a row without a peer), with its 95%% bootstrap interval. "
      "met: the interval's bound on the target's side meets the target; not met: the whole "
      "interval misses it; undecided: it straddles the target, or fewer than %zu rounds. A group "
      "ran at least %d rounds, then more until its rows were decided on their %.0f%% intervals, "
      "for up to %.0f s of measuring.\n",
      counts[static_cast<int>(Verdict::kMet)], counts[static_cast<int>(Verdict::kNotMet)],
      counts[static_cast<int>(Verdict::kUndecided)],
      options_.smoke ? " SMOKE RUN: the figures mean nothing." : "", kMinSamplesToDecide,
      options_.rounds, kStopConfidence * 100, options_.rowSeconds);
  if (harnessBound) {
    printf(
        "[harness]: the row needs more threads running at once than this machine's %ld "
        "processors; it measures the harness's threads taking turns, not the module.\n",
        processors);
  }
  for (const std::string& note : notes_) printf("note: %s\n", note.c_str());
  // An error fails the run even if every row is complete: a variant may fail in a late round after
  // earlier rounds gave it figures.
  for (const auto& error : errors_) {
    printf("error: %s: %s\n", error.first.c_str(), error.second.c_str());
    status = 1;
  }
  // Pushes the table out before the plot's messages go to stderr, which is not buffered with it.
  fflush(stdout);
  if (!options_.plotPath.empty() && !WritePlot()) status = 1;
  return status;
}

// Plots only rows with a peer, since ratios can share one axis while absolute figures have
// different units.
bool Harness::WritePlot() const {
  std::vector<PlotRow> plotted;
  for (const Row& row : rows_) {
    if (!Selected(row.group) || !row.peer) continue;
    PlotRow entry;
    entry.label = row.scenario + " vs " + row.peerName;
    entry.summary = Summarize(FiguresOf(row).samples, row.goal, row.bound);
    entry.goal = row.goal;
    entry.bound = row.bound;
    plotted.push_back(entry);
  }
  char title[200];
  snprintf(title, sizeof title,
           "Ours / peer, per round: median and 95%% interval (%zu processors, load %s at "
           "start)%s",
           Cpus().allowed.size(), LoadText(loadAtStart_).c_str(),
           options_.smoke ? ": SMOKE RUN, the figures mean nothing" : "");
  const std::string svg = RatioPlotSvg(plotted, title);
  FILE* file = fopen(options_.plotPath.c_str(), "w");
  bool written = file != nullptr && fwrite(svg.data(), 1, svg.size(), file) == svg.size();
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up here first. The
  // file is closed even after a short write.
  if (file != nullptr && fclose(file) != 0) written = false;
  if (!written) {
    fprintf(stderr, "bench: cannot write the plot to %s\n", options_.plotPath.c_str());
    return false;
  }
  fprintf(stderr, "bench: plot of %zu ratio rows written to %s\n", plotted.size(),
          options_.plotPath.c_str());
  return true;
}

}  // namespace bench
