#!/usr/bin/env bash
# One room served by three roomd nodes: starts three nats-server processes
# routed into one cluster on loopback (free ports), three roomd nodes with
# --cluster (free ports), and runs `roomcs demo` with each member at another
# node: alice at n1, bob at n2, carol at n3. Everything it started is stopped
# when it ends, whatever ends it. Exits with the demo's status (0 when every
# login, join, leave and payload arrived, each exactly once).
#
# Usage: scripts/cluster-demo.sh [--bin DIR] [--room N]
#   --bin DIR   take roomd and roomcs from DIR (a build tree's bin); without
#               it, builds them in the CMake preset demo (build/demo, or
#               $DIDIROVU_BUILD_ROOT/demo), which needs libnats-dev
#   --room N    the room id (default 7)
# Needs nats-server and, to build, libnats-dev (scripts/install-deps.sh).
# The servers' and nodes' logs stay in a temporary folder, printed on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

bin=
room=7
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) print_usage; exit 0 ;;
    --bin | --room)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      if [ "$1" = --bin ]; then bin=$2; else room=$2; fi
      shift
      ;;
    *) usage_error "unknown argument: $1" ;;
  esac
  shift
done

nats_server=$(command -v nats-server || true)
[ -n "$nats_server" ] || [ ! -x /usr/sbin/nats-server ] || nats_server=/usr/sbin/nats-server
[ -n "$nats_server" ] || require_command nats-server
if [ -z "$bin" ]; then
  require_command cmake
  require_command pkg-config
  pkg-config --exists libnats ||
    { echo "cluster-demo: libnats-dev is missing: run scripts/install-deps.sh as root" >&2; exit 1; }
  configure_preset demo
  bin=$(preset_dir demo)/bin
  echo "cluster-demo: building roomd and roomcs in $(preset_dir demo)" >&2
  if ! cmake --build "$(preset_dir demo)" -j"$(build_jobs)" --target roomd roomcs \
    >"$(preset_dir demo)/build.log" 2>&1; then
    tail -n 50 "$(preset_dir demo)/build.log" >&2
    exit 1
  fi
fi
for tool in roomd roomcs; do
  [ -x "$bin/$tool" ] || { echo "cluster-demo: no $tool in $bin" >&2; exit 1; }
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/cluster-demo.XXXXXX")
pids=()
status=1
# Stops every process started here (SIGTERM, then SIGKILL after 5 s); on
# failure prints their logs first.
finish() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" != 0 ]; then
    for log in "$logs"/*.log; do
      [ -f "$log" ] || continue
      echo "--- ${log##*/}" >&2
      tail -n 40 "$log" >&2
    done
  fi
  rm -rf "$logs"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for FILE PATTERN COUNT: until FILE has COUNT lines matching PATTERN
# (10 s at most).
wait_for() {
  local i
  for i in $(seq 200); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -lt "$3" ] || return 0
    sleep 0.05
  done
  echo "cluster-demo: $1 lacks '$2' (x$3) after 10 s" >&2
  return 1
}

# The first server picks its ports; the others route to it, and NATS tells
# each of the others (every server ends with two routes).
nats_urls=()
seed=
for n in 1 2 3; do
  log=$logs/nats$n.log
  args=(-a 127.0.0.1 -p -1 --cluster_name didirovu --cluster nats://127.0.0.1:-1)
  [ -z "$seed" ] || args+=(--routes "$seed")
  "$nats_server" "${args[@]}" >"$log" 2>&1 &
  pids+=($!)
  wait_for "$log" "Listening for route connections" 1
  port=$(sed -n 's/.*Listening for client connections on 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
  [ -n "$port" ] || { echo "cluster-demo: nats-server $n gave no client port" >&2; exit 1; }
  nats_urls+=("nats://127.0.0.1:$port")
  if [ -z "$seed" ]; then
    route=$(sed -n 's/.*Listening for route connections on 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [ -n "$route" ] || { echo "cluster-demo: nats-server 1 gave no route port" >&2; exit 1; }
    seed=nats://127.0.0.1:$route
  fi
done
for n in 1 2 3; do wait_for "$logs/nats$n.log" "Route connection created" 2; done
urls=$(IFS=,; echo "${nats_urls[*]}")
echo "cluster-demo: NATS cluster of 3 servers: $urls"

servers=()
for n in 1 2 3; do
  log=$logs/roomd$n.log
  "$bin/roomd" --port 0 --cluster "$urls" --node "n$n" >"$log" 2>&1 &
  pids+=($!)
  wait_for "$log" "listening on 127.0.0.1:" 1
  port=$(sed -n 's/^roomd: listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
  servers+=(--server "127.0.0.1:$port")
  echo "cluster-demo: roomd node n$n on 127.0.0.1:$port"
done

set +e
"$bin/roomcs" demo --room "$room" "${servers[@]}"
status=$?
set -e
exit $status
