"""Tests of the emulator's own commands: the stand-in eips, emu-env and
scripts/emulate (whose path is in EMU_EMULATE). Run one class with:
python3 tools_test.py CLASS."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import emu
from emu import Device, Geometry

EMULATE = os.environ["EMU_EMULATE"]


def read_png_gray(path):
    """(width, height, rows) of an 8-bit gray PNG, as libpng writes it."""
    with open(path, "rb") as f:
        width, height, channels, rows = emu.read_png(f.read())
    assert channels == 1, channels
    return width, height, rows


class StandIn(emu.TestCase):
    """The stand-in eips, run by itself on a small emulated screen."""

    def device(self, bpp, *args):
        self.geometry = Geometry(xres=40, yres=20, xres_virtual=48, bpp=bpp)
        return Device(*self.geometry.args(), "--no-face", *args)

    def eips(self, dev, *args):
        return subprocess.run(["eips", *args], env=dev.env,
                              capture_output=True, text=True, check=False)

    def put_face(self, dev, name, width, height, rows, color_type=0):
        with open(os.path.join(dev.root, "mnt", "us", name), "wb") as f:
            f.write(emu.png_bytes(width, height, rows, color_type))

    def pixels(self, dev):
        mem = dev.framebuffer()
        g = self.geometry
        return [[g.darkness(mem, x, y) for x in range(g.xres)]
                for y in range(g.yres)], mem

    def test_clear_then_image_in_the_panel_levels(self):
        grays = [255, 247, 246, 128, 127, 0]
        want = {4: [0, 0, 1, 7, 8, 15], 8: [255 - v for v in grays]}
        for bpp in (4, 8):
            with self.subTest(bpp=bpp), self.device(bpp) as dev:
                self.put_face(dev, "f.png", len(grays), 1, [bytes(grays)])
                self.assertEqual(self.eips(dev, "-c").returncode, 0)
                px, mem = self.pixels(dev)
                self.assertEqual({v for row in px for v in row}, {0})
                self.assertTrue(self.geometry.padding_intact(mem))
                self.assertEqual(
                    self.eips(dev, "-g", "/mnt/us/f.png").returncode, 0)
                px, mem = self.pixels(dev)
                self.assertEqual(px[0][:len(grays)], want[bpp])
                self.assertEqual(px[0][len(grays):] + px[1], [0] * 74)
                self.assertTrue(self.geometry.padding_intact(mem))

    def test_image_is_clipped_to_the_screen(self):
        for bpp in (4, 8):
            with self.subTest(bpp=bpp), self.device(bpp) as dev:
                rows = [bytes(255 - 17 * ((x + y) % 16) for x in range(50))
                        for y in range(30)]
                self.put_face(dev, "big.png", 50, 30, rows)
                self.assertEqual(
                    self.eips(dev, "-g", "/mnt/us/big.png").returncode, 0)
                px, mem = self.pixels(dev)
                scale = 1 if bpp == 4 else 17
                self.assertEqual(px, [[scale * ((x + y) % 16)
                                       for x in range(40)]
                                      for y in range(20)])
                self.assertTrue(self.geometry.padding_intact(mem))

    def test_colour_and_alpha(self):
        cases = [
            (2, bytes([90, 90, 90, 200, 200, 200]), [255 - 90, 255 - 200]),
            # Transparent falls on white paper; opaque keeps its gray.
            (4, bytes([0, 0, 60, 255]), [0, 255 - 60]),
            (6, bytes([0, 0, 0, 0, 30, 30, 30, 255]), [0, 255 - 30]),
        ]
        for color_type, row, want in cases:
            with self.subTest(color_type=color_type), self.device(8) as dev:
                self.put_face(dev, "c.png", 2, 1, [row], color_type)
                self.assertEqual(
                    self.eips(dev, "-g", "/mnt/us/c.png").returncode, 0)
                self.assertEqual(self.pixels(dev)[0][0][:2], want)

    def test_refresh_captures_the_screen(self):
        for bpp in (4, 8):
            with self.subTest(bpp=bpp), self.device(bpp) as dev:
                self.put_face(dev, "f.png", 3, 1, [bytes([0, 136, 255])])
                for args in (["-c"], ["-g", "/mnt/us/f.png"], [""]):
                    self.assertEqual(self.eips(dev, *args).returncode, 0)
                self.assertEqual(dev.frames(), [(1, "-", "frame-00001.png")])
                self.assertEqual(dev.raw_frame(1), dev.framebuffer())
                w, h, rows = read_png_gray(
                    os.path.join(dev.out, "frame-00001.png"))
                self.assertEqual((w, h), (40, 20))
                self.assertEqual(rows[0][:4], bytes([0, 136, 255, 255]))
                self.assertEqual(set(rows[1]), {255})
                with open(os.path.join(dev.out, "latest.png"), "rb") as a, \
                        open(os.path.join(dev.out, "frame-00001.png"),
                             "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_every_call_is_logged_exactly(self):
        with self.device(4) as dev:
            odd = ["a b", '"q"\\', "", "é\t"]
            result = self.eips(dev, *odd)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(
                result.stderr, "eips: unsupported arguments; this stand-in "
                "knows -c, -g FILE and ''\n")
            (event, ) = dev.events()
            self.assertEqual(event["event"], "eips")
            self.assertEqual([emu.event_bytes(a) for a in event["argv"]],
                             [a.encode() for a in ["eips", *odd]])

    def test_errors(self):
        with self.device(4) as dev:
            with open(os.path.join(dev.root, "mnt", "us", "bad.png"),
                      "wb") as f:
                f.write(b"not a picture")
            before = dev.framebuffer()
            cases = [
                (["-g", "/mnt/us/none.png"], 1, "eips: cannot open "
                 "/mnt/us/none.png: No such file or directory\n"),
                (["-g", "/mnt/us/bad.png"], 1, None),
                (["-g"], 2, None),
                (["-c", "-c"], 2, None),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    result = self.eips(dev, *args)
                    self.assertEqual(result.returncode, status)
                    self.assertEqual(len(result.stderr.splitlines()), 1)
                    self.assertTrue(result.stderr.startswith("eips: "))
                    if message:
                        self.assertEqual(result.stderr, message)
                    self.assertEqual(dev.framebuffer(), before)
            # Without a device root of emu-env's, nothing is touched; a
            # refresh only reads the screen, should a broken check let it.
            cases = [
                ({}, "EINK_EMU_ROOT is not set"),
                ({"EINK_EMU_ROOT": "/", "EINK_EMU_OUT": dev.out},
                 "EINK_EMU_ROOT='/' is not a device root that emu-env made"),
            ]
            for variables, why in cases:
                with self.subTest(variables=variables):
                    env = dict(variables, PATH=dev.env["PATH"], LC_ALL="C")
                    result = subprocess.run(["eips", ""], env=env,
                                            capture_output=True, text=True,
                                            check=False)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, f"eips: {why}: run me "
                                     "under emulator/emu-env\n")
                    self.assertEqual(dev.frames(), [])

    def test_face_left_out(self):
        """Left out with --no-face, the face draws nothing, quietly; gone
        from a device made with one, it is an error."""
        with tempfile.TemporaryDirectory() as tmp:
            face = os.path.join(tmp, "face.png")
            emu.write_face(face, 40, 20)
            cases = [
                (["--no-face"], 0, ""),
                (["--face", face], 1, "eips: cannot open /mnt/us/"
                 "clockFrame2.png: No such file or directory\n"),
            ]
            for args, status, stderr in cases:
                with self.subTest(args=args[0]), \
                        Device("--xres", "40", "--yres", "20", *args) as dev:
                    path = os.path.join(dev.root, "mnt", "us",
                                        "clockFrame2.png")
                    if args[0] == "--face":
                        os.remove(path)
                    self.assertFalse(os.path.exists(path))
                    before = dev.framebuffer()
                    result = self.eips(dev, "-g", "/mnt/us/clockFrame2.png")
                    self.assertEqual((result.returncode, result.stderr),
                                     (status, stderr))
                    self.assertEqual(dev.framebuffer(), before)

    def test_injected_failure(self):
        with self.device(4, "--fail", "eips-fail") as dev:
            before = dev.framebuffer()
            for args in (["-c"], [""]):
                result = self.eips(dev, *args)
                self.assertEqual((result.returncode, result.stderr), (1, ""))
            self.assertEqual(dev.framebuffer(), before)
            self.assertEqual(dev.frames(), [])
            self.assertEqual(dev.count("eips"), 2)


class StandInFaults(emu.TestCase):
    """The stand-in eips under faults switched while it runs."""

    def start(self, dev, *args):
        proc = emu.start(["eips", *args], env=dev.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
        self.addCleanup(emu.end_session, proc)
        return proc

    def finish(self, proc):
        """(status, standard error) once it has ended."""
        stderr = proc.communicate(timeout=60)[1]
        return proc.returncode, stderr

    def eips(self, dev, *args):
        return self.finish(self.start(dev, *args))

    def test_missing_hang_and_delay(self):
        with Device("--xres", "40", "--yres", "20", "--no-face") as dev:
            before = dev.framebuffer()
            dev.set_faults("eips-missing")
            self.assertEqual(self.eips(dev, "-c"), (127, "eips: not found "
                             "(the eips-missing fault is on)\n"))
            self.assertEqual(dev.framebuffer(), before)
            self.assertEqual([(e["event"], e["fault"]) for e in dev.events()],
                             [("fault", "eips-missing")])

            dev.set_faults("eips-hang")
            hung = self.start(dev, "")
            time.sleep(0.5)
            self.assertIsNone(hung.poll())
            self.assertEqual(dev.frames(), [])
            dev.set_faults()
            self.assertEqual(self.finish(hung), (0, "eips: hanging while "
                             "the eips-hang fault is on\n"))
            self.assertEqual(len(dev.frames()), 1)

            dev.set_faults("refresh-delay=400")
            start = time.monotonic()
            self.assertEqual(self.eips(dev, ""), (0, ""))
            self.assertGreaterEqual(time.monotonic() - start, 0.4)
            self.assertEqual(len(dev.frames()), 2)

    def test_unknown_words(self):
        with Device("--xres", "40", "--yres", "20", "--no-face") as dev:
            for words in (["eips-hung"], ["refresh-delay=-1"],
                          ["refresh-delay=3600001"], ["refresh-delay="]):
                with self.subTest(words=words):
                    dev.set_faults(*words)
                    self.assertEqual(self.eips(dev, "-c"), (
                        0, f"eips: unknown fault '{words[0]}' in "
                        f"{dev.env['EINK_EMU_FAULTS']} (update-eio, "
                        "eips-hang, eips-missing, refresh-delay=MS up to "
                        "3600000)\n"))


DEVICE_PATHS = ("/dev/fb0", "/proc/eink_fb/update_display",
                "/mnt/us/probe.txt")
ENTRIES = ("open", "open64", "openat", "openat64", "__open_2", "__open64_2",
           "__openat_2", "__openat64_2", "fopen", "fopen64", "freopen",
           "freopen64")
AT_ENTRIES = ("openat", "openat64", "__openat_2", "__openat64_2")
CREATE_ENTRIES = ("creat", "creat64")
# Other spellings of the device paths: (working folder, path, the device
# path it names).
SPELLINGS = [
    (None, "//dev/fb0", "/dev/fb0"),
    (None, "/dev/./fb0", "/dev/fb0"),
    (None, "/dev/../dev/fb0", "/dev/fb0"),
    (None, "/dev//./../dev/fb0", "/dev/fb0"),
    (None, "/../../dev/fb0", "/dev/fb0"),
    (None, "/proc/eink_fb/../eink_fb/update_display",
     "/proc/eink_fb/update_display"),
    (None, "/mnt//us/probe.txt", "/mnt/us/probe.txt"),
    (None, "/mnt/./us/probe.txt", "/mnt/us/probe.txt"),
    (None, "/mnt/us/../us/probe.txt", "/mnt/us/probe.txt"),
    # The kernel's own links to folders.
    (None, "/proc/self/root/dev/fb0", "/dev/fb0"),
    (None, "/proc/self/cwd/fb0", "/dev/fb0"),
    ("/dev", "fb0", "/dev/fb0"),
    ("/dev", "./fb0", "/dev/fb0"),
    ("/proc", "../dev/fb0", "/dev/fb0"),
]
SPELLINGS = [(cwd or "/dev", path, name) for cwd, path, name in SPELLINGS]


def strace_refusal():
    """Why strace cannot watch a program here, or None when it can."""
    try:
        result = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull,
                                 "true"], capture_output=True, text=True,
                                check=False)
    except FileNotFoundError:
        return "no strace (Debian package strace)"
    if result.returncode != 0:
        return "strace cannot trace here: " + result.stderr.strip()
    return None


def paths_reached(log):
    """The paths that the traced processes' file system calls named, but
    for the programs they ran (execve also names its arguments)."""
    reached = []
    with open(log) as f:
        for line in f:
            words = line.split(None, 1)
            call = words[1] if len(words) > 1 else ""
            if call.startswith("execve("):
                continue
            reached += re.findall(r'"((?:[^"\\]|\\.)*)"', call)
    return reached


def probe_lines(stdout):
    """{(entry, path): what it opened} of the probe's output."""
    opened = {}
    for line in stdout.splitlines():
        entry, path, got = line.split(" ", 2)
        opened[entry, path] = got
    return opened


# Run as root in a mount namespace of its own, with a tmpfs of the
# machine's at /mnt that holds /mnt/us/probe.txt: runs each probe command
# of the JSON argument in its folder, under the emulator's environment,
# and prints their outputs and what the machine's /mnt/us then holds.
IN_NAMESPACE = r"""
import json, os, subprocess, sys
plan = json.loads(sys.argv[1])
made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m",
                       "emu-test", "/mnt"], capture_output=True, text=True)
if made.returncode:
    print("cannot mount a tmpfs at /mnt: " + made.stderr.strip(),
          file=sys.stderr)
    sys.exit(77)
os.mkdir("/mnt/us")
with open("/mnt/us/probe.txt", "w") as f:
    f.write("the machine's\n")
outputs = []
for command, cwd in plan["runs"]:
    run = subprocess.run(command, cwd=cwd, env=plan["env"],
                         capture_output=True, text=True, timeout=30)
    outputs.append([run.returncode, run.stdout, run.stderr])
held = {}
for name in sorted(os.listdir("/mnt/us")):
    with open("/mnt/us/" + name) as f:
        held[name] = f.read()
print(json.dumps({"outputs": outputs, "held": held}))
"""


# Run as root in a mount namespace of its own: a tmpfs at TOP holds the
# machine's top folders (bound, or their links copied) and a link mnt ->
# var/mnt whose us/probe.txt is the machine's; chrooted there, the probe
# opens /mnt/us/probe.txt under each environment. Prints the outputs and
# what the machine's file then holds.
IN_CHROOT = r"""
import json, os, subprocess, sys
plan = json.loads(sys.argv[1])
top = plan["top"]
os.mkdir(top)
def mount(*args):
    made = subprocess.run(["mount", *args], capture_output=True, text=True)
    if made.returncode:
        print("cannot mount: " + made.stderr.strip(), file=sys.stderr)
        sys.exit(77)
mount("-t", "tmpfs", "-o", "size=1m", "emu-test", top)
for name in sorted(os.listdir("/")):
    there = os.path.join(top, name)
    # The machine's /var is not touched: the link's folder is made anew.
    if name in ("mnt", "var") or not os.path.isdir("/" + name):
        continue
    if os.path.islink("/" + name):
        os.symlink(os.readlink("/" + name), there)
        continue
    os.mkdir(there)
    mount("--rbind", "/" + name, there)
os.makedirs(os.path.join(top, "var", "mnt", "us"))
os.symlink("var/mnt", os.path.join(top, "mnt"))
os.chroot(top)
os.chdir("/")
with open("/var/mnt/us/probe.txt", "w") as f:
    f.write("the machine's\n")
outputs = []
for env in plan["envs"]:
    run = subprocess.run([plan["probe"], "/mnt/us/probe.txt"], env=env,
                         capture_output=True, text=True, timeout=30)
    outputs.append([run.returncode, run.stdout, run.stderr])
with open("/var/mnt/us/probe.txt") as f:
    held = f.read()
print(json.dumps({"outputs": outputs, "held": held}))
"""


class Shim(emu.TestCase):
    """The preloaded library sends every open of a device path, by each C
    library entry and however the path is spelled, to the emulated device,
    and without a device root it refuses them: the host's own is never
    opened."""

    def probe(self, env, paths, cwd=None, trace=None, options=(),
              entries=ENTRIES):
        """Runs the probe on the paths; ({(entry, path): result},
        stderr). With trace, strace writes its log there."""
        command = [emu.OPEN_PROBE, *options, *paths]
        if trace:
            command = ["strace", "-f", "-qq", "-s", "4096", "-e",
                       "trace=%file", "-o", trace, *command]
        result = subprocess.run(command, env=env, cwd=cwd,
                                capture_output=True, text=True, check=False,
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        opened = probe_lines(result.stdout)
        self.assertEqual(set(opened), {(e, p) for e in entries for p in paths})
        return opened, result.stderr

    def in_namespace(self, script, plan, why):
        """What the Python script prints as JSON, run with the plan in a
        mount namespace of its own (tests/in-namespace, as root or in a user
        namespace, in a chroot too); the test is skipped, saying why, where
        no such namespace can be had."""
        result = emu.run_command(
            [emu.IN_NAMESPACE, sys.executable, "-c", script,
             json.dumps(plan)], 120)
        if result.returncode == 77:
            self.skipTest(why + ": " + result.stderr.strip())
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_every_entry_opens_the_emulated_file(self):
        with Device("--no-face") as dev:
            with open(dev.root + "/mnt/us/probe.txt", "w") as f:
                f.write("on the device\n")
            opened, stderr = self.probe(dev.env, DEVICE_PATHS)
            self.assertEqual(stderr, "")
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, path=path):
                    self.assertEqual(got, dev.root + path)
            for cwd, path, name in SPELLINGS:
                opened, stderr = self.probe(dev.env, [path], cwd=cwd)
                self.assertEqual(stderr, "")
                for (entry, _), got in opened.items():
                    with self.subTest(entry=entry, cwd=cwd, path=path):
                        self.assertEqual(got, dev.root + name)
            # A descriptor of the machine's /dev, which the library did
            # not open.
            opened, _ = self.probe(dev.env, ["fb0", "./fb0", "../dev/fb0"],
                                   options=["--at", "/dev"],
                                   entries=AT_ENTRIES)
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, at="/dev", path=path):
                    self.assertEqual(got, dev.root + "/dev/fb0")

    def test_links_stay_in_the_device(self):
        """Links in the emulated root are followed inside it, as if it
        were the top of the file system: none leads to the machine's."""
        with Device("--no-face") as dev:
            us = os.path.join(dev.root, "mnt", "us")
            links = {
                "zero": "/dev/zero",
                "out": "../../../../../../../../dev/zero",
                "fb": "../../dev/fb0",
                "abs": "/dev/fb0",
                "dev": "/dev",
                "loop": "loop",
            }
            for name, target in links.items():
                os.symlink(target, os.path.join(us, name))
            fb0 = dev.root + "/dev/fb0"
            cases = [
                ("/mnt/us/zero", "error ENOENT"),
                ("/mnt/us/out", "error ENOENT"),
                ("/mnt/us/dev/zero", "error ENOENT"),
                ("/mnt/us/dev/../../etc/passwd", "error ENOENT"),
                ("/mnt/us/fb", fb0),
                ("/mnt/us/abs", fb0),
                ("/mnt/us/dev/fb0", fb0),
                ("/mnt/us/loop", "error ELOOP"),
                # Named by their place on the machine, they are the
                # device's all the same.
                (us + "/zero", "error ENOENT"),
                (us + "/dev/zero", "error ENOENT"),
                (us + "/abs", fb0),
                (dev.root + "/../root/mnt/us/zero", "error ENOENT"),
            ]
            paths = [path for path, _ in cases]
            opened, _ = self.probe(dev.env, paths)
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, path=path):
                    self.assertEqual(got, dict(cases)[path])
            # Relative to a descriptor of the root's /mnt/us that the
            # library did not open.
            names = ["zero", "out", "dev/zero", "abs"]
            opened, _ = self.probe(dev.env, names, options=["--at", us],
                                   entries=AT_ENTRIES)
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, at=us, path=path):
                    self.assertEqual(got, dict(cases)["/mnt/us/" + path])

    def test_the_root_left_by_its_own_name(self):
        """Entered by its place on the machine, the root's ".." leads back
        out, as the kernel has it: a program walking the machine's folders
        (rm -r of one that holds the root) comes back where it was."""
        with Device("--no-face") as dev:
            beside = os.path.join(os.path.dirname(dev.root), "beside.txt")
            with open(beside, "w") as f:
                f.write("beside the root\n")
            paths = [dev.root + "/../beside.txt",
                     dev.root + "/mnt/us/../../../beside.txt"]
            opened, _ = self.probe(dev.env, paths)
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, path=path):
                    self.assertEqual(got, beside)
            opened, _ = self.probe(dev.env, ["../beside.txt"],
                                   options=["--at", dev.root],
                                   entries=AT_ENTRIES)
            for (entry, path), got in opened.items():
                with self.subTest(entry=entry, at=dev.root, path=path):
                    self.assertEqual(got, beside)
            tree = os.path.dirname(dev.root)
            done = subprocess.run(["rm", "-rf", dev.root], env=dev.env,
                                  capture_output=True, text=True,
                                  check=False, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertFalse(os.path.exists(dev.root))
            self.assertTrue(os.path.exists(beside), os.listdir(tree))

    def test_the_machines_own_files_stay_untouched(self):
        """In a mount namespace of its own, with a tmpfs at /mnt: no way
        to name /mnt/us reaches the machine's."""
        if not shutil.which("unshare"):
            self.skipTest("no unshare (Debian package util-linux)")
        with Device("--no-face") as dev:
            with open(dev.root + "/mnt/us/probe.txt", "w") as f:
                f.write("on the device\n")
            reads = ["/mnt/us/probe.txt", "/mnt//us/probe.txt",
                     "/mnt/./us/probe.txt", "/mnt/us/../us/probe.txt",
                     "/mnt/us/./probe.txt"]
            made = ["/mnt/us/new.txt", "/mnt//us/new2.txt", "new3.txt"]
            # (command, folder, entries, {path: the device path it names})
            runs = [
                ([*reads], "/", ENTRIES,
                 dict.fromkeys(reads, "/mnt/us/probe.txt")),
                (["probe.txt"], "/mnt/us", ENTRIES,
                 {"probe.txt": "/mnt/us/probe.txt"}),
                (["--at", "/mnt/us", "probe.txt"], "/", AT_ENTRIES,
                 {"probe.txt": "/mnt/us/probe.txt"}),
                (["--at", "/mnt", "us/probe.txt"], "/", AT_ENTRIES,
                 {"us/probe.txt": "/mnt/us/probe.txt"}),
                (["--create", *made], "/mnt/us", CREATE_ENTRIES, {
                    p: "/mnt/us/" + os.path.basename(p) for p in made}),
            ]
            plan = {"env": dev.env,
                    "runs": [([emu.OPEN_PROBE, *args], cwd)
                             for args, cwd, _, _ in runs]}
            got = self.in_namespace(IN_NAMESPACE, plan,
                                    "no mount namespace with a tmpfs here")
            self.assertEqual(got["held"], {"probe.txt": "the machine's\n"})
            for (status, stdout, stderr), (args, cwd, entries, names) in \
                    zip(got["outputs"], runs):
                self.assertEqual((status, stderr), (0, ""), args)
                opened = probe_lines(stdout)
                self.assertEqual(set(opened),
                                 {(e, p) for e in entries for p in names})
                for (entry, path), file in opened.items():
                    with self.subTest(entry=entry, cwd=cwd, path=path):
                        self.assertEqual(file, dev.root + names[path])
            for path in made:
                self.assertTrue(os.path.exists(
                    os.path.join(dev.root, "mnt", "us",
                                 os.path.basename(path))), path)

    def test_a_link_of_the_machines_at_mnt(self):
        """Where the machine's /mnt is a link (to var/mnt, as on some
        systems), /mnt/us is the device's all the same: a chroot of the
        machine's folders with such a link, in a mount namespace."""
        if not shutil.which("unshare"):
            self.skipTest("no unshare (Debian package util-linux)")
        with Device("--no-face") as dev:
            with open(dev.root + "/mnt/us/probe.txt", "w") as f:
                f.write("on the device\n")
            unset = {k: v for k, v in dev.env.items()
                     if k not in ("EINK_EMU_ROOT", "EINK_EMU_OUT")}
            path = "/mnt/us/probe.txt"
            plan = {"top": os.path.join(dev.dir, "top"),
                    "probe": emu.OPEN_PROBE,
                    "envs": [dev.env, unset]}
            got = self.in_namespace(IN_CHROOT, plan,
                                    "no chroot in a mount namespace here")
            self.assertEqual(got["held"], "the machine's\n")
            (active, refused) = got["outputs"]
            for (status, stdout, stderr), want in (
                    (active, dev.root + path), (refused, "error EACCES")):
                self.assertEqual(status, 0, stderr)
                for (entry, _), file in probe_lines(stdout).items():
                    with self.subTest(entry=entry, want=want):
                        self.assertEqual(file, want)

    def test_refused_without_a_device_root(self):
        why = strace_refusal()
        if why:
            self.skipTest(why)
        with Device("--no-face") as dev:
            plain = os.path.join(dev.dir, "plain")
            os.mkdir(plain)
            unset = {k: v for k, v in dev.env.items()
                     if k not in ("EINK_EMU_ROOT", "EINK_EMU_OUT")}
            cases = [
                ("unset", unset, "EINK_EMU_ROOT is not set"),
                ("empty", dict(dev.env, EINK_EMU_ROOT=""),
                 "EINK_EMU_ROOT is not set"),
                # Relative, from the folder that holds the real one.
                ("relative", dict(dev.env, EINK_EMU_ROOT="root"),
                 "EINK_EMU_ROOT='root' is not a device root"),
                ("slash", dict(dev.env, EINK_EMU_ROOT="/"),
                 "EINK_EMU_ROOT='/' is not a device root"),
                ("no mark", dict(dev.env, EINK_EMU_ROOT=plain),
                 f"EINK_EMU_ROOT='{plain}' is not a device root"),
                ("missing", dict(dev.env, EINK_EMU_ROOT=plain + "/none"),
                 f"EINK_EMU_ROOT='{plain}/none' is not a device root"),
                ("out not made", dict(dev.env, EINK_EMU_OUT=plain),
                 f"EINK_EMU_OUT='{plain}' is not an out directory"),
            ]
            # Each spelling from its folder, and relative to a descriptor
            # of the machine's /dev.
            runs = [(dev.dir, DEVICE_PATHS, (), ENTRIES)]
            runs += [(cwd, [path], (), ENTRIES)
                     for cwd, path, _ in SPELLINGS]
            runs += [("/", ["fb0", "../dev/fb0"], ("--at", "/dev"),
                      AT_ENTRIES)]
            named = set(DEVICE_PATHS) | {p for _, p, _ in SPELLINGS}
            for name, env, why in cases:
                for cwd, paths, options, entries in runs:
                    with self.subTest(name, cwd=cwd, paths=paths):
                        log = os.path.join(dev.dir, "trace")
                        opened, stderr = self.probe(
                            env, paths, cwd=cwd, trace=log,
                            options=options, entries=entries)
                        self.assertEqual(set(opened.values()),
                                         {"error EACCES"})
                        lines = stderr.splitlines()
                        self.assertEqual(len(lines), 1, stderr)
                        self.assertTrue(
                            lines[0].startswith("eink-emu: " + why),
                            lines[0])
                        reached = paths_reached(log)
                        # The trace saw the library being loaded.
                        self.assertTrue(any("libeink-emu.so" in p
                                            for p in reached), reached)
                        self.assertEqual(
                            [p for p in reached if p in named or
                             os.path.normpath(p) in DEVICE_PATHS], [])

    def test_tied_to_its_parent(self):
        """EINK_EMU_DIES_WITH: a program whose parent is not the process
        named any more, which has ended, does not run."""
        with Device("--no-face") as dev:
            cases = [
                (str(os.getpid()), None),
                (str(os.getppid()), f"eink-emu: pid {os.getppid()}, which "
                 "this program must end with, is not its parent: it has "
                 "ended"),
                ("12x", "eink-emu: EINK_EMU_DIES_WITH must be a process id, "
                 "not '12x'"),
                ("0", "eink-emu: EINK_EMU_DIES_WITH must be a process id, "
                 "not '0'"),
            ]
            for value, refusal in cases:
                with self.subTest(value=value):
                    result = subprocess.run(
                        [emu.OPEN_PROBE, "/dev/fb0"], capture_output=True,
                        text=True, check=False, timeout=30,
                        env=dict(dev.env, EINK_EMU_DIES_WITH=value))
                    if refusal is None:
                        self.assertEqual(result.returncode, 0)
                        self.assertIn(f"open /dev/fb0 {dev.root}/dev/fb0\n",
                                      result.stdout)
                    else:
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(result.stdout, "")
                        self.assertEqual(result.stderr, refusal + "\n")


class HandModel(emu.TestCase):
    """The tests' model of the hands gives the clock's segments."""

    def test_segments(self):
        up = [((300, 420), (300, 225), 0), ((300, 420), (300, 225), 1),
              ((300, 420), (300, 250), 2)]
        cases = dict(emu.HANDS, **{"00:00:00": up, "12:00:00": up})
        for hms, want in cases.items():
            with self.subTest(time=hms):
                self.assertEqual(emu.hands_at(Geometry(), hms), want)

    def test_round_px(self):
        for v, want in ((0.5, 0), (1.5, 2), (2.5, 2), (-3.7, 0),
                        (2.0**40, 0xFFFFFFFF)):
            with self.subTest(v=v):
                self.assertEqual(emu.round_px(v), want)


def run(*args, timeout=60, **kw):
    return emu.run_command(list(args), timeout, **kw)


class EmuEnv(emu.TestCase):

    def setUp(self):
        super().setUp()
        self._tmp = tempfile.TemporaryDirectory(prefix="emu-env-test-")
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def env_of(self, *args):
        result = run(emu.EMU_ENV, "--build", emu.BUILD, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Evaluated by the shell, as a user would. The env that prints
        # them runs under libfaketime, which adds FAKETIME_SHARED, the
        # names of that process's own semaphore and memory: gone with it,
        # they would make a later program's libfaketime fail at its start.
        shown = run("sh", "-c", 'eval "$1"; env', "sh", result.stdout)
        return dict(
            line.split("=", 1) for line in shown.stdout.splitlines()
            if "=" in line and not line.startswith("FAKETIME_SHARED="))

    def test_bad_arguments(self):
        root = os.path.join(self.tmp, "r")
        foreign = os.path.join(self.tmp, "foreign")
        os.mkdir(foreign)
        with open(os.path.join(foreign, "keep"), "w") as f:
            f.write("mine")
        face = os.path.join(self.tmp, "face.png")
        with open(face, "wb") as f:
            f.write(emu.png_bytes(1, 1, [b"\x80"]))
        # The signature alone, without the header chunk after it.
        not_png = os.path.join(self.tmp, "signature-only.png")
        with open(not_png, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 16)
        # Mistakes in the command line, each with words its line must
        # hold, or "": status 2.
        usage = [
            ([], ""),
            (["--root"], ""),
            (["--root", root, "--frobnicate"], ""),
            (["--root", root, "--xres", "abc"], ""),
            (["--root", root, "--yres", "-5"], ""),
            (["--root", root, "--bpp", "0"], ""),
            (["--root", root, "--xres", "100000", "--yres", "100000"], ""),
            # Past any panel: a framebuffer file of hundreds of MB.
            (["--root", root, "--xres", "20000", "--yres", "20000"],
             "--xres must be at most 4096 (no e-ink panel is that large), "
             "not '20000'"),
            (["--root", root, "--yres", "4097"], "--yres must be at most "
             "4096"),
            (["--root", root, "--xres-virtual", "4097"], "--xres-virtual "
             "must be at most 4096"),
            (["--root", root, "--xres", "4096", "--bpp", "1",
              "--xres-virtual", "4097"], "--xres-virtual must be at most"),
            (["--root", root, "--fail", "open,bogus"], ""),
            (["--root", root, "--at", "yesterday"], ""),
            (["--root", root, "--at", "2024-13-01 10:00:00"], ""),
            (["--root", root, "--speed", "0"], ""),
            (["--root", root, "--speed", "fast"], ""),
            (["--root", root, "--face", face, "--no-face"],
             "--face and --no-face exclude each other"),
            (["--root", root, "--no-face", "--face", face],
             "--face and --no-face exclude each other"),
            (["--root", root, "--out", root], ""),
            (["--root", "/"], "--root must not be the root folder /"),
            (["--root", "--raw"], "--root needs a value, not the option "
             "'--raw'"),
        ]
        # A value forgotten: the next option is not taken as one.
        usage += [(["--root", root, option, "--raw"], f"{option} needs a "
                   "value, not the option '--raw'") for option in (
            "--out", "--build", "--xres", "--yres", "--xres-virtual",
            "--bpp", "--face", "--fail", "--at", "--speed", "--max-frames",
            "--keep", "--program", "--lock-fd")]
        # What the files given are, or the folders: status 1.
        other = [
            (["--root", root, "--face", os.path.join(self.tmp, "none.png")],
             "cannot read the face image"),
            (["--root", root, "--face", "/etc/passwd"],
             "the face image '/etc/passwd' is not a PNG file"),
            (["--root", root, "--face", not_png],
             f"the face image '{not_png}' is not a PNG file"),
            (["--root", root, "--build", os.path.join(self.tmp, "nobuild")],
             ""),
            (["--root", foreign], ""),
            (["--root", root, "--out", foreign], ""),
            (["--root", "/proc/no-folder-can-be-made-here"],
             "cannot write into /proc for the out directory /proc/no-folder-"
             "can-be-made-here/out: "),
            # A file in the way is named, not the folder that holds it.
            (["--root", os.path.join(not_png, "root")],
             f"cannot write into {not_png} for the out directory "
             f"{not_png}/root/out: Not a directory"),
        ]
        cases = [(a, w, 2) for a, w in usage] + [(a, w, 1) for a, w in other]
        for args, words, status in cases:
            with self.subTest(args=args):
                result = run(emu.EMU_ENV, *args) if "--build" in args else \
                    run(emu.EMU_ENV, "--build", emu.BUILD, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1,
                                 result.stderr)
                self.assertTrue(result.stderr.startswith("emu-env: "))
                self.assertIn(words, result.stderr)
        with open(os.path.join(foreign, "keep")) as f:
            self.assertEqual(f.read(), "mine")

    def test_local_time_of_the_zone(self):
        """--at is a local time: one the zone skips is refused, one that
        comes twice is taken as the warning says, and as libfaketime
        starts the program."""
        root = os.path.join(self.tmp, "r")
        cases = [
            ("Europe/Berlin", "2024-03-31 02:30:00", "is no local time in "
             "the time zone TZ=Europe/Berlin: its clocks skip it", None),
            ("America/New_York", "2024-03-10 02:30:00", "is no local time",
             None),
            ("Europe/Berlin", "2024-10-27 02:30:00", "comes twice in the "
             "time zone TZ=Europe/Berlin (as when summer time ends); the "
             "clock starts at the second, CET (UTC+0100)", "CET"),
            ("America/New_York", "2024-11-03 01:30:00", "the clock starts "
             "at the first, EDT (UTC-0400)", "EDT"),
            ("Europe/Berlin", "2024-10-27 01:30:00", "", "CEST"),
            ("Europe/Berlin", "2024-03-31 01:59:59", "", "CET"),
        ]
        for zone, at, words, starts in cases:
            with self.subTest(zone=zone, at=at):
                env = dict(os.environ, TZ=zone)
                result = run(emu.EMU_ENV, "--build", emu.BUILD, "--root",
                             root, "--at", at, env=env)
                # A time the zone skips is a mistake in the command line.
                self.assertEqual(result.returncode, 0 if starts else 2,
                                 result.stderr)
                if words:
                    self.assertEqual(len(result.stderr.splitlines()), 1)
                    self.assertIn(f'emu-env: --at "{at}" ', result.stderr)
                    self.assertIn(words, result.stderr)
                else:
                    self.assertEqual(result.stderr, "")
                if starts:
                    shown = run("sh", "-c", 'eval "$1"; date "+%F %T %Z"',
                                "sh", result.stdout, env=env)
                    self.assertEqual(shown.stdout, f"{at} {starts}\n")

    def test_device_made(self):
        root = os.path.join(self.tmp, "r")
        face = os.path.join(self.tmp, "face.png")
        with open(face, "wb") as f:
            f.write(emu.png_bytes(1, 1, [b"\x80"]))
        cases = [
            ([], 240000, True),
            (["--bpp", "8", "--xres-virtual", "640"], 512000, True),
            (["--bpp", "16", "--no-update-file"], 960000, False),
            # The largest screen taken.
            (["--xres", "4096", "--yres", "4096", "--bpp", "1"],
             4096 * 512, True),
            # Lines padded to whole bytes, unless the width is given.
            (["--xres", "601"], 800 * 301, True),
            (["--xres", "601", "--bpp", "1"], 800 * 76, True),
            (["--xres", "601", "--xres-virtual", "601"], 800 * 300, True),
        ]
        for args, size, update_file in cases:
            with self.subTest(args=args):
                env = self.env_of("--root", root, "--face", face, *args)
                # Made afresh, also where an earlier device stood.
                self.assertFalse(
                    os.path.exists(os.path.join(root, "out", "frames.log")))
                with open(os.path.join(root, "dev", "fb0"), "rb") as f:
                    self.assertEqual(f.read(), bytes([emu.POWER_ON]) * size)
                self.assertEqual(
                    os.path.exists(
                        os.path.join(root, "proc", "eink_fb",
                                     "update_display")), update_file)
                with open(os.path.join(root, "mnt", "us", "clockFrame2.png"),
                          "rb") as a, open(face, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                self.assertEqual(env["EINK_EMU_ROOT"], root)
                self.assertEqual(env["EINK_EMU_OUT"], os.path.join(root, "out"))
                with open(os.path.join(root, "out", "frames.log"), "w") as f:
                    f.write("old\n")

    def test_path_and_preload(self):
        root = os.path.join(self.tmp, "r")
        bin_dir = os.path.join(emu.BUILD, "emulator", "bin")
        env = self.env_of("--root", root)
        dirs = env["PATH"].split(":")
        self.assertEqual(dirs[0], bin_dir)
        # By name, found through the library path, which takes spaces.
        self.assertEqual(env["LD_PRELOAD"], "libeink-emu.so")
        self.assertEqual(env["LD_LIBRARY_PATH"].split(":")[0],
                         os.path.join(emu.BUILD, "emulator"))
        self.assertNotIn("FAKETIME", env)
        # Made again from inside its own environment: one stand-in only.
        again = run(emu.EMU_ENV, "--build", emu.BUILD, "--root", root,
                    env=dict(os.environ, PATH=env["PATH"]))
        self.assertEqual(again.stdout.count(bin_dir), 1)
        # The caller's library path stays, after the emulator's.
        lib_dir = os.path.join(emu.BUILD, "emulator")
        again = run(emu.EMU_ENV, "--build", emu.BUILD, "--root", root,
                    env=dict(os.environ, LD_LIBRARY_PATH=lib_dir + ":/opt/x"))
        self.assertIn(f"export LD_LIBRARY_PATH='{lib_dir}:/opt/x'\n",
                      again.stdout)
        missing = self.env_of("--root", root, "--fail", "eips-missing")
        self.assertNotIn(bin_dir, missing["PATH"].split(":"))
        timed = self.env_of("--root", root, "--at", "2024-03-01 10:08:37",
                            "--speed", "2.5")
        self.assertEqual(timed["FAKETIME"], "@2024-03-01 10:08:37 x2.5")
        # Where the preloaded library starts the program's time, in the
        # zone the program gets.
        self.assertEqual(timed["EINK_EMU_START"], "%d %s" % (time.mktime(
            time.strptime("2024-03-01 10:08:37", "%Y-%m-%d %H:%M:%S")),
                                                            timed["FAKETIME"]))
        # With --speed alone, the time emu-env ran.
        before = int(time.time())
        sped = self.env_of("--root", root, "--speed", "2")
        start, fake = sped["EINK_EMU_START"].split(" ", 1)
        self.assertEqual(fake, sped["FAKETIME"])
        self.assertEqual(fake, "+0 x2")
        self.assertGreaterEqual(int(start), before)
        self.assertLessEqual(int(start), time.time())
        self.assertIn("libfaketime.so.1", timed["LD_PRELOAD"])

    def test_start_at_the_first_reading(self):
        """The start that EINK_EMU_START gives the preloaded library holds
        as long as FAKETIME is the one emu-env set; a FAKETIME of the
        caller's own is libfaketime's alone. (That the clock's set-up does
        not count: Emulate.test_first_frame_shows_the_time_given.)"""
        root = os.path.join(self.tmp, "r")
        env = self.env_of("--root", root, "--at", "2024-03-01 10:08:37",
                          "--speed", "2")
        cases = [(env, "2024-03-01 10:08:37"),
                 (dict(env, FAKETIME="@2030-01-01 00:00:00"),
                  "2030-01-01 00:00:00")]
        for run_env, want in cases:
            with self.subTest(faketime=run_env["FAKETIME"]):
                shown = run("date", "+%s", env=run_env)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                lead = int(shown.stdout) - int(time.mktime(time.strptime(
                    want, "%Y-%m-%d %H:%M:%S")))
                self.assertIn(lead, (0, 1), shown.stdout)

    def test_help(self):
        result = run(emu.EMU_ENV, "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--root DIR", result.stdout)


class Emulate(emu.TestCase):
    """scripts/emulate on an existing build."""

    def setUp(self):
        super().setUp()
        self._tmp = tempfile.TemporaryDirectory(prefix="emulate-test-")
        self.out = os.path.join(self._tmp.name, "out")
        self.addCleanup(self._tmp.cleanup)

    def emulate(self, *args):
        return [EMULATE, "--build", emu.BUILD, "--out", self.out, *args]

    def test_frames(self):
        result = run(*self.emulate("--frames", "2", "--no-face", "--", "0"),
                     timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The face left out is no failure: the line that the clock runs
        # alone, and how it ends.
        self.assertEqual(result.stderr, "emulate: eink-clock runs on the "
                         f"emulated device; frames go to {self.out}/ (it "
                         "stops after frame 2)\n")
        self.assertFalse(
            os.path.exists(os.path.join(self.out, "clock.error")))
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, lines)
        for n, line in enumerate(lines, 1):
            number, day, clock, path = line.split()
            self.assertEqual(int(number), n)
            time.strptime(day + " " + clock, "%Y-%m-%d %H:%M:%S")
            self.assertEqual(path, os.path.join(self.out,
                                                "frame-%05d.png" % n))
        pngs = sorted(f for f in os.listdir(self.out) if f.endswith(".png"))
        self.assertEqual(pngs,
                         ["frame-00001.png", "frame-00002.png", "latest.png"])
        self.assertFalse(os.path.exists(os.path.join(self.out, "clock.pid")))

    def test_ctrl_c_stops_the_clock(self):
        proc = emu.start(self.emulate("--no-face"), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        self.addCleanup(emu.end_session, proc)
        # The first frame listed; the line that the clock runs came first.
        self.assertTrue(proc.stdout.readline())
        with open(os.path.join(self.out, "clock.pid")) as f:
            clock = emu.child_of(proc, int(f.read()), "eink-clock")
        self.assertIsNotNone(clock)
        self.addCleanup(os.close, clock)
        self.addCleanup(emu.send, clock, signal.SIGKILL)
        os.killpg(proc.pid, signal.SIGINT)  # what the terminal does
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertEqual(stderr.decode().splitlines()[0], "emulate: "
                         "eink-clock runs on the emulated device; frames go "
                         f"to {self.out}/ (Ctrl-C stops)")
        self.assertTrue(emu.ended(clock))

    def test_clock_failure_is_reported(self):
        """A clock that fails at once: its own line, kept for the page,
        then the script's, and never a word that it runs."""
        cases = [
            (["--fail", "open"],
             "eink-clock: cannot open /dev/fb0: Permission denied"),
            (["--fail", "mmap"], "eink-clock: cannot map 240000 bytes of "
             "/dev/fb0: Cannot allocate memory"),
            (["--bpp", "32"], "eink-clock: /dev/fb0: unsupported depth of "
             "32 bits per pixel (needs 4 or 8)"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                result = run(*self.emulate("--no-face", *args), timeout=120)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.splitlines(), [
                    line, "emulate: eink-clock stopped by itself with "
                    "status 1"
                ])
                with open(os.path.join(self.out, "clock.error")) as f:
                    self.assertEqual(f.read(), line + "\n")

    def test_first_frame_shows_the_time_given(self):
        """At any speed: the clock's set-up before its first frame (some
        hundredths of a second, libfaketime counting from its load) does
        not push it past --at."""
        at = "2024-03-01 10:08:37"
        # The clock reads the time twice for its first frame, a moment
        # apart, which the speed stretches.
        for speed, slack in (("1", 1), ("500", 2), ("10000", 60)):
            with self.subTest(speed=speed):
                result = run(*self.emulate("--frames", "1", "--no-face",
                                           "--at", at, "--speed", speed),
                             timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                shown = " ".join(result.stdout.split()[1:3])
                lead = emu.shown_seconds(shown) - emu.shown_seconds(at)
                self.assertGreaterEqual(lead, 0, shown)
                self.assertLessEqual(lead, slack, shown)

    def test_bad_arguments(self):
        for args in (["--frames", "x"], ["--frobnicate"], ["--bpp"],
                     ["--bpp", "x"], ["--", "x"]):
            with self.subTest(args=args):
                result = run(*self.emulate(*args), timeout=120)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1,
                                 result.stderr)

    def test_help(self):
        result = run(EMULATE, "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--frames N", result.stdout)


if __name__ == "__main__":
    emu.main()
