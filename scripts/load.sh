#!/usr/bin/env bash
# The room server under load: builds roomd and roomload in Release (the CMake
# preset bench) and prints one table of roomload's rows, each against a roomd
# of its own, the rows that compare (io threads, room sizes) measured one
# after the other in this one run. Above and below the table: the load
# averages, since the machine may be shared and the figures move with it.
#
# Usage: scripts/load.sh [--smoke] [--quick] [--peer-roomd=PATH]
#   --smoke   roomload smoke only: a room of 20, every scenario, every count
#             checked (seconds)
#   --quick   leave out the rows of 10,000 members
#   --peer-roomd=PATH every row also for this roomd (another build): the
#             logins rows beside ours in each round, every other row right
#             after ours, marked "(peer)"; the peer's failed checks are
#             figures, not failures
#   --roomd=PATH every row against this roomd instead of the build's (an
#             earlier build, for a table of before and after)
# Rows: idle members (memory per member), logins/s at 1, 2, 4 and 8 io
# threads (the median of 5 rounds, each round every count; roomd's waits
# for its core's lock per login),
# fan-out at 1, 4, 8 and 15 io threads in rooms of 100 and 1,000, the fill
# of one room of 2,000 (1 and 4 io threads) and 10,000 (4), one unpaced
# sender into rooms of 100 and 1,000. A row that fails a check says FAILED and the script exits 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"
out=$(preset_dir bench)
smoke=0
quick=0
peer=()
peer_roomd=
roomd=
for argument in "$@"; do
  case $argument in
    -h | --help) print_usage; exit 0 ;;
    --smoke) smoke=1 ;;
    --quick) quick=1 ;;
    --peer-roomd=?*)
      peer_roomd=${argument#--peer-roomd=}
      peer=(--peer-roomd "$peer_roomd")
      ;;
    --roomd=?*) roomd=${argument#--roomd=} ;;
    *) usage_error "unknown argument: $argument" ;;
  esac
done
jobs=$(build_jobs)
jobs=$((jobs > 8 ? 8 : jobs))

require_command cmake
configure_preset bench
if ! cmake --build "$out" -j"$jobs" --target roomd roomload >"$out/load-build.log" 2>&1; then
  cat "$out/load-build.log" >&2
  exit 1
fi
load=("$out/bin/roomload" --roomd "${roomd:-$out/bin/roomd}")
if [ $smoke = 1 ]; then
  exec "${load[@]}" --threads 2 --timeout 30 smoke
fi

failed=0
row() {
  "${load[@]}" "$@" 2>>"$out/load-progress.log" || failed=1
}
# A row, then the same against the peer build when one is given.
rows() {
  row "$@"
  [ -n "$peer_roomd" ] || return 0
  "$out/bin/roomload" --roomd "$peer_roomd" "$@" 2>>"$out/load-progress.log" |
    sed 's/^| \([a-z]*\) |/| \1 (peer) |/' || true
}
: >"$out/load-progress.log"
limit=$(ulimit -Hn)
echo "load: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
  "descriptor limit $limit; roomload: 8 epoll threads, sources 127.0.0.2-9"
echo
echo "| scenario | roomd io threads | size | figure | detail |"
echo "|---|---|---|---|---|"
big=10000
if [ $quick = 1 ]; then
  big=0
elif [ "$limit" != unlimited ] && [ "$limit" -lt $((big + 64)) ]; then
  echo "load: the descriptor limit $limit leaves out the rows of $big members (ulimit -Hn)"
  big=0
fi
rows --threads 8 idle --members 1000
[ $big = 0 ] || rows --threads 8 idle --members $big
logins=$([ $big = 0 ] && echo 2000 || echo $big)
row --threads 8 logins --members "$logins" --rounds 5 --io-list 1,2,4,8 ${peer[@]+"${peer[@]}"}
for size in 100 1000; do
  rooms=$((size == 100 ? 10 : 2))
  for io in 1 4 8 15; do
    rows --threads 8 --io-threads $io --window 128 fanout --rooms $rooms --room-size $size --senders 4
  done
done
for io in 1 4; do rows --threads 8 --io-threads $io fill --members 2000; done
[ $big = 0 ] || rows --threads 8 --io-threads 4 --timeout 400 fill --members $big
rows --threads 8 --io-threads 1 unpaced --room-size 100 --seconds 5
rows --threads 8 --io-threads 4 unpaced --room-size 1000 --seconds 5
echo
echo "load: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end;" \
  "progress and failures in $out/load-progress.log"
exit $failed
