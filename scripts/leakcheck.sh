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
# Build trees are those of scripts/test-all.sh ($DIDIROVU_BUILD_ROOT, default
# build/ in the checkout); a missing one is configured as test-all.sh does
# and only the needed targets are built. Exit status: 0 when all passed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${DIDIROVU_BUILD_ROOT:-$root/build}
jobs=$(nproc)

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(valgrind wine)

build() {
  local name=$1 targets=$2
  shift 2
  if [ ! -f "$out/$name/CMakeCache.txt" ]; then
    mkdir -p "$out"
    cmake -S "$root" -B "$out/$name" -DDIDIROVU_WERROR=ON "$@" >"$out/$name.leak-configure.log" 2>&1 ||
      { cat "$out/$name.leak-configure.log"; return 1; }
  fi
  # shellcheck disable=SC2086
  cmake --build "$out/$name" -j"$jobs" --target $targets >"$out/$name.leak-build.log" 2>&1 ||
    { tail -n 50 "$out/$name.leak-build.log"; return 1; }
}

memcheck() {
  echo "=== valgrind: $*"
  valgrind --tool=memcheck --leak-check=full --error-exitcode=1 --quiet "$@"
}

for part in "${parts[@]}"; do
  case $part in
    valgrind)
      command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
      build linux "resource_count_test room_soak" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      memcheck "$out/linux/bin/resource_count_test"
      # Few clients: memcheck runs one thread at a time.
      memcheck "$out/linux/bin/room_soak" --clients 9 --rooms 3 --stable 1 --seconds 8 --drivers 3
      ;;
    wine)
      if ! command -v wine >/dev/null || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
        echo "=== wine: Wine or MinGW-w64 missing, skipped"
        continue
      fi
      build mingw resource_count_test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
      . "$root/scripts/wine-env.sh"
      trap wine_stop EXIT
      wine_start "$out/mingw/wineprefix"
      echo "=== wine: resource_count_test.exe"
      wine "$out/mingw/bin/resource_count_test.exe"
      wine_stop
      trap - EXIT
      ;;
    *) echo "usage: $0 [valgrind] [wine]" >&2; exit 2 ;;
  esac
done
echo "=== leakcheck passed: ${parts[*]}"
