"""Debian's kernel packages for the guests, fetched with apt-get download
on first use into the download cache (scripts/lib/debcache.py) and kept
there: the kernel image, the modules the guest loads, vfb.ko (built from
linux-source's vfb.c, given a 4-bit mode) and busybox. The guest's own
program is built in the checkout's work folder."""

import hashlib
import re
import shutil
import tempfile
from pathlib import Path

from common import REPO, Failure, note, run

import debcache  # noqa: E402  pylint: disable=wrong-import-position
from debcache import Apt, locked  # noqa: E402,F401  pylint: disable=wrong-import-position

# The kbuild tools run on the build machine.
HOST_ARCH = debcache.host_arch()


def deb_of(debs, name):
    """The .deb of the package name among the paths debs."""
    found = [d for d in debs if d.name.startswith(f"{name}_")]
    if not found:
        raise Failure(f"{name}: no .deb among {[d.name for d in debs]}")
    return found[0]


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


# Beside the disk's bus and driver: FAT, for a /mnt/us like the devices',
# with the code pages its names may be read in.
FAT_MODULES = ["vfat"]
NLS_MODULES = ["nls_cp437", "nls_ascii", "nls_iso8859_1", "nls_utf8"]


# What the kernel's own vfb lacks to stand in for an e-ink device's screen:
# 4 bits a pixel, two pixels a byte, which it rounds up to 8. Each edit is
# a piece of vfb.c, found exactly once, and what takes its place.
VFB_4BIT = [
    # check_var: 2 to 4 bits are kept at 4, not rounded up to 8.
    ("\telse if (var->bits_per_pixel <= 8)\n"
     "\t\tvar->bits_per_pixel = 8;\n",
     "\telse if (var->bits_per_pixel <= 4)\n"
     "\t\tvar->bits_per_pixel = 4;\n"
     "\telse if (var->bits_per_pixel <= 8)\n"
     "\t\tvar->bits_per_pixel = 8;\n"),
    # Its colours: a palette index of 4 bits, as 8 has one of 8.
    ("\tswitch (var->bits_per_pixel) {\n"
     "\tcase 1:\n"
     "\tcase 8:\n",
     "\tswitch (var->bits_per_pixel) {\n"
     "\tcase 4:\n"
     "\t\tvar->red.offset = 0;\n"
     "\t\tvar->red.length = 4;\n"
     "\t\tvar->green.offset = 0;\n"
     "\t\tvar->green.length = 4;\n"
     "\t\tvar->blue.offset = 0;\n"
     "\t\tvar->blue.length = 4;\n"
     "\t\tvar->transp.offset = 0;\n"
     "\t\tvar->transp.length = 0;\n"
     "\t\tbreak;\n"
     "\tcase 1:\n"
     "\tcase 8:\n"),
    # set_par: a palette, as at 8 bits; the line length is vfb's own,
    # xres_virtual * 4 / 8 rounded up to 32 bits.
    ("\tcase 8:\n"
     "\t\tinfo->fix.visual = FB_VISUAL_PSEUDOCOLOR;\n",
     "\tcase 4:\n"
     "\tcase 8:\n"
     "\t\tinfo->fix.visual = FB_VISUAL_PSEUDOCOLOR;\n"),
]


def vfb_key(edits):
    """What a prepared kernel keeps beside its vfb.ko: one prepared before
    vfb.ko had the 4-bit mode, or with other edits of it, is prepared
    again."""
    return "vfb 4-bit " + hashlib.sha256(repr(edits).encode()).hexdigest()


VFB_KEY = vfb_key(VFB_4BIT)


def patch_vfb(text, name="vfb.c"):
    """vfb.c's text with VFB_4BIT's edits; a piece not found once, as in a
    vfb.c that has changed since, fails saying which."""
    for old, new in VFB_4BIT:
        found = text.count(old)
        if found != 1:
            first = old.strip().splitlines()[0].strip()
            raise Failure(f"{name}: the 4-bit mode cannot be added: "
                          f"'{first}...' is found {found} times, not once "
                          "(kernels/debian.py VFB_4BIT needs updating)")
        text = text.replace(old, new)
    return text


class Prepared:
    """What one kernel flavour needs, ready in the cache: the kernel image,
    the modules to load in order, vfb.ko and busybox; and the guest
    program, built in the checkout (build_guest)."""

    def __init__(self, base):
        self.base = base
        self.vmlinuz = base / "vmlinuz"
        self.modules = base / "modules"
        self.vfb = base / "vfb.ko"
        self.busybox = base / "busybox"
        self.guest = None
        self.release = (base / "release").read_text().strip()

    def module_names(self):
        return (self.modules / "order").read_text().split()


def prepare_kernel(kernel, cache, apt, refresh):
    """Fetches and builds, on first use, what the kernel's guests need,
    in cache/kernels: one run at a time for a flavour, and a flavour made
    in a folder of its own and moved into place whole, so that runs of two
    checkouts at once, or one cut short, leave nothing half made."""
    kernels = cache / "kernels"
    with locked(kernels / f"{kernel.flavour}.lock"):
        try:
            return _prepare_kernel(kernel, kernels, apt, refresh)
        except Failure:
            if refresh:
                raise
            # Debian may have replaced the kernel that the cache named.
            return _prepare_kernel(kernel, kernels, apt, True)


def _prepare_kernel(kernel, kernels, apt, refresh):
    pin = kernels / f"{kernel.flavour}.pin"
    if refresh or not pin.exists():
        meta = f"linux-image-{kernel.flavour}:{kernel.arch}"
        images = [d for d in apt.depends(meta)
                  if d.startswith("linux-image-")]
        if not images:
            raise Failure(f"{meta} depends on no kernel image")
        image = images[0].split(":")[0]
        abi = image[len("linux-image-"):-len(kernel.flavour) - 1]
        version = apt.candidate(f"{image}:{kernel.arch}")
        pin.with_suffix(".tmp").write_text(f"{abi} {version}\n")
        pin.with_suffix(".tmp").rename(pin)
    abi, version = pin.read_text().split()
    base = kernels / f"linux-{abi}-{kernel.flavour}_{version}"
    # A cache made before the FAT modules were wanted, or before vfb.ko
    # had its 4-bit mode, is made again.
    key = base / "vfb.key"
    if (base / "release").exists() and \
            set(FAT_MODULES) <= set(Prepared(base).module_names()) and \
            key.exists() and key.read_text().strip() == VFB_KEY:
        return Prepared(base)

    release = f"{abi}-{kernel.flavour}"
    image = f"linux-image-{release}"
    kbuild = "linux-kbuild-" + ".".join(abi.split(".")[:2])
    specs = [f"{image}:{kernel.arch}={version}",
             f"busybox-static:{kernel.arch}",
             f"linux-headers-{release}:{kernel.arch}={version}",
             f"linux-headers-{abi}-common={version}",
             f"{kbuild}:{HOST_ARCH}={version}"]
    # Left by a run cut short; the lock says that none is running.
    for stale in kernels.glob(f".{kernel.flavour}-*"):
        shutil.rmtree(stale, ignore_errors=True)
    made = Path(tempfile.mkdtemp(prefix=f".{kernel.flavour}-", dir=kernels))
    work = made / "work"
    try:
        debs = apt.fetch(specs)
        root = work / "root"
        extract(deb_of(debs, image), root)
        extract(deb_of(debs, "busybox-static"), work / "busybox")
        (made / "modules").mkdir(parents=True)
        shutil.copy(root / "boot" / f"vmlinuz-{release}", made / "vmlinuz")
        mods = root / "lib" / "modules" / release / "kernel"
        have = {ko.stem.replace("-", "_") for ko in mods.rglob("*.ko")}
        nls = [n for n in NLS_MODULES if n in have]
        order = load_order(mods, [kernel.bus, "virtio_blk", *FAT_MODULES,
                                  *nls])
        for ko in order:
            shutil.copy(ko, made / "modules" / ko.name)
        (made / "modules" / "order").write_text(
            " ".join(ko.stem for ko in order) + "\n")
        shutil.copy(work / "busybox" / "bin" / "busybox", made / "busybox")
        headers = [d for d in debs if d.name.startswith("linux-") and
                   not d.name.startswith("linux-image-")]
        build_vfb(kernel, release, vfb_source(kernels, version, apt),
                  headers, work, made / "vfb.ko")
        (made / "vfb.key").write_text(VFB_KEY + "\n")
        (made / "release").write_text(release + "\n")
        shutil.rmtree(work)
        put_in_place(made, base)
    finally:
        shutil.rmtree(made, ignore_errors=True)
    # The flavour's older kernels, replaced: the cache stays bounded.
    for old in kernels.glob(f"linux-*-{kernel.flavour}_*"):
        if old != base:
            shutil.rmtree(old, ignore_errors=True)
    return Prepared(base)


def put_in_place(made, base):
    """The folder made takes the place of base, which an older cache (one
    without the FAT modules, say) may still hold: rename alone cannot put
    a folder over one that is not empty."""
    if base.exists():
        shutil.rmtree(base)
    made.rename(base)


def vfb_source(kernels, version, apt):
    """drivers/video/fbdev/vfb.c of Debian's linux-source package, kept
    alone: the package (140 MB) is not."""
    with locked(kernels / "vfb.lock"):
        return _vfb_source(kernels, version, apt)


def _vfb_source(kernels, version, apt):
    src = kernels / f"vfb.c_{version}"
    if src.exists():
        return src
    note(f"fetching linux-source {version} for vfb.c")
    work = Path(tempfile.mkdtemp(prefix=".source-", dir=kernels))
    try:
        major = ".".join(version.split(".")[:2])
        name = f"linux-source-{major}"
        deb, = apt.fetch([f"{name}={version}"], dest=work)
        extract(deb, work / "root")
        tarball = work / "root" / "usr" / "src" / f"{name}.tar.xz"
        member = f"{name}/drivers/video/fbdev/vfb.c"
        run(["tar", "-xJf", str(tarball), "-C", str(work), "--occurrence=1",
             member], f"extracting {member}")
        shutil.copy(work / member, src.with_suffix(".tmp"))
        src.with_suffix(".tmp").rename(src)
        for old in kernels.glob("vfb.c_*"):
            if old != src:
                old.unlink()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return src


def build_vfb(kernel, release, src, debs, work, dest):
    """vfb.ko, with its 4-bit mode, built out of tree against the
    flavour's own headers (debs)."""
    root = work / "headers"
    for deb in debs:
        extract(deb, root)
    headers = root / "usr" / "src" / f"linux-headers-{release}"
    makefile = headers / "Makefile"
    # Their Makefile includes the common part by its installed path; the
    # scripts link already points, relatively, at the extracted kbuild.
    makefile.write_text(makefile.read_text().replace(
        "include /usr/src/", f"include {root}/usr/src/"))
    mod = work / "vfb"
    mod.mkdir()
    (mod / "vfb.c").write_text(patch_vfb(src.read_text(), src.name))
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


def build_guest(kernel, prepared, work):
    """The guest's own program, with a 64-bit time_t on every target, in
    the checkout's work folder."""
    prepared.guest = work / f"eink-guest-{kernel.flavour}"
    build_program(kernel.cross, REPO / "kernels" / "guest.cpp",
                  prepared.guest,
                  ["-D_TIME_BITS=64", "-D_FILE_OFFSET_BITS=64"])
