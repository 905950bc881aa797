#!/bin/sh
# The bundle's start and stop scripts on the emulated device: the host-built
# clock in the bundle's layout, run once under /bin/sh and once under
# busybox's shell and tools, as on the devices.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
me=device/tests/start-stop.sh
build=$repo/build/default

case "${1:-}" in
-h | --help)
	echo "usage: $me [--build DIR]"
	echo "Tries start and stop against the emulated device, with eink-clock"
	echo "and the emulator from the host build DIR (default: build/default)."
	exit 0
	;;
--build)
	[ $# -eq 2 ] || { echo "$me: --build needs DIR (see --help)" >&2; exit 2; }
	build=$(cd "$2" && pwd) || exit 2
	;;
"") ;;
*)
	echo "$me: unknown argument '$1' (see --help)" >&2
	exit 2
	;;
esac
[ -x "$build/eink-clock" ] || { echo "$me: no eink-clock in $build" >&2; exit 2; }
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

# run SCRIPT ARGS...: runs a bundle script in the shell under test, leaving
# its status, output and error output in st, said and err.
run() {
	st=0 script=$1
	shift
	# shellcheck disable=SC2086
	$shell "$app/$script" "$@" >"$tmp/said" 2>"$tmp/err" || st=$?
	said=$(cat "$tmp/said")
	err=$(cat "$tmp/err")
}

scenario() {
	shell=$1
	trap end_started EXIT
	out=$tmp/main/out
	env_main=$("$repo/emulator/emu-env" --root "$tmp/main" --out "$out" --build "$build") ||
		fail "emu-env failed"
	"$repo/scripts/release" --layout "$tmp/main" "$build/eink-clock" ||
		fail "no bundle layout"
	app=$(cd "$tmp/main/mnt/us/eink-clock" && pwd -P)
	bin=$app/eink-clock
	pidfile=$app/eink-clock.pid

	# Bystanders: the same program from the same place, started by hand on
	# a second device, and an unrelated process.
	env_other=$("$repo/emulator/emu-env" --root "$tmp/other" --build "$build") ||
		fail "emu-env failed"
	(
		eval "$env_other"
		exec "$bin"
	) </dev/null >/dev/null 2>&1 &
	twin=$!
	sleep 600 &
	other=$!
	started="$started $twin $other"
	wait_for alive "$twin" || fail "the second clock did not start"

	eval "$env_main"
	if [ "$shell" != /bin/sh ]; then
		# busybox's own tools ahead of the host's.
		mkdir -p "$tmp/busybox"
		for tool in cat dirname head mv rm sleep tr; do
			ln -sf "$(command -v busybox)" "$tmp/busybox/$tool"
		done
		PATH=$tmp/busybox:$PATH
	fi

	run start 50
	[ "$st" -eq 0 ] || fail "start: status $st: $err"
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	case "$pid" in '' | *[!0-9]*) fail "start said: $said" ;; esac
	started="$started $pid"
	[ "$pid" != "$twin" ] || fail "start reported the other clock"
	read -r recorded _ <"$pidfile" || fail "no pid file"
	[ "$recorded" = "$pid" ] || fail "pid file holds $recorded, not $pid"
	alive "$pid" || fail "the started clock is gone"
	wait_for frames || fail "no refresh captured in $out"
	grep -q '"argv":\["eips","-g","/mnt/us/clockFrame2.png"\]' "$out/events.log" ||
		fail "the face was not shown"

	run start
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $pid)" ] ||
		fail "second start: status $st: $said $err"
	[ "$(running "$bin")" -eq 2 ] || fail "a second start started another clock"

	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock stopped (pid $pid)" ] ||
		fail "stop: status $st: $said $err"
	! alive "$pid" || fail "the clock $pid outlived stop"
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

	# start over a stale pid file replaces it.
	echo "$other $(start_time "$other")" >"$pidfile"
	run start
	[ "$st" -eq 0 ] || fail "start over a stale pid file: status $st: $err"
	pid=${said#eink-clock started (pid }
	pid=${pid%)}
	started="$started $pid"
	read -r recorded _ <"$pidfile"
	[ "$recorded" = "$pid" ] && [ "$pid" != "$other" ] ||
		fail "start over a stale pid file recorded $recorded"
	run stop
	[ "$st" -eq 0 ] && ! alive "$pid" && alive "$other" && alive "$twin" ||
		fail "stop after a restart: status $st: $said $err"

	# A clock that cannot use the screen: start says why and records nothing.
	eval "$("$repo/emulator/emu-env" --root "$tmp/main" --out "$out" --build "$build" --fail open)"
	"$repo/scripts/release" --layout "$tmp/main" "$build/eink-clock"
	run start
	[ "$st" -eq 1 ] || fail "start without a screen: status $st"
	case "$err" in
	*"stopped at once: eink-clock: cannot open /dev/fb0"*) ;;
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
