#!/bin/bash
# roomd's admin endpoint as the tools that read it see it: a roomd process
# with two members (roomcs chat) in room 42, then one of
#   promtool    promtool check metrics on what /metrics answers
#   prometheus  a real Prometheus scraping the endpoint every second, asked
#               through its HTTP API that the target is up and that
#               didirovu_members is 2
#   page        the status page in headless Chromium: the room and both
#               names in the rendered DOM, a member's markup as text only;
#               a screenshot kept under ARTIFACTS
#   exposed     in a network namespace of its own (root), an endpoint on an
#               address other than loopback: refused without --admin-token,
#               and with it 401 for a request without the token
# Usage: admin_endpoint_test.sh MODE ROOMD ROOMCS ARTIFACTS
# Exits 77 (a skip) when the mode's program is not installed. Everything it
# starts is stopped on the way out, whatever happens.
set -u

readonly skip_status=77
mode=${1:?mode}
roomd=${2:?roomd}
roomcs=${3:?roomcs}
artifacts=${4:?artifacts}

tmp=$(mktemp -d /tmp/admin_endpoint_test.XXXXXX)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "admin_endpoint_test $mode: FAIL: $*" >&2
  for log in "$tmp"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
need() {
  command -v "$1" >/dev/null ||
    { echo "admin_endpoint_test $mode: SKIP: $1 is not installed (scripts/install-deps.sh)"; exit $skip_status; }
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# An exposed endpoint, inside a network and pid namespace of the test's
# own: the namespace's processes all end with it.
if [ "$mode" = exposed ]; then
  need curl
  need unshare
  [ "$(id -u)" = 0 ] || { echo "admin_endpoint_test exposed: SKIP: needs root for a namespace"; exit $skip_status; }
  unshare --net --pid --fork --kill-child true 2>/dev/null ||
    { echo "admin_endpoint_test exposed: SKIP: no network namespace here"; exit $skip_status; }
  printf 'an-admin-token-for-the-test\n' >"$tmp/token"
  unshare --net --pid --fork --kill-child bash -eu -c '
    roomd=$1 tmp=$2
    ip link set lo up
    # An address other than loopback, on the namespace'"'"'s only link.
    ip addr add 192.0.2.1/32 dev lo
    if "$roomd" --admin 192.0.2.1:0 >"$tmp/refused.log" 2>&1; then exit 11; fi
    grep -q "not a loopback address" "$tmp/refused.log" || exit 12
    "$roomd" --admin 192.0.2.1:0 --admin-token "$tmp/token" >"$tmp/roomd.log" 2>&1 &
    for i in $(seq 50); do grep -q "admin endpoint on" "$tmp/roomd.log" && break; sleep 0.1; done
    url=$(sed -n "s|.*admin endpoint on \(http://[^ ]*\).*|\1|p" "$tmp/roomd.log")
    [ -n "$url" ] || exit 13
    [ "$(curl --noproxy "*" -s -o /dev/null -w "%{http_code}" "${url}metrics")" = 401 ] || exit 14
    [ "$(curl --noproxy "*" -s -o /dev/null -w "%{http_code}" -H "Authorization: Bearer wrong-token-of-the-test" \
      "${url}metrics")" = 401 ] || exit 15
    curl --noproxy "*" -sf -H "Authorization: Bearer $(cat "$tmp/token")" "${url}metrics" |
      grep -q "^didirovu_members 0$" || exit 16
  ' exposed "$roomd" "$tmp"
  status=$?
  [ $status = 0 ] || fail "the exposed endpoint's check $status failed"
  echo "admin_endpoint_test exposed: refused without a token; 401 without it, 200 with it"
  exit 0
fi

case $mode in
  promtool) need promtool ;;
  prometheus) need prometheus ;;
  page) need chromium ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
need curl

"$roomd" --admin 127.0.0.1:0 >"$tmp/roomd.log" 2>&1 &
roomd_pid=$!
pids+=($roomd_pid)
wait_for 50 grep -q "admin endpoint on" "$tmp/roomd.log" || fail "roomd did not start"
room_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/roomd.log")
admin_port=$(sed -n 's|.*admin endpoint on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$tmp/roomd.log")
admin=http://127.0.0.1:$admin_port

# Two members whose input stays open until the end (the fifo, held on 3).
mkfifo "$tmp/input"
exec 3<>"$tmp/input"
names=("Ada Lovelace" "Grace <b>Hopper</b>")
for user in 1 2; do
  "$roomcs" chat --server "127.0.0.1:$room_port" --room 42 --user "$user" \
    --name "${names[user - 1]}" <"$tmp/input" >"$tmp/chat$user.log" 2>&1 &
  pids+=($!)
done
members_in_room() { curl --noproxy '*' -sf "$admin/api/rooms" | grep -q '{"id":42,"members":2}'; }
wait_for 100 members_in_room || fail "the members did not show in /api/rooms"

case $mode in
  promtool)
    curl --noproxy '*' -sf "$admin/metrics" >"$tmp/metrics.txt" || fail "no /metrics"
    grep -q '^didirovu_members 2$' "$tmp/metrics.txt" || fail "didirovu_members is not 2"
    promtool check metrics <"$tmp/metrics.txt" >"$tmp/promtool.log" 2>&1 ||
      fail "promtool check metrics refused /metrics"
    [ -s "$tmp/promtool.log" ] && fail "promtool check metrics had remarks"
    echo "admin_endpoint_test promtool: /metrics passes promtool check metrics"
    ;;

  prometheus)
    prometheus_port=$(free_port)
    cat >"$tmp/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: roomd
    static_configs:
      - targets: ['127.0.0.1:$admin_port']
EOF
    prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/tsdb" \
      --web.listen-address="127.0.0.1:$prometheus_port" >"$tmp/prometheus.log" 2>&1 &
    pids+=($!)
    api=http://127.0.0.1:$prometheus_port/api/v1
    target_up() {
      curl --noproxy '*' -sf "$api/targets" | python3 -c '
import json, sys
targets = json.load(sys.stdin)["data"]["activeTargets"]
sys.exit(0 if any(t["labels"]["job"] == "roomd" and t["health"] == "up" for t in targets) else 1)'
    }
    wait_for 150 target_up || fail "Prometheus does not report the roomd target up"
    members_are_two() {
      curl --noproxy '*' -sf "$api/query?query=didirovu_members" | python3 -c '
import json, sys
result = json.load(sys.stdin)["data"]["result"]
sys.exit(0 if len(result) == 1 and result[0]["value"][1] == "2" else 1)'
    }
    wait_for 100 members_are_two || fail "Prometheus does not have didirovu_members = 2"
    echo "admin_endpoint_test prometheus: target up, didirovu_members = 2"
    ;;

  page)
    chromium_flags=(--headless --disable-gpu --disable-quic --no-first-run
      --disable-background-networking --disable-component-update --disable-sync
      --user-data-dir="$tmp/chromium")
    [ "$(id -u)" = 0 ] && chromium_flags+=(--no-sandbox)
    timeout 60 chromium "${chromium_flags[@]}" --virtual-time-budget=5000 --dump-dom "$admin/" \
      >"$tmp/dom.html" 2>"$tmp/chromium.log" || fail "chromium --dump-dom failed"
    grep -q '<h2>Room 42 (2 members)</h2>' "$tmp/dom.html" || fail "the room is not in the DOM"
    grep -q '<td>Ada Lovelace</td>' "$tmp/dom.html" || fail "Ada Lovelace is not in the DOM"
    # The name's markup shows as text, and made no element.
    grep -q '<td>Grace &lt;b&gt;Hopper&lt;/b&gt;</td>' "$tmp/dom.html" ||
      fail "Grace's name is not in the DOM as text"
    grep -q '<b>Hopper</b>' "$tmp/dom.html" && fail "a member's name became markup"
    mkdir -p "$artifacts"
    screenshot=$artifacts/admin_status_page.png
    rm -f "$screenshot"
    timeout 60 chromium "${chromium_flags[@]}" --virtual-time-budget=5000 \
      --screenshot="$screenshot" --window-size=1000,700 "$admin/" >>"$tmp/chromium.log" 2>&1 ||
      fail "chromium --screenshot failed"
    [ -s "$screenshot" ] || fail "no screenshot"
    echo "admin_endpoint_test page: the room and its members rendered; screenshot: $screenshot"
    ;;
esac

# A clean stop (under a sanitizer, a report would make it fail).
kill -TERM "$roomd_pid"
wait "$roomd_pid"
status=$?
[ $status = 0 ] || fail "roomd ended with status $status on SIGTERM"
