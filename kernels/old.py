#!/usr/bin/env python3
"""The old-kernel tier: the release's 32-bit ARM eink-clock and eink-fbsize
as the old kernels of kernels/old-kernels.tsv would run them, simulated by
eink-launcher (kernels/launcher.cpp) on Debian's armmp kernel in
qemu-system-arm, with frames compared byte for byte with the host
emulator's; and glibc's eink-clock at 2.6.26 as a control that must be
caught. Run through scripts/test-old-kernels; see USAGE."""

import sys
from pathlib import Path

# First of all, before anything opens a file (stdstreams says why).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts/lib"))
import stdstreams  # noqa: E402  pylint: disable=wrong-import-position

if __name__ == "__main__":
    stdstreams.open_std_streams()

import collections
import concurrent.futures
import re
import shutil
import threading
import time

import common
import debian
import model
import tier
from common import FACE, GEOMETRIES, REPO, Failure, note, run, say
from debian import Apt
from frames import epoch, first_difference, utc, walk
from reference import Emulator, eips_calls
from tier import KERNELS, face_of, own_cache, prepare_guest
from tier import release_trees

ME = common.ME = "test-old-kernels"
COMMAND = f"scripts/{ME}"
try:
    MODEL = model.load()
except model.ModelError as e:
    sys.exit(f"{ME}: {e}")
USAGE = f"""\
usage: {COMMAND} [--refresh] [--cache DIR] [--build DIR] [--built]
                     [TARGET...]
Runs the release's eink-clock, eink-fbsize and eink-keeper of the 32-bit
ARM targets (arm-linux-gnueabi, arm-linux-gnueabihf; default: both) as the
old kernels that e-ink devices still ship would, Linux
{MODEL.versions()}: one after the other in one guest per
target on Debian's armmp kernel in qemu-system-arm -M virt (TCG), with the
framebuffer and the stand-in eips of scripts/test-kernels. A launcher of
this project's own (kernels/launcher.cpp) simulates each kernel on the real
one as kernels/old-kernels.tsv describes them: syscall numbers past its
table answer ENOSYS, the flags and clock ids it did not know answer its
error (O_CLOEXEC before 2.6.23 is ignored, as it was), and the program
starts without a vDSO; every refused call is logged, and the tier prints
them per target and kernel. Each frame must equal the emulator's for the
same second, eink-fbsize must print the screen's size, the keeper must
start the clock, stop it and give the screen back, and a probe
(kernels/probe.cpp) must see each kernel's answers.
The control: glibc's eink-clock, built from the device preset in
build/old-kernels (with --built, the device build build/TARGET's), runs at
2.6.26, where glibc's time() draws a wrong time. The tier
fails if it does not catch that.
Kernel packages are shared with scripts/test-kernels in the download
cache (--cache DIR, default: scripts/lib/debcache.py dir; --refresh asks
Debian for its newest kernels again); each run leaves the guests' files,
with a PNG beside each frame, in build/old-kernels/run/TARGET/. --build DIR
names the host build with the emulator (default build/default, built
first). --built takes the release programs and the controls as
build/release-TARGET and build/TARGET hold them (built by scripts/test),
not built again. Exits 1 when anything fails.
"""

TARGETS = ["arm-linux-gnueabi", "arm-linux-gnueabihf"]
# glibc's time() reads CLOCK_REALTIME_COARSE, which 2.6.26 refuses.
CONTROL_KERNEL = "2.6.26"
# Before 2038: those kernels had only a 32-bit time. A fixed time makes the
# runs repeat and lets every run share the emulator's frames.
CLOCK_AT = "2030-06-01 10:08:37"
FRAMES = 4
# One run of the clock takes a few seconds; the guest's watchdog is the
# last resort should a run outlive its own timeout.
RUN_TIMEOUT = 40
WATCHDOG = 360
# The limit for the whole guest, which runs the clock seven times.
BOOT_TIMEOUT = WATCHDOG + 60
# eink-launcher's own address: far above the programs it loads, which are
# linked at the usual 0x10000, and below the stack and mappings.
LAUNCHER_AT = 0x60000000
KERNEL = KERNELS["armmp"]
# What eink-guest fb fills a fresh screen with, as the emulator's is.
POWER_ON = b"\x5a"
# The smallest screen the bundle has a face for.
SCREEN = GEOMETRIES[0]

# A line of a launcher's log: the caller, the call, its arguments, the
# answer and why.
LOGGED = re.compile(r"^\d+ (\w+)\(([^)]*)\) = (-1 E[A-Z0-9]+|\d+) \((.*)\)$")


# The checkout's own folder of the tier: its builds and its runs.
WORK = REPO / "build" / "old-kernels"


def build_own(work):
    """eink-launcher and eink-probe for the armmp guest, static and
    non-PIE, rebuilt when their source changes."""
    out = work / "old-guest"
    out.mkdir(exist_ok=True)
    header = out / "old-kernels.h"
    header.write_text(model.header(MODEL))
    debian.build_program(KERNEL.cross, REPO / "kernels" / "launcher.cpp",
                         out / "eink-launcher",
                         ["-no-pie", f"-Wl,-Ttext-segment={LAUNCHER_AT:#x}",
                          "-I", str(out)], [header])
    debian.build_program(KERNEL.cross, REPO / "kernels" / "probe.cpp",
                         out / "eink-probe", ["-no-pie", "-I", str(out)],
                         [header])
    return out


def build_control(target, work, built):
    """glibc's static eink-clock for target, from its device preset, in a
    build folder of this tier's own; when built, the device build's."""
    if built:
        out = REPO / "build" / target
    else:
        out = work / f"control-{target}"
        note(f"building the glibc control eink-clock for {target}")
        # Afresh: a folder copied from another checkout keeps its old
        # paths.
        run(["cmake", "--fresh", "--preset", target, "-B", str(out),
             "-DEINK_TESTS=OFF"],
            f"configuring the {target} control", cwd=REPO)
        run(["cmake", "--build", str(out), "--target", "eink-clock"],
            f"building the {target} control")
    program = out / "eink-clock"
    if not program.exists():
        raise Failure(f"{program}: missing (--built takes the device "
                      f"build's: cmake --build --preset {target})")
    kind = run(["file", "-b", str(program)], "file")
    # glibc's programs carry the oldest kernel they take; musl's do not.
    if "statically linked" not in kind or "for GNU/Linux" not in kind:
        raise Failure(f"{program}: the control must be a static glibc "
                      f"program, and this is not: {kind.strip()}")
    return program


def initramfs(prepared, own, tree, control, face_pgm, at):
    """The guest: eink-launcher and eink-probe, the bundle's tree in place
    with its face for the screen put there, and the control beside it."""
    ram = tier.Initramfs(prepared, "init-old")
    for name in ("eink-launcher", "eink-probe"):
        ram.f(f"bin/{name}", (own / name).read_bytes(), 0o755)
    ram.tree(tree)
    ram.f("mnt/us/control/eink-clock", control.read_bytes(), 0o755)
    face = face_of(tree, SCREEN).read_bytes()
    ram.f(FACE.lstrip("/"), face)
    ram.rendering("bundled", face, SCREEN.name, face_pgm)
    return ram.archive({
        "XRES": SCREEN.xres, "YRES": SCREEN.yres,
        "XRES_VIRTUAL": SCREEN.xres_virtual, "BPP": SCREEN.bpp,
        "CLOCK_AT": at, "FRAMES": FRAMES, "TIMEOUT": RUN_TIMEOUT,
        "WATCHDOG": WATCHDOG,
        "KERNELS": " ".join(k.version for k in MODEL.kernels),
        "PROBE_KERNELS": " ".join(k.version for k in MODEL.all_kernels
                                  if k.probe_only),
        "CONTROL_KERNEL": CONTROL_KERNEL,
    })


def tags():
    return ["native"] + [k.version for k in MODEL.all_kernels] + \
        [f"control-{CONTROL_KERNEL}"]


def split_runs(files, work):
    """Each run's files, by the run's name in front of theirs, moved from
    work into work/RUN/."""
    runs = {t: {} for t in tags()}
    for name, data in files.items():
        for t in runs:
            if name.startswith(t + "-"):
                rest = name[len(t) + 1:]
                runs[t][rest] = data
                (work / t).mkdir(exist_ok=True)
                (work / name).rename(work / t / rest)
                break
    return runs


def key_values(text):
    out = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            out[key] = value
    return out


def logged_calls(text):
    """What a launcher's log says it did to the program's calls: for each,
    (label, what) where label is "nr.N" for a call past the table, else
    "flag.NAME.CALL", and what the errno's name or "ignored"."""
    calls = []
    for line in text.splitlines():
        m = LOGGED.match(line)
        if not m:
            continue
        name, answer, why = m.group(1), m.group(3), m.group(4)
        number = re.match(r"number (0x[0-9a-f]+|\d+), past", why)
        flag = re.match(r"(\w+) (is new in|ignored before) ", why)
        if number:
            label = f"nr.{int(number.group(1), 0)}"
        elif flag:
            label = f"flag.{flag.group(1)}.{name}"
        else:
            continue
        what = "ignored" if answer[0] != "-" else answer.split()[1]
        calls.append((label, name, what))
    return calls


def refused_summary(text):
    counts = collections.Counter(
        (f"{name}({label.split('.')[1]})" if label.startswith("flag.")
         else name, what) for label, name, what in logged_calls(text))
    if not counts:
        return "nothing"
    return ", ".join(f"{name} {what} x{n}" for (name, what), n in
                     sorted(counts.items()))


def probe_expected(native, kernel):
    """What the probe must see under the launcher at kernel (a
    model.Kernel), from what it saw on the real one; and the refusals the
    log must show, by (label, what)."""
    flags = {f"flag.{f.name}.{c}": f for f in MODEL.flags for c in f.calls}
    want, logged = {}, collections.Counter()
    for key, value in native.items():
        where, _, base = key.partition(".") if key.startswith(
            ("child.", "exec.")) else ("", "", key)
        if where == "exec":
            want[key] = value  # its own program now: the real kernel's
            continue
        if base == "vdso":
            value = "no"
        elif base.startswith("nr.") and int(base[3:]) > kernel.last_nr:
            value = "ENOSYS"
            logged[(base, value)] += 1
        elif base in flags and not flags[base].known_at(kernel):
            flag = flags[base]
            value = "kept" if flag.before == "ignored" else flag.before
            logged[(base, flag.before)] += 1
        elif base == "arm.get_tls":
            value = "ENOSYS"
            logged[(f"nr.{0xf0006}", value)] += 1
        want[key] = value
    return want, logged


def check_native(native):
    """The probe on the real kernel tried every flag of the model, and
    the real kernel knew each: else the runs under the launcher show
    nothing of it."""
    faults = []
    for f in MODEL.flags:
        keys = [f"flag.{f.name}.{c}" for c in f.calls
                if f"flag.{f.name}.{c}" in native]
        if not keys:
            faults.append(f"the probe does not try {f.name} in any of "
                          f"{', '.join(f.calls)}")
        for key in keys:
            if f.before == "ignored" and native[key] != "cloexec":
                faults.append(f"on the real kernel {key}={native[key]}, "
                              "not cloexec")
    return faults


def check_probe(kernel, native, run_files):
    version = kernel.version
    faults = []
    status = run_files.get("probe-status", b"").decode().strip()
    got = key_values(run_files.get("probe", b"").decode())
    if status != "0":
        return [f"the probe ended with status {status or '?'}: "
                f"{run_files.get('probe', b'').decode().strip()[-300:]}"]
    want, refused = probe_expected(native, kernel)
    for key in sorted(set(want) | set(got)):
        if got.get(key) != want.get(key):
            faults.append(f"the probe saw {key}={got.get(key, '(nothing)')}"
                          f", where Linux {version} gives "
                          f"{want.get(key, '(nothing)')}")
    logged = collections.Counter(
        (label, what) for label, _name, what in logged_calls(
            run_files.get("probe-denied.log", b"").decode()))
    for call, n in sorted(refused.items()):
        if logged[call] < n:
            faults.append(f"the launcher answered {call[0]} ({call[1]}) "
                          f"{n} times but logged it {logged[call]} times")
    return faults


def clock_status(run_files, what):
    """None when the clock ran until the stand-in eips stopped it after its
    frames; else what happened."""
    words = run_files.get("status", b"").decode().split()
    if words == ["137", str(FRAMES)]:
        return None
    said = run_files.get("clock.log", b"").decode().strip()
    status, frames = (words + ["?", "?"])[:2]
    note = ("still ran after its timeout" if status == "124" else
            f"ended with status {status}")
    return (f"{what} {note} after {frames} of {FRAMES} frames" +
            (f"; it said: {said[-300:]}" if said else ""))


def check_clock(name, run_files, emu, face, calls, work):
    """The clock's run at one kernel: through to its last frame, with the
    emulator's eips calls, and each frame the emulator's for the second
    the guest's kernel gave eips (the set time only makes runs repeat)."""
    note = clock_status(run_files, "eink-clock")
    faults = [note] if note else []
    events = eips_calls(run_files.get("events.log", b"").decode())
    argv = [c["argv"] for c in events]
    if not faults and argv != calls:
        faults.append(f"the clock's eips calls {argv} differ from the "
                      f"emulator's {calls}")
    shown = []
    for frame in walk(events, run_files, emu, face, SCREEN, work):
        if frame.fault():
            faults.append(frame.fault())
        if frame.sec is not None:
            shown.append(utc(frame.sec))
    if not faults:
        say(f"{name}: {len(shown)} frames of {SCREEN.frame_bytes} bytes "
            f"the same as the emulator's ({shown[0]} to {shown[-1][11:]} "
            "UTC), and the same eips calls")
    return faults


def check_keeper(name, kernel, run_files, emu, face, work):
    """The bundle's eink-keeper at one kernel, each call under the
    launcher: start says the clock started, the clock draws its first
    frame (the emulator's for its second), status finds it running, stop
    ends it and status then finds none, no clock is left and the screen
    is as it was before start."""
    def get(key):
        return run_files.get(f"keeper-{key}", b"").decode().strip()

    faults = []
    for call, status in (("start", "0"), ("status", "0"), ("stop", "0"),
                         ("status-after", "3")):
        got = get(f"{call}-status")
        if got != status:
            said = (get(f"{call}.err") or get(f"{call}.out"))[-300:]
            faults.append(f"eink-keeper {call.replace('-after', '')} "
                          f"ended with status {got or '?'}, not {status}"
                          + (f": {said}" if said else ""))
    if "eink-clock started (pid " not in get("start.out"):
        faults.append("eink-keeper start did not say the clock started: "
                      f"{get('start.out')!r}")
    clocks = next((line.split()[1:] for line in get("state").splitlines()
                   if line.startswith("clocks")), None)
    if clocks is None or clocks:
        faults.append(f"after eink-keeper stop, clocks still run: "
                      f"{clocks if clocks is not None else '(no state)'}")
    step = f"{kernel.version}-keeper"
    calls = [c for c in eips_calls(get("events.log"))
             if c.get("step") == step]
    shown = walk(calls, run_files, emu, face, SCREEN, work, "keeper")
    if get("frames-status") != "0" or not shown:
        faults.append("the keeper's clock drew no frame: "
                      f"{get('frames.err') or 'no frame logged'}")
    for frame in shown:
        if frame.fault():
            faults.append(f"the keeper's clock: {frame.fault()}")
    after = run_files.get("keeper-after.frame-00001.raw")
    before = POWER_ON * SCREEN.frame_bytes
    if after is None:
        faults.append("no copy of the screen after eink-keeper stop")
    elif after != before:
        diff = first_difference(after, before, SCREEN.line_bytes)
        faults.append("eink-keeper stop did not give the screen back: "
                      f"{diff.replace('emulator', 'before start')}")
    refused = "; ".join(
        f"{call}: {refused_summary(get(f'{call}-denied.log'))}"
        for call in ("start", "status", "stop"))
    if not faults:
        say(f"{name}: eink-keeper started the clock, which drew "
            f"{utc(shown[0].sec)} as the emulator does, and stopped it; "
            f"refused: {refused}")
    return [f"keeper: {f}" for f in faults]


def check_kernel(target, kernel, native, run_files, emu, face, calls, work):
    version = kernel.version
    name = f"{target} {version}"
    faults = [f"probe: {f}" for f in check_probe(kernel, native, run_files)]
    fb_status = run_files.get("fbsize-status", b"").decode().strip()
    fbsize = run_files.get("fbsize", b"").decode().strip()
    if fb_status != "0":
        faults.append(f"eink-fbsize ended with status {fb_status}: "
                      f"{run_files.get('fbsize.err', b'').decode().strip()}")
    elif fbsize != SCREEN.name:
        faults.append(f"eink-fbsize said {fbsize!r}, not {SCREEN.name}")
    faults += check_clock(name, run_files, emu, face, calls, work)
    faults += check_keeper(name, kernel, run_files, emu, face, work)
    say(f"{name}: refused: eink-clock: "
        f"{refused_summary(run_files.get('denied.log', b'').decode())}; "
        "eink-fbsize: "
        f"{refused_summary(run_files.get('fbsize-denied.log', b'').decode())}")
    return name, faults


def check_control(target, run_files, emu, face, calls, work):
    """The control must run through and be caught: some frame differs from
    the emulator's for its second."""
    name = f"{target} control"
    what = f"the control (glibc's eink-clock at {CONTROL_KERNEL})"
    note = clock_status(run_files, what)
    if note:
        return name, [note]
    events = eips_calls(run_files.get("events.log", b"").decode())
    if [c["argv"] for c in events] != calls:
        return name, [f"{what}: its eips calls "
                      f"{[c['argv'] for c in events]} differ from the "
                      f"emulator's {calls}"]
    pinned = [f for f in walk(events, run_files, emu, face, SCREEN, work)
              if f.sec is not None]
    differ = [f for f in pinned if f.diff is not None]
    refused = refused_summary(run_files.get("denied.log", b"").decode())
    if not pinned:
        return name, [f"{what}: no frame could be pinned to a second"]
    if not differ:
        return name, [f"{what} drew the emulator's frames for all "
                      f"{len(pinned)} seconds: this tier would not catch a "
                      f"clock that draws the wrong time (refused: "
                      f"{refused})"]
    say(f"{name}: caught as it must be: {len(differ)} of {len(pinned)} "
        f"frames differ from the emulator's, the first "
        f"{differ[0].differs()}; refused: {refused}")
    return name, []


def run_names(target):
    """The results a target's guest must give, one per run."""
    return [f"{target} {k.version}" for k in MODEL.all_kernels] + \
        [f"{target} control"]


def check_target(target, files, emu, face, work):
    """Every run of a target's guest from the files it wrote out (moved
    into work/RUN/): (name, faults) for each of run_names(target)."""
    runs = split_runs(files, work)
    note = files.get("finish", b"").decode().strip()
    native = key_values(runs["native"].get("probe", b"").decode())
    if note != "runs done" or not native:
        fault = (f"the guest finished with: {note}; see "
                 f"{work / 'console.log'}")
        return [(name, [fault]) for name in run_names(target)]
    calls = emu.calls(face, FRAMES, SCREEN)
    results = []
    native_faults = [f"probe: {f}" for f in check_native(native)]
    for kernel in MODEL.all_kernels:
        (work / kernel.version).mkdir(exist_ok=True)
        run_files = runs[kernel.version]
        if kernel.probe_only:
            faults = [f"probe: {f}" for f in
                      check_probe(kernel, native, run_files)]
            results.append((f"{target} {kernel.version}",
                            native_faults + faults))
            continue
        name, faults = check_kernel(target, kernel, native, run_files, emu,
                                    face, calls, work / kernel.version)
        results.append((name, native_faults + faults))
    control = work / f"control-{CONTROL_KERNEL}"
    control.mkdir(exist_ok=True)
    results.append(check_control(target, runs[f"control-{CONTROL_KERNEL}"],
                                 emu, face, calls, control))
    return results


def tally(targets, results):
    """Prints each fault and the count; 1 when anything failed, or a run
    of a target gave no result at all."""
    missing = [n for t in targets for n in run_names(t)
               if not any(n == name or t == name for name, _ in results)]
    failed = 0
    for name, faults in sorted(results):
        for fault in faults:
            say(f"{name}: FAILED: {fault}")
        failed += bool(faults)
    for name in missing:
        say(f"{name}: FAILED: no result")
    failed += len(missing)
    passed = sum(1 for _name, faults in results if not faults)
    note(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    args = tier.arguments(COMMAND, USAGE, TARGETS)
    targets = args.targets
    tier.stop_on_signals(COMMAND)
    t0 = time.monotonic()
    cache = Path(args.cache).resolve()
    build = Path(args.build or REPO / "build" / "default").resolve()
    run_dir = WORK / "run"
    try:
        tier.prerequisites(build, args.build is None)
        own_cache(cache, WORK)
        shutil.rmtree(run_dir, ignore_errors=True)
        run_dir.mkdir(parents=True)
        apt = Apt(cache, note)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            trees = pool.submit(release_trees, targets, WORK, build,
                                run_dir, args.built)
            prepared = pool.submit(prepare_guest, KERNEL, cache, apt,
                                   args.refresh, WORK)
            own = pool.submit(build_own, WORK)
            controls = {t: pool.submit(build_control, t, WORK, args.built)
                        for t in targets}
            trees, prepared, own = (trees.result(), prepared.result(),
                                    own.result())
            controls = {t: c.result() for t, c in controls.items()}
        emu = Emulator(build, run_dir)
    except Failure as e:
        sys.exit(f"{ME}: {e}")
    note(f"ready after {time.monotonic() - t0:.1f}s")
    at = str(epoch(CLOCK_AT))
    processors = threading.Semaphore(tier.GUESTS_AT_ONCE)

    def one(target):
        work = run_dir / target
        face = face_of(trees[target], SCREEN)
        initrd = initramfs(prepared, own, trees[target], controls[target],
                           emu.face_pgm(face, SCREEN), at)
        with processors:
            files = tier.boot(target, KERNEL, prepared, work, initrd, t0,
                              BOOT_TIMEOUT)
        return check_target(target, files, emu, face, work)

    results = []
    with concurrent.futures.ThreadPoolExecutor(len(targets) + 1) as pool:
        # The emulator's record of the calls, while the guests boot.
        pool.submit(emu.calls, face_of(trees[targets[0]], SCREEN), FRAMES,
                    SCREEN)
        futures = {pool.submit(one, t): t for t in targets}
        for fut in concurrent.futures.as_completed(futures):
            try:
                results += fut.result()
            except Failure as e:
                results.append((futures[fut], [str(e)]))
    note(f"done in {time.monotonic() - t0:.0f}s; each run's files are "
         f"in {run_dir}/TARGET/")
    return tally(targets, results)


if __name__ == "__main__":
    sys.exit(main())
