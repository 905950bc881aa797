#!/usr/bin/env python3
"""The release's bundle on Debian's own kernels in full-system qemu, run as
its owner runs it, the clock's frames compared with the host emulator's
byte for byte. Run through scripts/test-kernels; see USAGE."""

import sys
from pathlib import Path

# First of all, before anything opens a file (stdstreams says why).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts/lib"))
import stdstreams  # noqa: E402  pylint: disable=wrong-import-position

if __name__ == "__main__":
    stdstreams.open_std_streams()

import argparse
import concurrent.futures
import gzip
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import common
import owner
from common import GEOMETRIES, REPO, Failure, end_children, note, run, say
from common import spawn, unregister
from debian import Apt, build_guest, debcache, prepare_kernel
from frames import epoch, utc, walk
from reference import Emulator, eips_calls

COMMAND = "scripts/test-kernels"
USAGE = f"""\
usage: {COMMAND} [--refresh] [--cache DIR] [--build DIR] [--built]
                 [TARGET...]
Boots Debian's own kernels in qemu-system (TCG, no KVM needed) and runs the
release's bundle in each as its owner would, with the guest's busybox as the
only shell and tools beside a stand-in eips (kernels/guest.cpp):
  x86_64-linux-gnu      on the amd64 kernel, qemu-system-x86_64 (no release
                        bundle exists for it: one is made from a static,
                        stripped build with the device build settings)
  arm-linux-gnueabihf   on the armmp kernel, qemu-system-arm -M virt, with
  arm-linux-gnueabi     Debian's 32-bit busybox and the clock set to
                        2040-06-01 12:00:00 UTC once the bundle is in place
  aarch64-linux-gnu     on the arm64 kernel, qemu-system-aarch64 -M virt
In each, on a /mnt/us of the guest's own (tmpfs): tar -xzf at /; then on
two screens of the kernel's own vfb framebuffer (600 x 800 at 4 bits, lines
of 608 pixels, and 1448 x 1072 at 8, of 1456): eink-fbsize; stop with no
clock; start over a pattern on the screen, with the face for the screen
put in place; the keeper's memory (at most 64 KB); start again (one
clock); stop, and the pattern given back byte for byte; stop again; an
owner's face kept through a start and a stop; kill -9 of the clock and of
the keeper; and another screen set under a running clock, which stop
clears. On the first screen, the clock's processor share and skipped
seconds with start given 200, 0 and nothing, each checked against its
bounds (a busy-wait with 200 only). Then INSTALL's commands for
an install past 2038, on a fresh /mnt/us and again over it; and all but
the kills, the memory and the change of screen again on a FAT /mnt/us.
Each step's output and the state it leaves (clocks, keepers, the lock,
the saved screen, face, file system) are checked, and the frames of each
start are compared, byte for byte, with the emulator's for the same second
and screen.

  --refresh    ask Debian for its newest kernels again
  --cache DIR  the download cache, where the kernel packages are kept
               (default: scripts/lib/debcache.py dir, a folder per user)
  --build DIR  the host build with the emulator (default build/default,
               built first)
  --built      take the release programs as build/release-TARGET holds
               them (built by scripts/test's release tiers), not built again
Kernel packages are fetched with apt-get download (nothing is installed) on
first use. Each run leaves the bundles it ran, what the guests wrote, their
consoles and the emulator's frames, each frame also as a PNG, in
build/kernels/run/TARGET. Default: every target. Exits 1 when any target
fails.
"""


class Arguments(argparse.ArgumentParser):
    """Errors in one line that names the command typed."""

    def error(self, message):
        print(f"{self.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def arguments(command, usage, known):
    """The command's arguments, TARGET... (default: all known), --build,
    --built, --cache and --refresh: --help prints usage and ends; an unknown
    argument or target ends it with one line, before anything is built."""
    ap = Arguments(prog=command, add_help=False)
    ap.add_argument("-h", "--help", action="store_true")
    ap.add_argument("targets", nargs="*")
    ap.add_argument("--build")
    ap.add_argument("--cache", default=str(debcache.cache_dir()))
    ap.add_argument("--built", action="store_true")
    ap.add_argument("--refresh", action="store_true")
    args = ap.parse_args()
    if args.help:
        print(usage, end="")
        sys.exit(0)
    args.targets = args.targets or list(known)
    for t in args.targets:
        if t not in known:
            ap.error(f"unknown target '{t}' (one of: {' '.join(known)})")
    return args


# Room for the largest screen's lines.
VIDEO_MEMORY = 2 << 20
# What the guest writes out: the frames of every start that draws, with
# room to spare.
DISK = 64 << 20
# The spare disk the guest makes a FAT /mnt/us on.
FAT_DISK = 64 << 20
# The guest gives up when it has not run all the owner's steps by then.
OWNER_WATCHDOG = 600
# How long a start's clock may take for its frames.
FRAME_WAIT = 30
BOOT_TIMEOUT = 900
# Guests at once: one processor each. The frames are timed against the
# guest's wall clock, and guests that share a processor run so slowly that
# the clock's first frame misses the second it was set to.
GUESTS_AT_ONCE = max(1, len(os.sched_getaffinity(0)))
# Past 2038: the 32-bit ARM kernel's 64-bit time calls.
AT_2040 = "2040-06-01 12:00:00"


class Kernel:
    """A Debian kernel flavour and the qemu machine that boots it."""

    def __init__(self, flavour, arch, qemu, console, blk, bus, cross,
                 make_arch):
        self.flavour, self.arch = flavour, arch
        self.qemu, self.console, self.blk, self.bus = qemu, console, blk, bus
        self.cross = cross  # compiler triple for the guest's own programs
        self.make_arch = make_arch  # kbuild's ARCH, for vfb.ko


KERNELS = {
    "amd64":
        Kernel("amd64", "amd64", ["qemu-system-x86_64", "-M", "pc"],
               "ttyS0", "virtio-blk-pci", "virtio_pci", "x86_64-linux-gnu",
               "x86"),
    "armmp":
        Kernel("armmp", "armhf", ["qemu-system-arm", "-M", "virt"],
               "ttyAMA0", "virtio-blk-device", "virtio_mmio",
               "arm-linux-gnueabihf", "arm"),
    "arm64":
        Kernel("arm64", "arm64",
               ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"],
               "ttyAMA0", "virtio-blk-device", "virtio_mmio",
               "aarch64-linux-gnu", "arm64"),
}

# Release target: the kernel it runs on, the wall clock the guest sets
# ("next": its own time, from the next whole second).
TARGETS = {
    "x86_64-linux-gnu": ("amd64", "next"),
    "arm-linux-gnueabihf": ("armmp", AT_2040),
    "arm-linux-gnueabi": ("armmp", AT_2040),
    "aarch64-linux-gnu": ("arm64", "next"),
}

APP = "mnt/us/eink-clock"
# The program of the eips calls that the keeper makes, as the guest logs it.
KEEPER = "eink-keeper"


def face_of(tree, geometry):
    """The bundle's face for a screen, which start would put in place."""
    return tree / APP / "faces" / f"{geometry.name}.png"


def prepare_guest(kernel, cache, apt, refresh, work):
    """The kernel's packages and the guest program for its architecture,
    built in work."""
    prepared = prepare_kernel(kernel, cache, apt, refresh)
    build_guest(kernel, prepared, work)
    return prepared


def release_trees(targets, work, host_build, run_dir, built):
    """The release bundle of each target, laid out under run_dir/TARGET/tree:
    from scripts/release's tarball (in run_dir/bundles, dist/ left alone) for
    the device targets; for x86-64, which has no release target, its
    programs built the same way and laid out by scripts/release --layout.
    When built, the release builds' programs are packed as they are."""
    trees = {}
    devices = [t for t in targets if t != "x86_64-linux-gnu"]
    if devices:
        note(f"{'packing' if built else 'building'} the release bundles: "
             f"{' '.join(devices)}")
        run([str(REPO / "scripts" / "release"), "--out",
             str(run_dir / "bundles"), *(["--built"] if built else []),
             *devices], "scripts/release", cwd=REPO)
    for t in targets:
        tree = run_dir / t / "tree"
        tree.mkdir(parents=True)
        if t == "x86_64-linux-gnu":
            programs = build_x86_64(work, host_build, run_dir / t, built)
            run([str(REPO / "scripts" / "release"), "--layout", str(tree),
                 str(programs / "eink-clock")], "scripts/release --layout",
                cwd=REPO)
        else:
            run(["tar", "-xzf",
                 str(run_dir / "bundles" / f"eink-clock-{t}.tar.gz"),
                 "-C", str(tree)], f"unpacking the {t} bundle")
        for name in ("eink-clock", "eink-fbsize", "eink-keeper"):
            program = tree / APP / name
            kind = run(["file", "-b", str(program)], "file")
            if "statically linked" not in kind or "not stripped" in kind:
                raise Failure(f"{program}: not a static, stripped program: "
                              f"{kind}")
        trees[t] = tree
    return trees


def build_x86_64(cache, host_build, work, built):
    """eink-clock and eink-fbsize for x86-64 as the release builds a
    device's (static over musl, stripped, unused code dropped), in a
    folder as --layout wants it: beside them face/eink-face, the host
    build's. When built, those of build/release-x86_64-linux-gnu."""
    if built:
        out = REPO / "build" / "release-x86_64-linux-gnu"
        for name in ("eink-clock", "eink-fbsize", "eink-keeper"):
            if not (out / name).exists():
                raise Failure(f"{out / name}: missing (--built takes it as "
                              "the release build holds it: cmake --build "
                              "--preset release-x86_64-linux-gnu)")
    else:
        out = cache / "release-x86_64-linux-gnu"
        note("building a static, stripped eink-clock for x86-64")
        # Afresh: the folder keeps the compiler it was made with.
        run(["cmake", "--fresh", "-S", str(REPO), "-B", str(out), "-G",
             "Ninja", "--toolchain", str(REPO / "cmake" / "toolchains" /
                                         "x86_64-linux-musl.cmake"),
             "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DEINK_TESTS=OFF",
             "-DEINK_HOST_TOOLS=OFF"], "configuring the x86-64 build")
        run(["cmake", "--build", str(out), "--target", "eink-clock",
             "eink-fbsize", "eink-keeper"], "building the x86-64 eink-clock")
    programs = work / "programs"
    (programs / "face").mkdir(parents=True)
    for name in ("eink-clock", "eink-fbsize", "eink-keeper"):
        shutil.copy(out / name, programs / name)
    (programs / "face" / "eink-face").symlink_to(
        host_build / "face" / "eink-face")
    return programs


def cpio_newc(entries):
    """An initramfs archive: entries of (path, mode, data, rdev)."""
    out = bytearray()

    def put(ino, name, mode, data, rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                  len(name_b), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(name_b)
        out.extend(b"\0" * (-(110 + len(name_b)) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(data) % 4))

    for ino, (path, mode, data, rdev) in enumerate(entries, 1):
        put(ino, path, mode, data, rdev)
    put(0, "TRAILER!!!", 0, b"")
    return bytes(out)


class Initramfs:
    """A guest's initramfs: the shared /init and the tier's part of it
    (kernels/PART, which /init runs as /init-tier), busybox, the guest
    program as itself and as eips, the kernel modules, and what is
    added."""

    def __init__(self, prepared, part):
        self.entries, self.dirs = [], set()
        self.prepared = prepared
        for path in ("bin", "dev", "proc", "sys", "out", "tmp", "mnt/us"):
            self.d(path)
        self.entries.append(("dev/console", 0o20600, b"", (5, 1)))
        self.f("init", (REPO / "kernels" / "init").read_bytes(), 0o755)
        self.f("init-tier", (REPO / "kernels" / part).read_bytes())
        self.f("bin/busybox", prepared.busybox.read_bytes(), 0o755)
        self.f("bin/eink-guest", prepared.guest.read_bytes(), 0o755)
        self.entries.append(("bin/eips", 0o120777, b"eink-guest", (0, 0)))
        for name in prepared.module_names():
            self.f(f"lib/modules/{name}.ko",
                   (prepared.modules / f"{name}.ko").read_bytes())
        self.f("lib/modules/vfb.ko", prepared.vfb.read_bytes())

    def d(self, path):
        """A folder, and those it is in, each once."""
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            sub = "/".join(parts[:i])
            if sub not in self.dirs:
                self.dirs.add(sub)
                self.entries.append((sub, 0o40755, b"", (0, 0)))

    def f(self, path, data, mode=0o644):
        if "/" in path:
            self.d(path.rsplit("/", 1)[0])
        self.entries.append((path, 0o100000 | mode, data, (0, 0)))

    def tree(self, root):
        """What is under root, at the same paths, files with their modes."""
        for p in sorted(root.rglob("*")):
            rel = p.relative_to(root).as_posix()
            if p.is_dir():
                self.d(rel)
            else:
                self.f(rel, p.read_bytes(), p.stat().st_mode & 0o777)

    def rendering(self, name, png, size, pgm):
        """An image the stand-in eips may be asked to draw, and the host's
        rendering of it for the screen of that size ("WxH"), where eips
        looks for them."""
        self.f(f"eips/{name}.png", png)
        self.f(f"eips/{name}.{size}.pgm", pgm)

    def archive(self, conf, video_memory=VIDEO_MEMORY):
        """The gzipped archive, with /guest.conf of init's settings."""
        conf = dict(conf, MODULES=" ".join(self.prepared.module_names()),
                    VIDEO_MEMORY=video_memory)
        self.f("guest.conf",
               "".join(f"{k}='{v}'\n" for k, v in conf.items()).encode())
        return gzip.compress(cpio_newc(self.entries), 6, mtime=0)


def unpack_disk(data):
    """The files that eink-guest finish wrote to the disk."""
    magic = b"eink-guest-out 1\n"
    if not data.startswith(magic):
        return None
    files, pos = {}, len(magic)
    while True:
        end = data.index(b"\n", pos)
        head = data[pos:end].decode()
        pos = end + 1
        if head == "end":
            return files
        name, size = head.rsplit(" ", 1)
        if "/" in name or name.startswith("."):
            raise Failure(f"the guest wrote out a file named {name!r}")
        files[name] = data[pos:pos + int(size)]
        pos += int(size)


def boot(target, kernel, prepared, work, initrd, t0, timeout=BOOT_TIMEOUT):
    """Boots the guest and returns the files it wrote out; a guest still
    running after timeout seconds is stopped."""
    (work / "initrd.gz").write_bytes(initrd)
    disk, fat = work / "out.img", work / "fat.img"
    for path, size in ((disk, DISK), (fat, FAT_DISK)):
        with open(path, "wb") as fd:
            fd.truncate(size)
    cmd = [*kernel.qemu, "-accel", "tcg", "-m", "256", "-smp", "1",
           "-nodefaults", "-no-user-config", "-display", "none",
           "-serial", "stdio", "-no-reboot",
           "-kernel", str(prepared.vmlinuz), "-initrd",
           str(work / "initrd.gz"), "-append",
           f"console={kernel.console} panic=-1 fbcon=map:9 quiet",
           "-drive", f"file={disk},format=raw,if=none,id=out",
           "-device", f"{kernel.blk},drive=out,serial=eink-out",
           "-drive", f"file={fat},format=raw,if=none,id=fat",
           "-device", f"{kernel.blk},drive=fat,serial=eink-fat"]
    say(f"{target}: booting Linux {prepared.release} in "
        f"{kernel.qemu[0]} (TCG)")
    console = open(work / "console.log", "wb")
    started = time.monotonic()
    p = spawn(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              stderr=subprocess.STDOUT)
    up, done = threading.Event(), threading.Event()

    def watch():
        while not done.wait(10):
            if time.monotonic() - started > timeout:
                say(f"{target}: no end after {timeout} s, stopping it")
                p.kill()
                return
            if not up.is_set():
                say(f"{target}: still booting, "
                    f"{time.monotonic() - started:.0f} s")

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        for raw in p.stdout:
            console.write(raw)
            line = raw.decode(errors="replace").strip()
            if line.startswith(("eink-guest:", "eips:")):
                if "kernel" in line:
                    up.set()
                say(f"{target}: {time.monotonic() - t0:5.1f}s "
                    f"{line.split(':', 1)[1].strip()}")
        p.wait()
    finally:
        done.set()
        if p.poll() is None:
            p.kill()
            p.wait()
        unregister(p)
        console.close()
    if p.returncode != 0:
        raise Failure(f"{kernel.qemu[0]} exited with status {p.returncode}"
                      f"; see {work / 'console.log'}")
    files = unpack_disk(disk.read_bytes())
    fat.unlink()
    if files is None:
        raise Failure("the guest wrote nothing out; see "
                      f"{work / 'console.log'}")
    for name, data in files.items():
        (work / name).write_bytes(data)
    return files


def bundle_tarball(target, tree, work):
    """The tarball an owner extracts: the release's, or for x86-64 its tree
    packed as the release packs one."""
    tarball = work / "bundle.tar.gz"
    if target == "x86_64-linux-gnu":
        run(["sh", "-c", '. scripts/lib/bundle.sh && bundle_pack "$1" "$2" 0',
             common.ME, str(tree), str(tarball)],
            "packing the x86-64 bundle", cwd=REPO)
    else:
        shutil.copy(work.parent / "bundles" / f"eink-clock-{target}.tar.gz",
                    tarball)
    return tarball.read_bytes()


def owner_faces(host_build, run_dir):
    """An owner's own face for each screen: the bundled design in another
    font, so that it is none of the bundle's faces."""
    faces = {}
    (run_dir / "owner").mkdir()
    for g in GEOMETRIES:
        png = run_dir / "owner" / f"{g.name}.png"
        run([str(host_build / "face" / "eink-face"), "--width", str(g.xres),
             "--height", str(g.yres), "--out", str(png), "--font",
             "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"],
            "drawing an owner's face")
        faces[g.name] = png
    return faces


def step_frames(step, files, emu, face, not_before, work):
    """The frames the clock drew in a start step, each against the
    emulator's for the second it read, and the eips calls up to them;
    returns the faults and the seconds shown."""
    g = step.geometry
    calls = clock_calls(step, files)
    last = next((i for i, c in enumerate(calls)
                 if c.get("frame") == owner.FRAMES), len(calls) - 1)
    calls = calls[:last + 1]
    argv = [c["argv"] for c in calls]
    want = emu.calls(face, owner.FRAMES, geometry=g)
    if argv != want:
        return [f"{step.name}: the clock's eips calls {argv} differ from "
                f"the emulator's {want}"], []
    faults, shown = [], []
    for frame in walk(calls, files, emu, face, g, work, step.name):
        if frame.fault():
            faults.append(f"{step.name}: {frame.fault()}")
        if frame.sec is None:
            continue
        if not_before is not None and frame.sec < not_before:
            faults.append(f"{step.name}: frame {frame.n} shows "
                          f"{utc(frame.sec)}, before the {utc(not_before)} "
                          "the guest's clock was set to")
        shown.append(frame.sec)
    return faults, shown


def step_calls(step, files, keeper=False):
    """The eips calls that the clock of a start step made (or, with
    keeper, its keeper), in the order they began: the log has them as they
    ended, and the keeper's refresh on stop may end before the clock's
    last one."""
    calls = [c for c in eips_calls(files.get("events.log", b"").decode())
             if c.get("step") == step.name and
             (c.get("parent") == KEEPER) == keeper]
    return sorted(calls, key=lambda c: c["start_us"])


def clock_calls(step, files):
    return step_calls(step, files)


def refresh_seconds(step, files):
    """The whole seconds at which the clock of a start step began its
    refreshes, in order."""
    return [c["start_us"] // 1000000 for c in clock_calls(step, files)
            if c["argv"][1:] == [""]]


def keeper_faults(steps, files):
    """The keeper's own eips calls for each start that must make them: a
    refresh of the screen it gave back, after clearing one whose geometry
    changed."""
    faults = []
    for step in steps:
        status = files.get(f"{step.name}.status", b"").strip()
        if step.keeper_calls is None or status != b"0":
            continue
        argv = [c["argv"] for c in step_calls(step, files, keeper=True)]
        if argv != step.keeper_calls:
            faults.append(f"{step.name}: its keeper's eips calls {argv}, "
                          f"not {step.keeper_calls}")
    return faults


def interval_measures(steps, files):
    """For each start given an interval to measure: the step, the seconds
    of its refreshes, and the guest's line of the processor share its clock
    used (None when there is none)."""
    cpu = {}
    for line in files.get("figures.log", b"").decode().splitlines():
        name, _, text = line.partition(": ")
        cpu[name] = text
    return [(step, refresh_seconds(step, files),
             cpu.get(step.name[:-len("-start")] + "-cpu"))
            for step in steps if step.measure is not None]


def gaps_of(secs):
    """The steps between refreshes: how many skip a second, how many
    repeat one, out of how many."""
    gaps = [b - a for a, b in zip(secs, secs[1:])]
    return sum(g >= 2 for g in gaps), sum(g == 0 for g in gaps), len(gaps)


def interval_figures(steps, files):
    """For each start given an interval to measure: its refreshes, how
    many of the steps between them skip a second, and the processor share
    its clock used, as lines."""
    lines = []
    for step, secs, share in interval_measures(steps, files):
        skips, repeats, steps_ = gaps_of(secs)
        given = "nothing" if step.measure == "-" else step.measure
        lines.append(f"start given {given}: {len(secs)} refreshes, "
                     f"{skips} of {steps_} steps skip a second, {repeats} "
                     f"repeat one; {share or 'no figure'}")
    return lines


def interval_faults(steps, files):
    """Each interval's figures against owner.INTERVAL_BOUNDS, as faults."""
    faults = []
    for step, secs, share in interval_measures(steps, files):
        bounds = owner.INTERVAL_BOUNDS[step.measure]
        given = "nothing" if step.measure == "-" else step.measure
        skips, repeats, steps_ = gaps_of(secs)
        per_cent = re.search(r"(\d+(?:\.\d+)?) % of a processor",
                             share or "")
        if per_cent is None:
            faults.append(f"start given {given}: no processor share "
                          f"measured ({share or 'no figure'})")
        elif not bounds["low"] <= float(per_cent[1]) <= bounds["high"]:
            faults.append(f"start given {given}: the clock used "
                          f"{per_cent[1]} % of a processor, not "
                          f"{bounds['low']} to {bounds['high']} %")
        if len(secs) < bounds["refreshes"]:
            faults.append(f"start given {given}: {len(secs)} refreshes, "
                          f"fewer than {bounds['refreshes']}")
        if bounds["skips"] is not None and skips > bounds["skips"]:
            faults.append(f"start given {given}: {skips} of {steps_} "
                          f"steps skip a second, more than "
                          f"{bounds['skips']}")
        if repeats:
            faults.append(f"start given {given}: {repeats} of {steps_} "
                          "steps repeat a second")
    return faults


def tally(targets, results):
    """Each target's faults, one line each, and how many passed and
    failed; the run's exit status, 1 when any failed."""
    failed = 0
    for t in targets:
        for fault in results[t]:
            say(f"{t}: FAILED: {fault}")
        failed += bool(results[t])
    note(f"{len(targets) - failed} passed, {failed} failed")
    return 1 if failed else 0


# The checkout's own folder of the tier: its builds and its runs.
WORK = REPO / "build" / "kernels"


def own_cache(cache, work):
    """The download cache is ours (made by us, or marked as made by us),
    and the work folder made."""
    try:
        debcache.claim(cache)
    except Failure as e:
        raise Failure(f"{e}; choose another --cache") from None
    work.mkdir(parents=True, exist_ok=True)


def stop_on_signals(command):
    """Ctrl-C or a termination: every guest and helper stopped, one line
    that names the command."""

    def interrupted(signum, _frame):
        end_children()
        how = "interrupted" if signum == signal.SIGINT else "terminated"
        print(f"\n{command}: {how}; the guests are stopped",
              file=sys.stderr, flush=True)
        os._exit(128 + signum)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)


def prerequisites(build, default_build):
    """The Debian packages, then the host build's emulator and clock."""
    need = subprocess.run(
        ["sh", "-c", ". scripts/lib/deps.sh && need_packages $BUILD_PACKAGES "
         "$DEVICE_PACKAGES $KERNEL_PACKAGES"], cwd=REPO, check=False)
    if need.returncode != 0:
        sys.exit(1)
    note(f"building the emulator in {build}")
    if default_build:
        run(["cmake", "--preset", "default"], "configuring the host build",
            cwd=REPO)
    run(["cmake", "--build", str(build), "--target", "eink-clock",
         "eink-emu", "eips", "eink-face"], "building the emulator", cwd=REPO)


def main():
    args = arguments(COMMAND, USAGE, TARGETS)
    targets = args.targets
    stop_on_signals(COMMAND)
    t0 = time.monotonic()
    cache = Path(args.cache).resolve()
    build = Path(args.build or REPO / "build" / "default").resolve()
    run_dir = WORK / "run"
    try:
        prerequisites(build, args.build is None)
        own_cache(cache, WORK)
        shutil.rmtree(run_dir, ignore_errors=True)
        run_dir.mkdir(parents=True)
        apt = Apt(cache, note)
        names = sorted({TARGETS[t][0] for t in targets})
        with concurrent.futures.ThreadPoolExecutor(len(names) + 2) as pool:
            trees = pool.submit(release_trees, targets, WORK, build,
                                run_dir, args.built)
            faces = pool.submit(owner_faces, build, run_dir)
            kernels = {n: pool.submit(prepare_guest, KERNELS[n], cache, apt,
                                      args.refresh, WORK) for n in names}
            prepared = {n: k.result() for n, k in kernels.items()}
            trees, faces = trees.result(), faces.result()
        emu = Emulator(build, run_dir)
    except Failure as e:
        sys.exit(f"{common.ME}: {e}")
    note(f"ready after {time.monotonic() - t0:.1f}s")
    processors = threading.Semaphore(GUESTS_AT_ONCE)

    def one(target):
        kernel_name, clock_at = TARGETS[target]
        kernel = KERNELS[kernel_name]
        work = run_dir / target
        tree = trees[target]
        at = clock_at if clock_at == "next" else str(epoch(clock_at))
        tarball = bundle_tarball(target, tree, work)
        steps = owner.plan(at, target, tarball,
                           (tree / APP / "INSTALL").read_text())
        bundled = {g.name: face_of(tree, g) for g in GEOMETRIES}
        ram = Initramfs(prepared[kernel_name], "init-owner")
        for path, data in owner.initramfs_files(
                tarball, {n: p.read_bytes() for n, p in faces.items()},
                steps):
            ram.f(path, data)
        for g in GEOMETRIES:
            for name, face in ((g.name, bundled[g.name]),
                               (f"owner-{g.name}", faces[g.name])):
                ram.rendering(name, face.read_bytes(), g.name,
                              emu.face_pgm(face, g))
        initrd = ram.archive({"CLOCK_AT": at, "WATCHDOG": OWNER_WATCHDOG,
                              "FRAME_WAIT": FRAME_WAIT})
        with processors:
            out = boot(target, kernel, prepared[kernel_name], work, initrd,
                       t0)

        def frames(step):
            face = (bundled if step.face == "bundled" else faces)[
                step.geometry.name]
            return step_frames(step, out, emu, face, epoch(clock_at),
                               work)

        faults, checked, shown = owner.check_steps(steps, out, frames)
        faults += keeper_faults(steps, out)
        faults += interval_faults(steps, out)
        figures = out.get("figures.log", b"").decode().splitlines()
        figures += interval_figures(steps, out)
        (work / "figures.txt").write_text("".join(f"{f}\n" for f in figures))
        for line in figures:
            say(f"{target}: {line}")
        if not faults:
            say(f"{target}: {checked} steps as an owner runs them, on "
                f"{len(GEOMETRIES)} screens; {len(shown)} frames the same "
                f"as the emulator's ({utc(min(shown))} to "
                f"{utc(max(shown))} UTC), and the same eips calls")
        return faults

    results = {}
    early = [(face_of(trees[targets[0]], g), g) for g in GEOMETRIES] + \
        [(faces[g.name], g) for g in GEOMETRIES]
    with concurrent.futures.ThreadPoolExecutor(len(targets) +
                                               len(early)) as pool:
        # The emulator's record of the calls, while the guests boot.
        for face, g in early:
            pool.submit(emu.calls, face, owner.FRAMES, geometry=g)
        futures = {pool.submit(one, t): t for t in targets}
        for fut in concurrent.futures.as_completed(futures):
            t = futures[fut]
            try:
                results[t] = fut.result()
            except Failure as e:
                results[t] = [str(e)]
    note(f"done in {time.monotonic() - t0:.0f}s")
    return tally(targets, results)


if __name__ == "__main__":
    sys.exit(main())
