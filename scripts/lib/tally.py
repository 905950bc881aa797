#!/usr/bin/env python3
"""The tally of scripts/test's tiers: each tier's line from its status and
its report (CTest's JUnit report, or the count line of a qemu tier's log),
and the closing line and status of the run. See USAGE."""

import sys

import stdstreams  # first of all (it says why)

if __name__ == "__main__":
    stdstreams.open_std_streams()

import re
import threading
import xml.etree.ElementTree as ET

COMMAND = "scripts/lib/tally.py"
USAGE = f"""\
usage: {COMMAND} [--ci] TIER STATUS REPORT [TIER STATUS REPORT...]
Prints the line of each tier, from the status its command ended with and
its report: CTest's JUnit report (a .xml file), or else the tier's log,
whose count line reads "NAME: N passed, M failed". Then the closing line;
exits 1 when any tier failed. A tier fails when a test failed, when its
status is not 0 (even with no failed test), or when its report is missing,
empty or unreadable. A failed test is shown with the last lines of its
output, named as CTest's output names it (a time-out, a crash): a report
TIER.junit.xml is read with CTest's output in TIER.log beside it, where
scripts/test leaves both. With --ci a skipped test fails its tier too: CI
has everything installed, so nothing may skip there.
"""

# CTest's reasons for a test that was meant to be skipped; any other test
# not run (its program missing, a fixture failed) failed.
SKIPS = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION_MATCHED", "Disabled")
# A test that passed but says it skipped some of its cases: unittest's
# closing line, or a line of the project's own scripts.
SKIPPED_IN_PART = re.compile(r"^(OK|FAILED) \(.*skipped=\d+\)$|^skipped: ", re.M)
COUNT_LINE = re.compile(r"^[a-z-]+: (\d+) passed, (\d+) failed$")
# The lines of a failed test's output shown, from its end.
SHOWN = 40
# CTest's line for a test that ended, as its output says it:
# "  3/9 Test  #3: NAME .....***Timeout 300.02 sec". The JUnit report says
# only "fail" for a time-out, a crash or a failure alike.
RESULT_LINE = re.compile(r"^ *\d+/\d+ Test +#\d+: (\S+) \.*[ *]*(\S.*?) +"
                         r"([\d.]+) sec$", re.M)


class Unreadable(Exception):
    """A report that says nothing of the tier's tests."""


def seconds(n):
    """'1m05s' or '42s'."""
    n = int(n)
    return f"{n // 60}m{n % 60:02d}s" if n >= 60 else f"{n}s"


class Counts:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0
        self.failing = []  # lines that say what failed
        self.skips = []  # the names of the skipped tests


def ctest_results(log):
    """{test: why it failed} from CTest's output in log: "timed out after
    N s", a crash's name; the last line of each test counts."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except (OSError, TypeError):
        return {}
    results = {}
    for name, what, took in RESULT_LINE.findall(text):
        if what == "Timeout":
            what = f"timed out after {round(float(took))} s"
        elif what.startswith("Exception: "):
            what = what[len("Exception: "):]
        results[name] = what
    return results


def read_junit(path, log=None):
    """The counts of CTest's JUnit report, with the end of each failed
    test's output and why it failed, as CTest's output in log says. A
    test that skipped some of its cases counts as skipped."""
    try:
        root = ET.parse(path).getroot()
    except FileNotFoundError:
        raise Unreadable(f"no report {path}") from None
    except (OSError, ET.ParseError) as e:
        raise Unreadable(f"cannot read the report {path}: {e}") from None
    cases = list(root.iter("testcase"))
    if not cases:
        raise Unreadable(f"the report {path} has no tests")
    counts = Counts()
    results = None
    for case in cases:
        name, status = case.get("name"), case.get("status")
        skipped = case.find("skipped")
        if status == "run":
            if SKIPPED_IN_PART.search(case.findtext("system-out") or ""):
                counts.skipped += 1
                counts.skips.append(f"{name} (in part)")
            else:
                counts.passed += 1
            continue
        if status in ("notrun", "disabled") and skipped is not None and \
                skipped.get("message", "").startswith(SKIPS):
            counts.skipped += 1
            counts.skips.append(name)
            continue
        counts.failed += 1
        if results is None:
            results = ctest_results(log)
        why = skipped.get("message") if skipped is not None else status
        if status == "fail" and results.get(name, "Failed") != "Failed":
            why = results[name]
        text = (case.findtext("system-out") or "").rstrip().splitlines()
        # A browser driver's native stack says nothing here.
        text = [t for t in text if not re.match(r"#\d+ 0x\w+ <unknown>", t)]
        if not text:
            counts.failing.append(f"-- {name} ({why}) (no output)")
            continue
        counts.failing.append(f"-- {name} ({why}), the last lines of its "
                              "output:")
        counts.failing += [f"   {t}" for t in text[-SHOWN:]]
    return counts


def read_count_line(path):
    """The counts of a qemu tier's log: its last count line, and the lines
    that name a failure."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Unreadable(f"cannot read {path}: {e.strerror}") from None
    found = [m for m in map(COUNT_LINE.match, lines) if m]
    if not found:
        raise Unreadable(f"{path} has no count line")
    counts = Counts()
    counts.passed, counts.failed = int(found[-1][1]), int(found[-1][2])
    counts.failing = [t for t in lines if "FAILED" in t]
    return counts


def ctest_log(report):
    """CTest's output beside a report TIER.junit.xml, as TIER.log."""
    name = str(report)
    if name.endswith(".junit.xml"):
        return name[:-len(".junit.xml")] + ".log"
    return None


def read_report(path, log=None):
    if str(path).endswith(".xml"):
        return read_junit(path, log or ctest_log(path))
    return read_count_line(path)


def tail(path, n=SHOWN):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()[-n:]
    except OSError:
        return []


class Tally:
    """The tiers' counts as they end, and the run's closing line."""

    def __init__(self, command, ci=False):
        self.command, self.ci = command, ci
        self.passed = self.failed = self.skipped = 0
        self.done = []  # "TIER N" of each tier that ended
        self.failures = []  # the tiers that failed
        self.lock = threading.Lock()  # tiers end at once

    def _count(self, name, passed, failed, skipped):
        with self.lock:
            self._add(name, passed, failed, skipped)

    def _add(self, name, passed, failed, skipped):
        self.passed += passed
        self.failed += failed
        self.skipped += skipped
        self.done.append(f"{name} {passed}")
        if failed:
            self.failures.append(name)

    def tier(self, name, status, report, log=None, took=None):
        """The lines of a tier whose command ended with status: its report
        read, a failure's detail first (from log, else the report)."""
        try:
            c = read_report(report, log)
        except Unreadable as e:
            return self.broken(name, f"{e} (status {status})", log or report,
                               took)
        log = log or report
        out, why = [], []
        if c.failed:
            why.append("failed tests")
        elif status != 0:
            # A failure the command reports but no test shows.
            c.failed = 1
            why.append(f"status {status} with no failed test")
        if self.ci and c.skipped:
            # Each skip a failure instead, so that no test counts twice.
            c.failed, c.skipped = c.failed + c.skipped, 0
            why.append("tests skipped, and in CI none may skip: " +
                       ", ".join(c.skips))
        if why:
            out.append(f"== {name}: {'; '.join(why)}, from {log}:")
            out += [f"   {t}" for t in c.failing]
        self._count(name, c.passed, c.failed, c.skipped)
        line = f"== {name}: {c.passed} passed"
        if c.failed:
            line += f", {c.failed} FAILED"
        if c.skipped:
            line += f", {c.skipped} skipped"
        if took is not None:
            line += f" ({seconds(took)})"
        return out + [line]

    def broken(self, name, what, log, took=None):
        """The lines of a tier that could not run its tests: one failure."""
        self._count(name, 0, 1, 0)
        line = f"== {name}: FAILED: {what}"
        if took is not None:
            line += f" ({seconds(took)})"
        if log is None:
            return [line]
        return [f"{line}; the last lines of {log}:"] + \
            [f"   {t}" for t in tail(log)]

    def skip(self, name, why, count=1):
        """The line of a tier that cannot run here; in CI, a failure."""
        if self.ci:
            return self.broken(name, f"skipped in CI: {why}", None)
        with self.lock:
            self.skipped += count
        return [f"== {name}: skipped: {why}"]

    def status(self):
        """The run's exit status: 1 when any tier failed."""
        return 1 if self.failures else 0

    def closing(self, took, logs, interrupted=()):
        counts = f"{self.passed} passed, {self.failed} " \
            f"{'FAILED' if self.failed else 'failed'}, {self.skipped} skipped"
        if interrupted:
            return (f"{self.command}: interrupted after {seconds(took)}: "
                    f"{counts} in the tiers done ({', '.join(self.done)}); "
                    f"interrupted: {' '.join(interrupted)}; logs in {logs}")
        if self.failures:
            return (f"{self.command}: {counts} in {seconds(took)} (failed: "
                    f"{' '.join(self.failures)}; logs in {logs})")
        return f"{self.command}: {counts} in {seconds(took)} " \
            f"({', '.join(self.done)})"


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE, end="")
        return 0
    ci = argv[:1] == ["--ci"]
    args = argv[1:] if ci else argv
    unknown = [a for a in args[::3] if a.startswith("-")]
    if unknown:
        print(f"tally: unknown option '{unknown[0]}' (see --help)",
              file=sys.stderr)
        return 2
    if not args or len(args) % 3 or \
            not all(a.lstrip("-").isdigit() for a in args[1::3]):
        print("tally: needs TIER STATUS REPORT triples, STATUS a number "
              "(see --help)", file=sys.stderr)
        return 2
    tally = Tally("tally", ci)
    for i in range(0, len(args), 3):
        for line in tally.tier(args[i], int(args[i + 1]), args[i + 2]):
            print(line)
    print(tally.closing(0, "."))
    return tally.status()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
