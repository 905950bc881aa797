#!/bin/sh
# The release bundle from scripts/release --layout and the release's packing:
# what the tarball holds, that it is the same bytes each time, and that a
# failing tar or gzip leaves no tarball behind.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
me=device/tests/release.sh
about="Lays out and packs the release bundle around eink-clock, eink-fbsize,
eink-keeper and eink-face of the host build DIR (default: build/default)."
. "$repo/device/tests/args.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

cd "$repo"
. scripts/lib/bundle.sh

# Relative paths are the caller's: laid out from a folder of its own. Under
# a umask that keeps every mode bit from others, so that each mode in the
# tarball is one the layout set and not one copied or left by the umask.
mkdir "$tmp/caller"
ln -s "$build" "$tmp/caller/host"
(umask 077 && cd "$tmp/caller" && "$repo/scripts/release" --layout tree host/eink-clock) ||
	fail "--layout with relative paths failed"
tree=$tmp/caller/tree
[ -x "$tree/mnt/us/eink-clock/eink-clock" ] || fail "--layout did not lay out in the caller's folder"
[ ! -e "$repo/tree" ] || fail "--layout wrote into the repository"

# pack TARBALL: bundle_pack of the tree, leaving its status, error output
# and listing in st, err and listing.
pack() {
	st=0
	(me=pack && bundle_pack "$tree" "$1" 1700000000) 2>"$tmp/err" || st=$?
	err=$(cat "$tmp/err")
	listing=$(tar -tvzf "$1" 2>/dev/null) || listing=""
}

pack "$tmp/a.tar.gz"
[ "$st" -eq 0 ] && [ -z "$err" ] || fail "packing: status $st: $err"
names=$(tar -tzf "$tmp/a.tar.gz" | sort)
expected=$( {
	echo mnt/us/eink-clock/
	for f in INSTALL eink-clock eink-fbsize eink-keeper faces/ start status stop; do
		echo "mnt/us/eink-clock/$f"
	done
	for size in $(bundle_sizes); do
		echo "mnt/us/eink-clock/faces/$size.png"
	done
} | sort)
[ "$names" = "$expected" ] || fail "the tarball holds:
$names"
# Entries with fixed owners and modes: programs and folders 755, the rest 644.
echo "$listing" | while read -r mode owner _ _ _ name; do
	case $name in
	*/ | */eink-clock | */eink-fbsize | */eink-keeper | */start | */status | */stop) want=-rwxr-xr-x ;;
	*) want=-rw-r--r-- ;;
	esac
	[ "${mode#?}" = "${want#?}" ] && [ "$owner" = 0/0 ] ||
		fail "$name: $mode $owner"
done
for size in $(bundle_sizes); do
	"$build/face/eink-face" --width "${size%x*}" --height "${size#*x}" --out "$tmp/face.png"
	tar -xOzf "$tmp/a.tar.gz" "mnt/us/eink-clock/faces/$size.png" | cmp -s - "$tmp/face.png" ||
		fail "faces/$size.png is not eink-face's face for $size"
done
pack "$tmp/b.tar.gz"
cmp -s "$tmp/a.tar.gz" "$tmp/b.tar.gz" || fail "two packings differ"

# A stage that fails after writing part of its output: no tarball, one line.
mkdir "$tmp/bin"
for stage in tar gzip; do
	cat >"$tmp/bin/$stage" <<-STANDIN
		#!/bin/sh
		echo "$stage: failing on purpose" >&2
		out=/dev/stdout
		while [ \$# -gt 0 ]; do
			[ "\$1" != -cf ] || out=\$2
			shift
		done
		head -c 1000 "$tmp/a.tar.gz" >"\$out"
		exit 2
	STANDIN
	chmod +x "$tmp/bin/$stage"
	out=$tmp/failed-$stage.tar.gz
	cp "$tmp/a.tar.gz" "$out" # what an earlier packing left
	PATH=$tmp/bin:$PATH pack "$out"
	[ "$st" -ne 0 ] || fail "a failing $stage: status 0"
	[ ! -e "$out" ] && [ ! -e "$out.tar" ] || fail "a failing $stage left $(ls "$tmp")"
	case $err in
	*"$stage: failing on purpose"*"pack: cannot "*) ;;
	*) fail "a failing $stage said: $err" ;;
	esac
	rm "$tmp/bin/$stage"
done

# Bad --layout calls: one line each, nothing laid out.
for args in "--layout" "--layout $tmp/x" "--layout $tmp/x $tmp/no-such-clock" \
	"--layout $tmp/x $repo/README.md" "--layout-x"; do
	st=0
	# shellcheck disable=SC2086
	scripts/release $args >/dev/null 2>"$tmp/err" || st=$?
	[ "$st" -ne 0 ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] ||
		fail "release $args: status $st: $(cat "$tmp/err")"
	[ ! -e "$tmp/x/mnt/us/eink-clock/eink-clock" ] || fail "release $args laid out a bundle"
done
st=0
scripts/release --layout "" "$build/eink-clock" 2>"$tmp/err" || st=$?
[ "$st" -ne 0 ] && grep -q "not empty values" "$tmp/err" || fail "an empty DIR: $(cat "$tmp/err")"
echo "ok: the release bundle"
