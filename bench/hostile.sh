#!/usr/bin/env bash
# Monitors on a hostile network: 50 hosts behind a relay that loses, delays,
# jitters, reorders and duplicates echo requests (seeded random), and takes
# chosen hosts down for 30 s at a time, both ways. karvo 1 3, karvo 1 3
# --retries 2 and fping -l (judged by "3 timeouts in a row") watch the same
# hosts at the same time. Per scenario and monitor: false DISappear lines per
# host-hour (against the theory for that many losses in a row), detection
# delay (outage start to line written), recovery delay (outage end to appear
# line) and missed outages.
#
# The hosts live in a network namespace of their own, joined to the monitors'
# namespace only by the relay's two TUN devices (this kernel has no netem);
# both namespaces are made for the run and removed after it. Addresses:
# monitors 10.77.0.1, hosts 10.77.1.1 ...
#
#   bench/hostile.sh [build-dir]      (default build/release)
#   RUN_S=300       seconds each scenario is watched
#   SCENARIOS="..." which of: clean loss5 loss10 loss30 burst10 delay jitter reorder
#   SEED=1          the relay's random seed
#
# Needs root, ip, fping and python3. Not part of the test run.
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
run_s=${RUN_S:-300}
seed=${SEED:-1}
scenarios=${SCENARIOS:-clean loss5 loss10 loss30 burst10 delay jitter reorder}
hosts=50
[ "$(id -u)" -eq 0 ] || { echo "hostile.sh: needs root (network namespaces, TUN devices)" >&2; exit 2; }
need_tools hostile.sh fping python3
if [ ! -x "$build/src/karvo" ] || [ ! -x "$build/bench/hostile_relay" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target karvo hostile_relay
fi
karvo=$(realpath "$build/src/karvo")
relay=$(realpath "$build/bench/hostile_relay")
score=$(realpath bench/lib/hostile_score.py)

# The relay's settings for each scenario, and its request loss.
settings() {
  case $1 in
    clean) echo "" ;;
    loss5) echo "loss=0.05" ;;
    loss10) echo "loss=0.10" ;;
    loss30) echo "loss=0.30" ;;
    burst10) echo "loss=0.10 burst=3" ;;
    delay) echo "delay_ms=1500" ;;
    jitter) echo "jitter_ms=2000" ;;
    reorder) echo "reorder=0.25 reorder_ms=700 dup=0.05" ;;
    *) echo "hostile.sh: no scenario $1" >&2; exit 2 ;;
  esac
}
loss_of() { case $1 in loss5) echo 0.05 ;; loss10 | burst10) echo 0.10 ;; loss30) echo 0.30 ;; *) echo 0 ;; esac; }

mon=karvo-hostile-mon-$$
far=karvo-hostile-hosts-$$
work=$(mktemp -d /tmp/karvo-hostile-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$mon" 2>/dev/null || true
  ip netns del "$far" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Both namespaces with the relay between them; $1 the scenario's folder.
make_path() {
  local dir=$1 k
  shift
  ip netns add "$mon"
  ip netns add "$far"
  for ns in "$mon" "$far"; do
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  ip netns exec "$mon" "$relay" relay "/run/netns/$far" "$dir/outages" seed="$seed" \
    outage_hosts=10 run_s="$run_s" "$@" >"$dir/relay.out" 2>&1 &
  pids+=($!)
  for k in $(seq 1 100); do
    grep -q ready "$dir/relay.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q ready "$dir/relay.out" || { cat "$dir/relay.out" >&2; exit 1; }
  ip -n "$mon" addr add 10.77.0.1/32 dev hmon
  ip -n "$mon" link set hmon up
  ip -n "$mon" route add 10.77.1.0/24 dev hmon
  ip -n "$far" link set hhost up
  for k in $(seq 1 "$hosts"); do ip -n "$far" addr add "10.77.1.$k/32" dev hhost; done
  ip -n "$far" route add 10.77.0.1/32 dev hhost
  for ns in "$mon" "$far"; do
    ip netns exec "$ns" sysctl -qw "net.ipv4.conf.$( [ "$ns" = "$mon" ] && echo hmon || echo hhost).rp_filter=0"
  done
}

remove_path() {
  local i
  # Last started first: the monitors stop before their stampers and the relay.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  ip netns del "$mon"
  ip netns del "$far"
}

# karvo NAME ARGS...: karvo in the monitors' namespace, its log a FIFO that
# the stamper reads into NAME.events.
start_karvo() {
  local dir=$1 name=$2
  shift 2
  mkfifo "$dir/$name.fifo"
  "$relay" stamp <"$dir/$name.fifo" >"$dir/$name.events" &
  pids+=($!)
  ip netns exec "$mon" "$karvo" --service -c "$dir/hosts.ini" -l "$dir/$name.fifo" "$@" \
    >"$dir/$name.out" 2>"$dir/$name.err" &
  pids+=($!)
  karvo_pids+=($!)
}

printf '%-10s %-12s %9s %9s %6s %8s %7s %8s %7s %6s\n' scenario monitor "false/h" theory false \
  "detect s" "worst s" "recover" missed "host-h"
for scenario in $scenarios; do
  dir="$work/$scenario"
  mkdir -p "$dir"
  read -r -a extra <<<"$(settings "$scenario")"
  make_path "$dir" "${extra[@]}"
  for k in $(seq 1 "$hosts"); do echo "10.77.1.$k"; done >"$dir/hosts.ini"
  echo "$hosts" >"$dir/hosts"
  begin=$(date +%s%3N)
  karvo_pids=()
  start_karvo "$dir" karvo 1 3
  start_karvo "$dir" retries --retries 2 1 3
  # Identifiers come from the low byte of the pid: two alike would take each
  # other's replies.
  if [ $((karvo_pids[0] % 256)) -eq $((karvo_pids[1] % 256)) ]; then
    echo "hostile.sh: both karvo runs got the same identifiers; run it again" >&2
    exit 1
  fi
  ip netns exec "$mon" fping -l -D -p 1000 $(cat "$dir/hosts.ini") >"$dir/fping.out" 2>&1 &
  pids+=($!)
  sleep "$run_s"
  echo "$begin $(date +%s%3N)" >"$dir/span"
  remove_path
  python3 "$score" "$dir" "$scenario" "$(loss_of "$scenario")" karvo:1 retries:3 fping:1
done
echo "(load: $(cut -d' ' -f1-3 /proc/loadavg); $run_s s per scenario, $hosts hosts, seed $seed)"
echo "goals: karvo 1 3 at loss10 within 1.5x of theory (3.2/h); retries at most 0.05/h at loss10"
echo "       and 5/h at loss30, detection no later than karvo 1 3 (~3.5 s), none missed;"
echo "       0 false alarms in clean, delay, jitter and reorder for both karvo runs"
