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
# Build trees are those of scripts/test-all.sh ($DIDIROVU_BUILD_ROOT, default
# build/ in the checkout); a missing one is configured as test-all.sh does
# and only room_soak is built in it. Exit status: 0 when every run passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${DIDIROVU_BUILD_ROOT:-$root/build}
jobs=$(nproc)

seconds=60
clients=100
rooms=10
seed=""
configs=()
while [ $# -gt 0 ]; do
  case $1 in
    --short) seconds=15; clients=30; rooms=5 ;;
    --seconds) seconds=$2; shift ;;
    --clients) clients=$2; shift ;;
    --rooms) rooms=$2; shift ;;
    --seed) seed=$2; shift ;;
    tsan | asan | linux) configs+=("$1") ;;
    *) echo "usage: $0 [--short] [--seconds S] [--clients N] [--rooms N] [--seed N] [tsan|asan|linux]..." >&2
       exit 2 ;;
  esac
  shift
done
[ ${#configs[@]} -gt 0 ] || configs=(tsan asan)

build() {
  local name=$1
  shift
  if [ ! -f "$out/$name/CMakeCache.txt" ]; then
    mkdir -p "$out"
    cmake -S "$root" -B "$out/$name" -DDIDIROVU_WERROR=ON "$@" >"$out/$name.soak-configure.log" 2>&1 ||
      { cat "$out/$name.soak-configure.log"; return 1; }
  fi
  cmake --build "$out/$name" -j"$jobs" --target room_soak >"$out/$name.soak-build.log" 2>&1 ||
    { tail -n 50 "$out/$name.soak-build.log"; return 1; }
}

failed=0
for config in "${configs[@]}"; do
  env=()
  case $config in
    tsan)
      build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDIROVU_SANITIZE=thread
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
    asan)
      build asan -DCMAKE_BUILD_TYPE=Debug -DDIDIROVU_SANITIZE=address,undefined
      env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    linux)
      build linux -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
  esac
  args=(--clients "$clients" --rooms "$rooms" --seconds "$seconds")
  [ -z "$seed" ] || args+=(--seed "$seed")
  echo "=== soak ($config): ${args[*]}"
  started=$SECONDS
  if env "${env[@]}" "$out/$config/bin/room_soak" "${args[@]}"; then
    echo "=== soak ($config): passed in $((SECONDS - started)) s"
  else
    echo "=== soak ($config): FAILED after $((SECONDS - started)) s"
    failed=1
  fi
done
exit $failed
