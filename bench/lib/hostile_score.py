#!/usr/bin/env python3
"""Scores one scenario of bench/hostile.sh.

  hostile_score.py WORK SCENARIO LOSS RETRIES_LABEL...

WORK holds: outages (address start_ms end_ms), span (start_ms end_ms of the
watch), hosts (how many), and per monitor either NAME.events (a karvo log,
each line stamped with the Unix milliseconds at which it was written) or
fping.out (fping -l -D output, judged by its "3 timeouts in a row" rule).
Prints one line per monitor: false DISappear per host-hour, the theory for
the loss, mean and worst detection delay of the outages, mean recovery delay,
and outages missed.
"""
import re
import sys
from pathlib import Path

KARVO_LINE = re.compile(r"^(\d+) host +(\S+) +(DISappear|appear) on ")
FPING_LINE = re.compile(r"^\[(\d+)\.(\d+)\] (\S+) +: \[\d+\], (timed out|\d+ bytes)")
TIMEOUTS_IN_A_ROW = 3
GRACE_MS = 10000  # a detection may come this long after an outage ended
EDGE_MS = 5000  # outages this close to the watch's ends are not scored


def karvo_events(path):
    events = []
    for line in path.read_text(errors="replace").splitlines():
        m = KARVO_LINE.match(line)
        if m:
            events.append((int(m[1]), m[2], "gone" if m[3] == "DISappear" else "up"))
    return events


def fping_events(path):
    """The lines a monitor with fping's rule would write: gone at the third
    timeout in a row, back at the next reply."""
    events, row, state = [], {}, {}
    for line in path.read_text(errors="replace").splitlines():
        m = FPING_LINE.match(line)
        if not m:
            continue
        ms = int(m[1]) * 1000 + int(m[2].ljust(3, "0")[:3])
        host = m[3]
        if m[4] == "timed out":
            row[host] = row.get(host, 0) + 1
            if row[host] >= TIMEOUTS_IN_A_ROW and state.get(host) != "gone":
                state[host] = "gone"
                events.append((ms, host, "gone"))
        else:
            row[host] = 0
            if state.get(host) != "up":
                state[host] = "up"
                events.append((ms, host, "up"))
    return events


def score(events, outages, span, hosts):
    start, end = span
    scored = [o for o in outages if o[1] >= start + EDGE_MS and o[2] <= end - GRACE_MS]
    detected, false_alarms = {}, 0
    events = [e for e in events if start <= e[0] <= end]
    for ms, host, kind in sorted(events):
        if kind != "gone":
            continue
        window = [o for o in outages if o[0] == host and o[1] <= ms <= o[2] + GRACE_MS]
        if not window:
            false_alarms += 1
        elif window[0] not in detected:
            detected[window[0]] = ms - window[0][1]
    recoveries = []
    for o in scored:
        if o in detected:
            back = [ms for ms, host, kind in events if host == o[0] and kind == "up" and ms >= o[2]]
            if back:
                recoveries.append(min(back) - o[2])
    delays = [detected[o] for o in scored if o in detected]
    down_ms = sum(max(0, min(o[2], end) - max(o[1], start)) for o in outages)
    host_hours = (hosts * (end - start) - down_ms) / 3.6e6
    return {
        "false": false_alarms,
        "per_hour": false_alarms / host_hours if host_hours > 0 else float("nan"),
        "host_hours": host_hours,
        "delay": sum(delays) / len(delays) / 1000 if delays else float("nan"),
        "worst": max(delays) / 1000 if delays else float("nan"),
        "recovery": sum(recoveries) / len(recoveries) / 1000 if recoveries else float("nan"),
        "missed": len(scored) - len(delays),
        "outages": len(scored),
    }


def main():
    work, scenario, loss = Path(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    monitors = sys.argv[4:]
    outages = []
    for line in (work / "outages").read_text().splitlines():
        address, begin, finish = line.split()
        outages.append((address, int(begin), int(finish)))
    span = tuple(int(x) for x in (work / "span").read_text().split())
    hosts = int((work / "hosts").read_text())
    for monitor in monitors:
        name, rounds = monitor.split(":")
        if name == "fping":
            events = fping_events(work / "fping.out")
        else:
            events = karvo_events(work / f"{name}.events")
        s = score(events, outages, span, hosts)
        # A round is lost when its request and each of its retries is.
        p = loss ** int(rounds)
        theory = 3600 * (1 - p) * p**3
        print(f"{scenario:<10} {name:<12} {s['per_hour']:9.2f} {theory:9.2f} {s['false']:6d} "
              f"{s['delay']:8.2f} {s['worst']:7.2f} {s['recovery']:8.2f} "
              f"{s['missed']:3d}/{s['outages']:<3d} {s['host_hours']:6.2f}")


if __name__ == "__main__":
    main()
