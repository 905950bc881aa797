#!/usr/bin/env python3
"""scripts/test's tiers, run at once where they do not wait on each other's
builds: each tier's output in its log, a line when it ends, a progress line
of each running tier every half minute. Run by scripts/test, which has
installed what they need; see scripts/test --help."""

import sys

import stdstreams  # first of all (it says why)

if __name__ == "__main__":
    stdstreams.open_std_streams()

import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

from tally import Tally, seconds

REPO = Path(__file__).resolve().parent.parent.parent
ME = "scripts/test"
LOGS = REPO / "build" / "test-logs"
TICK = 30
# How long a tier may take to end on an INT, then on a TERM, before it is
# killed.
GRACE = 15
# CTest keeps only the first KB of a passed test's output in its report, and
# the tally reads a skip of some of a test's cases from its end; kept whole
# up to a MB, beyond that its start and end.
CTEST_OUTPUT = ["--test-output-size-passed", str(1 << 20),
                "--test-output-truncation", "middle"]


class Stopped(Exception):
    """The run was interrupted: no step starts any more."""


class Runner:
    """The commands of every tier, each in a session of its own so that a
    Ctrl-C reaches this runner alone, and it ends them all. A process group
    is signalled only while its leader is an unreaped child of ours, so
    that its number cannot be another's."""

    def __init__(self, verbose):
        self.verbose = verbose
        self.lock = threading.Lock()
        self.running = {}  # Popen: its tier
        self.stopping = False

    def run(self, tier, cmd, env=None):
        """Runs cmd with its output in the tier's log; its status."""
        with open(tier.log, "ab") as log, self.lock:
            if self.stopping:
                raise Stopped
            log.write(f"$ {' '.join(cmd)}\n".encode())
            log.flush()
            p = subprocess.Popen(
                cmd, cwd=REPO, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE if self.verbose else log,
                stderr=subprocess.STDOUT, start_new_session=True,
                env=dict(os.environ, **(env or {})))
            self.running[p] = tier
        if self.verbose:
            with open(tier.log, "ab") as log:
                for raw in p.stdout:
                    log.write(raw)
                    log.flush()
                    print(f"{tier.name}| {raw.decode(errors='replace')}",
                          end="", flush=True)
        # Ended, but not reaped: only here, under the lock.
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
        with self.lock:
            p.wait()
            del self.running[p]
        if self.stopping:
            raise Stopped
        return p.returncode

    def stop(self):
        """Ends every running command and what it started in its group:
        first an INT, as a Ctrl-C in a terminal sends to the whole group,
        which the tests take to end what they started in sessions of their
        own; then a TERM, and a KILL, each after the grace time."""
        with self.lock:
            self.stopping = True
        for sig, wait in ((signal.SIGINT, GRACE), (signal.SIGTERM, 5),
                          (signal.SIGKILL, 5)):
            with self.lock:
                for p in self.running:
                    try:
                        os.killpg(p.pid, sig)
                    except OSError:
                        pass
            end = time.monotonic() + wait
            while time.monotonic() < end:
                with self.lock:
                    if not self.running:
                        return
                time.sleep(0.2)


class Tier:
    """A tier: its steps in a thread, its log, its builds for the tiers
    that wait on them."""

    def __init__(self, name, work, needs=()):
        self.name, self.work, self.needs = name, work, needs
        self.log = LOGS / f"{name}.log"
        self.built = threading.Event()
        self.built_ok = False
        self.started = self.ticked = None
        self.finished = False
        self.lines = []  # its lines for the console, when it ends


def progress(log):
    """What the log of a running tier says of its progress: CTest's count
    of the tests done, or the tier's last line."""
    try:
        text = log.read_text(errors="replace")
    except OSError:
        return "starting"
    done = re.findall(r"^ *\d+/(\d+) Test *#", text, re.M)
    if done:
        return f"{len(done)} of {done[-1]} tests done"
    lines = text.rstrip().splitlines()
    return lines[-1][:100] if lines else "starting"


class Run:
    def __init__(self, jobs, verbose, ci, busybox32, kernels):
        self.jobs = str(jobs)
        self.runner = Runner(verbose)
        self.tally = Tally(ME, ci)
        self.busybox32 = busybox32
        self.print_lock = threading.Lock()
        self.tiers = {}
        self._plan(kernels)

    def say(self, lines, err=False):
        with self.print_lock:
            for line in lines:
                print(line, file=sys.stderr if err else sys.stdout,
                      flush=True)

    def _add(self, name, work, needs=()):
        self.tiers[name] = Tier(name, work, needs)

    def _add_qemu(self, name, needs, command=None):
        """A tier in full-system qemu: its command (by default
        scripts/test-NAME) on the programs its builds made."""
        command = command or [f"scripts/test-{name}", "--build",
                              "build/default", "--built"]
        self._add(name, lambda tier: self.kernel_tier(tier, command), needs)

    def _plan(self, kernels):
        targets = os.environ["DEVICE_TARGETS"].split()
        self._add("default", self.ctest_tier)
        self._add("asan", self.ctest_tier)
        # Hours of the clock's time on the emulated device, in minutes.
        self._add("long", self.long_tier, ["default"])
        # The device builds, their unit tests under user-mode emulation.
        for t in targets:
            self._add(t, self.ctest_tier)
        # The release builds over musl: their C library against the host
        # build's, whose programs the default tier builds.
        for t in [*targets, "x86_64-linux-gnu"]:
            self._add(f"release-{t}", self.ctest_tier, ["default"])
        releases = [f"release-{t}" for t in [*targets, "x86_64-linux-gnu"]]
        arm32 = [t for t in targets if t.startswith("arm-")]
        self.skipped_kernels = not kernels
        if kernels:
            # The release programs as those tiers built them.
            self._add_qemu("kernels", ["default", *releases])
            self._add_qemu("old-kernels", ["default", *[
                f"release-{t}" for t in arm32], *arm32])
            # scripts/emulate --target with the bundles of those programs.
            self._add_qemu("emulate-target", ["default",
                                              "release-arm-linux-gnueabi",
                                              "release-aarch64-linux-gnu"],
                           ["kernels/tests/emulate_test.py", "--built"])

    def wait_builds(self, tier):
        """Waits for the builds the tier needs; False when one failed."""
        for name in tier.needs:
            other = self.tiers[name]
            other.built.wait()
            # A build cut short by an interrupt did not fail.
            if self.runner.stopping:
                raise Stopped
            if not other.built_ok:
                tier.lines = self.tally.broken(
                    tier.name, f"needs the {name} build, which failed",
                    tier.log)
                return False
        return True

    def ctest_tier(self, tier):
        preset = tier.name
        fresh = ["--fresh", "-DEINK_TESTS=ON"] \
            if preset.startswith("release-") else []
        # Configured afresh: a folder that scripts/release once made keeps
        # its compiler and its EINK_TESTS otherwise.
        if self.runner.run(tier, ["cmake", "--preset", preset, *fresh]):
            return self.broken(tier, f"configuring the {preset} build failed")
        if self.runner.run(tier, ["cmake", "--build", "--preset", preset,
                                  "-j", self.jobs]):
            return self.broken(tier, "building failed")
        tier.built_ok = True
        tier.built.set()
        if self.wait_builds(tier):
            self.ctest(tier, preset)
        return None

    def long_tier(self, tier):
        tier.built_ok = True
        tier.built.set()
        if self.wait_builds(tier):
            tier.started = tier.ticked = time.monotonic()
            self.ctest(tier, "long")

    def ctest(self, tier, preset):
        junit = LOGS / f"{tier.name}.junit.xml"
        # The 32-bit busybox past 2038 for the start and stop test.
        env = {"EINK_BUSYBOX32": self.busybox32} if self.busybox32 else {}
        status = self.runner.run(tier, ["ctest", "--preset", preset, "-j",
                                        self.jobs, *CTEST_OUTPUT,
                                        "--output-junit", str(junit)], env)
        tier.lines = self.tally.tier(tier.name, status, junit, tier.log,
                                     time.monotonic() - tier.started)

    def kernel_tier(self, tier, command):
        tier.built_ok = True
        tier.built.set()
        if not self.wait_builds(tier):
            return
        tier.started = tier.ticked = time.monotonic()
        status = self.runner.run(tier, command)
        tier.lines = self.tally.tier(tier.name, status, tier.log, tier.log,
                                     time.monotonic() - tier.started)

    def broken(self, tier, what):
        tier.built.set()
        tier.lines = self.tally.broken(tier.name, what, tier.log,
                                       time.monotonic() - tier.started)
        return None

    def _thread(self, tier):
        if tier.work == self.ctest_tier:
            tier.started = tier.ticked = time.monotonic()
        try:
            tier.work(tier)
        except Stopped:
            return
        except Exception as e:  # pylint: disable=broad-except
            tier.lines = self.tally.broken(tier.name, f"{ME}: {e!r}",
                                           tier.log)
        finally:
            tier.built.set()
        tier.finished = True
        self.say(tier.lines, err=tier.name in self.tally.failures)

    def main(self):
        began = time.monotonic()
        threads = [threading.Thread(target=self._thread, args=(t,),
                                    daemon=True)
                   for t in self.tiers.values()]
        if self.skipped_kernels:
            self.say(self.tally.skip("kernels, old-kernels, emulate-target",
                                     os.environ.get("KERNELS_MISSING", ""),
                                     3))
        try:
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                time.sleep(1)
                now = time.monotonic()
                for tier in self.tiers.values():
                    if tier.started and not tier.finished and \
                            now - tier.ticked >= TICK:
                        tier.ticked = now
                        self.say([f"   {tier.name}: "
                                  f"{seconds(now - tier.started)}, "
                                  f"{progress(tier.log)}"])
        except KeyboardInterrupt:
            # Once: what runs is being ended, in a bounded time.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, signal.SIG_IGN)
            self.runner.stop()
            for t in threads:
                t.join(5)
            cut = [n for n, t in self.tiers.items() if not t.finished]
            self.say([self.tally.closing(time.monotonic() - began, LOGS,
                                         cut)], err=True)
            return 130
        line = self.tally.closing(time.monotonic() - began, LOGS)
        self.say([line], err=bool(self.tally.status()))
        return self.tally.status()


def interrupted(signum, _frame):
    raise KeyboardInterrupt


USAGE = """\
usage: scripts/lib/tiers.py JOBS VERBOSE CI BUSYBOX32 KERNELS
Runs scripts/test's tiers, once scripts/test has installed what they need:
JOBS jobs for each build and each ctest, VERBOSE 1 to print every tier's
output, CI 1 to fail a tier that skips a test, BUSYBOX32 the 32-bit busybox
for the start and stop test (or empty), KERNELS 1 to run the kernel tiers.
Run scripts/test instead.
"""


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(USAGE, end="")
        return 0
    if len(sys.argv) != 6 or not sys.argv[1].isdigit() or \
            any(a.startswith("-") for a in sys.argv[1:]):
        print(f"tiers: wants JOBS VERBOSE CI BUSYBOX32 KERNELS, not "
              f"'{' '.join(sys.argv[1:])}' (see --help)", file=sys.stderr)
        return 2
    jobs, verbose, ci, busybox32, kernels = sys.argv[1:6]
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    run = Run(int(jobs), verbose == "1", ci == "1", busybox32,
              kernels == "1")
    return run.main()


if __name__ == "__main__":
    sys.exit(main())
