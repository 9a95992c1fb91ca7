#!/usr/bin/env bash
# Installs what is missing, builds the Linux tree and runs `roomcs demo`: an
# embedded room server on loopback and three users talking through the real
# module. Exits with the demo's status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${DIDIROVU_BUILD_ROOT:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$out/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/linux" -j"$(nproc)" --target roomcs
exec "$out/linux/bin/roomcs" demo "$@"
