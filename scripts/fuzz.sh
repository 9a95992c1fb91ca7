#!/usr/bin/env bash
# Builds the clang fuzz tree and fuzzes each target for a bounded time.
#
#   scripts/fuzz.sh [seconds]     (default: 60 seconds per target)
#
# Targets: didirovu_packet_fuzzer (packets to a room client in each of its
# states), didirovu_document_fuzzer (documents, differential against
# libxml2) and didirovu_roomd_fuzzer (frames into the room server's logic).
# Each starts from its seed corpus, copied to a temporary directory so that
# the checkout is never written, with fuzz/dict/document.dict, one
# job and one worker, -timeout=10 and -rss_limit_mb=2048. Exits nonzero when
# any target finds a crash, a leak, a timeout or a broken check; the input
# that did it is kept in $DIDIROVU_BUILD_ROOT/fuzz/crashes/ (default
# build/fuzz/crashes/) and replays with
#   build/fuzz/bin/didirovu_<target>_fuzzer build/fuzz/crashes/<file>
#
# Long runs, on every core and keeping what they find in a corpus of their
# own, read together with the seeds (libFuzzer adds only to the first
# directory; its per-job logs go to the working directory):
#   scripts/fuzz.sh 1      # builds build/fuzz
#   cd build/fuzz && mkdir -p corpus-document crashes
#   bin/didirovu_document_fuzzer -dict=../../fuzz/dict/document.dict -timeout=10 \
#     -rss_limit_mb=2048 -jobs=$(nproc) -workers=$(nproc) -artifact_prefix=crashes/ \
#     corpus-document ../../fuzz/corpus/document
# (likewise for packet; stop with Ctrl-C, or bound it with -max_total_time=S).
set -euo pipefail

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
out=${DIDIROVU_BUILD_ROOT:-$root/build}/fuzz

echo "=== fuzz: configure and build in $out"
mkdir -p "$out"
cmake -S "$root" -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDIDIROVU_BUILD_FUZZ=ON -DDIDIROVU_BUILD_TESTS=OFF -DDIDIROVU_BUILD_TOOLS=OFF \
  >"$out.configure.log" 2>&1 || { cat "$out.configure.log"; exit 1; }
cmake --build "$out" -j"$(nproc)" --target didirovu_packet_fuzzer didirovu_document_fuzzer \
  didirovu_roomd_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/didirovu-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/crashes"

failed=()
for target in packet document roomd; do
  echo "=== fuzz: $target for ${seconds}s"
  cp -r "$root/fuzz/corpus/$target" "$work/corpus-$target"
  mkdir "$work/$target"
  status=0
  # One job runs in a child that logs to fuzz-0.log in the working directory.
  (cd "$work/$target" && "$out/bin/didirovu_${target}_fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/fuzz/dict/document.dict" -jobs=1 -workers=1 \
    -artifact_prefix="$out/crashes/$target-" -print_final_stats=1 \
    "$work/corpus-$target") >"$work/$target/parent.log" 2>&1 || status=$?
  log=$work/$target/fuzz-0.log
  [ -f "$log" ] || log=$work/$target/parent.log
  # The last status line and the final statistics.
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
echo "=== fuzz: no crash in ${seconds}s per target"
