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
# and then the runs that need those trees:
#   soak    100 clients in 10 rooms against roomd, 60 s under TSan and ASan
#   leaks   valgrind memcheck, and handle/thread counts under Wine
#   fuzz    each libFuzzer target from its corpus: a fixed seed and number of runs
# and, needing no tree:
#   bare    the README's first command, scripts/demo.sh, as written, as root on
#           a bare Debian 12 (debootstrap's minbase; scripts/bare-root.sh),
#           from a clean export of the commit; then the roomd and roomcs it built
#
# Usage: scripts/test-all.sh [step...]    (default: all of them, in order)
# Each build tree is that of the CMake preset of the step's name, under
# $DIDIROVU_BUILD_ROOT (default: build/ in the checkout). Builds run
# $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when memory is
# short); tests run at least 4 at once.
#
# A step is a function step_NAME and its name in `steps` below.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
# Many tests mostly sleep through fixed time limits: run more of them than
# there are cores.
cores=$(nproc)
test_jobs=$((cores < 4 ? 4 : cores))

steps=(format docs linux asan tsan mingw msvc soak leaks fuzz bare)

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
  if [ "$name" = mingw ] || [ "$name" = msvc ]; then retry=(--repeat after-timeout:2); fi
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

# The demo's road on a machine with nothing but Debian's minimal base, which
# proves that the demo's package list is whole. HEAD, not the work tree, is
# what goes in: from CI's fresh clone, that is the commit.
step_bare() {
  echo "=== bare: scripts/demo.sh on a bare Debian 12 root"
  require_command git
  local started=$SECONDS dir version
  version=$(sed -n 's/^project(DIDiroVu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  dir=$(preset_dir bare)/root
  "$root/scripts/bare-root.sh" remove "$dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "'$root/scripts/bare-root.sh' remove '$dir'" EXIT
  "$root/scripts/bare-root.sh" make "$dir"
  mkdir "$dir/root/didirovu"
  git -C "$root" archive HEAD | tar -x -C "$dir/root/didirovu"
  local bare=("$root/scripts/bare-root.sh" run "$dir")
  local log=$dir.demo.log
  # The root's environment is clean but for the build jobs of this run.
  if ! "${bare[@]}" env DIDIROVU_BUILD_JOBS="$jobs" bash -c 'cd /root/didirovu && scripts/demo.sh' \
    >"$log" 2>&1 ||
    ! grep -q '^roomcs demo: everything arrived' "$log"; then
    cat "$log"
    echo "=== bare: scripts/demo.sh failed on the bare root (its output above)" >&2
    return 1
  fi
  tail -n 1 "$log"
  local bin=/root/didirovu/build/demo/bin
  if ! "${bare[@]}" "$bin/roomd" --version >"$log" 2>&1 || [ "$(cat "$log")" != "roomd $version" ]; then
    cat "$log"
    echo "=== bare: roomd --version did not print 'roomd $version'" >&2
    return 1
  fi
  cat "$log"
  if ! "${bare[@]}" "$bin/roomcs" demo >"$log" 2>&1 ||
    ! grep -q '^roomcs demo: everything arrived' "$log"; then
    cat "$log"
    echo "=== bare: roomcs demo failed on the bare root (its output above)" >&2
    return 1
  fi
  tail -n 1 "$log"
  "$root/scripts/bare-root.sh" remove "$dir"
  rm -f "$log"
  trap - EXIT
  echo "=== bare: passed in $((SECONDS - started)) s"
}

chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${steps[@]}")
for name in "${chosen[@]}"; do
  case $name in -h | --help) print_usage; exit 0 ;; esac
  declare -F "step_$name" >/dev/null || usage_error "unknown step: $name (steps: ${steps[*]})"
done
jobs=$(build_jobs)

"$root/scripts/install-deps.sh"
require_command cmake
require_command ctest cmake

for name in "${chosen[@]}"; do
  "step_$name"
done
echo "=== all steps passed: ${chosen[*]}"
