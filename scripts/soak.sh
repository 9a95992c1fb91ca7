#!/usr/bin/env bash
# The full soak: room_soak (tests/soak) against the reference room server on
# loopback, under ThreadSanitizer and under AddressSanitizer (+UBSan, with
# leak detection), each for the full length.
#
#   scripts/soak.sh                  100 clients, 10 rooms, 60 s, tsan then asan
#   scripts/soak.sh --short          30 clients, 5 rooms, 15 s (as the CTest test)
#   scripts/soak.sh [options] CONFIG...   only these of: tsan asan linux
#   options: --seconds S --clients N --rooms N --seed N
#
# Builds with $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when
# memory is short).
#
# Build trees are those of scripts/test-all.sh, from the CMake presets of the
# same names ($DIDIROVU_BUILD_ROOT/NAME, default build/NAME in the checkout);
# a missing one is configured and only room_soak is built in it. Exit
# status: 0 when every run passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

seconds=60
clients=100
rooms=10
seed=""
configs=()
while [ $# -gt 0 ]; do
  case $1 in
    --short) seconds=15; clients=30; rooms=5 ;;
    --seconds | --clients | --rooms | --seed)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case $2 in '' | *[!0-9]*) usage_error "$1 takes a number, not '$2'" ;; esac
      case $1 in
        --seconds) seconds=$2 ;;
        --clients) clients=$2 ;;
        --rooms) rooms=$2 ;;
        --seed) seed=$2 ;;
      esac
      shift
      ;;
    tsan | asan | linux) configs+=("$1") ;;
    -h | --help) print_usage; exit 0 ;;
    *) usage_error "unknown argument: $1" ;;
  esac
  shift
done
require_command cmake
jobs=$(build_jobs)
[ ${#configs[@]} -gt 0 ] || configs=(tsan asan)

build() {
  local name=$1 dir
  dir=$(preset_dir "$name")
  [ -f "$dir/CMakeCache.txt" ] || configure_preset "$name"
  cmake --build "$dir" -j"$jobs" --target room_soak >"$dir/soak-build.log" 2>&1 ||
    { tail -n 50 "$dir/soak-build.log"; return 1; }
}

failed=0
for config in "${configs[@]}"; do
  env=()
  case $config in
    tsan)
      build tsan
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
    asan)
      build asan
      env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    linux)
      build linux ;;
  esac
  args=(--clients "$clients" --rooms "$rooms" --seconds "$seconds")
  [ -z "$seed" ] || args+=(--seed "$seed")
  echo "=== soak ($config): ${args[*]}"
  started=$SECONDS
  if env "${env[@]}" "$(preset_dir "$config")/bin/room_soak" "${args[@]}"; then
    echo "=== soak ($config): passed in $((SECONDS - started)) s"
  else
    echo "=== soak ($config): FAILED after $((SECONDS - started)) s"
    failed=1
  fi
done
exit $failed
