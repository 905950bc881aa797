#!/usr/bin/env python3
"""Every command of ours answers --help with its usage, and refuses an
argument it does not know at once, with one line that names the command
as the user typed it: no traceback, no file the user never typed, no work
started. Usage: commands_test.py BUILD_DIR"""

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
    ("scripts/emulate", "emulate"),
    ("scripts/lib/fetch-musl", "scripts/lib/fetch-musl"),
    ("emulator/emu-env", "emu-env"),
    ("emulator/view.py", "view"),
    ("device/start", "start"),
    ("device/stop", "stop"),
]
PROGRAMS = [("face/eink-face", "eink-face"), ("eink-fbsize", "eink-fbsize"),
            ("eink-keeper", "eink-keeper")]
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
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    lines = r.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertIn(name, lines[0])
                    if "no arguments expected" not in lines[0]:
                        self.assertIn("--no-such-option", lines[0])
                    self.assertNotIn("Traceback", r.stderr)
                    self.assertNotIn(".py:", lines[0])
                    self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
