#!/bin/sh
# The release's check of the programs it packs (bundle_check_program): a
# program linked against glibc, a dynamic one and one over the limit are
# refused in one line each, one at the limit is taken. With --release DIR,
# the programs of that release build: each within its limit, and refused
# once grown one byte past it.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
me=tests/release/programs.sh
release=""
case "${1:-}" in
-h | --help)
	echo "usage: $me [--release DIR]"
	echo "Feeds the release's check of a bundle's programs programs it must refuse
and take, built here with the host's cc; with --release, the programs of
the release build DIR instead. Exit status: 0 passed, 1 failed, 2 bad
arguments, 77 skipped (no static glibc to build the case against)."
	exit 0
	;;
--release)
	[ $# -eq 2 ] || { echo "$me: --release needs DIR (see --help)" >&2; exit 2; }
	release=$(cd "$2" && pwd) || exit 2
	;;
"") ;;
*)
	echo "$me: unknown argument '$1' (see --help)" >&2
	exit 2
	;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
fail() {
	echo "FAIL: $*" >&2
	exit 1
}
command -v file >/dev/null || fail "no file command (install the package file)"

cd "$repo"
. scripts/lib/bundle.sh

# check PROGRAM LIMIT: bundle_check_program's status, error line and output
# in st, err and out.
check() {
	st=0
	out=$(me=release && bundle_check_program "$1" "$2" "shown/${1##*/}" 2>"$tmp/err") || st=$?
	err=$(cat "$tmp/err")
}

# refused PROGRAM LIMIT WHY: refused, in one line that names it and says WHY.
refused() {
	check "$1" "$2"
	[ "$st" -ne 0 ] && [ -z "$out" ] && [ "$err" = "release: shown/${1##*/}: $3" ] ||
		fail "${1##*/}, limit $2: status $st, out '$out', said: $err"
}

# taken PROGRAM LIMIT: taken, its size printed.
taken() {
	check "$1" "$2"
	[ "$st" -eq 0 ] && [ -z "$err" ] && [ "$out" = "$(wc -c <"$1" | tr -d ' ')" ] ||
		fail "${1##*/}, limit $2: status $st, out '$out', said: $err"
}

# grown PROGRAM SIZE: a copy of PROGRAM padded to SIZE bytes, as a program
# that grew would be; prints its path.
grown() {
	cp "$1" "$tmp/grown"
	truncate -s "$2" "$tmp/grown"
	echo "$tmp/grown"
}

if [ -n "$release" ]; then
	for prog in eink-clock:$BUNDLE_CLOCK_LIMIT eink-fbsize:$BUNDLE_FBSIZE_LIMIT eink-keeper:$BUNDLE_KEEPER_LIMIT; do
		name=${prog%:*} limit=${prog#*:}
		[ -x "$release/$name" ] || fail "no $name in $release"
		taken "$release/$name" "$limit"
		echo "ok: $name, $out bytes, within the $limit a bundle takes"
		refused "$(grown "$release/$name" $((limit + 1)))" "$limit" \
			"$((limit + 1)) bytes, more than the $limit a bundle takes"
	done
	echo "ok: the release build's programs"
	exit 0
fi

cc=${CC:-cc}
command -v "$cc" >/dev/null || fail "no C compiler $cc"
echo 'int main(void) { return 0; }' >"$tmp/main.c"

# A dynamic program and a static one of no C library (the shape of a static
# program over musl, which names no kernel); the latter grown to the limit
# and one byte past it.
"$cc" -o "$tmp/dynamic" "$tmp/main.c" || fail "cannot build a dynamic program"
refused "$tmp/dynamic" 1000000 "not statically linked"
echo 'void _start(void) { for (;;) { } }' >"$tmp/bare.c"
"$cc" -static -nostdlib -o "$tmp/bare" "$tmp/bare.c" ||
	fail "cannot build a static program without a C library"
size=$(wc -c <"$tmp/bare" | tr -d ' ')
taken "$tmp/bare" "$size"
taken "$(grown "$tmp/bare" 49152)" 49152
refused "$(grown "$tmp/bare" 49153)" 49152 "49153 bytes, more than the 49152 a bundle takes"

# A static program over glibc, smaller than any limit.
if ! "$cc" -static -o "$tmp/glibc" "$tmp/main.c" 2>"$tmp/cc-err"; then
	echo "skipped: no static glibc to link against ($cc -static: $(head -n 1 "$tmp/cc-err"))"
	exit 77
fi
refused "$tmp/glibc" 100000000 "linked against glibc, not musl"
echo "ok: the release's check of its programs"
