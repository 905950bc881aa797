"""What the kernel tier's parts share: the screen, progress lines and
commands."""

import subprocess
import threading
from pathlib import Path

ME = "test-kernels"
REPO = Path(__file__).resolve().parent.parent

# The screen: 8 bits (vfb has no 4-bit mode), lines longer than the visible
# width, and a line length that vfb does not round up.
XRES, YRES, XRES_VIRTUAL, BPP = 600, 800, 608, 8
LINE_BYTES = XRES_VIRTUAL * BPP // 8
FACE = "/mnt/us/clockFrame2.png"

_print_lock = threading.Lock()


def say(*words):
    with _print_lock:
        print(*words, flush=True)


class Failure(Exception):
    pass


def run(cmd, what, **kw):
    """Runs cmd; a failure raises with its output."""
    r = subprocess.run(cmd, capture_output=True, text=True, check=False,
                       **kw)
    if r.returncode != 0:
        out = (r.stdout + r.stderr).strip().splitlines()[-15:]
        raise Failure(f"{what} failed (exit {r.returncode}):\n  " +
                      "\n  ".join(out))
    return r.stdout
