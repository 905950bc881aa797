"""The old kernels' model, read from kernels/old-kernels.tsv: the kernels
the old-kernel tier simulates, each one's last syscall number, and the
flags each did not know yet. Also writes it as the C++ header that
eink-launcher and eink-probe include (python3 kernels/model.py --header
OUT)."""

import sys
from pathlib import Path

TABLE = Path(__file__).resolve().parent / "old-kernels.tsv"

# The calls whose first argument is a clock id.
CLOCK_CALLS = ["timer_create", "clock_settime", "clock_gettime",
               "clock_getres", "clock_nanosleep", "timerfd_create"]
# An old kernel's errors the launcher can give.
ERRORS = {"EINVAL", "ENOSYS", "EOPNOTSUPP"}
# The one flag the launcher can simulate as ignored: it opens the file
# itself, without it.
IGNORED = {("open", 1, 0x80000), ("openat", 2, 0x80000)}


class ModelError(Exception):
    pass


def version_key(version):
    """"2.6.32" as (2, 6, 32), for comparing."""
    try:
        return tuple(int(p) for p in version.split("."))
    except ValueError:
        raise ModelError(f"not a kernel version: {version!r}") from None


def version_code(version):
    """The kernel's own KERNEL_VERSION(a, b, c) of it."""
    a, b, c = (version_key(version) + (0, 0))[:3]
    return (a << 16) | (b << 8) | c


class Kernel:
    def __init__(self, version, last_nr, probe_only):
        self.version, self.last_nr = version, last_nr
        self.probe_only = probe_only
        self.key = version_key(version)


class Flag:
    def __init__(self, since, calls, arg, match, value, name, before):
        self.since, self.calls, self.arg = since, calls, arg
        self.match, self.value, self.name = match, value, name
        self.before = before  # an errno's name, or "ignored"
        self.key = version_key(since)

    def known_at(self, kernel):
        return kernel.key >= self.key


class Model:
    def __init__(self, kernels, flags):
        self.all_kernels = kernels
        # The devices' kernels: the clock runs at each.
        self.kernels = [k for k in kernels if not k.probe_only]
        self.flags = flags

    def kernel(self, version):
        return next(k for k in self.all_kernels if k.version == version)

    def versions(self):
        """The devices' kernels as a sentence: "2.6.22, 2.6.26 … and 3.2"."""
        v = [k.version for k in self.kernels]
        return ", ".join(v[:-1]) + " and " + v[-1]

    def oldest(self):
        return self.kernels[0].version

    def newest(self):
        return self.kernels[-1].version


def parse(text, where=str(TABLE)):
    """The model in text; a ModelError names the line at fault."""
    kernels, flags = [], []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        at = f"{where}:{n}"
        try:
            if f[0] == "kernel" and len(f) in (3, 4):
                if len(f) == 4 and f[3] != "probe":
                    raise ModelError(f"{at}: the fourth field is 'probe' "
                                     f"or nothing, not {f[3]!r}")
                kernels.append(Kernel(f[1], int(f[2]), len(f) == 4))
            elif f[0] == "flag" and len(f) == 8:
                since, calls, arg, match, value, name, before = f[1:]
                calls = [c for part in calls.split(",")
                         for c in (CLOCK_CALLS if part == "clock"
                                   else [part])]
                flag = Flag(since, calls, int(arg), match, int(value, 0),
                            name, before)
                if match not in ("eq", "bits"):
                    raise ModelError(f"{at}: MATCH is eq or bits, not "
                                     f"{match!r}")
                if before not in ERRORS and before != "ignored":
                    raise ModelError(f"{at}: BEFORE is one of "
                                     f"{' '.join(sorted(ERRORS))} or "
                                     f"ignored, not {before!r}")
                if before == "ignored" and any(
                        (c, flag.arg, flag.value) not in IGNORED or
                        match != "bits" for c in calls):
                    raise ModelError(f"{at}: only O_CLOEXEC of open and "
                                     "openat can be simulated as ignored")
                if not 0 <= flag.arg < 6:
                    raise ModelError(f"{at}: ARG is 0 to 5")
                flags.append(flag)
            else:
                raise ModelError(f"{at}: not a kernel or flag line of the "
                                 "right number of fields")
        except ValueError as e:
            raise ModelError(f"{at}: {e}") from None
    if not [k for k in kernels if not k.probe_only]:
        raise ModelError(f"{where}: no kernel")
    keys = [k.key for k in kernels]
    if keys != sorted(set(keys)) or \
            [k.last_nr for k in kernels] != sorted(k.last_nr for k in
                                                     kernels):
        raise ModelError(f"{where}: the kernels must come oldest first, "
                         "each once, their tables not shrinking")
    for flag in flags:
        # Each flag is seen refused and let through by some kernel run.
        if not any(not flag.known_at(k) for k in kernels) or \
                not any(flag.known_at(k) for k in kernels):
            raise ModelError(f"{where}: {flag.name} ({flag.since}) lies "
                             "outside the kernels the probe runs at")
    return Model(kernels, flags)


def load():
    return parse(TABLE.read_text())


def header(model):
    """The model as C++ for eink-launcher and eink-probe: the tables
    OLD_KERNELS and OLD_FLAGS, over <sys/syscall.h>'s numbers."""
    out = ["// Written by kernels/model.py from kernels/old-kernels.tsv.",
           "#pragma once",
           "#include <cerrno>",
           "#include <cstdint>",
           "#include <sys/syscall.h>",
           "",
           "struct old_kernel_t {",
           "\tconst char *version;",
           "\tuint32_t code; // KERNEL_VERSION",
           "\tunsigned last_nr;",
           "\tbool probe_only;",
           "};",
           "",
           "struct old_flag_t {",
           "\tconst char *name;",
           "\tconst char *since;",
           "\tuint32_t since_code;",
           "\tunsigned calls[8]; // the last ones 0",
           "\tconst char *call_names[8];",
           "\tunsigned arg;",
           "\tbool bits; // else equal",
           "\tuint32_t value;",
           "\tint error; // 0: ignored",
           "\tconst char *error_name;",
           "};",
           "",
           "const old_kernel_t OLD_KERNELS[] = {"]
    for k in model.all_kernels:
        out.append(f'\t{{"{k.version}", {version_code(k.version):#x}, '
                   f'{k.last_nr}, {"true" if k.probe_only else "false"}}},')
    out += ["};", "", "const old_flag_t OLD_FLAGS[] = {"]
    for f in model.flags:
        if len(f.calls) > 7:
            raise ModelError(f"{f.name}: more than 7 calls")
        nrs = ", ".join(f"__NR_{c}" for c in f.calls)
        names = ", ".join(f'"{c}"' for c in f.calls)
        error = "0" if f.before == "ignored" else f.before
        out.append(f'\t{{"{f.name}", "{f.since}", '
                   f'{version_code(f.since):#x}, {{{nrs}}}, {{{names}}}, '
                   f'{f.arg}, {"true" if f.match == "bits" else "false"}, '
                   f'{f.value:#x}, {error}, "{f.before}"}},')
    out += ["};", ""]
    return "\n".join(out)


def main(argv):
    if argv[1:2] in (["--help"], ["-h"]):
        print("usage: python3 kernels/model.py --header OUT | --versions\n"
              "Writes the old kernels' model of kernels/old-kernels.tsv as "
              "a C++ header\nto OUT, or prints its kernels as a sentence.")
        return 0
    try:
        if len(argv) == 3 and argv[1] == "--header":
            text = header(load())
            out = Path(argv[2])
            if not out.exists() or out.read_text() != text:
                out.write_text(text)
            return 0
        if len(argv) == 2 and argv[1] == "--versions":
            print(load().versions())
            return 0
    except ModelError as e:
        print(f"model.py: {e}", file=sys.stderr)
        return 1
    print("model.py: usage: model.py --header OUT | --versions (see --help)",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
