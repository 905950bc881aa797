#!/usr/bin/env python3
"""Every command of ours answers --help with its usage, and refuses an
argument it does not know, or a value out of place, at once, with one line
that names the command as the user typed it and the status 2 of a usage
error: no traceback, no file the user never typed, no work started.
Usage: commands_test.py BUILD_DIR"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else REPO / "build" /
             "default").resolve()

# The command as typed from the top of the repository, and the name its
# lines go by.
SCRIPTS = [
    ("scripts/test", "scripts/test"),
    ("scripts/test-kernels", "test-kernels"),
    ("scripts/test-old-kernels", "test-old-kernels"),
    ("scripts/release", "scripts/release"),
    ("scripts/bench", "scripts/bench"),
    # What scripts/emulate hands a guest's run to (before it, so that
    # the name stands for scripts/emulate below).
    ("kernels/emulate.py", "emulate"),
    ("scripts/emulate", "emulate"),
    ("scripts/lib/fetch-musl", "scripts/lib/fetch-musl"),
    ("scripts/lib/debcache.py", "debcache"),
    ("scripts/lib/tally.py", "tally"),
    ("scripts/lib/tiers.py", "tiers"),
    ("emulator/emu-env", "emu-env"),
    ("emulator/view.py", "view"),
    ("device/start", "start"),
    ("device/stop", "stop"),
    ("device/status", "status"),
    ("tests/in-namespace", "tests/in-namespace"),
]
PROGRAMS = [("face/eink-face", "eink-face"), ("eink-fbsize", "eink-fbsize"),
            ("eink-keeper", "eink-keeper")]
USAGE_ERROR = 2
# Mistakes other than an unknown option, caught before any work: the
# command (from SCRIPTS, or PROGRAMS by name), its arguments, and words
# its line must hold, which start with the name it goes by where that is
# not its own. BUILD stands for the build folder, OUT for a folder in the
# scratch folder, which the command must take back.
MISTAKES = [
    ("scripts/test", ["--verbose", "extra"], "extra"),
    ("scripts/bench", ["--jobs", "x"], "--jobs"),
    ("scripts/release", ["no-such-target"], "no-such-target"),
    ("scripts/release", ["--layout"], "--layout needs DIR and BINARY"),
    ("scripts/release", ["--layout", "", "x"], "not empty values"),
    ("scripts/release", ["--layout", "OUT", "/bin/true"],
     "BINARY must be a host build's eink-clock"),
    ("scripts/lib/fetch-musl", [], "which architecture?"),
    ("scripts/lib/fetch-musl", ["no-such-arch"], "no-such-arch"),
    ("scripts/emulate", ["--frames", "x"], "--frames"),
    ("scripts/emulate", ["--out"], "--out needs a value"),
    ("scripts/emulate", ["--port", "1"], "--port is for --view"),
    ("scripts/emulate", ["--target", "x"], "unknown target 'x'"),
    ("scripts/emulate", ["--target", "aarch64-linux-gnu", "--speed", "2"],
     "--speed cannot be used with --target"),
    ("scripts/emulate", ["--bundle", "b.tar.gz", "--fail", "open"],
     "--fail cannot be used with --target"),
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--bpp", "2"],
     "vfb, the guest kernel's framebuffer, has 4, 8, 16, 24 or 32 bits"),
    # vfb's lines are whole 32-bit words, which the clock's must fill.
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--xres", "601"],
     "--xres 601 cannot be emulated with --target at --bpp 4: vfb rounds "
     "its lines up to whole 32-bit words; give an --xres-virtual that is a "
     "multiple of 8"),
    ("scripts/emulate", ["--target", "aarch64-linux-gnu", "--bpp", "8",
                         "--xres-virtual", "602"],
     "--xres-virtual 602 cannot be emulated with --target at --bpp 8"),
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--at",
                         "2040-13-01 00:00:00"], "--at must be"),
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--at",
                         "2300-01-01 00:00:00"], "the times a Linux clock "
     "can be set to"),
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--no-face"],
     "--no-face cannot be used with --target"),
    ("scripts/emulate", ["--target", "arm-linux-gnueabi", "--", "x"],
     "MIN_FRAME_MS is a whole number"),
    # Refused before a guest boots, as on the host.
    ("scripts/emulate", ["--target", "aarch64-linux-gnu", "--", "60001"],
     "from 0 to 60000, not '60001'"),
    ("scripts/emulate", ["--bundle", "b.tar.gz", "--", "-1"],
     "from 0 to 60000, not '-1'"),
    ("scripts/emulate", ["--", "abc"], "MIN_FRAME_MS is a whole number of "
     "milliseconds from 0 to 60000, not 'abc'"),
    # A frame held in a busy-wait for 24.8 days, as the clock would.
    ("scripts/emulate", ["--", "2147483648"], "from 0 to 60000, not "
     "'2147483648'"),
    ("scripts/emulate", ["--", "-1"], "from 0 to 60000, not '-1'"),
    ("scripts/emulate", ["--build", "BUILD", "--out", "OUT", "--at",
                         "2262-04-11 23:47:17"],
     "emu-env: --at \"2262-04-11 23:47:17\" lies outside the times a "
     "Linux clock can be set to"),
    ("scripts/emulate", ["--build", "BUILD", "--out", "OUT", "--speed",
                         "1e9"], "emu-env: --speed needs a positive number in "
     "digits, with a decimal point at most (as 500, 0.5 or 1000000000; no "
     "exponent, no sign)"),
    # The device maker's line, passed on.
    ("scripts/emulate", ["--build", "BUILD", "--out", "OUT", "--xres",
                         "20000"],
     "emu-env: --xres must be at most 4096"),
    ("emulator/emu-env", [], "--root DIR is required"),
    ("emulator/emu-env", ["--root", "r", "--bpp", "x"], "--bpp"),
    ("emulator/emu-env", ["--root", "r", "--yres", "4097"], "4096"),
    ("emulator/view.py", [], "OUT_DIR is required"),
    ("tests/in-namespace", [], "no COMMAND"),
    ("tests/in-namespace", ["--pid"], "--pid needs a SIGNAL"),
    ("tests/in-namespace", ["--pid", "x y", "true"], "--pid needs a SIGNAL"),
    ("emulator/view.py", ["--port", "x", "."], "--port"),
    ("device/start", ["abc"], "not 'abc'"),
    ("device/start", ["-5"], "from 0 to 60000, not '-5'"),
    ("device/start", ["+7"], "from 0 to 60000, not '+7'"),
    ("device/start", ["99999999999"], "from 0 to 60000, not '99999999999'"),
    ("device/start", ["1", "2"], "one argument at most"),
    ("device/stop", ["x"], "no arguments expected"),
    ("device/status", ["x"], "no arguments expected"),
    ("eink-face", ["--width"], "--width"),
    ("eink-fbsize", ["x"], ""),
]
# Long enough for a script to read its arguments on a busy machine; far too
# short for one that goes on to build or fetch anything.
QUICK = 30


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True,
                          timeout=QUICK, stdin=subprocess.DEVNULL,
                          check=False)


class Commands(unittest.TestCase):

    def commands(self):
        """(path, name) of each command: the scripts' as typed in the
        repository's top, the programs' absolute."""
        yield from SCRIPTS
        for typed, name in PROGRAMS:
            yield str(BUILD / typed), name

    def test_help(self):
        for path, name in self.commands():
            with self.subTest(cmd=path):
                r = run([path, "--help"], REPO)
                self.assertEqual(r.returncode, 0, r.stderr)
                first = r.stdout.splitlines()[0] if r.stdout else ""
                self.assertTrue(first.startswith("usage: "), r.stdout)
                self.assertIn(name.split("/")[-1], first)

    def test_unknown_argument(self):
        # From another folder, with a scratch folder that nothing may touch.
        with tempfile.TemporaryDirectory() as elsewhere:
            for path, name in self.commands():
                with self.subTest(cmd=path):
                    r = run([str(REPO / path), "--no-such-option"],
                            elsewhere)
                    self.assertEqual(r.returncode, USAGE_ERROR, r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(name, lines[0])
                    if "no arguments expected" not in lines[0]:
                        self.assertIn("--no-such-option", lines[0])
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertNotIn(".py:", lines[0])
                    self.assertEqual(os.listdir(elsewhere), [])

    def test_unknown_argument_with_streams_closed(self):
        # A command may be started with standard input, output and error
        # closed, or with one open the wrong way (a shell that opened a
        # script on a closed standard error may leave it there, read-only,
        # for the program it starts): its mistake is still one of usage,
        # and its line is lost rather than written to standard output.
        def closing(fds, read_only=None):
            def setup():
                for fd in fds:
                    os.close(fd)
                if read_only is not None:
                    fd = os.open(read_only, os.O_RDONLY)
                    os.dup2(fd, 2)
                    os.close(fd)
            return setup

        for path, name in self.commands():
            full = path if os.path.isabs(path) else str(REPO / path)
            cases = [(fds, None) for fds in ((2,), (1, 2), (0, 1, 2))]
            # Python's own check of its streams takes any open one as good.
            with open(full, "rb") as f:
                if f.read(2) == b"#!" and b"python" in f.readline():
                    cases.append(((), full))
            for fds, read_only in cases:
                with self.subTest(cmd=path, closed=fds, read_only=read_only):
                    # Typed from a folder below the top, as a path
                    # from there.
                    r = subprocess.run([os.path.relpath(full, REPO / "docs"),
                                        "--no-such-option"], cwd=REPO / "docs",
                                       timeout=QUICK, check=False,
                                       stdin=subprocess.DEVNULL,
                                       capture_output=True,
                                       preexec_fn=closing(fds, read_only))
                    self.assertEqual(r.returncode, USAGE_ERROR, r.stderr)
                    if 1 not in fds:
                        self.assertEqual(r.stdout, b"")

    def test_other_mistakes(self):
        typed = dict(self.commands())
        paths = {name: path for path, name in self.commands()}
        for cmd, args, words in MISTAKES:
            path = cmd if cmd in typed else paths[cmd]
            with self.subTest(cmd=cmd, args=args):
                with tempfile.TemporaryDirectory() as elsewhere:
                    named = {"BUILD": str(BUILD),
                             "OUT": os.path.join(elsewhere, "out")}
                    args = [named.get(a, a) for a in args]
                    r = run([str(REPO / path), *args], elsewhere)
                    self.assertEqual(r.returncode, USAGE_ERROR, r.stderr)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    if not words.startswith("emu-env: "):
                        self.assertIn(typed.get(path, cmd), lines[0])
                    self.assertIn(words, lines[0])
                    self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
