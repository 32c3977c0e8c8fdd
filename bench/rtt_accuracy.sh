#!/usr/bin/env bash
# Round-trip accuracy: karvo's times and fping's against the times on the
# wire, for the 256 loopback addresses 127.0.0.1 .. 127.0.1.0 inside a private
# network namespace made for this run (nothing leaves it).
#
# The wire: tcpdump on lo, nanosecond stamps, each echo request and its reply
# matched by identifier and sequence number; their difference is the wire's
# round trip. fping (-C) prints every request's time, matched to the wire by
# order per host. karvo shows no per-reply list: the bench scrapes its
# endpoint every second, half an interval after each sweep, and takes each
# host's karvo_rtt_last_seconds, which belongs to the latest request that
# went out and was answered on the wire before the scrape began.
#
# Prints, for each, the median and the 95th percentile of the absolute
# difference to the wire, and how many times were compared.
#
#   bench/rtt_accuracy.sh [build-dir]     (default build/release; SECONDS_EACH=12)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
build=${1:-build/release}
seconds=${SECONDS_EACH:-12}
port=9464

if [ -z "${KARVO_BENCH_INSIDE:-}" ]; then
  need_tools rtt_accuracy.sh fping tcpdump python3
  [ -x "$build/src/karvo" ] || { echo "rtt_accuracy.sh: no $build/src/karvo; build it first" >&2; exit 1; }
  rerun_in_own_network "$0" "$build"
fi

work=$(mktemp -d /tmp/karvo-rtt-XXXXXX)
trap 'rm -rf "$work"' EXIT
loopback_folder "$work" "$build"

# capture NAME: tcpdump's text of the echo traffic on lo while NAME runs.
capture() {
  tcpdump -i lo -n -tt --time-stamp-precision=nano -l 'icmp[icmptype] == icmp-echo or icmp[icmptype] == icmp-echoreply' \
    >"$work/$1.wire" 2>/dev/null &
  local dump=$!
  sleep 1  # tcpdump listens before the first request
  "$1_run"
  sleep 0.5
  kill -INT "$dump"
  wait "$dump" 2>/dev/null || true
}

scrape() {
  bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3"
}

karvo_run() {
  (sleep "$seconds"; echo) | (cd "$work" && exec ./karvo -m "127.0.0.1:$port" 1 60 >/dev/null) &
  local karvo=$!
  sleep 1.5  # half an interval after a sweep
  local i
  for ((i = 1; i < seconds - 1; i++)); do
    echo "scrape $(date +%s.%N)" >>"$work/karvo.scrapes"
    scrape | grep '^karvo_rtt_last_seconds' >>"$work/karvo.scrapes" || true
    sleep 1
  done
  wait "$karvo"
}

fping_run() {
  fping -C "$((seconds - 2))" -p 1000 -i 1 -q "${hosts[@]}" 2>"$work/fping.times" || true
}

capture karvo
capture fping

python3 - "$work" <<'PYTHON'
import re, statistics, sys
work = sys.argv[1]
line = re.compile(r"^(\d+\.\d+) IP (\S+) > (\S+): ICMP echo (request|reply), id (\d+), seq (\d+)")

def wire(name):
    """Per host (the echoed address): [(request time, round trip)] in order."""
    sent, trips = {}, {}
    for text in open(f"{work}/{name}.wire"):
        m = line.match(text)
        if not m:
            continue
        t, src, dst, kind, ident, seq = float(m[1]), m[2], m[3], m[4], m[5], m[6]
        if kind == "request":
            sent[(dst, ident, seq)] = t
        elif (src, ident, seq) in sent:
            start = sent.pop((src, ident, seq))
            trips.setdefault(src, []).append((start, t, t - start))
    return trips

def summary(name, differences):
    if not differences:
        print(f"{name:6} no times compared")
        return
    us = sorted(abs(d) * 1e6 for d in differences)
    p95 = us[min(len(us) - 1, int(0.95 * len(us)))]
    print(f"{name:6} median |difference| {statistics.median(us):8.2f} us   "
          f"95th {p95:8.2f} us   compared {len(us)}")

# karvo: each scrape's last round trip per host against the latest request
# answered on the wire before the scrape.
trips = wire("karvo")
differences, wire_times = [], []
scrape_time = None
for text in open(f"{work}/karvo.scrapes"):
    if text.startswith("scrape "):
        scrape_time = float(text.split()[1])
        continue
    m = re.match(r'karvo_rtt_last_seconds\{host="([^"]+)",address="([^"]+)"\} (\S+)', text)
    if not m or scrape_time is None:
        continue
    answered = [trip for trip in trips.get(m[2], []) if trip[1] < scrape_time]
    if answered:
        differences.append(float(m[3]) - answered[-1][2])
        wire_times.append(answered[-1][2])
summary("karvo", differences)
karvo_median = statistics.median(abs(d) for d in differences) if differences else None

# fping: "127.0.0.1 : 0.04 0.03 ..." in milliseconds, "-" for a loss.
trips = wire("fping")
differences = []
for text in open(f"{work}/fping.times"):
    if " : " not in text:
        continue
    host, values = text.split(" : ", 1)
    host = host.strip()
    for value, trip in zip(values.split(), trips.get(host, [])):
        if value != "-":
            differences.append(float(value) / 1000 - trip[2])
summary("fping", differences)
fping_median = statistics.median(abs(d) for d in differences) if differences else None
if wire_times:
    print(f"wire   median round trip {statistics.median(wire_times) * 1e6:8.2f} us")
if karvo_median is not None and fping_median is not None:
    print(f"goals: karvo median <= 20 us: {'yes' if karvo_median <= 20e-6 else 'NO'}; "
          f"closer to the wire than fping: {'yes' if karvo_median < fping_median else 'NO'}")
PYTHON
echo "(256 hosts, one request a second each, $seconds s per program; load: $(cut -d' ' -f1-3 /proc/loadavg))"
