#!/usr/bin/env bash
# Builds the benchmarks in Release and prints one table: each scenario, our
# figure, each peer's figure, the ratio (median, minimum and maximum over
# interleaved rounds), the target and whether it is met; under it, notes on
# how threads were placed. Rows marked [harness] need more processors than
# this machine has and measure the benchmark's threads, not the module.
#
# Usage: scripts/bench.sh [--smoke] [--rounds=N] [--min-time=SECONDS] [--only=TEXT]
#   --smoke     every benchmark once, briefly (seconds); checks that each
#               scenario produces its figures, says nothing about speed
#   --only=S5   only the groups whose name contains the text (S1, S5/1000, M1, E2 ...);
#               --only=load: only the server's rows under load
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
only=
smoke=
for argument in "$@"; do
  case $argument in
    -h | --help) print_usage; exit 0 ;;
    --only=?*) only=${argument#--only=} ;;
    --smoke) smoke=--smoke ;;
    --rounds=?* | --min-time=?*) ;;
    *) usage_error "unknown argument: $argument" ;;
  esac
done
jobs=$(build_jobs)
jobs=$((jobs > 8 ? 8 : jobs))

"$root/scripts/install-deps.sh"
require_command cmake

if [ "$only" != load ]; then
  configure_preset bench
  # The end-to-end rows need the transport and the server (the tools); only
  # what the benchmarks link is built.
  if ! cmake --build "$out" -j"$jobs" --target didirovu_bench didirovu_bench_jemalloc \
    >"$out/build.log" 2>&1; then
    cat "$out/build.log" >&2
    exit 1
  fi
  echo "bench: built $out/bin/didirovu_bench; running (the full run takes a few minutes)" >&2
  "$out/bin/didirovu_bench" "$@"
fi
if [ -z "$only" ] || [ "$only" = load ]; then
  echo
  "$root/scripts/load.sh" $smoke
fi
