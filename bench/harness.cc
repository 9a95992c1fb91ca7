/*
 * Runs registered benchmarks round by round and turns their figures into a printed table. Add and
 * Group set up what is measured; Run then calls RunVariant for each variant of the selected
 * groups, which filters Google Benchmark down to one name and files the Collector's measures under
 * rounds_[round][variant]. PrintTable afterwards evaluates every selected row's figures on each
 * round and takes medians. A failed or absent measurement travels through this as NaN, which
 * Median drops and Format prints as MISSING, while errors_ keeps the reason and makes Run return
 * 1.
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

namespace bench {

const Unit kMillionPerSecond = {1e-6, " M/s", 2};
const Unit kNanoseconds = {1, " ns", 1};
const Unit kMicroseconds = {1e-3, " us", 2};
const Unit kBytes = {1, " B", 0};
const Unit kCount = {1, "", 0};

namespace {

// NaN spreads through the arithmetic, so one absent input makes a figure or ratio absent too. Test
// for it with std::isfinite, as it compares unequal even to itself.
const double kMissing = std::numeric_limits<double>::quiet_NaN();

// Keeps the last run of each benchmark; prints nothing.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate runs, such as a mean over repetitions, would otherwise overwrite the measured
      // run under the same name.
      if (run.run_type != Run::RT_Iteration) continue;
      // function_name is the bare registered name, without suffixes such as "/real_time" that the
      // full name carries, so RunVariant can look it up by variant.
      const std::string& name = run.run_name.function_name;
      if (run.error_occurred) {
        errors[name] = run.error_message;
        continue;
      }
      Measures measures;
      measures["time_ns"] = run.GetAdjustedRealTime();
      for (const auto& counter : run.counters) measures[counter.first] = counter.second.value;
      results[name] = measures;
    }
  }

  std::map<std::string, Measures> results;
  std::map<std::string, std::string> errors;
};

// RunVariant pastes the name into a regular expression, so characters with a meaning there, such
// as '.' or '+', are refused.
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
    // A comma goes where a multiple of three digits is left: 1234567 has six left at i = 1 and
    // three at i = 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// 1500 with kMicroseconds is scaled by 1e-3 to "1.50 us"; with no decimals the value is rounded
// and grouped, so 12345.6 with kBytes gives "12,346 B".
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
  snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
  return text;
}

std::string FormatTarget(Goal goal, double bound, bool hasPeer, const Unit& unit) {
  const char* op = goal == Goal::kAtLeast ? ">= " : goal == Goal::kAtMost ? "<= " : "< ";
  if (goal == Goal::kNone) return "-";
  if (hasPeer) return op + FormatRatio(bound) + "x";
  return op + Format(bound, unit);
}

bool Meets(Goal goal, double value, double bound) {
  switch (goal) {
    case Goal::kAtLeast:
      return value >= bound;
    case Goal::kAtMost:
      return value <= bound;
    case Goal::kBelow:
      return value < bound;
    case Goal::kNone:
      break;
  }
  return true;
}

}  // namespace

double Round::Get(const std::string& variant, const std::string& key) const {
  auto found = byVariant_->find(variant);
  if (found == byVariant_->end()) return kMissing;
  auto value = found->second.find(key);
  return value == found->second.end() ? kMissing : value->second;
}

Figure TimeNs(const std::string& variant) {
  return [variant](const Round& round) { return round.Get(variant, "time_ns"); };
}

Figure Counter(const std::string& variant, const std::string& key) {
  return [variant, key](const Round& round) { return round.Get(variant, key); };
}

Figure PerSecond(const std::string& variant) {
  return [variant](const Round& round) {
    double items = round.Get(variant, "items");
    // Without an items counter each iteration counts as one item. Ten items in 250 ns give 10 *
    // 1e9 / 250 = 4e7, which kMillionPerSecond prints as 40.00 M/s.
    if (!std::isfinite(items)) items = 1;
    const double ns = round.Get(variant, "time_ns");
    return ns > 0 ? items * 1e9 / ns : kMissing;
  };
}

double Median(std::vector<double> values) {
  // NaN has to go before the sort, because it breaks the ordering std::sort relies on. {3, NaN, 1,
  // 10, 2} becomes {1, 2, 3, 10} and yields (2 + 3) / 2 = 2.5.
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  if (values.empty()) return kMissing;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Quantile(std::vector<double>* samples, double p) {
  if (samples->empty()) return kMissing;
  std::sort(samples->begin(), samples->end());
  // The rank counts from one: p = 0.5 of 4 samples gives ceil(2) = 2, hence index 1, the second
  // smallest. For p = 0 the index stays at 0.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples->size())));
  if (rank > 0) --rank;
  return (*samples)[std::min(rank, samples->size() - 1)];
}

benchmark::internal::Benchmark* Harness::Add(const std::string& name,
                                             std::function<void(benchmark::State&)> body,
                                             Timing timing) {
  if (!ValidName(name)) {
    fprintf(stderr, "bench: bad variant name '%s'\n", name.c_str());
    abort();
  }
  benchmark::internal::Benchmark* added =
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); });
  // GetAdjustedRealTime reports in the benchmark's unit, so the "time_ns" measure depends on this
  // call.
  added->Unit(benchmark::kNanosecond);
  switch (timing) {
    case Timing::kRealTime:
      added->UseRealTime()->MinTime(options_.minTime);
      break;
    case Timing::kManualTime:
      added->UseManualTime()->MinTime(options_.minTime);
      break;
    case Timing::kOnce:
      // Google Benchmark does not take a minimum time together with a fixed iteration count, so
      // none is set here.
      added->UseRealTime()->Iterations(1);
      break;
  }
  return added;
}

void Harness::Group(const std::string& name, const std::vector<std::string>& variants) {
  groups_.push_back({name, variants});
  for (const std::string& variant : variants) groupOfVariant_[variant] = name;
}

bool Harness::Selected(const std::string& groupName) const {
  return options_.only.empty() || groupName.find(options_.only) != std::string::npos;
}

// Stores measures only on success; after a failure Round::Get yields NaN for this round, and the
// reason stays in errors_ even if later rounds succeed. The filter ends in "(/|$)" because Google
// Benchmark appends parts like "/real_time" to the registered name.
bool Harness::RunVariant(const std::string& variant, int round) {
  Collector collector;
  // One benchmark per call: its name and nothing that merely starts with it.
  const size_t matched = benchmark::RunSpecifiedBenchmarks(&collector, "^" + variant + "(/|$)");
  // Zero matches can mean that a group lists a variant never passed to Add; several, that the name
  // is a "/"-prefix of another or was registered with several arguments.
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

int Harness::Run() {
  rounds_.assign(options_.rounds, {});
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < options_.rounds; ++round) {
    for (const GroupEntry& group : groups_) {
      if (!Selected(group.name)) continue;
      const size_t count = group.variants.size();
      for (size_t i = 0; i < count; ++i) {
        // With three variants, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. A variant that fails
        // does not stop the others.
        const std::string& variant = group.variants[(i + round) % count];
        if (!RunVariant(variant, round)) {
          fprintf(stderr, "bench: %s: %s\n", variant.c_str(), errors_[variant].c_str());
        }
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "bench: round %d of %d done, %.0f s\n", round + 1, options_.rounds, seconds);
  }
  return PrintTable();
}

int Harness::PrintTable() {
  struct Line {
    std::string cells[7];
  };
  std::vector<Line> lines;
  lines.push_back(
      {{"scenario", "ours", "peer", "peer figure", "ratio median [min..max]", "target", "met"}});
  int status = 0;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  bool harnessBound = false;
  for (const Row& row : rows_) {
    if (!Selected(row.group)) continue;
    std::vector<double> ours, peers, ratios;
    for (const auto& byVariant : rounds_) {
      Round round(&byVariant);
      const double our = row.ours(round);
      ours.push_back(our);
      if (row.peer) {
        const double peer = row.peer(round);
        peers.push_back(peer);
        // A zero peer figure gives no ratio for that round, rather than an infinite one.
        ratios.push_back(peer != 0 ? our / peer : kMissing);
      }
    }
    const bool hasPeer = static_cast<bool>(row.peer);
    const double ourMedian = Median(ours);
    const double peerMedian = hasPeer ? Median(peers) : kMissing;
    Line line;
    line.cells[0] = row.scenario;
    if (row.threads > processors) {
      line.cells[0] += " [harness]";
      harnessBound = true;
    }
    line.cells[1] = Format(ourMedian, row.unit);
    line.cells[2] = hasPeer ? row.peerName : "-";
    line.cells[3] = hasPeer ? Format(peerMedian, row.unit) : "-";
    bool complete = std::isfinite(ourMedian);
    double judged = ourMedian;
    if (hasPeer) {
      const double ratio = Median(ratios);
      complete = complete && std::isfinite(peerMedian) && std::isfinite(ratio);
      // The target is judged on the median of the ratios, which can differ from the quotient of
      // the two medians shown: ours {10, 20, 90} against peers {10, 40, 30} has ratios 1, 0.5 and
      // 3, so median 1, while 20 / 30 is 0.67.
      judged = ratio;
      if (std::isfinite(ratio)) {
        auto finite = [](double v) { return std::isfinite(v); };
        // A finite median means at least one finite ratio, so kept is not empty and range can be
        // dereferenced.
        std::vector<double> kept;
        std::copy_if(ratios.begin(), ratios.end(), std::back_inserter(kept), finite);
        const auto range = std::minmax_element(kept.begin(), kept.end());
        line.cells[4] = FormatRatio(ratio) + "x [" + FormatRatio(*range.first) + ".." +
                        FormatRatio(*range.second) + "]";
      } else {
        line.cells[4] = "MISSING";
      }
    } else {
      line.cells[4] = "-";
    }
    line.cells[5] = FormatTarget(row.goal, row.bound, hasPeer, row.unit);
    // Only missing figures raise the status here; a missed target prints NO and leaves it
    // unchanged.
    if (!complete) {
      line.cells[6] = "ERROR";
      status = 1;
    } else if (row.goal == Goal::kNone) {
      line.cells[6] = "-";
    } else {
      line.cells[6] = Meets(row.goal, judged, row.bound) ? "yes" : "NO";
    }
    lines.push_back(line);
  }

  size_t widths[7] = {0};
  for (const Line& line : lines) {
    for (int i = 0; i < 7; ++i) widths[i] = std::max(widths[i], line.cells[i].size());
  }
  auto print = [&](const Line& line) {
    std::string text;
    for (int i = 0; i < 7; ++i) {
      std::string cell = line.cells[i];
      // Figures line up on the right, words on the left.
      const bool right = i == 1 || i == 3;
      const std::string pad(widths[i] - cell.size(), ' ');
      text += right ? pad + cell : cell + (i < 6 ? pad : "");
      if (i < 6) text += " | ";
    }
    printf("%s\n", text.c_str());
  };
  print(lines[0]);
  Line rule;
  for (int i = 0; i < 7; ++i) rule.cells[i] = std::string(widths[i], '-');
  print(rule);
  for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
  printf(
      "\nratio = our figure / the peer's, for each of %d interleaved rounds; figures are the "
      "rounds' medians.%s\n",
      options_.rounds, options_.smoke ? " SMOKE RUN: the figures mean nothing." : "");
  if (harnessBound) {
    printf(
        "[harness]: the row needs more threads running at once than this machine's %ld "
        "processors; it measures the harness's threads taking turns, not the module.\n",
        processors);
  }
  for (const std::string& note : notes_) printf("note: %s\n", note.c_str());
  // One failure in any round sets the status, even where the other rounds gave a row its medians.
  for (const auto& error : errors_) {
    printf("error: %s: %s\n", error.first.c_str(), error.second.c_str());
    status = 1;
  }
  fflush(stdout);
  return status;
}

}  // namespace bench
