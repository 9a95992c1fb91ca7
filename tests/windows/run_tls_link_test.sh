#!/usr/bin/env bash
# Runs tls_link_test (a Windows program, under Wine) against real Linux
# roomd servers on 127.0.0.1, with certificates and tokens made for the run:
#
#   run_tls_link_test.sh EMULATOR PROGRAM ROOMD WORK_DIR
#
# Servers: GOOD (TLS, a certificate for 127.0.0.1 and localhost from ca,
# tokens checked), OTHER_CA (the same from another CA), EXPIRED (from ca,
# expired), PLAIN (TCP, no tokens). Every server is stopped on every exit
# path. Passes when the program's cases pass and GOOD logged no truncated
# TLS stream (a clean Close ends with close_notify).
set -euo pipefail
emulator=$1
program=$2
roomd=$3
work=$4

rm -rf "$work"
mkdir -p "$work"
cd "$work"

pids=()
stop_servers() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap stop_servers EXIT

# Whether the ECDSA signature of certificate $1 has both of its numbers at
# full length (32 bytes): Wine's verification refuses a valid signature
# whose r or s is shorter (about one signature in 128), so every
# certificate here is signed again until it has none.
full_signature() {
  openssl x509 -in "$1" -noout -text | python3 -c '
import sys
text = sys.stdin.read().split("Signature Value:")[-1]
der = bytes.fromhex("".join(c for c in text if c in "0123456789abcdef"))
at = 2
for _ in range(2):
    length = der[at + 1]
    value = der[at + 2:at + 2 + length]
    if len(value.lstrip(b"\0")) != 32: sys.exit(1)
    at += 2 + length'
}

{
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.cnf
  for ca in ca other; do
    for try in 1 2 3 4 5 6 7 8 9 10; do
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=$ca-test-ca"
      ! full_signature $ca.pem || break
    done
  done
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj /CN=localhost
  # -days -1: valid until a day before it was issued, that is expired.
  for cert in good:ca:2 other-server:other:2 expired:ca:-1; do
    IFS=: read -r name ca days <<<"$cert"
    for try in 1 2 3 4 5 6 7 8 9 10; do
      openssl x509 -req -in server.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial \
        -out $name.pem -days "$days" -extfile san.cnf
      ! full_signature $name.pem || break
    done
  done
  openssl rand -hex 32 >auth.key
} >openssl.log 2>&1 || { cat openssl.log; exit 1; }

minted=$(date +%s)
expired_token=$("$roomd" token --auth-key auth.key --room 7 --user 1 --ttl 1)
token1=$("$roomd" token --auth-key auth.key --room 7 --user 1)
token2=$("$roomd" token --auth-key auth.key --room 7 --user 2)

# start NAME ARGS...: a server on a free port; its port in the variable NAME.
start() {
  local name=$1
  shift
  timeout 120 "$roomd" --port 0 --io-threads 1 "$@" >"$name.log" 2>&1 </dev/null &
  pids+=($!)
  local attempt port=""
  for attempt in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$name.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "roomd ($name) did not start listening:"
    cat "$name.log"
    exit 1
  fi
  printf -v "$name" '%s' "$port"
}
start good --auth-key auth.key --tls-cert good.pem --tls-key server.key
start other_ca --auth-key auth.key --tls-cert other-server.pem --tls-key server.key
start expired --auth-key auth.key --tls-cert expired.pem --tls-key server.key
start plain

# The short token must have expired (a second's granularity) before use.
while [ $(($(date +%s) - minted)) -lt 2 ]; do sleep 0.2; done

# Wine sees the file system as drive Z:.
dir="Z:${work//\//\\}"
status=0
"$emulator" "$program" "$dir" "$good" "$other_ca" "$expired" "$plain" "$token1" "$token2" \
  "$expired_token" || status=$?
stop_servers
echo "--- roomd (GOOD):"
cat good.log
[ $status -eq 0 ] || exit $status
# Every member's connection ended with close_notify. (A client that refuses
# the server's certificate just hangs up, which the server sees truncated.)
for connection in $(sed -n 's/.* logged in .* conn=\([0-9]*\) .*/\1/p' good.log); do
  if grep -E " (closed|dropped) .* conn=$connection( |\$)" good.log | grep -qi truncat; then
    echo "FAIL: roomd saw connection $connection end without close_notify"
    exit 1
  fi
done
for line in 'logged in .* name=ann ' 'logged in .* name=bob ' 'left .* name=ann ' 'left .* name=bob '; do
  grep -qE " $line" good.log || { echo "FAIL: roomd's log lacks $line"; exit 1; }
done
echo "tls_link_test: passed"
