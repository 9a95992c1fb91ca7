#!/usr/bin/env bash
# The one command: installs what is missing, builds every configuration and
# runs every test in each.
#
#   linux   Release with debug info, the shipped library and every tool
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   mingw   the Windows module, cross-built, tests under Wine
# and then the runs that need those trees:
#   soak    100 clients in 10 rooms against roomd, 60 s under TSan and ASan
#   leaks   valgrind memcheck, and handle/thread counts under Wine
#   fuzz    each libFuzzer target for 60 s (clang, ASan+UBSan)
#
# Usage: scripts/test-all.sh [step...]    (default: all of them, in order)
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
[ ${#configs[@]} -gt 0 ] || configs=(linux asan tsan mingw soak leaks fuzz)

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
  mkdir -p "$out"
  export DIDIROVU_BUILD_ROOT=$out
  case $name in
    soak) echo "=== soak"; "$root/scripts/soak.sh"; return ;;
    leaks) echo "=== leaks"; "$root/scripts/leakcheck.sh"; return ;;
    fuzz) echo "=== fuzz"; "$root/scripts/fuzz.sh"; return ;;
  esac
  echo "=== $name: configure and build"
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
  local retry=()
  # A Wine process very rarely stays up after its last output; a test that
  # timed out there gets one more run. A real hang times out twice.
  [ "$name" = mingw ] && retry=(--repeat after-timeout:2)
  env "${env[@]}" ctest --test-dir "$out/$name" -j"$test_jobs" --output-on-failure \
    --no-tests=error "${retry[@]}"
  if [ "$name" = mingw ]; then
    wine_stop
  fi
}

for config in "${configs[@]}"; do
  run_config "$config"
done
echo "=== all configurations passed: ${configs[*]}"
