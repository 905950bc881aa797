#!/usr/bin/env python3
"""Serves a live page of the emulated e-ink panel; see usage below."""

import sys
from pathlib import Path

# First of all, before anything opens a file (stdstreams says why).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts/lib"))
import stdstreams  # noqa: E402  pylint: disable=wrong-import-position

if __name__ == "__main__":
    stdstreams.open_std_streams()

import argparse
import base64
import collections
import html
import json
import os
import re
import signal
import string
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

ME = "view"
DEFAULT_PORT = 8600
POLL_S = 0.05  # how often events.log is looked at
KEEPALIVE_S = 15  # a comment line that finds gone clients
HISTORY = 1000  # events kept for a page that reconnects
PICTURES = 4  # newest frame pictures kept in memory
CLOCK_POLL_S = 0.5  # how often a viewer without --control looks for the clock
RUNNING = "live: the clock is running"
WAITING = "waiting for the first refresh"
# In the panel's place when the clock ended before its first refresh.
NO_FRAME = "no frame: the clock stopped before its first refresh"
FINISHED = "the clock is not running: this is the last frame of a finished run"
USAGE_ERROR = 2  # the exit status for a mistake in the command line
PATHS = {
    "update": "the update file /proc/eink_fb/update_display",
    "eips": "the screen utility: eips ''"
}

USAGE = """\
usage: emulator/view.py [--port N] [--control] OUT_DIR
Serves, on 127.0.0.1 only, a page that shows the emulated e-ink panel of a
run's out directory (what scripts/emulate --out names) at its real size,
one image pixel per CSS pixel (or fitted to the window: the page's toggle,
or the address /?fit), and replaces the picture at each refresh the
emulator captures, pushed to the page as Server-Sent Events. The page comes
with the newest frame already in it, so that it shows without scripts too.
Under the panel: the time the clock drew, the frame number, the refresh
path, and whether the clock runs. Prints the page's address on standard
output, then nothing more.

It follows OUT_DIR/events.log ("frame" events) and the frame pictures, and
keeps its own copy of the newest few in memory: it writes no file. Without
--control it tells a running clock (OUT_DIR/clock.pid) from a finished run.

  --port N     the port (default %d; 0: any free port)
  --control    standard input carries the clock's end: a line "stopped
               TEXT" has the page show TEXT, a line "reason TEXT" adds the
               clock's own words (the first such line counts); the viewer
               ends at the end of its input

Exits 2 on a mistake in the command line, 1 when it cannot serve.
""" % DEFAULT_PORT

FRAME_FILE = re.compile(r"frame-[0-9]{1,10}\.png")
PICTURE_PATH = re.compile(r"/picture/([0-9]{1,12})\.png")

# string.Template: $name and ${name} are filled in, $$ is a dollar sign.
PAGE = string.Template(r"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>eink-clock: emulated panel</title>
<style>
body { margin: 0; padding: 24px; background: #e8e8e8; color: #222;
       font: 15px/1.4 sans-serif; }
#device { display: inline-block; }
#bezel { padding: 20px; background: #3a3a3a; border-radius: 12px; }
#panel { display: block; image-rendering: pixelated; }
#empty { width: 600px; height: 800px; background: #bbb; color: #444;
         display: flex; align-items: center; justify-content: center; }
/* Fitted, the panel and the lines under it fill the window at most: the
   paddings of the page and the bezel, and room for five lines. */
.fit #panel, .fit #empty { max-width: calc(100vw - 88px);
       max-height: calc(100vh - 88px - 9em); }
/* Shrunk, the dithered picture reads better smoothed than pixelated. */
.fit #panel { image-rendering: auto; }
[hidden] { display: none !important; }
#caption { margin-top: 12px; white-space: pre-line; }
#status { margin-top: 4px; white-space: pre-line; }
#view { margin-top: 4px; }
[data-state=stopped] #status, [data-state=lost] #status { color: #a00;
       font-weight: bold; }
</style></head>
<body data-state="$state" data-frame="$frame" class="$fit" data-event="$event"><div id="device">
<div id="bezel"><div id="empty"$empty_hidden>$empty</div>
<img id="panel" alt="the emulated panel"$panel_src></div>
<div id="caption">$caption</div>
<div id="status">$status</div>
<noscript><div id="noscript">Scripts are off: this is the newest frame as the page was
loaded; reload the page for a newer one.</div></noscript>
<div id="view"><a id="fit" href="$fit_href">$fit_text</a></div>
</div>
<script>
"use strict";
let panel = document.getElementById("panel");
const caption = document.getElementById("caption");
const statusLine = document.getElementById("status");
const fitLink = document.getElementById("fit");
let pending = null, loading = false;

// Until the first frame, the panel's place says what the clock is at.
function showStatus(state, text) {
  document.body.dataset.state = state;
  statusLine.textContent = text;
  document.getElementById("empty").textContent =
    state === "stopped" ? "$no_frame" : "$waiting";
}

// The toggle goes without reloading; the address keeps the choice.
function showFit(fit) {
  document.body.classList.toggle("fit", fit);
  fitLink.textContent = fit ? "$one_label" : "$fit_label";
  fitLink.href = fit ? "/" : "/?fit";
  history.replaceState(null, "", fit ? "/?fit" : "/");
}
fitLink.addEventListener("click", e => {
  e.preventDefault();
  showFit(!document.body.classList.contains("fit"));
});

// One picture loads at a time, then the newest that came meanwhile: a
// page that falls behind skips to the present. Picture and caption change
// together, once the picture is there.
function load() {
  const f = pending;
  pending = null;
  loading = f !== null;
  if (!f) return;
  const img = new Image();
  img.onload = () => {
    img.id = "panel";
    img.alt = panel.alt;
    panel.replaceWith(img);
    panel = img;
    document.getElementById("empty").hidden = true;
    caption.textContent = f.caption;
    document.body.dataset.frame = f.n;
    document.body.dataset.event = f.event;
    load();
  };
  img.onerror = load;
  img.src = f.src;
}

const events = new EventSource("/events");
events.addEventListener("frame", e => {
  const f = JSON.parse(e.data);
  if (!f.src) return;  // a depth the panel does not have: no picture
  // A new page is first told the frame it already shows: loading that
  // again would only swap the picture for itself.
  if (e.lastEventId === document.body.dataset.event) return;
  f.event = e.lastEventId;
  pending = f;
  if (!loading) load();
});
events.addEventListener("status", e => {
  const s = JSON.parse(e.data);
  showStatus(s.state, s.text);
});
events.onerror = () =>
  showStatus("lost", "lost the connection to the emulator (ended?); " +
             "retrying");
</script>
</body></html>
""")
FIT_LABEL = "fit to window"
ONE_LABEL = "one image pixel per CSS pixel"


def caption(frame):
    return "%s \u00b7 frame %d\nrefreshed through %s" % (
        frame["shown"], frame["n"], PATHS.get(frame["by"], frame["by"]))


def empty_text(state):
    """What stands in the panel's place before a frame, in this state."""
    return NO_FRAME if state == "stopped" else WAITING


def page(board, fit):
    """The page as it stands: the newest frame, its caption and the
    clock's state are in it, for a browser that runs no script."""
    with board.cond:
        state, text, newest = board.state, board.text, board.newest
    frame, picture, event = newest if newest else (None, None, "")
    return PAGE.substitute(
        state=state,
        frame=frame["n"] if frame else 0,
        event=event,
        fit="fit" if fit else "",
        empty_hidden=" hidden" if frame else "",
        empty=html.escape(empty_text(state)),
        panel_src=' src="data:image/png;base64,%s"' %
        base64.b64encode(picture).decode() if frame else " hidden",
        caption=html.escape(frame["caption"] if frame else "no frame yet"),
        status=html.escape(text),
        fit_href="/" if fit else "/?fit",
        fit_text=ONE_LABEL if fit else FIT_LABEL,
        one_label=ONE_LABEL,
        no_frame=NO_FRAME,
        waiting=WAITING,
        fit_label=FIT_LABEL).encode()


class Board:
    """What the pages are told, behind one lock: a numbered history of
    events, the newest pictures and the clock's state."""

    def __init__(self):
        self.cond = threading.Condition()
        # Event ids carry the viewer's start, so that a page left open
        # from an earlier run starts afresh instead of resuming.
        self.run = "%x" % time.time_ns()
        self.seq = 0
        self.history = collections.deque(maxlen=HISTORY)  # (seq, kind, data)
        self.pictures = collections.OrderedDict()  # seq -> PNG bytes
        # (frame, PNG bytes, event id) of the newest picture
        self.newest = None
        self.frames = 0
        # What the state is made of: whether a clock runs (None: not known
        # here, scripts/emulate tells its end), and what it told.
        self.alive = None
        self.stopped = self.reason = None
        self.state = self.text = None
        self.update_state()

    def post(self, kind, data, picture=None):
        with self.cond:
            self.seq += 1
            if picture is not None:
                data = dict(data, src="/picture/%d.png" % self.seq)
                self.pictures[self.seq] = picture
                while len(self.pictures) > PICTURES:
                    self.pictures.popitem(last=False)
            data = json.dumps(data)
            self.history.append((self.seq, kind, data))
            self.cond.notify_all()
            return self.seq

    def event_id(self, seq):
        return "%s-%d" % (self.run, seq)

    def update_state(self):
        """Posts the clock's state when it changed."""
        with self.cond:
            if self.stopped is not None:
                state, text = "stopped", self.stopped
                if self.reason:
                    text += "\n" + self.reason
            elif self.alive is False:
                state, text = ("finished", FINISHED) if self.frames else (
                    "waiting", WAITING)
            elif self.frames:
                state, text = "running", RUNNING
            else:
                state, text = "waiting", WAITING
            if (state, text) != (self.state, self.text):
                self.state, self.text = state, text
                self.post("status", {"state": state, "text": text})

    def frame(self, frame, picture):
        with self.cond:
            self.frames += 1
            self.update_state()
            frame = dict(frame, caption=caption(frame))
            seq = self.post("frame", frame, picture)
            if picture is not None:
                self.newest = (frame, picture, self.event_id(seq))

    def tell(self, **what):
        """Sets alive, stopped or reason."""
        with self.cond:
            for name, value in what.items():
                if name != "reason" or self.reason is None:
                    setattr(self, name, value)
            self.update_state()

    def picture(self, seq):
        with self.cond:
            return self.pictures.get(seq)

    def resume_point(self, last_event_id):
        """The seq after which a page's events go on: its Last-Event-ID
        when this viewer sent it and still holds what followed, else just
        before the newest frame."""
        run, _, seq = last_event_id.partition("-")
        with self.cond:
            if run == self.run and seq.isdigit() and int(seq) <= self.seq \
                    and (not self.history or
                         self.history[0][0] <= int(seq) + 1):
                return int(seq)
            frames = [e[0] for e in self.history if e[1] == "frame"]
            return frames[-1] - 1 if frames else self.seq

    def since(self, seq, timeout):
        """The events after seq, waiting up to timeout for one."""
        with self.cond:
            self.cond.wait_for(lambda: self.seq > seq, timeout)
            return [e for e in self.history if e[0] > seq]


def read_picture(out, name):
    """The frame's picture, or latest.png when the frame was pruned (it may
    then be a newer frame's, which the next event shows anyway)."""
    if not FRAME_FILE.fullmatch(name):
        return None  # a depth the panel does not have
    for candidate in (name, "latest.png"):
        try:
            with open(os.path.join(out, candidate), "rb") as f:
                return f.read()
        except OSError:
            pass
    return None


def clock_runs(out):
    """Whether the clock that scripts/emulate recorded in OUT/clock.pid
    runs; it removes the file when the clock has ended."""
    try:
        with open(os.path.join(out, "clock.pid")) as f:
            pid = int(f.read())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            program = f.read().split(b"\0")[0]
    except (OSError, ValueError):
        return False
    return os.path.basename(program) == b"eink-clock"


def follow(out, board, watch_clock):
    """Posts each "frame" event of OUT/events.log, whole lines only, from a
    log that may not exist yet, be moved aside (to events.log.1, with
    --keep) or be started afresh. With watch_clock, also whether a clock
    runs there."""
    path = os.path.join(out, "events.log")
    f, ident, partial = None, None, b""
    looked = None
    while True:
        if watch_clock and (looked is None or
                            time.monotonic() - looked >= CLOCK_POLL_S):
            looked = time.monotonic()
            board.tell(alive=clock_runs(out))
        try:
            st = os.stat(path)
            now = (st.st_dev, st.st_ino)
        except OSError:
            now = None
        if f and now != ident:
            # What was added before it moved aside comes first.
            partial = post_lines(out, board, partial + f.read())
            f.close()
            f = None
        elif f and now and st.st_size < f.tell():
            f.close()
            f = None
        if f is None and now:
            try:
                f, ident, partial = open(path, "rb"), now, b""
            except OSError:
                pass
        chunk = f.read() if f else b""
        if chunk:
            partial = post_lines(out, board, partial + chunk)
        else:
            time.sleep(POLL_S)


def post_lines(out, board, data):
    """Posts the frame events of the whole lines in data; returns the
    part line at its end."""
    *lines, rest = data.split(b"\n")
    for line in lines:
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if not isinstance(e, dict) or e.get("event") != "frame" or \
                not isinstance(e.get("n"), int):
            continue
        frame = {
            "n": e["n"],
            "by": str(e.get("by", "")),
            "shown": str(e.get("shown", "-")),
        }
        board.frame(frame, read_picture(out, str(e.get("file", ""))))
    return rest


def control(board, server):
    """Lines from scripts/emulate on standard input; its end ends us."""
    for line in sys.stdin:
        word, _, text = line.rstrip("\n").partition(" ")
        if word == "stopped":
            board.tell(stopped=text or "the clock stopped")
        elif word == "reason" and text:
            board.tell(reason=text)
    server.shutdown()


class Server(ThreadingHTTPServer):
    """A client that goes away (a closed tab, a reset connection) is no
    error; anything else is one line, not a traceback."""

    daemon_threads = True

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            return
        print("%s: a request failed: %s" % (ME, error), file=sys.stderr)


class Handler(BaseHTTPRequestHandler):
    board = None
    hosts = ()
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass  # a line per request would drown the terminal

    def send(self, code, kind, body):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        # Another name for this address would let a web site read the page
        # through its own domain (DNS rebinding).
        if self.headers.get("Host") not in self.hosts:
            self.send(403, "text/plain", b"forbidden host\n")
            return
        path, _, query = self.path.partition("?")
        m = PICTURE_PATH.fullmatch(path)
        if path == "/":
            fit = "fit" in parse_qs(query, keep_blank_values=True)
            self.send(200, "text/html; charset=utf-8", page(self.board, fit))
        elif path == "/events":
            self.stream()
        elif m and self.board.picture(int(m.group(1))) is not None:
            self.send(200, "image/png", self.board.picture(int(m.group(1))))
        else:
            self.send(404, "text/plain", b"not found\n")

    do_HEAD = do_GET

    def stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        board = self.board
        seq = board.resume_point(self.headers.get("Last-Event-ID", ""))
        with board.cond:
            # The newest status event's data, byte for byte: the loop below
            # skips that event.
            status = json.dumps({"state": board.state, "text": board.text})
        try:
            # The state first, without an id: a page that resumes gets it
            # too, and its place in the history stays where it was.
            self.wfile.write(b"retry: 1000\n\nevent: status\ndata: %s\n\n" %
                             status.encode())
            self.wfile.flush()
            while True:
                events = board.since(seq, KEEPALIVE_S)
                for seq, kind, data in events:
                    if kind == "status" and data == status:
                        continue
                    self.wfile.write(
                        b"id: %s\nevent: %s\ndata: %s\n\n" %
                        (board.event_id(seq).encode(), kind.encode(),
                         data.encode()))
                    if kind == "status":
                        status = data
                if not events:
                    self.wfile.write(b": still here\n\n")
                self.wfile.flush()
        except OSError:
            pass  # the page went away


def main(argv):
    parser = argparse.ArgumentParser(prog="emulator/view.py", usage=USAGE,
                                     add_help=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--port", default=str(DEFAULT_PORT))
    parser.add_argument("--control", action="store_true")
    parser.add_argument("out", nargs="?")
    parser.error = lambda msg: die(msg + " (see --help)", USAGE_ERROR)
    args = parser.parse_args(argv)
    if args.help:
        sys.stdout.write(USAGE)
        return 0
    if not args.port.isdigit() or int(args.port) > 65535:
        die("--port must be a number from 0 to 65535, not '%s'" % args.port,
            USAGE_ERROR)
    if not args.out:
        die("OUT_DIR is required (see --help)", USAGE_ERROR)
    if not os.path.isdir(args.out):
        die("no out directory %s" % args.out)

    board = Board()
    try:
        server = Server(("127.0.0.1", int(args.port)), Handler)
    except OSError as e:
        die("cannot listen on 127.0.0.1:%s: %s%s" %
            (args.port, e.strerror or e,
             "; choose another --port (0: any free one)"
             if args.port != "0" else ""))
    port = server.server_address[1]
    Handler.board = board
    Handler.hosts = ("127.0.0.1:%d" % port, "localhost:%d" % port)

    threading.Thread(target=follow,
                     args=(args.out, board, not args.control),
                     daemon=True).start()
    if args.control:
        threading.Thread(target=control, args=(board, server),
                         daemon=True).start()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: sys.exit(0))
    print("http://127.0.0.1:%d/" % port, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


def die(message, status=1):
    print("%s: %s" % (ME, message), file=sys.stderr)
    sys.exit(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
