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

# A short pause, shorter where sleep takes fractions.
nap() {
	sleep 0.1 2>/dev/null || sleep 1
}
