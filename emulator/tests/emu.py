"""Runs programs on an emulated device made by emulator/emu-env, and reads
what it captured. Paths come from the environment that CTest sets:
EMU_ENV (emulator/emu-env), EMU_BUILD (the build directory), EMU_CLOCK
(the eink-clock binary) and EMU_OPEN_PROBE (a program that opens paths
through every entry the preloaded library covers)."""

import calendar
import json
import math
import os
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zlib

EMU_ENV = os.environ["EMU_ENV"]
BUILD = os.environ["EMU_BUILD"]
CLOCK = os.environ["EMU_CLOCK"]
OPEN_PROBE = os.environ["EMU_OPEN_PROBE"]
# Runs a command in a mount (and PID) namespace of its own, also in a chroot.
IN_NAMESPACE = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(EMU_ENV))), "tests", "in-namespace")

# Every process a test starts carries this variable, with a value of the
# test's own, in its environment.
TEST_MARK = "EMU_TEST_RUN"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, os.pardir, "tests"))
from guarded_scratch import guarded_scratch  # noqa: E402


def _guarded_scratch():
    """The folder for the temporary files of this test program, removed
    once it has ended, even by KILL."""
    scratch, held = guarded_scratch("emu-tests-")
    tempfile.tempdir = scratch
    return held


_SCRATCH_HELD = _guarded_scratch()


def pidfd_of(pid, check):
    """A pidfd of process pid once check(pid) holds for it, else None.
    check runs after the pidfd is open, and the process is then seen not
    to have ended: what check saw is the process the pidfd names, never a
    stranger that took over its number."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        if check(pid) and not ended(fd):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def ended(pidfd):
    """True once the process that the pidfd names has ended."""
    return bool(select.select([pidfd], [], [], 0)[0])


def send(pidfd, sig):
    """Sends sig to the process that the pidfd names, if it has not
    ended."""
    try:
        signal.pidfd_send_signal(pidfd, sig)
    except ProcessLookupError:
        pass


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def child_of(proc, pid, name):
    """A pidfd of process pid, once it is seen to be a child of proc (a
    Popen not yet waited for, whose number no other process can have) and
    to run the program name; None when it is not."""

    def check(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            program = f.read().split(b"\0")[0]
        return (proc.returncode is None and parent_of(pid) == proc.pid
                and os.path.basename(program) == name.encode())

    return pidfd_of(pid, check)


def marked(pid, value):
    """True when the process's environment holds TEST_MARK=value."""
    mark = f"{TEST_MARK}={value}".encode()
    # A zombie's environment reads as empty.
    with open(f"/proc/{pid}/environ", "rb") as f:
        return mark in f.read().split(b"\0")


def marked_processes(value):
    """(pid, command line) of each running process, other than this one,
    whose environment holds TEST_MARK=value."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            if not marked(int(name), value):
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(
                    errors="replace").strip()
        except OSError:
            continue
        found.append((int(name), command))
    return found


class Interrupted(Exception):
    """SIGINT or SIGTERM came: the test ends here, with its clean-ups."""


_result = None  # the result of the tests under way, to stop them
_current = "no test"  # the test under way


def _interrupted(signum, frame):
    # A second signal ends at once; what the tests started is tied to them.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if _result is not None:
        # A failed subtest then ends its test too.
        _result.failfast = True
        _result.stop()
    raise Interrupted(f"interrupted by {signal.Signals(signum).name}")


def main():
    """unittest.main for a test file: Ctrl-C (SIGINT) and CTest's time-out
    (SIGTERM) end the test under way through its clean-ups, which end what
    it started, run no test after it, and exit with 130 or 143; so does
    SIGALRM at EMU_TEST_LIMIT seconds, once it has said where it was. Exits
    77, CTest's skip, when every test was skipped. Names each test as it
    starts."""
    caught = []

    def handler(signum, frame):
        caught.append(signum)
        _interrupted(signum, frame)

    def out_of_time(signum, frame):
        # What the test under way had running, before its clean-ups end it.
        mark = os.environ.get(TEST_MARK)
        running = "; ".join(f"pid {pid} {command}" for pid, command in
                            (marked_processes(mark) if mark else []))
        print(f"\n{sys.argv[0]}: timed out after {limit} s, the program's "
              f"own limit, in {_current}; its processes: "
              f"{running or 'none'}", file=sys.stderr, flush=True)
        handler(signum, frame)

    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)
    # CTest's time-out kills at once: a limit below it, from CMake, ends the
    # test under way through its clean-ups first.
    limit = int(os.environ.get("EMU_TEST_LIMIT", "0"))
    if limit > 0:
        signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(limit)
    # A line for each test as it starts, so that a time-out shows where.
    program = unittest.main(exit=False, verbosity=2)
    signal.alarm(0)
    result = program.result
    if caught:
        print(f"{sys.argv[0]}: interrupted by "
              f"{signal.Signals(caught[0]).name}: the test under way ended "
              "with what it started, and no test after it ran",
              file=sys.stderr)
        sys.exit(128 + caught[0])
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(not result.wasSuccessful())


class TestCase(unittest.TestCase):
    """After each test, no process that it started may be left running: a
    few seconds for them to end, then the test fails naming them, and they
    are killed."""

    def run(self, result=None):
        global _result, _current
        _result, _current = result, self.id()
        return super().run(result)

    def setUp(self):
        super().setUp()
        value = uuid.uuid4().hex
        before = os.environ.get(TEST_MARK)
        os.environ[TEST_MARK] = value
        # Added first, so it runs after every other clean-up.
        self.addCleanup(self._none_left, value, before)

    def _none_left(self, value, before):
        if before is None:
            os.environ.pop(TEST_MARK, None)
        else:
            os.environ[TEST_MARK] = before
        deadline = time.monotonic() + 10
        while left := marked_processes(value):
            if time.monotonic() > deadline:
                for pid, _ in left:
                    # Killed by a pidfd, once the process it names is seen
                    # to carry the mark: never a stranger with its number.
                    fd = pidfd_of(pid, lambda pid: marked(pid, value))
                    if fd is not None:
                        send(fd, signal.SIGKILL)
                        os.close(fd)
                self.fail("left running after the test: " + "; ".join(
                    f"pid {pid} {command}" for pid, command in left))
            time.sleep(0.05)


# Prefixed to the commands a test starts in sessions of their own, which
# then end with the test (a parent-death signal), even when CTest kills it
# at its time-out; what they start is tied to them by the emulator itself.
# The signal comes when the thread that started them ends: start them from
# the test's own thread, or one that outlives them.
TIED = ["setpriv", "--pdeathsig", "KILL", "--"] if shutil.which(
    "setpriv") else []


def run_command(args, timeout, **kw):
    """subprocess.run(args, capture_output=True, text=True) in a session of
    its own; at the timeout the whole process group is killed, not only
    the command, and the test fails with what it had printed."""
    proc = subprocess.Popen(TIED + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **kw)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired as e:
        end_session(proc)
        proc.stdout.close()
        proc.stderr.close()
        said = e.stderr or b""
        if isinstance(said, bytes):
            said = said.decode(errors="replace")
        raise AssertionError(f"{args} did not end in {timeout} s; its "
                             f"error output: {said!r}") from None
    return subprocess.CompletedProcess(args, proc.returncode, stdout, stderr)


def end_session(proc):
    """Kills a command started in a session of its own, with its group,
    while it is not yet waited for: until then its number names its group
    and no other. Once waited for, its number may be another's."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def start(args, **kw):
    """subprocess.Popen(args, **kw) in a session of its own, tied to the
    test; a clean-up of the test must end it with end_session."""
    return subprocess.Popen(TIED + args, start_new_session=True, **kw)


def wait_until(done, what, timeout=60):
    """Polls done() until it returns a true value, which it returns; fails
    naming what did not come in time."""
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(
                f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def write_faults(path, *words):
    """Switches the running faults in the file at path to exactly these,
    in one step."""
    with open(path + ".new", "w") as f:
        f.write(" ".join(words) + "\n")
    os.replace(path + ".new", path)


POWER_ON = 0x5A  # every byte of a new framebuffer
R2_ERASE = 30627  # the dial erase: dx^2 + dy^2 <= R^2 + margin
HALF_BOX = 175

# Tail to tip, and the brush half-width, at 600 x 800 (centre 300, 400).
HANDS = {
    "10:08:37": [((313, 385), (183, 530), 0), ((284, 412), (437, 292), 1),
                 ((317, 411), (176, 316), 2)],
    "15:30:45": [((320, 400), (125, 400), 0), ((302, 380), (286, 574), 1),
                 ((281, 395), (445, 439), 2)],
}


def png_bytes(width, height, rows, color_type=0):
    """A PNG of 8-bit samples; rows are bytes objects without filter bytes.
    color_type: 0 gray, 2 RGB, 4 gray + alpha, 6 RGBA."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(
            ">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0,
                             0)) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def read_png(data):
    """(width, height, channels, rows) of an 8-bit PNG without palette or
    interlace; rows are bytes objects."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        (length, ) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(
                ">IIBBBBB", body)
            assert depth == 8 and interlace == 0, (depth, interlace)
            channels = {0: 1, 2: 3, 4: 2, 6: 4}[color]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        if kind == 2:
            cur = bytearray((c + b) & 0xFF for c, b in zip(cur, prev))
        elif kind:
            for i in range(stride):
                a = cur[i - channels] if i >= channels else 0
                b = prev[i]
                c = prev[i - channels] if i >= channels else 0
                if kind == 1:
                    pred = a
                elif kind == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else b if pb <= pc \
                        else c
                cur[i] = (cur[i] + pred) & 0xFF
        rows.append(bytes(cur))
        prev = cur
    return width, height, channels, rows


def face_level(x, y):
    """The test face's darkness at (x, y), 0 (white) to 15: a pattern
    that tells any two neighbouring 8 x 8 blocks apart."""
    return (x // 8 + 3 * (y // 8)) % 16


def write_face(path, width, height):
    """Grays that are exact 4-bit levels, so both depths know the answer."""
    rows = [
        bytes(255 - 17 * face_level(x, y) for x in range(width))
        for y in range(height)
    ]
    with open(path, "wb") as f:
        f.write(png_bytes(width, height, rows))


class Geometry:

    def __init__(self, xres=600, yres=800, xres_virtual=None, bpp=4):
        self.xres, self.yres, self.bpp = xres, yres, bpp
        self.xres_virtual = xres if xres_virtual is None else xres_virtual
        self.line_bytes = self.xres_virtual * bpp >> 3
        self.cx, self.cy = xres >> 1, yres >> 1

    def args(self):
        return [
            "--xres", str(self.xres), "--yres", str(self.yres),
            "--xres-virtual", str(self.xres_virtual), "--bpp", str(self.bpp)
        ]

    def erased(self, x, y):
        dx, dy = x - self.cx, y - self.cy
        return (abs(dx) <= HALF_BOX and abs(dy) <= HALF_BOX
                and dx * dx + dy * dy <= R2_ERASE)

    def erased_pixels(self):
        for y in range(self.cy - HALF_BOX, self.cy + HALF_BOX + 1):
            for x in range(self.cx - HALF_BOX, self.cx + HALF_BOX + 1):
                if self.erased(x, y):
                    yield x, y

    def darkness(self, mem, x, y):
        """0 (paper) .. 15 (ink) at 4 bits; 255 - byte at 8 bits."""
        if self.bpp == 4:
            b = mem[self.line_bytes * y + x // 2]
            return b & 0x0F if x & 1 else b >> 4
        return 255 - mem[self.line_bytes * y + x]

    def ink(self):
        return 15 if self.bpp == 4 else 255

    def face_darkness(self, x, y):
        level = face_level(x, y)
        return level if self.bpp == 4 else 17 * level

    def visible_offsets(self):
        """Byte offsets and nibble masks of every visible pixel."""
        for y in range(self.yres):
            for x in range(self.xres):
                if self.bpp == 4:
                    yield self.line_bytes * y + x // 2, 0x0F if x & 1 else 0xF0
                else:
                    yield self.line_bytes * y + x, 0xFF

    def padding_intact(self, mem):
        """True when every byte, or half byte at 4 bits, beyond the visible
        pixels of a line still holds the power-on pattern."""
        seen = bytearray(len(mem))
        for off, mask in self.visible_offsets():
            seen[off] |= mask
        return all((mem[i] ^ POWER_ON) & ~seen[i] & 0xFF == 0
                   for i in range(len(mem)))


def bresenham(x0, y0, x1, y1):
    """The integer walk from (x0, y0) to (x1, y1), both ends included."""
    dx, sx = abs(x1 - x0), 1 if x0 < x1 else -1
    dy, sy = abs(y1 - y0), 1 if y0 < y1 else -1
    err = int((dx if dx > dy else -dy) / 2)
    x, y = x0, y0
    while True:
        yield x, y
        if (x, y) == (x1, y1):
            return
        e2 = err
        if e2 > -dx:
            err -= dy
            x += sx
        if e2 < dy:
            err += dx
            y += sy


def hand_pixels(geometry, hands):
    """Every pixel the hands ink: square brushes along each walk, less what
    falls outside the erase."""
    inked = set()
    for (x0, y0), (x1, y1), w in hands:
        for x, y in bresenham(x0, y0, x1, y1):
            for i in range(-w, w + 1):
                for j in range(-w, w + 1):
                    if geometry.erased(x + i, y + j):
                        inked.add((x + i, y + j))
    return inked


PI = 3.141592653589793
TAIL = 20.0
# Second, minute and hour hand: length and brush half-width.
HAND_SHAPES = ((175.0, 0), (175.0, 1), (150.0, 2))


def round_px(v):
    """To a pixel index as the clock rounds: nearest, ties to even,
    saturated to 0 .. 2^32 - 1."""
    r = round(v)
    return 0 if not r > 0 else min(r, 0xFFFFFFFF)


def hand_angles(sec, minute, hour):
    """Second, minute and hour angles, evaluated in the clock's order so
    that every rounding matches."""
    h12 = hour - 12 if hour > 12 else hour
    theta_s = ((sec * 2.0) * PI) / 60.0
    theta_m = (((sec * 2.0) * PI) / 60.0 + (minute * 2.0) * PI) / 60.0
    theta_h = (((minute * 2.0) * PI) / 60.0 + (h12 * 2.0) * PI) / 12.0
    return theta_s, theta_m, theta_h


def hand_segment(cx, cy, length, theta):
    """Tail and tip pixels of a hand, through the maths library's sin and
    cos in double precision, as the clock computes them."""
    tip = (round_px(cx + length * math.sin(theta)),
           round_px(cy - length * math.cos(theta)))
    tail = (round_px(cx + TAIL * math.sin(theta + PI)),
            round_px(cy - TAIL * math.cos(theta + PI)))
    return tail, tip


def hands_at(geometry, hms):
    """The three hands (tail, tip, half-width) drawn for "HH:MM:SS", in
    drawing order."""
    hour, minute, sec = (int(v) for v in hms.split(":"))
    return [
        (*hand_segment(geometry.cx, geometry.cy, length, theta), w)
        for (length, w), theta in zip(HAND_SHAPES,
                                      hand_angles(sec, minute, hour))
    ]


def frame_faults(geometry, mem, hands, outside):
    """Differences from the expected screen, at most a few: hands inked,
    the rest of the disc paper, outside(x, y) darkness elsewhere."""
    inked = hand_pixels(geometry, hands)
    faults = []
    for y in range(geometry.yres):
        for x in range(geometry.xres):
            got = geometry.darkness(mem, x, y)
            if (x, y) in inked:
                want, what = geometry.ink(), "hand"
            elif geometry.erased(x, y):
                want, what = 0, "disc"
            else:
                want, what = outside(x, y), "outside"
            if got != want:
                faults.append(f"({x},{y}) {what}: {got} not {want}")
                if len(faults) >= 8:
                    return faults
    return faults


class FrameChecker:
    """Checks whole frames at the speed of a byte comparison: outside the
    erase nothing differs from a reference frame, inside there is paper
    and the hands of the time shown."""

    def __init__(self, geometry, reference):
        self.g = geometry
        self.reference = reference
        blank = bytearray(reference)
        for off, mask, _ in self._ops(geometry.erased_pixels()):
            blank[off] = blank[off] & ~mask & 0xFF | self._paper(mask)
        self.blank = bytes(blank)
        self.hands = {}

    def _paper(self, mask):
        return 0 if self.g.bpp == 4 else mask

    def _ops(self, pixels):
        """(byte offset, mask, ink bits) of each pixel."""
        ops = []
        for x, y in pixels:
            if self.g.bpp == 4:
                mask = 0x0F if x & 1 else 0xF0
                ops.append((self.g.line_bytes * y + x // 2, mask, mask))
            else:
                ops.append((self.g.line_bytes * y + x, 0xFF, 0))
        return ops

    def _hand(self, key, hand):
        ops = self.hands.get(key)
        if ops is None:
            ops = self.hands[key] = self._ops(hand_pixels(self.g, [hand]))
        return ops

    def expected(self, hms):
        """The frame that shows "HH:MM:SS"."""
        hour, minute, sec = (int(v) for v in hms.split(":"))
        second_hand, minute_hand, hour_hand = hands_at(self.g, hms)
        frame = bytearray(self.blank)
        for key, hand in ((("s", sec), second_hand),
                          (("m", minute, sec), minute_hand),
                          (("h", hour, minute), hour_hand)):
            for off, mask, ink in self._hand(key, hand):
                frame[off] = frame[off] & ~mask & 0xFF | ink
        return frame

    def faults(self, mem, hms):
        """At most a few differences of mem from the frame for hms."""
        want = self.expected(hms)
        if mem == want:
            return []
        if len(mem) != len(want):
            return [f"{len(mem)} bytes, not {len(want)}"]
        inked = hand_pixels(self.g, hands_at(self.g, hms))
        faults = []
        for off in differing_bytes(mem, want):
            y, column = divmod(off, self.g.line_bytes)
            xs = (2 * column, 2 * column + 1) if self.g.bpp == 4 else (
                column, )
            for x in xs:
                if x >= self.g.xres:
                    continue
                got = self.g.darkness(mem, x, y)
                need = self.g.darkness(want, x, y)
                if got != need:
                    what = ("hand" if (x, y) in inked else
                            "disc" if self.g.erased(x, y) else "outside")
                    faults.append(f"({x},{y}) {what}: {got} not {need}")
                    if len(faults) >= 8:
                        return faults
        return faults or ["bytes beyond the visible pixels changed"]


def differing_bytes(a, b, block=4096):
    """The offsets at which two byte strings of one length differ, found
    block by block, so that a few differences cost little."""
    for start in range(0, len(a), block):
        x, y = a[start:start + block], b[start:start + block]
        if x != y:
            yield from (start + i for i, (p, q) in enumerate(zip(x, y))
                        if p != q)


def shown_seconds(shown):
    """"YYYY-MM-DD HH:MM:SS" as seconds, read as UTC."""
    return calendar.timegm(time.strptime(shown, "%Y-%m-%d %H:%M:%S"))


class FrameWatch:
    """Checks every frame of a running device as it is captured, then
    deletes its files, so that a run of any length keeps the disk small."""

    def __init__(self, dev, geometry, max_faults=3):
        self.dev, self.g = dev, geometry
        self.checker = None
        self.shown = []  # "YYYY-MM-DD HH:MM:SS" of each frame, in order
        self.numbers = []
        self.faults = []  # (frame, shown, differences), the first few
        self.max_faults = max_faults
        self.behind = 0  # frames listed, not yet checked
        self._read = 0

    def poll(self, until=None):
        """Checks the frames listed since the last call, or those it can
        before time.monotonic() passes until: the rest wait for the next
        call, so that a checker slower than the clock still gets back to
        its caller's deadline. The frames not yet checked are counted in
        behind."""
        try:
            with open(os.path.join(self.dev.out, "frames.log"), "rb") as f:
                f.seek(self._read)
                text = f.read()
        except FileNotFoundError:
            return
        text = text[:text.rfind(b"\n") + 1]  # whole lines only
        lines = text.splitlines(keepends=True)
        self.behind = len(lines)
        for line in lines:
            if until is not None and time.monotonic() > until:
                break
            self._read += len(line)
            self.behind -= 1
            words = line.decode().split()
            n, shown = int(words[0]), " ".join(words[1:-1])
            self._check(n, shown)
            for ext in (".raw", ".png"):
                os.remove(os.path.join(self.dev.out, "frame-%05d%s" %
                                       (n, ext)))

    def failed(self):
        """True once the first few faulty frames are recorded: frames after
        them are no longer compared, so that a fault cannot make a run
        slower than its clock."""
        return len(self.faults) >= self.max_faults

    def report(self):
        """The faults recorded, one frame a line."""
        return "\n".join(f"frame {n} ({shown}): " + "; ".join(faults)
                         for n, shown, faults in self.faults)

    def _check(self, n, shown):
        self.numbers.append(n)
        self.shown.append(shown)
        if self.failed():
            return
        mem = self.dev.raw_frame(n)
        if self.checker is None:
            self.checker = FrameChecker(self.g, mem)
        faults = (["no time shown"] if shown == "-" else
                  self.checker.faults(mem, shown.split()[1]))
        if faults:
            self.faults.append((n, shown, faults))


class Device:
    """An emulated device in a temporary directory."""

    def __init__(self, *emu_args):
        self._tmp = tempfile.TemporaryDirectory(prefix="emu-test-")
        self.dir = self._tmp.name
        self.root = os.path.join(self.dir, "root")
        self.out = os.path.join(self.dir, "out")
        self.proc = None
        result = subprocess.run(
            [EMU_ENV, "--root", self.root, "--out", self.out, "--build",
             BUILD, "--raw", *emu_args],
            capture_output=True, text=True, check=False)
        if result.returncode != 0:
            raise RuntimeError(f"emu-env failed: {result.stderr}")
        self.env = dict(os.environ, LC_ALL="C")
        for line in result.stdout.splitlines():
            words = shlex.split(line)
            if words[:1] == ["unset"]:
                for name in words[1:]:
                    self.env.pop(name, None)
                continue
            assert words[0] == "export" and len(words) == 2, line
            name, value = words[1].split("=", 1)
            self.env[name] = value

    def close(self):
        self.stop()
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, *clock_args, program=None):
        self.proc = subprocess.Popen([*TIED, program or CLOCK, *clock_args],
                                     env=self.env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     start_new_session=True)

    def wait_for(self, done, timeout=60):
        """Polls done(self) until it holds or the program ends; False when
        the time ran out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if done(self) or self.proc.poll() is not None:
                return done(self)
            time.sleep(0.02)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def pause(self, paused):
        """Stops (True) or continues (False) the program and what it runs,
        its process group, while it is not yet waited for: until then its
        number names that group and no other. The emulated time goes on."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid,
                      signal.SIGSTOP if paused else signal.SIGCONT)

    def stop(self):
        """Kills the program and its children; returns (status, stdout,
        stderr), status None when it was still running."""
        if self.proc is None:
            return None, b"", b""
        status = self.proc.poll()
        if status is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        stdout, stderr = self.proc.communicate(timeout=60)
        self.proc = None
        return status, stdout, stderr

    def events(self):
        try:
            with open(os.path.join(self.out, "events.log"), "rb") as f:
                lines = f.read().split(b"\n")
        except FileNotFoundError:
            return []
        # The last line may still be being written.
        events = []
        for line in lines:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
        return events

    def count(self, kind):
        return sum(1 for e in self.events() if e["event"] == kind)

    def frames(self):
        """(number, shown, file) of each captured frame, in order."""
        try:
            with open(os.path.join(self.out, "frames.log")) as f:
                lines = [line.split() for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [(int(w[0]), w[2] if len(w) > 3 else w[1], w[-1])
                for w in lines]

    def raw_frame(self, n):
        with open(os.path.join(self.out, "frame-%05d.raw" % n), "rb") as f:
            return f.read()

    def set_faults(self, *words):
        """Switches the running faults to exactly these, in one step."""
        write_faults(self.env["EINK_EMU_FAULTS"], *words)

    def framebuffer(self):
        with open(os.path.join(self.root, "dev", "fb0"), "rb") as f:
            return f.read()


def event_bytes(text):
    """The bytes of a logged string: one code point per byte."""
    return text.encode("latin-1")
