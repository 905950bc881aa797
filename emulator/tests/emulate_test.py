"""scripts/emulate as a user runs it: what it does to the output folder,
which values it refuses, why it stops, where paths are taken from, how much
disk it keeps, and the face at every common screen size. Run one class
with: python3 emulate_test.py CLASS (CTest sets the paths; see emu.py)."""

import concurrent.futures
import fcntl
import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import emu
from emu import Device, Geometry, wait_until

EMULATE = os.environ["EMU_EMULATE"]
REPO = os.path.dirname(os.path.dirname(os.path.abspath(EMULATE)))
AT = "2024-03-01 10:08:37"
USAGE_ERROR = 2  # a mistake in the command line; anything else wrong is 1


def emulate(*args, cwd=None, timeout=120):
    """Runs scripts/emulate on the test build; the result has .seconds."""
    start = time.monotonic()
    result = emu.run_command([EMULATE, "--build", emu.BUILD, *args], timeout,
                             cwd=cwd)
    result.seconds = time.monotonic() - start
    return result


def start_emulate(*args, cwd=None):
    return subprocess.Popen([*emu.TIED, EMULATE, "--build", emu.BUILD, *args],
                            cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)


def interrupt(proc):
    """Ctrl-C, as the terminal sends it; returns (status, stderr)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    return proc.returncode, stderr


def unlocked(folder):
    """True when no process of a run (script, clock, eips) holds the
    folder's lock any more."""
    fd = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def clock_of(test, run, out):
    """A pidfd of the clock of a run that the test started (a Popen not yet
    waited for), from OUT/clock.pid; a clean-up of the test kills the
    clock should the test leave it running."""
    with open(os.path.join(out, "clock.pid")) as f:
        pid = int(f.read())
    clock = emu.child_of(run, pid, "eink-clock")
    test.assertIsNotNone(clock, f"pid {pid} is not the run's eink-clock")
    test.addCleanup(os.close, clock)
    test.addCleanup(emu.send, clock, signal.SIGKILL)
    return clock


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def whole_lines(path):
    """The lines of a log, each one whole JSON; fails on a torn one."""
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), data[-80:]
    return [json.loads(line) for line in data.splitlines()]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24],
                                                              "big")


def copy_build(to, shim=True):
    """The pieces of the test build that scripts/emulate uses, in folder
    `to`; with shim False a library that no loader takes."""
    for part in ("eink-clock", "emulator/libeink-emu.so",
                 "emulator/bin/eips", "face/eink-face"):
        os.makedirs(os.path.dirname(os.path.join(to, part)), exist_ok=True)
        shutil.copy2(os.path.join(emu.BUILD, part), os.path.join(to, part))
    if not shim:
        with open(os.path.join(to, "emulator", "libeink-emu.so"), "w") as f:
            f.write("not a library\n")


class Case(emu.TestCase):

    def setUp(self):
        super().setUp()
        self._tmp = tempfile.TemporaryDirectory(prefix="emulate-test-")
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)
        self.out = os.path.join(self.tmp, "out")

    def assert_refused(self, result, *words, status=1):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        for word in words:
            self.assertIn(word, lines[0])


class Folder(Case):
    """Only the emulator's own files are replaced, a folder in use or not
    the emulator's is refused."""

    def test_user_files_survive_a_new_run(self):
        first = emulate("--out", self.out, "--frames", "2", "--raw", "--",
                        "0")
        self.assertEqual(first.returncode, 0, first.stderr)
        mine = {"notes.txt": b"my notes\n", "keep-this.png": b"mine",
                "frame-1.png.bak": b"also mine"}
        # In folders of their own, files named as the emulator's are the
        # user's too; so is anything in the device but its dev/, proc/
        # and mnt/.
        for name in ("frame-00001.png", "frame-00001.raw", "latest.png",
                     "frames.log", "events.log.1", "clock.pid", ".counter",
                     ".lock", "frame-00002.png.tmp"):
            mine[f"old-run/{name}"] = b"an old run I keep"
            mine[f"old-run/deeper/{name}"] = b"further down"
        mine["device/notes.txt"] = b"about the device"
        for name, data in mine.items():
            os.makedirs(os.path.dirname(os.path.join(self.out, name)),
                        exist_ok=True)
            with open(os.path.join(self.out, name), "wb") as f:
                f.write(data)
        second = emulate("--out", self.out, "--frames", "1", "--no-face")
        self.assertEqual(second.returncode, 0, second.stderr)
        for name, data in mine.items():
            with open(os.path.join(self.out, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        names = set(os.listdir(self.out)) - set(mine) - {"old-run"}
        # The first run's frames and raw bytes went; the second one's stay.
        self.assertEqual({n for n in names if n.startswith("frame-")},
                         {"frame-00001.png"})
        with open(os.path.join(self.out, "frames.log")) as f:
            self.assertEqual(len(f.readlines()), 1)

    def test_a_refused_run_keeps_the_last_runs_files(self):
        first = emulate("--out", self.out, "--frames", "1", "--no-face")
        self.assertEqual(first.returncode, 0, first.stderr)
        before = sorted(os.listdir(self.out))
        for args, status in (
                (["--face", os.path.join(self.tmp, "missing.png")], 1),
                (["--fail", "bogus"], USAGE_ERROR),
                (["--xres", "x"], USAGE_ERROR)):
            with self.subTest(args=args):
                self.assert_refused(
                    emulate("--out", self.out, "--frames", "1", *args),
                    status=status)
                self.assertEqual(sorted(os.listdir(self.out)), before)

    def test_folder_in_use_is_refused(self):
        first = start_emulate("--out", self.out, "--", "0")
        self.addCleanup(emu.end_session, first)
        self.assertTrue(first.stdout.readline(), first.stderr)
        with open(os.path.join(self.out, "clock.pid")) as f:
            clock = f.read().strip()
        pidfd = clock_of(self, first, self.out)
        frames = len(os.listdir(self.out))
        refusals = [
            emulate("--out", self.out, "--frames", "1", timeout=30),
            # Also the device maker by itself, on the out directory or on
            # the device in it.
            subprocess.run([emu.EMU_ENV, "--build", emu.BUILD, "--root",
                            os.path.join(self.tmp, "root"), "--out",
                            self.out], capture_output=True, text=True,
                           check=False, timeout=30),
            subprocess.run([emu.EMU_ENV, "--build", emu.BUILD, "--root",
                            os.path.join(self.out, "device"), "--out",
                            os.path.join(self.tmp, "other")],
                           capture_output=True, text=True, check=False,
                           timeout=30),
        ]
        for result in refusals:
            with self.subTest(result.args[0]):
                self.assert_refused(result, self.out, "in use", clock)
        # The first run goes on with its device and frames untouched.
        self.assertIsNone(first.poll())
        self.assertFalse(emu.ended(pidfd))
        self.assertTrue(first.stdout.readline())
        self.assertGreaterEqual(len(os.listdir(self.out)), frames)
        self.assertTrue(
            os.path.exists(os.path.join(self.out, "frame-00002.png")))
        self.assertTrue(os.path.exists(os.path.join(
            self.out, "device", "mnt", "us", "clockFrame2.png")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "other")))
        status, stderr = interrupt(first)
        self.assertEqual(status, 0, stderr)
        self.assertTrue(unlocked(self.out))

    def test_folders_not_its_own_are_refused(self):
        foreign = os.path.join(self.tmp, "photos")
        os.mkdir(foreign)
        with open(os.path.join(foreign, "latest.png"), "w") as f:
            f.write("my picture")
        a_file = os.path.join(self.tmp, "a-file")
        with open(a_file, "w") as f:
            f.write("x")
        cases = [
            (["--out", foreign], "not empty", 1),
            (["--out", a_file], "not a directory", 1),
            (["--out", "/"], "root folder", USAGE_ERROR),
            (["--out", os.path.join(self.tmp, "..", "..", "..", "..", "..",
                                    "..", "..")], "root folder", USAGE_ERROR),
        ]
        for args, words, status in cases:
            with self.subTest(args=args):
                self.assert_refused(emulate(*args, "--frames", "1"), words,
                                    status=status)
        with open(os.path.join(foreign, "latest.png")) as f:
            self.assertEqual(f.read(), "my picture")
        self.assertEqual(os.listdir(foreign), ["latest.png"])

    def test_folder_that_cannot_be_written(self):
        """One line that names the folder, new or an earlier run's."""
        for case in ("empty", "earlier run"):
            with self.subTest(case):
                out = os.path.join(self.tmp, case.replace(" ", "-"))
                os.mkdir(out)
                said = f"cannot write into {out} for the device root " \
                    f"{out}/device: "
                if case == "earlier run":
                    first = emulate("--out", out, "--frames", "1",
                                    "--no-face")
                    self.assertEqual(first.returncode, 0, first.stderr)
                    said = f"cannot write into the out directory {out}: "
                before = sorted(os.listdir(out))
                why = read_only(self, out)
                result = emulate("--out", out, "--frames", "1", "--no-face")
                self.assert_refused(result, said + why)
                self.assertEqual(sorted(os.listdir(out)), before)


def read_only(test, folder):
    """Makes the folder unwritable for the test's processes until the test
    ends; the reason a write there fails. As root, for whom no mode
    forbids, a read-only mount of the folder on itself; skipped where that
    cannot be made."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        test.addCleanup(os.chmod, folder, 0o755)
        return "Permission denied"
    mount = subprocess.run(["mount", "--bind", "-o", "ro", folder, folder],
                           capture_output=True, text=True, check=False)
    if mount.returncode != 0:
        test.skipTest("cannot mount a folder read-only here: " +
                      mount.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", folder], check=False)
    return "Read-only file system"


class Values(Case):
    """Empty and out-of-range values are refused with one line, before
    anything is made anywhere."""

    def test_refused(self):
        """Each with words its line must hold, or "", and its status."""
        usage = [
            ["--out", ""],
            ["--at", ""],
            ["--speed", ""],
            ["--face", ""],
            ["--build", ""],
            ["--xres", ""],
            ["--fail", ""],
            ["--fail", "open,,mmap"],
            ["--frames", ""],
            ["--frames", "0"],
            ["--frames", "000"],
            ["--frames", "-1"],
            ["--frames", "1e3"],
            ["--frames", "1000000000"],
            ["--keep", ""],
            ["--keep", "0"],
            ["--out"],
            # Refused by the device maker, after the folders were made.
            ["--out", "new/deep", "--fail", "bogus"],
        ]
        cases = [(args, "", USAGE_ERROR) for args in usage] + [
            (["--out", "/proc/no-folder-can-be-made-here"], "", 1),
            # The clock would read these as 0 milliseconds; the device's
            # start refuses them with the same line.
            (["--", "abc"], "emulate: MIN_FRAME_MS is a whole number of "
             "milliseconds from 0 to 60000, not 'abc' (see --help)",
             USAGE_ERROR),
            (["--", ""], "not ''", USAGE_ERROR),
            (["--", "5ms"], "not '5ms'", USAGE_ERROR),
            (["--", "-"], "not '-'", USAGE_ERROR),
            (["--", "0", "0"], "one argument at most", USAGE_ERROR),
            # A sign, or a frame held in a busy-wait for more than a minute
            # (2147483648 ms: 24.8 days), as start refuses them.
            (["--", "-1"], "from 0 to 60000, not '-1'", USAGE_ERROR),
            (["--", "+7"], "from 0 to 60000, not '+7'", USAGE_ERROR),
            (["--", "60001"], "from 0 to 60000, not '60001'", USAGE_ERROR),
            (["--", "0000060001"], "not '0000060001'", USAGE_ERROR),
            (["--", "2147483648"], "not '2147483648'", USAGE_ERROR),
            (["--", "99999999999"], "not '99999999999'", USAGE_ERROR),
            # Times no Linux clock can be set to, which the emulator's time
            # would show wrapped.
            *[(["--out", "new/out", "--at", at], f'emu-env: --at "{at}" lies '
               "outside the times a Linux clock can be set to, 1970-01-01 "
               "00:00:00 to 2232-04-18 23:47:15 UTC; give one between",
               USAGE_ERROR)
              for at in ("2262-04-11 23:47:17", "9999-12-31 23:59:59",
                         "1600-01-01 00:00:00", "0000-01-01 00:00:00",
                         "1969-12-31 00:00:00")],
            # The number's form, said.
            (["--out", "new/out", "--speed", "1e9"], "emu-env: --speed needs "
             "a positive number in digits, with a decimal point at most (as "
             "500, 0.5 or 1000000000; no exponent, no sign), not '1e9'",
             USAGE_ERROR),
            # Past any panel: no framebuffer file of hundreds of MB. (An
            # out folder of the test's own: the device maker that refuses
            # them runs with the folder locked.)
            (["--out", "new/out", "--xres", "20000", "--yres", "20000"],
             "--xres must be at most 4096 (no e-ink panel is that large), "
             "not '20000'", USAGE_ERROR),
            (["--out", "new/out", "--yres", "4097"], "--yres must be at most "
             "4096", USAGE_ERROR),
            (["--out", "new/out", "--xres-virtual", "4097"], "--xres-virtual "
             "must be at most 4096", USAGE_ERROR),
        ]
        here = os.path.join(self.tmp, "here")
        os.mkdir(here)
        for args, words, status in cases:
            with self.subTest(args=args):
                result = emulate(*args, cwd=here)
                self.assert_refused(result, words, status=status)
                self.assertTrue(result.stderr.startswith("emulate: ") or
                                result.stderr.startswith("emu-env: "),
                                result.stderr)
        self.assertEqual(os.listdir(here), [])
        for made in ("/device", "/.lock", "/frames.log", "/.eink-emu-out"):
            self.assertFalse(os.path.exists(made), made)

    def test_an_option_for_a_value(self):
        """A value forgotten: the option after it is not taken as one."""
        here = os.path.join(self.tmp, "here")
        os.mkdir(here)
        for option in ("--xres", "--yres", "--xres-virtual", "--bpp",
                       "--face", "--at", "--speed", "--fail", "--out",
                       "--build", "--frames", "--keep", "--port"):
            with self.subTest(option=option):
                result = emulate(option, "--frames", "2", cwd=here)
                self.assert_refused(result, f"emulate: {option} needs a "
                                    "value, not the option '--frames'",
                                    status=USAGE_ERROR)
        self.assertEqual(os.listdir(here), [])

    def test_odd_width_at_4_bits(self):
        """The default line width is padded to whole bytes, as a driver
        pads it; a width given stays as it is."""
        result = emulate("--out", self.out, "--xres", "455", "--yres", "455",
                         "--frames", "1", "--raw")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.path.getsize(
            os.path.join(self.out, "frame-00001.raw")), 455 * 228)
        result = emulate("--out", self.out, "--xres", "455", "--yres", "455",
                         "--xres-virtual", "455", "--frames", "1")
        self.assertEqual(result.returncode, 1)
        self.assertIn("eink-clock: /dev/fb0: lines of 227 bytes, from the "
                      "virtual width 455, cannot hold 455 pixels of 4 bits\n",
                      result.stderr)

    def test_misspelt_zone(self):
        """A TZ that names no zone runs as UTC, as the C library takes it,
        with one line that says so; a zone's file, a POSIX zone and no TZ
        get none."""
        zones = "/usr/share/zoneinfo"
        cases = [
            ("Nowhere/Bogus", f"no file {zones}/Nowhere/Bogus"),
            ("Europe/berlin", f"no file {zones}/Europe/berlin"),
            (":Nowhere", f"no file {zones}/Nowhere"),
            (":/no/such/zone", "no file /no/such/zone"),
            ("XYZ", f"no file {zones}/XYZ"),  # no offset: no POSIX zone
            # A file, but no zone file.
            ("../../../etc/passwd",
             f"{zones}/../../../etc/passwd is no zone file"),
            (":/etc/passwd", "/etc/passwd is no zone file"),
            ("Europe/Berlin", None),
            (f":{zones}/Europe/Berlin", None),
            ("CET-1CEST,M3.5.0,M10.5.0/3", None),
            ("UTC0", None),
            ("<+03>-3", None),
            ("", None),
            (None, None),
        ]
        ran = "emulate: eink-clock runs on the emulated device"
        for zone, words in cases:
            with self.subTest(zone=zone):
                env = dict(os.environ)
                env.pop("TZ", None)
                env.pop("TZDIR", None)
                if zone is not None:
                    env["TZ"] = zone
                result = emu.run_command(
                    [EMULATE, "--build", emu.BUILD, "--out", self.out,
                     "--frames", "1", "--no-face", "--", "0"], 120, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [l for l in result.stderr.splitlines()
                         if not l.startswith(ran)]
                if words is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(lines, [
                        f"emulate: TZ={zone} names no time zone ({words}, "
                        "nor a zone such as CET-1CEST): the clock shows UTC"
                    ])

    def test_the_first_frame_at_speed_without_at(self):
        """The time the run began, not its set-up sped up too."""
        began = time.time()
        result = emulate("--out", self.out, "--frames", "1", "--no-face",
                         "--speed", "1000", "--", "0")
        ended = time.time()
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = time.mktime(time.strptime(
            " ".join(result.stdout.split()[1:3]), "%Y-%m-%d %H:%M:%S"))
        self.assertGreaterEqual(shown, math.floor(began) - 1, result.stdout)
        self.assertLessEqual(shown, ended + 1, result.stdout)

    def test_time_runs_on_past_2262(self):
        """At a speed that takes the clock past 2262 in a few frames, where
        a time in nanoseconds wraps, each frame is later than the last, up
        to the first past 2263. (libfaketime's own sped-up time wraps a few
        centuries later, which a loaded machine's slower frames can reach
        within the 60.)"""
        result = emulate("--out", self.out, "--frames", "60", "--keep", "1",
                         "--no-face", "--at", "2232-04-18 00:00:00",
                         "--speed", "30000000000", "--", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = [line.split()[1] for line in result.stdout.splitlines()]
        self.assertEqual(len(shown), 60, result.stdout)
        past = [i for i, day in enumerate(shown) if day > "2263"]
        self.assertTrue(past, result.stdout)
        upto = shown[:past[0] + 1]
        self.assertEqual(upto, sorted(upto), result.stdout)
        self.assertGreater(upto[0], "2232", result.stdout)

    def test_frames_with_leading_zeros(self):
        result = emulate("--out", self.out, "--frames", "02", "--no-face",
                         "--", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 2)


class Stop(Case):
    """A clock that runs while nothing can be captured is stopped within a
    bounded wait, with one line that names the cause, and status 1."""

    def test_each_cause(self):
        cases = [
            (["--no-update-file", "--fail", "eips-missing"],
             "eips is missing"),
            (["--no-update-file", "--fail", "eips-fail"], "eips fails"),
        ]
        for args, cause in cases:
            with self.subTest(args=args):
                out = os.path.join(self.tmp, args[-1])
                # Four times as fast: the wait is 6 s.
                result = emulate("--out", out, "--speed", "4", *args,
                                 timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                last = result.stderr.splitlines()[-1]
                self.assertTrue(last.startswith("emulate: no frame captured "
                                                "for 6 s: " + cause), last)
                self.assertLess(result.seconds, 30)
                self.assertTrue(unlocked(out))
                self.assertFalse(
                    os.path.exists(os.path.join(out, "clock.pid")))

    def test_a_stopped_clock(self):
        """A clock stopped (kill -STOP) between two captures: its stall is
        told in time, and Ctrl-C stops the run; either way the clock ends
        by its TERM, which it takes once continued, long before the 10 s
        after which it would be killed."""
        cases = [
            ("stall", 1, "emulate: no frame captured for 6 s: the clock has "
             "not refreshed the screen", 12),
            ("ctrl-c", 0, None, 7),
        ]
        for how, status, last, seconds in cases:
            with self.subTest(how):
                out = os.path.join(self.tmp, how)
                # Four times as fast: the wait is 6 s.
                run = start_emulate("--out", out, "--no-face", "--speed",
                                    "4")
                self.addCleanup(emu.end_session, run)
                self.assertTrue(run.stdout.readline(), run.stderr)
                clock = clock_of(self, run, out)
                with open(os.path.join(out, ".lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    emu.send(clock, signal.SIGSTOP)
                start = time.monotonic()
                if how == "ctrl-c":
                    time.sleep(1)
                    os.killpg(run.pid, signal.SIGINT)
                try:
                    _, stderr = run.communicate(timeout=2 * seconds)
                except subprocess.TimeoutExpired:
                    self.fail(f"the run did not end in {2 * seconds} s "
                              "with its clock stopped")
                self.assertLess(time.monotonic() - start, seconds, stderr)
                self.assertEqual(run.returncode, status, stderr)
                if last:
                    self.assertEqual(stderr.splitlines()[-1], last)
                wait_until(lambda: emu.ended(clock), "the clock to end",
                           timeout=10)
                self.assertTrue(unlocked(out))

    def test_left_by_its_user(self):
        """The clock has a session of its own: however the run is left, it
        must not go on alone."""

        def hang_up(run):  # the terminal closes
            os.killpg(run.pid, signal.SIGHUP)

        def stop_reading(run):  # as "| head -1" does
            run.stdout.close()

        for leave in (hang_up, stop_reading):
            with self.subTest(leave.__name__):
                out = os.path.join(self.tmp, leave.__name__)
                run = start_emulate("--out", out, "--no-face", "--speed",
                                    "4")
                self.addCleanup(emu.end_session, run)
                self.assertTrue(run.stdout.readline(), run.stderr)
                clock = clock_of(self, run, out)
                leave(run)
                self.assertEqual(run.wait(timeout=60), 0)
                self.assertNotIn("Broken pipe", run.stderr.read())
                self.assertTrue(emu.ended(clock))
                self.assertTrue(unlocked(out))
                self.assertFalse(
                    os.path.exists(os.path.join(out, "clock.pid")))


    def test_streams_closed(self):
        """Started with its output (or every standard stream) closed, a run
        goes on to its last frame and ends as it would with them open."""
        for fds in ((1,), (2,), (0, 1, 2)):
            with self.subTest(closed=fds):
                out = os.path.join(self.tmp,
                                   "closed-" + "-".join(map(str, fds)))
                run = subprocess.Popen(
                    [*emu.TIED, EMULATE, "--build", emu.BUILD, "--out", out,
                     "--no-face", "--frames", "2"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True,
                    preexec_fn=lambda: [os.close(fd) for fd in fds])
                self.addCleanup(emu.end_session, run)
                self.assertEqual(run.wait(timeout=60), 0)
                self.assertTrue(
                    os.path.exists(os.path.join(out, "frame-00002.png")))
                self.assertFalse(
                    os.path.exists(os.path.join(out, "clock.pid")))
                self.assertTrue(unlocked(out))

    def test_clock_killed(self):
        """A clock killed by someone else (kill -9): one line that says so,
        not the shell's own about its job, and status 1."""
        run = start_emulate("--out", self.out, "--no-face", "--", "0")
        self.addCleanup(emu.end_session, run)
        self.assertTrue(run.stdout.readline(), run.stderr)
        clock = clock_of(self, run, self.out)
        emu.send(clock, signal.SIGKILL)
        _, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1, stderr)
        self.assertEqual(stderr.splitlines()[1:], [
            "emulate: eink-clock was killed by signal 9 (KILL)"], stderr)

    def test_killed(self):
        """Killed, the script cannot stop the clock: the clock and all it
        runs end with it by themselves, and no frame comes after."""
        cases = [
            ("update-file", [], None),
            ("eips-refreshes", ["--no-update-file"], None),
            ("eips-hangs", ["--no-update-file"], "eips-hang"),
        ]
        for name, args, fault in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp, name)
                run = start_emulate("--out", out, "--no-face", "--speed",
                                    "4", *args)
                self.addCleanup(emu.end_session, run)
                self.assertTrue(run.stdout.readline(), run.stderr)
                clock = clock_of(self, run, out)
                if fault:
                    emu.write_faults(os.path.join(out, "device", "faults"),
                                     fault)
                    events = os.path.join(out, "events.log")
                    wait_until(lambda: f'"fault":"{fault}"' in
                               read_text(events), "eips to hang", timeout=30)
                os.kill(run.pid, signal.SIGKILL)
                # Not read to the end: what the script started may hold its
                # output open.
                run.wait(timeout=60)
                run.stdout.close()
                run.stderr.close()
                # Every process of a run holds the folder's lock: once it
                # is free, none is left that could write a frame.
                wait_until(lambda: unlocked(out),
                           "every process of the run to end", timeout=10)
                wait_until(lambda: emu.ended(clock), "the clock to end",
                           timeout=10)
                with open(os.path.join(out, "frames.log"), "rb") as f:
                    self.assertTrue(f.read().endswith(b"\n"))


class FullDisk(Case):
    """The output folder's disk fills up under a running clock: the run ends
    by itself, says so, and leaves whole log lines."""

    def small_disk(self, size):
        """A folder on a tmpfs of SIZE of the test's own, unmounted at its
        end; the test is skipped where none can be mounted."""
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        mount = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", disk],
            capture_output=True, text=True, check=False)
        if mount.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root): " +
                          mount.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk], check=False)
        return disk

    def test_disk_fills_up(self):
        disk = self.small_disk("2m")
        # Given as a relative path; named in full.
        out = os.path.join(disk, "out")
        run = start_emulate("--out", "out", "--speed", "4", "--", "0",
                            cwd=disk)
        self.addCleanup(emu.end_session, run)
        start = time.monotonic()
        for _ in range(2):
            self.assertTrue(run.stdout.readline(), run.stderr)
        try:
            with open(os.path.join(disk, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        _, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1, stderr)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(
            stderr.splitlines()[-1],
            f"emulate: captures keep failing: the disk holding {out} is full")
        events = whole_lines(os.path.join(out, "events.log"))
        self.assertTrue(any(e["event"] == "frame" for e in events))
        with open(os.path.join(out, "frames.log"), "rb") as f:
            frames = f.read()
        self.assertTrue(frames.endswith(b"\n"))
        for line in frames.splitlines():
            self.assertTrue(
                os.path.exists(os.path.join(out, line.split()[-1].decode())))
        self.assertTrue(unlocked(out))


    def test_no_room_for_the_framebuffer(self):
        """The largest screen on a disk too small for it: one line, and
        not the tools' own besides."""
        disk = self.small_disk("1m")
        out = os.path.join(disk, "out")
        result = emulate("--out", out, "--xres", "4096", "--yres", "4096",
                         "--bpp", "8", "--no-face", "--frames", "1")
        self.assert_refused(result, f"emu-env: cannot create {out}/device/"
                            "dev/fb0: No space left on device")


class Paths(Case):
    """Relative paths are the caller's, a build path may hold a space, and a
    clock the emulator cannot get into never starts."""

    def test_relative_face_and_out(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "faces"))
        emu.write_face(os.path.join(elsewhere, "faces", "mine.png"), 600, 800)
        result = emulate("--out", "frames", "--face", "faces/mine.png",
                         "--frames", "1", cwd=elsewhere)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(" frames/frame-00001.png\n"),
                        result.stdout)
        out = os.path.join(elsewhere, "frames")
        self.assertTrue(os.path.exists(os.path.join(out, "frame-00001.png")))
        with open(os.path.join(elsewhere, "faces", "mine.png"), "rb") as a, \
                open(os.path.join(out, "device", "mnt", "us",
                                  "clockFrame2.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_build_path_with_a_space(self):
        build = os.path.join(self.tmp, "my build")
        copy_build(build)
        result = subprocess.run(
            [EMULATE, "--build", "my build", "--out", "out", "--frames", "1"],
            cwd=self.tmp, capture_output=True, text=True, check=False,
            timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Only the emulator captures: the clock ran on the emulated device.
        self.assertEqual(len(result.stdout.splitlines()), 1)
        self.assertTrue(os.path.exists(
            os.path.join(build, "emulator", "faces", "600x800.png")))

    def test_clock_without_the_emulator_never_starts(self):
        cases = []
        broken = os.path.join(self.tmp, "broken")
        copy_build(broken, shim=False)
        cases.append((broken, "the loader would not put"))
        set_id = os.path.join(self.tmp, "set-id")
        copy_build(set_id)
        os.chmod(os.path.join(set_id, "eink-clock"), 0o4755)
        cases.append((set_id, "set-user-ID"))
        cc = shutil.which("cc")
        if cc:
            static = os.path.join(self.tmp, "static")
            copy_build(static)
            source = os.path.join(self.tmp, "clock.c")
            with open(source, "w") as f:
                f.write('#include <stdio.h>\nint main(void) { '
                        'return fopen("clock-ran", "w") == NULL; }\n')
            subprocess.run([cc, "-static", "-o",
                            os.path.join(static, "eink-clock"), source],
                           check=True)
            cases.append((static, "statically linked"))
            asan = os.path.join(self.tmp, "asan")
            copy_build(asan)
            built = subprocess.run([cc, "-fsanitize=address", "-o",
                                    os.path.join(asan, "eink-clock"), source],
                                   capture_output=True, text=True,
                                   check=False)
            if built.returncode == 0:
                cases.append((asan, "built with AddressSanitizer, whose "
                              "runtime must come first"))
            else:
                print("cc cannot build with AddressSanitizer: that case is "
                      "skipped: " + built.stderr.strip())
        else:
            print("no C compiler: the statically linked case is skipped")
        # Device builds, which have no emulator: said so, not that the
        # emulator is to be built.
        source = os.path.join(self.tmp, "device.c")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        for triple in ("arm-linux-gnueabihf", "aarch64-linux-gnu"):
            device_cc = shutil.which(triple + "-gcc")
            if not device_cc:
                print(f"no {triple}-gcc: that device build is skipped")
                continue
            for linking in ("-static", "-no-pie"):
                device = os.path.join(self.tmp, triple + linking)
                os.mkdir(device)
                subprocess.run([device_cc, linking, "-o",
                                os.path.join(device, "eink-clock"), source],
                               check=True)
                cases.append((device, "a device build cannot run on the "
                              "emulator; use a host build (preset default)"))
        if cc:
            # A static one of this machine, without an emulator beside it.
            alone = os.path.join(self.tmp, "static-alone")
            os.mkdir(alone)
            shutil.copy2(os.path.join(static, "eink-clock"), alone)
            cases.append((alone, "statically linked"))
        for build, words in cases:
            with self.subTest(build=build):
                out = os.path.join(self.tmp, "out-" + os.path.basename(build))
                result = subprocess.run(
                    [EMULATE, "--build", build, "--out", out, "--frames",
                     "1", "--no-face"], cwd=self.tmp, capture_output=True,
                    text=True, check=False, timeout=60)
                self.assert_refused(result, words)
                self.assertNotIn("cmake", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "device")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "clock-ran")))


class Keep(Case):
    """--keep N leaves the newest N frames and bounded logs, latest.png the
    newest frame, and every frame still listed."""

    def test_keep(self):
        result = emulate("--out", self.out, "--frames", "120", "--keep", "1",
                         "--raw", "--speed", "50", "--no-face", "--", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual([int(line.split()[0]) for line in lines],
                         list(range(1, 121)))
        names = set(os.listdir(self.out))
        self.assertEqual({n for n in names if n.startswith("frame-")},
                         {"frame-00120.png", "frame-00120.raw"})
        self.assertTrue(
            os.path.samefile(os.path.join(self.out, "latest.png"),
                             os.path.join(self.out, "frame-00120.png")))
        # 120 frames' events are far more than 4 KiB: the log moved aside.
        for log in ("events.log", "frames.log"):
            self.assertIn(log + ".1", names)
            for name in (log, log + ".1"):
                self.assertLessEqual(
                    os.path.getsize(os.path.join(self.out, name)), 4096)
        whole_lines(os.path.join(self.out, "events.log"))

    def test_default_keeps_all_of_frames(self):
        result = emulate("--out", self.out, "--frames", "3", "--no-face",
                         "--", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            sorted(n for n in os.listdir(self.out) if n.startswith("frame-")),
            ["frame-00001.png", "frame-00002.png", "frame-00003.png"])


# The common panels; each also turned on its side.
PANELS = [(600, 800), (758, 1024), (1072, 1448), (1080, 1440), (1236, 1648),
          (1264, 1680)]
SIZES = PANELS + [(h, w) for w, h in PANELS]
CLEAR = 177  # the face's white disc
HI = bytes(b >> 4 for b in range(256))
LO = bytes(b & 0x0F for b in range(256))


def darkness_rows(g, mem):
    """Each visible line of a 4-bit screen as bytes of 0 (paper) .. 15."""
    rows = []
    for y in range(g.yres):
        line = mem[g.line_bytes * y:g.line_bytes * y + (g.xres + 1) // 2]
        px = bytearray(2 * len(line))
        px[0::2] = line.translate(HI)
        px[1::2] = line.translate(LO)
        rows.append(bytes(px[:g.xres]))
    return rows


def face_on_panel(g, face):
    """The face as the stand-in eips shows it on a screen of g's size."""
    with Device(*g.args(), "--no-face") as dev:
        shutil.copy(face, os.path.join(dev.root, "mnt", "us",
                                       "clockFrame2.png"))
        for args in (["-c"], ["-g", "/mnt/us/clockFrame2.png"]):
            subprocess.run(["eips", *args], env=dev.env, check=True)
        return darkness_rows(g, dev.framebuffer())


def white_run(line, start, step):
    """How many paper pixels follow start in direction step."""
    n, i = 0, start + step
    while 0 <= i < len(line) and line[i] == 0:
        n, i = n + 1, i + step
    return n


class Faces(Case):
    """--xres and --yres alone give a proper clock: the face's white disc
    lies where the program centres the dial, and the hands fall inside it."""

    def run_size(self, size):
        w, h = size
        return emulate("--out", os.path.join(self.tmp, f"{w}x{h}"), "--xres",
                       str(w), "--yres", str(h), "--frames", "1", "--raw",
                       "--at", AT)

    def test_every_common_screen(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = dict(zip(SIZES, pool.map(self.run_size, SIZES)))
        for (w, h), result in results.items():
            with self.subTest(size=f"{w}x{h}"):
                self.assertEqual(result.returncode, 0, result.stderr)
                # No word about the face.
                self.assertEqual(len(result.stderr.splitlines()), 1,
                                 result.stderr)
                out = os.path.join(self.tmp, f"{w}x{h}")
                face = os.path.join(out, "device", "mnt", "us",
                                    "clockFrame2.png")
                self.assertEqual(png_size(face), (w, h))
                g = Geometry(xres=w, yres=h)
                with open(os.path.join(out, "frame-00001.raw"), "rb") as f:
                    frame = darkness_rows(g, f.read())
                self.check_dial(g, face_on_panel(g, face), frame)

    def check_dial(self, g, face, frame):
        cx, cy = g.cx, g.cy
        # The face is paper all over the disc round the program's centre...
        for dy in range(-CLEAR, CLEAR + 1):
            half = math.isqrt(CLEAR * CLEAR - dy * dy)
            chord = face[cy + dy][cx - half:cx + half + 1]
            self.assertEqual(chord.count(0), len(chord), f"face, line {dy}")
        # ...and the disc is centred there: as much paper on either side.
        column = bytes(row[cx] for row in face)
        for line, at in ((face[cy], cx), (column, cy)):
            left, right = white_run(line, at, -1), white_run(line, at, 1)
            self.assertLessEqual(abs(left - right), 1, (left, right))
            self.assertLess(max(left, right), min(g.xres, g.yres) // 2)
        # The clock changed nothing outside the disc and inked its hands
        # inside it, with nothing but paper and ink there.
        inked = 0
        for y in range(g.yres):
            dy = y - cy
            if abs(dy) > CLEAR:
                self.assertEqual(frame[y], face[y], f"line {y}")
                continue
            half = math.isqrt(CLEAR * CLEAR - dy * dy)
            a, b = cx - half, cx + half + 1
            self.assertEqual(frame[y][:a], face[y][:a], f"line {y}")
            self.assertEqual(frame[y][b:], face[y][b:], f"line {y}")
            chord = frame[y][a:b]
            self.assertEqual(chord.count(0) + chord.count(15), len(chord))
            inked += chord.count(15)
        self.assertGreater(inked, 500)

    def test_face_of_another_size_is_warned(self):
        face = os.path.join(self.tmp, "small.png")
        emu.write_face(face, 600, 800)
        spaced = os.path.join(self.tmp, "my build")
        copy_build(spaced)
        for n, build in enumerate((emu.BUILD, spaced)):
            with self.subTest(build=build):
                result = subprocess.run(
                    [EMULATE, "--build", build, "--out", f"{self.out}{n}",
                     "--xres", "758", "--yres", "1024", "--face", face,
                     "--frames", "1"], capture_output=True, text=True,
                    check=False, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                warnings = [line for line in result.stderr.splitlines()
                            if "600x800" in line]
                self.assertEqual(len(warnings), 1, result.stderr)
                self.assertIn("758x1024", warnings[0])
                self.assertIn(" --width 758 --height 1024 --out ",
                              warnings[0])
                # The command it names works as typed into a shell.
                command = warnings[0].split("make one that fits with: ")[1]
                subprocess.run(["sh", "-c", command], cwd=self.tmp,
                               check=True, capture_output=True)
                made = os.path.join(self.tmp, "face-758x1024.png")
                self.assertEqual(png_size(made), (758, 1024))
                os.remove(made)


# What precedes the recipe in docs/device.md, and the lines that end it:
# their indented lines follow.
RECIPE_MARK = "<!-- The test emulator.Recipe runs these lines as they stand. -->"
END_MARK = "<!-- The test emulator.Recipe runs these lines after the ones above. -->"


def recipe(mark=RECIPE_MARK):
    """The shell lines of the recipe in docs/device.md after mark, as they
    stand."""
    text = read_text(os.path.join(REPO, "docs", "device.md"))
    assert mark in text, "docs/device.md has lost the recipe's mark"
    lines = []
    for line in text.split(mark, 1)[1].lstrip("\n").splitlines():
        if not line.startswith("    "):
            break
        lines.append(line[4:])
    return lines


def contained():
    """The prefix that runs a command in a PID namespace of its own, whose
    every process ends when the command's runner does (a time-out, Ctrl-C),
    also those that the command left in the background; None, with the
    reason, where none can be made."""
    prefix = [emu.IN_NAMESPACE, "--pid", "KILL"]
    tried = subprocess.run(prefix + ["true"], capture_output=True,
                           text=True, check=False)
    if tried.returncode != 0:
        return None, tried.stderr.strip()
    return prefix, ""


class Recipe(Case):
    """The recipe of docs/device.md that tries the bundle's start and stop
    on the emulator, run line by line as a user types it."""

    def test_start_a_frame_stop(self):
        if os.path.realpath(emu.BUILD) != os.path.join(REPO, "build",
                                                       "default"):
            self.skipTest("the recipe names build/default, not this build "
                          f"({emu.BUILD})")
        lines = recipe()
        self.assertTrue(any("/start" in l for l in lines), lines)
        end = recipe(END_MARK)
        self.assertTrue(any("rm -rf" in l for l in end), end)
        prefix, why = contained()
        if prefix is None:
            # The clock that start leaves in the background would outlive
            # a test killed at its time-out.
            self.skipTest("no PID namespace for the clock: " + why)
        # The recipe's own folder, from mktemp, goes where the test's do.
        env = dict(os.environ, TMPDIR=self.tmp)
        # Between the recipe and its end, what the test looks at: the
        # bound on the frames kept, the out folder and whether a clock
        # runs.
        app = '"$dev/mnt/us/eink-clock"'
        look = ['echo "keep: $EINK_EMU_KEEP"',
                'cp -r -- "$dev/out" "$TMPDIR/kept-out"',
                f'{app}/eink-keeper status {app} || echo "keeper: $?"']
        result = emu.run_command(
            prefix + ["bash", "-c", "set -eu\n" + "\n".join(
                lines + look + end)], 120, cwd=REPO, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        said = result.stdout.splitlines()
        # A run left alone keeps a bounded disk.
        keep = [l for l in said if l.startswith("keep: ")]
        self.assertEqual(len(keep), 1, result.stdout)
        self.assertGreater(int(keep[0].split()[1]), 0, result.stdout)
        # Stopped by stop, which returns once the keeper has let go of the
        # lock (the namespace's end would only have killed it).
        self.assertIn("eink-clock is not running", said)
        self.assertIn("keeper: 3", said)
        # The end removed the folder: only the test's copy is left.
        self.assertEqual(os.listdir(self.tmp), ["kept-out"])
        started = [m.group(1) for m in (
            re.fullmatch(r"eink-clock started \(pid (\d+)\)", l)
            for l in said) if m]
        self.assertEqual(len(started), 1, result.stdout)
        self.assertIn(f"eink-clock stopped (pid {started[0]})", said)
        frames = [l for l in said if re.fullmatch(
            r"\d+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d frame-\d{5}\.png", l)]
        self.assertTrue(frames, result.stdout)
        for line in frames:
            self.assertTrue(os.path.exists(os.path.join(
                self.tmp, "kept-out", line.split()[-1])), line)


if __name__ == "__main__":
    emu.main()
