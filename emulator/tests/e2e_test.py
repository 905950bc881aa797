"""End-to-end tests: the real eink-clock on the emulated device.
Run one class with: python3 e2e_test.py CLASS (CTest sets the paths; see
emu.py)."""

import calendar
import os
import sys
import time
import unittest

import emu
from emu import Device, Geometry

DAY = "2024-03-01 "


def complete_frames(events):
    """The events up to the last sleep: whole frames only, since the
    program was killed at some point of the next one."""
    last = max((i for i, e in enumerate(events) if e["event"] == "sleep"),
               default=-1)
    return events[:last + 1]


def conversation(events):
    """The platform calls alone: eips argument vectors, update writes and
    captures."""
    calls = []
    for e in events:
        if e["event"] == "eips":
            calls.append(("eips", tuple(e["argv"])))
        elif e["event"] == "update":
            calls.append(("update", emu.event_bytes(e["bytes"])))
        elif e["event"] in ("time", "sleep"):
            calls.append((e["event"], ))
        elif e["event"] == "frame":
            calls.append(("frame", e["by"]))
    return calls


def wait(test, dev, done):
    if not dev.wait_for(done):
        status, _, stderr = dev.stop()
        test.fail(f"gave up waiting: status {status}, stderr {stderr!r}, "
                  f"last events {dev.events()[-4:]}")


SETUP = [("eips", ("eips", "-c")),
         ("eips", ("eips", "-g", "/mnt/us/clockFrame2.png"))]


class FaceDevice(Device):
    """A device with the test face at the screen's size."""

    def __init__(self, geometry, *emu_args):
        super().__init__(*geometry.args(), "--no-face", *emu_args)
        face = os.path.join(self.root, "mnt", "us", "clockFrame2.png")
        emu.write_face(face, geometry.xres, geometry.yres)


class Hands(unittest.TestCase):
    """The first frame at a chosen time: hands on their segments, the rest
    of the disc white, the face untouched outside it."""

    def test_hands_disc_and_face(self):
        for bpp in (4, 8):
            for shown, hands in emu.HANDS.items():
                with self.subTest(bpp=bpp, time=shown):
                    g = Geometry(bpp=bpp)
                    with FaceDevice(g, "--at", DAY + shown) as dev:
                        dev.start()
                        wait(self, dev, lambda d: d.frames())
                        n, got_shown, _ = dev.frames()[0]
                        self.assertEqual(got_shown, shown)
                        self.assertEqual(
                            emu.frame_faults(g, dev.raw_frame(n), hands,
                                             g.face_darkness), [])


class Padding(unittest.TestCase):
    """Lines longer than the screen: the bytes past the visible pixels are
    never written, and the picture still lands on the right lines."""

    def test_padding_never_written(self):
        for xres, xres_virtual, bpp in ((600, 640, 4), (600, 640, 8),
                                        (601, 602, 4)):
            with self.subTest(xres=xres, xres_virtual=xres_virtual, bpp=bpp):
                g = Geometry(xres=xres, xres_virtual=xres_virtual, bpp=bpp)
                with FaceDevice(g, "--at", DAY + "10:08:37") as dev:
                    dev.start("0")
                    wait(self, dev, lambda d: len(d.frames()) >= 3)
                    for n, _, _ in dev.frames()[:3]:
                        self.assertTrue(g.padding_intact(dev.raw_frame(n)),
                                        f"frame {n}")
                    n, shown, _ = dev.frames()[0]
                    self.assertEqual(shown, "10:08:37")
                    self.assertEqual(
                        emu.frame_faults(g, dev.raw_frame(n),
                                         emu.HANDS["10:08:37"],
                                         g.face_darkness), [])


class Conversation(unittest.TestCase):
    """What the clock says to the platform, in order."""

    def run_frames(self, *emu_args):
        with FaceDevice(Geometry(), *emu_args) as dev:
            dev.start()
            wait(self, dev, lambda d: d.count("sleep") >= 3)
            calls = conversation(complete_frames(dev.events()))
            status, stdout, stderr = dev.stop()
            self.assertIsNone(status)
            self.assertEqual((stdout, stderr), (b"", b""))
            try:
                with open(os.path.join(dev.out, "update_display.bytes"),
                          "rb") as f:
                    written = f.read()
            except FileNotFoundError:
                written = None
            return calls, written

    def test_update_file(self):
        calls, written = self.run_frames()
        self.assertEqual(calls[:2], SETUP)
        frame = [("time", ), ("update", b"1\n"), ("frame", "update"),
                 ("sleep", )]
        frames = (len(calls) - 2) // 4
        self.assertGreaterEqual(frames, 3)
        self.assertEqual(calls[2:], frame * frames)
        # Nothing else was written to the file, not even between frames.
        self.assertTrue(written.startswith(b"1\n" * frames))
        self.assertEqual(written.replace(b"1\n", b""), b"")

    def test_no_update_file(self):
        calls, written = self.run_frames("--no-update-file")
        self.assertEqual(calls[:2], SETUP)
        frame = [("time", ), ("eips", ("eips", "")), ("frame", "eips"),
                 ("sleep", )]
        frames = (len(calls) - 2) // 4
        self.assertGreaterEqual(frames, 3)
        self.assertEqual(calls[2:], frame * frames)
        self.assertIsNone(written)


class Argument(unittest.TestCase):
    """MIN_FRAME_MS, measured as the time from reading the clock for a
    frame to the one-second sleep after it."""

    def holds(self, *clock_args, faults=()):
        """How much longer than the one-second sleep each frame lasted, from
        one logged sleep to the next. That gap holds a whole frame, so the
        time the clock takes to draw and log cannot make a hold look short."""
        with Device("--no-face") as dev:
            dev.set_faults(*faults)
            dev.start(*clock_args)
            wait(self, dev, lambda d: d.count("sleep") >= 3)
            events = complete_frames(dev.events())
            self.assertIsNone(dev.stop()[0])
        sleeps = [e["ms"] for e in events if e["event"] == "sleep"]
        self.assertGreaterEqual(len(sleeps), 3)
        return [b - a - 1000 for a, b in zip(sleeps, sleeps[1:])]

    def test_min_frame_ms(self):
        # now_ms and the log both count whole milliseconds: a hold can look
        # 1 ms short. Upper bounds take the shortest frame, so one slow frame
        # on a busy machine does not count.
        cases = [
            ((), 199, 600),  # default 200
            (("0", ), 0, 190),
            (("0", "5000", "x"), 0, 190),  # extra arguments ignored
            (("1500", "20"), 1499, None),
        ]
        for args, at_least, shortest_below in cases:
            with self.subTest(args=args):
                holds = self.holds(*args)
                self.assertTrue(all(h >= at_least for h in holds), holds)
                if shortest_below is not None:
                    self.assertLess(min(holds), shortest_below, holds)

    def test_slow_refresh(self):
        # A frame lasts the larger of MIN_FRAME_MS and its own work, here
        # mostly a slow refresh: the work counts towards the interval, not
        # on top of it.
        for interval, delay in ((1000, 400), (300, 800)):
            with self.subTest(interval=interval, delay=delay):
                holds = self.holds(str(interval),
                                   faults=[f"refresh-delay={delay}"])
                longer = max(interval, delay)
                self.assertTrue(all(h >= longer - 1 for h in holds), holds)
                self.assertLess(min(holds), longer + 200, holds)


class SetupFaults(unittest.TestCase):
    """A framebuffer that cannot be used: status 1, one line, no drawing
    and no other call to the platform."""

    def test_each_fault(self):
        geometry = ("eink-clock: /dev/fb0: unusable geometry %s, virtual width"
                    " %d (needs at least 353x353 and a virtual width no "
                    "smaller than the visible one)")
        cases = [
            (["--fail", "open"],
             "eink-clock: cannot open /dev/fb0: Permission denied"),
            (["--fail", "ioctl"], "eink-clock: cannot read the screen "
             "information of /dev/fb0: Invalid argument"),
            (["--fail", "mmap"], "eink-clock: cannot map 240000 bytes of "
             "/dev/fb0: Cannot allocate memory"),
            (["--fail", "mmap", "--bpp", "8", "--xres-virtual", "640"],
             "eink-clock: cannot map 512000 bytes of /dev/fb0: Cannot "
             "allocate memory"),
            (["--bpp", "16"], "eink-clock: /dev/fb0: unsupported depth of 16 "
             "bits per pixel (needs 4 or 8)"),
            (["--bpp", "1"], "eink-clock: /dev/fb0: unsupported depth of 1 "
             "bits per pixel (needs 4 or 8)"),
            (["--xres", "352"], geometry % ("352x800", 352)),
            (["--yres", "352"], geometry % ("600x352", 600)),
            (["--xres-virtual", "599"], geometry % ("600x800", 599)),
            # At 4 bits an odd width needs its last half byte.
            (["--xres", "601"], "eink-clock: /dev/fb0: lines of 300 bytes, "
             "from the virtual width 601, cannot hold 601 pixels of 4 bits"),
        ]
        for emu_args, message in cases:
            with self.subTest(emu_args=emu_args):
                with Device("--no-face", *emu_args) as dev:
                    before = dev.framebuffer()
                    dev.start()
                    self.assertTrue(dev.wait_for(lambda d: not d.running()))
                    status, stdout, stderr = dev.stop()
                    self.assertEqual(status, 1)
                    self.assertEqual(stdout, b"")
                    self.assertEqual(stderr.decode(), message + "\n")
                    self.assertEqual(dev.framebuffer(), before)
                    self.assertTrue(all(b == emu.POWER_ON for b in before))
                    self.assertEqual(dev.events(), [])


class EipsFaults(unittest.TestCase):
    """A missing or failing eips does not stop the clock."""

    def test_with_update_file(self):
        g = Geometry()
        for fault, eips_calls in (("eips-missing", []), ("eips-fail",
                                                         SETUP)):
            with self.subTest(fault=fault):
                with Device("--no-face", "--fail", fault,
                            "--at", DAY + "10:08:37") as dev:
                    dev.start("0")
                    wait(self, dev, lambda d: len(d.frames()) >= 3)
                    self.assertTrue(dev.running())
                    calls = conversation(dev.events())
                    self.assertEqual([c for c in calls if c[0] == "eips"],
                                     eips_calls)
                    # Nothing cleared the screen or drew the face.
                    n, shown, _ = dev.frames()[0]
                    self.assertEqual(shown, "10:08:37")
                    def power_on(x, y):
                        return emu.POWER_ON >> 4 if x % 2 == 0 else (
                            emu.POWER_ON & 0x0F)

                    self.assertEqual(
                        emu.frame_faults(g, dev.raw_frame(n),
                                         emu.HANDS["10:08:37"],
                                         power_on), [])
                    status, _, stderr = dev.stop()
                    self.assertNotIn(b"eink-clock", stderr)

    def test_without_update_file(self):
        for fault in ("eips-missing", "eips-fail"):
            with self.subTest(fault=fault):
                with Device("--no-face", "--no-update-file", "--fail",
                            fault) as dev:
                    dev.start("0")
                    wait(self, dev, lambda d: d.count("sleep") >= 3)
                    self.assertTrue(dev.running())
                    calls = conversation(complete_frames(dev.events()))
                    refresh = [c for c in calls if c == ("eips",
                                                         ("eips", ""))]
                    frames = calls.count(("sleep", ))
                    self.assertEqual(len(refresh),
                                     frames if fault == "eips-fail" else 0)
                    self.assertEqual(dev.frames(), [])


def shown_times(dev):
    """The local time each captured frame showed, as seconds (the clock
    runs in UTC here)."""
    return [
        calendar.timegm(time.strptime(e["shown"], "%Y-%m-%d %H:%M:%S"))
        for e in dev.events() if e["event"] == "frame"
    ]


class ClockJumps(unittest.TestCase):
    """The clock keeps drawing, a frame a second or so, whatever the system
    clock does: its millisecond count wraps every 2^20 s, and the time can
    be set back or forward while it runs."""

    def test_across_the_millisecond_wrap(self):
        wrap = 1700 << 20  # tv_sec a multiple of 2^20: 2026-06-27 16:53:20 UTC
        start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(wrap - 1))
        with Device("--no-face", "--at", start) as dev:
            dev.env["TZ"] = "UTC0"
            # The first frame is held for 3 s, across the wrap: a hold that
            # missed the fall would last 12 days.
            dev.start("3000")
            wait(self, dev, lambda d: len(d.frames()) >= 2)
            shown = shown_times(dev)
            self.assertEqual(shown[0], wrap - 1)
            self.assertGreater(shown[1], wrap)

    def test_set_back_and_forward(self):
        with Device("--no-face", "--at", "2026-01-01 12:00:00") as dev:
            # The offset comes from a file that is read at every clock
            # reading, so it can be changed under the running clock.
            offset = os.path.join(dev.dir, "offset")
            with open(offset, "w") as f:
                f.write("+0\n")
            del dev.env["FAKETIME"]
            dev.env["FAKETIME_TIMESTAMP_FILE"] = offset
            dev.env["TZ"] = "UTC0"
            dev.start()
            steps = [("+0", 0), ("-3600", -3600), ("+86400", 86400),
                     ("-1000000000", -1000000000)]
            for text, jump in steps:
                with self.subTest(offset=text):
                    before = len(dev.frames())
                    real = time.time()
                    with open(offset + ".new", "w") as f:
                        f.write(text + "\n")
                    os.replace(offset + ".new", offset)
                    wait(self, dev, lambda d: len(d.frames()) >= before + 3)
                    last = shown_times(dev)[-1]
                    # Shown a few seconds after the change, at most.
                    self.assertLess(abs(last - (real + jump)), 15,
                                    (text, last, real))


def holdings(events, since=None):
    """(descriptors, resident kB) that the shim logged at each sleep, from
    the first frame at or after the clock's time since."""
    found = since is None
    held = []
    for e in events:
        if e["event"] == "time" and not found:
            found = e["t"] >= since
        elif e["event"] == "sleep" and found:
            held.append((e["fds"], e["rss_kb"]))
    return held


STALL = 60  # seconds of the clock's time between two frames


def long_run(test, g, start, seconds, speed):
    """Runs the clock from start ("YYYY-MM-DD HH:MM:SS", UTC) for that many
    seconds of its time at speed times the speed of time, and checks every
    frame it captures: outside the disc the first frame, inside only the
    hands of the time shown. Shown times only move forward; gaps longer
    than STALL, from a busy host, are counted and printed. Between frames
    the clock holds as many descriptors at the end as after its first
    minute, and no more memory."""
    t0 = emu.shown_seconds(start)
    with FaceDevice(g, "--at", start, "--speed", str(speed)) as dev:
        dev.env["TZ"] = "UTC0"
        watch = emu.FrameWatch(dev, g)
        dev.start()
        give_up = time.monotonic() + 3 * seconds / speed + 60
        last = t0
        while last < t0 + seconds:
            if not dev.running() or time.monotonic() > give_up:
                status, _, stderr = dev.stop()
                test.fail(f"{len(watch.shown)} frames, up to {watch.shown[-1:]}"
                          f": status {status}, stderr {stderr!r}")
            watch.poll()
            if watch.shown:
                last = emu.shown_seconds(watch.shown[-1])
            time.sleep(0.01)
        test.assertIsNone(dev.stop()[0])
        watch.poll()
        held = holdings(dev.events(), t0 + 60)
    test.assertEqual(watch.faults, [])
    test.assertEqual(watch.numbers, list(range(1, len(watch.numbers) + 1)))
    first = watch.checker.reference
    test.assertEqual(
        emu.frame_faults(g, first, emu.hands_at(g, watch.shown[0][11:]),
                         g.face_darkness), [])
    times = [emu.shown_seconds(s) for s in watch.shown]
    test.assertTrue(t0 <= times[0] < t0 + STALL, (start, watch.shown[0]))
    gaps = [b - a for a, b in zip(times, times[1:])]
    test.assertGreater(min(gaps), 0, "shown times move forward")
    stalls = [gap for gap in gaps if gap > STALL]
    print(f"{g.bpp} bits, {seconds} s at x{speed}: {len(times)} frames, "
          f"gaps {min(gaps)} to {max(gaps)} s, {len(stalls)} stalls over "
          f"{STALL} s; descriptors and resident kB between frames "
          f"{held[0]} after a minute, {held[-1]} at the end", file=sys.stderr)
    test.assertEqual(held[-1][0], held[0][0], "descriptors")
    # The kernel may reclaim a page not in use; growth is a leak.
    test.assertLessEqual(held[-1][1], held[0][1], "resident kB")


class LongRun(unittest.TestCase):
    """Ten minutes of the clock's time at fifty times the speed of time,
    every frame checked as it was captured."""

    def test_ten_minutes(self):
        long_run(self, Geometry(), "2024-03-01 11:55:00", 600, 50)


class TwelveHours(unittest.TestCase):
    """Twelve hours at five hundred times the speed of time, at 4 bits, past
    noon: the hour hand all round the dial, every frame checked."""

    def test_twelve_hours(self):
        long_run(self, Geometry(), "2024-03-01 11:40:00", 12 * 3600, 500)


class HourAt8Bits(unittest.TestCase):
    """One hour across midnight at 8 bits."""

    def test_one_hour(self):
        long_run(self, Geometry(bpp=8), "2024-03-31 23:40:00", 3600, 500)


if __name__ == "__main__":
    unittest.main()
