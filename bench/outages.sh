#!/usr/bin/env bash
# Counting figures of the monitor on loopback hosts, in a private network
# namespace:
#  1. karvo 1 2 over three loopback hosts that answer every request: the
#     DISappear lines logged in the run (goal 0).
#  2. karvo 1 3 over one loopback host that nftables silences again and again:
#     for each outage, the echo requests dropped before its DISappear line
#     (goal: exactly cycles, 3), and whether the line is dated at the first.
#
#   bench/outages.sh [seconds [outages [karvo-binary]]]
#                    defaults: 60, 8, build/release/src/karvo
#
# Needs root (network namespace, nftables). Not part of the default test run.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  cd "$(dirname "$0")/.."
  seconds=${1:-60}
  outages=${2:-8}
  binary=${3:-build/release/src/karvo}
  if [ ! -x "$binary" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j 2 --target karvo
  fi
  [ "$(id -u)" -eq 0 ] || { echo "outages: needs root (network namespace, nftables)"; exit 2; }
  exec unshare --net "$0" --inside "$seconds" "$outages" "$(realpath "$binary")"
fi

seconds=$2
outages=$3
binary=$4
ip link set lo up
work=$(mktemp -d /tmp/karvo-outages-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Starts karvo with the given arguments in folder $1; Enter goes to fd 3.
start() {
  local dir=$1
  shift
  cp "$binary" "$dir/karvo"
  mkfifo "$dir/enter"
  (cd "$dir" && exec ./karvo "$@" <enter >out 2>err) &
  exec 3>"$dir/enter"
}
stop() {
  echo >&3
  exec 3>&-
  wait
}
count() { grep -c -- "$1" "$2" || true; }
# Waits (10 ms polls, at most $3 seconds) until file $2 holds $4 lines with $1.
wait_for() {
  local i
  for ((i = 0; i < $3 * 100; i++)); do
    [ "$(count "$1" "$2")" -ge "$4" ] && return 0
    sleep 0.01
  done
  return 1
}

# 1. Answering hosts.
mkdir "$work/answering"
printf '127.0.0.1\n127.0.0.2\n127.0.0.3\n' >"$work/answering/karvo.ini"
start "$work/answering" 1 2
sleep "$seconds"
stop
echo "answering hosts, karvo 1 2, 3 hosts, ${seconds} s:" \
  "$(count DISappear "$work/answering/karvo.log") DISappear lines," \
  "$(count '     appear' "$work/answering/karvo.log") appear lines"

# 2. Outages.
nft -f - <<'RULES'
table ip outage {
  counter dropped {}
  chain in { type filter hook input priority 0; }
}
RULES
mkdir "$work/outage"
echo 127.0.0.3 >"$work/outage/karvo.ini"
log="$work/outage/karvo.log"
start "$work/outage" 1 3
wait_for '     appear' "$log" 10 1
counts=()
for ((k = 1; k <= outages; k++)); do
  nft reset counter ip outage dropped >/dev/null
  began=$(date +%s)
  nft add rule ip outage in ip daddr 127.0.0.3 icmp type echo-request counter name dropped drop
  wait_for DISappear "$log" 20 "$k" || { echo "outage $k: no DISappear line"; break; }
  dropped=$(nft list counter ip outage dropped | awk '/packets/ {print $2}')
  dated=$(grep DISappear "$log" | tail -1 | sed 's/.*DISappear on  //')
  counts+=("$dropped")
  echo "outage $k: $dropped requests dropped before its DISappear line;" \
    "dated $(( $(date -d "$dated" +%s) - began )) s after the silence began"
  nft flush chain ip outage in
  wait_for '     appear' "$log" 10 $((k + 1)) || { echo "outage $k: no appear line after"; break; }
done
stop
echo "outages, karvo 1 3 (cycles 3): requests dropped before each DISappear: ${counts[*]}"
