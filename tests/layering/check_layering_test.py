#!/usr/bin/env python3
"""The layering check flags exactly the fixture lines marked as breaches."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
script = here.parent.parent / "scripts" / "check-layering"
fixture = here / "fixture"

expected = set()
for path in sorted(fixture.rglob("*.cpp")):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if "// breach" in line:
            expected.add(f"{path.relative_to(fixture).as_posix()}:{number}")

run = subprocess.run([sys.executable, str(script), str(fixture)], capture_output=True, text=True)
flagged = {":".join(line.split(":")[:2]) for line in run.stderr.splitlines() if ": " in line and
           not line.startswith("check-layering")}
missed = sorted(expected - flagged)
extra = sorted(flagged - expected)
ok = run.returncode == 1 and not missed and not extra
for line in missed:
    print(f"the check let a breach through at {line}")
for line in extra:
    print(f"the check flagged a line that is no breach: {line}")
if run.returncode != 1:
    print(f"the check exited {run.returncode} on a tree with breaches")
sys.exit(0 if ok else 1)
