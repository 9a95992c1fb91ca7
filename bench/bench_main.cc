// didirovu_bench: the module's benchmarks beside their peers, printed as one
// table of ratios with a verdict on each target.
//
//   didirovu_bench [--smoke] [--rounds=N] [--row-seconds=S] [--min-time=SECONDS]
//                  [--only=TEXT] [--plot=FILE.svg]
//
// --smoke runs every benchmark once, briefly, and fails when any row lacks a
// figure; it says nothing about speed. --only keeps the groups whose name
// contains TEXT (S1, S5/1000, M1, E2, C1 ...). --help prints the flags.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench/harness.h"
#include "bench/online_room.h"
#include "bench/scenarios.h"

namespace {

bool TakeValue(const char* argument, const char* flag, std::string* value) {
  const size_t length = strlen(flag);
  if (strncmp(argument, flag, length) != 0 || argument[length] != '=') return false;
  *value = argument + length + 1;
  return true;
}

const char kUsage[] =
    "usage: %s [--smoke] [--rounds=N] [--row-seconds=S] [--min-time=SECONDS] [--only=TEXT]\n"
    "          [--plot=FILE.svg]\n"
    "  --rounds=N       the fewest rounds each group runs (default 7; 2 with --smoke)\n"
    "  --row-seconds=S  after those, a group with a row still undecided runs more rounds\n"
    "                   until it has measured for S seconds in all (default 60; 0 with --smoke)\n"
    "  --min-time=S     seconds per measurement (default 0.2)\n"
    "  --only=TEXT      only the groups whose name contains TEXT (S1, S5/1000, M1, E2,\n"
    "                   C1 ...; cluster: C1 and C2)\n"
    "  --plot=FILE.svg  also draw the ratio rows, their intervals and targets, as SVG\n"
    "  --smoke          every benchmark briefly; proves each produces its figures\n";

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  bool roundsGiven = false;
  bool minTimeGiven = false;
  bool rowSecondsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (strcmp(argv[i], "--smoke") == 0) {
      options.smoke = true;
    } else if (TakeValue(argv[i], "--rounds", &value)) {
      options.rounds = atoi(value.c_str());
      roundsGiven = true;
    } else if (TakeValue(argv[i], "--min-time", &value)) {
      options.minTime = atof(value.c_str());
      minTimeGiven = true;
    } else if (TakeValue(argv[i], "--row-seconds", &value)) {
      options.rowSeconds = atof(value.c_str());
      rowSecondsGiven = true;
    } else if (TakeValue(argv[i], "--only", &value)) {
      options.only = value;
    } else if (TakeValue(argv[i], "--plot", &value)) {
      options.plotPath = value;
    } else if (strcmp(argv[i], "--help") == 0) {
      printf(kUsage, argv[0]);
      return 0;
    } else {
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (options.smoke) {
    if (!roundsGiven) options.rounds = 2;
    if (!minTimeGiven) options.minTime = 0.002;
    if (!rowSecondsGiven) options.rowSeconds = 0;
  }
  if (options.rounds < 1 || options.minTime <= 0 || options.rowSeconds < 0) {
    fprintf(stderr, "%s: --rounds and --min-time must be positive, --row-seconds not negative\n",
            argv[0]);
    return 2;
  }

  // Google Benchmark's own flags stay at their defaults.
  int benchmarkArgc = 1;
  benchmark::Initialize(&benchmarkArgc, argv);

  bench::Harness harness(options);
  bench::RegisterInbound(&harness);
  bench::RegisterPool(&harness);
  bench::RegisterSending(&harness);
  bench::RegisterDocuments(&harness);
  bench::RegisterMemberTable(&harness);
  bench::RegisterLogout(&harness);
#if defined(DIDIROVU_BENCH_END_TO_END)
  bench::RegisterEndToEnd(&harness);
#endif
#if defined(DIDIROVU_BENCH_CLUSTER)
  bench::RegisterCluster(&harness);
#endif
  const int status = harness.Run();
  bench::OnlineRoom::ShutdownShared();
#if defined(DIDIROVU_BENCH_END_TO_END)
  bench::ShutdownEndToEnd();
#endif
#if defined(DIDIROVU_BENCH_CLUSTER)
  bench::ShutdownCluster();
#endif
  benchmark::Shutdown();
  return status;
}
