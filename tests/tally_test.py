#!/usr/bin/env python3
"""scripts/test's tally (scripts/lib/tally.py), fed made-up tier results:
which tiers fail, what the lines count, and the exit status."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TALLY = REPO / "scripts" / "lib" / "tally.py"


def case(name, status, body=""):
    return (f'<testcase name="{name}" classname="{name}" time="1" '
            f'status="{status}">{body}<system-out>output of {name}\n'
            f'the last line of {name}</system-out></testcase>')


PASSED = case("a.passes", "run")
FAILED = case("a.fails", "fail", '<failure message=""/>')
SKIPPED = case("a.skips", "notrun", '<skipped message="SKIP_RETURN_CODE=77"/>')
SKIPPED_RE = case("a.skips_re", "notrun",
                  '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>')
PART = ('<testcase name="a.part" classname="a.part" time="1" status="run">'
        '<system-out>test_one ... ok\ntest_two ... skipped \'no tmpfs\'\n'
        'OK (skipped=1)\n</system-out></testcase>')
PART_SH = ('<testcase name="a.part_sh" classname="a.part_sh" time="1" '
           'status="run"><system-out>ok: under sh\nskipped: busybox32: none'
           '\n</system-out></testcase>')
HUNG = case("a.hangs", "fail", '<failure message=""/>')
SILENT = ('<testcase name="a.silent" classname="a.silent" time="300" '
          'status="fail"><failure message=""/><system-out></system-out>'
          '</testcase>')
CRASHED = case("a.crashes", "fail", '<failure message=""/>')
# CTest's own output, which names what the report only calls "fail".
CTEST_OUT = """Test project /x/build/default
    Start 1: a.hangs
1/5 Test #1: a.hangs ..........................***Timeout 300.04 sec
2/5 Test #2: a.passes .........................   Passed    0.01 sec
3/5 Test #3: a.silent .........................***Timeout  10.02 sec
4/5 Test #4: a.crashes ........................***Exception: SegFault  0.20 sec
5/5 Test #5: a.fails ..........................***Failed    0.01 sec
"""
NOT_FOUND = case("a.missing", "notrun",
                 '<skipped message="Unable to find executable"/>')


def junit(*cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" '
            f'tests="{len(cases)}">{"".join(cases)}</testsuite>')


# Each tier: (name, status, report file name, its text or None for none,
# and CTest's output beside it, if any).
# Then whether the run fails, and lines its output must hold.
CASES = {
    "every tier passed": (
        [("one", 0, "one.xml", junit(PASSED, PASSED)),
         ("two", 0, "two.xml", junit(PASSED))], False,
        ["== one: 2 passed", "== two: 1 passed",
         "tally: 3 passed, 0 failed, 0 skipped in 0s (one 2, two 1)"]),
    "a failed test": (
        [("one", 8, "one.xml", junit(PASSED, FAILED))], True,
        ["== one: 1 passed, 1 FAILED", "-- a.fails (fail)",
         "   the last line of a.fails", "1 FAILED", "failed: one"]),
    "a status with no failed test": (
        [("one", 2, "one.xml", junit(PASSED, PASSED))], True,
        ["status 2 with no failed test", "== one: 2 passed, 1 FAILED",
         "failed: one"]),
    "a failure among tiers that passed": (
        [("one", 0, "one.xml", junit(PASSED)),
         ("two", 1, "two.xml", junit(FAILED)),
         ("three", 0, "three.xml", junit(PASSED))], True,
        ["== one: 1 passed", "== two: 0 passed, 1 FAILED",
         "== three: 1 passed", "2 passed, 1 FAILED", "failed: two"]),
    "a missing report": (
        [("one", 0, "one.xml", None)], True,
        ["== one: FAILED: no report", "(status 0)", "failed: one"]),
    "an empty report": (
        [("one", 0, "one.xml", "")], True,
        ["== one: FAILED: cannot read the report", "failed: one"]),
    "a report of no tests": (
        [("one", 0, "one.xml", junit())], True,
        ["== one: FAILED: the report", "has no tests"]),
    "skips counted": (
        [("one", 0, "one.xml", junit(PASSED, SKIPPED, SKIPPED_RE))], False,
        ["== one: 1 passed, 2 skipped", "1 passed, 0 failed, 2 skipped"]),
    "a test that skipped some of its cases": (
        [("one", 0, "one.xml", junit(PASSED, PART, PART_SH))], False,
        ["== one: 1 passed, 2 skipped"]),
    "a program not found is no skip": (
        [("one", 8, "one.xml", junit(PASSED, NOT_FOUND))], True,
        ["== one: 1 passed, 1 FAILED", "a.missing (Unable to find"]),
    "a time-out named as one, with its last lines": (
        [("one", 8, "one.junit.xml", junit(PASSED, HUNG, FAILED), CTEST_OUT)],
        True, ["-- a.hangs (timed out after 300 s), the last lines of its "
               "output:", "   the last line of a.hangs",
               "-- a.fails (fail), the last lines", "== one: 1 passed, 2 FAILED"]),
    "a time-out with no output, and a crash": (
        [("one", 8, "one.junit.xml", junit(SILENT, CRASHED), CTEST_OUT)],
        True, ["-- a.silent (timed out after 10 s) (no output)",
               "-- a.crashes (SegFault), the last lines of its output:"]),
    "a failure with no output and no CTest output beside": (
        [("one", 8, "one.junit.xml", junit(SILENT))], True,
        ["-- a.silent (fail) (no output)"]),
    "a qemu tier's count line": (
        [("kernels", 0, "kernels.log",
          "boot\nkernels: 3 passed, 0 failed\n")], False,
        ["== kernels: 3 passed", "3 passed, 0 failed, 0 skipped"]),
    "a qemu tier's failure": (
        [("kernels", 1, "kernels.log",
          "x: FAILED: frames differ\nkernels: 3 passed, 1 failed\n")], True,
        ["x: FAILED: frames differ", "== kernels: 3 passed, 1 FAILED"]),
    "a qemu tier with no count line": (
        [("kernels", 1, "kernels.log", "Traceback\n")], True,
        ["== kernels: FAILED:", "has no count line", "   Traceback"]),
}


def tally(tiers, ci=False):
    with tempfile.TemporaryDirectory() as tmp:
        args = ["--ci"] if ci else []
        for name, status, report, text, *beside in tiers:
            path = Path(tmp) / report
            if text is not None:
                path.write_text(text)
            if beside:
                (Path(tmp) / report.replace(".junit.xml", ".log")).write_text(
                    beside[0])
            args += [name, str(status), str(path)]
        p = subprocess.run([sys.executable, str(TALLY), *args],
                           capture_output=True, text=True, timeout=60,
                           check=False)
    return p.returncode, p.stdout + p.stderr


class Tally(unittest.TestCase):
    def test_cases(self):
        for what, (tiers, fails, lines) in CASES.items():
            with self.subTest(what):
                status, out = tally(tiers)
                self.assertEqual(status, 1 if fails else 0, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_a_skip_fails_in_ci(self):
        for what, skip, name in (("whole", SKIPPED, "a.skips"),
                                 ("in part", PART, "a.part (in part)")):
            with self.subTest(what):
                status, out = tally([("one", 0, "one.xml",
                                      junit(PASSED, skip))], ci=True)
                self.assertEqual(status, 1, out)
                self.assertIn(f"in CI none may skip: {name}", out)
                self.assertIn("failed: one", out)
                # Each test counted once: the skip as a failure alone.
                self.assertIn("== one: 1 passed, 1 FAILED\n", out)
                self.assertIn("tally: 1 passed, 1 FAILED, 0 skipped", out)

    def test_a_usage_error(self):
        status, out = tally([("one", "x", "one.xml", None)])
        self.assertEqual(status, 2, out)
        self.assertEqual(len(out.strip().splitlines()), 1, out)


if __name__ == "__main__":
    unittest.main()
