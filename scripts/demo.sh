#!/usr/bin/env bash
# The demo's own road: installs only what it needs when something is missing
# (scripts/install-deps.sh demo; root only then), configures the CMake preset
# demo (the library, roomd and roomcs, no tests) in build/demo, or
# $DIDIROVU_BUILD_ROOT/demo, builds roomd and roomcs, and runs `roomcs demo`:
# an embedded room server on loopback and three users talking through the
# real module. Arguments go to `roomcs demo`; exits with its status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
"$root/scripts/install-deps.sh" demo
require_command cmake
require_command c++ g++
configure_preset demo
dir=$(preset_dir demo)
echo "demo: building roomd and roomcs in $dir" >&2
if ! cmake --build "$dir" -j"$(nproc)" --target roomd roomcs >"$dir/build.log" 2>&1; then
  tail -n 50 "$dir/build.log" >&2
  exit 1
fi
exec "$dir/bin/roomcs" demo "$@"
