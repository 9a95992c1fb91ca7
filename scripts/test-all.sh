#!/usr/bin/env bash
# The one command: installs what is missing, builds every configuration and
# runs every test in each.
#
#   linux   Release with debug info, the shipped library and every tool
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   mingw   the Windows module, cross-built, tests under Wine
#
# Usage: scripts/test-all.sh [config...]    (default: all four)
# Build trees go to $DIDIROVU_BUILD_ROOT (default: build/ in the checkout).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${DIDIROVU_BUILD_ROOT:-$root/build}
jobs=$(nproc)
# Many tests mostly sleep through fixed time limits: run more of them than
# there are cores.
test_jobs=$((jobs < 4 ? 4 : jobs))

"$root/scripts/install-deps.sh"

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(linux asan tsan mingw)

. "$root/scripts/wine-env.sh"
trap wine_stop EXIT

configure() {
  local name=$1
  shift
  cmake -S "$root" -B "$out/$name" -DDIDIROVU_WERROR=ON "$@" >"$out/$name.configure.log" 2>&1 ||
    { cat "$out/$name.configure.log"; return 1; }
}

run_config() {
  local name=$1
  echo "=== $name: configure and build"
  mkdir -p "$out"
  case $name in
    linux) configure linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDIROVU_BUILD_BENCH=ON ;;
    asan) configure asan -DCMAKE_BUILD_TYPE=Debug -DDIDIROVU_SANITIZE=address,undefined ;;
    tsan) configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIDIROVU_SANITIZE=thread ;;
    mingw) configure mingw -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" ;;
    *) echo "unknown configuration: $name" >&2; return 2 ;;
  esac
  cmake --build "$out/$name" -j"$jobs"
  if [ "$name" = mingw ]; then
    wine_start "$out/mingw/wineprefix"
  fi
  echo "=== $name: test"
  local env=()
  case $name in
    asan) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    tsan) env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
  esac
  env "${env[@]}" ctest --test-dir "$out/$name" -j"$test_jobs" --output-on-failure \
    --no-tests=error
  if [ "$name" = mingw ]; then
    wine_stop
  fi
}

for config in "${configs[@]}"; do
  run_config "$config"
done
echo "=== all configurations passed: ${configs[*]}"
