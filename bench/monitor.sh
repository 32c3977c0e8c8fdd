#!/usr/bin/env bash
# Whole-program figures: karvo against fping over the 256 loopback addresses
# 127.0.0.1 .. 127.0.1.0, one probe per host per second for 30 s each, inside
# a private network namespace made for this run (nothing leaves it).
# Prints CPU seconds (user + sys), max RSS, echo requests sent and replies
# received (the namespace's ICMP counters) for each, and the ratios.
#
#   bench/monitor.sh [build-dir]      (default build/release; SECONDS_EACH=30)
set -euo pipefail
build=${1:-build/release}
seconds=${SECONDS_EACH:-30}
here=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${KARVO_BENCH_INSIDE:-}" ]; then
  if ! command -v fping >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
      apt-get install -y -q fping >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null && apt-get install -y -q fping >/dev/null; }
    else
      echo "monitor.sh: fping missing (Debian package fping); skipped" >&2
      exit 0
    fi
  fi
  [ -x /usr/bin/time ] || { echo "monitor.sh: /usr/bin/time missing (package time); skipped" >&2; exit 0; }
  [ -x "$build/src/karvo" ] || { echo "monitor.sh: no $build/src/karvo; build it first" >&2; exit 1; }
  flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  KARVO_BENCH_INSIDE=1 exec unshare "$flags" "$0" "$(cd "$build" && pwd)"
fi

ip link set lo up
work=$(mktemp -d /tmp/karvo-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
hosts=()
for i in $(seq 1 256); do hosts+=("127.0.$((i / 256)).$((i % 256))"); done
printf '%s\n' "${hosts[@]}" >"$work/karvo.ini"
cp "$build/src/karvo" "$work/karvo"

# OutEchos and InEchoReps of the namespace.
counters() {
  awk '/^Icmp:/ { if (!names) { for (i = 2; i <= NF; i++) col[$i] = i; names = 1 }
                  else print $col["OutEchos"], $col["InEchoReps"] }' /proc/net/snmp
}

# measure NAME COMMAND...: runs it, prints "cpu rss requests replies".
measure() {
  local before after
  before=$(counters)
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  after=$(counters)
  # GNU time puts a note on a nonzero exit before its figures.
  read -r user sys rss < <(tail -n 1 "$work/time")
  read -r out0 in0 <<<"$before"
  read -r out1 in1 <<<"$after"
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss $((out1 - out0)) $((in1 - in0))"
}

karvo=$(cd "$work" && measure sh -c "(sleep $seconds; echo) | ./karvo 1 60")
fping=$(measure timeout -s INT "$seconds" fping -l -p 1000 -i 1 -q "${hosts[@]}")

read -r kcpu krss kreq krep <<<"$karvo"
read -r fcpu frss freq frep <<<"$fping"
printf '%-6s %10s %12s %10s %10s\n' "" "cpu s" "max RSS KB" "requests" "replies"
printf '%-6s %10.2f %12d %10d %10d\n' karvo "$kcpu" "$krss" "$kreq" "$krep"
printf '%-6s %10.2f %12d %10d %10d\n' fping "$fcpu" "$frss" "$freq" "$frep"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.3f\n", a / b }'; }
echo "karvo/fping: cpu $(ratio "$kcpu" "$fcpu")  rss $(ratio "$krss" "$frss")  requests $(ratio "$kreq" "$freq")"
echo "goals: requests $((256 * seconds)) each; cpu ratio <= 0.5; rss ratio <= 1"
