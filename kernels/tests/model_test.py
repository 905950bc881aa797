#!/usr/bin/env python3
"""The old kernels' model (kernels/old-kernels.tsv): what it refuses to
read, and the pages and scripts that name its kernels held to it."""

import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import model  # noqa: E402

REPO = Path(__file__).resolve().parent.parent.parent
GOOD = ("kernel\t2.6.22\t351\nkernel\t3.2\t377\nkernel\t6.1\t450\tprobe\n"
        "flag\t2.6.23\topen\t1\tbits\t0x80000\tO_CLOEXEC\tignored\n")
# A version as the pages write one, and a list of them.
VERSION = r"\d+\.\d+(?:\.\d+)?"
LIST = re.compile(rf"Linux ((?:{VERSION}, )+{VERSION},? and {VERSION})")
RANGE = re.compile(rf"Linux ({VERSION}) to ({VERSION})")
OLDEST = re.compile(rf"Linux ({VERSION}) \(simulated\)")
# Where the kernels are named, and how often each way at least.
PAGES = {
    "README.md": (1, 1, 2),
    "docs/device.md": (1, 0, 2),
    "docs/kernels.md": (1, 0, 0),
    "device/INSTALL": (1, 0, 0),
    "scripts/test": (0, 2, 0),
    "scripts/test-old-kernels": (0, 1, 0),
}


class Reading(unittest.TestCase):
    def test_the_table_reads(self):
        m = model.load()
        self.assertTrue(m.kernels)
        self.assertFalse(any(k.probe_only for k in m.kernels))

    def test_faults_are_refused_with_their_line(self):
        for text, words in [
                (GOOD.replace("351", "x"), ":1:"),
                (GOOD.replace("3.2\t377", "3.2\t300"), "oldest first"),
                (GOOD.replace("2.6.22", "3.3"), "oldest first"),
                (GOOD + "flag\t7.0\tclock\t0\teq\t99\tX\tEINVAL\n",
                 "X (7.0) lies outside"),
                (GOOD + "flag\t2.6.10\tclock\t0\teq\t99\tX\tEINVAL\n",
                 "X (2.6.10) lies outside"),
                (GOOD + "flag\t2.6.27\tsocket\t1\tbits\t0x800\tX\tignored\n",
                 "only O_CLOEXEC"),
                (GOOD + "flag\t2.6.27\tsocket\t1\tbits\t0x800\tX\tEWHAT\n",
                 "BEFORE is one of"),
                (GOOD + "flag\t2.6.27\tsocket\t1\tsome\t0x800\tX\tEINVAL\n",
                 "MATCH is eq or bits"),
                (GOOD + "flag\t2.6.27\tsocket\t1\tbits\t0x800\n",
                 ":5: not a kernel or flag line"),
                (GOOD.replace("\tprobe", "\tprobes"), "'probe' or nothing"),
        ]:
            with self.subTest(words):
                with self.assertRaises(model.ModelError) as e:
                    model.parse(text, "t.tsv")
                self.assertIn(words, str(e.exception))
                self.assertTrue(str(e.exception).startswith("t.tsv"))

    def test_the_header_has_every_kernel_and_flag(self):
        m = model.load()
        h = model.header(m)
        for k in m.all_kernels:
            self.assertIn(f'{{"{k.version}", {model.version_code(k.version):#x}'
                          f', {k.last_nr}, ', h)
        for f in m.flags:
            self.assertIn(f'{{"{f.name}", "{f.since}", ', h)
        self.assertEqual(model.version_code("2.6.22"), 0x020616)
        self.assertEqual(model.version_code("3.10"), 0x030a00)


class Pages(unittest.TestCase):
    """Every list, range and oldest kernel the pages give is the model's,
    and each page gives those it should."""

    def test_pages(self):
        m = model.load()
        for page, (lists, ranges, oldest) in PAGES.items():
            text = " ".join((REPO / page).read_text().split())
            with self.subTest(page):
                found = [x for x in LIST.findall(text)
                         if not x.startswith("6.")]
                self.assertGreaterEqual(len(found), lists)
                for x in found:
                    self.assertEqual(x, m.versions())
                found = [x for x in RANGE.findall(text)
                         if not x[0].startswith("6.")]
                self.assertGreaterEqual(len(found), ranges)
                for x in found:
                    self.assertEqual(x, (m.oldest(), m.newest()))
                found = OLDEST.findall(text)
                self.assertGreaterEqual(len(found), oldest)
                for x in found:
                    self.assertEqual(x, m.oldest())

    def test_the_tiers_page_gives_each_cutoff_and_flag(self):
        m = model.load()
        text = " ".join((REPO / "docs" / "kernels.md").read_text().split())
        for k in m.kernels:
            with self.subTest(k.version):
                self.assertRegex(text, rf"{re.escape(k.version)} (ends )?"
                                 rf"at {k.last_nr}\b")
        for f in m.flags:
            with self.subTest(f.name):
                # "`CLOCK_REALTIME_COARSE` and `_MONOTONIC_COARSE`" names
                # two.
                short = "_" + f.name.split("_", 1)[1]
                self.assertTrue(f"`{f.name}`" in text or f"`{short}`" in text)

    def test_the_bundles_install_names_them(self):
        out = subprocess.run(
            ["sh", "-c", '. scripts/lib/bundle.sh && me=test && '
             'bundle_kernels arm-linux-gnueabi'], cwd=REPO,
            capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, f"Linux {model.load().versions()} (simulated "
                         "on Debian's Linux 6.1) and Debian's Linux 6.1\n")


if __name__ == "__main__":
    unittest.main()
