#!/usr/bin/env python3
"""scripts/emulate --target end to end: the release bundle booted on
Debian's kernel in qemu-system, 3 frames on 32-bit ARM in 2040 at 4 bits
a pixel (the default) and on aarch64 at the host's time at 8, and Ctrl-C;
the first frame must be the host emulator's for the second it shows, byte
for byte, the last the screen given back, and nothing of the run may be
left running. Run by scripts/test
(its emulate-target tier) or alone; --built packs the release tiers'
programs (build/release-TARGET) instead of building the bundles."""

import calendar
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
import common  # noqa: E402
from guarded_scratch import guarded_scratch  # noqa: E402
from common import REPO, Failure, Geometry, spawn  # noqa: E402
from reference import Emulator  # noqa: E402

common.ME = "emulate-test"
EMULATE = REPO / "scripts" / "emulate"
# A run boots, installs and starts in well under a minute warm; the first
# may build the bundle and fetch the kernel.
RUN_TIMEOUT = 900
POWER_ON = 0x5A
# The default screen, at the default 4 bits a pixel or at 8.
GEOMETRIES = {bpp: Geometry(600, 800, 600, bpp) for bpp in (4, 8)}
LINE = re.compile(r"^(\d+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+)$")
# Where the bundles' faces are taken out to.
bundles_faces = None
QEMU = {"arm-linux-gnueabi": "qemu-system-arm",
        "aarch64-linux-gnu": "qemu-system-aarch64"}


def say(text):
    print(f"emulate-test: {text}", flush=True)


class Case:
    """One run of scripts/emulate --target: its target, --at, --bpp (None:
    the default, 4) and how it ends (after --frames 3, or Ctrl-C once 2
    frames are listed)."""

    def __init__(self, name, target, at=None, interrupt=False, kill=False,
                 bpp=None):
        self.name, self.target, self.at = name, target, at
        self.bpp = bpp
        self.geometry = GEOMETRIES[bpp or 4]
        self.interrupt = interrupt
        self.kill = kill  # kill -9 once 2 frames are listed


CASES = [
    Case("armel-2040", "arm-linux-gnueabi", at="2040-06-01 12:00:00"),
    # Before a run that must remove the scratch folder it leaves.
    Case("aarch64-kill-9", "aarch64-linux-gnu", kill=True),
    Case("aarch64-8-bit", "aarch64-linux-gnu", bpp=8),
    Case("aarch64-ctrl-c", "aarch64-linux-gnu", interrupt=True),
]
# How far past --at the first frame may come: start's second, a busy host.
AT_SLACK = 30
# How long a guest may outlive a run killed with SIGKILL.
KILLED_WAIT = 10


def marked(mark):
    """The processes that carry mark in their environment."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            env = Path(f"/proc/{pid}/environ").read_bytes()
        except OSError:
            continue
        if f"EINK_EMULATE_TEST={mark}".encode() in env.split(b"\0"):
            found.append(pid)
    return found


def guest_scratch(p):
    """The guest's scratch folder (build/emulate/guest-*) that the run p,
    not yet waited for, holds locked, read from its open files; None when
    none is seen."""
    work = REPO / "build" / "emulate"
    found = None
    try:
        fds = os.listdir(f"/proc/{p.pid}/fd")
    except OSError:
        return None
    for fd in fds:
        try:
            held = Path(os.readlink(f"/proc/{p.pid}/fd/{fd}"))
        except OSError:
            continue
        if held.name == ".lock" and held.parent.parent == work and \
                held.parent.name.startswith("guest-"):
            found = held.parent
    # Still the run's number when it was read: not yet reaped.
    return found if p.returncode is None else None


def another_run():
    """The guest's scratch folder of a run of the user's own at the same
    time, locked as kernels/emulate.py locks its own while it runs: no
    fault of this test's, and not to be touched. The folder and its lock."""
    work = REPO / "build" / "emulate"
    work.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="guest-", dir=work))
    lock = os.open(folder / ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                   0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    return folder, lock


def run_case(case, scratch, bundles, emu, gone):
    """The faults of one case, as lines. gone: the guest's scratch
    folders of the runs before, which must be gone after this run, to
    which this one's is added."""
    out = scratch / case.name
    mark = uuid.uuid4().hex
    cmd = [str(EMULATE), "--target", case.target, "--raw", "--out",
           str(out)]
    if bundles:
        cmd += ["--bundle", str(bundles / f"eink-clock-{case.target}.tar.gz")]
    if case.at:
        cmd += ["--at", case.at]
    if case.bpp:
        cmd += ["--bpp", str(case.bpp)]
    if not (case.interrupt or case.kill):
        cmd += ["--frames", "3"]
    say(f"{case.name}: {' '.join(cmd[1:])}")
    p = spawn(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, text=True,
              env=dict(os.environ, EINK_EMULATE_TEST=mark))
    lines, faults, err = [], [], []
    held = []  # the run's own scratch, seen once it runs

    def read_lines():
        for line in p.stdout:
            if not lines:
                held.append(guest_scratch(p))
            lines.append(line.rstrip("\n"))
            say(f"{case.name}: {lines[-1]}")
            if case.interrupt and len(lines) == 2:
                # Ctrl-C, as a terminal sends it.
                p.send_signal(signal.SIGINT)
            if case.kill and len(lines) == 2:
                p.send_signal(signal.SIGKILL)

    readers = [threading.Thread(target=read_lines, daemon=True),
               threading.Thread(target=lambda: err.append(p.stderr.read()),
                                daemon=True)]
    for r in readers:
        r.start()
    try:
        status = p.wait(RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        faults.append(f"still running after {RUN_TIMEOUT} s; ended")
        status = None
    finally:
        p.end(signal.SIGTERM)
        p._ended(common.GRACE)  # pylint: disable=protected-access
        p.end()
        p.wait()
        for r in readers:
            r.join(10)
        p.stdout.close()
        p.stderr.close()
    err = "".join(err)
    if case.kill:
        # Only the guest's parent-death signal can end it now.
        if status != -signal.SIGKILL:
            faults.append(f"exit status {status} after SIGKILL")
        ends = time.monotonic() + KILLED_WAIT
        while marked(mark) and time.monotonic() < ends:
            time.sleep(0.1)
    elif status != 0:
        faults.append(f"exit status {status}; it said:\n{err}")
    left = marked(mark)
    if left:
        faults.append(f"processes left running: {left}")
        for pid in left:
            try:
                fd = os.pidfd_open(int(pid))
                if mark.encode() in Path(f"/proc/{pid}/environ").read_bytes():
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                os.close(fd)
            except OSError:
                pass
    if held and held[0] is not None:
        gone.append(held[0])
    elif lines:
        faults.append("the guest's scratch folder was not seen while it ran")
    if case.kill:
        # Removed by the next run.
        return faults
    scratch_left = [str(d) for d in gone if d.exists()]
    if scratch_left:
        faults.append(f"the guest's scratch left: {scratch_left}")
    return faults + check_frames(case, out, lines, emu, bundles)


def just_after(at, shown):
    """True when the time shown (both "YYYY-MM-DD HH:MM:SS", UTC) comes at
    or after at, by AT_SLACK seconds at most: the guest's clock set to at
    just before start, and start's second."""
    def seconds(text):
        return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))
    return 0 <= seconds(shown) - seconds(at) <= AT_SLACK


def check_frames(case, out, lines, emu, bundles):
    """The frame lines and files: 3 of the clock (2 before Ctrl-C, maybe
    one more), then the screen given back."""
    faults = []
    parsed = [LINE.match(line) for line in lines]
    if not all(parsed) or len(parsed) < 3:
        return [f"frame lines {lines}, not 'N TIME FILE' for each frame and "
                "the screen given back"]
    if not case.interrupt and len(parsed) != 4:
        faults.append(f"{len(parsed)} frame lines, not 3 and the screen "
                      "given back")
    shown_out = out.relative_to(Path.cwd()) if out.is_relative_to(
        Path.cwd()) else out
    for i, m in enumerate(parsed, 1):
        want = f"{shown_out}/frame-{i:05d}.png"
        if int(m.group(1)) != i or m.group(3) != want:
            faults.append(f"line {i} is {lines[i - 1]!r}, not frame {i} "
                          f"at {want}")
        if not (out / f"frame-{i:05d}.png").exists():
            faults.append(f"no frame-{i:05d}.png")
    log = (out / "frames.log").read_text().splitlines()
    if [line.split()[:3] for line in log] != \
            [m.group(0).split()[:3] for m in parsed]:
        faults.append(f"frames.log {log} differs from the lines {lines}")
    latest = out / "latest.png"
    last = out / f"frame-{len(parsed):05d}.png"
    if not latest.exists() or latest.read_bytes() != last.read_bytes():
        faults.append("latest.png is not the last frame")
    events = (out / "events.log").read_text()
    for argv in ('["eips","-c"]', '["eips","-g","/mnt/us/clockFrame2.png"]',
                 '["eips",""]'):
        if f'"argv":{argv}' not in events:
            faults.append(f"events.log has no eips call {argv}")
    shown = parsed[0].group(2)
    if case.at and not just_after(case.at, shown):
        faults.append(f"the first frame shows {shown}, not a second just "
                      f"after {case.at}")
    first = (out / "frame-00001.raw").read_bytes()
    face = bundle_face(case, bundles)
    want = emu.frame_at(face, shown, geometry=case.geometry)
    if first != want:
        diffs = sum(a != b for a, b in zip(first, want))
        faults.append(f"the first frame ({shown}) differs from the host "
                      f"emulator's in {diffs} bytes ({len(first)} against "
                      f"{len(want)})")
    back = (out / f"frame-{len(parsed):05d}.raw").read_bytes()
    if len(back) != case.geometry.frame_bytes or set(back) != {POWER_ON}:
        faults.append("the last frame is not the screen given back (the "
                      f"power-on bytes {POWER_ON:#04x})")
    return faults


def refused_bundle(scratch, bundles):
    """A bundle for 32-bit ARM given as aarch64's, and one that is not
    there: refused in one line, before anything is built or any guest
    boots."""
    tarball = (bundles or REPO / "build" / "emulate" / "bundles") / \
        "eink-clock-arm-linux-gnueabi.tar.gz"
    missing = scratch / "no-such-bundle.tar.gz"
    cases = [
        (["--bundle", str(tarball), "--target", "aarch64-linux-gnu"],
         f"emulate: --bundle {tarball} is for arm, not aarch64-linux-gnu"),
        (["--bundle", str(missing)],
         f"emulate: --bundle {missing}: no such file"),
    ]
    faults = []
    for args, want in cases:
        p = spawn([str(EMULATE), *args, "--frames", "1", "--out",
                   str(scratch / "refused")],
                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                  stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            faults.append(f"{' '.join(args)}: still ran after "
                          f"{RUN_TIMEOUT} s")
            continue
        finally:
            p.end()
            p.wait()
        # The missing one before the host's emulator is built.
        if p.returncode != 1 or out or want not in err.splitlines() or \
                "booting" in err or (
                    "no such file" in want and err != want + "\n"):
            faults.append(f"{' '.join(args)}: status {p.returncode}, said "
                          f"{out!r} and {err!r}, not {want!r} alone")
    return faults


def bundle_face(case, bundles):
    """The bundle's own face for the screen, which start puts in place."""
    tarball = (bundles or REPO / "build" / "emulate" / "bundles") / \
        f"eink-clock-{case.target}.tar.gz"
    face = bundles_faces / f"{case.target}-{case.geometry.name}.png"
    if not face.exists():
        face.parent.mkdir(exist_ok=True)
        face.write_bytes(subprocess.run(
            ["tar", "-xOzf", str(tarball),
             f"mnt/us/eink-clock/faces/{case.geometry.name}.png"],
            capture_output=True, check=True).stdout)
    return face


def main():
    if sys.argv[1:] in (["-h"], ["--help"]):
        print(f"usage: kernels/tests/emulate_test.py [--built]\n{__doc__}",
              end="")
        return 0
    if sys.argv[1:] not in ([], ["--built"]):
        print(f"emulate-test: unknown arguments {' '.join(sys.argv[1:])} "
              "(see --help)", file=sys.stderr)
        return 2
    built = "--built" in sys.argv[1:]
    missing = [q for q in QEMU.values() if not shutil.which(q)]
    if missing:
        print(f"emulate-test: SKIPPED: {' '.join(missing)} not installed",
              flush=True)
        return 1 if os.environ.get("CI") == "true" else 77
    # Removed on a KILL too, once this program has ended.
    scratch, _held = guarded_scratch("emulate-test-", REPO / "build")
    scratch = Path(scratch)
    say(f"its scratch folder: {scratch}")

    others = []  # another run's scratch folder, once made

    def interrupted(signum, _frame):
        common.end_children()
        for folder in others:
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
        os._exit(128 + signum)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    failed = 0
    try:
        bundles = None
        if built:
            bundles = scratch / "bundles"
            common.run([str(REPO / "scripts" / "release"), "--built",
                        "--out", str(bundles), *sorted(QEMU)],
                       "scripts/release --built", cwd=REPO)
        global bundles_faces
        bundles_faces = scratch / "faces"
        emu = Emulator(REPO / "build" / "default", scratch)
        gone = []
        other, other_lock = another_run()
        others.append(other)
        for case in CASES:
            t0 = time.monotonic()
            faults = run_case(case, scratch, bundles, emu, gone)
            for fault in faults:
                say(f"{case.name}: FAILED: {fault}")
            if not faults:
                say(f"{case.name}: passed in {time.monotonic() - t0:.0f} s")
            failed += bool(faults)
        if (other / ".lock").exists():
            say("another-run: passed")
        else:
            say(f"another-run: FAILED: its scratch folder {other} was "
                "removed")
            failed += 1
        faults = refused_bundle(scratch, bundles)
        for fault in faults:
            say(f"refused-bundle: FAILED: {fault}")
        if not faults:
            say("refused-bundle: passed")
        failed += bool(faults)
    except Failure as e:
        say(f"FAILED: {e}")
        failed += 1
    finally:
        if others:
            shutil.rmtree(other, ignore_errors=True)
            os.close(other_lock)
        shutil.rmtree(scratch, ignore_errors=True)
    say(f"{len(CASES) + 2 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
