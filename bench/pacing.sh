#!/usr/bin/env bash
# Pacing: how far the start of each sweep lies from start + k x interval, at
# interval 1 over 256 loopback hosts, karvo and fping side by side in one
# private network namespace (nothing leaves it). A sweep's start is the time
# of its send to the first host, 127.0.0.1, as `strace -ttt` records it.
# Prints, per program, the sweeps seen and those missing, the offset of the
# last sweep (the drift in total), the least-squares drift over the run, and
# the largest offset of any sweep, all in milliseconds.
#
#   bench/pacing.sh [build-dir]   (default build/release; PACING_SECONDS=60,
#                                  600 for the ten-minute figure)
set -euo pipefail
. "$(dirname "$0")/lib/common.sh"
build=${1:-build/release}
seconds=${PACING_SECONDS:-60}

if [ -z "${KARVO_BENCH_INSIDE:-}" ]; then
  need_tools pacing.sh fping strace
  [ -x "$build/src/karvo" ] || { echo "pacing.sh: no $build/src/karvo; build it first" >&2; exit 1; }
  rerun_in_own_network "$0" "$build"
fi

work=$(mktemp -d /tmp/karvo-pacing-XXXXXX)
trap 'rm -rf "$work"' EXIT
loopback_folder "$work" "$build"

# Only sendto is stopped at; every other call runs untraced.
trace() { strace -f -ttt --seccomp-bpf -e trace=sendto -o "$1" "${@:2}"; }

(sleep "$seconds"; echo) | (cd "$work" && trace "$work/karvo.trace" ./karvo 1 60) >/dev/null 2>&1 &
karvo=$!
trace "$work/fping.trace" timeout -s INT "$seconds" fping -l -p 1000 -i 1 -q "${hosts[@]}" \
  >/dev/null 2>&1 || true
wait "$karvo" || true

# offsets TRACE: the sweep starts as "k offset-ms", k the number of intervals
# since the first start, rounded; a sweep that never came leaves a gap in k.
offsets() {
  awk '/sendto\(.*inet_addr\("127\.0\.0\.1"\)/ { printf "%.6f\n", $2 }' "$1" |
    awk 'NR == 1 { first = $1 }
         { d = $1 - first; k = int(d + 0.5); printf "%d %.6f\n", k, (d - k) * 1000 }'
}

# median: of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-6s %7s %8s %15s %16s %15s %13s\n' "" sweeps missing "last offset ms" "fitted drift ms" \
  "median drift ms" "largest |ms|"
for name in karvo fping; do
  offsets "$work/$name.trace" >"$work/$name.offsets"
  # Median of the last ten offsets less that of the first ten: the drift,
  # without the scheduling delays of single sweeps on a busy machine.
  early=$(head -n 10 "$work/$name.offsets" | awk '{ print $2 }' | median)
  late=$(tail -n 10 "$work/$name.offsets" | awk '{ print $2 }' | median)
  awk -v name=$name -v drift="$(awk -v a="$late" -v b="$early" 'BEGIN { print a - b }')" '
    { n++; sk += $1; sd += $2; skk += $1 * $1; skd += $1 * $2; last = $2; k = $1
      a = $2 < 0 ? -$2 : $2; if (a > big) big = a }
    END {
      slope = (n > 1) ? (n * skd - sk * sd) / (n * skk - sk * sk) : 0
      printf "%-6s %7d %8d %15.3f %16.3f %15.3f %13.3f\n", name, n, k + 1 - n, last, slope * k,
        drift, big
    }' "$work/$name.offsets"
done
echo "goal: karvo drifts less than 1 ms in total over 10 minutes (PACING_SECONDS=600);"
echo "missing: times of the schedule without a sweep within half an interval of them"
