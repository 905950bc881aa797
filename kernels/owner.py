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
NOT_RUNNING = "eink-clock is not running"
STOPPED = "eink-clock stopped (pid {pid})"
NO_CLOCK = {"clocks": [], "pidfile": "no", "pidfile.new": "no", "lock": "no"}


class Step:
    """One line of the plan: what init does, ACTION NAME ARGS... Those with
    out set are recorded, and must end with status 0, that output (where
    {pid} is the clock the last start started) and that error output, and
    leave the state given (as eink-guest state tells it; "clocks": ["pid"]
    for that clock alone). A start with a face draws FRAMES frames over it
    ("bundled" or "owner") on its geometry."""

    def __init__(self, action, name, *args, out=None, err="", state=None,
                 face=None, geometry=None, script=None):
        self.action, self.name, self.args = action, name, args
        self.out, self.err, self.state = out, err, state or {}
        self.face, self.geometry = face, geometry
        self.script = script  # what a shell step runs

    def line(self):
        return " ".join([self.action, self.name, *map(str, self.args)])


def plan(clock_at, target, tarball, install_note):
    """The owner's steps: install, the clock set, then on each screen stop
    with no clock, start (the bundled face put in place, frames), start
    again (one clock), stop, stop again, and an owner's face kept through a
    start and a stop. The first screen has the owner's face first, so that
    the second one's start finds the first one's bundled face and replaces
    it. Last, the install note's way past 2038, on a fresh /mnt/us and then
    over that install, each followed by a start and a stop."""
    steps = [Step("install", "install", out=""),
             Step("settime", "settime", clock_at)]
    for i, g in enumerate(GEOMETRIES):
        n = g.name
        bundled_face, owner_face = f"faces/{n}.png", f"owner/{n}.png"
        steps += [
            Step("fb", f"{n}-screen", g.xres, g.yres, g.xres_virtual,
                 g.bpp),
            Step("run", f"{n}-stop-none", "stop", 0, out=NOT_RUNNING,
                 state=NO_CLOCK),
        ]
        bundled = [
            Step("run", f"{n}-start", "start", FRAMES, out=STARTED + "{new})",
                 state={"clocks": ["pid"], "pidfile": "yes",
                        "pidfile.new": "no", "lock": "no",
                        "face": bundled_face, "face.new": "no"},
                 face="bundled", geometry=g),
            Step("run", f"{n}-start-again", "start", 0,
                 out="eink-clock is already running (pid {pid})",
                 state={"clocks": ["pid"], "pidfile": "yes", "lock": "no"}),
            Step("run", f"{n}-stop", "stop", 0, out=STOPPED,
                 state=dict(NO_CLOCK, face=bundled_face)),
            Step("run", f"{n}-stop-again", "stop", 0, out=NOT_RUNNING,
                 state=NO_CLOCK),
        ]
        owner = [
            Step("owner-face", f"{n}-owner-face", n),
            Step("run", f"{n}-owner-start", "start", FRAMES,
                 out=STARTED + "{new})",
                 err=f"start: {FACE} is not one of the bundled faces and "
                 f"stays; remove it for the {n} face",
                 state={"clocks": ["pid"], "pidfile": "yes", "lock": "no",
                        "face": owner_face, "face.new": "no"},
                 face="owner", geometry=g),
            Step("run", f"{n}-owner-stop", "stop", 0, out=STOPPED,
                 state=dict(NO_CLOCK, face=owner_face)),
            Step("no-face", f"{n}-no-face"),
        ]
        steps += owner + bundled if i == 0 else bundled + owner
    return steps + recipe_steps(target, tarball, install_note)


def recipe_steps(target, tarball, install_note):
    """The install note's commands for an install past 2038, tried on a
    fresh /mnt/us and then again over what they installed."""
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
    steps = []
    for when, prepare, err in (
            # a new, empty /mnt/us over the one used so far
            ("fresh", "mount -t tmpfs -o mode=755 tmpfs /mnt/us || exit 1\n"
             f"cat /bundle.tar.gz >/tmp/{name} || exit 1", ""),
            # over the fresh install, with a file of it changed since
            ("update", "echo 'an older start' >/mnt/us/eink-clock/start",
             exists)):
        steps += [
            Step("shell", f"recipe-{when}", out="", err=err,
                 script=f"{prepare}\ncd /tmp || exit 1\n{commands}\n"),
            Step("shell", f"recipe-{when}-check", out=checked,
                 script=check),
            Step("run", f"recipe-{when}-start", "start", 0,
                 out=STARTED + "{new})",
                 state={"clocks": ["pid"], "pidfile": "yes", "lock": "no"}),
            Step("run", f"recipe-{when}-stop", "stop", 0, out=STOPPED,
                 state=NO_CLOCK),
        ]
    return steps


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
        new = out[len(STARTED):-1] if out.startswith(STARTED) else ""
        new = new if new.isdigit() and out.endswith(")") else None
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
            if state.get(key) != value:
                faults.append(f"{name}: {key} is {state.get(key)}, not "
                              f"{value}")
        wait = files.get(f"{name}.wait", b"").decode().strip()
        if wait:
            faults.append(f"{name}: {wait}")
        elif step.face:
            more, seconds = frames_check(step)
            faults += more
            shown += seconds
    return faults, checked, shown
