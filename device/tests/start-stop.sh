#!/bin/sh
# The bundle's start and stop scripts and eink-keeper on the emulated
# device: the host-built programs in the bundle's layout, extracted from a
# tarball packed as the release packs it, run under /bin/sh, under busybox's
# shell and tools, as on the devices, or under a 32-bit busybox in qemu-arm
# on files dated past January 2038, which that busybox cannot stat.
#
# Each run is one shell and one group of cases, in a temporary folder of its
# own, so that CTest runs them side by side. Where it can (as root, or in a
# user namespace), a run lives in a PID and mount namespace of its own: all
# it starts, detached keepers too, ends with it, by the kernel's hand, and
# nothing outside can be named by its pids. A run says which case it is in
# as it goes, and has a time limit of its own, below CTest's.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
me=device/tests/start-stop.sh
SKIP=77
GROUPS_ALL="basic inputs faces screen race mounts closed reboot lost refresh links elsewhere"
usage="usage: $me --shell sh|busybox|busybox32 --cases GROUP [--build DIR] [--limit SECONDS]"
about="Tries start, stop and eink-keeper against the emulated device, with the
programs of the host build DIR (default: build/default), under one SHELL:
/bin/sh, busybox, or the 32-bit busybox EINK_BUSYBOX32 (else the armhf one
already in the download cache, scripts/lib/debcache.py busybox32) in
qemu-arm with the files dated 2040. GROUP: one of $GROUPS_ALL.
Past SECONDS (default 240) the run fails, saying what it waited for, and
ends what it started. Exits $SKIP when the cases cannot run here (no 32-bit
busybox, or mounts that need root), with a line that says why. With
EINK_START_STOP_NS=none it runs without a namespace, as where none can be
had."

tag="" group="" rest="" limit=240
while [ $# -gt 0 ]; do
	case $1 in
	-h | --help)
		echo "$usage"
		echo "$about"
		exit 0
		;;
	--shell | --cases | --limit)
		[ $# -ge 2 ] || { echo "$me: $1 needs a value (see --help)" >&2; exit 2; }
		case $1 in
		--shell) tag=$2 ;;
		--cases) group=$2 ;;
		*) limit=$2 ;;
		esac
		shift 2
		;;
	--build)
		[ $# -ge 2 ] || { echo "$me: --build needs DIR (see --help)" >&2; exit 2; }
		rest="$2"
		shift 2
		;;
	*)
		echo "$me: unknown argument '$1' (see --help)" >&2
		exit 2
		;;
	esac
done
case $tag in
sh | busybox | busybox32) ;;
*) echo "$me: --shell is sh, busybox or busybox32 (see --help)" >&2; exit 2 ;;
esac
known=0
for g in $GROUPS_ALL; do
	if [ "$g" = "$group" ]; then known=1; fi
done
[ "$known" = 1 ] || { echo "$me: --cases is one of: $GROUPS_ALL (see --help)" >&2; exit 2; }
case $limit in
'' | *[!0-9]* | 0) echo "$me: --limit is a whole number of seconds (see --help)" >&2; exit 2 ;;
esac
if [ -n "$rest" ]; then set -- --build "$rest"; else set --; fi
. "$repo/device/tests/args.sh"
for tool in busybox setpriv timeout nohup; do
	command -v "$tool" >/dev/null ||
		{ echo "$me: $tool missing: apt-get install -y busybox util-linux coreutils" >&2; exit 2; }
done
if [ "$group" = screen ] || [ "$group" = lost ]; then
	command -v strace >/dev/null ||
		{ echo "$me: strace missing: apt-get install -y strace" >&2; exit 2; }
fi

# The 32-bit busybox past 2038.
busybox32=${EINK_BUSYBOX32:-}
if [ "$tag" = busybox32 ]; then
	# The one the download cache holds, as scripts/test or the kernel
	# tier left it; nothing is fetched here.
	if [ -z "$busybox32" ] && cache=$(python3 "$repo/scripts/lib/debcache.py" dir); then
		for f in "$cache"/busybox32/*/bin/busybox "$cache"/kernels/linux-*-armmp_*/busybox; do
			[ -f "$f" ] && busybox32=$f
		done
	fi
	if [ -z "$busybox32" ]; then
		echo "skipped: a 32-bit busybox past 2038: none at hand (set EINK_BUSYBOX32, or run scripts/lib/debcache.py busybox32 once)"
		exit "$SKIP"
	fi
	[ -f "$busybox32" ] || { echo "$me: EINK_BUSYBOX32=$busybox32: no such file" >&2; exit 2; }
	command -v qemu-arm >/dev/null ||
		{ echo "$me: qemu-arm missing: apt-get install -y qemu-user" >&2; exit 2; }
fi

# The scratch folder, made before any namespace, and whoever outlives the
# run removes it: a guardian, neither a child of the run nor in its session
# (at its time-out CTest kills the test's process group and every process
# descended from it), reads a pipe that every process of the run holds
# open; when the last of them has gone, even by KILL, it stops the keepers
# left and removes the folder. The keeper closes what it was given, so a
# keeper left running does not hold the pipe.
if [ -z "${EINK_START_STOP_TMP:-}" ]; then
	tmp=$(mktemp -d)
	mkfifo "$tmp/.alive"
	exec 9<>"$tmp/.alive"
	# shellcheck disable=SC2016
	(setsid sh -c 'read -r _ || :
			[ -p "$1/.alive" ] || exit 0
			[ ! -r "$1/.apps" ] || while read -r a; do
				[ -x "$a/eink-keeper" ] && timeout -k 5 40 "$a/eink-keeper" stop "$a"
			done <"$1/.apps"
			rm -rf "$1"' guardian "$tmp" <"$tmp/.alive" >/dev/null 2>&1 9>&- &)
	EINK_START_STOP_TMP=$tmp
	export EINK_START_STOP_TMP
fi
tmp=$EINK_START_STOP_TMP

# The run in a namespace of its own, where it can be: its first process is
# this script again (EINK_START_STOP_NS set), as the namespace's init. When
# unshare itself is ended, even by KILL, it sends that init TERM.
if [ -z "${EINK_START_STOP_NS:-}" ]; then
	# shellcheck disable=SC2154 # build: from args.sh
	set -- "$0" --shell "$tag" --cases "$group" --build "$build" --limit "$limit"
	EINK_START_STOP_NS=1
	export EINK_START_STOP_NS
	# tests/in-namespace: as root or in a user namespace, and where / is
	# not a mount point (a chroot) with a private copy of / as its root.
	if "$repo/tests/in-namespace" --pid TERM true >/dev/null 2>&1; then
		exec "$repo/tests/in-namespace" --pid TERM "$@"
	fi
	EINK_START_STOP_NS=none
	shift $#
fi
if [ "$EINK_START_STOP_NS" = none ]; then
	# No namespace: the run's processes are those that carry its mark.
	EINK_START_STOP_RUN=$tmp
	export EINK_START_STOP_RUN
fi
isolated=0
[ "$EINK_START_STOP_NS" = 1 ] && [ "$$" = 1 ] && isolated=1

apps="" # every bundle folder made, whose keeper is ended on the way out

# at FOLDER: the bundle folder the next steps use, noted in apps and, for
# the guardian, in $tmp/.apps.
at() {
	app=$1 bin=$1/eink-clock keeper=$1/eink-keeper lock=$1/eink-clock.lock saved=$1/eink-clock.screen
	apps="$apps $app"
	echo "$app" >>"$tmp/.apps"
}
watchdog=""
# shellcheck disable=SC2317 # called by the trap
clean_up() {
	trap '' INT TERM
	if [ -n "$watchdog" ]; then
		kill "$watchdog" 2>/dev/null || :
	fi
	# Keepers through their lock, the kernel's answer to who holds it;
	# their clocks end with them.
	for a in $apps; do
		timeout -k 5 40 "$a/eink-keeper" stop "$a" >/dev/null 2>&1 || :
	done
	if [ "$isolated" = 1 ]; then
		# The namespace's init: everything else in it is this run's.
		# TERM first, so that what has traps of its own tidies up.
		kill -TERM -1 2>/dev/null || :
		sleep 0.2
		kill -KILL -1 2>/dev/null || :
		wait_for -t 5 none_left || :
	fi
	for m in $mounts; do
		umount "$m" 2>/dev/null || :
	done
	rm -rf "$tmp"
}
mounts=""
trap clean_up EXIT
trap 'exit 1' INT TERM HUP

# Processes of the namespace other than this one, zombies left out, in
# $left. Not run as $(others): that subshell would count itself.
others() {
	left=""
	for s in /proc/[0-9]*/stat; do
		p=${s#/proc/}
		p=${p%/stat}
		[ "$p" != "$$" ] || continue
		st=$(stat_field "$p" 1 2>/dev/null) || continue
		[ "$st" = Z ] || left="$left $p"
	done
}

none_left() {
	others
	[ -z "$left" ]
}

# The processes of this run, one pid a line: in its namespace, all of them;
# without one, those that carry its mark in their environment, found by one
# grep rather than a look at each process of the machine.
ours() {
	if [ "$EINK_START_STOP_NS" = none ]; then
		grep -lsxzF "EINK_START_STOP_RUN=$tmp" /proc/[0-9]*/environ |
			sed 's|^/proc/\([0-9]*\)/environ$|\1|'
	else
		for f in /proc/[0-9]*; do
			echo "${f#/proc/}"
		done
	fi
}

# step WHAT: the case under way, said as the run goes, so that a failure or
# a time-out shows where it was.
at="setting up"
step() {
	at=$*
	echo "-- $tag $group: $at"
	printf '%s\n' "$at" >"$tmp/.at"
}

# A time limit of the run's own, below CTest's: past it, a watchdog says
# where the run was, what it waited for and what it had running, ends the
# commands the run waits on, and TERM ends the run through its clean-up.
# It is the run's child, gone once its parent is another.
start_watchdog() {
	(
		trap - EXIT INT TERM HUP
		read -r up _ </proc/uptime
		end=$((${up%.*} + limit))
		read -r self </proc/self/stat
		mine=${self%% *}
		while :; do
			read -r self </proc/self/stat
			# shellcheck disable=SC2086
			set -- ${self##*) }
			[ "$2" = "$$" ] || exit 0
			read -r up _ </proc/uptime
			[ "${up%.*}" -lt "$end" ] || break
			sleep 1
		done
		{
			echo "FAIL ($tag $group): timed out after $limit s, the run's own limit"
			echo "   in: $(cat "$tmp/.at" 2>/dev/null)"
			echo "   waiting for: $(cat "$tmp/.waiting" 2>/dev/null || echo "nothing named")"
			echo "   its processes:"
			for p in $(ours); do
				[ "$p" != "$mine" ] || continue
				c=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline") || continue
				[ -z "$c" ] || echo "     $p $c"
			done
		} >&2
		# What the run waits on: its children, unreaped while it waits.
		for s in /proc/[0-9]*/stat; do
			p=${s#/proc/}
			p=${p%/stat}
			read -r st 2>/dev/null <"$s" || continue
			# shellcheck disable=SC2086
			set -- ${st##*) }
			if [ "$2" = "$$" ] && [ "$p" != "$mine" ]; then
				kill -TERM "$p" 2>/dev/null || :
			fi
		done
		kill -TERM "$$"
	) &
	watchdog=$!
}

fail() {
	echo "FAIL ($tag $group, in: $at): $*" >&2
	exit 1
}

skip() {
	echo "skipped ($tag $group): $*"
	exit "$SKIP"
}

start_watchdog
step "the bundle, laid out and packed"
# The bundle, laid out and packed once for every device below.
"$repo/scripts/release" --layout "$tmp/bundle" "$build/eink-clock" ||
	fail "no bundle layout"
(cd "$repo" && . scripts/lib/bundle.sh && bundle_pack "$tmp/bundle" "$tmp/bundle.tar.gz" 0) ||
	fail "no bundle tarball"
faces=$tmp/bundle/mnt/us/eink-clock/faces

# The scripts must not need the date: a busybox with a 32-bit time cannot
# tell it past January 2038.
mkdir "$tmp/no-date"
printf '#!/bin/sh
echo "date: Value too large for defined data type" >&2
exit 1
' >"$tmp/no-date/date"
chmod 755 "$tmp/no-date/date"
PATH=$tmp/no-date:$PATH

# Runs a command with the termination signal ignored, which stays ignored
# across exec: a clock started so ignores it.
printf '#!/bin/sh\ntrap "" TERM\nexec "$@"\n' >"$tmp/ignore-term"
chmod 755 "$tmp/ignore-term"

# A stand-in eink-fbsize that prints what $0.says holds.
printf '#!/bin/sh\ncat "$0.says"\n' >"$tmp/fbsize-says"

# stat_field PID N: field N of /proc/PID/stat, counted from the state as 1.
stat_field() {
	field=$2 stat=$(cat "/proc/$1/stat")
	# shellcheck disable=SC2086
	set -- ${stat##*) }
	shift $((field - 1))
	echo "$1"
}

# Alive and not yet a zombie.
alive() {
	case $(stat_field "$1" 1 2>/dev/null) in
	"" | Z) return 1 ;;
	esac
}

# True when process $1 ignores signal number $2.
ignores() {
	mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status")
	[ $((0x$mask >> ($2 - 1) & 1)) -eq 1 ]
}

# "PID PROGRAM" for each process of the run: the program it runs, as its
# argv[0].
programs() {
	for p in $(ours); do
		a0=$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | head -n 1) || continue
		echo "$p $a0"
	done
}

# How many live processes run the program $1.
running() {
	programs | {
		n=0
		while read -r p a0; do
			[ "$a0" = "$1" ] && alive "$p" && n=$((n + 1))
		done
		echo "$n"
	}
}

# wait_for [-t SECONDS] CMD...: polls CMD every tenth of a second until it
# holds, for up to SECONDS (default 30) by the clock, however slow each poll.
wait_for() {
	wait_s=30
	if [ "$1" = -t ]; then
		wait_s=$2
		shift 2
	fi
	printf '%s\n' "$*" >"$tmp/.waiting"
	# In hundredths of a second.
	read -r wait_up _ </proc/uptime
	wait_end=$((${wait_up%.*}${wait_up#*.} + wait_s * 100))
	until "$@"; do
		read -r wait_up _ </proc/uptime
		if [ "${wait_up%.*}${wait_up#*.}" -ge "$wait_end" ]; then
			echo "-- $tag $group: waited $wait_s s in vain for: $*"
			rm -f "$tmp/.waiting"
			return 1
		fi
		sleep 0.1
	done
	rm -f "$tmp/.waiting"
}

# reap PID WHAT [SECONDS]: waits, for up to SECONDS (default 60), for a
# child the run started in the background; its status in st.
reap() {
	wait_for -t "${3:-60}" not_alive "$1" || fail "$2 did not end within ${3:-60} s"
	st=0
	wait "$1" || st=$?
}

frames() {
	[ -f "$out/frames.log" ] && [ -n "$(head -n 1 "$out/frames.log")" ]
}

# More than $1 frames captured.
frames_past() {
	[ "$(wc -l <"$out/frames.log")" -gt "$1" ]
}

# device NAME [EMU-ENV OPTION...]: a fresh emulated device in $base/NAME
# (default: $tmp), the bundle extracted onto it, and the test's shell
# running on it.
base=""
device() {
	step "device $*"
	root=${base:-$tmp}/$1
	out=$tmp/$1-out
	shift
	lines=$("$repo/emulator/emu-env" --root "$root" --out "$out" --build "$build" "$@") ||
		fail "emu-env failed"
	eval "$lines"
	extract
	at "$(cd "$root/mnt/us/eink-clock" && pwd -P)"
	face=$root/mnt/us/clockFrame2.png
	fb=$root/dev/fb0
}

extract() {
	$tar -xzf "$tmp/bundle.tar.gz" -C "$root" || fail "cannot extract the bundle"
}

# Past 2038 every file the scripts find is dated there, each step afresh
# (a read-only folder once, before it became so).
read_only=0
predate() {
	[ "$tag" = busybox32 ] && [ "$read_only" = 0 ] || return 0
	find "$root/mnt/us" -exec touch -h -d "2040-06-01 12:00:00 UTC" {} +
}

# run SCRIPT ARGS...: runs a bundle script in the shell under test, through
# the command $via if set, leaving its status, output and error output in
# st, said and err.
run() {
	st=0 script=$1
	shift
	predate
	printf '%s\n' "$script $*" >"$tmp/.waiting"
	# shellcheck disable=SC2086
	${via:-} $shell "$app/$script" "$@" </dev/null >"$tmp/said" 2>"$tmp/err" || st=$?
	rm -f "$tmp/.waiting"
	said=$(no_zone "$tmp/said")
	zone=$(sed -n '1{/^time zone: /p;}' "$tmp/said")
	err=$(cat "$tmp/err")
}

# What start said in file $1 but its first line on the time zone, which
# the zone's cases check, in zone after run.
no_zone() {
	sed '1{/^time zone: /d;}' "$1"
}

# The keeper of the running clock, "KEEPER CLOCK" as its lock file says,
# checked against the processes themselves.
keeper_of() {
	read -r k c <"$lock" || fail "no keeper named in $lock"
	[ "$(tr '\0' '\n' <"/proc/$k/cmdline" | head -n 1)" = "$keeper" ] &&
		[ "$(stat_field "$c" 2)" = "$k" ] || fail "$lock names $k $c, not the keeper of $bin"
	echo "$k"
}

# Runs start, which must start a clock; its process id in pid.
run_start() {
	run start "$@"
	[ "$st" -eq 0 ] || fail "start: status $st: $said $err"
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	case "$pid" in '' | *[!0-9]*) fail "start said: $said" ;; esac
	alive "$pid" || fail "the started clock is gone"
	[ "$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1)" = "$bin" ] ||
		fail "start's pid $pid is not $bin"
	kpid=$(keeper_of)
	[ -n "$kpid" ] || fail "no keeper for the clock $pid"
}

# Runs stop, which must stop the clock $pid and return once it and its
# keeper are gone.
run_stop() {
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop: status $st: $said $err"
	! alive "$pid" || fail "the clock $pid outlived stop"
	! alive "$kpid" || fail "the keeper $kpid outlived stop"
	[ ! -e "$saved" ] || fail "stop left $saved"
}

# run_status STATUS LINE: the bundle's status script must exit STATUS and
# say LINE, and nothing on standard error.
run_status() {
	run status
	[ "$st" -eq "$1" ] && [ "$said" = "$2" ] && [ -z "$err" ] ||
		fail "status: status $st, not $1: $said $err"
}

# One line on standard error, holding each of the texts given.
one_line_with() {
	[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "not one line: $err"
	for text in "$@"; do
		case "$err" in
		*"$text"*) ;;
		*) fail "said '$err', without '$text'" ;;
		esac
	done
}

same() {
	cmp -s "$1" "$2"
}

# A pattern in the framebuffer, as some other program left the screen.
pattern() {
	head -c "$(wc -c <"$fb")" /dev/urandom >"$tmp/pattern"
	cat "$tmp/pattern" >"$fb"
}

# The tools the bundle's scripts run, which the shell under test brings.
TOOLS="cat cmp dd dirname head mkdir mv od readlink rm rmdir sleep sort tr unlink"

# The shell under test, with its tools ahead of the host's.
shell_setup() {
	shell=/bin/sh tar=tar
	case $tag in
	busybox)
		shell="busybox sh"
		mkdir -p "$tmp/busybox"
		for tool in $TOOLS; do
			ln -sf "$(command -v busybox)" "$tmp/busybox/$tool"
		done
		PATH=$tmp/busybox:$PATH
		tar="busybox tar"
		;;
	busybox32)
		# Every tool the scripts run is the 32-bit busybox too; the
		# test's own stay the host's. Its tar cannot extract past 2038:
		# the bundle is extracted before, as on such a device.
		tools=$tmp/busybox32
		mkdir "$tools"
		qemu=$(command -v qemu-arm)
		for tool in $TOOLS; do
			printf '#!/bin/sh\nexec %s %s %s "$@"\n' "$qemu" "$busybox32" "$tool" >"$tools/$tool"
			chmod 755 "$tools/$tool"
		done
		printf '#!/bin/sh\nPATH=%s:$PATH exec %s %s sh "$@"\n' "$tmp/no-date:$tools" "$qemu" "$busybox32" >"$tools/sh"
		chmod 755 "$tools/sh"
		shell=$tools/sh
		;;
	esac
}

# ---- the cases, by group

cases_basic() {
	# Bystanders: the same program from the same place, started by hand on
	# a second device, and an unrelated process. Both end with this run
	# (a parent-death signal), never by a number.
	other_lines=$("$repo/emulator/emu-env" --root "$tmp/other" --build "$build") ||
		fail "emu-env failed"
	device main --no-face
	(
		eval "$other_lines"
		exec setpriv --pdeathsig KILL "$bin"
	) </dev/null >/dev/null 2>&1 &
	twin=$!
	setpriv --pdeathsig KILL sleep 600 &
	other=$!
	wait_for alive "$twin" || fail "the second clock did not start"

	run_status 3 "eink-clock is not running"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop on a fresh install: status $st: $said $err"

	run_start 50
	run_status 0 "eink-clock is running (pid $pid)"
	[ -z "$err" ] || fail "start said: $err"
	[ "$pid" != "$twin" ] || fail "start reported the other clock"
	same "$face" "$faces/600x800.png" || fail "start did not put the 600x800 face"
	wait_for frames || fail "no refresh captured in $out"
	grep -q '"argv":\["eips","-g","/mnt/us/clockFrame2.png"\]' "$out/events.log" ||
		fail "the face was not shown"
	# The argument reaches the clock, and only it.
	[ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$bin 50 " ] ||
		fail "the clock runs as: $(tr '\0' ' ' <"/proc/$pid/cmdline")"

	# The face of the running clock stays, even one start would replace.
	cp "$faces/800x600.png" "$face"
	run start
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $pid)" ] ||
		fail "second start: status $st: $said $err"
	same "$face" "$faces/800x600.png" || fail "a start replaced the face of the running clock"
	[ "$(running "$bin")" -eq 2 ] || fail "a second start started another clock"
	run_stop
	alive "$twin" || fail "stop ended the other clock"
	alive "$other" || fail "stop ended an unrelated process"
	[ "$(running "$bin")" -eq 1 ] || fail "stop left a clock of its own"

	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop when stopped: status $st: $said $err"
	run_status 3 "eink-clock is not running"

	# Lock files that name processes no keeper holds the lock for: stop
	# says the clock had ended, and signals none of them; start starts
	# afresh.
	for stale in "$other $twin" "$twin $other" "junk" "ended exit status 1" ""; do
		printf '%s\n' "$stale" >"$lock"
		run stop
		case $stale in
		ended*) want="eink-clock is not running (it had ended: exit status 1)" ;;
		[0-9]*) want="eink-clock is not running (it had ended with its keeper)" ;;
		*) want="eink-clock is not running" ;;
		esac
		[ "$st" -eq 0 ] && [ "$said" = "$want" ] ||
			fail "stop with '$stale' in the lock file: status $st: $said $err"
		printf '%s\n' "$stale" >"$lock"
		run_status 3 "$want"
		alive "$twin" && alive "$other" || fail "stop with '$stale' ended a process"
		printf '%s\n' "$stale" >"$lock"
		run_start
		run_stop
		alive "$twin" && alive "$other" || fail "start and stop over '$stale' ended a process"
	done

	# A start from a terminal that then closes: the hangup reaches the
	# process group of the session; the clock draws on. And under nohup,
	# where start itself is started with the hangup ignored.
	for v in "setsid -w" nohup; do
		via=$v run_start
		ignores "$pid" 1 || fail "the clock started through $v does not ignore hangups"
		n=$(wc -l <"$out/frames.log")
		kill -HUP "-$(stat_field "$pid" 3)" || fail "cannot hang up the clock's group"
		wait_for frames_past $((n + 1)) || fail "a hangup ended the clock started through $v"
		alive "$kpid" || fail "a hangup ended the keeper"
		run_stop
	done

	# A clock that ignores the termination signal is killed after three
	# seconds, and stop returns only once it has gone. (qemu-arm does not
	# pass on a signal ignored when it was started.)
	if [ "$tag" != busybox32 ]; then
		via=$tmp/ignore-term run_start
		ignores "$pid" 15 || fail "the clock started to ignore TERM does not"
		run_stop
		grep -q "eink-clock (pid $pid) stopped" "$app/eink-clock.log" ||
			fail "the keeper did not log the stop: $(cat "$app/eink-clock.log")"
	fi

	# A clock slow to end after TERM: stop returns only once it has gone.
	mv "$bin" "$bin.real"
	printf '#!/bin/sh\ntrap "sleep 1.5; exit 0" TERM\nwhile :; do sleep 0.1; done\n' >"$bin"
	chmod 755 "$bin"
	run start
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	case "$st $pid" in "0 "*[!0-9]* | "0 ") fail "start of a slow clock said: $said $err" ;; 0*) ;; *) fail "start of a slow clock: status $st: $err" ;; esac
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop of a slow clock: status $st: $said $err"
	! alive "$pid" || fail "stop returned before the slow clock $pid had ended"
	mv "$bin.real" "$bin"

}

cases_inputs() {
	device main --no-face
	# Arguments the clock would take as it reads them, but which are no
	# interval: a sign, or a frame held by a busy-wait for more than a
	# minute. Refused in one line that gives the range; nothing runs.
	for arg in -5 +7 -0 + - 60001 99999999999 2147483648 0000060001 "" " 5" 5ms; do
		run start "$arg"
		[ "$st" -eq 2 ] && [ -z "$said" ] && [ -z "$zone" ] ||
			fail "start '$arg': status $st: $said $err"
		one_line_with "start: MIN_FRAME_MS is a whole number of milliseconds from 0 to 60000, not '$arg' (see --help)"
		[ "$(running "$keeper")" -eq 0 ] || fail "start '$arg' left a keeper"
	done
	# The bound itself, given with leading zeros, reaches the clock as given.
	run_start 0060000
	[ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$bin 0060000 " ] ||
		fail "the clock runs as: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
	run_stop

	# The zone the clock shows, as musl reads TZ: said on the way, and a TZ
	# that names no zone here warned about (the clock shows UTC then).
	# TZ, then the line start says, or "warn" and what its warning holds.
	zones=/usr/share/zoneinfo
	while IFS='|' read -r tz says; do
		case $tz in
		# From /, where the relative path below leads to /etc/passwd.
		-) via="env -C / -u TZ" ;;
		'""') via="env -C / TZ=" tz="" ;;
		*) via="env -C / TZ=$tz" ;;
		esac
		if [ "$tz" = - ]; then
			# The machine's own /etc/localtime, whatever it holds.
			if [ "$(head -c 4 /etc/localtime 2>/dev/null)" != TZif ]; then
				says="time zone: UTC, as there is no TZ and no zone file /etc/localtime"
			else
				case $(readlink /etc/localtime) in
				*/zoneinfo/*) says="time zone: $(readlink /etc/localtime | sed 's|.*/zoneinfo/||'), from /etc/localtime" ;;
				*) says="time zone: the one in /etc/localtime" ;;
				esac
			fi
		fi
		run_start
		case $says in
		"warn "*)
			[ -z "$zone" ] || fail "TZ=$tz: start said '$zone' beside its warning"
			one_line_with "start: TZ=$tz names no time zone here (${says#warn }, nor a rule such as CET-1CEST,M3.5.0,M10.5.0/3): the clock shows UTC"
			;;
		*)
			[ "$zone" = "$says" ] && [ -z "$err" ] ||
				fail "TZ=$tz: start said '$zone' and '$err', not '$says'"
			;;
		esac
		run_stop
	done <<-ZONES
		-|
		""|time zone: UTC, as TZ is empty
		Europe/Berlin|time zone: TZ=Europe/Berlin, from $zones/Europe/Berlin
		:$zones/Europe/Berlin|time zone: TZ=:$zones/Europe/Berlin
		CET-1CEST,M3.5.0,M10.5.0/3|time zone: TZ=CET-1CEST,M3.5.0,M10.5.0/3
		<+03>-3|time zone: TZ=<+03>-3
		UTC0|time zone: TZ=UTC0
		Nowhere/Bogus|warn no zone file Nowhere/Bogus in $zones, /share/zoneinfo or /etc/zoneinfo
		Europe/berlin|warn no zone file Europe/berlin in $zones, /share/zoneinfo or /etc/zoneinfo
		XYZ|warn no zone file XYZ in $zones, /share/zoneinfo or /etc/zoneinfo
		:/no/such/zone|warn no zone file /no/such/zone
		../../etc/passwd|warn ../../etc/passwd is no zone file
		Europe/../../../../etc/passwd|warn musl looks up no name with a '.'
	ZONES
	via=""
	# A program that cannot be run, or is not there: start says so, and
	# nothing runs, nothing is saved, the screen is untouched.
	pattern
	for what in mode gone; do
		if [ "$what" = mode ]; then chmod -x "$bin"; else mv "$bin" "$bin.away"; fi
		run start
		if [ "$what" = mode ]; then chmod +x "$bin"; else mv "$bin.away" "$bin"; fi
		[ "$st" -eq 1 ] && [ -z "$said" ] && [ "$err" = "start: $bin: missing or not executable" ] ||
			fail "start of a program that cannot run ($what): status $st: $said $err"
		[ "$(running "$keeper")" -eq 0 ] || fail "start of a program that cannot run left a keeper"
		[ ! -e "$saved" ] || fail "start of a program that cannot run saved the screen"
		same "$fb" "$tmp/pattern" || fail "start of a program that cannot run touched the screen"
	done

	# A folder whose name fills a whole line: start's error is still one
	# line, ended, and nothing runs.
	long=$tmp/long
	while [ ${#long} -lt 1000 ]; do long=$long/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; done
	mkdir -p "$long"
	printf 'not a program\n' >"$long/eink-clock"
	chmod 755 "$long/eink-clock"
	st=0
	"$keeper" start "$long" 0 </dev/null >"$tmp/said" 2>"$tmp/err" || st=$?
	case $(cat "$tmp/err") in "start: cannot run $tmp/long/"*) ;; *) st="$st, another line" ;; esac
	[ "$st" = 1 ] && [ ! -s "$tmp/said" ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] ||
		fail "start in a long folder: status $st: $(head -c 200 "$tmp/err")"
	[ "$(running "$keeper")" -eq 0 ] || fail "start in a long folder left a keeper"

	# A keeper that cannot start the clock once the screen is saved (no
	# descriptors left for its pipe): one line, nothing runs, nothing saved
	# stays for a later stop to paint back.
	# Seven descriptors, once those the test was given (CTest's too) are
	# closed: enough to save the screen, not for the pipe to the clock.
	st=0
	(
		exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
		ulimit -n 7 && exec "$keeper" start "$app" 0
	) </dev/null >"$tmp/said" 2>"$tmp/err" || st=$?
	err=$(cat "$tmp/err")
	[ "$st" -eq 1 ] && [ ! -s "$tmp/said" ] && [ "$err" = "start: cannot start the clock: Too many open files" ] ||
		fail "start without descriptors: status $st: $err"
	[ "$(running "$keeper")" -eq 0 ] && [ "$(running "$bin")" -eq 0 ] ||
		fail "start without descriptors left something running"
	[ ! -e "$saved" ] || fail "start without descriptors left $saved"
	same "$fb" "$tmp/pattern" || fail "start without descriptors touched the screen"

	# A bundle without its keeper, as a partial copy leaves it.
	mv "$keeper" "$keeper.away"
	for script in start stop status; do
		run "$script"
		[ "$st" -eq 1 ] && [ -z "$said" ] && [ "$err" = "$script: $keeper: missing (extract the bundle again)" ] ||
			fail "$script without the keeper: status $st: $said $err"
	done
	mv "$keeper.away" "$keeper"
	same "$fb" "$tmp/pattern" || fail "start without the keeper touched the screen"

	# Two starts at the same moment: one starts the clock, the other finds
	# it running, and stop ends it. A slow answer to the screen size holds
	# both between their look and the launch.
	mv "$app/eink-fbsize" "$app/eink-fbsize.real"
	printf '#!/bin/sh\nsleep 0.5\nexec "$0.real"\n' >"$app/eink-fbsize"
	chmod +x "$app/eink-fbsize"
	predate
	$shell "$app/start" >"$tmp/said1" 2>&1 &
	first=$!
	$shell "$app/start" >"$tmp/said2" 2>&1 &
	second=$!
	reap "$first" "the first of two starts"
	st1=$st
	reap "$second" "the second of two starts"
	st2=$st
	mv "$app/eink-fbsize.real" "$app/eink-fbsize"
	[ "$st1$st2" = 00 ] || fail "concurrent starts: status $st1 and $st2"
	said=$(cat "$tmp/said1" "$tmp/said2")
	pid=${said#*eink-clock started (pid }
	pid=${pid%%)*}
	case "$pid" in '' | *[!0-9]*) fail "concurrent starts said: $said" ;; esac
	case "$said" in
	*"already running (pid $pid)"*) ;;
	*) fail "concurrent starts said: $said" ;;
	esac
	[ "$(running "$bin")" -eq 1 ] || fail "concurrent starts ran $(running "$bin") clocks"
	kpid=$(keeper_of)
	run_stop

	# What eink-fbsize says that is not a size: the face stays as it is,
	# and the clock starts all the same.
	mv "$app/eink-fbsize" "$app/eink-fbsize.real"
	cp "$tmp/fbsize-says" "$app/eink-fbsize"
	chmod +x "$app/eink-fbsize"
	for says in 600x800x8 "" x800 600x 600 "600 x800" 600x800.; do
		echo "$says" >"$app/eink-fbsize.says"
		echo "an earlier face" >"$face"
		run_start
		one_line_with "start: eink-fbsize said '$says', not a size; the face stays as it is"
		[ "$(cat "$face")" = "an earlier face" ] || fail "start replaced the face for '$says'"
		run_stop
	done
	mv "$app/eink-fbsize.real" "$app/eink-fbsize"
	rm -f "$app/eink-fbsize.says"

	# A clock that cannot use the screen: start says why, nothing runs.
	device nofb --fail open
	run start
	[ "$st" -eq 1 ] || fail "start without a screen: status $st"
	case "$err" in
	*"eink-fbsize: cannot open /dev/fb0"*"stopped at once: eink-clock: cannot open /dev/fb0"*) ;;
	*) fail "start without a screen said: $err" ;;
	esac
	[ "$(running "$bin")" -eq 0 ] || fail "start without a screen left a clock"
	[ "$(running "$keeper")" -eq 0 ] || fail "start without a screen left a keeper"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop after a clock that stopped at once: status $st: $said $err"
}

cases_faces() {
	owner=$tmp/owner.png
	# An owner's own face: the tool's design in another font.
	"$build/face/eink-face" --width 1072 --height 1448 --out "$owner" \
		--font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf ||
		fail "no owner's face"
	# The face start puts in place, by the screen's size and what is at
	# /mnt/us/clockFrame2.png: NAME SIZE WHAT-IS-THERE WHAT-START-DOES.
	while read -r name size there does; do
		device "$name" --xres "${size%x*}" --yres "${size#*x}" --no-face
		case $there in
		ours) cp "$faces/600x800.png" "$face" ;;
		placed) # an earlier bundle's face that start put there
			echo "an earlier face" >"$face"
			cp "$face" "$app/placed-face.png"
			;;
		owners | owners-other) cp "$owner" "$face" ;;
		dangling) ln -s "$root/mnt/sd/face.png" "$face" ;;
		half) # a start that was killed while copying
			cp "$faces/600x800.png" "$face"
			head -c 1000 "$faces/$size.png" >"$face.new"
			;;
		moving) # a start that was killed before moving its copy in place
			cp "$faces/$size.png" "$face.new"
			;;
		esac
		run_start
		case $does in
		puts)
			[ -z "$err" ] || fail "start at $size said: $err"
			same "$face" "$faces/$size.png" || fail "start at $size did not put its face"
			[ ! -e "$face.new" ] || fail "start at $size left $face.new"
			;;
		keeps)
			one_line_with "$face is not one of the bundled faces and stays"
			case $there in
			owners) same "$face" "$owner" ;;
			dangling) [ "$(readlink "$face")" = "$root/mnt/sd/face.png" ] ;;
			esac || fail "start replaced the owner's face"
			;;
		sizes) # an owner's face of another size than the screen
			[ "$err" = "start: $face is not one of the bundled faces and stays; remove it for the $size face
start: the face $face is 1072x1448, the screen $size; the clock starts all the same (for one that fits: eink-face --width ${size%x*} --height ${size#*x} --out clockFrame2.png)" ] ||
				fail "start with a 1072x1448 face at $size said: $err"
			same "$face" "$owner" || fail "start replaced the owner's face"
			;;
		asks)
			one_line_with "no face for a $size screen" "faces for: 600x800 758x1024 800x600 1024x758 1072x1448 " \
				"eink-face --width ${size%x*} --height ${size#*x} --out clockFrame2.png" \
				"copy it to $face"
			[ ! -e "$face" ] || fail "start put a face for $size"
			;;
		esac
		wait_for frames || fail "no refresh captured at $size"
		run_stop
		[ "$there" != owners ] && continue
		same "$face" "$owner" || fail "stop replaced the owner's face"
		extract
		same "$face" "$owner" || fail "extracting replaced the owner's face"
		run_start
		one_line_with "is not one of the bundled faces and stays"
		run_stop
		same "$face" "$owner" || fail "the owner's face is gone"
	done <<-CASES
		turned 1448x1072 ours puts
		larger 758x1024 placed puts
		owner 1072x1448 owners keeps
		other 600x800 owners-other sizes
		link 600x800 dangling keeps
		half 800x600 half puts
		moving 1024x758 moving puts
		odd 700x900 none asks
	CASES
}

cases_screen() {
	# The screen given back byte for byte: what some other program left
	# there before start is there again after stop, refreshed the way the
	# clock refreshes, on both screens at both depths, through the update
	# file and through eips.
	while read -r name size bpp how; do
		device "$name" --xres "${size%x*}" --yres "${size#*x}" --bpp "$bpp" $how
		pattern
		run_start 0
		wait_for frames || fail "no refresh at $size, $bpp bits"
		! same "$fb" "$tmp/pattern" || fail "the clock drew nothing at $size, $bpp bits"
		n=$(wc -l <"$out/frames.log")
		events=$(wc -l <"$out/events.log")
		run_stop
		same "$fb" "$tmp/pattern" || fail "stop did not give back the screen at $size, $bpp bits"
		[ "$(wc -l <"$out/frames.log")" -gt "$n" ] || fail "the screen given back at $size, $bpp bits was not refreshed"
		case $how in
		--no-update-file) want='"argv":["eips",""]' ;;
		*) want='"event":"update"' ;;
		esac
		# The last refresh, after everything the clock did.
		last=$(tail -n "+$((events + 1))" "$out/events.log" | grep -E '"event":"(update|eips)"' | tail -n 1)
		case $last in
		*"$want"*) ;;
		*) fail "the screen given back at $size, $bpp bits: not refreshed by $want: $last" ;;
		esac
	done <<-CASES
		small4 600x800 4
		small8 600x800 8 --no-update-file
		large4 1072x1448 4 --no-update-file
		large8 1072x1448 8
	CASES

	# A clock killed by someone else: the keeper gives the screen back and
	# ends; the next stop says how the clock had ended; start works.
	device killed --no-face
	pattern
	run_start 0
	wait_for frames || fail "no refresh before the kill"
	kill -KILL "$pid" || fail "cannot kill the clock $pid"
	wait_for not_alive "$kpid" || fail "the keeper outlived its clock"
	same "$fb" "$tmp/pattern" || fail "the screen was not given back after the clock was killed"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running (it had ended: killed by signal 9)" ] ||
		fail "stop after the clock was killed: status $st: $said $err"
	run stop
	[ "$said" = "eink-clock is not running" ] || fail "a second stop said: $said"
	run_start 0
	run_stop

	# A stop while the keeper of a clock that ended on its own still gives
	# the screen back (its eips slow): stop says how the clock had ended,
	# not that it stopped it. The keeper's eips holds it, stopped, so that
	# its own bound on eips cannot run out, until stop is seen waiting for
	# it.
	device ending --no-face --no-update-file
	hold_eips
	run_start 0
	wait_for frames || fail "no refresh before the kill"
	: >"$hold/on"
	kill -KILL "$pid" || fail "cannot kill the clock $pid"
	wait_for test -e "$hold/held" || fail "the keeper of a killed clock ran no eips"
	$shell "$app/stop" </dev/null >"$tmp/said" 2>"$tmp/err" &
	stopping=$!
	wait_for stop_waits || fail "stop did not wait for the keeper"
	rm -f "$hold/on"
	reap "$stopping" "stop while the screen was given back"
	PATH=$path_before
	said=$(cat "$tmp/said") err=$(cat "$tmp/err")
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running (it had ended: killed by signal 9)" ] ||
		fail "stop while the screen was given back: status $st: $said $err"

	# The keeper killed: its clock ends within a second, the lock is free,
	# the saved screen stays, and the next stop gives it back; start works.
	pattern
	run_start 0
	wait_for frames_past "$(wc -l <"$out/frames.log")" || fail "no refresh before killing the keeper"
	kill -KILL "$kpid" || fail "cannot kill the keeper $kpid"
	wait_for -t 2 not_alive "$pid" || fail "the clock outlived its keeper by 2 seconds"
	[ -e "$saved" ] || fail "the saved screen went with the keeper"
	"$keeper" status "$app" >/dev/null && fail "the lock is held after the keeper was killed"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running (it had ended with its keeper)" ] ||
		fail "stop after the keeper was killed: status $st: $said $err"
	same "$fb" "$tmp/pattern" || fail "stop did not give back the screen a killed keeper saved"
	[ ! -e "$saved" ] || fail "stop left the saved screen"
	# And the start after such a kill keeps the screen from before.
	pattern
	run_start 0
	kill -KILL "$kpid" || fail "cannot kill the keeper $kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	run_start 0
	run_stop
	same "$fb" "$tmp/pattern" || fail "start after a killed keeper lost the screen from before"
	# The geometry changed between start and stop: cleared, not garbled.
	pattern
	run_start 0
	kill -KILL "$kpid" || fail "cannot kill the keeper $kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	via="env EINK_EMU_XRES=800 EINK_EMU_YRES=600 EINK_EMU_XRES_VIRTUAL=800" run stop
	[ "$st" -eq 0 ] || fail "stop on a turned screen: status $st: $said $err"
	tail -n 1 "$out/events.log" | grep -qF '"argv":["eips","-c"]' ||
		fail "stop on a turned screen: $(tail -n 1 "$out/events.log")"
	[ ! -e "$saved" ] || fail "stop on a turned screen left the saved screen"
	# Cleared as eips clears that screen, over the same pattern.
	cp "$fb" "$tmp/after"
	cat "$tmp/pattern" >"$fb"
	env EINK_EMU_XRES=800 EINK_EMU_YRES=600 EINK_EMU_XRES_VIRTUAL=800 eips -c ||
		fail "eips -c on the turned screen: status $?"
	same "$fb" "$tmp/after" || fail "stop on a turned screen did not clear it"

	# An exec that takes 2.5 seconds, longer than the second start waits
	# for the clock to stop at once: start says started, and stop stops it.
	device slow --no-face
	predate
	strace -f -qq -o "$tmp/strace" -P "$bin" -e trace=execve \
		-e inject=execve:delay_enter=2500000 $shell "$app/start" \
		</dev/null >"$tmp/slow-said" 2>"$tmp/slow-err" &
	traced=$!
	# The keeper's line, after start's own on the zone.
	wait_for grep -q -e '^eink-clock ' -e '^start: ' "$tmp/slow-said" "$tmp/slow-err" ||
		fail "start under a slow exec said nothing"
	said=$(no_zone "$tmp/slow-said") err=$(cat "$tmp/slow-err")
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	case "$pid" in '' | *[!0-9]*) fail "start under a slow exec said: $said $err" ;; esac
	kpid=$(keeper_of)
	grep -q 'DELAYED' "$tmp/strace" || fail "the exec was not delayed: $(cat "$tmp/strace")"
	run_stop
	reap "$traced" "start under strace"
	[ "$st" -eq 0 ] || fail "start under strace: status $st"
}

not_alive() {
	! alive "$1"
}

# The negation of a command, for wait_for.
not() {
	! "$@"
}

# True when a live process of process group $2 runs the program $1.
group_runs() {
	programs | {
		while read -r p a0; do
			[ "$a0" = "$1" ] && [ "$(stat_field "$p" 3 2>/dev/null)" = "$2" ] && alive "$p" && return 0
		done
		return 1
	}
}

# An eips ahead of the emulator's, on PATH from here: while $hold/on is
# there, the keeper's eips stops the keeper (its parent, waiting for it),
# says so in $hold/held and holds until $hold/on is gone, then runs the
# emulator's eips and lets the keeper go on. PATH as it was in path_before.
hold_eips() {
	hold=$tmp/hold
	mkdir -p "$hold"
	rm -f "$hold/on" "$hold/held"
	path_before=$PATH
	cat >"$hold/eips" <<-EOF
		#!/bin/sh
		PATH='$PATH'
		parent=\$(tr '\\0' '\\n' <"/proc/\$PPID/cmdline" | head -n 1)
		if [ -e "$hold/on" ] && [ "\$parent" = "$keeper" ]; then
			kill -STOP "\$PPID"
			: >"$hold/held"
			read -r up _ </proc/uptime
			end=\$((\${up%.*} + 120))
			while [ -e "$hold/on" ] && [ "\${up%.*}" -lt "\$end" ]; do
				sleep 0.1
				read -r up _ </proc/uptime
			done
			st=0
			eips "\$@" || st=\$?
			kill -CONT "\$PPID"
			exit "\$st"
		fi
		exec eips "\$@"
	EOF
	chmod 755 "$hold/eips"
	PATH=$hold:$PATH
}

# A stop of $app napping while it waits for the keeper: a process of the
# keeper's program run as "stop", in a timed sleep by the kernel's word
# (any state will do where the kernel keeps that word to itself).
stop_waits() {
	for p in $(ours); do
		[ "$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")" = "$keeper stop $app " ] || continue
		case $(cat "/proc/$p/wchan" 2>/dev/null) in
		*nanosleep* | *poll* | 0 | "") return 0 ;;
		esac
	done
	return 1
}

# storm N ROUNDS: N callers at once, each running start or stop by turns
# ROUNDS times. None may fail or stay stuck, every line is one of theirs,
# and at no time do two clocks run.
storm() {
	work=$tmp/storm
	rm -rf "$work"
	mkdir "$work"
	: >"$work/faults"
	i=0 callers=""
	while [ "$i" -lt "$1" ]; do
		(
			r=0
			while [ "$r" -lt "$2" ]; do
				if [ $(((i + r) % 2)) -eq 0 ]; then s=start; else s=stop; fi
				cst=0
				timeout -k 5 90 $shell "$app/$s" </dev/null >"$work/out-$i" 2>&1 || cst=$?
				case "$cst $s $(no_zone "$work/out-$i")" in
				"0 start eink-clock started (pid "*")" | "0 start eink-clock is already running (pid "*")") ;;
				"0 stop eink-clock stopped (pid "*")" | "0 stop eink-clock is not running"*) ;;
				"124 "* | "137 "*) echo "a caller stuck in $s" >>"$work/faults" ;;
				*) echo "$s: status $cst: $(cat "$work/out-$i")" >>"$work/faults" ;;
				esac
				r=$((r + 1))
			done
		) &
		callers="$callers $!"
		i=$((i + 1))
	done
	# The clocks counted all along, until every caller has ended.
	(
		while [ ! -e "$work/done" ]; do
			n=$(running "$bin")
			[ "$n" -le 1 ] || echo "$n clocks at once" >>"$work/faults"
			sleep 0.05
		done
	) &
	counter=$!
	# Each caller's commands are bounded by timeout.
	for p in $callers; do
		reap "$p" "a caller of start and stop" 200
	done
	: >"$work/done"
	reap "$counter" "the count of clocks"
	[ ! -s "$work/faults" ] ||
		fail "$1 callers at once: $(sort "$work/faults" | uniq -c | head -n 5 | tr -s '\n ' '; ')"
}

cases_race() {
	device main --no-face
	storm 12 4
	run stop
	[ "$st" -eq 0 ] || fail "stop after the callers: status $st: $said $err"
	[ "$(running "$bin")" -eq 0 ] && [ "$(running "$keeper")" -eq 0 ] ||
		fail "a clock or keeper outlived the callers"
	# Right after a kill -9 of the keeper, whose lock the kernel let go of
	# and whose saved screen stayed.
	pattern
	run_start 0
	kill -KILL "$kpid" || fail "cannot kill the keeper $kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	storm 12 4
	run stop
	[ "$(running "$bin")" -eq 0 ] && [ "$(running "$keeper")" -eq 0 ] ||
		fail "a clock or keeper outlived the callers after a kill"
	same "$fb" "$tmp/pattern" || fail "the screen from before the killed keeper was lost in the storm"
}

cases_mounts() {
	[ "$isolated" = 1 ] ||
		skip "a read-only bundle folder and a full disk need a mount namespace (run as root, or allow user namespaces)"
	# A bundle folder that cannot be written: no lock file can be made.
	device ro --no-face
	pattern
	predate
	mount --bind "$app" "$app" && mounts="$app $mounts" &&
		mount -o remount,bind,ro "$app" || skip "no read-only bind mount here"
	read_only=1
	run start
	[ "$st" -eq 1 ] || fail "start in a read-only folder: status $st: $said $err"
	one_line_with "start: cannot create $lock: Read-only file system"
	[ "$(running "$bin")" -eq 0 ] && [ "$(running "$keeper")" -eq 0 ] ||
		fail "start in a read-only folder left something running"
	same "$fb" "$tmp/pattern" || fail "start in a read-only folder touched the screen"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop in a read-only folder: status $st: $said $err"
	umount "$app"
	read_only=0

	# A full disk when the screen is saved.
	mkdir "$tmp/small"
	mount -t tmpfs -o size=8m tmpfs "$tmp/small" && mounts="$tmp/small $mounts" ||
		skip "no tmpfs mount here"
	base=$tmp/small
	device full --no-face --xres 1072 --yres 1448 --bpp 8
	base=""
	cp "$faces/1072x1448.png" "$face"
	pattern
	# What is left is less than the saved screen needs.
	free=$(($(df -k "$tmp/small" | awk 'NR == 2 { print $4 }') - 200))
	head -c "${free}k" /dev/zero >"$root/filler" 2>/dev/null || :
	run start
	[ "$st" -eq 1 ] || fail "start on a full disk: status $st: $said $err"
	one_line_with "start: cannot save the screen in $saved: No space left on device"
	[ "$(running "$bin")" -eq 0 ] && [ "$(running "$keeper")" -eq 0 ] ||
		fail "start on a full disk left something running"
	[ ! -e "$saved" ] && [ ! -e "$saved.new" ] || fail "start on a full disk left a part of the screen"
	same "$fb" "$tmp/pattern" || fail "start on a full disk touched the screen"
	rm -f "$root/filler"
	run_start 0
	run_stop
	same "$fb" "$tmp/pattern" || fail "after the disk had room again, the screen was not given back"
}

# ---- the keeper under an owner's conditions

# The running clock as its lock file names it: its pid in pid, its
# keeper's in kpid.
named_clock() {
	kpid=$(keeper_of)
	read -r _ pid <"$lock"
}

clocks() {
	[ "$(running "$bin")" -eq "$1" ]
}

cases_closed() {
	device main --no-face
	# Started with standard input, output or error closed, as launchers
	# and menus start scripts: one clock, which status, stop and a second
	# start find.
	for closed in in out err all; do
		predate
		st=0
		: >"$tmp/said"
		: >"$tmp/err"
		case $closed in
		in) $shell "$app/start" 0 <&- >"$tmp/said" 2>"$tmp/err" || st=$? ;;
		out) $shell "$app/start" 0 </dev/null >&- 2>"$tmp/err" || st=$? ;;
		err) $shell "$app/start" 0 </dev/null >"$tmp/said" 2>&- || st=$? ;;
		all) $shell "$app/start" 0 <&- >&- 2>&- || st=$? ;;
		esac
		[ "$st" -eq 0 ] || fail "start with $closed closed: status $st: $(cat "$tmp/said" "$tmp/err")"
		case $closed in in | err)
			grep -q '^eink-clock started (pid [0-9]*)$' "$tmp/said" ||
				fail "start with $closed closed said: $(cat "$tmp/said")" ;;
		esac
		wait_for clocks 1 || fail "start with $closed closed: no clock"
		named_clock
		# The keeper leads a session of its own, the clock a group.
		[ "$(stat_field "$kpid" 4)" = "$kpid" ] || fail "the keeper $kpid leads no session"
		[ "$(stat_field "$pid" 3)" = "$pid" ] || fail "the clock $pid leads no process group"
		st=0
		"$keeper" status "$app" </dev/null >"$tmp/said" 2>&1 || st=$?
		[ "$st" -eq 0 ] && [ "$(cat "$tmp/said")" = "eink-clock is running (pid $pid)" ] ||
			fail "status after a start with $closed closed: status $st: $(cat "$tmp/said")"
		# status with its own output closed writes nowhere else.
		cp "$lock" "$tmp/lock-before"
		st=0
		"$keeper" status "$app" <&- >&- 2>&- || st=$?
		[ "$st" -eq 0 ] || fail "status with everything closed: status $st"
		same "$lock" "$tmp/lock-before" || fail "status with its output closed wrote into $lock"
		predate
		st=0
		$shell "$app/status" <&- >&- 2>&- || st=$?
		[ "$st" -eq 0 ] || fail "the status script with everything closed: status $st"
		same "$lock" "$tmp/lock-before" || fail "the status script with its output closed wrote into $lock"
		run start
		[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $pid)" ] ||
			fail "start after a start with $closed closed: status $st: $said $err"
		clocks 1 || fail "a second clock after a start with $closed closed"
		run_stop
		clocks 0 || fail "a clock outlived stop after a start with $closed closed"
		st=0
		"$keeper" status "$app" <&- >"$tmp/said" 2>&- || st=$?
		[ "$st" -eq 3 ] && [ "$(cat "$tmp/said")" = "eink-clock is not running" ] ||
			fail "status after stop: status $st: $(cat "$tmp/said")"
		predate
		st=0
		$shell "$app/status" <&- >&- 2>&- || st=$?
		[ "$st" -eq 3 ] || fail "the status script after stop, everything closed: status $st"
	done
	# stop with everything closed.
	run_start 0
	st=0
	$shell "$app/stop" <&- >&- 2>&- || st=$?
	[ "$st" -eq 0 ] && ! alive "$pid" && ! alive "$kpid" || fail "stop with everything closed: status $st"

	# A descriptor of the caller's past 1023 (a pipe start's output goes
	# into): closed in the keeper and the clock, so that a reader of the
	# pipe is done when start is.
	printf '%s\n' '#!/usr/bin/env python3' 'import os, resource, sys' \
		'fd = int(sys.argv[1])' \
		'soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)' \
		'if hard != resource.RLIM_INFINITY and hard <= fd: sys.exit(77)' \
		'resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, fd + 1), hard))' \
		'os.dup2(1, fd)' 'os.execvp(sys.argv[2], sys.argv[2:])' >"$tmp/high-fd"
	chmod 755 "$tmp/high-fd"
	predate
	st=0
	# shellcheck disable=SC2016,SC2086
	timeout -k 2 20 sh -c '"$@" </dev/null 2>&1 | cat >"$0"' "$tmp/piped" \
		"$tmp/high-fd" 1100 $shell "$app/start" 0 || st=$?
	[ "$st" -ne 77 ] || skip "no descriptor 1100 here: the hard limit of open files is lower"
	[ "$st" -eq 0 ] || fail "a pipe at descriptor 1100 stayed open past start (status $st)"
	grep -q '^eink-clock started' "$tmp/piped" || fail "start with a pipe at 1100 said: $(cat "$tmp/piped")"
	named_clock
	[ ! -e "/proc/$kpid/fd/1100" ] && [ ! -e "/proc/$pid/fd/1100" ] ||
		fail "descriptor 1100 stayed open in the keeper or the clock"
	run_stop
}

# The boot id in the saved screen's first line replaced by another boot's.
another_boot() {
	python3 - "$saved" <<-'PY' || fail "$saved: no boot id in its first line"
		import sys
		path = sys.argv[1]
		data = open(path, "rb").read()
		nl = data.index(b"\n")
		words = data[:nl].split(b" ")
		boot = open("/proc/sys/kernel/random/boot_id", "rb").read().strip()
		if words[:2] != [b"eink-clock", b"screen"] or words[2] != boot:
		    sys.exit(1)
		words[2] = b"00000000-0000-4000-8000-000000000000"
		open(path, "wb").write(b" ".join(words) + data[nl:])
	PY
}

cases_reboot() {
	device main --no-face
	# A clock running when the power went: what its keeper saved is the
	# screen of another boot, and neither stop nor start then stop paint
	# it over what the device shows now.
	for then in stop start; do
		pattern
		run_start 0
		kill -KILL "$kpid"
		wait_for not_alive "$pid" || fail "the clock outlived its keeper"
		another_boot
		pattern
		if [ "$then" = start ]; then
			run_start 0
			grep -q "the saved screen was of another boot: dropped" "$app/eink-clock.log" ||
				fail "start over another boot's screen logged: $(cat "$app/eink-clock.log")"
			run_stop
		else
			run stop
			[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running (it had ended with its keeper)" ] ||
				fail "stop over another boot's screen: status $st: $said $err"
			grep -q "stop: the saved screen was of another boot: dropped" "$app/eink-clock.log" ||
				fail "stop over another boot's screen logged: $(cat "$app/eink-clock.log")"
		fi
		same "$fb" "$tmp/pattern" || fail "$then painted the screen of another boot"
		[ ! -e "$saved" ] || fail "$then kept the screen of another boot"
	done
	# A saved screen of another geometry is not kept at start: the screen
	# of this start is the one given back.
	pattern
	run_start 0
	kill -KILL "$kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	pattern
	turned="env EINK_EMU_XRES=800 EINK_EMU_YRES=600 EINK_EMU_XRES_VIRTUAL=800"
	via=$turned run_start 0
	via=$turned run_stop
	same "$fb" "$tmp/pattern" || fail "start kept a saved screen of another geometry"
	via=""

	# A saved screen cut short (its lines not all on the disk when the
	# keeper went): never painted, neither by stop nor kept by start; stop
	# clears the screen instead, start saves it afresh.
	for then in stop start; do
		pattern
		cp "$tmp/pattern" "$tmp/before"
		run_start 0
		kill -KILL "$kpid"
		wait_for not_alive "$pid" || fail "the clock outlived its keeper"
		size=$(wc -c <"$saved")
		head -c $((size / 2)) "$saved" >"$tmp/cut"
		cat "$tmp/cut" >"$saved"
		pattern
		if [ "$then" = start ]; then
			run_start 0
			grep -q "the saved screen was not whole: dropped" "$app/eink-clock.log" ||
				fail "start over a saved screen cut short logged: $(cat "$app/eink-clock.log")"
			run_stop
			same "$fb" "$tmp/pattern" || fail "start kept a saved screen cut short"
		else
			run stop
			[ "$st" -eq 0 ] || fail "stop over a saved screen cut short: status $st: $said $err"
			grep -q "stop: the screen cleared: the saved one is not whole" "$app/eink-clock.log" ||
				fail "stop over a saved screen cut short logged: $(cat "$app/eink-clock.log")"
			! cmp -s -n 4096 "$fb" "$tmp/before" || fail "stop painted a saved screen cut short"
			! same "$fb" "$tmp/pattern" || fail "stop left the screen as it was, not cleared"
		fi
		[ ! -e "$saved" ] || fail "$then kept a saved screen cut short"
	done
}

# A keeper's child, forked and not yet the clock, in child, and the keeper
# in saver: the keeper leads a session of its own, its child is in it.
forked() {
	child=""
	for p in $(programs | awk -v k="$keeper" '$2 == k { print $1 }'); do
		k=$(stat_field "$p" 2 2>/dev/null) || continue
		[ "$(stat_field "$k" 4 2>/dev/null)" = "$k" ] &&
			[ "$(stat_field "$p" 4 2>/dev/null)" = "$k" ] && child=$p saver=$k
	done
	[ -n "$child" ]
}

cases_lost() {
	device main --no-face
	# The keeper killed while stop waits for it (its clock slow to end):
	# stop gives the saved screen back itself and only then says stopped.
	mv "$bin" "$bin.real"
	printf '#!/bin/sh\ntrap "sleep 5; exit 0" TERM\nwhile :; do sleep 0.1; done\n' >"$bin"
	chmod 755 "$bin"
	pattern
	cp "$tmp/pattern" "$tmp/before"
	run start 0
	[ "$st" -eq 0 ] || fail "start of a slow clock: status $st: $said $err"
	named_clock
	head -c "$(wc -c <"$tmp/before")" /dev/urandom >"$fb" # what the clock drew
	predate
	$shell "$app/stop" </dev/null >"$tmp/said" 2>"$tmp/err" &
	stopping=$!
	# The keeper has been asked to stop once its record is blank.
	wait_for sh -c '[ -z "$(tr -d "\n" <"$0")" ]' "$lock" || fail "the keeper was not asked to stop"
	kill -KILL "$kpid"
	st=0
	wait "$stopping" || st=$?
	said=$(cat "$tmp/said") err=$(cat "$tmp/err")
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop whose keeper was killed: status $st: $said $err"
	same "$fb" "$tmp/before" || fail "stop whose keeper was killed did not give the screen back"
	[ ! -e "$saved" ] || fail "stop whose keeper was killed left $saved"
	wait_for not_alive "$pid" || fail "the clock outlived its killed keeper"

	# What the clock started ends with it, stopped or ended on its own:
	# its whole process group, not the clock alone. The host's sleep, by
	# its path, whatever the shell under test brings.
	# Stopped, the group gets TERM: a child that tidies up on TERM does so
	# while the clock takes a second to end.
	child=$(PATH=/usr/bin:/bin command -v sleep)
	for how in stopped ended; do
		rm -f "$tmp/termed"
		if [ "$how" = stopped ]; then
			cat >"$bin" <<-EOF
				#!/bin/sh
				trap 'sleep 1; exit 0' TERM
				/bin/sh -c 'trap "echo termed >$tmp/termed; exit 0" TERM; while :; do sleep 0.1; done' &
				$child 600 &
				while :; do sleep 0.1; done
			EOF
		else
			printf '#!/bin/sh\n%s 600 &\nsleep 1.5\nexit 3\n' "$child" >"$bin"
		fi
		run start 0
		[ "$st" -eq 0 ] || fail "start of a clock with a child: status $st: $said $err"
		named_clock
		wait_for group_runs "$child" "$pid" || fail "the clock's child did not start"
		if [ "$how" = stopped ]; then
			run stop
			[ "$st" -eq 0 ] || fail "stop of a clock with a child: status $st: $said $err"
			[ -e "$tmp/termed" ] || fail "stop did not send TERM to what the clock started"
		else
			wait_for not_alive "$kpid" || fail "the keeper outlived a clock that ended"
		fi
		wait_for not group_runs "$child" "$pid" || fail "the clock's child outlived the clock $how"
	done
	mv "$bin.real" "$bin"

	# A keeper killed while it saves the screen: start says how its keeper
	# ended, not a line of an earlier run's log; the next start works.
	echo "eink-clock: a line of an earlier run" >"$app/eink-clock.log"
	pattern
	predate
	# shellcheck disable=SC2016,SC2086 # start's errors apart from strace's
	strace -f -qq -o "$tmp/strace" -P "$saved.new" -e trace=open,openat \
		-e inject=open,openat:delay_exit=5000000 \
		sh -c 'exec "$@" 2>"$0"' "$tmp/err" $shell "$app/start" 0 \
		</dev/null >"$tmp/said" 2>"$tmp/strace-err" &
	traced=$!
	wait_for test -e "$saved.new" || fail "the keeper did not start saving"
	saver=""
	for p in $(programs | awk -v k="$keeper" '$2 == k { print $1 }'); do
		# The keeper leads a session of its own; start does not.
		[ "$(stat_field "$p" 4 2>/dev/null)" = "$p" ] && saver=$p
	done
	[ -n "$saver" ] || fail "no keeper saving the screen"
	kill -KILL "$saver"
	st=0
	wait "$traced" || st=$?
	err=$(cat "$tmp/err")
	[ "$st" -eq 1 ] && [ "$err" = "start: the keeper (pid $saver) ended before the clock started, killed by signal 9" ] ||
		fail "start whose keeper was killed while saving: status $st: $err"
	clocks 0 || fail "a clock runs after its keeper was killed while saving"
	run_start 0
	[ ! -e "$saved.new" ] || fail "start left $saved.new"
	run_stop
	same "$fb" "$tmp/pattern" || fail "the screen was not given back after a keeper was killed while saving"

	# A frozen keeper: stop names it, after its 30 seconds (and not much
	# more: the bound is what stop waits, whatever the load).
	run_start 0
	kill -STOP "$kpid"
	echo "a frozen keeper: stop waits its 30 seconds"
	read -r up _ </proc/uptime
	run stop
	read -r up2 _ </proc/uptime
	kill -CONT "$kpid"
	waited=$((${up2%.*} - ${up%.*}))
	[ "$st" -eq 1 ] && [ -z "$said" ] || fail "stop of a frozen keeper: status $st: $said $err"
	[ "$waited" -ge 29 ] && [ "$waited" -le 90 ] ||
		fail "stop of a frozen keeper gave up after $waited s, not 30"
	one_line_with "stop: eink-keeper (pid $kpid), the keeper of eink-clock (pid $pid), does not end"
	# Once it goes on, the stop it was sent ends it.
	wait_for not_alive "$kpid" || fail "the keeper did not stop once it went on"
	! alive "$pid" || fail "the clock outlived its keeper"

	# A keeper killed between its fork and the parent-death signal its
	# child then sets (held there by strace): the child, whose parent has
	# gone already, must not go on to run a clock that nothing keeps.
	# The keeper itself, not through a shell, so that only its calls wait.
	strace -f -qq -o "$tmp/strace" -e trace=prctl \
		-e inject=prctl:delay_enter=3000000 \
		"$keeper" start "$app" 0 </dev/null >"$tmp/said" 2>"$tmp/err" &
	traced=$!
	wait_for forked || fail "the keeper did not fork its clock"
	kill -KILL "$saver"
	wait_for not_alive "$child" ||
		fail "the child of a keeper killed at its fork went on: $(tr '\0' ' ' <"/proc/$child/cmdline")"
	reap "$traced" "start whose keeper was killed at its fork"
	[ "$st" -eq 1 ] || fail "start whose keeper was killed at its fork: status $st: $(cat "$tmp/said" "$tmp/err")"
	clocks 0 || fail "a clock runs after its keeper was killed at its fork"
}

cases_refresh() {
	# Neither the update file nor eips: start says the panel cannot be
	# refreshed (and the clock starts); stop puts the screen back and says
	# that it is not refreshed, status 1.
	device none --no-face --no-update-file --fail eips-missing
	pattern
	run_start 0
	one_line_with "start: the panel cannot be refreshed: no /proc/eink_fb/update_display and no eips on PATH"
	run stop
	[ "$st" -eq 1 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop without a way to refresh: status $st: $said $err"
	one_line_with "stop: the screen put back, not refreshed: no update file, and eips cannot be run"
	grep -q "stopped; the screen put back, not refreshed: no update file, and eips cannot be run" "$app/eink-clock.log" ||
		fail "the keeper logged: $(cat "$app/eink-clock.log")"
	same "$fb" "$tmp/pattern" || fail "the screen was not put back"
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] || fail "the next stop: status $st: $said $err"

	# A write error on the update file when stop gives back the screen a
	# killed keeper saved.
	device eio --no-face
	pattern
	run_start 0
	[ -z "$err" ] || fail "start with an update file said: $err"
	kill -KILL "$kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	printf 'update-eio\n' >"$tmp/faults" && mv -f "$tmp/faults" "$EINK_EMU_FAULTS"
	run stop
	[ "$st" -eq 1 ] || fail "stop with a failing update file: status $st: $said $err"
	one_line_with "stop: the screen put back, not refreshed: the update file cannot be written"
	same "$fb" "$tmp/pattern" || fail "the screen was not put back"

	# A screen that cannot be opened when stop would give back what a
	# killed keeper saved: the saved screen stays, for the next stop.
	: >"$tmp/faults" && mv -f "$tmp/faults" "$EINK_EMU_FAULTS"
	pattern
	run_start 0
	kill -KILL "$kpid"
	wait_for not_alive "$pid" || fail "the clock outlived its keeper"
	via="env EINK_EMU_FAIL=open" run stop
	[ "$st" -eq 1 ] || fail "stop without a screen: status $st: $said $err"
	one_line_with "stop: the screen cannot be opened: the saved one stays"
	[ -e "$saved" ] || fail "stop without a screen dropped the saved one"
	run stop
	[ "$st" -eq 0 ] && [ ! -e "$saved" ] || fail "the next stop: status $st: $said $err"
	same "$fb" "$tmp/pattern" || fail "the next stop did not give the screen back"
}

cases_links() {
	device main --no-face
	# Links where the keeper writes, to a file of someone else's on the
	# device (the link as the device sees it): not followed, the file
	# untouched.
	victim=$root/mnt/us/someones-file
	echo "someone's file" >"$victim"
	pattern
	ln -s /mnt/us/someones-file "$saved.new"
	run_start 0
	[ "$(cat "$victim")" = "someone's file" ] || fail "start wrote through a link at $saved.new"
	[ ! -L "$saved.new" ] && [ ! -e "$saved.new" ] || fail "start left the link at $saved.new"
	run_stop
	same "$fb" "$tmp/pattern" || fail "the screen was not given back"
	for name in eink-clock.lock eink-clock.log; do
		rm -f "$app/$name"
		ln -s /mnt/us/someones-file "$app/$name"
		run start
		[ "$st" -eq 1 ] || fail "start with a link at $name: status $st: $said $err"
		one_line_with "$app/$name: Too many levels of symbolic links"
		[ "$(cat "$victim")" = "someone's file" ] || fail "start wrote through a link at $name"
		clocks 0 || fail "start with a link at $name left a clock"
		rm "$app/$name"
	done
	same "$fb" "$tmp/pattern" || fail "a start refused touched the screen"

	# The lock file removed under a running clock: the next start finds
	# the clock, and stop ends it; also with no lock file made again.
	for next in start stop; do
		run_start 0
		first=$pid
		rm "$lock"
		if [ "$next" = start ]; then
			run start
			[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $first)" ] ||
				fail "start after the lock file was removed: status $st: $said $err"
			clocks 1 || fail "a second clock after the lock file was removed"
		fi
		st=0
		"$keeper" status "$app" >"$tmp/said" 2>&1 || st=$?
		[ "$st" -eq 0 ] && [ "$(cat "$tmp/said")" = "eink-clock is running (pid $first)" ] ||
			fail "status after the lock file was removed: status $st: $(cat "$tmp/said")"
		run_stop
		clocks 0 || fail "a clock outlived stop after the lock file was removed"
	done

	# A folder that is not there, named by status and stop.
	for cmd in status stop; do
		st=0
		"$keeper" "$cmd" "$tmp/nowhere" </dev/null >"$tmp/said" 2>"$tmp/err" || st=$?
		err=$(cat "$tmp/err")
		[ "$st" -eq 1 ] && [ ! -s "$tmp/said" ] || fail "$cmd of a folder not there: status $st: $err"
		one_line_with "cannot open $tmp/nowhere: No such file or directory"
	done
}

cases_elsewhere() {
	device main --no-face
	# The bundle under /mnt/us/extensions: the face goes where the clock
	# looks, /mnt/us/clockFrame2.png.
	mkdir "$root/mnt/us/extensions"
	mv "$app" "$root/mnt/us/extensions/eink-clock"
	at "$root/mnt/us/extensions/eink-clock"
	run_start 0
	[ -z "$err" ] || fail "start under /mnt/us/extensions said: $err"
	same "$face" "$faces/600x800.png" || fail "start under /mnt/us/extensions did not put the face at $face"
	[ ! -e "$root/mnt/us/extensions/clockFrame2.png" ] || fail "start put the face beside itself"
	wait_for frames || fail "no refresh captured"
	run_stop
	# Not under /mnt/us: start says so, and the clock starts.
	rm "$face"
	mkdir "$root/opt"
	mv "$app" "$root/opt/eink-clock"
	at "$root/opt/eink-clock"
	run_start 0
	one_line_with "start: $app is not under /mnt/us: the face cannot be put at /mnt/us/clockFrame2.png, where the clock looks"
	[ ! -e "$face" ] && [ ! -e "$root/opt/clockFrame2.png" ] || fail "start outside /mnt/us put a face"
	run_stop
}

shell_setup
"cases_$group"
echo "ok: start and stop under $tag: $group"
