#!/usr/bin/env bash
# netns-harness.sh: hosts for the cluster's partition test, each a network
# namespace on one bridge, and partitions between them. Root only.
#
#   netns-harness.sh up PREFIX N SUBNET   namespaces PREFIX-h1..hN, host I at
#                                         SUBNET.I/24 behind veth PREFIX-vI on
#                                         bridge PREFIX-br; this machine at
#                                         SUBNET.254 (the test's clients)
#   netns-harness.sh partition PREFIX I   cut host I off from every other host
#                                         (this machine still reaches all)
#   netns-harness.sh heal PREFIX          remove every cut
#   netns-harness.sh down PREFIX          kill what runs in the hosts, remove
#                                         namespaces, veths, bridge, nft table
#   netns-harness.sh run CMD...           up (a fresh prefix and subnet), run
#                                         CMD with DIDIROVU_NETNS_PREFIX,
#                                         DIDIROVU_NETNS_SUBNET and
#                                         DIDIROVU_NETNS_HARNESS set, and down
#                                         whatever happens (a trap); exits 77
#                                         (skipped) when not root
#
# Cuts are drops on the bridge's forward path by port pair (nft table
# `bridge PREFIX`): silent, so TCP sees time-outs as in a real partition,
# and traffic between this machine and the hosts (input and output paths)
# is not touched. The hosts have no default route: they reach only the
# subnet. Needs iproute2 and nftables.
set -euo pipefail

die() {
  echo "netns-harness: $*" >&2
  exit 1
}

up() {
  local prefix=$1 n=$2 subnet=$3 i j
  ip link show "$prefix-br" &>/dev/null && die "$prefix is already up"
  [[ -z $(ip -o addr show to "$subnet.0/24") ]] || die "$subnet.0/24 is in use here"
  trap 'down "$prefix" >/dev/null 2>&1' ERR
  nft -f - <<EOF
table bridge $prefix {
  set cut { type ifname . ifname; }
  chain forward { type filter hook forward priority filter; policy accept;
    iifname . oifname @cut drop
  }
}
EOF
  ip link add "$prefix-br" type bridge
  # No IPv6 chatter from this machine into the hosts.
  if [[ -e /proc/sys/net/ipv6/conf/$prefix-br/disable_ipv6 ]]; then
    echo 1 >"/proc/sys/net/ipv6/conf/$prefix-br/disable_ipv6"
  fi
  ip addr add "$subnet.254/24" dev "$prefix-br"
  ip link set "$prefix-br" up
  for ((i = 1; i <= n; i++)); do
    ip netns add "$prefix-h$i"
    ip link add "$prefix-v$i" type veth peer name eth0 netns "$prefix-h$i"
    ip link set "$prefix-v$i" master "$prefix-br" up
    ip -n "$prefix-h$i" addr add "$subnet.$i/24" dev eth0
    ip -n "$prefix-h$i" link set eth0 up
    ip -n "$prefix-h$i" link set lo up
  done
  # Static neighbours: a heal acts at once, with no ARP to redo.
  for ((i = 1; i <= n; i++)); do
    for ((j = 1; j <= n; j++)); do
      ((i == j)) && continue
      local mac
      mac=$(ip -n "$prefix-h$j" -br link show eth0 | awk '{print $3}')
      ip -n "$prefix-h$i" neigh replace "$subnet.$j" lladdr "$mac" dev eth0 nud permanent
    done
  done
  trap - ERR
}

partition() {
  local prefix=$1 cut=$2 port
  for port in $(ip -br link show master "$prefix-br" | awk '{sub(/@.*/, "", $1); print $1}'); do
    [[ $port == "$prefix-v$cut" ]] && continue
    nft add element bridge "$prefix" cut "{ $prefix-v$cut . $port, $port . $prefix-v$cut }"
  done
}

heal() { nft flush set bridge "$1" cut; }

down() {
  local prefix=$1 ns
  local -a pids
  for ns in $(ip netns list | awk -v p="^$prefix-h[0-9]+\$" '$1 ~ p {print $1}'); do
    mapfile -t pids < <(ip netns pids "$ns" || true)
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
    ip netns del "$ns"
  done
  if ip link show "$prefix-br" &>/dev/null; then ip link del "$prefix-br"; fi
  if nft list table bridge "$prefix" &>/dev/null; then nft delete table bridge "$prefix"; fi
}

run() {
  if [[ $(id -u) != 0 ]]; then
    echo "netns-harness: not root: skipped" >&2
    exit 77
  fi
  command -v nft >/dev/null || die "needs nft (apt-get install nftables)"
  local prefix subnet status=0 tries
  # A prefix and a /24 of this run's own (interface names are at most 15
  # characters: PREFIX-br).
  prefix=dv$(printf '%04x' $(($$ % 65536)))
  for ((tries = 0; tries < 50; tries++)); do
    subnet=10.$((200 + RANDOM % 50)).$((RANDOM % 250))
    [[ -n $(ip -o addr show to "$subnet.0/24") || -n $(ip route show root "$subnet.0/24") ]] ||
      break
  done
  trap 'down "$prefix"' EXIT
  trap 'exit 1' INT TERM
  up "$prefix" 3 "$subnet"
  DIDIROVU_NETNS_PREFIX=$prefix DIDIROVU_NETNS_SUBNET=$subnet DIDIROVU_NETNS_HARNESS=$0 \
    "$@" || status=$?
  exit "$status"
}

command=${1:-}
shift || true
case $command in
  up) up "$@" ;;
  partition) partition "$@" ;;
  heal) heal "$@" ;;
  down) down "$@" ;;
  run) run "$@" ;;
  *) die "usage: netns-harness.sh up|partition|heal|down|run ..." ;;
esac
