#!/bin/sh
# The bundle's start and stop scripts on the emulated device: the host-built
# clock in the bundle's layout, extracted from a tarball packed as the
# release packs it, run under /bin/sh, under busybox's shell and tools, as on
# the devices, and, where one is at hand, under a 32-bit busybox in qemu-arm
# on files dated past January 2038, which that busybox cannot stat.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
me=device/tests/start-stop.sh
about="Tries start and stop against the emulated device, with eink-clock,
eink-fbsize, eink-face and the emulator from the host build DIR
(default: build/default). The 32-bit busybox is EINK_BUSYBOX32, else the
armhf one that scripts/test-kernels keeps in build/kernels."
. "$repo/device/tests/args.sh"
command -v busybox >/dev/null ||
	{ echo "$me: busybox missing: apt-get install -y busybox" >&2; exit 2; }
command -v setsid >/dev/null ||
	{ echo "$me: setsid missing: apt-get install -y util-linux" >&2; exit 2; }

tmp=$(mktemp -d)
started="" # every process a scenario started, ended on its way out
# shellcheck disable=SC2317 # called by the trap
end_started() {
	for p in $started; do
		kill -KILL "$p" 2>/dev/null || :
	done
	# and any clock on its devices that a failing start left running
	programs | while read -r p a0; do
		case $a0 in "$tmp/$tag-"*) kill -KILL "$p" 2>/dev/null || : ;; esac
	done
}
# The scenarios run in the background, where the interrupt signal is
# ignored: they are ended with TERM, and end what they started before $tmp
# goes.
scenarios=""
# shellcheck disable=SC2317 # called by the trap
end_scenarios() {
	for p in $scenarios; do
		kill "$p" 2>/dev/null || :
	done
	for p in $scenarios; do
		wait "$p" 2>/dev/null || :
	done
	rm -rf "$tmp"
}
trap end_scenarios EXIT
trap 'exit 1' INT TERM

fail() {
	echo "FAIL ($tag): $*" >&2
	exit 1
}

# The bundle, laid out and packed once for every device below.
tag=setup
"$repo/scripts/release" --layout "$tmp/bundle" "$build/eink-clock" ||
	fail "no bundle layout"
(cd "$repo" && . scripts/lib/bundle.sh && bundle_pack "$tmp/bundle" "$tmp/bundle.tar.gz" 0) ||
	fail "no bundle tarball"
faces=$tmp/bundle/mnt/us/eink-clock/faces
# An owner's own face: the tool's design in another font.
"$build/face/eink-face" --width 1072 --height 1448 --out "$tmp/owner.png" \
	--font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf ||
	fail "no owner's face"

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

start_time() {
	stat_field "$1" 20
}

# True when process $1 ignores signal number $2.
ignores() {
	mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status")
	[ $((0x$mask >> ($2 - 1) & 1)) -eq 1 ]
}

# "PID PROGRAM" for each process: the program it runs, as its argv[0].
programs() {
	for f in /proc/[0-9]*/cmdline; do
		a0=$(tr '\0' '\n' 2>/dev/null <"$f" | head -n 1) || continue
		p=${f#/proc/}
		echo "${p%/cmdline} $a0"
	done
}

# How many live processes run the program $1.
running() {
	programs | {
		n=0
		while read -r p a0; do
			[ "$a0" = "$1" ] && n=$((n + 1))
		done
		echo "$n"
	}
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

# More than $1 frames captured.
frames_past() {
	[ "$(wc -l <"$out/frames.log")" -gt "$1" ]
}

# device NAME [EMU-ENV OPTION...]: a fresh emulated device in $tmp/TAG-NAME,
# the bundle extracted onto it, and the test's shell running on it.
device() {
	root=$tmp/$tag-$1
	out=$tmp/$tag-$1-out
	shift
	lines=$("$repo/emulator/emu-env" --root "$root" --out "$out" --build "$build" "$@") ||
		fail "emu-env failed"
	eval "$lines"
	extract
	app=$(cd "$root/mnt/us/eink-clock" && pwd -P)
	bin=$app/eink-clock
	pidfile=$app/eink-clock.pid
	lock=$app/eink-clock.lock
	face=$root/mnt/us/clockFrame2.png
}

extract() {
	$tar -xzf "$tmp/bundle.tar.gz" -C "$root" || fail "cannot extract the bundle"
}

# Past 2038 every file the scripts find is dated there, each step afresh.
predate() {
	[ "$tag" = busybox32 ] || return 0
	find "$root/mnt/us" -exec touch -h -d "2040-06-01 12:00:00 UTC" {} +
}

# run SCRIPT ARGS...: runs a bundle script in the shell under test, through
# the command $via if set, leaving its status, output and error output in
# st, said and err.
run() {
	st=0 script=$1
	shift
	predate
	# shellcheck disable=SC2086
	${via:-} $shell "$app/$script" "$@" </dev/null >"$tmp/$tag-said" 2>"$tmp/$tag-err" || st=$?
	said=$(cat "$tmp/$tag-said")
	err=$(cat "$tmp/$tag-err")
	[ ! -e "$lock" ] || fail "$script left its lock"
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
	[ ! -e "$pidfile" ] && [ ! -e "$pidfile.new" ] || fail "stop left a pid file"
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

# takers N ROUNDS: N scripts at once, each taking the lock ROUNDS times in
# a row through clock-pid.sh, holding it for a moment. None may fail, and
# none may hold it while another does. With a lock left by a start that was
# killed, all of the first round see a lock to take over at the same time.
takers() {
	work=$tmp/$tag-takers
	rm -rf "$work"
	mkdir "$work"
	# shellcheck disable=SC2016
	taker='here=$1 work=$2
		. "$here/clock-pid.sh"
		take_lock taker || exit 1
		mkdir "$work/inside" || echo "two held the lock" >>"$work/faults"
		sleep 0.01
		rmdir "$work/inside"'
	i=0 takers=""
	while [ "$i" -lt "$1" ]; do
		(
			r=0
			while [ "$r" -lt "$2" ]; do
				$shell -c "$taker" taker "$app" "$work" ||
					echo "a taker failed" >>"$work/faults"
				r=$((r + 1))
			done
		) 2>>"$work/errors" &
		takers="$takers $!"
		i=$((i + 1))
	done
	for p in $takers; do
		wait "$p"
	done
	[ ! -s "$work/faults" ] ||
		fail "$1 takers at once: $(sort "$work/faults" | uniq -c | tr -s '\n ' '; ') $(head -n 3 "$work/errors")"
	[ ! -e "$lock" ] || fail "$1 takers at once left the lock"
}

# A waiter in take_lock, step by step: its clock, nap, advances a second
# and runs the next STEP, what others do meanwhile (its actions joined by
# commas); the first STEP sets up the lock. lets_go makes the waiter's next
# look at the lock or its claim find none, as when it was let go of between
# the waiter's try and its look; a lock is back at once, made anew as it
# was. The waiter must not take the lock, nor remove a claim that another
# has just made, on what it saw before.
# shellcheck disable=SC2016
waiter='here=$1 dead=$2 live=$3
	shift 3
	. "$here/clock-pid.sh"
	dead_owner() { echo "$dead" >"$lock/owner"; }
	live_owner() { echo "$live" >"$lock/owner"; }
	claim() { mkdir "$lock/claim"; }
	unclaim() { rmdir "$lock/claim"; }
	lets_go=""
	claim_goes() { lets_go=$lock/claim; }
	lock_remade() { lets_go=$lock; }
	kept_claim() {
		is_dir "$lock/claim" || { echo "removed a claim just made"; exit 1; }
		exit 0
	}
	waited() { exit 0; }
	is_dir() {
		if [ "$1" = "$lets_go" ]; then
			lets_go=""
			[ "$1" = "$lock" ] || rmdir "$1"
			return 1
		fi
		(cd "$1") 2>/dev/null
	}
	steps=$*
	step() {
		[ -n "$steps" ] || { echo "no step left"; exit 1; }
		next=${steps%% *}
		case $steps in
		*" "*) steps=${steps#* } ;;
		*) steps="" ;;
		esac
		ifs=$IFS IFS=,
		set -- $next
		IFS=$ifs
		for action; do "$action"; done
	}
	nap() {
		napped=$((napped + 10))
		step
	}
	mkdir "$lock"
	step
	take_lock waiter && echo "took the lock"
	exit 1'

scenario() {
	tag=$1 shell=$2 tar=tar
	trap end_started EXIT
	trap 'exit 1' INT TERM # so that end_started runs when ended
	case $tag in
	busybox)
		# busybox's own tools ahead of the host's.
		mkdir -p "$tmp/busybox"
		for tool in cat cmp dirname head mkdir mv readlink rm rmdir sleep sort tr unlink; do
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
		for tool in cat cmp dirname head mkdir mv readlink rm rmdir sleep sort tr unlink; do
			printf '#!/bin/sh\nexec %s %s %s "$@"\n' "$qemu" "$busybox32" "$tool" >"$tools/$tool"
			chmod 755 "$tools/$tool"
		done
		printf '#!/bin/sh\nPATH=%s:$PATH exec %s %s sh "$@"\n' "$tmp/no-date:$tools" "$qemu" "$busybox32" >"$tools/sh"
		chmod 755 "$tools/sh"
		shell=$tools/sh
		;;
	esac

	# Bystanders: the same program from the same place, started by hand on
	# a second device, and an unrelated process.
	other_lines=$("$repo/emulator/emu-env" --root "$tmp/$tag-other" --build "$build") ||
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

	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop on a fresh install: status $st: $said $err"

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

	# A start killed between writing the pid file and moving it in place
	# left it beside its place: the next start and stop still find it.
	mv "$pidfile" "$pidfile.new"
	run start
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is already running (pid $pid)" ] ||
		fail "start with the pid file beside its place: status $st: $said $err"
	[ ! -e "$pidfile.new" ] && read -r recorded _ <"$pidfile" && [ "$recorded" = "$pid" ] ||
		fail "start left the pid file beside its place"
	[ "$(running "$bin")" -eq 2 ] || fail "start with the pid file beside its place started another clock"
	mv "$pidfile" "$pidfile.new"
	run_stop
	alive "$twin" || fail "stop ended the other clock"
	alive "$other" || fail "stop ended an unrelated process"
	[ "$(running "$bin")" -eq 1 ] || fail "stop left a clock of its own"

	run stop
	[ "$st" -eq 0 ] && [ "$said" = "eink-clock is not running" ] ||
		fail "stop when stopped: status $st: $said $err"

	# Pid files that no longer name our clock, in its place or beside it:
	# another program since given the id, the same program started at
	# another time, and junk.
	for where in "$pidfile" "$pidfile.new"; do
		for stale in "$other $(start_time "$other")" \
			"$twin $(($(start_time "$twin") + 1))" "$twin" "junk 12" ""; do
			echo "$stale" >"$where"
			run stop
			[ "$st" -eq 0 ] &&
				[ "$said" = "eink-clock is not running (removed a stale $pidfile)" ] ||
				fail "stop with '$stale' in $where: status $st: $said $err"
			[ ! -e "$where" ] || fail "stop with '$stale' left $where"
			alive "$twin" && alive "$other" || fail "stop with '$stale' ended a process"
		done
	done

	# start over a stale pid file replaces it, and a lock left by a start
	# or stop that has gone is taken over.
	echo "$other $(start_time "$other")" >"$pidfile"
	mkdir "$lock"
	echo "$other $(($(start_time "$other") + 1))" >"$lock/owner"
	run_start
	read -r recorded _ <"$pidfile"
	[ "$recorded" = "$pid" ] && [ "$pid" != "$other" ] ||
		fail "start over a stale pid file recorded $recorded"
	run_stop
	alive "$other" && alive "$twin" || fail "stop after a restart ended a bystander"

	# A start from a terminal that then closes: the hangup reaches the
	# whole process group, the clock's too, which draws on.
	via="setsid -w" run_start
	ignores "$pid" 1 || fail "the clock does not ignore hangups"
	n=$(wc -l <"$out/frames.log")
	kill -HUP "-$(stat_field "$pid" 3)"
	wait_for frames_past $((n + 1)) || fail "a hangup ended the clock"
	run_stop

	# A clock that ignores the termination signal is killed. (qemu-arm
	# does not pass on a signal ignored when it was started.)
	if [ "$tag" != busybox32 ]; then
		via=$tmp/ignore-term run_start
		ignores "$pid" 15 || fail "the clock started to ignore TERM does not"
		run_stop
	fi

	# A program that cannot be run: start says so and records nothing.
	chmod -x "$bin"
	run start
	chmod +x "$bin"
	[ "$st" -eq 1 ] && [ "$err" = "start: $bin: missing or not executable" ] ||
		fail "start of a program that cannot run: status $st: $said $err"
	[ ! -e "$pidfile" ] && [ ! -e "$pidfile.new" ] || fail "start of a program that cannot run left a pid file"

	# Two starts at the same moment: one starts the clock, the other finds
	# it running, and stop ends it. A slow answer to the screen size holds
	# each start between its look at the pid file and the launch, so that
	# without turns both would launch.
	mv "$app/eink-fbsize" "$app/eink-fbsize.real"
	printf '#!/bin/sh\nsleep 0.5\nexec "$0.real"\n' >"$app/eink-fbsize"
	chmod +x "$app/eink-fbsize"
	predate
	$shell "$app/start" >"$tmp/$tag-said1" 2>&1 &
	first=$!
	$shell "$app/start" >"$tmp/$tag-said2" 2>&1 &
	second=$!
	st1=0 st2=0
	wait "$first" || st1=$?
	wait "$second" || st2=$?
	mv "$app/eink-fbsize.real" "$app/eink-fbsize"
	[ "$st1$st2" = 00 ] || fail "concurrent starts: status $st1 and $st2"
	said=$(cat "$tmp/$tag-said1" "$tmp/$tag-said2")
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

	# Many takers of the lock at once, and at once on a lock left by a
	# start that was killed, never two holding it.
	# Fewer under qemu-arm, where each taker takes longer: all must have
	# their turns well within the 30 seconds a start or stop waits.
	n=12 rounds=4
	[ "$tag" != busybox32 ] || n=6 rounds=2
	predate
	takers "$n" "$rounds"
	mkdir "$lock"
	echo "$other $(($(start_time "$other") + 1))" >"$lock/owner"
	predate
	takers "$n" 1

	# What a waiter saw before counts for nothing once it has seen
	# otherwise: a claim before the lock had a live holder, before it found
	# no claim or before the lock was made anew, and a lock without owner
	# before it was made anew.
	dead="$other $(($(start_time "$other") + 1))"
	live="$other $(start_time "$other")"
	predate
	while read -r name steps; do
		# shellcheck disable=SC2086
		said=$($shell -c "$waiter" waiter "$app" "$dead" "$live" $steps 2>&1) ||
			fail "a waiter on a lock, $name: $said"
		rm -rf "$lock"
	done <<-CASES
		claim-then-holder dead_owner,claim live_owner,unclaim : dead_owner,claim kept_claim
		claim-then-none dead_owner,claim : claim_goes claim kept_claim
		claim-then-remade dead_owner,claim : : lock_remade kept_claim
		unowned-then-remade : : : lock_remade waited
	CASES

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
			owners) same "$face" "$tmp/owner.png" ;;
			dangling) [ "$(readlink "$face")" = "$root/mnt/sd/face.png" ] ;;
			esac || fail "start replaced the owner's face"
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
		link 600x800 dangling keeps
		half 800x600 half puts
		moving 1024x758 moving puts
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
	echo "ok: start and stop under $tag"
}

# The 32-bit busybox past 2038, where one is at hand.
busybox32=${EINK_BUSYBOX32:-}
if [ -z "$busybox32" ]; then
	for f in "$repo"/build/kernels/linux-*-armmp_*/busybox; do
		[ -f "$f" ] && busybox32=$f
	done
fi
tags="sh busybox"
if [ -z "$busybox32" ]; then
	echo "skipped: a 32-bit busybox past 2038: none at hand (set EINK_BUSYBOX32, or run scripts/test-kernels once)"
elif ! command -v qemu-arm >/dev/null; then
	echo "skipped: a 32-bit busybox past 2038: no qemu-arm (apt-get install -y qemu-user)"
else
	tags="$tags busybox32"
fi

# Each shell on its own devices at the same time, its environment kept to
# a subshell.
for t in $tags; do
	case $t in
	sh) (scenario sh /bin/sh) & ;;
	busybox) (scenario busybox "busybox sh") & ;;
	busybox32) (scenario busybox32 "") & ;;
	esac
	scenarios="$scenarios $!"
done
failed=0
for p in $scenarios; do
	wait "$p" || failed=1
	scenarios=${scenarios#" $p"} # its id may be another's now
done
exit "$failed"
