#!/usr/bin/env python3
"""The kernel tier's own checks, on small made-up guest records: that the
path its real runs take counts a frame that differs, eips calls that
differ, a wrong answer of eink-fbsize and a failed target. A real run
passes only when nothing is wrong, so without these nothing shows that the
checks can fail."""

import io
import json
import sys
import tempfile
import unittest
import zlib
from contextlib import redirect_stdout
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.dont_write_bytecode = True

import frames  # noqa: E402
import owner  # noqa: E402
import tier  # noqa: E402
from common import FACE, GEOMETRIES, Geometry  # noqa: E402

# A screen small enough to compare by eye: 6 pixels in lines of 8.
SMALL = Geometry(6, 3, 8)
S = 1000000  # a second in the log's microseconds
CALLS = [["eips", "-c"], ["eips", "-g", FACE], ["eips", ""], ["eips", ""]]


def emulator_frame(sec):
    """The emulator's frame for a second: a byte from the second and the
    place, so that two seconds or two places never look alike."""
    return bytes((sec + i) % 256 for i in range(SMALL.frame_bytes))


class FakeEmulator:
    def __init__(self, calls=CALLS):
        self.want_calls = calls

    def calls(self, face, frames, geometry):
        return [list(c) for c in self.want_calls]

    def frame_at(self, face, shown, geometry):
        return emulator_frame(tier.epoch(shown))


def guest_record(step, calls=CALLS, frames=None, t=1000):
    """events.log and the frames of a start step whose clock drew at
    seconds t and t + 2 (a refresh ends 50 ms past a second, the clock
    sleeps one and draws within the next)."""
    times = [(t * S + 100, t * S + 200), (t * S + 300, t * S + 50000),
             (t * S + 300000, (t + 1) * S + 50000),
             ((t + 2) * S + 300000, (t + 3) * S + 50000)]
    lines, n = [], 0
    for argv, (start, end) in zip(calls, times):
        event = {"event": "eips", "argv": argv, "start_us": start,
                 "end_us": end, "step": step.name}
        if argv == ["eips", ""]:
            n += 1
            event["frame"] = n
        lines.append(json.dumps(event) + "\n")
    files = {"events.log": "".join(lines).encode()}
    shown = [t, t + 2]
    for i, data in enumerate(frames or [emulator_frame(s) for s in shown]):
        files[f"{step.name}.frame-{i + 1:05d}.raw"] = data
    return files


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


class FramesOnTheRealPath(unittest.TestCase):
    """tier.step_frames, as each start step of a real run is checked."""

    def check(self, files, emu=None, not_before=None):
        step = owner.Step("run", "s-start", "start", owner.FRAMES,
                          face="bundled", geometry=SMALL)
        with tempfile.TemporaryDirectory() as work:
            return tier.step_frames(step, files, emu or FakeEmulator(),
                                    Path("face.png"), not_before, Path(work))

    def step(self):
        return owner.Step("run", "s-start")

    def test_the_same_frames_pass(self):
        faults, shown = self.check(guest_record(self.step()))
        self.assertEqual(faults, [])
        self.assertEqual(shown, [1000, 1002])

    def test_what_differs_is_a_fault(self):
        good = [emulator_frame(1000), emulator_frame(1002)]
        cases = [
            # (what, the guest's frames, the calls the emulator made, the
            # time set, words the fault must have)
            ("one byte of the second frame",
             [good[0], flip(good[1], 13)], CALLS, None,
             "1 bytes differ, the first at x 5, y 1"),
            ("a byte of the padding", [flip(good[0], 7), good[1]], CALLS,
             None, "the first at x 7, y 0"),
            ("a frame a line short", [good[0], good[1][:-SMALL.line_bytes]],
             CALLS, None, "16 bytes, the emulator's 24"),
            ("the frames of other seconds",
             [emulator_frame(1001), good[1]], CALLS, None, "frame 1"),
            ("the emulator cleared twice", good,
             [CALLS[0], *CALLS], None, "eips calls"),
            ("the emulator drew no face", good,
             [CALLS[0], *CALLS[2:]], None, "eips calls"),
            ("a frame before the set time", good, CALLS, 1001,
             "before the"),
        ]
        for what, frames, calls, not_before, words in cases:
            with self.subTest(what):
                faults, _ = self.check(guest_record(self.step(), frames=frames),
                                       FakeEmulator(calls), not_before)
                self.assertTrue(any(words in f for f in faults), faults)


class FourBitPictures(unittest.TestCase):
    """A 4-bit frame's pixels, as its PNG and the face renderings read
    them: the even x in the high nibble, darkness 0 white, padding
    dropped; 8-bit lines as they are."""

    def test_nibbles_to_gray(self):
        cases = [
            (Geometry(4, 1, 8, 4), b"\x0f\xf0\x5a\x5a", [255, 0, 0, 255]),
            (Geometry(3, 1, 8, 4), b"\x18\x70\x5a\x5a", [238, 119, 136]),
            (Geometry(3, 1, 4), b"\x01\x02\x03\x5a", [1, 2, 3]),
        ]
        for g, line, gray in cases:
            with self.subTest(xres=g.xres, bpp=g.bpp):
                self.assertEqual(list(frames.visible_gray(line, g)), gray)

    def test_png_of_a_4_bit_frame(self):
        g = Geometry(6, 3, 8, 4)
        frame = bytes(range(g.frame_bytes))
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp, "f.png")
            frames.write_png(path, frame, g)
            png = path.read_bytes()
        width, height = int.from_bytes(png[16:20], "big"), \
            int.from_bytes(png[20:24], "big")
        self.assertEqual((width, height), (6, 3))
        rows = zlib.decompress(png[png.index(b"IDAT") + 4:])
        self.assertEqual(rows[7:14], b"\0" + frames.visible_gray(
            frame[g.line_bytes:], g))


class FbsizeAnswer(unittest.TestCase):
    """eink-fbsize's answer on each screen, a step of the plan checked."""

    def steps(self):
        plan = owner.plan("next", "x86_64-linux-gnu", tarball(),
                          INSTALL_NOTE)
        return [s for s in plan if s.args[:1] == ("eink-fbsize",)]

    def test_each_screen_asks_it(self):
        names = {s.name: s.out for s in self.steps()}
        for prefix in ("", "fat-"):
            for g in GEOMETRIES:
                self.assertEqual(names.get(f"{prefix}{g.name}-fbsize"),
                                 g.name)

    def test_a_wrong_answer_is_a_fault(self):
        step = self.steps()[0]
        for said, faulty in (("600x800", False), ("608x800", True),
                             ("", True), ("600x800 600x800", True)):
            with self.subTest(said=said):
                files = {"finish": b"steps done\n",
                         f"{step.name}.status": b"0\n",
                         f"{step.name}.out": said.encode(),
                         f"{step.name}.state": b"us tmpfs\n"}
                faults, checked, _ = owner.check_steps(
                    [step], files, lambda s: ([], []))
                self.assertEqual(checked, 1)
                self.assertEqual(bool(faults), faulty, faults)


class Tally(unittest.TestCase):
    """The targets' outcome: every fault said, and a failed target
    counted, so that the run exits 1."""

    def test_failed_targets_are_counted(self):
        for results, failed in (
                ({"a": [], "b": []}, 0),
                ({"a": ["boom"], "b": []}, 1),
                ({"a": ["x", "y"], "b": ["z"]}, 2)):
            with self.subTest(results=results):
                out = io.StringIO()
                with redirect_stdout(out):
                    status = tier.tally(list(results), results)
                self.assertEqual(status, 1 if failed else 0)
                self.assertIn(f"{len(results) - failed} passed, {failed} "
                              "failed", out.getvalue())
                for t, faults in results.items():
                    for fault in faults:
                        self.assertIn(f"{t}: FAILED: {fault}",
                                      out.getvalue())


class Intervals(unittest.TestCase):
    """The seconds a clock's refreshes skip, from the guest's log."""

    def test_skips_and_repeats(self):
        step = owner.Step("run", "m-start", measure="200")
        seconds = [10, 11, 13, 14, 14, 16]
        events = "".join(json.dumps(
            {"event": "eips", "argv": argv, "start_us": s * S + 5,
             "end_us": s * S + 9, "step": name}) + "\n"
            for s in seconds
            for argv, name in ((["eips", ""], "m-start"),
                               (["eips", "-c"], "m-start"),
                               (["eips", ""], "other-start")))
        files = {"events.log": events.encode(),
                 "figures.log": b"m-cpu: 16.0 % of a processor\n"}
        (line,) = tier.interval_figures([step], files)
        self.assertEqual(line, "start given 200: 6 refreshes, 2 of 5 steps "
                         "skip a second, 1 repeat one; 16.0 % of a "
                         "processor")

    def test_figures_checked_against_each_intervals_bounds(self):
        """A start's share, refreshes, skips and repeats against the
        bounds of the interval it was given: a busy-wait where none
        belongs, none where it does, and too few or uneven refreshes."""
        every = list(range(100, 116))  # 16 refreshes, a second apart
        cases = (
            ("200", "16.4", list(range(100, 114)), []),
            ("0", "0.3", every, []),
            ("-", "0.2", every, []),
            ("200", "0.4", list(range(100, 114)), ["0.4 % of a processor, "
                                                    "not 8.0 to 40.0 %"]),
            ("-", "16.5", every, ["16.5 % of a processor, not 0.0 to "
                                  "4.0 %"]),
            ("0", None, every, ["no processor share measured"]),
            ("0", "0.3", every[:8], ["8 refreshes, fewer than 11"]),
            ("0", "0.3", [100, 101, 103, 105, 107, 109, 110, 111, 112, 113,
                          114, 115], ["4 of 11 steps skip a second, more "
                                      "than 3"]),
            ("200", "16.4", [100, 101, 101, 103, 105, 107, 109, 111, 113,
                             114], ["1 of 9 steps repeat a second"]),
        )
        for measure, share, seconds, want in cases:
            with self.subTest(measure=measure, share=share,
                              seconds=seconds):
                step = owner.Step("run", "m-start", measure=measure)
                events = "".join(json.dumps(
                    {"event": "eips", "argv": ["eips", ""],
                     "start_us": sec * S + 5, "end_us": sec * S + 9,
                     "step": "m-start"}) + "\n" for sec in seconds)
                files = {"events.log": events.encode()}
                if share is not None:
                    files["figures.log"] = (
                        f"m-cpu: the clock used {share} % of a processor "
                        "over 15.0 s\n").encode()
                faults = tier.interval_faults([step], files)
                self.assertEqual(len(faults), len(want), faults)
                for fault, text in zip(faults, want):
                    self.assertIn(text, fault)


INSTALL_NOTE = """\
  or, where busybox tar knows --strip-components, run:
    mkdir /mnt/us/eink-clock
    tar -xzf eink-clock-TARGET.tar.gz -C /mnt/us/eink-clock --strip-components=3
"""


def tarball():
    import tarfile
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        data = b"#!/bin/sh\n"
        info = tarfile.TarInfo("mnt/us/eink-clock/start")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return out.getvalue()


if __name__ == "__main__":
    unittest.main()
