"""Tests of the live page of the panel: emulator/view.py by itself, and
scripts/emulate --view with the real clock, seen through the event stream
and through a headless Chromium driven by WebDriver. Run one class with:
python3 view_test.py CLASS."""

import base64
import fcntl
import html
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
from operator import itemgetter

import browser
import emu
from emu import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
import view  # pylint: disable=wrong-import-position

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


class Stream:
    """The event stream of a page, read as a browser reads it."""

    def __init__(self, url, last_event_id=None):
        host, port = re.match(r"http://([^:/]+):(\d+)/", url).groups()
        self.conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
        headers = {"Last-Event-ID": last_event_id} if last_event_id else {}
        self.conn.request("GET", "/events", headers=headers)
        self.sock = self.conn.sock  # the response takes it from conn
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        assert self.response.getheader("Content-Type") == "text/event-stream"

    def close(self):
        self.conn.close()

    def next(self, timeout=WAIT):
        """(kind, id, data) of the next event; None at the end."""
        fields = {}
        deadline = time.monotonic() + timeout
        while True:
            # Comments keep the stream alive: a missing event must time out
            # all the same.
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise TimeoutError
                self.sock.settimeout(left)
                line = self.response.fp.readline()
            except TimeoutError:
                raise AssertionError("no event in %.0f seconds" %
                                     timeout) from None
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

    def next_of(self, kind, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            event = self.next(max(0, deadline - time.monotonic()))
            if event is None or event[0] == kind:
                return event


def get(url, path, host=None):
    """(status, body) of a plain GET; host False sends no Host header. The
    body of an event stream is not waited for."""
    host_port = re.match(r"http://([^/]+)/", url).group(1)
    conn = http.client.HTTPConnection(host_port, timeout=WAIT)
    conn.putrequest("GET", path, skip_host=True)
    if host is not False:
        conn.putheader("Host", host_port if host is None else host)
    conn.endheaders()
    r = conn.getresponse()
    body = b"" if r.getheader("Content-Type") == "text/event-stream" else \
        r.read()
    conn.close()
    return r.status, body


def first_html(url, path="/"):
    """What the page holds without its script: (data-state, data-frame,
    body class, picture bytes or None, caption, status, fit link)."""
    status, body = get(url, path)
    assert status == 200, status
    text = body.decode()
    body_tag = re.search(r'<body data-state="([^"]*)" data-frame="([^"]*)" '
                         r'class="([^"]*)"[^>]*>', text)
    img = re.search(r'<img id="panel"[^>]*>', text).group(0)
    src = re.search(r'src="data:image/png;base64,([^"]*)"', img)
    field = lambda ident: html.unescape(
        re.search(r'<div id="%s">([^<]*)</div>' % ident, text).group(1))
    link = re.search(r'<a id="fit" href="([^"]*)">', text).group(1)
    return (*body_tag.groups(), base64.b64decode(src.group(1))
            if src else None, field("caption"), field("status"), link)


def panel_place(url):
    """What the page's first HTML holds where the panel goes before its
    first frame."""
    _, body = get(url, "/")
    return html.unescape(
        re.search(r'<div id="empty"[^>]*>([^<]*)</div>', body.decode())
        .group(1))


NO_FRAME = "no frame: the clock stopped before its first refresh"


class Viewer:
    """emulator/view.py on an out directory that the test writes; with
    control, told of the clock's end on its standard input."""

    def __init__(self, out, control=True):
        self.out = out
        self.proc = emu.start(
            [sys.executable, VIEW, *(["--control"] if control else []),
             "--port", "0", out],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", self.url)
        assert m, self.url
        self.port = int(m.group(1))

    def close(self):
        emu.end_session(self.proc)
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


class Server(emu.TestCase):
    """The viewer by itself, on events and pictures the test writes."""

    def setUp(self):
        super().setUp()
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

    def tell(self, *lines):
        self.viewer.proc.stdin.write("".join(l + "\n" for l in lines))
        self.viewer.proc.stdin.flush()

    def test_the_clock_state_and_the_end(self):
        v = self.viewer
        self.assertEqual(panel_place(v.url), "waiting for the first refresh")
        stream = Stream(v.url)
        self.assertEqual(stream.next()[2]["state"], "waiting")
        self.tell("stopped eink-clock stopped by itself")
        self.assertEqual(stream.next_of("status")[2], {
            "state": "stopped",
            "text": "eink-clock stopped by itself"
        })
        v.proc.stdin.close()  # the script that ran it is gone
        self.assertEqual(v.proc.wait(timeout=WAIT), 0)
        self.assertIsNone(stream.next())
        stream.close()

    def test_the_clocks_own_reason(self):
        why = "eink-clock stopped by itself with status 1"
        said = "eink-clock: /dev/fb0: unsupported depth of 16 bits per pixel"
        both = why + "\n" + said
        cases = [
            ("before", ["reason " + said, "stopped " + why], [both]),
            # The line passes on its own way: it may come last.
            ("after", ["stopped " + why, "reason " + said], [why, both]),
            ("only the first", ["reason " + said, "reason eink-clock: more",
                                "stopped " + why], [both]),
        ]
        for name, lines, texts in cases:
            with self.subTest(name):
                tmp = tempfile.TemporaryDirectory(prefix="view-test-")
                self.addCleanup(tmp.cleanup)
                self.viewer = Viewer(tmp.name)
                self.addCleanup(self.viewer.close)
                stream = Stream(self.viewer.url)
                self.assertEqual(stream.next()[2]["state"], "waiting")
                self.tell(*lines)
                self.assertEqual(
                    [stream.next_of("status")[2] for _ in texts],
                    [{"state": "stopped", "text": t} for t in texts])
                stream.close()
                # A page opened later has it in its first HTML and its
                # stream.
                self.assertEqual(
                    itemgetter(0, 5)(first_html(self.viewer.url)),
                    ("stopped", both))
                # Where the panel goes, no word of waiting for one.
                self.assertEqual(panel_place(self.viewer.url), NO_FRAME)
                stream = Stream(self.viewer.url)
                self.assertEqual(stream.next()[2], {
                    "state": "stopped",
                    "text": both
                })
                stream.close()

    def test_a_finished_run_is_told_from_a_running_clock(self):
        """Without --control: a run's folder, its clock running or not."""
        tmp = tempfile.TemporaryDirectory(prefix="view-test-")
        self.addCleanup(tmp.cleanup)
        out = tmp.name
        clock_pid = os.path.join(out, "clock.pid")
        # Something that runs under the clock's name.
        clock = os.path.join(out, "eink-clock")
        shutil.copy(shutil.which("sleep"), clock)
        self.viewer = v = Viewer(out, control=False)
        self.addCleanup(v.close)

        def state(want):
            stream = Stream(v.url)
            got = wait_until(
                lambda: (lambda s: s if s["state"] == want else None)(
                    stream.next_of("status")[2]), "the state " + want)
            stream.close()
            return got["text"]

        self.assertEqual(state("waiting"), "waiting for the first refresh")
        self.frame(1)
        finished = ("the clock is not running: this is the last frame of a "
                    "finished run")
        self.assertEqual(state("finished"), finished)
        self.assertEqual(first_html(v.url)[5], finished)
        proc = emu.start([clock, "600"])
        self.addCleanup(emu.end_session, proc)

        def exec_done():
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")[0] == clock.encode()
        # Until its exec, the child is still this test's own program.
        wait_until(exec_done, "the stand-in clock's exec")
        # A record left behind names no clock: a pid that is gone or
        # another program's, or no number.
        gone = subprocess.Popen(["true"])
        gone.wait()
        for text, runs in ((str(gone.pid), False), (str(os.getpid()), False),
                           ("x", False), ("", False), (str(proc.pid), True)):
            with self.subTest(pid=text):
                with open(clock_pid, "w") as f:
                    f.write(text)
                self.assertEqual(view.clock_runs(out), runs)
        self.assertEqual(state("running"), "live: the clock is running")
        stream = Stream(v.url)
        self.frame(2)
        wait_until(lambda: stream.next_of("frame")[2]["n"] == 2, "frame 2")
        stream.close()
        self.assertEqual(first_html(v.url)[:2], ("running", "2"))
        emu.end_session(proc)
        os.unlink(clock_pid)
        self.assertEqual(state("finished"), finished)

    def test_the_first_html_shows_the_newest_frame(self):
        v = self.viewer
        state, n, fit, shown, caption, status, link = first_html(v.url)
        self.assertEqual((state, n, fit, shown, caption, status, link),
                         ("waiting", "0", "", None, "no frame yet",
                          "waiting for the first refresh", "/?fit"))
        stream = Stream(v.url)
        self.addCleanup(stream.close)
        self.frame(1)
        self.frame(2, by="eips")
        data = wait_until(
            lambda: (lambda d: d if d["n"] == 2 else None)(stream.next_of(
                "frame")[2]), "frame 2")
        # The script writes the same caption from the event.
        self.assertEqual(data["caption"], first_html(v.url)[4])
        for path, fit, link in (("/", "", "/?fit"), ("/?fit", "fit", "/"),
                                ("/?fit=1&x", "fit", "/")):
            with self.subTest(path=path):
                self.assertEqual(first_html(v.url, path), (
                    "running", "2", fit, picture(2),
                    "2024-03-01 10:08:38 \u00b7 frame 2\nrefreshed through "
                    "the screen utility: eips ''",
                    "live: the clock is running", link))
        # A frame with no picture leaves the newest picture shown.
        v.log(frame_event(3, name="-"))
        wait_until(lambda: stream.next_of("frame")[2]["n"] == 3, "frame 3")
        self.assertEqual(first_html(v.url)[3], picture(2))

    def test_only_the_page_its_stream_and_pictures(self):
        v = self.viewer
        self.frame(1)
        stream = Stream(v.url)
        src = stream.next_of("frame")[2]["src"]
        stream.close()
        cases = [
            ("/", 200),
            ("/?fit", 200),
            ("/events", 200),
            (src, 200),
            # Near misses of those.
            ("/index.html", 404),
            ("/events/x", 404),
            ("/events.log", 404),
            ("/eventsx", 404),
            ("/x/events", 404),
            ("/x" + src, 404),
            (src + "/", 404),
            (src + "x", 404),
            (src.replace(".png", ""), 404),
            ("/picture/99.png", 404),
            # The out directory's own files.
            ("/frame-00001.png", 404),
            ("/latest.png", 404),
            ("/../../etc/passwd", 404),
            ("/picture/..%2fevents.log", 404),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(get(v.url, path)[0], status)

    def test_only_this_address_by_its_own_names(self):
        """Another name for it would let a web site read the page through
        its own domain (DNS rebinding)."""
        v = self.viewer
        self.frame(1)
        stream = Stream(v.url)
        src = stream.next_of("frame")[2]["src"]
        stream.close()
        port = str(v.port)
        cases = [
            ("127.0.0.1:" + port, 200),
            ("localhost:" + port, 200),
            (False, 403),  # no Host header
            ("", 403),
            ("127.0.0.1", 403),
            ("localhost", 403),
            ("127.0.0.1.evil.example:" + port, 403),
            ("localhost.evil.example:" + port, 403),
            ("127.0.0.1:" + port + ".evil.example", 403),
            ("127.0.0.1:" + port + "0", 403),
            ("127.0.0.1:1" + port, 403),
            ("evil.example:" + port, 403),
            ("evil.example", 403),
        ]
        for host, status in cases:
            for path in ("/", "/events", src):
                with self.subTest(host=host, path=path):
                    self.assertEqual(get(v.url, path, host)[0], status)
        # Another address of this machine, on the loopback still: the
        # server listens on 127.0.0.1 alone.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", v.port),
                                     timeout=WAIT).close()

    def test_a_client_that_goes_away(self):
        """Connections reset by their client, before, while and after the
        request is read: no word on standard error, and the page is served
        on."""
        v = self.viewer
        for sent in (b"", b"GET / HTTP/1.1\r\nHo", b"GET / HTTP/1.1\r\n"
                     b"Host: 127.0.0.1:%d\r\n\r\n" % v.port,
                     b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                     % v.port):
            with self.subTest(sent=sent):
                client = socket.create_connection(("127.0.0.1", v.port))
                client.sendall(sent)
                time.sleep(0.2)
                # A close with data unread and no lingering: a reset.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  b"\1\0\0\0\0\0\0\0")
                client.close()
        time.sleep(0.5)
        self.assertEqual(get(v.url, "/")[0], 200)
        v.proc.stdin.close()
        self.assertEqual(v.proc.wait(timeout=WAIT), 0)
        self.assertEqual(v.proc.stderr.read(), "")

    def test_bad_arguments(self):
        """A mistake in the command line: status 2; what it names cannot be
        served: 1."""
        cases = [([], 2), (["--port", "x", "."], 2),
                 (["--port", "65536", "."], 2), (["/nonexistent"], 1),
                 (["--frobnicate", "."], 2),
                 (["--port", busy_port(self), "."], 1)]
        for args, status in cases:
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, VIEW, *args],
                                   capture_output=True, text=True,
                                   timeout=WAIT, check=False)
                self.assertEqual((r.returncode, r.stdout), (status, ""),
                                 r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("view: "), r.stderr)


class Run:
    """scripts/emulate --view in a temporary out directory."""

    def __init__(self, *args, port=0, env=None):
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
            stderr=subprocess.PIPE, text=True, start_new_session=True,
            env=env)
        self.lines, self.lock = [], threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.clock = None  # a pidfd, once signal_clock has found it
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
        # Known while the script runs, as its child.
        clock = self.clock if self.clock is not None else self.find_clock()
        emu.end_session(self.proc)
        if clock is not None:
            emu.send(clock, signal.SIGKILL)
            os.close(clock)
            self.clock = None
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

    def find_clock(self):
        """A pidfd of the run's clock, or None when there is none."""
        try:
            with open(os.path.join(self.out, "clock.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return None
        return emu.child_of(self.proc, pid, "eink-clock")

    def find_server(self):
        """A pidfd of the page's server, the run's child, or None."""

        def check(pid):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            return (self.proc.returncode is None
                    and emu.parent_of(pid) == self.proc.pid
                    and any(os.path.basename(a) == b"view.py" for a in args))

        for name in os.listdir("/proc"):
            if name.isdigit():
                fd = emu.pidfd_of(int(name), check)
                if fd is not None:
                    return fd
        return None

    def signal_clock(self, sig):
        """Sent while no capture runs, as scripts/emulate stops it."""
        if self.clock is None:
            self.clock = self.find_clock()
            assert self.clock is not None, "the run's clock is not running"
        with open(os.path.join(self.out, ".lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            emu.send(self.clock, sig)

    def interrupt(self):
        """Ctrl-C; the exit status."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        return self.proc.wait(timeout=WAIT)

    def port_closed(self):
        try:
            socket.create_connection(("127.0.0.1", self.port),
                                     timeout=5).close()
            return False
        except OSError:
            return True


class EmulateView(emu.TestCase):
    """scripts/emulate --view and the real clock, through the stream."""

    def run_view(self, *args, **kw):
        run = Run(*args, **kw)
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
                # From the start of the run, as a page that resumes at its
                # start gets it: a page that comes in later starts at the
                # newest frame, and under load the test's own can come in
                # a few frames late.
                stream = Stream(run.url)
                ident = stream.next_of("frame")[1]
                stream.close()
                stream = Stream(run.url, ident.split("-")[0] + "-0")
                got = []
                while len(got) < count:
                    data = stream.next_of("frame")[2]
                    got.append((data["n"], data["shown"]))
                    self.assertEqual(data["by"], by)
                    # The picture is the frame's while the viewer still
                    # holds it and the frame is kept.
                    status, body = get(run.url, data["src"])
                    try:
                        with open(
                                os.path.join(run.out, "frame-%05d.png" %
                                             data["n"]), "rb") as f:
                            if status == 200:
                                self.assertEqual(body, f.read())
                    except FileNotFoundError:
                        pass
                run.signal_clock(signal.SIGSTOP)
                logged = run.frames()
                while got[-1][0] < logged[-1][0]:
                    data = stream.next_of("frame")[2]
                    got.append((data["n"], data["shown"]))
                # The newest is always held.
                with open(os.path.join(run.out, "frame-%05d.png" % data["n"]),
                          "rb") as f:
                    self.assertEqual(get(run.url, data["src"]),
                                     (200, f.read()))
                self.assertEqual([n for n, _ in got],
                                 list(range(1, logged[-1][0] + 1)))
                self.assertEqual(got[-len(logged):], logged)
                stream.close()
                run.signal_clock(signal.SIGCONT)
                self.assertEqual(run.interrupt(), 0, run.stderr())
                self.assertTrue(run.port_closed())
                self.assertTrue(emu.ended(run.clock))

    def test_the_page_stays_when_the_clock_ends(self):
        by_itself = "eink-clock stopped by itself with status 1\neink-clock: "
        cases = [
            # With the clock's own reason, as the terminal shows it.
            (["--fail", "mmap"], 1, by_itself +
             "cannot map 240000 bytes of /dev/fb0: Cannot allocate memory"),
            (["--bpp", "16"], 1, by_itself + "/dev/fb0: unsupported depth "
             "of 16 bits per pixel (needs 4 or 8)"),
            (["--frames", "2"], 0, "the clock was stopped after 2 frames"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                run = self.run_view(*args)
                stream = Stream(run.url)
                stopped = {"state": "stopped", "text": text}
                got = wait_until(
                    lambda: (lambda s: s if s["state"] == "stopped" else None)
                    (stream.next_of("status")[2]), "the stopped state")
                if got != stopped and text.startswith(got["text"] + "\n"):
                    # The clock's line came after the end was told: it
                    # follows within moments.
                    got = stream.next_of("status", 10)[2]
                self.assertEqual(got, stopped)
                stream.close()
                # The terminal says so too; the page stays.
                wait_until(lambda: run.line("the page stays at"),
                           "the line on the terminal")
                if status:
                    self.assertIn(text.splitlines()[1], run.stderr())
                stream = Stream(run.url)  # a page opened later sees it too
                self.assertEqual(stream.next()[2], stopped)
                stream.close()
                self.assertEqual(first_html(run.url)[5], text)
                if status:  # no frame came
                    self.assertEqual(panel_place(run.url), NO_FRAME)
                self.assertIsNone(run.proc.poll())
                self.assertEqual(run.interrupt(), status, run.stderr())
                self.assertTrue(run.port_closed())

    def test_a_server_that_lingers(self):
        """A page's server that outlives its TERM (stopped, here) is killed
        5 s after it, by the clock, however long each look at it takes on
        a busy machine (here each sleep takes half a second more)."""
        with tempfile.TemporaryDirectory(prefix="slow-sleep-") as tools:
            sleep = shutil.which("sleep")
            with open(os.path.join(tools, "sleep"), "w") as f:
                f.write(f"#!/bin/sh\n'{sleep}' 0.5\nexec '{sleep}' \"$@\"\n")
            os.chmod(os.path.join(tools, "sleep"), 0o755)
            env = dict(os.environ,
                       PATH=tools + os.pathsep + os.environ["PATH"])
            run = self.run_view("--frames", "1", env=env)
            wait_until(lambda: run.line("the page stays at"),
                       "the line on the terminal")
            server = run.find_server()
            self.assertIsNotNone(server, "the page's server is not running")
            self.addCleanup(os.close, server)
            emu.send(server, signal.SIGSTOP)
            start = time.monotonic()
            self.assertEqual(run.interrupt(), 0, run.stderr())
            # Not 50 looks at it, which would take 30 s here.
            self.assertLess(time.monotonic() - start, 15)
            wait_until(lambda: emu.ended(server), "the server to end",
                       timeout=10)
            self.assertTrue(run.port_closed())

    def test_bad_port(self):
        port = busy_port(self)
        for args, status in ((["--view", "--port", "x"], 2),
                             (["--port", "1234"], 2),
                             (["--view", "--port", port], 1)):
            with self.subTest(args=args):
                with tempfile.TemporaryDirectory() as tmp:
                    r = subprocess.run(
                        [EMULATE, "--build", emu.BUILD, "--out",
                         os.path.join(tmp, "out"), *args],
                        capture_output=True, text=True, timeout=WAIT,
                        check=False)
                self.assertEqual((r.returncode, r.stdout), (status, ""))
                self.assertTrue(r.stderr.endswith("\n"), r.stderr)
                self.assertIn("emulate: ", r.stderr.splitlines()[-1])
                self.assertNotIn("eink-clock runs", r.stderr)


class Browser(emu.TestCase):
    """What a person sees: a headless Chromium, driven through WebDriver,
    on the page while the clock runs."""

    def setUp(self):
        super().setUp()
        why = browser.missing()
        if why:
            self.skipTest(why)

    def run_view(self, *args, port=0):
        run = Run("--at", AT, *args, port=port)
        self.addCleanup(run.close)
        return run

    def browser(self, scripts=True):
        page = browser.Chromium(800, 1200, scripts)
        self.addCleanup(page.close)
        return page

    def shown(self, page):
        """(frame number, caption, status, panel box) of the page."""
        return page.evaluate(
            "(() => { const p = document.getElementById('panel'); if (!p) "
            "return [0, '', '', []]; const r = p.getBoundingClientRect(); "
            "if (r.bottom > innerHeight || r.right > innerWidth) "
            "throw new Error('the panel is not all in view'); "
            "return [Number(document.body.dataset"
            ".frame || 0), document.getElementById('caption').textContent, "
            "document.getElementById('status').textContent, "
            "[r.x, r.y, r.width, r.height]]; })()")

    # A clock paused for longer than scripts/emulate waits for a frame
    # (9 s) is stopped by it, and then no later frame comes: whatever may
    # be slow under load, a browser starting above all, happens while the
    # clock runs.

    def paused(self, run):
        """The newest frame's number once the clock is paused and the
        viewer holds that frame."""
        run.signal_clock(signal.SIGSTOP)
        last = run.frames()[-1][0]
        stream = Stream(run.url)
        wait_until(lambda: stream.next_of("frame")[2]["n"] == last,
                   "the viewer to hold frame %d" % last)
        stream.close()
        return last

    def settled(self, run, page):
        """The page's frame, once the clock is paused and the page shows
        the newest frame it captured: (number, caption, status, box,
        screenshot rows)."""
        last = self.paused(run)
        n, caption, status, box = wait_until(
            lambda: (lambda s: s if s[0] == last else None)(self.shown(page)),
            "the page to show frame %d" % last)
        rows = browser.gray_rows(page.screenshot("panel"))
        self.assertEqual(self.shown(page)[0], n)
        return n, caption, status, box, rows

    def resumed(self, run):
        """Continues the paused clock, which must not have been paused long
        enough for the run to have stopped it."""
        run.signal_clock(signal.SIGCONT)
        self.assertIsNone(run.line("no frame captured"), run.stderr())

    def frame_rows(self, run, n):
        with open(os.path.join(run.out, "frame-%05d.png" % n), "rb") as f:
            return browser.gray_rows(f.read())

    def test_the_page_shows_the_panel(self):
        run = self.run_view()
        page = self.browser()
        page.open(run.url)
        wait_until(run.frames, "the first frame")
        n, caption, status, box, first = self.settled(run, page)
        self.assertEqual(box[2:], [600, 800])  # one pixel per CSS pixel
        self.assertEqual(differences(first, self.frame_rows(run, n)), "")
        shown = dict(run.frames())[n]
        self.assertEqual(
            caption, "%s \u00b7 frame %d\nrefreshed through the update file "
            "/proc/eink_fb/update_display" % (shown, n))
        self.assertEqual(status, "live: the clock is running")

        # The next refresh replaces the picture.
        self.resumed(run)
        wait_until(lambda: run.frames()[-1][0] > n, "the next frame")
        n2, caption, _, _, second = self.settled(run, page)
        self.assertGreater(n2, n)
        self.assertEqual(differences(second, self.frame_rows(run, n2)), "")
        self.assertNotEqual(second, first)
        self.assertIn("frame %d" % n2, caption)

        # The clock ends: the page says so and keeps the last picture.
        run.signal_clock(signal.SIGKILL)
        status = wait_until(
            lambda: (lambda s: s if "killed" in s else None)(self.shown(page)[
                2]), "the page to tell the clock was killed")
        self.assertEqual(status, "eink-clock was killed by signal 9 (KILL)")
        self.assertEqual(
            differences(browser.gray_rows(page.screenshot("panel")),
                        second), "")
        # Ctrl-C ends the server too, which the page tells.
        self.assertEqual(run.interrupt(), 1, run.stderr())
        wait_until(lambda: "lost the connection" in self.shown(page)[2],
                   "the page to tell the connection is lost")

        # Left open, the page shows the next run on the same port.
        run = self.run_view(port=run.port)
        wait_until(
            lambda: self.shown(page)[2] == "live: the clock is running",
            "the page to show the next run")
        n3, _, _, _, third = self.settled(run, page)
        self.assertEqual(differences(third, self.frame_rows(run, n3)), "")

    def test_a_new_page_loads_only_frames_it_does_not_show(self):
        """The first HTML holds the newest frame and the stream then tells
        that frame again: the page keeps its picture (replacing it left a
        caller holding an element that had gone)."""
        run = self.run_view()
        page = self.browser()
        wait_until(run.frames, "the first frame")
        last = self.paused(run)
        stream = Stream(run.url)
        told = stream.next_of("frame")[2]
        stream.close()
        self.assertEqual(told["n"], last)
        page.open(run.url)
        self.assertEqual(page.evaluate("document.body.dataset.frame"),
                         str(last))
        # Events come in order: by the time the page shows a later frame
        # it has been told this one again.
        self.resumed(run)
        wait_until(lambda: self.shown(page)[0] > last,
                   "the page to show a later frame")
        loaded = page.evaluate(
            "performance.getEntriesByType('resource').map(e => "
            "new URL(e.name).pathname).filter(p => "
            "p.startsWith('/picture/'))")
        self.assertTrue(loaded, "the page loaded no later picture")
        self.assertNotIn(told["src"], loaded)

    def test_a_clock_that_stops_before_its_first_frame(self):
        """The panel's place, which waited for a frame, tells the end."""
        # The browser first, and frames of 5 s, so that the run says it
        # stalled only after some 23 s: time enough for the page to open,
        # also on a busy machine, while the clock has yet to stop.
        page = self.browser()
        run = self.run_view("--no-update-file", "--fail", "eips-missing",
                            "--", "5000")
        page.open(run.url)
        self.assertEqual(page.element("empty").text,
                         "waiting for the first refresh")
        wait_until(lambda: page.element("empty").text == NO_FRAME,
                   "the page to tell the clock stopped", timeout=WAIT)
        self.assertIn("no frame captured", page.element("status").text)
        self.assertEqual(run.interrupt(), 1, run.stderr())

    def test_without_scripts_the_page_shows_the_newest_frame(self):
        run = self.run_view()
        page = self.browser(scripts=False)
        wait_until(run.frames, "the first frame")
        last = self.paused(run)
        page.open(run.url)
        # Its script did not run: the message for a page without one shows.
        self.assertTrue(page.element("noscript").is_displayed())
        self.assertFalse(page.element("empty").is_displayed())
        self.assertEqual(
            differences(browser.gray_rows(page.screenshot("panel")),
                        self.frame_rows(run, last)), "")
        self.assertEqual(
            page.element("caption").text,
            "%s \u00b7 frame %d\nrefreshed through the update file "
            "/proc/eink_fb/update_display" % (dict(run.frames())[last], last))
        self.assertEqual(page.element("status").text,
                         "live: the clock is running")

    def test_fit_to_window(self):
        """A panel larger than the window: the toggle fits it in, with the
        lines under it, and back; without scripts the address does."""
        run = self.run_view("--xres", "1264", "--yres", "1680")
        page, plain = self.browser(), self.browser(scripts=False)
        wait_until(run.frames, "the first frame")
        self.paused(run)
        page.open(run.url)
        box = """(() => { const r = document.getElementById(ID)
            .getBoundingClientRect(); return [r.right, r.bottom,
            r.width, r.height, innerWidth, innerHeight, location.search];
            })()"""
        panel = lambda p: p.evaluate(box.replace("ID", "'panel'"))
        lines = lambda p: p.evaluate(box.replace("ID", "'view'"))
        wait_until(lambda: page.evaluate("document.body.dataset.frame") !=
                   "0", "the page to show a frame")
        self.assertEqual(panel(page)[2:4], [1264, 1680])
        self.assertEqual(page.element("fit").text, "fit to window")

        def fitted(p, search):
            right, bottom, width, height, w, h, at = panel(p)
            self.assertLessEqual(right, w)
            self.assertLessEqual(bottom, h)
            self.assertLessEqual(lines(p)[1], h)  # the lines under it too
            self.assertAlmostEqual(width / height, 1264 / 1680, delta=0.01)
            self.assertGreater(height, h / 2)  # as large as fits
            self.assertEqual(at, search)

        page.element("fit").click()
        fitted(page, "?fit")
        self.assertEqual(page.element("fit").text,
                         "one image pixel per CSS pixel")
        page.element("fit").click()
        self.assertEqual(panel(page)[2:4] + [panel(page)[6]],
                         [1264, 1680, ""])
        # Without scripts, the address chooses; its link the other view.
        page = plain
        page.open(run.url + "?fit")
        fitted(page, "?fit")
        page.element("fit").click()
        self.assertEqual(panel(page)[2:4] + [panel(page)[6]],
                         [1264, 1680, ""])


def main():
    python = browser.debian_python()
    if python:
        # Under the Python that Debian's Selenium is installed for.
        os.execv(python, [python, *sys.argv])
    emu.main()


if __name__ == "__main__":
    main()
