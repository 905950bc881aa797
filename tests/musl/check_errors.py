#!/usr/bin/env python3
"""The error line of a release build's eink-clock and eink-fbsize when
/dev/fb0 is no framebuffer, against the host build's: the C libraries word
the error differently (the release's INSTALL names it). The programs run
under qemu user-mode emulation, whose -L prefix puts a plain file at
/dev/fb0; eink-fbsize, which only reads the screen's size, goes first, and
the clock runs only when it saw that file and not a real screen."""

import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

args = None
NOT_A_FRAMEBUFFER = {
    "musl": "cannot read the screen information of /dev/fb0: Not a tty",
    "glibc": "cannot read the screen information of /dev/fb0: "
             "Inappropriate ioctl for device",
}


class ErrorLines(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="check-errors-")
        self.addCleanup(shutil.rmtree, tmp)
        self.root = Path(tmp)
        (self.root / "dev").mkdir()
        (self.root / "dev" / "fb0").write_bytes(b"")

    def run_program(self, emulator, program):
        # A clock that found a screen would draw until killed.
        r = subprocess.run([*emulator, "-L", str(self.root), program],
                           capture_output=True, text=True, timeout=60,
                           check=False)
        return r.returncode, r.stderr

    def expect(self, emulator, build_dir, libc):
        status, err = self.run_program(emulator, f"{build_dir}/eink-fbsize")
        self.assertEqual((status, err),
                         (1, f"eink-fbsize: {NOT_A_FRAMEBUFFER[libc]}\n"))
        status, err = self.run_program(emulator, f"{build_dir}/eink-clock")
        self.assertEqual((status, err),
                         (1, f"eink-clock: {NOT_A_FRAMEBUFFER[libc]}\n"))

    def test_this_build(self):
        self.expect(args.emulator, args.build, "musl")

    def test_host_build(self):
        self.expect(args.host_emulator, args.host, "glibc")


def main():
    global args
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("host", help="the host build's folder")
    ap.add_argument("build", help="the folder of the build to check")
    ap.add_argument("emulator", nargs="+",
                    help="the build's emulator (qemu user-mode)")
    args, rest = ap.parse_known_args()
    for d in (args.host, args.build):
        for name in ("eink-clock", "eink-fbsize"):
            if not os.access(f"{d}/{name}", os.X_OK):
                sys.exit(f"check_errors: {d}/{name}: missing: build it "
                         f"(cmake --build {d} --target {name})")
    qemu = shutil.which(f"qemu-{platform.machine()}")
    if not qemu:
        sys.exit(f"check_errors: no qemu-{platform.machine()} (install "
                 "qemu-user)")
    args.host_emulator = [qemu]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
