"""What the kernel tier's parts share: the screen, progress lines and
commands."""

import struct
import subprocess
import threading
import zlib
from pathlib import Path

ME = "test-kernels"
REPO = Path(__file__).resolve().parent.parent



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
GEOMETRY = GEOMETRIES[0]
XRES, YRES, XRES_VIRTUAL, BPP = 600, 800, 608, 8
LINE_BYTES = GEOMETRY.line_bytes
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


def write_png(path, frame, geometry):
    """The visible pixels of an 8-bit frame (padding dropped) as a gray
    PNG, for looking at."""
    g = geometry
    rows = b"".join(b"\0" + frame[y * g.line_bytes:y * g.line_bytes + g.xres]
                    for y in range(min(g.yres, len(frame) // g.line_bytes)))
    height = len(rows) // (g.xres + 1)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    Path(path).write_bytes(
        b"\x89PNG\r\n\x1a\n" +
        chunk(b"IHDR", struct.pack(">IIBBBBB", g.xres, height, 8, 0, 0, 0, 0)) +
        chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
