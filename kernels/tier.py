#!/usr/bin/env python3
"""The release's eink-clock on Debian's own kernels in full-system qemu,
compared with the host emulator byte for byte. Run through
scripts/test-kernels, which installs what this needs; see its --help."""

import argparse
import calendar
import concurrent.futures
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
ME = "test-kernels"

# The screen: 8 bits (vfb has no 4-bit mode), lines longer than the
# visible width, a line length that vfb does not round.
XRES, YRES, XRES_VIRTUAL, BPP = 600, 800, 608, 8
LINE_BYTES = XRES_VIRTUAL * BPP // 8
VIDEO_MEMORY = 1 << 20
FRAMES = 4
# Past 2038: the 32-bit ARM kernel's 64-bit time calls.
AT_2040 = "2040-06-01 12:00:00"
FACE = "/mnt/us/clockFrame2.png"
BOOT_TIMEOUT = 300


class Kernel:
    """A Debian kernel flavour and the qemu machine that boots it."""

    def __init__(self, flavour, arch, qemu, console, blk, bus, cross,
                 make_arch):
        self.flavour, self.arch = flavour, arch
        self.qemu, self.console, self.blk, self.bus = qemu, console, blk, bus
        self.cross = cross  # compiler triple for the guest's own programs
        self.make_arch = make_arch  # None: the package ships vfb.ko


KERNELS = {
    "amd64":
        Kernel("amd64", "amd64", ["qemu-system-x86_64", "-M", "pc"],
               "ttyS0", "virtio-blk-pci", "virtio_pci", "x86_64-linux-gnu",
               None),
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


# -- Debian's packages ---------------------------------------------------


class Apt:
    """apt-get and apt-cache over a private state under the cache, for
    every architecture the guests need: nothing of the host's apt
    configuration or package database changes, and nothing is installed."""

    def __init__(self, cache):
        self.dir = cache / "apt"
        opts = {
            "Dir::State::Lists": self.dir / "lists",
            "Dir::State::status": self.dir / "status",
            "Dir::Cache": self.dir / "cache",
            "Acquire::Languages": "none",
            "APT::Architecture": "amd64",
        }
        self.opts = [f"-o{k}={v}" for k, v in opts.items()]
        for arch in sorted({k.arch for k in KERNELS.values()}):
            self.opts.append(f"-oAPT::Architectures::={arch}")
        if os.geteuid() != 0:
            self.opts.append("-oDebug::NoLocking=1")
        self.updated = False

    def update(self):
        for sub in ("lists/partial", "cache/archives/partial"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        (self.dir / "status").touch()
        say(f"{ME}: reading Debian's package lists")
        run(["apt-get", *self.opts, "-q", "update"], "apt-get update")
        self.updated = True

    def ensure_lists(self):
        if not self.updated and not any((self.dir / "lists").glob("*Packages*")):
            self.update()

    def depends(self, pkg):
        out = run(["apt-cache", *self.opts, "depends", pkg],
                  f"apt-cache depends {pkg}")
        return re.findall(r"^\s+Depends: (\S+)", out, re.M)

    def candidate(self, pkg):
        out = run(["apt-cache", *self.opts, "policy", pkg],
                  f"apt-cache policy {pkg}")
        m = re.search(r"Candidate: (\S+)", out)
        if not m or m.group(1) == "(none)":
            raise Failure(f"Debian has no package {pkg}")
        return m.group(1)

    def download(self, specs, dest):
        """The .deb files of specs (name:arch=version) into dest."""
        dest.mkdir(parents=True, exist_ok=True)
        for attempt in (1, 2):
            r = subprocess.run(["apt-get", *self.opts, "-q", "download",
                                *specs], cwd=dest, capture_output=True,
                               text=True, check=False)
            if r.returncode == 0:
                return
            if attempt == 1 and not self.updated:
                self.update()  # the lists may name files gone since
                continue
            raise Failure("apt-get download failed:\n  " +
                          "\n  ".join(r.stderr.strip().splitlines()[-10:]))


def deb_file(dest, name):
    found = sorted(dest.glob(f"{name}_*.deb"))
    if not found:
        raise Failure(f"{name}: no .deb in {dest}")
    return found[-1]


def extract(deb, into):
    into.mkdir(parents=True, exist_ok=True)
    run(["dpkg-deb", "-x", str(deb), str(into)], f"dpkg-deb -x {deb.name}")


def module_depends(ko):
    """The modules that ko needs, from its .modinfo."""
    data = ko.read_bytes()
    m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    return [d for d in m.group(1).decode().split(",") if d] if m else []


def load_order(modules_dir, wanted):
    """wanted and what they need, each after its needs, as paths."""
    index = {}
    for ko in modules_dir.rglob("*.ko"):
        index[ko.stem.replace("-", "_")] = ko
    order = []

    def visit(name, chain):
        name = name.replace("-", "_")
        if name in order:
            return
        if name in chain:
            raise Failure(f"module dependency loop at {name}")
        if name not in index:
            raise Failure(f"{modules_dir}: no module {name}")
        for dep in module_depends(index[name]):
            visit(dep, chain + [name])
        order.append(name)

    for name in wanted:
        visit(name, [])
    return [index[n] for n in order]


class Prepared:
    """What one kernel flavour needs, ready in the cache: the kernel image,
    the modules to load in order, vfb.ko, busybox and the guest program."""

    def __init__(self, base):
        self.base = base
        self.vmlinuz = base / "vmlinuz"
        self.modules = base / "modules"
        self.vfb = base / "vfb.ko"
        self.busybox = base / "busybox"
        self.guest = base / "eink-guest"
        self.release = (base / "release").read_text().strip()

    def module_names(self):
        return (self.modules / "order").read_text().split()


def prepare_kernel(kernel, cache, apt, refresh):
    """Fetches and builds, on first use, what the kernel's guests need."""
    pin = cache / f"{kernel.flavour}.pin"
    if refresh or not pin.exists():
        apt.ensure_lists()
        meta = f"linux-image-{kernel.flavour}:{kernel.arch}"
        images = [d for d in apt.depends(meta)
                  if d.startswith("linux-image-")]
        if not images:
            raise Failure(f"{meta} depends on no kernel image")
        image = images[0].split(":")[0]
        abi = image[len("linux-image-"):-len(kernel.flavour) - 1]
        version = apt.candidate(f"{image}:{kernel.arch}")
        pin.write_text(f"{abi} {version}\n")
    abi, version = pin.read_text().split()
    base = cache / f"linux-{abi}-{kernel.flavour}_{version}"
    if (base / "release").exists():
        return Prepared(base)

    say(f"{ME}: fetching Linux {abi}-{kernel.flavour} {version} and "
        f"busybox-static ({kernel.arch}) from Debian")
    apt.ensure_lists()
    release = f"{abi}-{kernel.flavour}"
    image = f"linux-image-{release}"
    specs = [f"{image}:{kernel.arch}={version}",
             f"busybox-static:{kernel.arch}"]
    if kernel.make_arch:
        kbuild = "linux-kbuild-" + ".".join(abi.split(".")[:2])
        specs += [f"linux-headers-{release}:{kernel.arch}={version}",
                  f"linux-headers-{abi}-common={version}",
                  f"{kbuild}:amd64={version}"]
    shutil.rmtree(base, ignore_errors=True)
    work = Path(tempfile.mkdtemp(prefix="fetch-", dir=cache))
    try:
        debs = work / "debs"
        apt.download(specs, debs)
        root = work / "root"
        extract(deb_file(debs, image), root)
        extract(deb_file(debs, "busybox-static"), work / "busybox")
        (base / "modules").mkdir(parents=True)
        shutil.copy(root / "boot" / f"vmlinuz-{release}", base / "vmlinuz")
        mods = root / "lib" / "modules" / release / "kernel"
        order = load_order(mods, [kernel.bus, "virtio_blk"])
        for ko in order:
            shutil.copy(ko, base / "modules" / ko.name)
        (base / "modules" / "order").write_text(
            " ".join(ko.stem for ko in order) + "\n")
        shutil.copy(work / "busybox" / "bin" / "busybox", base / "busybox")
        if kernel.make_arch:
            build_vfb(kernel, release, version, apt, work, base / "vfb.ko")
        else:
            shutil.copy(mods / "drivers" / "video" / "fbdev" / "vfb.ko",
                        base / "vfb.ko")
        (base / "release").write_text(release + "\n")
    except BaseException:
        shutil.rmtree(base, ignore_errors=True)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return Prepared(base)


def vfb_source(cache, version, apt):
    """drivers/video/fbdev/vfb.c of Debian's linux-source package."""
    src = cache / f"vfb.c_{version}"
    if src.exists():
        return src
    say(f"{ME}: fetching linux-source {version} for vfb.c")
    work = Path(tempfile.mkdtemp(prefix="source-", dir=cache))
    try:
        major = ".".join(version.split(".")[:2])
        name = f"linux-source-{major}"
        apt.download([f"{name}={version}"], work)
        extract(deb_file(work, name), work / "root")
        tarball = work / "root" / "usr" / "src" / f"{name}.tar.xz"
        member = f"{name}/drivers/video/fbdev/vfb.c"
        run(["tar", "-xJf", str(tarball), "-C", str(work), "--occurrence=1",
             member], f"extracting {member}")
        shutil.copy(work / member, src.with_suffix(".tmp"))
        src.with_suffix(".tmp").rename(src)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return src


def build_vfb(kernel, release, version, apt, work, dest):
    """vfb.ko built out of tree against the flavour's own headers."""
    src = vfb_source(apt.dir.parent, version, apt)
    root = work / "headers"
    for deb in sorted((work / "debs").glob("linux-*.deb")):
        if not deb.name.startswith("linux-image-"):
            extract(deb, root)
    headers = root / "usr" / "src" / f"linux-headers-{release}"
    makefile = headers / "Makefile"
    # Their Makefile includes the common part by its installed path; the
    # scripts link already points, relatively, at the extracted kbuild.
    makefile.write_text(makefile.read_text().replace(
        "include /usr/src/", f"include {root}/usr/src/"))
    mod = work / "vfb"
    mod.mkdir()
    shutil.copy(src, mod / "vfb.c")
    (mod / "Kbuild").write_text("obj-m := vfb.o\n")
    say(f"{ME}: building vfb.ko for {release}")
    run(["make", "-C", str(headers), f"M={mod}", f"ARCH={kernel.make_arch}",
         f"CROSS_COMPILE={kernel.cross}-", "-j4", "modules"],
        f"building vfb.ko for {release}")
    shutil.copy(mod / "vfb.ko", dest)


def build_guest(kernel, prepared):
    """The guest's own program, rebuilt when its source changes."""
    src = REPO / "kernels" / "guest.cpp"
    stamp = prepared.base / "eink-guest.sha256"
    digest = hashlib.sha256(src.read_bytes()).hexdigest()
    if prepared.guest.exists() and stamp.exists() and \
            stamp.read_text().strip() == digest:
        return
    run([f"{kernel.cross}-g++", "-std=c++20", "-O2", "-Wall", "-Wextra",
         "-Wpedantic", "-Werror", "-D_TIME_BITS=64", "-D_FILE_OFFSET_BITS=64",
         "-static", "-s", str(src), "-o", str(prepared.guest)],
        f"building eink-guest for {kernel.arch}")
    stamp.write_text(digest + "\n")


# -- The programs under test -----------------------------------------------


def release_trees(targets, build, run_dir):
    """The release bundle of each target, laid out under run_dir/TARGET/tree:
    from scripts/release's tarball for the device targets; for x86-64, which
    has no release target, the same static, stripped build of eink-clock
    laid out by scripts/release --layout."""
    trees = {}
    devices = [t for t in targets if t != "x86_64-linux-gnu"]
    if devices:
        say(f"{ME}: building the release bundles: {' '.join(devices)}")
        run([str(REPO / "scripts" / "release"), *devices], "scripts/release",
            cwd=REPO)
    for t in targets:
        tree = run_dir / t / "tree"
        tree.mkdir(parents=True)
        if t == "x86_64-linux-gnu":
            binary = build_x86_64(build)
            run([str(REPO / "scripts" / "release"), "--layout", str(tree),
                 str(binary)], "scripts/release --layout", cwd=REPO)
        else:
            with tarfile.open(REPO / "dist" / f"eink-clock-{t}.tar.gz") as tf:
                tf.extractall(tree, filter="tar")
        clock = tree / "mnt" / "us" / "eink-clock" / "eink-clock"
        kind = run(["file", "-b", str(clock)], "file")
        if "statically linked" not in kind or "not stripped" in kind:
            raise Failure(f"{clock}: not a static, stripped program: {kind}")
        trees[t] = tree
    return trees


def build_x86_64(build):
    """eink-clock for x86-64 as the release builds a device's: the device
    build settings (static, stripped, unused code dropped) with the host's
    compiler."""
    out = build / "release-x86_64-linux-gnu"
    say(f"{ME}: building a static, stripped eink-clock for x86-64")
    run(["cmake", "-S", str(REPO), "-B", str(out), "-G", "Ninja",
         "--toolchain", str(REPO / "cmake" / "toolchains" /
                            "x86_64-linux-gnu.cmake"),
         "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DEINK_TESTS=OFF",
         "-DEINK_HOST_TOOLS=OFF"], "configuring the x86-64 build")
    run(["cmake", "--build", str(out), "--target", "eink-clock"],
        "building the x86-64 eink-clock")
    return out / "eink-clock"


# -- The host emulator ---------------------------------------------------


class Emulator:
    """Runs the host build of eink-clock on emulator/emu-env devices of the
    guests' geometry, with refreshes through "eips ''" as in the guests,
    which have no update file."""

    def __init__(self, build, run_dir):
        self.build = build
        self.dir = run_dir / "emulator"
        self.clock = build / "eink-clock"
        self.count = 0
        self.lock = threading.Lock()
        self.renders = {}
        self.references = {}

    def device(self, face, *extra):
        with self.lock:
            self.count += 1
            n = self.count
        base = self.dir / f"run-{n:03d}"
        env_lines = run([str(REPO / "emulator" / "emu-env"), "--root",
                         str(base / "device"), "--out", str(base / "out"),
                         "--build", str(self.build), "--xres", str(XRES),
                         "--yres", str(YRES), "--xres-virtual",
                         str(XRES_VIRTUAL), "--bpp", str(BPP),
                         "--no-update-file", "--face", str(face), "--raw",
                         *extra], "emulator/emu-env")
        return base / "out", env_lines

    def face_pgm(self, face):
        """The face as the emulator's eips draws it on this screen, as a
        PGM of the visible pixels: what the guest's eips draws for it."""
        out, env_lines = self.device(face)
        run(["bash", "-c", 'eval "$1" && eips -c && eips -g "$2" && '
             "eips ''", "-", env_lines, FACE], "drawing the face")
        mem = (out / "frame-00001.raw").read_bytes()
        rows = b"".join(mem[y * LINE_BYTES:y * LINE_BYTES + XRES]
                        for y in range(YRES))
        return f"P5\n{XRES} {YRES}\n255\n".encode() + rows

    def clock_run(self, face, frames, *extra):
        """Runs the clock until it has refreshed frames times; its out
        directory."""
        out, env_lines = self.device(face, "--max-frames", str(frames),
                                     *extra)
        p = subprocess.Popen(["bash", "-c", 'eval "$1" && exec "$2"', "-",
                              env_lines, str(self.clock)],
                             env=dict(os.environ, TZ="UTC"),
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, start_new_session=True)
        log = out / "frames.log"
        deadline = time.monotonic() + 10 + 3 * frames
        try:
            while not (log.exists() and
                       len(log.read_text().splitlines()) >= frames):
                if p.poll() is not None:
                    raise Failure("eink-clock stopped on the emulator: " +
                                  p.stderr.read().decode().strip())
                if time.monotonic() > deadline:
                    raise Failure("eink-clock on the emulator took no "
                                  f"{frames} frames in time")
                time.sleep(0.02)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, 9)
            p.wait()
            p.stderr.close()
        return out

    def calls(self, face, frames):
        """The eips calls of the clock's first frames on the emulator."""
        key = (face.read_bytes(), frames)
        with self.lock:
            if key in self.references:
                return self.references[key]
        out = self.clock_run(face, frames)
        calls = calls_until((out / "events.log").read_text(), frames)
        with self.lock:
            self.references[key] = calls
        return calls

    def frame_at(self, face, shown):
        """The emulator's first frame when the clock starts at shown (UTC):
        the clock's drawing of that time over a fresh face."""
        key = (face.read_bytes(), shown)
        with self.lock:
            if key in self.renders:
                return self.renders[key]
        for _ in range(3):
            out = self.clock_run(face, 1, "--at", shown)
            n, day, hms, _file = (out / "frames.log").read_text().split()[:4]
            # A start that took over a second shows the next second: the
            # frame must be the one for shown itself, so run again.
            if f"{day} {hms}" == shown:
                mem = (out / "frame-00001.raw").read_bytes()
                with self.lock:
                    self.renders[key] = mem
                return mem
        raise Failure(f"the emulator never showed {shown} in its first frame")


def eips_calls(events_text):
    return [json.loads(line) for line in events_text.splitlines()
            if line.strip() and json.loads(line).get("event") == "eips"]


def calls_until(events_text, frames):
    """The argument lists of the eips calls up to the frames-th capture."""
    calls, taken = [], 0
    for line in events_text.splitlines():
        event = json.loads(line)
        if event.get("event") == "eips":
            calls.append(event["argv"])
        elif event.get("event") == "frame":
            taken += 1
            if taken == frames:
                break
    return calls


# -- The guests ----------------------------------------------------------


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


def initramfs(prepared, tree, face_pgm, clock_at, frames):
    entries = []

    def d(path):
        entries.append((path, 0o40755, b"", (0, 0)))

    def f(path, data, mode=0o644):
        entries.append((path, 0o100000 | mode, data, (0, 0)))

    for path in ("bin", "dev", "proc", "sys", "out", "tmp", "lib",
                 "lib/modules"):
        d(path)
    entries.append(("dev/console", 0o20600, b"", (5, 1)))
    f("init", (REPO / "kernels" / "init").read_bytes(), 0o755)
    f("bin/busybox", prepared.busybox.read_bytes(), 0o755)
    f("bin/eink-guest", prepared.guest.read_bytes(), 0o755)
    entries.append(("bin/eips", 0o120777, b"eink-guest", (0, 0)))
    for name in prepared.module_names():
        f(f"lib/modules/{name}.ko",
          (prepared.modules / f"{name}.ko").read_bytes())
    f("lib/modules/vfb.ko", prepared.vfb.read_bytes())
    for p in sorted(tree.rglob("*")):
        rel = p.relative_to(tree).as_posix()
        if p.is_dir():
            d(rel)
        else:
            f(rel, p.read_bytes(), p.stat().st_mode & 0o777)
    f(FACE.lstrip("/") + ".pgm", face_pgm)
    conf = {
        "MODULES": " ".join(prepared.module_names()),
        "VIDEO_MEMORY": VIDEO_MEMORY,
        "XRES": XRES, "YRES": YRES, "XRES_VIRTUAL": XRES_VIRTUAL, "BPP": BPP,
        "CLOCK_AT": clock_at, "FRAMES": frames, "CLOCK_ARGS": "",
    }
    f("guest.conf", "".join(f"{k}='{v}'\n" for k, v in conf.items()).encode())
    return gzip.compress(cpio_newc(entries), 6, mtime=0)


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
        files[name] = data[pos:pos + int(size)]
        pos += int(size)


def boot(target, kernel, prepared, work, initrd, t0):
    """Boots the guest and returns the files it wrote out."""
    (work / "initrd.gz").write_bytes(initrd)
    disk = work / "out.img"
    with open(disk, "wb") as fd:
        fd.truncate(16 << 20)
    cmd = [*kernel.qemu, "-accel", "tcg", "-m", "256", "-smp", "1",
           "-nodefaults", "-no-user-config", "-display", "none",
           "-serial", "stdio", "-no-reboot",
           "-kernel", str(prepared.vmlinuz), "-initrd",
           str(work / "initrd.gz"), "-append",
           f"console={kernel.console} panic=-1 fbcon=map:9 quiet",
           "-drive", f"file={disk},format=raw,if=none,id=out",
           "-device", f"{kernel.blk},drive=out"]
    say(f"{target}: booting Linux {prepared.release} in "
        f"{kernel.qemu[0]} (TCG)")
    console = open(work / "console.log", "wb")
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    timer = threading.Timer(BOOT_TIMEOUT, p.kill)
    timer.start()
    try:
        for raw in p.stdout:
            console.write(raw)
            line = raw.decode(errors="replace").strip()
            if line.startswith(("eink-guest:", "eips:")):
                say(f"{target}: {time.monotonic() - t0:5.1f}s "
                    f"{line.split(':', 1)[1].strip()}")
        p.wait()
    finally:
        timer.cancel()
        console.close()
    if p.returncode != 0:
        raise Failure(f"{kernel.qemu[0]} exited with status {p.returncode}"
                      f" (after {BOOT_TIMEOUT} s it is stopped); see "
                      f"{work / 'console.log'}")
    files = unpack_disk(disk.read_bytes())
    if files is None:
        raise Failure(f"the guest wrote nothing out; see {work / 'console.log'}")
    for name, data in files.items():
        (work / name).write_bytes(data)
    return files


def shown_second(calls, i):
    """The second the clock read before the refresh calls[i], or None when
    the bounds straddle a second. The clock reads the time after the call
    before returns; after a refresh it sleeps a second first."""
    prev = calls[i - 1]
    lo = prev["end_us"] + (1000000 if "frame" in prev else 0)
    hi = calls[i]["start_us"]
    if lo // 1000000 != hi // 1000000:
        return None, lo, hi
    return lo // 1000000, lo, hi


def utc(sec):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(sec))


def first_difference(got, want):
    diffs = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
    if not diffs:
        return "sizes differ"
    i = diffs[0]
    return (f"{len(diffs)} bytes differ, the first at x {i % LINE_BYTES}, "
            f"y {i // LINE_BYTES}: {got[i]:#04x}, emulator {want[i]:#04x}")


def check(target, files, emu, face, clock_at, reference_calls, work):
    """Compares the guest's frames and calls with the emulator's; returns a
    list of faults."""
    faults = []
    note = files.get("finish", b"").decode().strip()
    if note != "frames taken":
        log = files.get("clock.log", b"").decode().strip()
        return [f"the guest finished with: {note}" +
                (f"; eink-clock said: {log}" if log else "")]
    calls = eips_calls(files["events.log"].decode())
    argv = [c["argv"] for c in calls]
    if argv != reference_calls:
        faults.append(f"the clock's eips calls {argv} differ from the "
                      f"emulator's {reference_calls}")
    shown = []
    for i, c in enumerate(calls):
        if "frame" not in c:
            continue
        n = c["frame"]
        sec, lo, hi = shown_second(calls, i)
        if sec is None:
            faults.append(f"frame {n}: the clock read the time between "
                          f"{lo / 1e6:.3f} and {hi / 1e6:.3f}, across a "
                          "second boundary")
            continue
        got = files[f"frame-{n:05d}.raw"]
        want = emu.frame_at(face, utc(sec))
        (work / f"emulator-{n:05d}.raw").write_bytes(want)
        if got != want:
            faults.append(f"frame {n} ({utc(sec)}): "
                          f"{first_difference(got, want)}")
        shown.append(utc(sec))
    if clock_at != "next":
        if not shown or shown[0] != clock_at:
            faults.append(f"the first frame shows {shown[:1]}, not the "
                          f"{clock_at} the guest's clock was set to")
    if not faults:
        say(f"{target}: {len(shown)} frames of {LINE_BYTES * YRES} bytes "
            f"the same as the emulator's ({shown[0]} to {shown[-1][11:]} "
            "UTC), and the same eips calls")
    return faults


def main():
    ap = argparse.ArgumentParser(prog="scripts/test-kernels",
                                 description=__doc__)
    ap.add_argument("targets", nargs="*", metavar="TARGET")
    ap.add_argument("--build", default=str(REPO / "build" / "default"))
    ap.add_argument("--cache", default=str(REPO / "build" / "kernels"))
    ap.add_argument("--refresh", action="store_true")
    args = ap.parse_args()
    targets = args.targets or list(TARGETS)
    for t in targets:
        if t not in TARGETS:
            sys.exit(f"{ME}: unknown target '{t}' (one of: "
                     f"{' '.join(TARGETS)})")
    t0 = time.monotonic()
    cache = Path(args.cache).resolve()
    build = Path(args.build).resolve()
    run_dir = cache / "run"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir(parents=True)
    try:
        apt = Apt(cache)
        prepared = {}
        for name in sorted({TARGETS[t][0] for t in targets}):
            kernel = KERNELS[name]
            prepared[name] = prepare_kernel(kernel, cache, apt, args.refresh)
            build_guest(kernel, prepared[name])
        trees = release_trees(targets, cache, run_dir)
        emu = Emulator(build, run_dir)
    except Failure as e:
        sys.exit(f"{ME}: {e}")
    say(f"{ME}: ready after {time.monotonic() - t0:.1f}s")

    results = {}

    def one(target):
        kernel_name, clock_at = TARGETS[target]
        kernel = KERNELS[kernel_name]
        work = run_dir / target
        face = trees[target] / FACE.lstrip("/")
        at = clock_at if clock_at == "next" else str(
            calendar.timegm(time.strptime(clock_at, "%Y-%m-%d %H:%M:%S")))
        initrd = initramfs(prepared[kernel_name], trees[target],
                           emu.face_pgm(face), at, FRAMES)
        files = boot(target, kernel, prepared[kernel_name], work, initrd, t0)
        return check(target, files, emu, face, clock_at,
                     emu.calls(face, FRAMES), work)

    with concurrent.futures.ThreadPoolExecutor(len(targets)) as pool:
        futures = {pool.submit(one, t): t for t in targets}
        for fut in concurrent.futures.as_completed(futures):
            t = futures[fut]
            try:
                results[t] = fut.result()
            except Failure as e:
                results[t] = [str(e)]
    failed = 0
    for t in targets:
        for fault in results[t]:
            say(f"{t}: FAILED: {fault}")
        failed += bool(results[t])
    say(f"{ME}: {len(targets) - failed} passed, {failed} failed "
        f"({time.monotonic() - t0:.0f}s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
