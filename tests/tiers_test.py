#!/usr/bin/env python3
"""scripts/test's tiers (scripts/lib/tiers.py): a tier that waits on a
build cut short by an interrupt is interrupted, not failed; a test that
skipped some of its cases after much output is counted as skipped."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts" /
                       "lib"))
import tally  # noqa: E402  pylint: disable=wrong-import-position
import tiers  # noqa: E402  pylint: disable=wrong-import-position


class Interrupted(unittest.TestCase):
    def test_a_build_cut_short(self):
        os.environ["DEVICE_TARGETS"] = "arm-linux-gnueabi"
        run = tiers.Run(1, False, False, "", False)
        # The default build was ended by the interrupt: set, not made.
        run.runner.stopping = True
        run.tiers["default"].built.set()
        with self.assertRaises(tiers.Stopped):
            run.wait_builds(run.tiers["long"])
        self.assertEqual(run.tally.failures, [])
        self.assertEqual(run.tiers["long"].lines, [])


# A test that passes after some KB of output, unittest's line of the cases
# it skipped last.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(t NONE)
enable_testing()
add_test(NAME talkative COMMAND sh -c
  "seq -f 'test_%g ... ok' 500; echo 'OK (skipped=1)'")
"""


class Report(unittest.TestCase):
    def test_a_skip_after_much_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "CMakeLists.txt").write_text(PROJECT)
            build = Path(tmp) / "build"
            for cmd in (["cmake", "-S", tmp, "-B", str(build), "-G",
                         "Ninja"],
                        ["ctest", "--test-dir", str(build),
                         *tiers.CTEST_OUTPUT, "--output-junit",
                         str(build / "junit.xml")]):
                p = subprocess.run(cmd, capture_output=True, text=True,
                                   timeout=60, check=False)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            counts = tally.read_junit(build / "junit.xml")
        self.assertEqual((counts.passed, counts.skipped), (0, 1),
                         counts.skips)


if __name__ == "__main__":
    unittest.main()
