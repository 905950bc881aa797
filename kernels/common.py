"""What the kernel tier's parts share: the screen, progress lines and
commands."""

import os
import select
import signal
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

# The command that runs, named in its progress lines; the old-kernel tier
# sets its own.
ME = "test-kernels"
REPO = Path(__file__).resolve().parent.parent
# The download cache's failures are the tiers' own.
sys.path.insert(0, str(REPO / "scripts" / "lib"))
from debcache import Failure  # noqa: E402  pylint: disable=wrong-import-position


class Geometry:
    """A screen of vfb: 4 bits (two pixels a byte, the device's usual
    layout, which the kernels' vfb.ko is given) or 8, lines longer than the
    visible width, and a line length that vfb does not round up (to 32
    bits)."""

    def __init__(self, xres, yres, xres_virtual, bpp=8):
        self.xres, self.yres = xres, yres
        self.xres_virtual, self.bpp = xres_virtual, bpp
        self.line_bytes = xres_virtual * bpp // 8
        self.frame_bytes = self.line_bytes * yres
        self.name = f"{xres}x{yres}"
        # What the emulator's frames for the screen are kept under.
        self.key = (self.name, bpp)


# The screens the owner's steps run on: the smallest the bundle has a face
# for, at 4 bits, and a large one turned on its side, at 8.
GEOMETRIES = [Geometry(600, 800, 608, 4), Geometry(1448, 1072, 1456)]
FACE = "/mnt/us/clockFrame2.png"

_print_lock = threading.Lock()


def say(*words):
    with _print_lock:
        print(*words, flush=True)


def note(text):
    """A progress line of the command that runs."""
    say(f"{ME}: {text}")


# Every process started through spawn and not yet reaped: ended all at
# once when the run is interrupted.
_children = set()
# Reentrant: the interrupt handler runs on the main thread, which may hold
# it when the signal comes. Reaping happens under it, so that while it is
# held a child in _children is not reaped and its number is still its own.
_children_lock = threading.RLock()


class Child(subprocess.Popen):
    """A process a tier started, in a process group of its own, which ends
    only by a handle the tier holds: itself through a pidfd, and its group
    only while the child is unreaped, so that the group's number cannot
    name another's. It is reaped only under _children_lock, and what it
    left in its group is killed then."""

    def __init__(self, cmd, **kw):
        if not kw.get("start_new_session"):
            kw["process_group"] = 0
        self._reaping = False
        super().__init__(cmd, **kw)
        self.pidfd = os.pidfd_open(self.pid)
        # Closed with the object: a thread may still wait on it after the
        # reap.
        weakref.finalize(self, os.close, self.pidfd)

    def _ended(self, timeout):
        """Waits up to timeout seconds (None: for ever) for the process to
        end, without reaping it; True once it has."""
        if self.returncode is not None:
            return True
        try:
            ready, _, _ = select.select([self.pidfd], [], [], timeout)
        except OSError:
            return True
        return bool(ready)

    def _reap(self):
        with _children_lock:
            if self.returncode is None and not self._reaping:
                self._signal_group(signal.SIGKILL)
                self._reaping = True
                super().wait()
            _children.discard(self)

    def poll(self):
        if self.returncode is None and self._ended(0):
            self._reap()
        return self.returncode

    def wait(self, timeout=None):
        if self.returncode is None:
            if not self._ended(timeout):
                raise subprocess.TimeoutExpired(self.args, timeout)
            self._reap()
        return self.returncode

    def _signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def send_signal(self, sig):
        with _children_lock:
            if self.returncode is None and not self._reaping:
                try:
                    signal.pidfd_send_signal(self.pidfd, sig)
                except ProcessLookupError:
                    pass

    def end(self, sig=signal.SIGKILL):
        """sig to it and to all of its group."""
        with _children_lock:
            if self.returncode is None and not self._reaping:
                self._signal_group(sig)
                self.send_signal(sig)


def _register(cmd, kw):
    with _children_lock:
        p = Child(cmd, **kw)
        _children.add(p)
    return p


def spawn(cmd, **kw):
    """A Child, kept for end_children until it is reaped. On the main
    thread it is started from another: an interrupt handler, which runs on
    the main thread, then waits for it to be registered before ending
    everything, rather than running in between."""
    if threading.current_thread() is not threading.main_thread():
        return _register(cmd, kw)
    box = {}

    def start():
        try:
            box["child"] = _register(cmd, kw)
        except BaseException as e:  # handed to the caller
            box["error"] = e

    t = threading.Thread(target=start)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["child"]


def unregister(p):
    """Kept for the callers that reaped p: a Child leaves _children when it
    is reaped."""
    p.poll()


# How long the ones ended get to end on their own: ninja, for one, puts
# each compiler in a group of its own and ends them when it is terminated,
# which it cannot when killed.
GRACE = 3


def end_children():
    """Ends every process that spawn started and that is not reaped yet,
    and all of its process group: SIGTERM, and SIGKILL to what is left
    after GRACE seconds; then reaps them."""
    with _children_lock:
        live = list(_children)
        for p in live:
            p.end(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    for p in live:
        p._ended(max(0.0, deadline - time.monotonic()))
    for p in live:
        p.end()
    for p in live:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass


# Longer than any build or command of a tier takes; one that hangs is
# ended with all it started.
RUN_TIMEOUT = 1800


def run(cmd, what, timeout=RUN_TIMEOUT, **kw):
    """Runs cmd; a failure or a time-out raises with its output."""
    p = spawn(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
              **kw)
    try:
        stdout, stderr = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.end(signal.SIGTERM)
        p._ended(GRACE)
        p.end()
        try:
            stdout, stderr = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:  # a pipe held outside its group
            stdout, stderr = "", ""
        raise Failure(f"{what} still ran after {timeout} s and was "
                      "stopped:\n  " +
                      "\n  ".join((stdout + stderr).strip().splitlines()[-15:]))
    finally:
        p.end()
        p.wait()
    if p.returncode != 0:
        out = (stdout + stderr).strip().splitlines()[-15:]
        raise Failure(f"{what} failed (exit {p.returncode}):\n  " +
                      "\n  ".join(out))
    return stdout
