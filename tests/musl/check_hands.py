#!/usr/bin/env python3
"""The hands of a release build against the host build's: hand-day of both,
on every screen the bundles carry a face for, must give the same segments
for every second of the dial. On a difference it names the first second,
screen and hand that differ."""

import argparse
import concurrent.futures
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
ME = "check_hands"
HANDS = ("second", "minute", "hour")


def bundle_screens():
    """WIDTHxHEIGHT of every face of scripts/lib/bundle.sh."""
    out = subprocess.run(["sh", "-c",
                          ". scripts/lib/bundle.sh && bundle_sizes"],
                         cwd=REPO, capture_output=True, text=True, check=True)
    return out.stdout.split()


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if r.returncode != 0:
        sys.exit(f"{ME}: {' '.join(cmd)}: status {r.returncode}: "
                 f"{r.stderr.strip()}")
    return r.stdout


def first_difference(host, build, screen):
    """The first second whose segments differ, as a message."""
    want = run(host + ["--segments", screen]).splitlines()
    got = run(build + ["--segments", screen]).splitlines()
    for w, g in zip(want, got):
        if w == g:
            continue
        at, wv, gv = w.split()[0], w.split()[1:], g.split()[1:]
        for i, hand in enumerate(HANDS):
            a, b = wv[4 * i:4 * i + 4], gv[4 * i:4 * i + 4]
            if a != b:
                return (f"{screen} at {at}, {hand} hand: host "
                        f"({a[0]},{a[1]})-({a[2]},{a[3]}), this build "
                        f"({b[0]},{b[1]})-({b[2]},{b[3]})")
        return f"{screen} at {at}: host '{w}', this build '{g}'"
    return f"{screen}: the digests differ, the segments do not ({len(want)} " \
           f"against {len(got)} lines)"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("host", help="hand-day of the host build")
    ap.add_argument("build", nargs="+",
                    help="hand-day of the build to check, after its emulator")
    args = ap.parse_args()
    if not os.access(args.host, os.X_OK):
        sys.exit(f"{ME}: {args.host}: missing: build the host first "
                 "(cmake --preset default && cmake --build --preset default)")
    host, build = [args.host], args.build
    screens = bundle_screens()
    # One process a screen: under emulation a screen takes seconds.
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        want = dict(zip(screens, pool.map(lambda s: run(host + [s]), screens)))
        got = dict(zip(screens, pool.map(lambda s: run(build + [s]), screens)))
    for screen in screens:
        if want[screen] != got[screen]:
            sys.exit(f"{ME}: the hands differ from the host build's: "
                     f"{first_difference(host, build, screen)}")
    print(f"{ME}: every second of hours 0 to 12, leap seconds included, on "
          f"{len(screens)} screens: the same segments as the host build")


if __name__ == "__main__":
    main()
