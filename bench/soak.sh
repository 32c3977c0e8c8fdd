#!/usr/bin/env bash
# Soak run: karvo watches 256 loopback hosts with interval 1 and timeout 1
# (cycles 1: every answering host logs a DISappear line per sweep and an appear
# line per reply), while nftables rules make a changing third of the hosts
# silent. Everything happens in a private network namespace. At the end it
# prints resident memory and thread counts over the run, and checks that every
# log line is whole and well formed and that each host's lines alternate
# (every state change logged once: never two appear or two DISappear lines
# of one host in a row).
#
#   bench/soak.sh [seconds [karvo-binary]]     defaults: 600, build/release/src/karvo
#
# Needs root (network namespace, nftables). Not part of the default test run.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  cd "$(dirname "$0")/.."
  seconds=${1:-600}
  binary=${2:-build/release/src/karvo}
  if [ ! -x "$binary" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j 2 --target karvo
  fi
  [ "$(id -u)" -eq 0 ] || { echo "soak: needs root (network namespace, nftables)"; exit 2; }
  exec unshare --net "$0" --inside "$seconds" "$(realpath "$binary")"
fi

seconds=$2
binary=$3
hosts=256
silent_share=3     # one host in this many is silent in each phase
phase_seconds=7    # how long one choice of silent hosts lasts
sample_seconds=10

ip link set lo up
nft -f - <<'EOF'
table ip soak {
  set silent { type ipv4_addr; }
  chain input {
    type filter hook input priority 0;
    ip saddr @silent icmp type echo-reply drop
  }
}
EOF

work=$(mktemp -d /tmp/karvo-soak-XXXXXX)
cp "$binary" "$work/karvo"
address() { echo "127.1.$(($1 / 250)).$(($1 % 250 + 1))"; }
for ((i = 0; i < hosts; i++)); do address "$i"; done >"$work/karvo.ini"

mkfifo "$work/enter"
(cd "$work" && exec ./karvo 1 1 <enter >out 2>err) &
pid=$!
exec 3>"$work/enter"  # stdin stays open until we press Enter

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$pid/status"; }

samples=()
thread_samples=()
phase=0
start=$(date +%s)
next_sample=$start
next_phase=$start
while :; do
  now=$(date +%s)
  ((now - start >= seconds)) && break
  kill -0 "$pid" 2>/dev/null || { echo "soak: karvo ended early"; break; }
  if ((now >= next_phase)); then
    nft flush set ip soak silent
    chosen=()
    for ((i = phase % silent_share; i < hosts; i += silent_share)); do chosen+=("$(address "$i")"); done
    nft add element ip soak silent "{ $(IFS=,; echo "${chosen[*]}") }"
    phase=$((phase + 1))
    next_phase=$((now + phase_seconds))
  fi
  if ((now >= next_sample)); then
    samples+=("$(rss)")
    thread_samples+=("$(threads)")
    next_sample=$((now + sample_seconds))
  fi
  sleep 1
done
samples+=("$(rss)")
thread_samples+=("$(threads)")

echo >&3
exec 3>&-
status=0
wait "$pid" || status=$?

log="$work/karvo.log"
echo "== karvo soak: $hosts hosts, interval 1, cycles 1, ${seconds}s, $phase phases of silence"
echo "exit code: $status"
echo "stderr bytes: $(wc -c <"$work/err")"
head -c 600 "$work/err"
printf 'RSS kB samples (every %ss): %s\n' "$sample_seconds" "${samples[*]}"
printf 'threads samples: %s\n' "${thread_samples[*]}"
# Memory after the first minute is the baseline: start-up and the first
# sweeps' stack and stdio pages are in by then.
warm=${samples[$((60 / sample_seconds < ${#samples[@]} - 1 ? 60 / sample_seconds : 0))]}
last=${samples[-1]}
max=$(printf '%s\n' "${samples[@]}" | sort -n | tail -1)
echo "RSS kB: after 1 min $warm, at the end $last, highest $max, growth $((last - warm))"
thread_kinds=$(printf '%s\n' "${thread_samples[@]}" | sort -u | tr '\n' ' ')
echo "thread counts seen: $thread_kinds"

awk -v hosts="$hosts" '
  BEGIN {
    t = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9][0-9][0-9][0-9]"
    startRe = "^--------------- KARVO started at " t " -------------$"
    # mawk has no interval expressions: the 26 name columns are cut out first.
    eventRe = "^(  DISappear on  |     appear on  )" t "( : sock_errno = -?[0-9]+)?$"
  }
  $0 ~ startRe { starts++; next }
  substr($0, 1, 5) == "host " && length($0) > 31 && substr($0, 32) ~ eventRe {
    name = substr($0, 6, 26)
    kind = index($0, "DISappear") ? "gone" : "up"
    kinds[kind]++
    if (name in last && last[name] == kind) repeats++
    if (!(name in last)) seen++
    last[name] = kind
    changes++
    next
  }
  { bad++; if (bad <= 5) print "malformed line: " $0 }
  END {
    printf "log lines: %d (start %d, appear %d, DISappear %d), malformed %d\n", NR, starts, kinds["up"], kinds["gone"], bad
    printf "hosts with lines: %d of %d; same state logged twice in a row: %d\n", seen, hosts, repeats
    exit (bad > 0 || repeats > 0 || starts != 1 || seen != hosts)
  }' "$log" || { echo "soak: FAILED log checks"; status=1; }
[ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || { echo "soak: last line cut"; status=1; }
[ "$(echo "$thread_kinds" | wc -w)" -eq 1 ] || { echo "soak: thread count changed"; status=1; }
((last - warm <= 1024)) || { echo "soak: resident memory grew by $((last - warm)) kB"; status=1; }
[ -s "$work/err" ] && { echo "soak: karvo wrote to stderr"; status=1; }
if ((status == 0)); then
  echo "soak: PASSED"
  rm -rf "$work"
else
  echo "soak: FAILED (log and output kept in $work)"
fi
exit "$status"
