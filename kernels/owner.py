"""The bundle as its owner runs it, in the guest: the release tarball
extracted at / with the guest's busybox tar, then start and stop in turn on
each screen of GEOMETRIES. kernels/init runs the steps of a plan written
here; what came of each, and the frames the clock drew, are checked here."""

import hashlib
import io
import tarfile

from common import FACE, GEOMETRIES

# Frames the clock draws for the host after each start that must draw.
FRAMES = 2
STARTED = "eink-clock started (pid "
# What start says first of the zone the clock shows: the guests have no TZ
# and no /etc/localtime.
ZONE = "time zone: UTC, as there is no TZ and no zone file /etc/localtime"
NOT_RUNNING = "eink-clock is not running"
STOPPED = "eink-clock stopped (pid {pid})"
ALREADY = "eink-clock is already running (pid {pid})"
# As the kernel tells it: the clock a start started ("pid") under its one
# keeper, which holds the lock and has saved the screen; or none of them,
# the lock let go (or never made, before the first start) and the saved
# screen given back. A tuple gives the values allowed.
RUNNING = {"clocks": ["pid"], "keepers": "1", "lock.held": "held",
           "screen": "yes", "pidfile.new": "no"}
NO_CLOCK = {"clocks": [], "keepers": "0", "lock.held": ("free", "none"),
            "screen": "no", "pidfile.new": "no"}
# How long the clock's processor time is measured, for each interval
# start is given ("-": none, start's own default).
CPU_SPAN = 15
INTERVALS = ("200", "0", "-")
# What each interval's figures must show, checked by the tier: the clock's
# share of a processor, in per cent, from LOW to HIGH, and at most SKIPS of
# the steps between its refreshes skipping a second, out of at least
# REFRESHES refreshes. With 200 the busy-wait holds 200 ms of every frame of
# about 1.2 s, about 16.7 %; with 0, and with nothing (start's own 0), the
# frame's own work, a few tenths of one per cent on every target. The bounds
# leave room for guests slowed by a loaded host and still tell the busy-wait
# from none. Two refreshes never show one second: a frame takes at least
# the one-second sleep.
INTERVAL_BOUNDS = {
    "200": {"low": 8.0, "high": 40.0, "skips": None, "refreshes": 9},
    "0": {"low": 0.0, "high": 4.0, "skips": 3, "refreshes": 11},
    "-": {"low": 0.0, "high": 4.0, "skips": 3, "refreshes": 11},
}
PATTERN = "eink-guest: the pattern drawn on {g}"
SCREEN_BACK = "the screen given back, {n} bytes"
CLEARED = "the screen cleared, {n} bytes"


class Step:
    """One line of the plan: what init does, ACTION NAME ARGS... Those with
    out set are recorded, and must end with status 0, that output (where
    {pid} is the clock the last start started) and that error output, and
    leave the state given (as eink-guest state tells it; "clocks": ["pid"]
    for that clock alone). A start with a face draws FRAMES frames over it
    ("bundled" or "owner") on its geometry; one with measure set runs
    unpaced, its refreshes counted. keeper_calls: the eips calls its
    keeper must make once it has been stopped."""

    def __init__(self, action, name, *args, out=None, err="", state=None,
                 face=None, geometry=None, script=None, measure=None,
                 keeper_calls=None):
        self.action, self.name, self.args = action, name, args
        self.out, self.err, self.state = out, err, state or {}
        self.face, self.geometry = face, geometry
        self.script = script  # what a shell step runs
        self.measure = measure  # the interval start was given
        self.keeper_calls = keeper_calls

    def line(self):
        return " ".join([self.action, self.name, *map(str, self.args)])


# The keeper's calls when it gives the screen back: a refresh, or where the
# screen changed a clear, which the panel shows at once.
REFRESH = [["eips", ""]]
CLEAR = [["eips", "-c"]]


def start_step(name, frames=0, face=None, geometry=None, err="",
               state=None, arg="-", mode="", measure=None,
               keeper_calls=REFRESH):
    """start, which must say it started a clock and leave it running."""
    return Step("run", name, "start", frames, arg, mode,
                out=ZONE + "\n" + STARTED + "{new})", err=err,
                state=dict(RUNNING, **(state or {})), face=face,
                geometry=geometry, measure=measure, keeper_calls=keeper_calls)


def stop_step(name, state=None, out=STOPPED, keeper_calls=None):
    return Step("run", name, "stop", 0, out=out,
                state=dict(NO_CLOCK, **(state or {})),
                keeper_calls=keeper_calls)


def screen_steps(g, fs, prefix="", checks=True, other=None):
    """On the screen g: stop with no clock; start, with eink-fbsize's
    answer and the face for the screen, again, stop with the screen given
    back, stop again; an owner's face kept; /mnt/us must be of the file
    system type fs all along. With checks: a kill -9 of the
    clock and of its keeper, and a change of screen (to other) under a
    running clock, which stop answers with a cleared screen."""
    n = f"{prefix}{g.name}"
    bytes_ = g.frame_bytes
    bundled_face, owner_face = f"faces/{g.name}.png", f"owner/{g.name}.png"
    back = [Step("guest", f"{n}-screen-back", "screen", "pattern",
                 out=SCREEN_BACK.format(n=bytes_))]
    head = [
        Step("fb", f"{n}-screen", g.xres, g.yres, g.xres_virtual, g.bpp),
        Step("run", f"{n}-fbsize", "eink-fbsize", 0, out=g.name,
             state={"us": fs}),
        Step("run", f"{n}-stop-none", "stop", 0, out=NOT_RUNNING,
             state=NO_CLOCK),
    ]
    bundled = [
        Step("guest", f"{n}-pattern", "pattern", out=PATTERN.format(g=g.name)),
        start_step(f"{n}-start", FRAMES, "bundled", g,
                   state={"face": bundled_face, "face.new": "no"}),
        *([Step("guest", f"{n}-keeper-memory", "memory",
                out="the keeper's memory at most 64 KB")] if checks else []),
        Step("run", f"{n}-start-again", "start", 0, out=ALREADY,
             state=RUNNING),
        stop_step(f"{n}-stop", state={"face": bundled_face}),
        *back,
        Step("run", f"{n}-stop-again", "stop", 0, out=NOT_RUNNING,
             state=NO_CLOCK),
    ]
    owner = [
        Step("owner-face", f"{n}-owner-face", g.name),
        start_step(f"{n}-owner-start", FRAMES, "owner", g,
                   err=f"start: {FACE} is not one of the bundled faces and "
                   f"stays; remove it for the {g.name} face",
                   state={"face": owner_face, "face.new": "no"}),
        stop_step(f"{n}-owner-stop", state={"face": owner_face}),
        Step("no-face", f"{n}-no-face"),
    ]
    first = g is GEOMETRIES[0]
    steps = head + (owner + bundled if first else bundled + owner)
    if not checks:
        return steps
    kill_clock, kill_keeper = f"{n}-kill-clock", f"{n}-kill-keeper"
    steps += [
        # The clock killed: its keeper gives the screen back and ends; the
        # next stop finds no clock, and start works.
        Step("guest", f"{kill_clock}-pattern", "pattern",
             out=PATTERN.format(g=g.name)),
        start_step(f"{kill_clock}-start"),
        Step("guest", kill_clock, "kill", "clock",
             out="the clock killed; its keeper ended", state=NO_CLOCK),
        Step("guest", f"{kill_clock}-screen-back", "screen", "pattern",
             out=SCREEN_BACK.format(n=bytes_)),
        stop_step(f"{kill_clock}-stop",
                  out=f"{NOT_RUNNING} (it had ended: killed by signal 9)"),
        start_step(f"{kill_clock}-start-after"),
        stop_step(f"{kill_clock}-stop-after"),
        # The keeper killed: the clock ends within a second, the lock is
        # free, and the next stop still gives the screen back.
        Step("guest", f"{kill_keeper}-pattern", "pattern",
             out=PATTERN.format(g=g.name)),
        # A keeper killed makes no calls; the stop after it gives the
        # screen back itself.
        start_step(f"{kill_keeper}-start", keeper_calls=[]),
        Step("guest", kill_keeper, "kill", "keeper",
             out="the keeper killed; the clock gone within a second, the "
             "lock free", state=dict(NO_CLOCK, screen="yes")),
        stop_step(f"{kill_keeper}-stop",
                  out=f"{NOT_RUNNING} (it had ended with its keeper)",
                  keeper_calls=REFRESH),
        Step("guest", f"{kill_keeper}-screen-back", "screen", "pattern",
             out=SCREEN_BACK.format(n=bytes_)),
        start_step(f"{kill_keeper}-start-after"),
        stop_step(f"{kill_keeper}-stop-after"),
        # Another screen under the clock: what was saved no longer fits,
        # so stop clears it.
        Step("guest", f"{n}-resize-pattern", "pattern",
             out=PATTERN.format(g=g.name)),
        start_step(f"{n}-resize-start", keeper_calls=CLEAR),
        Step("fb", f"{n}-resize", other.xres, other.yres,
             other.xres_virtual, other.bpp),
        stop_step(f"{n}-resize-stop"),
        Step("guest", f"{n}-resize-cleared", "screen", "cleared",
             out=CLEARED.format(n=other.frame_bytes)),
    ]
    return steps


def measure_steps(g):
    """start given each of INTERVALS, its refreshes unpaced as a real eips
    runs: the clock's share of a processor over CPU_SPAN seconds, and the
    seconds its refreshes skip (counted on the host)."""
    steps = []
    for arg in INTERVALS:
        n = f"{g.name}-interval-{'default' if arg == '-' else arg}"
        steps += [
            start_step(f"{n}-start", arg=arg, mode="free", measure=arg),
            Step("guest", f"{n}-cpu", "cpu", CPU_SPAN,
                 out="the clock's processor time measured", state=RUNNING),
            stop_step(f"{n}-stop"),
        ]
    return steps


def plan(clock_at, target, tarball, install_note):
    """The owner's steps on a /mnt/us of the guest's own (tmpfs) and then on
    a FAT one, as owners' devices have it. On tmpfs: install with tar, the
    clock set, then each screen's steps (screen_steps, with its checks),
    the interval measured on the first screen, and the install note's way
    past 2038 on a fresh /mnt/us and then over that install. On FAT: the
    install note's way, each screen's steps, and the install note's way
    over that install."""
    steps = [Step("mount", "tmpfs", "tmpfs"),
             Step("install", "install", out=""),
             Step("settime", "settime", clock_at)]
    for i, g in enumerate(GEOMETRIES):
        steps += screen_steps(g, "tmpfs", other=GEOMETRIES[1 - i])
    steps += measure_steps(GEOMETRIES[0])
    recipe = recipe_steps(target, tarball, install_note)
    steps += recipe("tmpfs", "", "fresh") + recipe("tmpfs", "", "update")
    steps += recipe("vfat", "fat-", "fresh")
    for g in GEOMETRIES:
        steps += screen_steps(g, "vfat", prefix="fat-", checks=False)
    return steps + recipe("vfat", "fat-", "update")


def recipe_steps(target, tarball, install_note):
    """The install note's commands for an install past 2038, as
    recipe(FS, PREFIX, WHEN): "fresh" on a new, empty /mnt/us of FS, or
    "update" over what they installed, with a file of it changed since;
    each followed by the files' checksums, a start and a stop."""
    commands = past_2038_commands(install_note).replace(
        "eink-clock-TARGET.tar.gz", f"eink-clock-{target}.tar.gz")
    name = f"eink-clock-{target}.tar.gz"
    with tarfile.open(fileobj=io.BytesIO(tarball)) as t:
        sums = [(hashlib.sha256(t.extractfile(m).read()).hexdigest(),
                 f"/{m.name}") for m in t.getmembers() if m.isfile()]
    check = ("sha256sum -c - <<'SUMS'\n" +
             "".join(f"{h}  {path}\n" for h, path in sums) + "SUMS\n")
    checked = "\n".join(f"{path}: OK" for _, path in sums)
    exists = "\n".join(f"mkdir: can't create directory '{d}': File exists"
                       for d in ("/mnt/us/eink-clock",
                                 "/mnt/us/eink-clock/faces"))

    def recipe(fs, prefix, when):
        fresh = when == "fresh"
        prepare, err = (
            (f"cat /bundle.tar.gz >/tmp/{name} || exit 1", "") if fresh
            else ("echo 'an older start' >/mnt/us/eink-clock/start", exists))
        n = f"{prefix}recipe-{when}"
        return [
            *([Step("mount", f"{n}-mount", fs)] if fresh else []),
            Step("shell", n, out="", err=err,
                 script=f"{prepare}\ncd /tmp || exit 1\n{commands}\n"),
            Step("shell", f"{n}-check", out=checked, script=check),
            start_step(f"{n}-start"),
            stop_step(f"{n}-stop"),
        ]

    return recipe


def past_2038_commands(install_note):
    """The commands the install note gives for an install past 2038: the
    block of lines indented by four after the line that names busybox tar's
    --strip-components (its lines joined by a backslash are left so)."""
    lines = install_note.splitlines()
    at = next((i for i, line in enumerate(lines)
               if "--strip-components" in line and not
               line.startswith("    ")), None)
    if at is None:
        raise ValueError("the install note gives no way past 2038")
    block = []
    for line in lines[at + 1:]:
        if line.startswith("    "):
            block.append(line.strip())
        elif block:
            break
    if not block:
        raise ValueError("the install note's way past 2038 has no commands")
    return "\n".join(block)


def initramfs_files(tarball, owner_faces, steps):
    """The guest's files for the owner's steps, as (path, data): the
    tarball, the owner's faces by size, and the plan."""
    files = [("bundle.tar.gz", tarball)]
    for size, png in sorted(owner_faces.items()):
        files.append((f"owner/{size}.png", png))
    files.append(("plan", "".join(s.line() + "\n" for s in steps).encode()))
    for step in steps:
        if step.script is not None:
            files.append((f"steps/{step.name}.sh", step.script.encode()))
    return files


def parse_state(text):
    state = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        state[key] = value.split() if key == "clocks" else value
    return state


def check_steps(steps, files, frames_check):
    """Each recorded step's status, output, error output and state, and
    through frames_check(step) (a list of faults, and the seconds shown)
    the frames of each start that draws. Returns the faults, the number of
    steps checked and the seconds shown."""
    faults, shown, checked = [], [], 0
    note = files.get("finish", b"").decode().strip()
    if note != "steps done":
        faults.append(f"the guest finished with: {note or 'nothing'}")
    pid = None
    for step in steps:
        if step.out is None:
            continue
        name = step.name
        if f"{name}.status" not in files:
            faults.append(f"{name} and the steps after it did not run")
            break
        checked += 1
        status = files[f"{name}.status"].decode().strip()
        out = files.get(f"{name}.out", b"").decode().strip()
        err = files.get(f"{name}.err", b"").decode().strip()
        last = out.rpartition("\n")[2]
        new = last[len(STARTED):-1] if last.startswith(STARTED) else ""
        new = new if new.isdigit() and last.endswith(")") else None
        want = step.out.format(pid=pid or "N", new=new or "N")
        # The clock a start started, even one that said more than it should.
        if new and "{new}" in step.out:
            pid = new
        if status != "0" or out != want or err != step.err:
            faults.append(f"{name}: status {status}, said {out!r}" +
                          (f" and {err!r}" if err else "") +
                          f"; wanted status 0 and {want!r}" +
                          (f" and {step.err!r}" if step.err else ""))
            continue
        state = parse_state(files.get(f"{name}.state", b"").decode())
        for key, value in step.state.items():
            if key == "clocks":
                value = [pid] if value else []
            allowed = value if isinstance(value, tuple) else (value,)
            if state.get(key) not in allowed:
                faults.append(f"{name}: {key} is {state.get(key)}, not "
                              f"{' or '.join(map(str, allowed))}")
        wait = files.get(f"{name}.wait", b"").decode().strip()
        if wait:
            faults.append(f"{name}: {wait}")
        elif step.face:
            more, seconds = frames_check(step)
            faults += more
            shown += seconds
    return faults, checked, shown
