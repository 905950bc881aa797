#!/usr/bin/env python3
"""tests/guarded_scratch.py: a test program's scratch folder goes with it,
however it ends: by itself, by TERM, or by KILL, which no handler of its
own can see."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The program: its scratch folder, told on a line; then it waits to be
# ended, or ends by itself at a line on its standard input.
PROGRAM = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
from guarded_scratch import guarded_scratch
scratch, held = guarded_scratch("guarded-", sys.argv[1])
open(scratch + "/file", "w").close()
print(scratch, flush=True)
sys.stdin.readline()
"""
# How long the guardian may take to remove it, on a busy machine.
GONE_WAIT = 20


class Guardian(unittest.TestCase):

    def test_each_ending(self):
        cases = [("by itself", None), ("TERM", signal.SIGTERM),
                 ("KILL", signal.SIGKILL)]
        with tempfile.TemporaryDirectory() as parent:
            for how, sig in cases:
                with self.subTest(how):
                    p = subprocess.Popen(
                        [sys.executable, "-c", PROGRAM, parent],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)
                    try:
                        scratch = Path(p.stdout.readline().strip())
                        self.assertTrue((scratch / "file").exists())
                        self.assertEqual(scratch.parent, Path(parent))
                        if sig is None:
                            p.stdin.write("\n")
                            p.stdin.flush()
                        else:
                            p.send_signal(sig)  # not yet waited for
                        p.wait(GONE_WAIT)
                    finally:
                        if p.poll() is None:
                            p.kill()
                        p.wait()
                        p.stdin.close()
                        p.stdout.close()
                    ends = time.monotonic() + GONE_WAIT
                    while scratch.exists() and time.monotonic() < ends:
                        time.sleep(0.1)
                    self.assertFalse(scratch.exists(), scratch)
            self.assertEqual(os.listdir(parent), [])


if __name__ == "__main__":
    unittest.main()
