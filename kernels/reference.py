"""The host emulator's side of the comparison: the same clock source built
for the host, on emulator/emu-env devices of the guests' geometry."""

import concurrent.futures
import json
import os
import subprocess
import threading
import time

from common import FACE, REPO
from common import Failure, run, spawn, unregister
from frames import visible_gray


class Emulator:
    """Runs the host build of eink-clock on emulator/emu-env devices of the
    guests' geometry, with refreshes through "eips ''" as in the guests,
    which have no update file."""

    def __init__(self, build, run_dir):
        self.build = build
        self.dir = run_dir / "emulator"
        self.clock = build / "eink-clock"
        self.count = 0
        self.lock = threading.Lock()
        self.memo = {}

    def once(self, key, make):
        """make(), once per key; callers at the same time wait for the
        first."""
        with self.lock:
            fut = self.memo.get(key)
            first = fut is None
            if first:
                fut = self.memo[key] = concurrent.futures.Future()
        if first:
            try:
                fut.set_result(make())
            except BaseException as e:
                fut.set_exception(e)
        return fut.result()

    def device(self, face, geometry, *extra):
        with self.lock:
            self.count += 1
            n = self.count
        base = self.dir / f"run-{n:03d}"
        g = geometry
        env_lines = run([str(REPO / "emulator" / "emu-env"), "--root",
                         str(base / "device"), "--out", str(base / "out"),
                         "--build", str(self.build), "--xres", str(g.xres),
                         "--yres", str(g.yres), "--xres-virtual",
                         str(g.xres_virtual), "--bpp", str(g.bpp),
                         "--no-update-file", "--face", str(face), "--raw",
                         *extra], "emulator/emu-env")
        return base / "out", env_lines

    def face_pgm(self, face, geometry):
        """The face as the emulator's eips draws it on this screen, as a
        PGM of the visible pixels: what the guest's eips draws for it."""
        return self.once(("face", face.read_bytes(), geometry.key),
                         lambda: self._face_pgm(face, geometry))

    def _face_pgm(self, face, g):
        out, env_lines = self.device(face, g)
        run(["bash", "-c", 'eval "$1" && eips -c && eips -g "$2" && '
             "eips ''", "-", env_lines, FACE], "drawing the face")
        mem = (out / "frame-00001.raw").read_bytes()
        rows = b"".join(visible_gray(mem[y * g.line_bytes:], g)
                        for y in range(g.yres))
        return f"P5\n{g.xres} {g.yres}\n255\n".encode() + rows

    def clock_run(self, face, frames, *extra, geometry):
        """Runs the clock until it has refreshed frames times; its out
        directory."""
        out, env_lines = self.device(face, geometry, "--max-frames",
                                     str(frames), *extra)
        p = spawn(["bash", "-c", 'eval "$1" && exec "$2"', "-", env_lines,
                   str(self.clock)], env=dict(os.environ, TZ="UTC"),
                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                  stderr=subprocess.PIPE, start_new_session=True)
        log = out / "frames.log"
        deadline = time.monotonic() + 10 + 3 * frames
        try:
            while not (log.exists() and
                       len(log.read_text().splitlines()) >= frames):
                if p.poll() is not None:
                    raise Failure("eink-clock stopped on the emulator: " +
                                  p.stderr.read().decode().strip())
                if time.monotonic() > deadline:
                    raise Failure("eink-clock on the emulator took no "
                                  f"{frames} frames in time")
                time.sleep(0.02)
        finally:
            # Its session is its group: the clock and the eips it runs.
            p.end()
            p.wait()
            unregister(p)
            p.stderr.close()
        return out

    def calls(self, face, frames, geometry):
        """The eips calls of the clock's first frames on the emulator."""

        def make():
            out = self.clock_run(face, frames, geometry=geometry)
            return calls_until((out / "events.log").read_text(), frames)

        return self.once(("calls", face.read_bytes(), frames, geometry.key),
                         make)

    def frame_at(self, face, shown, geometry):
        """The emulator's first frame when the clock starts at shown (UTC):
        the clock's drawing of that time over a fresh face."""
        return self.once(("frame", face.read_bytes(), shown, geometry.key),
                         lambda: self._frame_at(face, shown, geometry))

    def _frame_at(self, face, shown, geometry):
        for _ in range(3):
            out = self.clock_run(face, 1, "--at", shown, geometry=geometry)
            n, day, hms, _file = (out / "frames.log").read_text().split()[:4]
            # A start that took over a second shows the next second: the
            # frame must be the one for shown itself, so run again.
            if f"{day} {hms}" == shown:
                return (out / "frame-00001.raw").read_bytes()
        raise Failure(f"the emulator never showed {shown} in its first frame")


def eips_calls(events_text):
    events = (json.loads(line) for line in events_text.splitlines()
              if line.strip())
    return [e for e in events if e.get("event") == "eips"]


def calls_until(events_text, frames):
    """The argument lists of the eips calls up to the frames-th capture."""
    calls, taken = [], 0
    for line in events_text.splitlines():
        event = json.loads(line)
        if event.get("event") == "eips":
            calls.append(event["argv"])
        elif event.get("event") == "frame":
            taken += 1
            if taken == frames:
                break
    return calls
