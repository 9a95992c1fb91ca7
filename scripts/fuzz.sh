#!/usr/bin/env bash
# Builds the clang fuzz tree (ASan+UBSan) and runs each fuzz target.
#
#   scripts/fuzz.sh               the CI run: a fixed search, same verdict for
#                                 the same commit
#   scripts/fuzz.sh --seconds N   an open-ended random search, N s per target
#   scripts/fuzz.sh --build-only  builds the targets, runs nothing
#
# Targets: didirovu_packet_fuzzer (packets to a room client in each of its
# states), didirovu_document_fuzzer (documents, differential against
# libxml2) and didirovu_roomd_fuzzer (frames into the room server's logic,
# no sockets). Both runs start each target from its seed corpus in fuzz/corpus/,
# with fuzz/dict/document.dict, -timeout=10 and -rss_limit_mb=2048, in one
# process; what libFuzzer adds goes to a scratch corpus under the build tree,
# never into the checkout.
#
# The CI run feeds the seeds in a fixed order (-seed_inputs, sorted by name)
# to a fixed random seed (-seed=1) and stops after a fixed number of inputs
# (-runs). Some of libFuzzer's habits make the search depend on the process
# and the clock rather than the commit, so CI turns them off: comparison-
# guided mutations (-use_cmp=0: their operands include addresses and
# libxml2's hashing, both randomized per process), the rerun of an input
# whose allocations outnumber its frees (-detect_leaks=0: that count varies
# with the same hashing, and each rerun shifts the rest), the entropic
# schedule (-entropic=0: its choices shifted with the machine's load) and
# the once-a-second rereading of the corpus directory (-reload=0). A leak
# still fails the run, reported by LeakSanitizer at exit; the run's inputs
# are then in build/fuzz/run/<target>/corpus, for a replay that names the
# input. The document target's inputs follow from the commit alone: two runs
# try the same inputs and keep the same corpus. The packet target's coverage
# also counts the room client's own threads, whose interleaving varies, so
# the mutated inputs it goes on to try can differ between runs; its seeds,
# random seed and number of inputs do not.
# The open-ended run takes a fresh seed each time and prints it, so that a
# find can be searched for again with the same seed.
#
# Either exits nonzero when any target finds a crash, a leak, a timeout or a
# broken check; the input that did it is kept in $DIDIROVU_BUILD_ROOT/fuzz/
# crashes/ (default build/fuzz/crashes/) and replays with
#   build/fuzz/bin/didirovu_<target>_fuzzer build/fuzz/crashes/<file>
#
# Long runs, on every core and keeping what they find in a corpus of their
# own, read together with the seeds (libFuzzer adds only to the first
# directory; its per-job logs go to the working directory):
#   scripts/fuzz.sh --build-only
#   cd build/fuzz && mkdir -p corpus-document crashes
#   bin/didirovu_document_fuzzer -dict=../../fuzz/dict/document.dict -timeout=10 \
#     -rss_limit_mb=2048 -jobs=$(nproc) -workers=$(nproc) -artifact_prefix=crashes/ \
#     corpus-document ../../fuzz/corpus/document
# (likewise for packet; stop with Ctrl-C, or bound it with -max_total_time=S).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

usage() {
  usage_error "expected --seconds N or --build-only, or nothing"
}

# Inputs per target in the CI run: a few seconds each on one core.
declare -A ci_runs=([packet]=10000 [document]=100000 [roomd]=50000)

mode=ci
seconds=
case $# in
  0) ;;
  1)
    case $1 in
      -h | --help) print_usage; exit 0 ;;
      --build-only) mode=build ;;
      *) usage ;;
    esac
    ;;
  2)
    [ "$1" = --seconds ] || usage
    case $2 in '' | *[!0-9]* | 0) usage ;; esac
    mode=open
    seconds=$2
    ;;
  *) usage ;;
esac

out=${DIDIROVU_BUILD_ROOT:-$root/build}/fuzz

echo "=== fuzz: configure and build in $out"
mkdir -p "$out"
(cd "$root" && cmake --preset fuzz -B "$out") >"$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; exit 1; }
cmake --build "$out" -j"$(build_jobs)" --target didirovu_packet_fuzzer didirovu_document_fuzzer \
  didirovu_roomd_fuzzer
[ "$mode" = build ] && exit 0

# Scratch space, emptied before each run so that every run starts from the
# seeds alone.
work=$out/run
mkdir -p "$out/crashes"

# The targets run side by side, one process each: each one's inputs and
# order are its own, so running them together changes no verdict, and on a
# small machine the step takes the longest target's time, not the sum.
targets=(packet document roomd)
declare -A pids=()
# A stopped run stops its targets too.
trap 'kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM
for target in "${targets[@]}"; do
  rm -rf "$work/$target"
  mkdir -p "$work/$target/corpus"
  common=(-timeout=10 -rss_limit_mb=2048 -dict="$root/fuzz/dict/document.dict"
    -artifact_prefix="$out/crashes/$target-" -print_final_stats=1)
  if [ "$mode" = ci ]; then
    seeds=$(cd "$root/fuzz/corpus/$target" && LC_ALL=C ls | sed "s|^|$root/fuzz/corpus/$target/|" |
      paste -sd, -)
    echo "=== fuzz: $target, seed 1, ${ci_runs[$target]} inputs"
    args=(-seed=1 -runs="${ci_runs[$target]}" -use_cmp=0 -detect_leaks=0 -entropic=0 -reload=0
      -seed_inputs="$seeds" "$work/$target/corpus")
  else
    echo "=== fuzz: $target for ${seconds}s"
    args=(-max_total_time="$seconds" "$work/$target/corpus" "$root/fuzz/corpus/$target")
  fi
  (cd "$work/$target" && exec "$out/bin/didirovu_${target}_fuzzer" "${common[@]}" "${args[@]}") \
    >"$work/$target/fuzz.log" 2>&1 &
  pids[$target]=$!
done

failed=()
for target in "${targets[@]}"; do
  log=$work/$target/fuzz.log
  status=0
  wait "${pids[$target]}" || status=$?
  echo "=== fuzz: $target"
  # The seed, the last status line and the final statistics.
  grep -E '^INFO: Seed:' "$log" || true
  grep -E '^#[0-9]+' "$log" | tail -1 || true
  grep -E '^stat::' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "=== fuzz: $target FAILED (exit $status); the end of its log:"
    tail -40 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== fuzz: failed: ${failed[*]}; inputs in $out/crashes/"
  exit 1
fi
if [ "$mode" = ci ]; then
  echo "=== fuzz: no crash in the fixed runs"
else
  echo "=== fuzz: no crash in ${seconds}s per target"
fi
