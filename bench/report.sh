#!/usr/bin/env bash
# karvo-report on a big log: 256 hosts flapping for a year (about 2.1 million
# lines, one restart a month, the lines of different hosts out of time order).
# Prints wall, user and system CPU seconds and max RSS of `karvo-report --format json`
# (goal: under 2 s), once over the whole year, once for its last week (memory
# follows hosts and the outages in the window, not the file: it streams) and
# once with the year cut into rotated files named newest first; beside them
# one pass of awk over the file as the anchor of the same run. Then the HTML
# page of the year (goal: at most 1 MB), for this log and for one whose
# outages have random lengths, so that every column of the timeline differs.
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

# The same hosts for a year with 2 to 5 outages a day of 1 s to 3 h each.
generateRandom() {
  awk -v days="$1" -v hosts="$2" 'BEGIN {
    split("Sun Mon Tue Wed Thu Fri Sat", wd, " ")
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", mn, " ")
    split("31 28 31 30 31 30 31 31 30 31 30 31", ml, " ")
    srand(17); year = 2025; month = 1; mday = 1; wday = 4
    printf "--------------- KARVO started at Wed Jan  1 00:00:00 2025 -------------\n"
    for (d = 0; d < days; d++) {
      date = sprintf("%s %s %2d", wd[wday], mn[month], mday)
      for (h = 0; h < hosts; h++) {
        name = sprintf("10.1.%d.%d", int(h / 200), h % 200 + 1)
        if (d == 0) printf "host %26s     appear on  %s 00:00:00 %d\n", name, date, year
        n = 2 + int(rand() * 4); t = 0
        for (k = 0; k < n; k++) {
          t += int(rand() * (86400 / n - 10800)) + 1
          len = 1 + int(rand() * rand() * 10800)
          if (t + len >= 86400) break
          printf "host %26s  DISappear on  %s %02d:%02d:%02d %d\n", name, date, t / 3600, t / 60 % 60, t % 60, year
          t += len
          printf "host %26s     appear on  %s %02d:%02d:%02d %d\n", name, date, t / 3600, t / 60 % 60, t % 60, year
        }
      }
      wday = wday % 7 + 1
      if (++mday > ml[month]) { mday = 1; if (++month > 12) { month = 1; year++ } }
    }
  }'
}

# label, then karvo-report's arguments; the output goes to $work/out.
measure() {
  local label=$1
  shift
  TZ=UTC /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$program" "$@" -o "$work/out"
  read -r wall user system rss <"$work/time"
  printf '%-24s %6s s wall  %5s s user  %5s s sys  %7d KB max RSS  %10d bytes out\n' \
    "$label" "$wall" "$user" "$system" "$rss" "$(wc -c <"$work/out")"
}

log=$work/year.log
[ -s "$log" ] || generate 365 256 22 >"$log"
random=$work/random-year.log
[ -s "$random" ] || generateRandom 365 256 >"$random"
if [ ! -s "$work/rotated/karvo.log.11" ]; then
  mkdir -p "$work/rotated"
  split -n l/12 -d -a 2 "$log" "$work/rotated/part."
  for i in $(seq 0 11); do mv "$work/rotated/part.$(printf %02d $((11 - i)))" "$work/rotated/karvo.log.$i"; done
fi
echo "load: $(uptime | sed 's/.*load average/load average/')"
echo "log: $(wc -l <"$log") lines, $(($(wc -c <"$log") / 1048576)) MB"
TZ=UTC /usr/bin/time -f '%e %U %S %M' -o "$work/time" awk 'END { print NR }' "$log" >/dev/null
read -r wall user system rss <"$work/time"
printf '%-24s %6s s wall  %5s s user  %5s s sys  %7d KB max RSS\n' "anchor: awk over the log" \
  "$wall" "$user" "$system" "$rss"
window=(--since 2025-01-01 --until 2026-01-01)
measure "whole year, json" --format json "${window[@]}" "$log"
measure "last week, json" --format json --since 2025-12-25 --until 2026-01-01 "$log"
rotated=()
for i in $(seq 0 11); do rotated+=("$work/rotated/karvo.log.$i"); done
measure "12 files newest first" --format json "${window[@]}" "${rotated[@]}"
echo "goal: the whole year under 2 s wall"
measure "year page, flapping" --format html "${window[@]}" "$log"
measure "year page, random" --format html "${window[@]}" "$random"
echo "goal: each page at most 1 MB (1048576 bytes)"

