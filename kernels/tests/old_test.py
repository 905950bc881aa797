#!/usr/bin/env python3
"""The old-kernel tier's checks on the path the real runs take
(old.check_target and old.tally), over a guest's files made here: a run
that must pass, and one fault at a time that must be caught. No qemu: the
guest's files and the emulator are stand-ins."""

import contextlib
import io
import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import old  # noqa: E402

TARGET = "arm-linux-gnueabihf"
SCREEN = old.SCREEN
# 2030-06-01 10:08:37 UTC, the second the guest's clock is set to.
T0 = 1906538917
CALLS = [["eips", "-c"], ["eips", "-g", "/mnt/us/clockFrame2.png"]] + \
    [["eips", ""]] * old.FRAMES


def frame_for(shown):
    """The emulator's frame for a second: its bytes tell the seconds
    apart."""
    seed = shown.encode()
    return (seed * (SCREEN.frame_bytes // len(seed) + 1))[:SCREEN.frame_bytes]


class Emulator:
    """Stands in for reference.Emulator."""

    def calls(self, _face, frames, _geometry):
        assert frames == old.FRAMES
        return CALLS

    def frame_at(self, _face, shown, geometry):
        assert geometry is SCREEN
        return frame_for(shown)


def events():
    """The eips calls of a clock run, as the stand-in eips logs them, timed
    as the real ones: a refresh ends 50 ms past a whole second, and the
    clock sleeps a second before it reads the time for the next."""
    out, sec = [], T0
    for i, argv in enumerate(CALLS):
        start = sec * 10**6 + 100000 + i * 1000
        e = {"event": "eips", "argv": argv, "start_us": start,
             "end_us": start + 500}
        if argv == ["eips", ""]:
            e["frame"] = i - 1
            e["end_us"] = (sec + 1) * 10**6 + 50000
            sec += 2
        out.append(e)
    return out


def shown_seconds():
    """The second each frame shows, as the events above pin it: the first
    at the second the clock started, then every other second."""
    return {n: T0 + 2 * (n - 1) for n in range(1, old.FRAMES + 1)}


# What the probe saw on the real kernel.
NATIVE = {"vdso": "yes", "argc": "4", "arg.1": "one", "arg.2": "two words",
          "arg.3": "", "env.EINK_PROBE": "the probe",
          "clock_gettime.0": "ok", "fstatat64.plain": "ok",
          "arm.cacheflush": "ok", "arm.set_tls": "ok", "arm.get_tls": "ok",
          "child.status": "0"}
for _k in old.MODEL.all_kernels:
    NATIVE[f"nr.{_k.last_nr}"] = "EBADF"
    NATIVE[f"nr.{_k.last_nr + 1}"] = "EBADF"
NATIVE["nr.403"] = "EINVAL"
for _f in old.MODEL.flags:
    for _c in _f.calls:
        if _c != "clock_settime":
            NATIVE[f"flag.{_f.name}.{_c}"] = \
                "cloexec" if _f.before == "ignored" else "ok"
NATIVE["child.nr.403"] = "EINVAL"
NATIVE["child.flag.CLOCK_REALTIME_COARSE.timer_create"] = "ok"
NATIVE.update({f"exec.{k}": v for k, v in NATIVE.items()
               if k.startswith(("flag.", "vdso", "nr.403"))})


def text(values):
    return "".join(f"{k}={v}\n" for k, v in values.items())


def log_of(kernel, logged):
    """A launcher's log with the lines of the calls it answered."""
    lines = [f"/bin/eink-probe as on Linux {kernel.version}: ..."]
    args = "0xffffffff, " * 5 + "0xffffffff"
    for (label, what), n in logged.items():
        for _ in range(n):
            if label.startswith("nr."):
                lines.append(f"88 call({args}) = -1 {what} (number "
                             f"{int(label[3:]):#x}, past {kernel.last_nr})")
                continue
            _, name, call = label.split(".")
            flag = next(f for f in old.MODEL.flags if f.name == name)
            if what == "ignored":
                lines.append(f"88 {call}({args}) = 4 ({name} ignored "
                             f"before {flag.since}: /)")
            else:
                lines.append(f"88 {call}({args}) = -1 {what} ({name} is "
                             f"new in {flag.since})")
    return "\n".join(lines + ["end: ..."]) + "\n"


def guest_files(control_right=False):
    """The files a guest that passes writes out, by the names init-old
    gives them."""
    files = {"finish": b"runs done", "native-probe": text(NATIVE).encode(),
             "native-probe-status": b"0"}
    seconds = shown_seconds()
    ev = "".join(json.dumps(e) + "\n" for e in events()).encode()
    for k in old.MODEL.all_kernels:
        v = k.version
        want, logged = old.probe_expected(NATIVE, k)
        files[f"{v}-probe"] = text(want).encode()
        files[f"{v}-probe-status"] = b"0\n"
        files[f"{v}-probe-denied.log"] = log_of(k, logged).encode()
        if k.probe_only:
            continue
        files[f"{v}-fbsize"] = b"600x800\n"
        files[f"{v}-fbsize-status"] = b"0\n"
        files[f"{v}-status"] = f"137 {old.FRAMES}\n".encode()
        files[f"{v}-events.log"] = ev
        for n, sec in seconds.items():
            files[f"{v}-frame-{n:05d}.raw"] = frame_for(old.utc(sec))
        keeper_files(files, v)
    c = f"control-{old.CONTROL_KERNEL}"
    files[f"{c}-status"] = f"137 {old.FRAMES}\n".encode()
    files[f"{c}-events.log"] = ev
    for n, sec in seconds.items():
        # glibc's time() at 2.6.26 draws another second.
        shown = sec if control_right else sec + 3600 * 5
        files[f"{c}-frame-{n:05d}.raw"] = frame_for(old.utc(shown))
    return files


def keeper_files(files, version):
    """A keeper's start, frame, status, stop and status at one kernel."""
    k = f"{version}-keeper"
    for call, status in (("start", 0), ("status", 0), ("stop", 0),
                         ("status-after", 3), ("frames", 0)):
        files[f"{k}-{call}-status"] = f"{status}\n".encode()
    files[f"{k}-start.out"] = b"eink-clock started (pid 123)\n"
    files[f"{k}-state"] = b"clocks\nlock yes\nface faces/600x800.png\n"
    # The clock's calls up to its first frame, then the keeper's own eips
    # when it gives the screen back.
    ev = [dict(e, step=k) for e in events()[:3]]
    ev.append(dict(ev[-1], argv=["eips", "-c"], start_us=ev[-1]["end_us"] +
                   10**6, end_us=ev[-1]["end_us"] + 10**6 + 500))
    del ev[-1]["frame"]
    files[f"{k}-events.log"] = "".join(json.dumps(e) + "\n"
                                       for e in ev).encode()
    files[f"{k}.frame-00001.raw"] = frame_for(old.utc(T0))
    files[f"{k}-after.frame-00001.raw"] = b"\x5a" * SCREEN.frame_bytes


def keeper_stop_failed(files):
    files["2.6.26-keeper-stop-status"] = b"1\n"
    files["2.6.26-keeper-stop.err"] = b"eink-keeper: the clock stays\n"


def keeper_left_a_clock(files):
    files["3.0-keeper-state"] = b"clocks 140\nlock yes\n"


def keeper_frame_changed(files):
    name = "2.6.22-keeper.frame-00001.raw"
    files[name] = files[name][:-1] + b"\x01"


def keeper_kept_the_clock_on_screen(files):
    files["3.0-keeper-after.frame-00001.raw"] = frame_for(old.utc(T0))


def keeper_start_silent(files):
    files["3.2-keeper-start.out"] = b""


def frame_changed(files):
    name = "2.6.26-frame-00002.raw"
    data = bytearray(files[name])
    data[SCREEN.line_bytes * 400 + 300] ^= 0xff
    files[name] = bytes(data)


def eips_calls_changed(files):
    ev = [json.loads(line) for line in
          files["3.0-events.log"].decode().splitlines()]
    ev[1]["argv"] = ["eips", "-g", "/mnt/us/other.png"]
    files["3.0-events.log"] = "".join(json.dumps(e) + "\n"
                                      for e in ev).encode()


def frame_missing(files):
    del files["2.6.31-frame-00003.raw"]


def fbsize_said(files):
    files["2.6.35-fbsize"] = b"608x800\n"


def fbsize_failed(files):
    files["2.6.22-fbsize-status"] = b"1\n"
    files["2.6.22-fbsize.err"] = b"eink-fbsize: no framebuffer\n"


def clock_stopped(files):
    files["3.2-status"] = b"1 2\n"


def probe_answer(files):
    # The launcher let O_CLOEXEC through at 2.6.22, which ignored it.
    files["2.6.22-probe"] = files["2.6.22-probe"].replace(
        b"flag.O_CLOEXEC.open=kept", b"flag.O_CLOEXEC.open=cloexec")


def probe_unlogged(files):
    files["2.6.31-probe-denied.log"] = b"/bin/eink-probe as on ...\n"


def probe_let_through_late(files):
    # At the probe's own kernel, newer than every device's, CLOCK_TAI must
    # be the real kernel's answer.
    files["6.1-probe"] = files["6.1-probe"].replace(
        b"flag.CLOCK_TAI.clock_gettime=ok",
        b"flag.CLOCK_TAI.clock_gettime=EINVAL")


def guest_gave_up(files):
    files["finish"] = b"no /dev/vda or /dev/fb0 after 5 s"


class Checks(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as tmp, \
                contextlib.redirect_stdout(io.StringIO()):
            work = Path(tmp)
            for name, data in files.items():
                (work / name).write_bytes(data)
            return dict(old.check_target(TARGET, files, Emulator(),
                                         Path("face.png"), work))

    def test_a_good_run_passes(self):
        results = self.check(guest_files())
        self.assertEqual(sorted(results), sorted(old.run_names(TARGET)))
        self.assertEqual({n: f for n, f in results.items() if f}, {})

    def test_each_fault_fails_its_run(self):
        for fault, run, words in [
                (frame_changed, "2.6.26", "frame 2"),
                (frame_missing, "2.6.31", "frame 3"),
                (eips_calls_changed, "3.0", "eips calls"),
                (fbsize_said, "2.6.35", "eink-fbsize said '608x800'"),
                (fbsize_failed, "2.6.22", "eink-fbsize ended with status 1"),
                (clock_stopped, "3.2", "ended with status 1 after 2"),
                (probe_answer, "2.6.22", "flag.O_CLOEXEC.open=cloexec"),
                (probe_unlogged, "2.6.31", "but logged it 0 times"),
                (probe_let_through_late, "6.1", "CLOCK_TAI"),
                (keeper_stop_failed, "2.6.26",
                 "eink-keeper stop ended with status 1, not 0"),
                (keeper_left_a_clock, "3.0", "clocks still run: ['140']"),
                (keeper_frame_changed, "2.6.22", "keeper: the keeper's "
                 "clock: frame 1"),
                (keeper_start_silent, "3.2", "did not say the clock"),
                (keeper_kept_the_clock_on_screen, "3.0",
                 "did not give the screen back"),
        ]:
            with self.subTest(fault.__name__):
                files = guest_files()
                fault(files)
                results = self.check(files)
                name = f"{TARGET} {run}"
                self.assertTrue(any(words in f for f in results[name]),
                                f"{name}: {results[name]}")
                others = {n: f for n, f in results.items()
                          if f and n != name}
                self.assertEqual(others, {})

    def test_a_guest_that_gave_up_fails_every_run(self):
        files = guest_files()
        guest_gave_up(files)
        results = self.check(files)
        self.assertEqual(sorted(results), sorted(old.run_names(TARGET)))
        self.assertTrue(all(results.values()))

    def test_a_control_that_draws_the_right_time_fails(self):
        results = self.check(guest_files(control_right=True))
        self.assertIn("would not catch", results[f"{TARGET} control"][0])


class ProbeExpected(unittest.TestCase):
    """What the launcher must answer at each kernel, written out here
    rather than worked out from the table."""

    CASES = [
        ("2.6.22", "nr.352", "ENOSYS"), ("2.6.26", "nr.352", "EBADF"),
        ("2.6.26", "nr.355", "ENOSYS"), ("2.6.31", "nr.355", "EBADF"),
        ("2.6.22", "flag.O_CLOEXEC.open", "kept"),
        ("2.6.22", "flag.O_CLOEXEC.openat", "kept"),
        ("2.6.26", "flag.O_CLOEXEC.open", "cloexec"),
        ("2.6.22", "flag.F_DUPFD_CLOEXEC.fcntl64", "EINVAL"),
        ("2.6.26", "flag.F_DUPFD_CLOEXEC.fcntl64", "ok"),
        ("2.6.26", "flag.SOCK_CLOEXEC.socket", "EINVAL"),
        ("2.6.26", "flag.TFD_CLOEXEC.timerfd_create", "EINVAL"),
        ("2.6.31", "flag.SOCK_CLOEXEC.socketpair", "ok"),
        ("2.6.31", "flag.CLOCK_REALTIME_COARSE.clock_gettime", "EINVAL"),
        ("2.6.35", "flag.CLOCK_REALTIME_COARSE.clock_gettime", "ok"),
        ("2.6.35", "flag.CLOCK_BOOTTIME.clock_gettime", "EINVAL"),
        ("3.0", "flag.CLOCK_BOOTTIME.clock_getres", "ok"),
        ("2.6.35", "flag.AT_EMPTY_PATH.fstatat64", "EINVAL"),
        ("3.0", "flag.AT_EMPTY_PATH.fstatat64", "ok"),
        ("3.2", "flag.CLOCK_TAI.clock_gettime", "EINVAL"),
        ("6.1", "flag.CLOCK_TAI.clock_gettime", "ok"),
        ("3.2", "vdso", "no"), ("3.2", "exec.vdso", "yes"),
        ("2.6.22", "exec.flag.O_CLOEXEC.open", "cloexec"),
        ("2.6.26", "child.flag.CLOCK_REALTIME_COARSE.timer_create",
         "EINVAL"),
        ("3.2", "arm.get_tls", "ENOSYS"), ("3.2", "arm.set_tls", "ok"),
    ]

    def test_cases(self):
        for version, key, value in self.CASES:
            with self.subTest(f"{version} {key}"):
                want, _ = old.probe_expected(NATIVE,
                                             old.MODEL.kernel(version))
                self.assertEqual(want[key], value)

    def test_a_flag_the_probe_does_not_try_is_a_fault(self):
        native = {k: v for k, v in NATIVE.items()
                  if not k.startswith("flag.SOCK_NONBLOCK.")}
        self.assertIn("the probe does not try SOCK_NONBLOCK in any of "
                      "socket, socketpair", old.check_native(native))
        self.assertEqual(old.check_native(NATIVE), [])


class Tally(unittest.TestCase):
    def tally(self, targets, results):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = old.tally(targets, results)
        return status, out.getvalue()

    def test_counts(self):
        a, b = old.TARGETS
        passing = [(n, []) for n in old.run_names(a)]
        for results, status, line in [
                (passing, 0, f"{len(passing)} passed, 0 failed"),
                (passing[:-1] + [(passing[-1][0], ["drew 1970"])], 1,
                 f"{len(passing) - 1} passed, 1 failed"),
                # A run that gave no result is not a pass.
                (passing[1:], 1, f"{len(passing) - 1} passed, 1 failed"),
                # A target whose guest could not even start.
                (passing + [(b, ["qemu exited with status 1"])], 1,
                 f"{len(passing)} passed, 1 failed"),
        ]:
            with self.subTest(line=line, status=status):
                got, out = self.tally([a, b] if len(results) > len(passing)
                                      else [a], results)
                self.assertEqual(got, status, out)
                self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
