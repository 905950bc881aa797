#!/usr/bin/env python3
"""The download cache (scripts/lib/debcache.py) as its users first meet it:
a fresh cache taken by scripts/lib/fetch-musl, which makes its folders in
it before it fetches, and a user's own folder named by mistake, left
alone. Debian is never reached: apt-get is a stand-in that fails."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MARKER = ".eink-clock-cache"


def run(cmd, cache, path_dir):
    env = dict(os.environ, EINK_CACHE=str(cache),
               PATH=f"{path_dir}:{os.environ['PATH']}")
    return subprocess.run(cmd, cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=60, check=False)


class Cache(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        apt = bin_dir / "apt-get"
        apt.write_text("#!/bin/sh\necho 'E: no network here' >&2\nexit 100\n")
        apt.chmod(0o755)
        self.bin = bin_dir

    def test_a_fresh_cache(self):
        cache = self.tmp / "cache"
        for cmd in (["python3", "scripts/lib/debcache.py", "dir"],
                    ["scripts/lib/fetch-musl", "armel"]):
            with self.subTest(cmd=cmd[0]):
                r = run(cmd, cache, self.bin)
                self.assertNotIn("not made by", r.stderr)
                self.assertTrue((cache / MARKER).exists(), r.stderr)
        # fetch-musl got as far as Debian, which the stand-in refuses.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("apt-get update failed", r.stderr)
        # Nothing half made left (its lock aside).
        self.assertEqual([n for n in os.listdir(cache / "musl")
                          if n != ".lock"], [])

    def test_a_busybox_cut_short(self):
        # An extraction cut short is not taken for the busybox: the cache
        # fetches one (here: fails to).
        cache = self.tmp / "cache"
        half = cache / "busybox32" / "busybox-static_1_armhf.tmp" / "bin"
        half.mkdir(parents=True)
        (half / "busybox").write_bytes(b"\x7fEL")
        (cache / MARKER).touch()
        r = run(["python3", "scripts/lib/debcache.py", "busybox32"], cache,
                self.bin)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertIn("apt-get update failed", r.stderr)

    def test_a_folder_of_the_users(self):
        mine = self.tmp / "mine"
        mine.mkdir()
        (mine / "notes").write_text("mine\n")
        for cmd in (["python3", "scripts/lib/debcache.py", "dir"],
                    ["scripts/lib/fetch-musl", "armel"]):
            with self.subTest(cmd=cmd[0]):
                r = run(cmd, mine, self.bin)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("not made by eink-clock's scripts", r.stderr)
                self.assertEqual(os.listdir(mine), ["notes"])


if __name__ == "__main__":
    unittest.main()
