"""End-to-end tests: the real eink-clock on the emulated device.
Run one class with: python3 e2e_test.py CLASS (CTest sets the paths; see
emu.py)."""

import datetime
import io
import os
import subprocess
import sys
import time
import zoneinfo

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


class Hands(emu.TestCase):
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


class Padding(emu.TestCase):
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


class Conversation(emu.TestCase):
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


class Argument(emu.TestCase):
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


class SetupFaults(emu.TestCase):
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
            (["--xres", "601", "--xres-virtual", "601"], "eink-clock: "
             "/dev/fb0: lines of 300 bytes, from the virtual width 601, "
             "cannot hold 601 pixels of 4 bits"),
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


class EipsFaults(emu.TestCase):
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


class LogBound(emu.TestCase):
    """With a limit on the frames kept, every log stays within it however
    long the clock runs, also where nothing is captured any more: past
    the last frame asked for, and while every refresh fails."""

    def test_logs_stay_bounded(self):
        start = emu.shown_seconds("2024-03-01 10:00:00")
        cases = [
            ("past the last frame", ["--max-frames", "2"], [], 2),
            ("no capture", [], ["update-eio"], 0),
        ]
        for name, emu_args, faults, frames in cases:
            with self.subTest(name), Device(
                    "--no-face", "--keep", "1", "--at",
                    "2024-03-01 10:00:00", "--speed", "20",
                    *emu_args) as dev:
                dev.env["TZ"] = "UTC0"
                dev.set_faults(*faults)
                dev.start("0")
                # Forty frames' events are far more than the 4 KiB of one
                # frame kept. Seen once is enough: the log that showed it
                # may move aside before a second look.
                seen = []

                def late(d):
                    seen.extend(e for e in d.events() if e["event"] == "time"
                                and e["t"] >= start + 40)
                    return bool(seen)

                wait(self, dev, late)
                self.assertIsNone(dev.stop()[0])
                self.assertEqual(len(dev.frames()), frames)
                names = os.listdir(dev.out)
                for log in ("events.log", "frames.log",
                            "update_display.bytes"):
                    for name in (log, log + ".1"):
                        if name in names:
                            size = os.path.getsize(
                                os.path.join(dev.out, name))
                            self.assertLessEqual(size, 4096, name)
                self.assertIn("events.log.1", names)


def shown_times(dev):
    """The local time each captured frame showed, as seconds (the clock
    runs in UTC here)."""
    return [
        emu.shown_seconds(e["shown"]) for e in dev.events()
        if e["event"] == "frame"
    ]


class ClockJumps(emu.TestCase):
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
            # The frame events themselves: frames.log gets its line first.
            wait(self, dev, lambda d: len(shown_times(d)) >= 2)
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
                    before = len(shown_times(dev))
                    real = time.time()
                    with open(offset + ".new", "w") as f:
                        f.write(text + "\n")
                    os.replace(offset + ".new", offset)
                    wait(self, dev,
                         lambda d: len(shown_times(d)) >= before + 3)
                    last = shown_times(dev)[-1]
                    # Shown a few seconds after the change, at most.
                    self.assertLess(abs(last - (real + jump)), 15,
                                    (text, last, real))


def holdings(events, since=None):
    """(descriptors, resident kB, anonymous kB) that the shim logged at each
    sleep, from the first frame at or after the clock's time since."""
    found = since is None
    held = []
    for e in events:
        if e["event"] == "time" and not found:
            found = e["t"] >= since
        elif e["event"] == "sleep" and found:
            held.append((e["fds"], e["rss_kb"], e["anon_kb"]))
    return held


STALL = 60  # seconds of the clock's time between two frames
# Frames captured and not yet checked at which a long run pauses the clock
# until the checker has caught up (to RESUME): a checker slower than the
# clock, on a busy machine, so keeps the disk small and its deadline; the
# clock's time goes on meanwhile, and the gap counts as a stall.
PAUSE, RESUME = 60, 10


def long_run(test, g, start, seconds, speed):
    """Runs the clock from start ("YYYY-MM-DD HH:MM:SS", UTC) for that many
    seconds of its time at speed times the speed of time, and checks every
    frame it captures: outside the disc the first frame, inside only the
    hands of the time shown. Shown times only move forward; gaps longer
    than STALL, from a busy host or the clock paused for the checker, are
    counted and printed, and the run goes on until it has seen that many
    seconds besides them, within give_up. Between frames
    the clock holds as many descriptors at the end as after its first
    minute, and no more memory."""
    t0 = emu.shown_seconds(start)
    with FaceDevice(g, "--at", start, "--speed", str(speed)) as dev:
        dev.env["TZ"] = "UTC0"
        watch = emu.FrameWatch(dev, g)
        dev.start()
        began = time.monotonic()
        give_up = began + 3 * seconds / speed + 60
        last = t0
        paused, pauses = False, 0
        said = began
        # Time the clock ran unseen (gaps over STALL: a pause for the
        # checker, whose clock time runs on, or a busy host) is made up
        # for by running on, so that the run sees its seconds however
        # loaded the machine is; give_up bounds it.
        unseen, counted = 0, 1
        while last - unseen < t0 + seconds:
            if time.monotonic() > said + 10:
                said = time.monotonic()
                print(f"  {said - began:.0f} s: {len(watch.shown)} frames "
                      f"checked, up to {watch.shown[-1:]}, {watch.behind} "
                      f"not yet, {pauses} pauses", file=sys.stderr, flush=True)
            if not dev.running() or time.monotonic() > give_up:
                why = "the clock ended" if not dev.running() else \
                    f"gave up after {time.monotonic() - began:.0f} s"
                status, _, stderr = dev.stop()
                test.fail(f"{why}: {len(watch.shown)} frames checked, up to "
                          f"{watch.shown[-1:]}, {watch.behind} not yet, "
                          f"{pauses} pauses for the checker, {unseen} s of "
                          f"the clock's time unseen (a machine too busy for "
                          f"this test): status {status}, "
                          f"stderr {stderr!r}")
            # A fifth of a second at most, then the deadline and the
            # backlog are looked at again.
            watch.poll(until=time.monotonic() + 0.2)
            if not paused and watch.behind >= PAUSE:
                dev.pause(True)
                paused, pauses = True, pauses + 1
            elif paused and watch.behind <= RESUME:
                dev.pause(False)
                paused = False
            if watch.failed():
                dev.stop()
                test.fail(f"frames unlike the model, the first "
                          f"{len(watch.faults)}:\n{watch.report()}")
            if watch.shown:
                last = emu.shown_seconds(watch.shown[-1])
            for a, b in zip(watch.shown[counted - 1:-1],
                            watch.shown[counted:]):
                gap = emu.shown_seconds(b) - emu.shown_seconds(a)
                unseen += gap if gap > STALL else 0
            counted = max(len(watch.shown), 1)
            time.sleep(0.01)
        dev.pause(False)
        test.assertIsNone(dev.stop()[0])
        watch.poll()
        held = holdings(dev.events(), t0 + 60)
    test.assertEqual(watch.faults, [], watch.report())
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
          f"{STALL} s, {pauses} pauses for the checker; descriptors, resident and anonymous kB between frames "
          f"{held[0]} after a minute, {held[-1]} at the end", file=sys.stderr)
    # Pauses for a checker behind the clock leave gaps, made up for above.
    test.assertGreaterEqual(times[-1] - t0 - sum(stalls), seconds,
                            "the seconds seen")
    test.assertEqual(held[-1][0], held[0][0], "descriptors")
    # The kernel may reclaim a page not in use; growth is a leak.
    # Pages of code and data that files back come in when a path first
    # runs, late or not; what no file backs grows with a leak. Two pages
    # cover the high-water marks of the allocator and the stack; a leak of
    # one byte a frame outgrows them in the twelve hours.
    test.assertLessEqual(held[-1][2], held[0][2] + 8, "resident kB, anonymous")


class LongRun(emu.TestCase):
    """Ten minutes of the clock's time at fifty times the speed of time,
    every frame checked as it was captured."""

    def test_ten_minutes(self):
        long_run(self, Geometry(), "2024-03-01 11:55:00", 600, 50)


class TwelveHours(emu.TestCase):
    """Twelve hours at five hundred times the speed of time, at 4 bits, past
    noon: the hour hand all round the dial, every frame checked."""

    def test_twelve_hours(self):
        long_run(self, Geometry(), "2024-03-01 11:40:00", 12 * 3600, 500)


class HourAt8Bits(emu.TestCase):
    """One hour across midnight at 8 bits."""

    def test_one_hour(self):
        long_run(self, Geometry(bpp=8), "2024-03-31 23:40:00", 3600, 500)


def frame_times(events):
    """(frame number, seconds the clock read for it, local time shown) of
    each captured frame."""
    frames, t = [], None
    for e in events:
        if e["event"] == "time":
            t = e["t"]
        elif e["event"] == "frame":
            frames.append((e["n"], t, e["shown"]))
    return frames


def local(zone, t):
    return datetime.datetime.fromtimestamp(t, zone).strftime(
        "%Y-%m-%d %H:%M:%S")


ZONES = "/usr/share/zoneinfo"


def zone_file(name):
    with open(os.path.join(ZONES, name), "rb") as f:
        return f.read()


def zone(data):
    return zoneinfo.ZoneInfo.from_file(io.BytesIO(data))


def namespace_command():
    """The command that gives a program a mount namespace of its own (in a
    chroot too), or None where the system allows none."""
    command = [emu.IN_NAMESPACE]
    if subprocess.run(command + ["true"], capture_output=True,
                      check=False).returncode == 0:
        return command
    return None


class ZoneChange(emu.TestCase):
    """The clock reads the system's zone at every frame: its hands follow
    the zone file when it is replaced, and cross a change to or from summer
    time, each frame showing the local time of the zone at its moment."""

    def zone_device(self, g, t, speed):
        """A device whose clock starts at t seconds, whatever its zone."""
        dev = FaceDevice(g, "--speed", str(speed))
        dev.env["FAKETIME"] = f"@{t} x{speed}"
        dev.env["FAKETIME_FMT"] = "%s"
        return dev

    def checked_frames(self, dev, g):
        watch = emu.FrameWatch(dev, g)
        watch.poll()
        self.assertEqual(watch.faults, [], watch.report())
        return frame_times(dev.events())

    def test_summer_time(self):
        cases = [
            ("Europe/Berlin", "2024-03-31 01:00:00"),
            ("Europe/Berlin", "2024-10-27 01:00:00"),
            ("America/New_York", "2024-03-10 07:00:00"),
            ("America/New_York", "2024-11-03 06:00:00"),
        ]
        g = Geometry()
        for name, change in cases:
            with self.subTest(zone=name, change=change):
                path = os.path.join(ZONES, name)
                tz = zone(zone_file(name))
                at = emu.shown_seconds(change)
                # The test's own table: the offset does change there.
                self.assertNotEqual(tz.utcoffset(
                    datetime.datetime.fromtimestamp(at - 1, tz)),
                    tz.utcoffset(datetime.datetime.fromtimestamp(at, tz)))
                with self.zone_device(g, at - 6, 4) as dev:
                    dev.env["TZ"] = ":" + path
                    dev.start()
                    wait(self, dev, lambda d: any(
                        t >= at + 6 for _, t, _ in frame_times(d.events())))
                    self.assertIsNone(dev.stop()[0])
                    frames = self.checked_frames(dev, g)
                self.assertEqual([shown for _, _, shown in frames],
                                 [local(tz, t) for _, t, _ in frames])
                self.assertLess(frames[0][1], at)
                self.assertGreaterEqual(frames[-1][1], at)

    def test_zone_file_replaced(self):
        # The C library reads the zone file again only where TZ is unset:
        # the system's own /etc/localtime. Its stand-in is bound over it in
        # a mount namespace of the clock's own.
        unshare = namespace_command()
        if unshare is None:
            self.skipTest("no mount namespace allowed here "
                          "(tests/in-namespace fails), so /etc/localtime "
                          "cannot be stood in for")
        if not os.path.isfile("/etc/localtime"):
            self.skipTest("no /etc/localtime to stand in for")
        g = Geometry()
        berlin, new_york = zone_file("Europe/Berlin"), zone_file(
            "America/New_York")
        with self.zone_device(g, emu.shown_seconds("2024-07-01 12:00:00"),
                              4) as dev:
            localtime = os.path.join(dev.dir, "localtime")
            with open(localtime, "wb") as f:
                f.write(berlin)
            dev.env.pop("TZ", None)
            dev.start(*unshare[1:], "sh", "-c",
                      'mount --bind "$1" /etc/localtime && exec "$2"', "sh",
                      localtime, emu.CLOCK, program=unshare[0])
            wait(self, dev, lambda d: len(d.frames()) >= 3)
            switched = len(dev.frames())
            # A bound file is replaced in place; the C library sees the new
            # modification time.
            with open(localtime, "r+b") as f:
                f.truncate(0)
                f.write(new_york)
            os.utime(localtime, (1e9, 1e9))
            wait(self, dev, lambda d: len(d.frames()) >= switched + 5)
            self.assertIsNone(dev.stop()[0])
            frames = self.checked_frames(dev, g)
        was, now = zone(berlin), zone(new_york)
        shown = [(n, shown == local(was, t), shown == local(now, t))
                 for n, t, shown in frames]
        self.assertTrue(all(old for n, old, _ in shown if n <= switched),
                        frames)
        late = [n for n, old, _ in shown if n > switched and old]
        self.assertLessEqual(len(late), 2, frames)
        self.assertTrue(
            all(new for n, _, new in shown if n > switched + len(late)),
            frames)


class RunningFaults(emu.TestCase):
    """Platform faults switched on and off under the running clock: it
    keeps drawing through them, captures every refresh once they end, the
    face outside the disc stays as it was and no descriptor leaks."""

    def run_fault(self, fault, during, *emu_args, failed=None):
        """Three frames, then the fault until during(events since it was
        switched on) holds, then five frames. Returns the events while it
        was on and those after: from the last event that failed(event)
        names, where given, since a frame may still fail after the events
        were counted, before the switch took effect."""
        g = Geometry()
        with FaceDevice(g, "--speed", "4", *emu_args) as dev:
            dev.env["TZ"] = "UTC0"
            watch = emu.FrameWatch(dev, g)
            dev.start()
            wait(self, dev, lambda d: watch.poll() or len(watch.shown) >= 3)
            dev.set_faults(fault)
            on = len(dev.events())
            wait(self, dev, lambda d: during(d.events()[on:]))
            # Counted first: a hung eips goes on as soon as it is let go.
            off = len(dev.events())
            dev.set_faults()
            frames = len(dev.frames())
            wait(self, dev, lambda d: len(d.frames()) >= frames + 5)
            watch.poll()
            self.assertIsNone(dev.stop()[0])
            events = dev.events()
        if failed is not None:
            off = 1 + max(i for i, e in enumerate(events) if failed(e))
        self.assertEqual(watch.faults, [], watch.report())
        fds = [held[0] for held in holdings(events)]
        self.assertEqual(set(fds), {fds[0]}, "descriptors")
        return events[on:off], events[off:]

    def assert_frames_captured(self, after, refresh):
        """After the frame under way when the fault ended, every frame is
        whole: read the time, refresh, capture, sleep."""
        first = next(i for i, e in enumerate(after) if e["event"] == "sleep")
        calls = conversation(complete_frames(after[first + 1:]))
        frame = [("time", ), refresh, ("frame", refresh[0]), ("sleep", )]
        self.assertGreaterEqual(len(calls), 3 * len(frame), calls)
        self.assertEqual(calls, frame * (len(calls) // len(frame)))
        self.assertFalse([e for e in after[first + 1:]
                          if "error" in e or e["event"] == "fault"])

    def assert_kept_drawing(self, on, failed):
        """From the first refresh that failed, nothing was captured, and
        the clock kept reading the time and sleeping."""
        start = next(i for i, e in enumerate(on) if failed(e))
        kinds = [e["event"] for e in on[start:]]
        self.assertNotIn("frame", kinds)
        self.assertGreaterEqual(kinds.count("sleep"), 2, kinds)
        self.assertGreaterEqual(kinds.count("time"), 2, kinds)

    def test_update_file_fails(self):
        def failed(e):
            return e["event"] == "update" and e.get("error") == "EIO"

        on, after = self.run_fault(
            "update-eio", lambda events: sum(map(failed, events)) >= 3,
            failed=failed)
        self.assert_kept_drawing(on, failed)
        self.assert_frames_captured(after, ("update", b"1\n"))

    def test_eips_missing(self):
        def failed(e):
            return e["event"] == "fault" and e["fault"] == "eips-missing"

        on, after = self.run_fault(
            "eips-missing", lambda events: sum(map(failed, events)) >= 3,
            "--no-update-file", failed=failed)
        self.assert_kept_drawing(on, failed)
        self.assert_frames_captured(after, ("eips", ("eips", "")))

    def test_eips_hangs(self):
        hung = []

        def hanging(events):
            """True a few seconds after the refresh started hanging."""
            if not hung and any(e["event"] == "fault" for e in events):
                hung.append(time.monotonic())
            return hung and time.monotonic() > hung[0] + 3

        on, after = self.run_fault("eips-hang", hanging, "--no-update-file")
        # The clock waited for the utility: nothing more happened.
        self.assertEqual(on[-1]["event"], "fault")
        self.assertEqual(on[-1]["argv"], ["eips", ""])
        # The hung refresh then went on and was captured too.
        self.assertEqual([e["event"] for e in after[:3]],
                         ["eips", "frame", "sleep"])
        self.assert_frames_captured(after, ("eips", ("eips", "")))


if __name__ == "__main__":
    emu.main()
