#!/usr/bin/env python3
"""scripts/emulate --target's own parts, without qemu: what it says as it
prepares a guest."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.dont_write_bytecode = True

import emulate  # noqa: E402
from tier import KERNELS  # noqa: E402


class GuestEipsLine(unittest.TestCase):
    """The guest's eips is built for the guest kernel's own userland: where
    that is not the bundle's target, the line says why."""

    def test_each_target(self):
        # The target, and whether the guest's own userland is another's.
        cases = [("arm-linux-gnueabi", True), ("arm-linux-gnueabihf", False),
                 ("aarch64-linux-gnu", False)]
        self.assertEqual({t for t, _ in cases}, set(emulate.TARGETS))
        for target, another in cases:
            with self.subTest(target):
                kernel = KERNELS[emulate.TARGETS[target]]
                line = emulate.guest_eips_line(kernel, target)
                self.assertTrue(line.startswith(
                    "building the guest's eips (kernels/guest.cpp) for "
                    f"{kernel.cross}"), line)
                if another:
                    self.assertIn(f"Debian's {kernel.arch}", line)
                    self.assertIn(f"the bundle's {target} programs run on "
                                  "it as they ship", line)
                else:
                    self.assertNotIn(":", line)


if __name__ == "__main__":
    unittest.main()
