#!/usr/bin/env bash
# karvo-report on a big log: 256 hosts flapping for a year (about 2.1 million
# lines, one restart a month, the lines of different hosts out of time order).
# Prints wall, user and system CPU seconds and max RSS of `karvo-report --format json`
# (goal: under 2 s), once over the whole year and once for its last week:
# memory follows hosts and the outages in the window, not the file (it
# streams), so the week needs little of it.
#
#   bench/report.sh [build-dir]      (default build/release)
set -euo pipefail
build=${1:-build/release}
program=$build/report/karvo-report
[ -x "$program" ] || { echo "report.sh: no $program; build it first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "report.sh: /usr/bin/time missing (package time); skipped" >&2; exit 0; }
work=$build/bench-report
mkdir -p "$work"

# days hosts events-per-host-per-day: the log on stdout, times in UTC from
# Wed Jan  1 2025. Each host alternates appear and disappear lines; every
# 10th disappear line names a socket error.
generate() {
  awk -v days="$1" -v hosts="$2" -v per="$3" 'BEGIN {
    split("Sun Mon Tue Wed Thu Fri Sat", wd, " ")
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", mn, " ")
    split("31 28 31 30 31 30 31 31 30 31 30 31", ml, " ")
    srand(16); year = 2025; month = 1; mday = 1; wday = 4
    slot = int(86400 / per)
    for (d = 0; d < days; d++) {
      date = sprintf("%s %s %2d", wd[wday], mn[month], mday)
      if (d % 30 == 0) {
        if (d > 0) printf "--------------- KARVO stopped at %s 00:00:00 %d -------------\n", date, year
        printf "--------------- KARVO started at %s 00:00:01 %d -------------\n", date, year
      }
      for (h = 0; h < hosts; h++) {
        name = sprintf("host-%03d.example.net", h)
        for (k = 0; k < per; k++) {
          t = k * slot + 2 + int(rand() * (slot - 4))
          tod = sprintf("%02d:%02d:%02d", int(t / 3600), int(t / 60) % 60, t % 60)
          if (k % 2 == 0) {
            printf "host %26s     appear on  %s %s %d\n", name, date, tod, year
          } else if (k % 20 == 1) {
            printf "host %26s  DISappear on  %s %s %d : sock_errno = 10065\n", name, date, tod, year
          } else {
            printf "host %26s  DISappear on  %s %s %d\n", name, date, tod, year
          }
        }
      }
      wday = wday % 7 + 1
      if (++mday > ml[month]) { mday = 1; if (++month > 12) { month = 1; year++ } }
    }
  }'
}

measure() {
  local label=$1 since=$2
  TZ=UTC /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$program" --format json --since "$since" --until 2026-01-01 "$log" >"$work/out.json"
  read -r wall user system rss <"$work/time"
  printf '%-10s %6s s wall  %5s s user  %5s s sys  %7d KB max RSS  %10d bytes of JSON\n' \
    "$label" "$wall" "$user" "$system" "$rss" "$(wc -c <"$work/out.json")"
}

log=$work/year.log
[ -s "$log" ] || generate 365 256 22 >"$log"
echo "log: $(wc -l <"$log") lines, $(($(wc -c <"$log") / 1048576)) MB"
measure "whole year" 2025-01-01
measure "last week" 2025-12-25
echo "goal: the whole year under 2 s wall"

