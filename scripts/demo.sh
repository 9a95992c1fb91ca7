#!/usr/bin/env bash
# The demo's own road: installs only what it needs when something is missing
# (scripts/install-deps.sh demo; root only then), configures the CMake preset
# demo (the library, roomd and roomcs, no tests) in build/demo, or
# $DIDIROVU_BUILD_ROOT/demo, builds roomd and roomcs, and runs `roomcs demo`:
# an embedded room server on loopback and three users talking through the
# real module; exits with its status.
#
# Usage: scripts/demo.sh [--room N]    (--room goes to `roomcs demo`)
# Builds with $DIDIROVU_BUILD_JOBS jobs (default: one per core, fewer when
# memory is short).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
case $# in
  0) ;;
  1)
    case $1 in
      -h | --help) print_usage; exit 0 ;;
      --room) usage_error "--room needs a value" ;;
      *) usage_error "unknown argument: $1" ;;
    esac
    ;;
  2) [ "$1" = --room ] || usage_error "unknown argument: $1" ;;
  *) usage_error "too many arguments" ;;
esac
jobs=$(build_jobs)
"$root/scripts/install-deps.sh" demo
require_command cmake
require_command c++ g++
configure_preset demo
dir=$(preset_dir demo)
echo "demo: building roomd and roomcs in $dir" >&2
if ! cmake --build "$dir" -j"$jobs" --target roomd roomcs >"$dir/build.log" 2>&1; then
  tail -n 50 "$dir/build.log" >&2
  exit 1
fi
exec "$dir/bin/roomcs" demo "$@"
