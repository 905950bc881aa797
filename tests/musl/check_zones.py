#!/usr/bin/env python3
"""Local time in a release build against the host build's: zone-probe of
both, under qemu user-mode emulation, whose -L prefix gives each a private
/etc/localtime. Every way of naming the zone gives the same local times,
summer time and 2040 included; and what a running program sees when the
zone file is replaced, which differs between the two C libraries (the
release's INSTALL names it)."""

import argparse
import calendar
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ZONES = Path("/usr/share/zoneinfo")
BERLIN = "Europe/Berlin"
NEW_YORK = "America/New_York"

# Moments in UTC and their local time in Berlin: either side of both
# changes of 2024, and 2040, past the 32-bit time_t and past the zone
# file's table, where its rule string takes over.
BERLIN_TIMES = [
    ((2024, 1, 15, 12, 0, 0), "2024-01-15 13:00:00 CET 0 3600"),
    ((2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59 CET 0 3600"),
    ((2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00 CEST 1 7200"),
    ((2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59 CEST 1 7200"),
    ((2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00 CET 0 3600"),
    ((2040, 6, 1, 12, 0, 0), "2040-06-01 14:00:00 CEST 1 7200"),
    ((2040, 12, 1, 12, 0, 0), "2040-12-01 13:00:00 CET 0 3600"),
]
SUMMER = calendar.timegm((2024, 3, 31, 1, 0, 0))
SUMMER_BERLIN = "2024-03-31 03:00:00 CEST 1 7200"
SUMMER_NEW_YORK = "2024-03-30 21:00:00 EDT 1 -14400"

args = None


class Probe:
    """zone-probe running under an emulator with a private root, asked one
    moment at a time."""

    def __init__(self, program, tz, root):
        env = {k: v for k, v in os.environ.items() if k != "TZ"}
        if tz is not None:
            env["TZ"] = tz
        cmd = [*program[:-1], "-L", str(root), program[-1]]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True,
                                     env=env)

    def ask(self, t):
        self.proc.stdin.write(f"{t}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"zone-probe ended (status "
                                 f"{self.proc.wait()})")
        moment, _, local = line.rstrip("\n").partition(" ")
        assert moment == str(t), line
        return local

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(timeout=60)


class Zones(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="check-zones-")
        self.addCleanup(shutil.rmtree, tmp)
        self.root = Path(tmp) / "root"
        (self.root / "etc").mkdir(parents=True)
        self.localtime = self.root / "etc" / "localtime"
        self.zone_file = Path(tmp) / "zone"
        self.builds = {"this build": args.build, "host build": args.host}

    def set_zone(self, path, name):
        """Replaces path by a copy of the zone, as a zone tool would: a new
        file moved over the old."""
        shutil.copyfile(ZONES / name, f"{path}.new")
        os.replace(f"{path}.new", path)

    def probe(self, program, tz):
        p = Probe(program, tz, self.root)
        self.addCleanup(p.close)
        return p

    def test_every_way_of_naming_the_zone(self):
        self.set_zone(self.localtime, BERLIN)
        self.set_zone(self.zone_file, BERLIN)
        for tz in (None, f":{self.zone_file}", BERLIN,
                   "CET-1CEST,M3.5.0,M10.5.0/3"):
            for build, program in self.builds.items():
                p = self.probe(program, tz)
                for utc, want in BERLIN_TIMES:
                    with self.subTest(build=build, TZ=tz, utc=utc):
                        self.assertEqual(p.ask(calendar.timegm(utc)), want)

    def test_tzdir(self):
        # A zone named from a folder of its own, as TZDIR names it to
        # glibc; musl looks in the standard folders only, and falls back to
        # UTC.
        zones = self.root.parent / "zones"
        (zones / "Own").mkdir(parents=True)
        self.set_zone(zones / "Own" / "Zone", BERLIN)
        os.environ["TZDIR"] = str(zones)
        self.addCleanup(os.environ.pop, "TZDIR")
        for build, want in (("this build", "2024-03-31 01:00:00 UTC 0 0"),
                            ("host build", SUMMER_BERLIN)):
            with self.subTest(build=build):
                self.assertEqual(self.probe(self.builds[build], "Own/Zone")
                                 .ask(SUMMER), want)

    def test_a_replaced_zone_file(self):
        # What a running clock shows after the zone changed, and a clock
        # started after it.
        cases = [
            # build, TZ, the file TZ names, the running program follows
            ("this build", None, self.localtime, False),
            ("this build", f":{self.zone_file}", self.zone_file, False),
            # glibc follows /etc/localtime: the replaced file is seen
            # through the emulator's prefix.
            ("host build", None, self.localtime, True),
        ]
        for build, tz, path, follows in cases:
            with self.subTest(build=build, TZ=tz):
                self.set_zone(path, BERLIN)
                p = self.probe(self.builds[build], tz)
                self.assertEqual(p.ask(SUMMER), SUMMER_BERLIN)
                self.set_zone(path, NEW_YORK)
                self.assertEqual(p.ask(SUMMER), SUMMER_NEW_YORK if follows
                                 else SUMMER_BERLIN)
                self.assertEqual(self.probe(self.builds[build], tz)
                                 .ask(SUMMER), SUMMER_NEW_YORK)


def main():
    global args
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("host", help="zone-probe of the host build")
    ap.add_argument("build", nargs="+",
                    help="zone-probe of the build to check, after its "
                    "emulator (qemu user-mode)")
    args, rest = ap.parse_known_args()
    if not os.access(args.host, os.X_OK):
        sys.exit(f"check_zones: {args.host}: missing: build the host first "
                 "(cmake --preset default && cmake --build --preset default)")
    if len(args.build) < 2:
        sys.exit("check_zones: the build's program needs its emulator")
    for name in (BERLIN, NEW_YORK):
        if not (ZONES / name).is_file():
            sys.exit(f"check_zones: no {ZONES / name} (install tzdata)")
    # The host's program runs under the emulator too, for the prefix.
    qemu = shutil.which(f"qemu-{platform.machine()}")
    if not qemu:
        sys.exit(f"check_zones: no qemu-{platform.machine()} (install "
                 "qemu-user)")
    args.host = [qemu, args.host]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
