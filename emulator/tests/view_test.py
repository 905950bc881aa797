"""Tests of the live page of the panel: emulator/view.py by itself, and
scripts/emulate --view with the real clock, seen through the event stream
and through a headless Chromium. Run one class with:
python3 view_test.py CLASS."""

import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import browser
import emu

EMULATE = os.environ["EMU_EMULATE"]
VIEW = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                    "view.py")
AT = "2024-03-01 10:08:37"
WAIT = 60  # seconds for anything the tests wait on


def differences(got, want):
    """The first few pixels where two gray pictures differ, as text."""
    if got is None:
        return "the screenshot is not gray"
    if len(got) != len(want) or len(got[0]) != len(want[0]):
        return "size %dx%d, not %dx%d" % (len(got[0]), len(got),
                                          len(want[0]), len(want))
    found = []
    for y, (a, b) in enumerate(zip(got, want)):
        found += ["(%d,%d) %d not %d" % (x, y, a[x], b[x])
                  for x in range(len(a)) if a[x] != b[x]][:8 - len(found)]
        if len(found) >= 8:
            break
    return ", ".join(found)


def wait_until(done, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Stream:
    """The event stream of a page, read as a browser reads it."""

    def __init__(self, url, last_event_id=None):
        host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()
        self.conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
        headers = {"Last-Event-ID": last_event_id} if last_event_id else {}
        self.conn.request("GET", "/events", headers=headers)
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        assert self.response.getheader("Content-Type") == "text/event-stream"

    def close(self):
        self.conn.close()

    def next(self):
        """(kind, id, data) of the next event; None at the end."""
        fields = {}
        deadline = time.monotonic() + WAIT
        while True:
            # Comments keep the stream alive: a missing event must time out
            # all the same.
            if time.monotonic() > deadline:
                raise AssertionError("no event in %d seconds" % WAIT)
            line = self.response.fp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if not line:
                if "data" in fields:
                    return (fields.get("event", "message"), fields.get("id"),
                            json.loads(fields["data"]))
                fields = {}
                continue
            name, _, value = line.partition(":")
            if name:
                fields[name] = value[1:] if value.startswith(" ") else value

    def next_of(self, kind):
        while True:
            event = self.next()
            if event is None or event[0] == kind:
                return event


def get(url, path, host=None):
    """(status, body) of a plain GET."""
    host_port = re.match(r"http://([^/]+)/", url).group(1)
    conn = http.client.HTTPConnection(host_port, timeout=WAIT)
    conn.putrequest("GET", path, skip_host=True)
    conn.putheader("Host", host or host_port)
    conn.endheaders()
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


class Viewer:
    """emulator/view.py on an out directory that the test writes."""

    def __init__(self, out):
        self.out = out
        self.proc = subprocess.Popen(
            [sys.executable, VIEW, "--control", "--port", "0", out],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", self.url)
        assert m, self.url
        self.port = int(m.group(1))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()

    def write(self, name, data, mode="wb"):
        with open(os.path.join(self.out, name), mode) as f:
            f.write(data)

    def log(self, *events):
        self.write(
            "events.log",
            "".join(json.dumps(e) + "\n" for e in events).encode(), "ab")


def busy_port(test):
    """A port of 127.0.0.1 that something listens on, for the test."""
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    test.addCleanup(busy.close)
    return str(busy.getsockname()[1])


def frame_event(n, by="update", name=None):
    return {
        "event": "frame",
        "n": n,
        "by": by,
        "shown": "2024-03-01 10:08:%02d" % (36 + n),
        "file": name or "frame-%05d.png" % n
    }


def picture(n):
    return emu.png_bytes(2, 1, [bytes([n, 255 - n])])


class Server(unittest.TestCase):
    """The viewer by itself, on events and pictures the test writes."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="view-test-")
        self.addCleanup(tmp.cleanup)
        self.viewer = Viewer(tmp.name)
        self.addCleanup(self.viewer.close)

    def frame(self, n, **kw):
        for name in ("frame-%05d.png" % n, "latest.png"):
            self.viewer.write(name, picture(n))
        self.viewer.log(frame_event(n, **kw))

    def test_frames_in_order_with_their_pictures(self):
        v = self.viewer
        stream = Stream(v.url)
        self.addCleanup(stream.close)
        self.assertEqual(stream.next()[2]["state"], "waiting")
        self.frame(1)
        # Other events, broken lines and a line not yet complete are no
        # frames.
        v.log({"event": "eips", "argv": ["eips", ""]}, {"event": "frame"})
        v.write("events.log", b"{not json\n[1]\n", "ab")
        self.frame(2, by="eips")
        v.write("events.log", json.dumps(frame_event(3))[:20].encode(), "ab")
        self.assertEqual(stream.next_of("status")[2]["state"], "running")
        for n, by in ((1, "update"), (2, "eips")):
            data = stream.next_of("frame")[2]
            self.assertEqual((data["n"], data["by"], data["shown"]),
                             (n, by, frame_event(n)["shown"]))
            self.assertEqual(get(v.url, data["src"]), (200, picture(n)))
        # The rest of the third line, whose picture is already pruned: the
        # newest picture stands in.
        self.viewer.write("latest.png", picture(9))
        v.write("events.log",
                json.dumps(frame_event(3))[20:].encode() + b"\n", "ab")
        data = stream.next_of("frame")[2]
        self.assertEqual(data["n"], 3)
        self.assertEqual(get(v.url, data["src"]), (200, picture(9)))
        # A depth the panel does not have: a frame without a picture.
        v.log(frame_event(4, name="-"))
        data = stream.next_of("frame")[2]
        self.assertEqual(data["n"], 4)
        self.assertNotIn("src", data)

    def test_a_log_started_afresh_is_followed_from_its_start(self):
        v = self.viewer
        stream = Stream(v.url)
        self.addCleanup(stream.close)
        self.frame(1)
        self.frame(2)
        for n in (1, 2):
            self.assertEqual(stream.next_of("frame")[2]["n"], n)
        os.unlink(os.path.join(v.out, "events.log"))
        self.frame(1)
        self.assertEqual(stream.next_of("frame")[2]["n"], 1)

    def test_a_page_resumes_where_it_left(self):
        v = self.viewer
        self.frame(1)
        first = Stream(v.url)
        _, last_id, _ = first.next_of("frame")
        first.close()
        for n in (2, 3):
            self.frame(n)
        stream = Stream(v.url)
        wait_until(lambda: stream.next_of("frame")[2]["n"] == 3, "frame 3")
        stream.close()
        cases = [
            (last_id, "running", [2, 3]),
            # Another viewer's id, as from a page left open from an earlier
            # run: the newest frame only.
            ("1-1", "running", [3]),
            ("junk", "running", [3]),
        ]
        for ident, state, want in cases:
            with self.subTest(ident=ident):
                stream = Stream(v.url, ident)
                kind, _, data = stream.next()
                self.assertEqual((kind, data["state"]), ("status", state))
                got = [stream.next_of("frame")[2]["n"] for _ in want]
                self.assertEqual(got, want)
                stream.close()

    def test_the_clock_state_and_the_end(self):
        v = self.viewer
        stream = Stream(v.url)
        self.assertEqual(stream.next()[2]["state"], "waiting")
        v.proc.stdin.write("stopped eink-clock stopped by itself\n")
        v.proc.stdin.flush()
        self.assertEqual(stream.next_of("status")[2], {
            "state": "stopped",
            "text": "eink-clock stopped by itself"
        })
        v.proc.stdin.close()  # the script that ran it is gone
        self.assertEqual(v.proc.wait(timeout=WAIT), 0)
        self.assertIsNone(stream.next())
        stream.close()

    def test_only_the_page_its_stream_and_pictures(self):
        v = self.viewer
        self.frame(1)
        status, page = get(v.url, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"EventSource", page)
        stream = Stream(v.url)
        src = stream.next_of("frame")[2]["src"]
        stream.close()
        self.assertEqual(get(v.url, src, "localhost:%d" % v.port)[0], 200)
        cases = [("/frame-00001.png", None), ("/latest.png", None),
                 ("/../../etc/passwd", None), ("/picture/..%2fevents.log",
                                               None),
                 ("/picture/99.png", None), (src, "evil.example"),
                 ("/", "evil.example:80")]
        for path, host in cases:
            with self.subTest(path=path, host=host):
                self.assertIn(get(v.url, path, host)[0], (403, 404))
        # Another address of this machine, on the loopback still: the
        # server listens on 127.0.0.1 alone.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", v.port),
                                     timeout=WAIT).close()

    def test_bad_arguments(self):
        cases = [[], ["--port", "x", "."], ["--port", "65536", "."],
                 ["/nonexistent"], ["--frobnicate", "."],
                 ["--port", busy_port(self), "."]]
        for args in cases:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, VIEW, *args],
                                   capture_output=True, text=True,
                                   timeout=WAIT, check=False)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("view: "), r.stderr)


class Run:
    """scripts/emulate --view in a temporary out directory."""

    def __init__(self, *args, port=0):
        self._tmp = tempfile.TemporaryDirectory(prefix="emulate-view-")
        self.out = os.path.join(self._tmp.name, "out")
        # Stopped as by Ctrl-C even when the test is killed at its time
        # limit: the clock has a session of its own.
        guard = ["setpriv", "--pdeathsig", "TERM"
                 ] if shutil.which("setpriv") else []
        self.proc = subprocess.Popen(
            guard + [EMULATE, "--build", emu.BUILD, "--out", self.out,
                     "--view", "--port", str(port), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.lines, self.lock = [], threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.clock = None
        try:
            line = wait_until(lambda: self.line("the panel is live at"),
                              "the page's address")
        except BaseException:
            self.close()
            raise
        self.url = line.split()[-1]
        self.port = int(self.url.split(":")[-1].strip("/"))

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line)

    def line(self, text):
        with self.lock:
            return next((l for l in self.lines if text in l), None)

    def stderr(self):
        with self.lock:
            return "".join(self.lines)

    def close(self):
        """Kills what is left: the script with the page's server, and the
        clock, which has a session of its own."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        try:
            with open(os.path.join(self.out, "clock.pid")) as f:
                clock = int(f.read())
            with open("/proc/%d/cmdline" % clock, "rb") as f:
                if b"eink-clock" in f.read():
                    os.killpg(clock, signal.SIGKILL)
        except (OSError, ValueError):
            pass
        self.reader.join(WAIT)
        if not self.reader.is_alive():  # else closing would wait for it
            self.proc.stderr.close()
        self._tmp.cleanup()

    def frames(self):
        """(n, shown) of each frame in frames.log, and before them those
        of the log moved aside."""
        frames = []
        for name in ("frames.log.1", "frames.log"):
            try:
                with open(os.path.join(self.out, name)) as f:
                    frames += [(int(w[0]), w[1] + " " + w[2])
                               for w in (line.split() for line in f)
                               if len(w) == 4]
            except FileNotFoundError:
                pass
        return frames

    def signal_clock(self, sig):
        """Sent while no capture runs, as scripts/emulate stops it."""
        if self.clock is None:
            with open(os.path.join(self.out, "clock.pid")) as f:
                self.clock = int(f.read())
        with open(os.path.join(self.out, ".lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.killpg(self.clock, sig)

    def interrupt(self):
        """Ctrl-C; the exit status."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=WAIT)

    def port_closed(self):
        try:
            socket.create_connection(("127.0.0.1", self.port),
                                     timeout=5).close()
            return False
        except OSError:
            return True


class EmulateView(unittest.TestCase):
    """scripts/emulate --view and the real clock, through the stream."""

    def run_view(self, *args):
        run = Run(*args)
        self.addCleanup(run.close)
        return run

    def test_one_event_per_refresh_in_order(self):
        cases = [
            (["--speed", "4"], "update", 6),
            (["--speed", "4", "--no-update-file"], "eips", 6),
            # Frames pruned and the logs moved aside every dozen frames or
            # so.
            (["--speed", "25", "--keep", "1"], "update", 40),
        ]
        for args, by, count in cases:
            with self.subTest(args=args):
                run = self.run_view("--at", AT, *args)
                stream = Stream(run.url)
                got = []
                while len(got) < count:
                    data = stream.next_of("frame")[2]
                    got.append((data["n"], data["shown"]))
                    self.assertEqual(data["by"], by)
                    # The picture is the frame's while the frame is kept.
                    try:
                        with open(
                                os.path.join(run.out, "frame-%05d.png" %
                                             data["n"]), "rb") as f:
                            self.assertEqual(get(run.url, data["src"]),
                                             (200, f.read()))
                    except FileNotFoundError:
                        pass
                run.signal_clock(signal.SIGSTOP)
                logged = run.frames()
                while got[-1][0] < logged[-1][0]:
                    data = stream.next_of("frame")[2]
                    got.append((data["n"], data["shown"]))
                first = got[0][0]
                self.assertLessEqual(first, 2)  # the page came in early
                self.assertEqual([n for n, _ in got],
                                 list(range(first, logged[-1][0] + 1)))
                self.assertEqual(got[-len(logged):], logged)
                if first == 1:
                    self.assertEqual(got[0][1], AT)
                stream.close()
                run.signal_clock(signal.SIGCONT)
                self.assertEqual(run.interrupt(), 0, run.stderr())
                self.assertTrue(run.port_closed())
                self.assertFalse(os.path.exists("/proc/%d" % run.clock))

    def test_the_page_stays_when_the_clock_ends(self):
        cases = [
            (["--fail", "mmap"], 1,
             "eink-clock stopped by itself with status 1"),
            (["--frames", "2"], 0, "the clock was stopped after 2 frames"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                run = self.run_view(*args)
                stream = Stream(run.url)
                wait_until(
                    lambda: stream.next_of("status")[2]["state"] ==
                    "stopped", "the stopped state")
                stream.close()
                stream = Stream(run.url)  # a page opened later sees it too
                self.assertEqual(stream.next()[2], {
                    "state": "stopped",
                    "text": text
                })
                stream.close()
                self.assertTrue(run.line("the page stays at"))
                self.assertIsNone(run.proc.poll())
                self.assertEqual(run.interrupt(), status, run.stderr())
                self.assertTrue(run.port_closed())

    def test_bad_port(self):
        port = busy_port(self)
        for args in (["--view", "--port", "x"], ["--port", "1234"],
                     ["--view", "--port", port]):
            with self.subTest(args=args):
                with tempfile.TemporaryDirectory() as tmp:
                    r = subprocess.run(
                        [EMULATE, "--build", emu.BUILD, "--out",
                         os.path.join(tmp, "out"), *args],
                        capture_output=True, text=True, timeout=WAIT,
                        check=False)
                self.assertEqual((r.returncode, r.stdout), (1, ""))
                self.assertTrue(r.stderr.endswith("\n"), r.stderr)
                self.assertIn("emulate: ", r.stderr.splitlines()[-1])
                self.assertNotIn("eink-clock runs", r.stderr)


class Browser(unittest.TestCase):
    """What a person sees: a headless Chromium on the page while the clock
    runs."""

    def setUp(self):
        program = browser.find_chromium()
        if not program:
            self.skipTest("no chromium (install the Debian package chromium, "
                          "or name the browser in CHROMIUM)")
        self.run = Run("--at", AT)
        self.addCleanup(self.run.close)
        self.page = browser.Chromium(program, self.run.url, 800, 1200)
        self.addCleanup(self.page.close)

    def shown(self):
        """(frame number, caption, status, panel box) of the page."""
        return self.page.evaluate(
            "(() => { const p = document.getElementById('panel'); if (!p) "
            "return [0, '', '', []]; const r = p.getBoundingClientRect(); "
            "if (r.bottom > innerHeight || r.right > innerWidth) "
            "throw new Error('the panel is not all in view'); "
            "return [Number(document.body.dataset"
            ".frame || 0), document.getElementById('caption').textContent, "
            "document.getElementById('status').textContent, "
            "[r.x, r.y, r.width, r.height]]; })()")

    def settled(self):
        """The page's frame, once the clock is paused and the page shows
        the newest frame it captured: (number, caption, status, box,
        screenshot rows)."""
        self.run.signal_clock(signal.SIGSTOP)
        last = self.run.frames()[-1][0]
        n, caption, status, box = wait_until(
            lambda: (lambda s: s if s[0] == last else None)(self.shown()),
            "the page to show frame %d" % last)
        rows = browser.gray_rows(self.page.screenshot(*box))
        self.assertEqual(self.shown()[0], n)
        return n, caption, status, box, rows

    def latest(self):
        with open(os.path.join(self.run.out, "latest.png"), "rb") as f:
            return browser.gray_rows(f.read())

    def test_the_page_shows_the_panel(self):
        run = self.run
        wait_until(lambda: run.frames(), "the first frame")
        n, caption, status, box, first = self.settled()
        self.assertEqual(box[2:], [600, 800])  # one pixel per CSS pixel
        self.assertEqual(differences(first, self.latest()), "")
        shown = dict(run.frames())[n]
        self.assertEqual(
            caption, "%s \u00b7 frame %d\nrefreshed through the update file "
            "/proc/eink_fb/update_display" % (shown, n))
        self.assertEqual(status, "live: the clock is running")

        # The next refresh replaces the picture.
        run.signal_clock(signal.SIGCONT)
        wait_until(lambda: run.frames()[-1][0] > n, "the next frame")
        n2, caption, _, _, second = self.settled()
        self.assertGreater(n2, n)
        self.assertEqual(differences(second, self.latest()), "")
        self.assertNotEqual(second, first)
        self.assertIn("frame %d" % n2, caption)

        # The clock ends: the page says so and keeps the last picture.
        run.signal_clock(signal.SIGKILL)
        status = wait_until(
            lambda: (lambda s: s if "stopped" in s else None)(self.shown()[
                2]), "the page to tell the clock stopped")
        self.assertEqual(status,
                         "eink-clock stopped by itself with status 137")
        self.assertEqual(
            differences(
                browser.gray_rows(self.page.screenshot(*self.shown()[3])),
                second), "")
        # Ctrl-C ends the server too, which the page tells.
        self.assertEqual(run.interrupt(), 1, run.stderr())
        wait_until(lambda: "lost the connection" in self.shown()[2],
                   "the page to tell the connection is lost")

        # Left open, the page shows the next run on the same port.
        self.run = Run("--at", AT, port=run.port)
        self.addCleanup(self.run.close)
        wait_until(lambda: self.shown()[2] == "live: the clock is running",
                   "the page to show the next run")
        third = self.settled()[4]
        self.assertEqual(differences(third, self.latest()), "")


def main():
    """unittest.main, but exits 77 (CTest's skip) when every test skipped."""
    program = unittest.main(exit=False)
    result = program.result
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(not result.wasSuccessful())


if __name__ == "__main__":
    main()
