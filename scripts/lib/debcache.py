#!/usr/bin/env python3
"""The download cache of Debian's packages that the release builds (musl),
the start and stop test (a 32-bit busybox) and the kernel tiers use: one
folder per user, outside every checkout, so that a second checkout or a
clean one fetches nothing again. See USAGE."""

import sys

import stdstreams  # first of all (it says why)

if __name__ == "__main__":
    stdstreams.open_std_streams()

import contextlib
import shutil
import fcntl
import os
import subprocess
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
COMMAND = "scripts/lib/debcache.py"
ME = "debcache"  # its lines' name
USAGE = f"""\
usage: {COMMAND} dir
       {COMMAND} fetch PACKAGE:ARCH...
       {COMMAND} busybox32
The cache of Debian's packages: EINK_CACHE if set, else
$XDG_CACHE_HOME/eink-clock (~/.cache/eink-clock). It holds one private apt
state (apt/, no root needed, the host's apt and dpkg untouched), the .deb
files fetched (debs/, one version of each package kept), musl for the
release builds (musl/) and the kernel tiers' kernels (kernels/). Removing
the folder clears it; the next run fetches again.
  dir        prints the cache's folder, made and marked as the cache's
             when missing
  fetch      fetches the packages not yet in debs/ with apt-get download
             and prints the path of each .deb
  busybox32  Debian's armhf busybox-static, extracted in the cache: prints
             the path of its busybox
"""


class Failure(Exception):
    pass


def cache_dir():
    """The cache's folder, absolute."""
    top = os.environ.get("EINK_CACHE")
    if not top:
        xdg = os.environ.get("XDG_CACHE_HOME") or \
            os.path.join(os.path.expanduser("~"), ".cache")
        top = os.path.join(xdg, "eink-clock")
    return Path(top).absolute()


MARKER = ".eink-clock-cache"


def claim(cache):
    """The cache's folder is ours: made here, or marked as made here, never
    a folder of the user's own that a mistyped EINK_CACHE named."""
    marker = cache / MARKER
    try:
        if cache.exists() and any(cache.iterdir()) and not marker.exists():
            raise Failure(f"{cache} is not empty and was not made by "
                          "eink-clock's scripts")
        cache.mkdir(parents=True, exist_ok=True)
        marker.touch()
    except OSError as e:
        raise Failure(f"cannot make the cache {cache}: {e.strerror}") from None


def targets():
    """The rows of scripts/lib/targets: (target, Debian arch, musl)."""
    rows = []
    for line in (REPO / "scripts" / "lib" / "targets").read_text().splitlines():
        words = line.split()
        if words and not words[0].startswith("#"):
            rows.append(tuple(words))
    return rows


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"],
                          capture_output=True, text=True,
                          check=False).stdout.strip() or "amd64"


def run(cmd, what, **kw):
    """Runs cmd; a failure raises with the end of its output."""
    p = subprocess.run(cmd, capture_output=True, text=True, check=False, **kw)
    if p.returncode != 0:
        out = (p.stdout + p.stderr).strip().splitlines()[-15:]
        raise Failure(f"{what} failed (exit {p.returncode}):\n  " +
                      "\n  ".join(out))
    return p.stdout


@contextlib.contextmanager
def locked(path):
    """An exclusive lock on path, against other runs and other threads
    (each call opens the file afresh, and flock locks differ per open)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a", encoding="utf-8") as fd:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)


class Apt:
    """apt-get and apt-cache over the cache's one private state, for every
    architecture of scripts/lib/targets: each user of the cache reads the
    same lists, which an update for fewer architectures would drop."""

    def __init__(self, cache=None, note=None):
        self.cache = cache or cache_dir()
        claim(self.cache)
        self.dir = self.cache / "apt"
        self.debs = self.cache / "debs"
        self.note = note or (lambda text: print(f"{ME}: {text}",
                                                file=sys.stderr, flush=True))
        arch = host_arch()
        opts = {
            "Dir::State::Lists": self.dir / "lists",
            "Dir::State::status": self.dir / "status",
            "Dir::Cache": self.dir / "cache",
            "Acquire::Languages": "none",
            "APT::Architecture": arch,
        }
        self.opts = [f"-o{k}={v}" for k, v in opts.items()]
        for a in sorted({arch, *(row[1] for row in targets())}):
            self.opts.append(f"-oAPT::Architectures::={a}")
        # The locks of a private state need no root; ours guard it.
        self.opts.append("-oDebug::NoLocking=1")
        self.updated = False
        self.lock = threading.Lock()

    def apt_get(self, args, what, **kw):
        """apt-get over the state; its line of what it fetched, said."""
        out = run(["apt-get", *self.opts, "-q", *args], what, **kw)
        for line in out.splitlines():
            if line.startswith("Fetched "):
                self.note(f"apt-get {args[0]}: {line}")
        return out

    def has_lists(self):
        return any((self.dir / "lists").glob("*Packages*"))

    def update(self, again=True):
        """Reads the package lists, once a run; not again, when another
        run has read them while this one waited."""
        with self.lock, locked(self.dir / ".lock"):
            if self.updated or (not again and self.has_lists()):
                return
            for sub in ("lists/partial", "cache/archives/partial"):
                (self.dir / sub).mkdir(parents=True, exist_ok=True)
            (self.dir / "status").touch()
            self.note("reading Debian's package lists")
            out = self.apt_get(["update"], "apt-get update")
            # It succeeds with a warning when Debian cannot be reached.
            if not self.has_lists():
                raise Failure("apt-get update got no package lists: " +
                              (out.strip().splitlines() or [""])[-1])
            self.updated = True

    def ensure_lists(self):
        if not self.has_lists():
            self.update(again=False)

    def depends(self, pkg):
        self.ensure_lists()
        out = run(["apt-cache", *self.opts, "depends", pkg],
                  f"apt-cache depends {pkg}")
        return [line.split(":", 1)[1].strip() for line in out.splitlines()
                if line.strip().startswith("Depends:")]

    def candidate(self, pkg):
        self.ensure_lists()
        out = run(["apt-cache", *self.opts, "policy", pkg],
                  f"apt-cache policy {pkg}")
        for line in out.splitlines():
            if line.strip().startswith("Candidate:"):
                version = line.split(":", 1)[1].strip()
                if version != "(none)":
                    return version
        raise Failure(f"Debian has no package {pkg}")

    def _uris(self, pkgs):
        """The file name and size of each package's .deb, from the lists."""
        out = run(["apt-get", *self.opts, "-q", "--print-uris", "download",
                   *pkgs], "apt-get download --print-uris")
        return dict(line.split()[1:3] for line in out.splitlines()
                    if line.startswith("'"))

    def fetch(self, pkgs, dest=None):
        """The .deb files of pkgs (name:arch or name:arch=version): kept
        in debs/, fetched only when not there yet, the other versions of
        each package removed. With dest, fetched there and not kept (for a
        large package of which little is used). Returns their paths."""
        self.ensure_lists()
        for attempt in (1, 2):
            try:
                return self._fetch(pkgs, dest)
            except Failure:
                if attempt == 1 and not self.updated:
                    self.update()  # the lists may name files gone since
                    continue
                raise
        raise AssertionError("unreachable")

    def _fetch(self, pkgs, dest):
        names = self._uris(pkgs)
        if dest is not None:
            self.apt_get(["download", *pkgs], "apt-get download", cwd=dest)
            return [dest / n for n in names]
        # apt names the files in an order of its own: each one's is the
        # one of its package.
        by_package = {n.split("_")[0]: n for n in names}
        wanted = {s: by_package.get(s.split("=")[0].split(":")[0])
                  for s in pkgs}
        if None in wanted.values() or len(names) != len(pkgs):
            raise Failure(f"apt-get names {names} for {pkgs}")
        self.debs.mkdir(parents=True, exist_ok=True)
        with locked(self.debs / ".lock"):
            # A file of another size is one cut short by hand.
            missing = [s for s, n in wanted.items()
                       if not (self.debs / n).exists() or
                       (self.debs / n).stat().st_size != int(names[n])]
            if missing:
                self.note("fetching " + " ".join(missing) + " from Debian")
                self.apt_get(["download", *missing], "apt-get download",
                             cwd=self.debs)
            for n in names:
                package, _, arch = n[:-len(".deb")].split("_")
                for old in self.debs.glob(f"{package}_*_{arch}.deb"):
                    if old.name != n:
                        old.unlink()
        return [self.debs / wanted[s] for s in pkgs]


def busybox32(apt):
    """Debian's armhf busybox, extracted once: the one in the cache, else
    the lists' version."""
    # Not one that a run cut short left half extracted.
    have = sorted(b for b in (apt.cache / "busybox32").glob("*/bin/busybox")
                  if not b.parent.parent.name.endswith(".tmp"))
    if have:
        return have[-1]
    deb, = apt.fetch(["busybox-static:armhf"])
    out = apt.cache / "busybox32" / deb.stem
    busybox = out / "bin" / "busybox"
    if busybox.exists():
        return busybox
    with locked(apt.cache / "busybox32" / ".lock"):
        if not busybox.exists():
            tmp = out.with_name(out.name + ".tmp")
            shutil.rmtree(tmp, ignore_errors=True)
            run(["dpkg-deb", "-x", str(deb), str(tmp)], f"dpkg-deb -x {deb}")
            for old in out.parent.iterdir():
                if old.is_dir() and old.name != tmp.name:
                    shutil.rmtree(old, ignore_errors=True)
            tmp.rename(out)
    return busybox


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        if not argv:
            print(f"{ME}: what? dir, fetch or busybox32 (see --help)",
                  file=sys.stderr)
            return 2
        print(USAGE, end="")
        return 0
    what, rest = argv[0], argv[1:]
    try:
        if what == "dir" and not rest:
            # Claimed here: a caller may make its own folders in it before
            # it fetches, which a later claim would take for a user's.
            cache = cache_dir()
            claim(cache)
            print(cache)
        elif what == "fetch" and rest:
            for deb in Apt().fetch(rest):
                print(deb)
        elif what == "busybox32" and not rest:
            print(busybox32(Apt()))
        else:
            print(f"{ME}: unknown command or arguments "
                  f"'{' '.join(argv)}' (see --help)", file=sys.stderr)
            return 2
    except Failure as e:
        print(f"{ME}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
