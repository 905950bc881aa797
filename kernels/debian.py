"""Debian's kernel packages for the guests, fetched with apt-get download
on first use and kept in the cache: the kernel image, the modules the guest
loads, vfb.ko (built from linux-source where the package lacks it), busybox
and the guest's own program."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from common import REPO, Failure, note, run


# The kbuild tools run on the build machine.
HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"],
                           capture_output=True, text=True,
                           check=False).stdout.strip() or "amd64"


class Apt:
    """apt-get and apt-cache over a private state under the cache, for
    every architecture the guests need: nothing of the host's apt
    configuration or package database changes, and nothing is installed."""

    def __init__(self, cache, archs):
        self.dir = cache / "apt"
        opts = {
            "Dir::State::Lists": self.dir / "lists",
            "Dir::State::status": self.dir / "status",
            "Dir::Cache": self.dir / "cache",
            "Acquire::Languages": "none",
            "APT::Architecture": HOST_ARCH,
        }
        self.opts = [f"-o{k}={v}" for k, v in opts.items()]
        for arch in sorted({HOST_ARCH, *archs}):
            self.opts.append(f"-oAPT::Architectures::={arch}")
        if os.geteuid() != 0:
            self.opts.append("-oDebug::NoLocking=1")
        self.updated = False
        self.lock = threading.Lock()  # the kernels are fetched at once

    def update(self):
        """Reads the package lists, once a run."""
        with self.lock:
            if self.updated:
                return
            for sub in ("lists/partial", "cache/archives/partial"):
                (self.dir / sub).mkdir(parents=True, exist_ok=True)
            (self.dir / "status").touch()
            note("reading Debian's package lists")
            run(["apt-get", *self.opts, "-q", "update"], "apt-get update")
            self.updated = True

    def ensure_lists(self):
        if not any((self.dir / "lists").glob("*Packages*")):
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
            try:
                run(["apt-get", *self.opts, "-q", "download", *specs],
                    "apt-get download", cwd=dest)
                return
            except Failure:
                if attempt == 1 and not self.updated:
                    self.update()  # the lists may name files gone since
                    continue
                raise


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
    try:
        return _prepare_kernel(kernel, cache, apt, refresh)
    except Failure:
        if refresh:
            raise
        # Debian may have replaced the kernel that the cache named.
        return _prepare_kernel(kernel, cache, apt, True)


def _prepare_kernel(kernel, cache, apt, refresh):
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

    note(f"fetching Linux {abi}-{kernel.flavour} {version} and "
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
                  f"{kbuild}:{HOST_ARCH}={version}"]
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


_source_lock = threading.Lock()


def vfb_source(cache, version, apt):
    """drivers/video/fbdev/vfb.c of Debian's linux-source package."""
    with _source_lock:
        return _vfb_source(cache, version, apt)


def _vfb_source(cache, version, apt):
    src = cache / f"vfb.c_{version}"
    if src.exists():
        return src
    note(f"fetching linux-source {version} for vfb.c")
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
    note(f"building vfb.ko for {release}")
    run(["make", "-C", str(headers), f"M={mod}", f"ARCH={kernel.make_arch}",
         f"CROSS_COMPILE={kernel.cross}-", "-j4", "modules"],
        f"building vfb.ko for {release}")
    shutil.copy(mod / "vfb.ko", dest)


def build_program(cross, source, out, flags=(), headers=()):
    """A program of ours for a guest: static, stripped, warnings as errors,
    the project's emulator/record.h within reach; rebuilt when its source,
    that header, the other headers it includes or the command change."""
    shared = REPO / "emulator" / "record.h"
    cmd = [f"{cross}-g++", "-std=c++20", "-O2", "-Wall", "-Wextra",
           "-Wpedantic", "-Werror", "-static", "-s", *flags, "-I", str(REPO),
           str(source), "-o", str(out)]
    stamp = out.with_name(out.name + ".sha256")
    digest = hashlib.sha256(source.read_bytes() + shared.read_bytes() +
                            b"".join(Path(h).read_bytes() for h in headers) +
                            " ".join(cmd).encode()).hexdigest()
    if out.exists() and stamp.exists() and \
            stamp.read_text().strip() == digest:
        return
    run(cmd, f"building {out.name} for {cross}")
    stamp.write_text(digest + "\n")


def build_guest(kernel, prepared):
    """The guest's own program, with a 64-bit time_t on every target."""
    build_program(kernel.cross, REPO / "kernels" / "guest.cpp",
                  prepared.guest,
                  ["-D_TIME_BITS=64", "-D_FILE_OFFSET_BITS=64"])
