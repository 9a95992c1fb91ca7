#!/usr/bin/env bash
# Leaks and left-overs:
#  - valgrind memcheck (--leak-check=full --error-exitcode=1) on the 50
#    login/logout cycles of resource_count_test and on a short room_soak
#    against the reference room server, in the linux build;
#  - under Wine, the same 50 cycles in the Windows build, which check that the
#    process's handle and thread counts end where they started.
#
#   scripts/leakcheck.sh [valgrind] [wine]     (default: both)
#
# Builds with $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when
# memory is short).
#
# Build trees are those of scripts/test-all.sh, from the CMake presets linux
# and mingw ($DIDIROVU_BUILD_ROOT/NAME, default build/NAME in the checkout);
# a missing one is configured and only the needed targets are built. A part
# whose tools are missing stops the script, naming them. Exit status: 0 when
# all passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(valgrind wine)
for part in "${parts[@]}"; do
  case $part in
    -h | --help) print_usage; exit 0 ;;
    valgrind | wine) ;;
    *) usage_error "unknown part: $part (parts: valgrind wine)" ;;
  esac
done
jobs=$(build_jobs)

build() {
  local name=$1 targets=$2 dir
  dir=$(preset_dir "$name")
  [ -f "$dir/CMakeCache.txt" ] || configure_preset "$name"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j"$jobs" --target $targets >"$dir/leak-build.log" 2>&1 ||
    { tail -n 50 "$dir/leak-build.log"; return 1; }
}

memcheck() {
  echo "=== valgrind: $*"
  valgrind --tool=memcheck --leak-check=full --error-exitcode=1 --quiet "$@"
}

for part in "${parts[@]}"; do
  case $part in
    valgrind)
      require_command valgrind
      require_command cmake
      build linux "resource_count_test room_soak"
      memcheck "$(preset_dir linux)/bin/resource_count_test"
      # Few clients: memcheck runs one thread at a time.
      memcheck "$(preset_dir linux)/bin/room_soak" --clients 9 --rooms 3 --stable 1 --seconds 8 --drivers 3
      ;;
    wine)
      require_command wine
      require_command x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
      require_command cmake
      build mingw resource_count_test
      . "$root/scripts/wine-env.sh"
      trap wine_stop EXIT
      wine_start "$(preset_dir mingw)/wineprefix"
      echo "=== wine: resource_count_test.exe"
      wine "$(preset_dir mingw)/bin/resource_count_test.exe"
      wine_stop
      trap - EXIT
      ;;
  esac
done
echo "=== leakcheck passed: ${parts[*]}"
