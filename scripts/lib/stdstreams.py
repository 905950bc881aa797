"""The standard streams of our Python commands, which may be started with
any of them closed. Python leaves a closed one as None, where print() takes
standard output instead and a usage error ends with another status; and a
shell that opened its script on a closed standard error may leave it there,
read-only, for the program it starts. Each of those is opened on /dev/null
(a line written to it is lost, not an error), so that no file opened later
takes its number either. Called first thing, before any other work."""

import fcntl
import os
import sys

# The way each must be open, and the name of its stream in sys.
STREAMS = ((0, os.O_RDONLY, "stdin"), (1, os.O_WRONLY, "stdout"),
           (2, os.O_WRONLY, "stderr"))


def usable(fd, mode):
    try:
        have = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE
    except OSError:
        return False  # closed
    return have in (mode, os.O_RDWR)


def open_std_streams():
    for fd, mode, name in STREAMS:
        if usable(fd, mode):
            continue
        null = os.open(os.devnull, mode)
        if null != fd:
            os.dup2(null, fd)  # inheritable, as a standard stream is
            os.close(null)
        else:
            os.set_inheritable(fd, True)
        stream = getattr(sys, name)
        if stream is None:
            stream = open(fd, "r" if fd == 0 else "w", closefd=False,
                          encoding="utf-8", errors="backslashreplace")
            setattr(sys, name, stream)
            setattr(sys, f"__{name}__", stream)
