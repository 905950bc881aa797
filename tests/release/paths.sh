#!/bin/sh
# scripts/release run from another folder than the repository's top: the
# paths it prints work from there, and --layout names what the host build
# lacks and the command that builds it.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
me=tests/release/paths.sh
about="Tries scripts/release's paths from other folders, with the programs of the
host build DIR (default: build/default)."
. "$repo/device/tests/args.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# shown, from every kind of folder: the path it gives must lead to the file
# from there. A folder whose name begins with the repository's is not in it,
# and a link into the repository is in it.
top=$tmp/top
fake=$top/repo
mkdir -p "$fake/dist" "$fake/scripts/lib" "$fake-other" "$top/elsewhere"
: >"$fake/dist/x.tar.gz"
ln -s "$fake/scripts" "$top/link-to-scripts"
for from in "$fake:dist/x.tar.gz" "$fake/scripts/lib:../../dist/x.tar.gz" \
	"$fake/dist:x.tar.gz" "$top/link-to-scripts:../dist/x.tar.gz" \
	"$fake-other:$fake/dist/x.tar.gz" "$top/elsewhere:$fake/dist/x.tar.gz" \
	"/:$fake/dist/x.tar.gz"; do
	dir=${from%%:*} want=${from#*:}
	got=$(cd "$dir" && caller=$(pwd) caller_real=$(pwd -P) &&
		. "$repo/scripts/lib/caller.sh" && repo=$fake && shown dist/x.tar.gz)
	[ "$got" = "$want" ] || fail "from $dir: '$got', not '$want'"
	(cd "$dir" && [ -e "$got" ]) || fail "from $dir: $got leads nowhere"
done

# --layout around a host build that lacks a program: one line naming it as
# typed and the command that builds it; nothing laid out.
mkdir "$tmp/caller" "$tmp/caller/host"
ln -s "$build/eink-clock" "$tmp/caller/host/eink-clock"
for missing in eink-fbsize eink-keeper face/eink-face; do
	st=0
	(cd "$tmp/caller" && "$repo/scripts/release" --layout tree host/eink-clock) \
		>/dev/null 2>"$tmp/err" || st=$?
	want="scripts/release: host/$missing: missing (build it: cmake --build host --target ${missing#face/})"
	[ "$st" -eq 1 ] && [ "$(cat "$tmp/err")" = "$want" ] ||
		fail "--layout without $missing: status $st: $(cat "$tmp/err")"
	[ ! -e "$tmp/caller/tree" ] || fail "--layout without $missing laid out a tree"
	mkdir -p "$tmp/caller/host/face"
	ln -s "$build/$missing" "$tmp/caller/host/$missing"
done
(cd "$tmp/caller" && "$repo/scripts/release" --layout tree host/eink-clock) ||
	fail "--layout with every program failed"

# --layout around what is no host build's clock: a device build's (the
# host's clock marked as built for 64-bit ARM, in a build folder that has
# every program but the face tool, as a device build has) or another
# program. A usage error that says what BINARY must be, and no advice to
# build what that folder cannot build.
mkdir "$tmp/caller/device"
for prog in eink-clock eink-fbsize eink-keeper; do
	cp "$build/$prog" "$tmp/caller/device/$prog"
done
printf '\267\000' | dd of="$tmp/caller/device/eink-clock" bs=1 seek=18 conv=notrunc 2>/dev/null
must="BINARY must be a host build's eink-clock (build/default/eink-clock, after cmake --build --preset default)"
for case in "device/eink-clock|is built for AArch64, not this one" "/bin/true|is not eink-clock"; do
	binary=${case%%|*}
	st=0
	(cd "$tmp/caller" && "$repo/scripts/release" --layout other "$binary") >/dev/null 2>"$tmp/err" || st=$?
	case $(cat "$tmp/err") in
	"scripts/release: --layout: $binary ${case#*|}"*"; $must") ;;
	*) st="$st, another line" ;;
	esac
	[ "$st" = 2 ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] ||
		fail "--layout around $binary: status $st: $(cat "$tmp/err")"
	[ ! -e "$tmp/caller/other" ] || fail "--layout around $binary laid out a tree"
done

# A host build's clock, laid out where there is no /proc (a chroot before
# its mounts), in a mount namespace with /proc covered. Not with a
# sanitized build: the sanitizers' runtime, in the face tool that draws the
# faces, reads its options from /proc and fails without it; the plain
# build's run of this test has the case.
if grep -q '^EINK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
	echo "the case without /proc is the plain build's: $build is sanitized"
elif "$repo/tests/in-namespace" true 2>/dev/null; then
	st=0
	(cd "$tmp/caller" && "$repo/tests/in-namespace" sh -c \
		'mount -t tmpfs -o size=4k no-proc /proc && exec "$0" --layout no-proc host/eink-clock' \
		"$repo/scripts/release") >/dev/null 2>"$tmp/err" || st=$?
	[ "$st" = 0 ] && [ -e "$tmp/caller/no-proc" ] ||
		fail "--layout without /proc: status $st: $(cat "$tmp/err")"
else
	echo "skipped: --layout without /proc: no mount namespace here"
fi
echo "ok: scripts/release's paths"
