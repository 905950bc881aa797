#!/usr/bin/env python3
"""The tables of the programs' sizes in README.md and docs/device.md, held
to the release build of one target: each page's row for the target gives
the byte counts of that build's eink-clock, eink-fbsize and eink-keeper.
Usage: sizes_test.py TARGET BUILD_DIR"""

import os
import re
import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
PAGES = ("README.md", "docs/device.md")
PROGRAMS = ("eink-clock", "eink-fbsize", "eink-keeper")
TARGET, BUILD = (sys.argv.pop(1), Path(sys.argv.pop(1))) \
    if len(sys.argv) > 2 else (None, None)


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def sizes(text, target):
    """{program: bytes} from the row of target in the table whose header
    names the programs; None when there is no such row."""
    header = None
    for line in text.splitlines():
        if not line.startswith("|"):
            header = None
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        if row and row[0] == f"`{target}`":
            found = {}
            for program in PROGRAMS:
                column = header.index(f"`{program}`")
                m = re.fullmatch(r"([0-9,]+) bytes", row[column])
                found[program] = int(m.group(1).replace(",", "")) if m \
                    else row[column]
            return found
    return None


class Sizes(unittest.TestCase):

    def test_the_pages_give_this_builds_sizes(self):
        built = {p: os.path.getsize(BUILD / p) for p in PROGRAMS}
        for page in PAGES:
            with self.subTest(page):
                given = sizes((REPO / page).read_text(), TARGET)
                self.assertIsNotNone(given, f"{page} has no row for {TARGET}")
                self.assertEqual(
                    given, built, f"{page}'s sizes for {TARGET} are not "
                    f"those of the release build {BUILD}: put its figures "
                    "in the table")

    def test_the_reading(self):
        text = ("| Target | `eink-clock` | `eink-fbsize` | `eink-keeper` |\n"
                "|---|--:|--:|--:|\n"
                "| `a` | 1,024 bytes | 7 bytes | 32,768 bytes |\n")
        self.assertEqual(sizes(text, "a"), {"eink-clock": 1024,
                                            "eink-fbsize": 7,
                                            "eink-keeper": 32768})
        self.assertIsNone(sizes(text, "b"))


if __name__ == "__main__":
    if TARGET is None:
        sys.exit(__doc__.splitlines()[-1])
    unittest.main()
