"""The guest's frames against the emulator's: the second each one shows,
the bytes compared, both kept on disk with a PNG beside each to look at."""

import calendar
import struct
import time
import zlib
from pathlib import Path


def epoch(clock_at):
    """The second a guest's clock is set to ("YYYY-MM-DD HH:MM:SS" UTC), or
    None for "next", its own time."""
    if clock_at == "next":
        return None
    return calendar.timegm(time.strptime(clock_at, "%Y-%m-%d %H:%M:%S"))


def utc(sec):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(sec))


def shown_second(calls, i):
    """The second the clock read before the refresh calls[i], or None when
    the bounds straddle a second. The clock reads the time after the call
    before returns; after a refresh it sleeps a second first."""
    if i == 0:
        return None, 0, calls[i]["start_us"]
    prev = calls[i - 1]
    lo = prev["end_us"] + (1000000 if "frame" in prev else 0)
    hi = calls[i]["start_us"]
    if lo // 1000000 != hi // 1000000:
        return None, lo, hi
    return lo // 1000000, lo, hi


def first_difference(got, want, line_bytes):
    diffs = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
    if not diffs:
        return f"{len(got)} bytes, the emulator's {len(want)}"
    i = diffs[0]
    return (f"{len(diffs)} bytes differ, the first at x {i % line_bytes}, "
            f"y {i // line_bytes}: {got[i]:#04x}, emulator {want[i]:#04x}")


# The gray of a byte's high and of its low 4-bit pixel, as the emulator
# shows a level of darkness.
HIGH_GRAY = bytes(255 - 17 * (b >> 4) for b in range(256))
LOW_GRAY = bytes(255 - 17 * (b & 0x0F) for b in range(256))


def visible_gray(line, g):
    """A line's visible pixels as 8-bit gray, 255 white: its first bytes,
    or at 4 bits its nibbles, the even x's the high one."""
    if g.bpp == 8:
        return bytes(line[:g.xres])
    packed = bytes(line[:(g.xres + 1) // 2])
    out = bytearray(2 * len(packed))
    out[0::2] = packed.translate(HIGH_GRAY)
    out[1::2] = packed.translate(LOW_GRAY)
    return bytes(out[:g.xres])


def write_png(path, frame, geometry):
    """The visible pixels of a frame (padding dropped) as a gray PNG, for
    looking at."""
    g = geometry
    rows = b"".join(b"\0" + visible_gray(frame[y * g.line_bytes:], g)
                    for y in range(min(g.yres, len(frame) // g.line_bytes)))
    height = len(rows) // (g.xres + 1)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    Path(path).write_bytes(
        b"\x89PNG\r\n\x1a\n" +
        chunk(b"IHDR", struct.pack(">IIBBBBB", g.xres, height, 8, 0, 0, 0,
                                   0)) +
        chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def png_beside(work, name, data, geometry):
    """A PNG of the frame work/NAME holds, beside it."""
    if len(data) >= geometry.line_bytes:
        write_png(work / (name[:-len(".raw")] + ".png"), data, geometry)


def keep_frame(work, name, data, geometry):
    """A frame as the emulator gave it, and a PNG beside."""
    (work / name).write_bytes(data)
    png_beside(work, name, data, geometry)


class Frame:
    """A frame the guest took: n, the second it shows (sec, None when the
    clock read the time across a second boundary, between lo and hi), and
    diff, how it differs from the emulator's frame for that second (None
    when it is the same)."""

    def __init__(self, n, sec, lo, hi, diff, path, emulator):
        self.n, self.sec, self.lo, self.hi = n, sec, lo, hi
        self.diff, self.path, self.emulator = diff, path, emulator

    def differs(self):
        return f"frame {self.n} ({utc(self.sec)}): {self.diff}"

    def fault(self):
        """What is wrong with it, or None."""
        if self.sec is None:
            return (f"frame {self.n}: the clock read the time between "
                    f"{self.lo / 1e6:.3f} and {self.hi / 1e6:.3f}, across a "
                    "second boundary")
        if self.diff is not None:
            return (f"{self.differs()}; compare {self.path} with "
                    f"{self.emulator}")
        return None


def walk(calls, files, emu, face, geometry, work, step=""):
    """The frames among calls (the eips calls, as logged, in order), each
    against the emulator's frame for the second it shows, over face on
    geometry. Both are in work, with a PNG beside each: the guest's as
    files named it (STEP.frame-N.raw in a step, else frame-N.raw; already
    written there), the emulator's as STEP.emulator-N.raw or
    emulator-N.raw."""
    prefix = f"{step}." if step else ""
    frames = []
    for i, c in enumerate(calls):
        if "frame" not in c:
            continue
        n = c["frame"]
        name = f"{prefix}frame-{n:05d}.raw"
        emulator = f"{prefix}emulator-{n:05d}.raw"
        got = files.get(name, b"")
        if name in files:
            png_beside(work, name, got, geometry)
        sec, lo, hi = shown_second(calls, i)
        diff = None
        if sec is not None:
            want = emu.frame_at(face, utc(sec), geometry=geometry)
            keep_frame(work, emulator, want, geometry)
            if got != want:
                diff = first_difference(got, want, geometry.line_bytes)
        frames.append(Frame(n, sec, lo, hi, diff, work / name, emulator))
    return frames
