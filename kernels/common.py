"""What the kernel tier's parts share: the screen, progress lines and
commands."""

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

# The command that runs, named in its progress lines; the old-kernel tier
# sets its own.
ME = "test-kernels"
REPO = Path(__file__).resolve().parent.parent
# The download cache's failures are the tiers' own.
sys.path.insert(0, str(REPO / "scripts" / "lib"))
from debcache import Failure  # noqa: E402  pylint: disable=wrong-import-position


class Geometry:
    """A screen of vfb: 8 bits (vfb has no 4-bit mode), lines longer than
    the visible width, and a line length that vfb does not round up."""

    def __init__(self, xres, yres, xres_virtual, bpp=8):
        self.xres, self.yres = xres, yres
        self.xres_virtual, self.bpp = xres_virtual, bpp
        self.line_bytes = xres_virtual * bpp // 8
        self.frame_bytes = self.line_bytes * yres
        self.name = f"{xres}x{yres}"


# The screens the owner's steps run on: the smallest the bundle has a face
# for, and a large one turned on its side.
GEOMETRIES = [Geometry(600, 800, 608), Geometry(1448, 1072, 1456)]
FACE = "/mnt/us/clockFrame2.png"

_print_lock = threading.Lock()


def say(*words):
    with _print_lock:
        print(*words, flush=True)


def note(text):
    """A progress line of the command that runs."""
    say(f"{ME}: {text}")


# Every process started through spawn and not yet ended: stopped all at
# once when the run is interrupted.
_children = set()
# Reentrant: the interrupt handler runs on the main thread, which may be
# inside spawn or unregister when the signal comes.
_children_lock = threading.RLock()


def spawn(cmd, **kw):
    """subprocess.Popen, the process kept for end_children."""
    with _children_lock:
        p = subprocess.Popen(cmd, **kw)
        _children.add(p)
    return p


def unregister(p):
    with _children_lock:
        _children.discard(p)


def end_children():
    """Kills every process still running that spawn started, with its
    process group where it leads one."""
    with _children_lock:
        for p in _children:
            if p.poll() is None:
                try:
                    if os.getpgid(p.pid) == p.pid:
                        os.killpg(p.pid, signal.SIGKILL)
                    else:
                        p.kill()
                except OSError:
                    pass
        for p in _children:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass


def run(cmd, what, **kw):
    """Runs cmd; a failure raises with its output."""
    p = spawn(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
              **kw)
    try:
        stdout, stderr = p.communicate()
    finally:
        unregister(p)
    if p.returncode != 0:
        out = (stdout + stderr).strip().splitlines()[-15:]
        raise Failure(f"{what} failed (exit {p.returncode}):\n  " +
                      "\n  ".join(out))
    return stdout

