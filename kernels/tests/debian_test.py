#!/usr/bin/env python3
"""The kernel cache's own housekeeping (kernels/debian.py), without apt."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import debian  # noqa: E402


class PutInPlace(unittest.TestCase):
    """A kernel made anew replaces the one of an older cache, which still
    holds its files, as well as taking an empty place."""

    def test_over_an_older_cache_and_into_none(self):
        for older in ({"release": "old\n", "modules/order": "virtio\n"},
                      None):
            with self.subTest(older=older), \
                    tempfile.TemporaryDirectory() as tmp:
                base = Path(tmp, "linux-6.1.0-1-armmp_6.1.1-1")
                if older is not None:
                    for name, text in older.items():
                        (base / name).parent.mkdir(parents=True,
                                                   exist_ok=True)
                        (base / name).write_text(text)
                made = Path(tmp, ".armmp-x")
                (made / "modules").mkdir(parents=True)
                (made / "release").write_text("new\n")
                (made / "modules" / "order").write_text("virtio vfat\n")
                debian.put_in_place(made, base)
                self.assertFalse(made.exists())
                self.assertEqual((base / "release").read_text(), "new\n")
                self.assertEqual((base / "modules" / "order").read_text(),
                                 "virtio vfat\n")


if __name__ == "__main__":
    unittest.main()
