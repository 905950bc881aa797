"""A scratch folder for a test program that goes with it however it ends,
even by KILL: a guardian removes it (and first what is mounted in it) once
a pipe, whose writing end only the test program holds, ends. The guardian
is neither the program's child nor in its session: at a time-out CTest or
scripts/test kills the test's process group and what descends from it."""

import os
import subprocess
import tempfile

# Removes the folder $1 once its standard input ends, what is mounted in it
# first.
_GUARD = r"""read -r _ || :
awk -v d="$1/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r m; do umount -l "$m"; done
rm -rf "$1"
"""


def guarded_scratch(prefix, parent=None):
    """A new folder (in parent, else the system's temporary folder), and
    the pipe's end that keeps it: held open, never inherited, until the
    program ends."""
    scratch = tempfile.mkdtemp(prefix=prefix, dir=parent)
    read, write = os.pipe()  # neither end inherited by what tests start
    subprocess.run(
        ["sh", "-c", f'setsid sh -c "$0" guardian "$1" <&{read} {read}<&- &',
         _GUARD, scratch], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        pass_fds=(read, ), check=True)
    os.close(read)
    return scratch, write
