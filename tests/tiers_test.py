#!/usr/bin/env python3
"""scripts/test's tiers (scripts/lib/tiers.py) as an interrupt finds them:
a tier that waits on a build cut short is interrupted, not failed."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts" /
                       "lib"))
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


if __name__ == "__main__":
    unittest.main()
