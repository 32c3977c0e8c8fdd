#!/usr/bin/env bash
# Whole-program figures: karvo against fping over the 256 loopback addresses
# 127.0.0.1 .. 127.0.1.0, one probe per host per second for SECONDS_EACH
# seconds each, inside a private network namespace made for this run (nothing
# leaves it). Both run RUNS times, alternating, and the medians are printed:
# CPU seconds (user + sys), max RSS, echo requests sent and replies received
# (the namespace's ICMP counters), and system calls per echo request, counted
# with `strace -c -f` in runs of their own (tracing slows every call).
#
# With --mixed, the list is 128 of those IPv4 addresses and 128 IPv6 ones
# (fd00::1:1 .. fd00::1:80, all of fd00::/64 made local to the namespace),
# and the counters add ICMPv6 echoes to ICMP ones.
#
# With --hook PROGRAM, karvo also runs a third time in each round, with
# `-e PROGRAM`: its figures then include the hook programs it ran (their CPU
# and, when larger, their RSS), and the line "hook own" gives karvo's own,
# read from /proc just before its stop.
#
# With --metrics, karvo also runs with its metrics endpoint on
# (`-m 127.0.0.1:9464`), scraped every 5 s as Prometheus would: the line
# "metrics" has its figures, the scrapes' system calls included (about a
# dozen each).
#
#   bench/monitor.sh [--mixed] [--hook PROGRAM] [--metrics] [build-dir]
#                    (default build/release; SECONDS_EACH=30 RUNS=5)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
if [ "${1:-}" = --mixed ]; then
  export KARVO_BENCH_MIXED=1
  shift
fi
if [ "${1:-}" = --hook ]; then
  [ -x "${2:-}" ] || { echo "monitor.sh: --hook needs an executable program" >&2; exit 2; }
  KARVO_BENCH_HOOK=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  export KARVO_BENCH_HOOK
  shift 2
fi
if [ "${1:-}" = --metrics ]; then
  export KARVO_BENCH_METRICS=1
  shift
fi
hook=${KARVO_BENCH_HOOK:-}
metrics=${KARVO_BENCH_METRICS:-}
build=${1:-build/release}
seconds=${SECONDS_EACH:-30}
runs=${RUNS:-5}

if [ -z "${KARVO_BENCH_INSIDE:-}" ]; then
  need_tools monitor.sh fping strace
  [ -x /usr/bin/time ] || { echo "monitor.sh: /usr/bin/time missing (package time); skipped" >&2; exit 0; }
  [ -x "$build/src/karvo" ] || { echo "monitor.sh: no $build/src/karvo; build it first" >&2; exit 1; }
  rerun_in_own_network "$0" "$build"
fi

work=$(mktemp -d /tmp/karvo-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
loopback_folder "$work" "$build"
if [ -n "${KARVO_BENCH_MIXED:-}" ]; then
  ip -6 route add local fd00::/64 dev lo
  hosts=()
  for i in $(seq 1 128); do hosts+=("127.0.0.$i" "$(printf 'fd00::1:%x' "$i")"); done
  printf '%s\n' "${hosts[@]}" >"$work/karvo.ini"
fi

# OutEchos and InEchoReps of the namespace, ICMPv6 ones included.
counters() {
  awk '/^Icmp:/ { if (!names) { for (i = 2; i <= NF; i++) col[$i] = i; names = 1 }
                  else { out = $col["OutEchos"]; in4 = $col["InEchoReps"] } }
       $1 == "Icmp6OutEchos" { out6 = $2 }
       $1 == "Icmp6InEchoReplies" { in6 = $2 }
       END { print out + out6, in4 + in6 }' /proc/net/snmp /proc/net/snmp6
}

# NAME_cmd PREFIX...: the program behind PREFIX (time, strace), for $seconds.
karvo_cmd() { (sleep "$seconds"; echo) | (cd "$work" && exec "$@" ./karvo 1 60); }
fping_cmd() { "$@" timeout -s INT "$seconds" fping -l -p 1000 -i 1 -q "${hosts[@]}"; }
# scrape_every SECONDS: GET /metrics every SECONDS while karvo runs.
scrape_every() {
  local at
  for ((at = $1; at < seconds; at += $1)); do
    sleep "$1"
    bash -c 'exec 3<>/dev/tcp/127.0.0.1/9464 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 &&
             cat <&3' >/dev/null 2>&1 || true
  done
}
metrics_cmd() {
  scrape_every 5 &
  local scraper=$!
  (sleep "$seconds"; echo) | (cd "$work" && exec "$@" ./karvo -m 127.0.0.1:9464 1 60)
  wait "$scraper" 2>/dev/null || true
}
hook_cmd() {
  (sleep "$seconds"; own_figures >"$work/own"; echo) |
    (cd "$work" && exec "$@" ./karvo -e "$hook" 1 60)
}

# own_figures: "cpu rss" of the karvo running from $work, itself only. The
# search is shell built-ins only, so the stop it precedes is not delayed.
own_figures() {
  local p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$work/karvo" ] || continue
    awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f ", ($12 + $13) / tck }' "$p/stat"
    awk '/^VmHWM:/ { print $2 }' "$p/status"
    return
  done
  echo "0 0"
}

# measure NAME: runs it, prints "cpu rss requests replies".
measure() {
  local before after user sys rss out0 in0 out1 in1
  before=$(counters)
  "$1_cmd" /usr/bin/time -f '%U %S %M' -o "$work/time" >/dev/null 2>"$work/err" || true
  after=$(counters)
  # GNU time puts a note on a nonzero exit before its figures.
  read -r user sys rss < <(tail -n 1 "$work/time")
  read -r out0 in0 <<<"$before"
  read -r out1 in1 <<<"$after"
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss $((out1 - out0)) $((in1 - in0))"
}

# syscalls NAME: runs it under strace, prints system calls per echo request
# (for fping, timeout's few calls are counted too).
syscalls() {
  local before after out0 out1 rest
  before=$(counters)
  "$1_cmd" strace -f -c -U calls,name -o "$work/strace" >/dev/null 2>&1 || true
  after=$(counters)
  read -r out0 rest <<<"$before"
  read -r out1 rest <<<"$after"
  awk -v echos=$((out1 - out0)) '$2 == "total" { calls = $1 }
      END { if (echos == 0) print "n/a"; else printf "%.2f\n", calls / echos }' "$work/strace"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

names=(karvo)
[ -z "$metrics" ] || names+=(metrics)
[ -z "$hook" ] || names+=(hook)
names+=(fping)
for name in "${names[@]}"; do : >"$work/$name.runs"; done
: >"$work/own.runs"
for run in $(seq 1 "$runs"); do
  for name in "${names[@]}"; do
    figures=$(measure $name)
    # Before the traced run, which writes its own.
    if [ "$name" = hook ]; then cat "$work/own" >>"$work/own.runs"; fi
    echo "$figures $(syscalls $name)" >>"$work/$name.runs"
  done
done

# column FILE N: the median of column N of FILE.
column() { awk -v n="$2" '{ print $n }' "$1" | median; }
printf '%-8s %10s %12s %10s %10s %14s\n' "" "cpu s" "max RSS KB" "requests" "replies" "syscalls/echo"
for name in "${names[@]}"; do
  printf '%-8s %10.2f %12d %10d %10d %14s\n' $name "$(column "$work/$name.runs" 1)" \
    "$(column "$work/$name.runs" 2)" "$(column "$work/$name.runs" 3)" \
    "$(column "$work/$name.runs" 4)" "$(column "$work/$name.runs" 5)"
done
if [ -n "$hook" ]; then
  printf '%-8s %10.2f %12d   (karvo itself, without the programs it ran; hook: %s)\n' "hook own" \
    "$(column "$work/own.runs" 1)" "$(column "$work/own.runs" 2)" "$hook"
fi
echo "(medians of $runs runs of $seconds s each; RSS of every run:" \
  "karvo $(awk '{ printf "%s ", $2 }' "$work/karvo.runs")/ fping $(awk '{ printf "%s ", $2 }' "$work/fping.runs"))"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f\n", a / b }'; }
echo "karvo/fping: cpu $(ratio "$(column "$work/karvo.runs" 1)" "$(column "$work/fping.runs" 1)")" \
  " rss $(ratio "$(column "$work/karvo.runs" 2)" "$(column "$work/fping.runs" 2)")" \
  " requests $(ratio "$(column "$work/karvo.runs" 3)" "$(column "$work/fping.runs" 3)")"
if [ -n "$metrics" ]; then
  echo "metrics/fping: cpu $(ratio "$(column "$work/metrics.runs" 1)" "$(column "$work/fping.runs" 1)")" \
    " rss $(ratio "$(column "$work/metrics.runs" 2)" "$(column "$work/fping.runs" 2)")"
fi
if [ -n "$hook" ]; then
  echo "hook/fping: cpu $(ratio "$(column "$work/hook.runs" 1)" "$(column "$work/fping.runs" 1)")" \
    " rss $(ratio "$(column "$work/hook.runs" 2)" "$(column "$work/fping.runs" 2)");" \
    "hook own/fping: cpu $(ratio "$(column "$work/own.runs" 1)" "$(column "$work/fping.runs" 1)")" \
    " rss $(ratio "$(column "$work/own.runs" 2)" "$(column "$work/fping.runs" 2)")"
fi
echo "goals: requests $((256 * seconds)) each; cpu ratio <= 0.5; rss ratio <= 1; karvo syscalls/echo <= 2.5"
