#!/bin/sh
# The bundle's start and stop scripts on the emulated device: the host-built
# clock in the bundle's layout, extracted from a tarball packed as the
# release packs it, run once under /bin/sh and once under busybox's shell
# and tools, as on the devices.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
me=device/tests/start-stop.sh
about="Tries start and stop against the emulated device, with eink-clock,
eink-fbsize, eink-face and the emulator from the host build DIR
(default: build/default)."
. "$repo/device/tests/args.sh"
command -v busybox >/dev/null ||
	{ echo "$me: busybox missing: apt-get install -y busybox" >&2; exit 2; }

tmp=$(mktemp -d)
started="" # every process this test started, ended on the way out
end_started() {
	for p in $started; do
		kill -KILL "$p" 2>/dev/null || :
	done
}
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

fail() {
	echo "FAIL ($shell): $*" >&2
	exit 1
}

# The bundle, laid out and packed once for every device below.
shell=setup
"$repo/scripts/release" --layout "$tmp/bundle" "$build/eink-clock" ||
	fail "no bundle layout"
(cd "$repo" && . scripts/lib/bundle.sh && bundle_pack "$tmp/bundle" "$tmp/bundle.tar.gz" 0) ||
	fail "no bundle tarball"
faces=$tmp/bundle/mnt/us/eink-clock/faces
# An owner's own face: the tool's design in another font.
"$build/face/eink-face" --width 1072 --height 1448 --out "$tmp/owner.png" \
	--font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf ||
	fail "no owner's face"

# Alive and not yet a zombie.
alive() {
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	# shellcheck disable=SC2086
	set -- ${stat##*) }
	[ "$1" != Z ]
}

start_time() {
	stat=$(cat "/proc/$1/stat")
	# shellcheck disable=SC2086
	set -- ${stat##*) }
	echo "${20}"
}

# How many live processes run the program $1 (as their argv[0]).
running() {
	n=0
	for f in /proc/[0-9]*/cmdline; do
		a0=$(tr '\0' '\n' 2>/dev/null <"$f" | head -n 1) || continue
		[ "$a0" = "$1" ] && n=$((n + 1))
	done
	echo "$n"
}

# Polls CMD... every tenth of a second for up to 30 seconds.
wait_for() {
	i=0
	until "$@"; do
		i=$((i + 1))
		[ "$i" -lt 300 ] || return 1
		sleep 0.1
	done
}

frames() {
	[ -f "$out/frames.log" ] && [ -n "$(head -n 1 "$out/frames.log")" ]
}

# device NAME [EMU-ENV OPTION...]: a fresh emulated device in $tmp/NAME,
# the bundle extracted onto it, and the test's shell running on it.
device() {
	root=$tmp/$1
	out=$tmp/$1-out
	shift
	lines=$("$repo/emulator/emu-env" --root "$root" --out "$out" --build "$build" "$@") ||
		fail "emu-env failed"
	eval "$lines"
	extract
	app=$(cd "$root/mnt/us/eink-clock" && pwd -P)
	bin=$app/eink-clock
	pidfile=$app/eink-clock.pid
	face=$root/mnt/us/clockFrame2.png
}

extract() {
	$tar -xzf "$tmp/bundle.tar.gz" -C "$root" || fail "cannot extract the bundle"
}

# run SCRIPT ARGS...: runs a bundle script in the shell under test, leaving
# its status, output and error output in st, said and err.
run() {
	st=0 script=$1
	shift
	# shellcheck disable=SC2086
	$shell "$app/$script" "$@" </dev/null >"$tmp/said" 2>"$tmp/err" || st=$?
	said=$(cat "$tmp/said")
	err=$(cat "$tmp/err")
	[ ! -e "$app/eink-clock.lock" ] || fail "$script left its lock"
}

# Runs start, which must start a clock; its process id in pid.
run_start() {
	run start "$@"
	[ "$st" -eq 0 ] || fail "start: status $st: $err"
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	case "$pid" in '' | *[!0-9]*) fail "start said: $said" ;; esac
	started="$started $pid"
	alive "$pid" || fail "the started clock is gone"
}

run_stop() {
	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop: status $st: $said $err"
	! alive "$pid" || fail "the clock $pid outlived stop"
}

# One line on standard error, holding each of the texts given.
one_line_with() {
	[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "not one line: $err"
	for text in "$@"; do
		case "$err" in
		*"$text"*) ;;
		*) fail "start said '$err', without '$text'" ;;
		esac
	done
}

same() {
	cmp -s "$1" "$2"
}

scenario() {
	shell=$1 tar=tar
	trap end_started EXIT
	if [ "$shell" != /bin/sh ]; then
		# busybox's own tools ahead of the host's.
		mkdir -p "$tmp/busybox"
		for tool in cat cmp cp dirname head mkdir mv rm sleep sort tr; do
			ln -sf "$(command -v busybox)" "$tmp/busybox/$tool"
		done
		PATH=$tmp/busybox:$PATH
		tar="busybox tar"
	fi
	# The scripts must not need the date: a busybox with a 32-bit time
	# cannot tell it past January 2038.
	mkdir -p "$tmp/no-date"
	printf '#!/bin/sh
echo "date: Value too large for defined data type" >&2
exit 1
' >"$tmp/no-date/date"
	chmod 755 "$tmp/no-date/date"
	PATH=$tmp/no-date:$PATH

	# Bystanders: the same program from the same place, started by hand on
	# a second device, and an unrelated process.
	other_lines=$("$repo/emulator/emu-env" --root "$tmp/other" --build "$build") ||
		fail "emu-env failed"
	device main --no-face
	(
		eval "$other_lines"
		exec "$bin"
	) </dev/null >/dev/null 2>&1 &
	twin=$!
	sleep 600 &
	other=$!
	started="$started $twin $other"
	wait_for alive "$twin" || fail "the second clock did not start"

	run_start 50
	[ -z "$err" ] || fail "start said: $err"
	[ "$pid" != "$twin" ] || fail "start reported the other clock"
	read -r recorded _ <"$pidfile" || fail "no pid file"
	[ "$recorded" = "$pid" ] || fail "pid file holds $recorded, not $pid"
	same "$face" "$faces/600x800.png" || fail "start did not put the 600x800 face"
	wait_for frames || fail "no refresh captured in $out"
	grep -q '"argv":\["eips","-g","/mnt/us/clockFrame2.png"\]' "$out/events.log" ||
		fail "the face was not shown"

	run start
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $pid)" ] ||
		fail "second start: status $st: $said $err"
	[ "$(running "$bin")" -eq 2 ] || fail "a second start started another clock"

	run_stop
	[ ! -e "$pidfile" ] || fail "stop left the pid file"
	alive "$twin" || fail "stop ended the other clock"
	alive "$other" || fail "stop ended an unrelated process"
	[ "$(running "$bin")" -eq 1 ] || fail "stop left a clock of its own"

	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop when stopped: status $st: $said $err"

	# Pid files that no longer name our clock: another program since
	# given the id, the same program started at another time, and junk.
	for stale in "$other $(start_time "$other")" \
		"$twin $(($(start_time "$twin") + 1))" "$twin" "junk 12" ""; do
		echo "$stale" >"$pidfile"
		run stop
		[ "$st" -eq 0 ] &&
			[ "$said" = "eink-clock is not running (removed a stale $pidfile)" ] ||
			fail "stop with '$stale': status $st: $said $err"
		[ ! -e "$pidfile" ] || fail "stop with '$stale' left the pid file"
		alive "$twin" && alive "$other" || fail "stop with '$stale' ended a process"
	done

	# start over a stale pid file replaces it, and a lock left by a start
	# or stop that has gone is taken over.
	echo "$other $(start_time "$other")" >"$pidfile"
	mkdir "$app/eink-clock.lock"
	echo "$other $(($(start_time "$other") + 1))" >"$app/eink-clock.lock/owner"
	run_start
	read -r recorded _ <"$pidfile"
	[ "$recorded" = "$pid" ] && [ "$pid" != "$other" ] ||
		fail "start over a stale pid file recorded $recorded"
	run_stop
	alive "$other" && alive "$twin" || fail "stop after a restart ended a bystander"

	# Two starts at the same moment: one starts the clock, the other finds
	# it running, and stop ends it. A slow answer to the screen size holds
	# each start between its look at the pid file and the launch, so that
	# without turns both would launch.
	mv "$app/eink-fbsize" "$app/eink-fbsize.real"
	printf '#!/bin/sh\nsleep 0.5\nexec "$0.real"\n' >"$app/eink-fbsize"
	chmod +x "$app/eink-fbsize"
	$shell "$app/start" >"$tmp/said1" 2>&1 &
	first=$!
	$shell "$app/start" >"$tmp/said2" 2>&1 &
	second=$!
	st1=0 st2=0
	wait "$first" || st1=$?
	wait "$second" || st2=$?
	mv "$app/eink-fbsize.real" "$app/eink-fbsize"
	[ "$st1$st2" = 00 ] || fail "concurrent starts: status $st1 and $st2"
	said=$(cat "$tmp/said1" "$tmp/said2")
	pid=${said#*eink-clock started (pid }
	pid=${pid%%)*}
	case "$pid" in '' | *[!0-9]*) fail "concurrent starts said: $said" ;; esac
	started="$started $pid"
	case "$said" in
	*"already running (pid $pid)"*) ;;
	*) fail "concurrent starts said: $said" ;;
	esac
	[ "$(running "$bin")" -eq 2 ] || fail "concurrent starts ran $(running "$bin") clocks"
	run_stop
	[ "$(running "$bin")" -eq 1 ] || fail "stop after concurrent starts left a clock"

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
		owners) cp "$tmp/owner.png" "$face" ;;
		esac
		run_start
		case $does in
		puts)
			[ -z "$err" ] || fail "start at $size said: $err"
			same "$face" "$faces/$size.png" || fail "start at $size did not put its face"
			;;
		keeps)
			one_line_with "$face is not one of the bundled faces and stays"
			same "$face" "$tmp/owner.png" || fail "start replaced the owner's face"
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
		same "$face" "$tmp/owner.png" || fail "stop replaced the owner's face"
		extract
		same "$face" "$tmp/owner.png" || fail "extracting replaced the owner's face"
		run_start
		one_line_with "is not one of the bundled faces and stays"
		run_stop
		same "$face" "$tmp/owner.png" || fail "the owner's face is gone"
	done <<-CASES
		turned 1448x1072 ours puts
		larger 758x1024 placed puts
		owner 1072x1448 owners keeps
		odd 700x900 none asks
	CASES

	# A clock that cannot use the screen: start says why and records nothing.
	device main --fail open
	run start
	[ "$st" -eq 1 ] || fail "start without a screen: status $st"
	case "$err" in
	*"eink-fbsize: cannot open /dev/fb0"*"stopped at once: eink-clock: cannot open /dev/fb0"*) ;;
	*) fail "start without a screen said: $err" ;;
	esac
	[ ! -e "$pidfile" ] || fail "start without a screen left a pid file"
	[ "$(running "$bin")" -eq 1 ] || fail "start without a screen left a clock"

	kill "$twin" "$other"
	echo "ok: start and stop under $shell"
}

# Each shell on its own devices, its environment kept to a subshell.
(scenario /bin/sh)
rm -rf "$tmp/main" "$tmp/other"
(scenario "busybox sh")
