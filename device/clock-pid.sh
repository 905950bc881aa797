# shellcheck shell=sh disable=SC2154
# The pid file shared by start and stop. It holds "PID START": the clock's
# process id and its start time in clock ticks after boot, so that a process
# id the system has since given to another program is never mistaken for
# the clock. Expects $here, the directory of the clock.
bin=$here/eink-clock
pidfile=$here/eink-clock.pid

# Prints the start time of process $1; fails when it is gone or a zombie.
proc_start() {
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	# The command name in brackets may hold blanks: count from after it.
	set -f
	# shellcheck disable=SC2086
	set -- ${stat##*) }
	set +f
	[ $# -ge 20 ] && [ "$1" != Z ] || return 1
	echo "${20}"
}

# Prints the program that process $1 runs, as it was started.
proc_argv0() {
	tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | head -n 1
}

# Reads the pid file into pid and start; fails when it is unreadable.
read_pidfile() {
	pid="" start=""
	read -r pid start 2>/dev/null <"$pidfile" || [ -n "$pid" ] || return 1
	case "$pid$start" in
	"" | *[!0-9]*) return 1 ;;
	esac
	[ -n "$start" ]
}

# True while process $pid, started at $start, is still our clock.
clock_alive() {
	[ -n "$start" ] && [ "$(proc_start "$pid")" = "$start" ] &&
		[ "$(proc_argv0 "$pid")" = "$bin" ]
}

# A short pause, shorter where sleep takes fractions. Adds its length to
# napped, in tenths of a second: waits are counted that way rather than read
# from date, which a 32-bit busybox cannot give past January 2038.
napped=0
nap() {
	if sleep 0.1 2>/dev/null; then
		napped=$((napped + 1))
	else
		sleep 1
		napped=$((napped + 10))
	fi
}

# start and stop take turns: the one that makes the directory $lock (mkdir
# succeeds for one caller only) goes on, the others wait. It holds
# "PID START" of its maker in owner.
lock=$here/eink-clock.lock

# take_lock NAME: waits up to 30 seconds for the lock and holds it until
# the script exits; NAME heads the error line when it cannot.
take_lock() {
	napped=0 unowned_since=""
	while ! mkdir "$lock" 2>/dev/null; do
		[ -d "$lock" ] || {
			echo "$1: cannot create $lock" >&2
			return 1
		}
		owner=$(cat "$lock/owner" 2>/dev/null) || owner=""
		stale=0
		if [ -n "$owner" ]; then
			unowned_since=""
			[ "$(proc_start "${owner%% *}")" = "${owner#* }" ] || stale=1
		else
			# Its maker writes owner right after mkdir; a lock that
			# stays without one for seconds lost its maker in between.
			unowned_since=${unowned_since:-$napped}
			[ $((napped - unowned_since)) -lt 30 ] || stale=1
		fi
		if [ "$stale" = 1 ]; then
			# Looked at once more right before removing, so that a
			# lock someone else has just taken over stays.
			[ "$(cat "$lock/owner" 2>/dev/null)" != "$owner" ] ||
				rm -rf "$lock"
			unowned_since=""
			continue
		fi
		if [ "$napped" -ge 300 ]; then
			echo "$1: another start or stop${owner:+ (pid ${owner%% *})} holds $lock" >&2
			return 1
		fi
		nap
	done
	trap 'rm -rf "$lock"' EXIT
	trap 'exit 1' HUP INT TERM
	echo "$$ $(proc_start $$)" >"$lock/owner" || {
		echo "$1: cannot write $lock/owner" >&2
		return 1
	}
}
