# shellcheck shell=sh disable=SC2154
# The pid file shared by start and stop. It holds "PID START": the clock's
# process id and its start time in clock ticks after boot, so that a process
# id the system has since given to another program is never mistaken for
# the clock. Expects $here, the directory of the clock.
bin=$here/eink-clock
pidfile=$here/eink-clock.pid

# Nothing here asks for a file's status. A busybox built with a 32-bit
# time_t cannot stat a file whose times lie past January 2038 (EOVERFLOW),
# so there test -e, -d, -f and -x, rm, cp and mv onto an existing file all
# fail, while opening, reading, cd, mkdir, rmdir, unlink and renaming onto a
# free name still work.

# True when $1 is there and can be read.
readable() {
	true 2>/dev/null <"$1"
}

# True when $1 is a directory that can be entered.
is_dir() {
	# shellcheck disable=SC2164
	(cd "$1") 2>/dev/null
}

# Removes the file $1 when it is there; fails when it stays. rm only where
# unlink is missing, as in older busybox builds.
remove() {
	unlink "$1" 2>/dev/null || rm -f "$1" 2>/dev/null
}

# move_in NEW DEST: NEW, written in full beside DEST, takes its place, so
# that a crash never leaves DEST half-written. mv cannot replace a file it
# cannot stat, so DEST goes first: for a moment there is none.
move_in() {
	remove "$2" && mv -f "$1" "$2"
}

# put SRC DEST: DEST becomes a copy of SRC.
put() {
	if ! { cat "$1" >"$2.new" && move_in "$2.new" "$2"; } 2>/dev/null; then
		remove "$2.new"
		return 1
	fi
}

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

# True when there is a pid file. start writes it beside its place and then
# moves it there, so a start that died in between left only that one.
pidfile_there() {
	readable "$pidfile" || readable "$pidfile.new"
}

# Removes the pid file, wherever start left it.
remove_pidfile() {
	remove "$pidfile" && remove "$pidfile.new"
}

# Reads the pid file into pid and start, and its path into found; fails
# when it is unreadable.
read_pidfile() {
	pid="" start="" found=$pidfile
	readable "$found" || found=$pidfile.new
	read -r pid start 2>/dev/null <"$found" || [ -n "$pid" ] || return 1
	case "$pid$start" in
	"" | *[!0-9]*) return 1 ;;
	esac
	[ -n "$start" ]
}

# write_pidfile PID START: the pid file names process PID, started at START.
write_pidfile() {
	{ echo "$1 $2" >"$pidfile.new" && move_in "$pidfile.new" "$pidfile"; } 2>/dev/null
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
# "PID START" of its holder in owner. A lock whose holder has gone is taken
# over in place, never removed and made anew: a second waiter that saw the
# same gone holder would remove the new one. To take over, a waiter first
# makes $lock/claim, which one waiter at a time can.
lock=$here/eink-clock.lock

# take_lock NAME: waits up to 30 seconds for the lock and holds it until
# the script exits; NAME heads the error line when it cannot.
take_lock() {
	# A lock without owner, or a claim, is timed from the first of the
	# looks in a row that found it: any look that did not starts afresh,
	# for what comes next may be another's, just made.
	napped=0 gone=0 unowned_since="" claimed_since=""
	while ! mkdir "$lock" 2>/dev/null; do
		if ! is_dir "$lock"; then
			# Let go of since mkdir failed: try again at once. Only a
			# lock that cannot be made and is not there is a fault.
			gone=$((gone + 1)) unowned_since="" claimed_since=""
			[ "$gone" -lt 20 ] && continue
			echo "$1: cannot create $lock" >&2
			return 1
		fi
		gone=0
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
			if mkdir "$lock/claim" 2>/dev/null; then
				# Looked at once more with the claim held: the lock
				# may have been taken over, or let go and made anew.
				if [ "$(cat "$lock/owner" 2>/dev/null)" = "$owner" ]; then
					hold_lock "$1" "$lock/claim"
					return
				fi
				rmdir "$lock/claim" 2>/dev/null
				unowned_since="" claimed_since=""
				continue
			fi
			# A claim is held for moments; one that stays lost its
			# maker on the way.
			if is_dir "$lock/claim"; then
				claimed_since=${claimed_since:-$napped}
				if [ $((napped - claimed_since)) -ge 30 ]; then
					rmdir "$lock/claim" 2>/dev/null
					claimed_since=""
				fi
			else
				claimed_since=""
			fi
		else
			claimed_since=""
		fi
		if [ "$napped" -ge 300 ]; then
			echo "$1: another start or stop${owner:+ (pid ${owner%% *})} holds $lock" >&2
			return 1
		fi
		nap
	done
	hold_lock "$1"
}

# hold_lock NAME [CLAIM]: the lock is ours from now on, let go of when the
# script exits; the claim that took it over goes once owner names us.
hold_lock() {
	trap drop_lock EXIT
	trap 'exit 1' HUP INT TERM
	failed=0
	echo "$$ $(proc_start $$)" >"$lock/owner" || failed=1
	[ $# -lt 2 ] || rmdir "$2"
	[ "$failed" = 0 ] || echo "$1: cannot write $lock/owner" >&2
	return "$failed"
}

# Lets go of the lock. A waiter's claim may stand in it for a moment.
drop_lock() {
	remove "$lock/owner"
	tries=0
	until rmdir "$lock" 2>/dev/null; do
		tries=$((tries + 1))
		if [ "$tries" -ge 20 ] || ! is_dir "$lock"; then
			break
		fi
		nap
	done
}
