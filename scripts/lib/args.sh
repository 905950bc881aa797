# shellcheck shell=bash
# Reading the options of scripts/emulate and emulator/emu-env (and the
# standard streams of scripts/bench); expects the caller's $me.

# A command may be started with its standard streams closed: each closed one
# is opened on /dev/null, so that a line written to it is lost rather than an
# error that ends the script with another status, and no file opened later
# takes its number. bash itself may have opened the script there (on a closed
# standard error, say), read-only: that one is replaced too. Standard error
# first, so that the tests of the others can be quiet. (A copy onto another
# number tells whether one is open: bash takes 1>&1 as nothing to do.)
# shellcheck disable=SC2015 # the exec is meant when either test fails
open_std_streams() {
	[ ! /dev/fd/2 -ef "$0" ] && true 9>&2 || exec 2>/dev/null
	[ ! /dev/fd/0 -ef "$0" ] && { true 9<&0; } 2>/dev/null || exec 0</dev/null
	[ ! /dev/fd/1 -ef "$0" ] && { true 9>&1; } 2>/dev/null || exec 1>/dev/null
}

# A mistake in the command line: one line, and status 2, as every command
# of ours gives it.
usage_error() {
	echo "$me: $*" >&2
	exit 2
}

# need_value OPTION VALUE...: an empty value is a mistake, never "not
# given"; so is an option where the value should be (a value forgotten:
# "--out --frames 2").
need_value() {
	[ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value (see --help)"
	case $2 in
	--*) usage_error "$1 needs a value, not the option '$2' (see --help)" ;;
	esac
}
