#!/usr/bin/env bash
# Builds the benchmarks in Release and prints one table: each scenario, our
# figure, each peer's figure, the median of the per-round ratios with its 95%
# bootstrap interval, the target, the verdict (met, not met or undecided) and
# the rounds it rests on; above it, the machine facts the verdicts depend on
# (processors, the pinned pairs' line round trips, the load average); under
# it, notes on how threads were placed. Rows marked [harness] need more
# processors than this machine has and measure the benchmark's threads, not
# the module.
#
# Usage: scripts/bench.sh [--smoke] [--rounds=N] [--row-seconds=S] [--min-time=SECONDS]
#                         [--only=TEXT] [--plot FILE.svg] [--help]
#   --rounds=N       the fewest rounds each group of rows runs (default 7)
#   --row-seconds=S  then, while a row with a target is undecided, more rounds
#                    until its group has measured for S seconds (default 60)
#   --min-time=S     seconds per measurement (default 0.2)
#   --only=S5        only the groups whose name contains the text (S1, S5/1000, M1, E2 ...)
#   --only=cluster   only the cluster's rows: C1 fan-out over 1, 2 and 3 roomd
#                    nodes, C2 latency across nodes (3 nats-server processes
#                    and 3 roomd --cluster, each node pinned to a processor of
#                    its own; the servers too, with 8 or more, else on the load's)
#   --plot FILE.svg  also draws the ratio rows with their intervals and targets,
#                    coloured by verdict, into FILE.svg (--plot=FILE.svg too)
#   --smoke          every benchmark once, briefly (seconds); checks that each
#                    scenario produces its figures, says nothing about speed
#   --only=load      only the server's rows under load
#   --help           this text
# After the module's table comes the server's under load (scripts/load.sh,
# roomload against roomd), unless --only picks other groups.
# The build tree is that of the CMake preset bench: $DIDIROVU_BUILD_ROOT/bench
# (default: build/bench in the checkout). The table goes to stdout, progress and build logs elsewhere.
# Builds with $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when
# memory is short; at most 8).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
out=$(preset_dir bench)

# The flags go to the benchmark binary as they are, but for --plot's file,
# made absolute and given as --plot=FILE.
args=()
only=
smoke=
plot=
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) print_usage; exit 0 ;;
    --plot)
      [ $# -ge 2 ] || usage_error "--plot needs a file name"
      plot=$2
      shift
      ;;
    --plot=?*) plot=${1#--plot=} ;;
    --only=?*) only=${1#--only=}; args+=("$1") ;;
    --smoke) smoke=--smoke; args+=("$1") ;;
    --rounds=?* | --row-seconds=?* | --min-time=?*) args+=("$1") ;;
    *) usage_error "unknown argument: $1" ;;
  esac
  shift
done
if [ -n "$plot" ]; then
  case $plot in
    /*) ;;
    *) plot=$PWD/$plot ;;
  esac
  args+=("--plot=$plot")
fi
jobs=$(build_jobs)
jobs=$((jobs > 8 ? 8 : jobs))

"$root/scripts/install-deps.sh"
require_command cmake

if [ "$only" != load ]; then
  configure_preset bench
  # The end-to-end rows need the transport and the server (the tools), the
  # cluster's rows roomd and roomload; only what the benchmarks use is built.
  if ! cmake --build "$out" -j"$jobs" --target didirovu_bench didirovu_bench_jemalloc \
    >"$out/build.log" 2>&1; then
    cat "$out/build.log" >&2
    exit 1
  fi
  echo "bench: built $out/bin/didirovu_bench; running (the full run takes a few minutes, more while rows are undecided)" >&2
  "$out/bin/didirovu_bench" "${args[@]}"
fi
if [ -z "$only" ] || [ "$only" = load ]; then
  echo
  "$root/scripts/load.sh" $smoke
fi
