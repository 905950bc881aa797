#!/usr/bin/env python3
"""What the kernel tiers start ends with them, by a handle they hold: a
child and all of its process group, on an interrupt and on a time-out, and
never a process once its child is reaped (its number may be another's by
then). Each process a case starts it watches through a pidfd."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(HERE))

import common  # noqa: E402


def ended(pidfd, timeout):
    return bool(select.select([pidfd], [], [], timeout)[0])


def pids_of(child):
    """The pids a child wrote, one a line, once it has written n of them."""
    return [int(x) for x in child.stdout.readline().split()]


class Ending(unittest.TestCase):
    def tearDown(self):
        common.end_children()
        self.assertEqual(common._children, set())

    def test_an_interrupt_ends_a_child_and_its_group(self):
        p = common.spawn(["sh", "-c", "sleep 60 & sleep 60 & echo $!; wait"],
                         stdout=subprocess.PIPE, text=True)
        fd = os.pidfd_open(pids_of(p)[0])
        try:
            common.end_children()
            self.assertTrue(ended(fd, 5), "a sleep of its group still runs")
            self.assertIsNotNone(p.returncode)
        finally:
            os.close(fd)
            p.stdout.close()

    def test_one_that_cleans_up_on_sigterm_gets_to(self):
        # As ninja does: each job in a session of its own, ended when ninja
        # is terminated, left running when it is killed.
        # The job says its pid once it is in its session.
        script = textwrap.dedent("""\
            trap 'kill $job; exit 1' TERM
            setsid sh -c 'echo $$; exec sleep 8' & job=$!
            wait""")
        p = common.spawn(["sh", "-c", script], stdout=subprocess.PIPE,
                         text=True)
        fd = os.pidfd_open(pids_of(p)[0])
        try:
            common.end_children()
            self.assertTrue(ended(fd, 2), "its job outlived it")
        finally:
            os.close(fd)
            p.stdout.close()

    def test_a_reaped_child_is_never_signalled(self):
        p = common.spawn(["true"])
        p.wait()
        sent = []
        real_killpg, real_send = os.killpg, signal.pidfd_send_signal
        os.killpg = lambda *a: sent.append(("killpg", a))
        signal.pidfd_send_signal = lambda *a: sent.append(("pidfd", a))
        try:
            p.end()
            p.kill()
            common.end_children()
        finally:
            os.killpg, signal.pidfd_send_signal = real_killpg, real_send
        self.assertEqual(sent, [])

    def test_a_run_that_times_out_is_ended_with_its_group(self):
        with tempfile.TemporaryDirectory() as tmp:
            said = Path(tmp) / "pid"
            failure, fds = [], []

            def sleeper():
                try:
                    common.run(["sh", "-c", 'sleep 60 & echo $! >"$0"; wait',
                                str(said)], "the sleeper", timeout=2)
                except common.Failure as e:
                    failure.append(str(e))

            t = threading.Thread(target=sleeper)
            started = time.monotonic()
            t.start()
            while not fds and t.is_alive():
                text = said.read_text() if said.exists() else ""
                if text.endswith("\n"):
                    fds.append(os.pidfd_open(int(text)))
                time.sleep(0.01)
            t.join()
            self.assertLess(time.monotonic() - started, 2 + common.GRACE + 5)
            self.assertIn("the sleeper still ran after 2 s", failure[0])
            try:
                self.assertTrue(ended(fds[0], 2), "its sleep still runs")
            finally:
                os.close(fds[0])


class Interrupt(unittest.TestCase):
    """A tier's process with stop_on_signals: Ctrl-C, and what it started
    is gone."""

    def test_ctrl_c(self):
        script = textwrap.dedent("""\
            import subprocess, sys, time
            import common, tier
            tier.stop_on_signals("the tier")
            p = common.spawn(["sh", "-c", "sleep 60 & echo $!; wait"],
                             stdout=subprocess.PIPE, text=True)
            print(p.pid, p.stdout.readline().strip(), flush=True)
            time.sleep(60)
            """)
        tier = subprocess.Popen([sys.executable, "-c", script], cwd=HERE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ,
                                         PYTHONDONTWRITEBYTECODE="1"))
        try:
            pids = pids_of(tier)
            if len(pids) != 2:
                tier.kill()
                self.fail(f"the tier did not start: {tier.stderr.read()}")
            fds = [os.pidfd_open(pid) for pid in pids]
            tier.send_signal(signal.SIGINT)
            self.assertEqual(tier.wait(10), 128 + signal.SIGINT)
            self.assertIn("the tier: interrupted", tier.stderr.read())
            for pid, fd in zip(pids, fds):
                self.assertTrue(ended(fd, 5), f"{pid} still runs")
                os.close(fd)
        finally:
            if tier.poll() is None:
                tier.kill()
                tier.wait()
            tier.stdout.close()
            tier.stderr.close()


if __name__ == "__main__":
    unittest.main()
