# shellcheck shell=bash
# Reading the options of scripts/emulate and emulator/emu-env; expects the
# caller's $me.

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
