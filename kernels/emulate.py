#!/usr/bin/env python3
"""scripts/emulate --target TARGET | --bundle FILE: the release bundle as it
ships, run as on the device, in full-system qemu on Debian's kernel for its
processor (the kernel tier's kernels, cache and guest), its frames coming
out as the host emulator's do. See USAGE."""

import sys
from pathlib import Path

# First of all, before anything opens a file (stdstreams says why).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts/lib"))
import stdstreams  # noqa: E402  pylint: disable=wrong-import-position

if __name__ == "__main__":
    stdstreams.open_std_streams()

import calendar
import ctypes
import fcntl
import json
import math
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from collections import deque

import common
import owner
from common import REPO, Failure, Geometry, end_children, spawn
from debian import Apt, debcache
from frames import shown_second
from reference import Emulator
from tier import KERNELS, VIDEO_MEMORY, Initramfs, own_cache, prepare_guest
from tier import prerequisites, unpack_disk

ME = "emulate"
common.ME = ME
USAGE = """\
usage: scripts/emulate --target TARGET [options] [-- MIN_FRAME_MS]
       scripts/emulate --bundle FILE [--target TARGET] [options]
                       [-- MIN_FRAME_MS]
Runs the release bundle as it ships, on the device's kind of processor:
Debian's kernel for it boots in qemu-system (TCG, no KVM needed) with the
kernel's own framebuffer (vfb) at the geometry asked and a FAT /mnt/us;
the tarball is installed there with the commands its INSTALL gives, and its
own start runs as root under the guest's busybox, given MIN_FRAME_MS. The
guest's eips draws the face as the host emulator's eips does; each of its
calls, and each refresh's framebuffer bytes, come out to the host, which
writes them as the host emulator does: the same lines on standard output,
the same files under --out, the same live page with --view. Ctrl-C (or a
closed terminal or output pipe), or the last of --frames, runs the bundle's
stop in the guest, keeps one more frame (the screen given back) and powers
the guest off.

  --target TARGET     arm-linux-gnueabi, arm-linux-gnueabihf (armmp kernel,
                      qemu-system-arm -M virt) or aarch64-linux-gnu (arm64
                      kernel, qemu-system-aarch64 -M virt): its bundle is
                      build/emulate/bundles/eink-clock-TARGET.tar.gz, made by
                      scripts/release when missing (remove it for a new one)
  --bundle FILE       a bundle made elsewhere; its processor picks the kernel
  --xres N, --yres N, --xres-virtual N
                      as without --target (default 600 x 800, lines as wide
                      as the screen)
  --bpp N             bits per pixel (default 4, two pixels a byte, as on
                      the host; 8 too), or 16, 24 or 32 to see the clock
                      refuse them; the guest's vfb is given a 4-bit mode.
                      Its lines are whole 32-bit words: --xres-virtual
                      must fill them (a multiple of 8 at 4 bits, of 4 at 8)
  --at "YYYY-MM-DD HH:MM:SS"
                      the guest's clock, UTC (the guest has no time zones),
                      set just before start; past 2038 on 32-bit ARM too,
                      up to 2232-04-18 23:47:15, the last a Linux clock can
                      be set to (default: the host's time)
  --face PNG          an owner's face at /mnt/us/clockFrame2.png, which
                      start keeps (default: start puts the bundle's own)
  --out DIR, --raw, --frames N, --keep N, --view, --port N
                      as without --target
  --build DIR         the host build whose eips writes the frames (default
                      build/default, built first)
  --cache DIR         the download cache of the kernel packages (default:
                      the kernel tier's)
--speed, --fail and --no-face are refused: the guest's time is its kernel's,
its faults are none of the emulator's, and start always puts a face in
place. --no-update-file changes nothing: vfb has no update file.
Exits 0 when it stopped the bundle as asked, 1 when the guest or the
bundle failed, 2 on a mistake in the command line.
"""

TARGETS = {
    "arm-linux-gnueabi": "armmp",
    "arm-linux-gnueabihf": "armmp",
    "aarch64-linux-gnu": "arm64",
}
WORK = REPO / "build" / "emulate"
# The stream's slots (kernels/guest.cpp).
SLOTS, HEAD = 8, 4096
PAGE = 4096
# emulator/emu-env's width of the screen, and of its lines, when not given.
DEFAULT_XRES = "600"
# How long a guest may take to its first frame, and a running clock
# between two frames, before the run gives up.
FIRST_FRAME_WAIT = 300
FRAME_WAIT = 30
# How long stop and the power-off may take.
STOP_WAIT = 60
KEEPER = "eink-keeper"
# The longest frame the clock is given, as the device's start bounds it.
MAX_FRAME_MS = 60000

# Standard output, for the frame lines, once main has sent the rest of what
# would go there to standard error.
frames_out = sys.stdout


def say(text):
    print(f"{ME}: {text}", file=sys.stderr, flush=True)


def scratch():
    """A folder of WORK for the guest's disks, locked while this run lasts;
    those of runs that were killed, their lock let go, are removed."""
    for old in WORK.glob("guest-*"):
        try:
            fd = os.open(old / ".lock", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue  # one being made
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(old, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(fd)
    made = Path(tempfile.mkdtemp(prefix="guest-", dir=WORK))
    fd = os.open(made / ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return made  # the lock stays with this process


def die_with_parent():
    """In the child before exec: SIGKILL when the thread that started it
    ends (prctl PR_SET_PDEATHSIG)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)


def guest_eips_line(kernel, target):
    """What is built before the first run on a kernel: the guest's eips,
    for the guest's own userland, which need not be the bundle's."""
    line = f"building the guest's eips (kernels/guest.cpp) for {kernel.cross}"
    if kernel.cross != target:
        line += (f": the {kernel.flavour} guest's busybox is Debian's "
                 f"{kernel.arch}, and its eips stands beside it; the "
                 f"bundle's {target} programs run on it as they ship")
    return line


class UsageError(Exception):
    pass


def usage_error(text):
    print(f"{ME}: {text} (see --help)", file=sys.stderr)
    sys.exit(2)


def positive(name, value):
    if not value.isdigit() or int(value) == 0:
        raise UsageError(f"{name} must be a positive whole number, not "
                         f"'{value}'")
    if len(value.lstrip("0")) > 9:
        raise UsageError(f"{name} must be at most 999999999, not '{value}'")
    return int(value)


def check_clock_args(clock_args):
    """The clock reads its argument as atoi does, so a mistyped one would
    run as an interval of 0, and a huge one would hold a frame in a
    busy-wait for weeks: refused as the device's start refuses them, before
    anything is built or booted."""
    if len(clock_args) > 1:
        raise UsageError("one argument at most after --, MIN_FRAME_MS")
    if clock_args:
        # Digits only, no sign; the leading zeros off before the comparison.
        arg = clock_args[0]
        m = re.fullmatch(r"0*([0-9]{0,5})", arg)
        if not arg or not m or int("0" + m.group(1)) > MAX_FRAME_MS:
            raise UsageError("MIN_FRAME_MS is a whole number of milliseconds "
                             f"from 0 to {MAX_FRAME_MS}, not '{arg}'")


def last_settable_s():
    """The last second a Linux clock can be set to, as emulator/emu-env,
    its one home, holds it."""
    with open(REPO / "emulator" / "emu-env", encoding="utf-8") as f:
        for line in f:
            if line.startswith("LAST_SETTABLE_S="):
                return int(line.split("=", 1)[1])
    raise Failure("emulator/emu-env sets no LAST_SETTABLE_S")


def parse(argv):
    """The options as a dict; a mistake raises UsageError."""
    # Before any other mistake, as scripts/emulate checks the host's.
    if "--" in argv:
        check_clock_args(argv[argv.index("--") + 1:])
    a = {"env": [], "clock_args": [], "out": str(REPO / "emulator-out"),
         "raw": False, "view": False, "port": "8600", "frames": None,
         "keep": None, "target": None, "bundle": None, "at": None,
         "face": None, "build": None, "cache": None, "bpp": "4"}
    valued = ("--target", "--bundle", "--xres", "--yres", "--xres-virtual",
              "--bpp", "--at", "--face", "--out", "--frames", "--keep",
              "--port", "--build", "--cache", "--speed", "--fail")
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("-h", "--help"):
            print(USAGE, end="", file=frames_out)
            sys.exit(0)
        if arg == "--":
            a["clock_args"] = argv[i + 1:]
            break
        if arg in valued:
            if i + 1 >= len(argv) or argv[i + 1] == "" or \
                    argv[i + 1].startswith("--"):
                raise UsageError(f"{arg} needs a value")
            value = argv[i + 1]
            i += 2
            if arg == "--speed":
                raise UsageError("--speed cannot be used with --target: the "
                                 "guest's time is its kernel's, which "
                                 "libfaketime does not reach")
            if arg == "--fail":
                raise UsageError("--fail cannot be used with --target: its "
                                 "faults are the host emulator's, and the "
                                 "guest's kernel and eips have none")
            if arg in ("--xres", "--yres", "--xres-virtual"):
                a[arg[2:]] = value
            elif arg in ("--frames", "--keep"):
                a[arg[2:]] = positive(arg, value)
            else:
                a[arg[2:].replace("-", "_")] = value
            continue
        if arg == "--raw":
            a["raw"] = True
        elif arg == "--view":
            a["view"] = True
        elif arg == "--no-update-file":
            pass
        elif arg == "--no-face":
            raise UsageError("--no-face cannot be used with --target: the "
                             "bundle's start always puts a face in place")
        else:
            raise UsageError(f"unknown argument '{arg}'")
        i += 1
    if a["target"] is None and a["bundle"] is None:
        raise UsageError("--target or --bundle is needed")
    if a["target"] is not None and a["target"] not in TARGETS:
        raise UsageError(f"unknown target '{a['target']}' (one of: "
                         f"{' '.join(TARGETS)})")
    if a["bpp"] not in ("4", "8", "16", "24", "32"):
        raise UsageError(f"--bpp {a['bpp']} cannot be emulated with "
                         "--target: vfb, the guest kernel's framebuffer, "
                         "has 4, 8, 16, 24 or 32 bits per pixel")
    # vfb's lines are whole 32-bit words; the clock's, as the emulator's,
    # are xres_virtual * bpp / 8 bytes, which must then be the same.
    bpp = int(a["bpp"])
    given = "xres-virtual" if "xres-virtual" in a else "xres"
    virtual = a.get(given, DEFAULT_XRES)
    if virtual.isdigit():
        per_word = 32 // math.gcd(32, bpp)
        if given == "xres":
            # emu-env's own: lines as wide as the screen, in whole bytes.
            per_byte = 8 // math.gcd(8, bpp)
            virtual = str(-(-int(virtual) // per_byte) * per_byte)
        if int(virtual) * bpp % 32:
            raise UsageError(
                f"--{given} {int(a.get(given, DEFAULT_XRES))} cannot be "
                f"emulated with --target at --bpp {bpp}: vfb rounds its "
                "lines up to whole 32-bit words; give an --xres-virtual "
                f"that is a multiple of {per_word}")
    if a["at"] is not None:
        try:
            a["epoch"] = calendar.timegm(time.strptime(a["at"],
                                                       "%Y-%m-%d %H:%M:%S"))
        except ValueError:
            raise UsageError(f"--at must be \"YYYY-MM-DD HH:MM:SS\" (UTC), "
                             f"not '{a['at']}'") from None
        # What a Linux clock can be set to (settimeofday refuses the rest),
        # as emulator/emu-env holds --at to.
        last_s = last_settable_s()
        if not 0 <= a["epoch"] <= last_s:
            last = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(last_s))
            raise UsageError(
                f"--at \"{a['at']}\" lies outside the times a Linux clock "
                f"can be set to, 1970-01-01 00:00:00 to {last} UTC; give one "
                "between")
    port = a["port"]
    if not (port.isdigit() and len(port) <= 5 and int(port) <= 65535):
        raise UsageError(f"--port must be a number from 0 to 65535, not "
                         f"'{port}'")
    if not a["view"] and port != "8600":
        raise UsageError("--port is for --view")
    if a["keep"] is None and a["frames"] is None:
        a["keep"] = 1000
    return a


def bundle_target(path):
    """A target of the processor a bundle made elsewhere is for, from its
    eink-clock's ELF header (both 32-bit ARM targets boot the same kernel)."""
    try:
        out = subprocess.run(["tar", "-xOzf", str(path),
                              "mnt/us/eink-clock/eink-clock"],
                             capture_output=True, check=True).stdout[:20]
    except (subprocess.CalledProcessError, OSError):
        raise Failure(f"{path}: not a bundle (no mnt/us/eink-clock/"
                      "eink-clock in it)") from None
    if out[:4] != b"\x7fELF":
        raise Failure(f"{path}: its eink-clock is no ELF program")
    machine = int.from_bytes(out[18:20], "little")
    if machine == 40:
        return "arm-linux-gnueabi"
    if machine == 183:
        return "aarch64-linux-gnu"
    raise Failure(f"{path}: its eink-clock is for machine {machine}, not "
                  "32- or 64-bit ARM")


def shown_path(out):
    """out as scripts/emulate shows it: relative when under the folder the
    command was typed in."""
    cwd = os.getcwd()
    if out == cwd:
        return "."
    if out.startswith(cwd.rstrip("/") + "/"):
        return out[len(cwd.rstrip("/")) + 1:]
    return out


class Run:
    """One guest and the host side that writes its frames."""

    def __init__(self, a):
        self.a = a
        self.stop_asked = threading.Event()
        self.stop_sent = False
        self.interrupted = False
        self.view = None
        self.url = None
        self.guest = None
        self.console = deque(maxlen=60)
        self.said = []  # what start and stop said
        self.up = threading.Event()

    # -- set-up ---------------------------------------------------------

    def prepare(self):
        a = self.a
        # Told before anything is built or installed.
        if a["bundle"]:
            self.tarball = Path(a["bundle"]).resolve()
            if not self.tarball.is_file():
                raise Failure(f"--bundle {a['bundle']}: no such file")
        self.build = Path(a["build"] or REPO / "build" / "default").resolve()
        prerequisites(self.build, a["build"] is None)

    def prepare_guest(self):
        """The bundle, built when missing, and the kernel's parts."""
        a = self.a
        cache = Path(a["cache"] or debcache.cache_dir()).resolve()
        own_cache(cache, WORK)
        if a["bundle"]:
            found = bundle_target(self.tarball)
            self.target = a["target"] or found
            if TARGETS[self.target] != TARGETS[found]:
                raise Failure(f"--bundle {a['bundle']} is for "
                              f"{found.split('-')[0]}, not {self.target}")
        else:
            self.target = a["target"]
            bundles = WORK / "bundles"
            self.tarball = bundles / f"eink-clock-{self.target}.tar.gz"
            if not self.tarball.exists():
                say(f"building the release bundle for {self.target} "
                    f"(scripts/release --out {bundles})")
                common.run([str(REPO / "scripts" / "release"), "--out",
                            str(bundles), self.target], "scripts/release",
                           cwd=REPO)
        self.kernel = KERNELS[TARGETS[self.target]]
        if not (WORK / f"eink-guest-{self.kernel.flavour}").exists():
            say(guest_eips_line(self.kernel, self.target))
        self.prepared = prepare_guest(self.kernel, cache, Apt(cache, say),
                                      False, WORK)

    def geometry(self):
        """The screen asked for, as emu-env makes it (its checks, its
        defaults), read back from the environment it prints."""
        a = self.a
        self.out = os.path.realpath(a["out"])
        if self.out == "/":
            raise UsageError("--out must not be the root folder /")
        made = not os.path.exists(self.out)
        Path(self.out).mkdir(parents=True, exist_ok=True)
        self.lock = os.open(self.out, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise Failure(f"{self.out} is in use by another emulation; stop "
                          "it or choose another --out") from None
        cmd = [str(REPO / "emulator" / "emu-env"), "--root",
               f"{self.out}/device", "--out", self.out, "--build",
               str(self.build), "--no-update-file", "--bpp", a["bpp"],
               "--lock-fd", str(self.lock)]
        for name in ("xres", "yres", "xres-virtual"):
            if name in a:
                cmd += [f"--{name}", a[name]]
        if a["raw"]:
            cmd.append("--raw")
        if a["keep"]:
            cmd += ["--keep", str(a["keep"])]
        self.face = None
        if a["face"]:
            self.face = Path(a["face"]).resolve()
            cmd += ["--face", str(self.face)]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, pass_fds=[self.lock],
                           text=True, check=False)
        if p.returncode != 0:
            if made:
                os.rmdir(self.out)
            sys.exit(2 if p.returncode == 2 else 1)
        self.env_lines = p.stdout
        env = dict(line.split(" ", 1)[1].split("=", 1) for line in
                   self.env_lines.splitlines() if line.startswith("export "))

        def number(name):
            return int(env[name].strip("'\""))

        self.g = Geometry(number("EINK_EMU_XRES"), number("EINK_EMU_YRES"),
                          number("EINK_EMU_XRES_VIRTUAL"),
                          number("EINK_EMU_BPP"))

    def initramfs(self, run_dir):
        g, tarball = self.g, self.tarball.read_bytes()
        tree = run_dir / "tree"
        tree.mkdir()
        common.run(["tar", "-xzf", str(self.tarball), "-C", str(tree)],
                   "unpacking the bundle")
        app = tree / "mnt" / "us" / "eink-clock"
        name = f"eink-clock-{self.target}.tar.gz"
        commands = owner.past_2038_commands(
            (app / "INSTALL").read_text()).replace(
                "eink-clock-TARGET.tar.gz", name)
        ram = Initramfs(self.prepared, "init-emulate")
        ram.f("bundle.tar.gz", tarball)
        ram.f("install.sh", (commands + "\n").encode())
        faces = [("bundled", app / "faces" / f"{g.name}.png")]
        if self.face:
            ram.f("face.png", self.face.read_bytes())
            faces.append(("owner", self.face))
        if g.bpp in (4, 8):
            emu = Emulator(self.build, run_dir)
            for label, face in faces:
                if face.exists():
                    ram.rendering(label, face.read_bytes(), g.name,
                                  emu.face_pgm(face, g))
        if not self.face:
            # The host's eips draws what start put in place: the bundle's
            # face for the screen, or none.
            bundled = app / "faces" / f"{g.name}.png"
            put = Path(self.out) / "device" / "mnt" / "us" / "clockFrame2.png"
            if bundled.exists():
                shutil.copy(bundled, put)
            else:
                put.unlink(missing_ok=True)
        at = str(self.a["epoch"]) if self.a["at"] else "next"
        self.slot = HEAD + -(-g.frame_bytes // PAGE) * PAGE
        conf = {"CLOCK_AT": at, "XRES": g.xres, "YRES": g.yres,
                "XRES_VIRTUAL": g.xres_virtual, "BPP": g.bpp,
                "STREAM_SLOT": self.slot, "TARBALL": name,
                "CLOCK_ARGS": " ".join(self.a["clock_args"])}
        memory = max(VIDEO_MEMORY, -(-g.frame_bytes // PAGE) * PAGE)
        return ram.archive(conf, video_memory=memory)

    # -- the guest ------------------------------------------------------

    def boot(self, run_dir, initrd):
        k, p = self.kernel, self.prepared
        (run_dir / "initrd.gz").write_bytes(initrd)
        self.stream = run_dir / "stream.img"
        disks = [("out", 16 << 20, "eink-out"), ("fat", 64 << 20, "eink-fat"),
                 ("stream", SLOTS * self.slot, "eink-stream")]
        cmd = [*k.qemu, "-accel", "tcg", "-m", "256", "-smp", "1",
               "-nodefaults", "-no-user-config", "-display", "none",
               "-serial", "stdio", "-no-reboot", "-kernel", str(p.vmlinuz),
               "-initrd", str(run_dir / "initrd.gz"), "-append",
               f"console={k.console} panic=-1 fbcon=map:9 quiet"]
        for name, size, serial in disks:
            with open(run_dir / f"{name}.img", "wb") as fd:
                fd.truncate(size)
            cmd += ["-drive", f"file={run_dir / name}.img,format=raw,"
                    f"if=none,id={name}", "-device",
                    f"{k.blk},drive={name},serial={serial}"]
        say(f"booting Linux {p.release} in {k.qemu[0]} (TCG) for "
            f"{self.target}")
        # Killed itself, this run cannot stop the guest: qemu gets a
        # parent-death signal. It is tied to the thread that starts it, so
        # that thread lives till qemu ends.
        box, started = {}, threading.Event()

        def hold():
            try:
                box["guest"] = spawn(cmd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
            except OSError as e:
                box["error"] = e
            started.set()
            if "guest" in box:
                box["guest"]._ended(None)  # pylint: disable=protected-access

        threading.Thread(target=hold, daemon=True).start()
        started.wait()
        if "error" in box:
            raise Failure(f"cannot start {k.qemu[0]}: {box['error']}")
        self.guest = box["guest"]
        threading.Thread(target=self.read_console, daemon=True).start()

    def read_console(self):
        for raw in self.guest.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.console.append(line)
            if not line.startswith("eink-guest: "):
                continue
            text = line[len("eink-guest: "):]
            if text.startswith("kernel "):
                self.up.set()
                say(f"Linux up after {time.monotonic() - self.t0:.1f} s")
            elif text.startswith(("start: ", "stop: ")):
                self.said.append(text)
                say(f"the bundle's {text}")
            elif text.startswith("FAILED: "):
                say(f"the guest failed: {text[len('FAILED: '):]}")

    def send_stop(self):
        if self.stop_sent or self.guest is None:
            return
        self.stop_sent = True
        self.stop_at = time.monotonic()
        try:
            self.guest.stdin.write(b"stop\n")
            self.guest.stdin.flush()
        except OSError:
            pass

    # -- the host side --------------------------------------------------

    def host_eips(self, args):
        p = subprocess.run(["bash", "-c", 'eval "$1"; shift; exec eips "$@"',
                            "-", self.env_lines, *args],
                           env=dict(os.environ, TZ="UTC"),
                           stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, check=False,
                           # Ctrl-C is for the run, not for a capture
                           # half done.
                           process_group=0)
        # Its other calls fail as the guest's did (a face not there).
        if p.returncode != 0 and args == [""]:
            say(f"the host's eips could not capture: {p.stderr.strip()}")
        return p.returncode == 0

    def store_shown(self, sec):
        # As the preloaded library keeps it (emu::store_shown).
        with open(os.path.join(self.out, ".shown"), "r+b" if os.path.exists(
                os.path.join(self.out, ".shown")) else "wb") as f:
            f.write(b"%20d\n" % sec)

    def record(self, head, data):
        """One call of the guest's eips, done again by the host's."""
        call = json.loads(head)
        argv = call["argv"]
        keeper = call.get("parent") == KEEPER
        if not keeper and self.stop_sent:
            return  # the clock's calls after the last frame
        if not self.announced:
            self.announced = True
            until = (f"(it stops after frame {self.a['frames']})"
                     if self.a["frames"] else "(Ctrl-C stops)")
            say(f"eink-clock runs in the guest; frames go to "
                f"{shown_path(self.out)}/ {until}")
        if not keeper:
            # The call before is all that the bracket needs.
            self.calls = self.calls[-1:] + [call]
        if argv[1:] == [""] and "frame" in call:
            if keeper:
                sec = call["start_us"] // 1000000
            else:
                sec, lo, hi = shown_second(self.calls, len(self.calls) - 1)
                # The clock reads the time as soon as it has slept (or the
                # face is drawn), at the start of the bracket; a first call
                # has none.
                if sec is None:
                    sec = (lo or hi) // 1000000
            self.store_shown(sec)
            with open(os.path.join(self.out, "device", "dev", "fb0"),
                      "r+b") as fb:
                fb.write(data)
            if self.host_eips([""]):
                self.list_frame()
                if not keeper:
                    self.frames += 1
                    if self.a["frames"] and self.frames >= self.a["frames"]:
                        self.send_stop()
        else:
            self.host_eips(argv[1:])

    def list_frame(self):
        try:
            with open(os.path.join(self.out, "frames.log")) as f:
                last = f.read().splitlines()[-1]
        except (OSError, IndexError):
            return
        n, day, hms, file = last.split(" ")
        shown = file if file == "-" else f"{shown_path(self.out)}/{file}"
        try:
            print(f"{n} {day} {hms} {shown}", file=frames_out, flush=True)
        except BrokenPipeError:
            self.stop_asked.set()
        self.last_frame = time.monotonic()

    def pump(self):
        """Reads what the guest streams, slot after slot, till it powers
        off; True when every call came."""
        fd = os.open(self.stream, os.O_RDONLY | os.O_CLOEXEC)
        try:
            while True:
                at = (self.seq % SLOTS) * self.slot
                head = os.pread(fd, 512, at)
                if head.startswith(b"eink-stream "):
                    first, _, rest = head.partition(b"\n")
                    _, seq, length = first.split()
                    seq, length = int(seq), int(length)
                    if seq == self.seq + 1:
                        self.record(rest.rstrip(b"\0").decode(),
                                    os.pread(fd, length, at + HEAD))
                        self.seq = seq
                        continue
                    if seq > self.seq + 1:
                        raise Failure(f"the host fell behind the guest by "
                                      f"{seq - self.seq} calls")
                if self.guest.poll() is not None:
                    return
                self.watch()
                time.sleep(0.02)
        finally:
            os.close(fd)

    def watch(self):
        now = time.monotonic()
        if self.stop_asked.is_set():
            self.send_stop()
        if self.stop_sent:
            if now - self.stop_at > STOP_WAIT:
                self.guest.end()
                raise Failure(f"the guest had not stopped {STOP_WAIT} s "
                              "after stop; it was ended")
        elif self.frames == 0 and now - self.t0 > FIRST_FRAME_WAIT:
            self.send_stop()
            self.fault = f"no frame after {FIRST_FRAME_WAIT} s"
        elif self.frames and now - self.last_frame > FRAME_WAIT:
            self.send_stop()
            self.fault = f"no frame for {FRAME_WAIT} s"

    def start_view(self):
        self.view = spawn([sys.executable, str(REPO / "emulator" / "view.py"),
                           "--control", "--port", self.a["port"], self.out],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.view.stdout], [], [], 30)
        self.url = self.view.stdout.readline().decode().strip() \
            if ready else ""
        if not self.url:
            raise Failure("the page's server did not start")
        say(f"the panel is live at {self.url}")

    def end_view(self, why):
        if not self.view:
            return
        try:
            self.view.stdin.write(f"stopped {why}\n".encode())
            self.view.stdin.flush()
        except OSError:
            pass
        if not self.interrupted:
            say(f"the page stays at {self.url} until Ctrl-C")
            self.stop_asked.clear()
            while not self.stop_asked.wait(0.5) and self.view.poll() is None:
                pass
        self.view.end(signal.SIGTERM)
        self.view.wait()

    def main(self):
        self.t0 = time.monotonic()
        self.announced, self.frames, self.seq, self.calls = False, 0, 0, []
        self.last_frame, self.fault = 0, None
        self.prepare()
        # A screen emu-env refuses is refused before the long steps.
        self.geometry()
        self.prepare_guest()
        run_dir = scratch()
        try:
            initrd = self.initramfs(run_dir)
            if self.a["view"]:
                self.start_view()
            self.boot(run_dir, initrd)
            self.pump()
            self.guest.wait()
            try:
                finish = unpack_disk((run_dir / "out.img").read_bytes())
            except ValueError:
                finish = None
        finally:
            if self.guest:
                self.guest.end()
                self.guest.wait()
            shutil.rmtree(run_dir, ignore_errors=True)
        why = self.outcome(finish)
        status = 0 if why is None else 1
        if why:
            say(why)
        self.end_view(why or ("the bundle was stopped" +
                              (f" after {self.frames} frames"
                               if not self.interrupted else "")))
        return status

    def console_tail(self):
        """The console's last lines, each on a line of its own."""
        return "\n  " + "\n  ".join(list(self.console)[-15:])

    def outcome(self, finish):
        """None when the bundle ran and was stopped as asked, else why
        not."""
        if finish and finish.get("finish"):
            return ("the guest failed: " +
                    finish["finish"].decode().strip())
        if self.fault:
            return f"{self.fault}; the guest's console ended with:" + \
                self.console_tail()
        if not self.stop_sent:
            failed = [s for s in self.said if s.startswith("start: ")]
            if failed:
                return "the bundle's start failed"
            return ("the guest powered off by itself; its console ended "
                    "with:" + self.console_tail())
        if any(s.startswith("stop: ") and "stopped" not in s
               for s in self.said):
            return "the bundle's stop failed"
        return None


def main():
    global frames_out  # pylint: disable=global-statement
    frames_out = sys.stdout
    # Progress goes to standard error, as the frame lines go to standard
    # output.
    sys.stdout = sys.stderr
    try:
        a = parse(sys.argv[1:])
    except UsageError as e:
        usage_error(str(e))
    run = Run(a)

    def interrupted(signum, _frame):
        if run.stop_asked.is_set() and run.stop_sent and \
                not run.view:
            end_children()
            say("interrupted again; the guest is ended")
            os._exit(128 + signum)
        run.interrupted = True
        run.stop_asked.set()
        if run.guest is None and not run.view:
            end_children()
            say("interrupted")
            os._exit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        return run.main()
    except UsageError as e:
        usage_error(str(e))
    except Failure as e:
        say(str(e))
        end_children()
        return 1


if __name__ == "__main__":
    sys.exit(main())
