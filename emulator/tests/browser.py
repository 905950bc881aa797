"""A headless Chromium driven over its DevTools protocol, with the standard
library only: the browser's own websocket, one page, commands in turn.

The browser is CHROMIUM from the environment, else chromium on PATH."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

import emu


def find_chromium():
    """The browser's path, or None."""
    named = os.environ.get("CHROMIUM")
    if named:
        return shutil.which(named)
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Socket:
    """A websocket client for the browser's DevTools endpoint: text
    messages, unfragmented sends, pings answered."""

    def __init__(self, host, port, path, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" %
                           (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("DevTools closed the handshake")
            head += chunk
        head, self.buf = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("DevTools refused: %r" % head[:80])

    def close(self):
        self.sock.close()

    def send(self, text, opcode=0x1):
        data = text.encode() if isinstance(text, str) else text
        n = len(data)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask +
                          bytes(b ^ mask[i & 3] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("DevTools closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                (n, ) = struct.unpack(">H", self._read(2))
            elif n == 127:
                (n, ) = struct.unpack(">Q", self._read(8))
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i & 3] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("DevTools closed the connection")
            if opcode == 0x9:
                self.send(data, 0xA)
                continue
            if opcode in (0x0, 0x1, 0x2):
                message += data
                if b0 & 0x80:
                    return message.decode()


class Chromium:
    """A headless browser with a fresh profile, showing one URL."""

    def __init__(self, program, url, width, height, timeout=60):
        self.timeout = timeout
        # A home of its own: the browser writes there (its crash reports
        # among others), never in the user's.
        self.home = home = tempfile.mkdtemp(prefix="view-chromium-")
        self.profile = os.path.join(home, "profile")
        args = [
            program, "--headless", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
            "--force-device-scale-factor=1", "--force-color-profile=srgb",
            "--window-size=%d,%d" % (width, height)
        ]
        # Its sandbox cannot start as root; as anyone else it stays on.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        # It dies with the test, even one killed at its time limit.
        if shutil.which("setpriv"):
            args = ["setpriv", "--pdeathsig", "KILL"] + args
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home,
                   XDG_CACHE_HOME=home)
        self.proc = subprocess.Popen(args + [url], env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        self.ws, self.next_id = None, 0
        try:
            self._connect(url)
        except BaseException:
            self.close()
            raise

    def _connect(self, url):
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended with status %d" %
                                   self.proc.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("chromium opened no DevTools port")
            try:
                with open(active) as f:
                    port = int(f.readline())
                with urllib.request.urlopen(
                        "http://127.0.0.1:%d/json/list" % port,
                        timeout=5) as r:
                    pages = [
                        t for t in json.load(r)
                        if t.get("type") == "page" and t.get("url") == url
                    ]
                if pages:
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        ws_url = pages[0]["webSocketDebuggerUrl"]
        path = "/" + ws_url.split("/", 3)[3]
        self.ws = Socket("127.0.0.1", port, path, self.timeout)

    def close(self):
        if self.ws:
            self.ws.close()
        # Its helpers share its group, but for the crash reporter that
        # leaves by itself: the home is theirs until the last has gone.
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        deadline = time.monotonic() + 10
        while True:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                try:
                    shutil.rmtree(self.home)
                    return
                except OSError:
                    pass
            if time.monotonic() > deadline:
                shutil.rmtree(self.home, ignore_errors=True)
                return
            time.sleep(0.05)

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(
            json.dumps({
                "id": self.next_id,
                "method": method,
                "params": params
            }))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def evaluate(self, expression):
        """The JSON value of a JavaScript expression in the page."""
        result = self.call("Runtime.evaluate", expression=expression,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression,
                                           result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, x, y, width, height):
        """The PNG of that part of the page, one pixel per CSS pixel."""
        result = self.call("Page.captureScreenshot", format="png",
                           clip={
                               "x": x,
                               "y": y,
                               "width": width,
                               "height": height,
                               "scale": 1
                           })
        return base64.b64decode(result["data"])


def gray_rows(data):
    """The rows of a PNG as 8-bit gray; None when a pixel is not gray."""
    _, _, channels, rows = emu.read_png(data)
    if channels == 1:
        return rows
    gray = []
    for row in rows:
        g = row[0::channels]
        for c in (1, 2) if channels >= 3 else ():
            if row[c::channels] != g:
                return None
        if channels in (2, 4) and set(row[channels - 1::channels]) != {255}:
            return None
        gray.append(g)
    return gray
