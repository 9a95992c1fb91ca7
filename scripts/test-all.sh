#!/usr/bin/env bash
# The one command: installs what is missing, then runs every step in order.
#
#   format  every tracked C++ file matches .clang-format (scripts/check-format.sh)
#   docs    the reference from the public headers, Doxygen warnings as errors
#   linux   Release with debug info, the shipped library, every tool, benchmarks
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan    ThreadSanitizer
#   mingw   the Windows module for MinGW hosts, cross-built, tests under Wine
#   msvc    the Windows module for MSVC hosts (MSVC ABI: clang, lld-link),
#           its checks and host suite under Wine
#   mingw32 the 32-bit (x86) Windows module for MinGW hosts, tests under
#           32-bit Wine
#   msvc32  the 32-bit (x86) Windows module for MSVC hosts, its checks
#           (SafeSEH among them) and host suite under 32-bit Wine
# and then the runs that need those trees:
#   soak    100 clients in 10 rooms against roomd, 60 s under TSan and ASan
#   leaks   valgrind memcheck, and handle/thread counts under Wine
#   fuzz    each libFuzzer target from its corpus: a fixed seed and number of runs
#
# Usage: scripts/test-all.sh [step...]    (default: all of them, in order)
# Each build tree is that of the CMake preset of the step's name, under
# $DIDIROVU_BUILD_ROOT (default: build/ in the checkout).
#
# A step is a function step_NAME and its name in `steps` below.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
jobs=$(nproc)
# Many tests mostly sleep through fixed time limits: run more of them than
# there are cores.
test_jobs=$((jobs < 4 ? 4 : jobs))

steps=(format docs linux asan tsan mingw msvc mingw32 msvc32 soak leaks fuzz)

# build_tree NAME: configures the preset NAME and builds everything in it.
build_tree() {
  echo "=== $1: configure and build"
  configure_preset "$1"
  cmake --build "$(preset_dir "$1")" -j"$jobs"
}

# test_tree NAME [VARIABLE=VALUE...]: runs the tests of that tree with the
# given environment.
test_tree() {
  local name=$1
  shift
  echo "=== $name: test"
  local retry=()
  # A Wine process very rarely stays up after its last output; a test that
  # timed out there gets one more run. A real hang times out twice.
  case $name in mingw | msvc | mingw32 | msvc32) retry=(--repeat after-timeout:2) ;; esac
  env "$@" ctest --test-dir "$(preset_dir "$name")" -j"$test_jobs" --output-on-failure \
    --no-tests=error "${retry[@]}"
}

step_format() {
  echo "=== format"
  "$root/scripts/check-format.sh"
}

step_docs() {
  echo "=== docs"
  configure_preset docs
  cmake --build "$(preset_dir docs)" --target docs
}

step_linux() {
  build_tree linux
  test_tree linux
}

step_asan() {
  build_tree asan
  test_tree asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
}

step_tsan() {
  build_tree tsan
  test_tree tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
}

step_mingw() {
  require_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  require_command wine
  build_tree mingw
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir mingw)/wineprefix"
  test_tree mingw
  wine_stop
  trap - EXIT
}

step_msvc() {
  require_command clang++ clang
  require_command lld-link lld
  require_command llvm-dlltool-14 llvm-14
  require_command llvm-lib-14 llvm-14
  require_command wine
  build_tree msvc
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir msvc)/wineprefix"
  test_tree msvc
  wine_stop
  trap - EXIT
}

# The 32-bit trees run under the same Wine: its wine32 part loads 32-bit
# programs.
step_mingw32() {
  require_command i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
  require_command wine
  build_tree mingw32
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir mingw32)/wineprefix"
  test_tree mingw32
  wine_stop
  trap - EXIT
}

step_msvc32() {
  require_command clang++ clang
  require_command lld-link lld
  require_command llvm-dlltool-14 llvm-14
  require_command llvm-lib-14 llvm-14
  require_command llvm-nm-14 llvm-14
  require_command wine
  build_tree msvc32
  . "$root/scripts/wine-env.sh"
  trap wine_stop EXIT
  wine_start "$(preset_dir msvc32)/wineprefix"
  test_tree msvc32
  wine_stop
  trap - EXIT
}

step_soak() {
  echo "=== soak"
  "$root/scripts/soak.sh"
}

step_leaks() {
  echo "=== leaks"
  "$root/scripts/leakcheck.sh"
}

step_fuzz() {
  echo "=== fuzz"
  "$root/scripts/fuzz.sh"
}

chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${steps[@]}")
for name in "${chosen[@]}"; do
  if ! declare -F "step_$name" >/dev/null; then
    echo "test-all: unknown step: $name (steps: ${steps[*]})" >&2
    exit 2
  fi
done

"$root/scripts/install-deps.sh"
require_command cmake
require_command ctest cmake

for name in "${chosen[@]}"; do
  "step_$name"
done
echo "=== all steps passed: ${chosen[*]}"
