#!/bin/sh
# tests/in-namespace on the machine as it is and in a chroot, where / is not
# a mount point: the command runs as the first process of its PID namespace
# with a fresh /proc, a mount made there reaches no other namespace, the
# folder it was started from is kept, and nothing stays mounted. The chroot
# is a folder on a tmpfs of the test's own, in a mount namespace of the
# test's own (itself from tests/in-namespace, so that this test runs in a
# chroot too), holding the machine's system folders bound in.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
me=tests/in_namespace_test.sh
case ${1:-} in
-h | --help)
	echo "usage: $me"
	echo "Tries tests/in-namespace on this machine and in a chroot (needs root)."
	exit 0
	;;
"") ;;
*) echo "$me: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ] || ! "$repo/tests/in-namespace" true 2>/dev/null; then
	echo "skipped: a chroot in a mount namespace needs root"
	exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP

# The checks, run in the place to try (/, or the chroot): in-namespace's
# command sees itself as pid 1, / as a mount point, and the folder it was
# started from; a tmpfs it mounts is gone once it has ended, here too.
cat >"$tmp/checks" <<'EOF'
set -eu
top=$1
mkdir -p "$top/mnt-here"
cd "$top"
"$2" --pid KILL sh -c '
	[ "$$" = 1 ] || { echo "pid $$, not 1"; exit 1; }
	[ "$(pwd)" = "$1" ] || { echo "started in $(pwd), not $1"; exit 1; }
	awk "\$5 == \"/\" { found = 1 } END { exit !found }" /proc/self/mountinfo ||
		{ echo "/ is no mount point"; exit 1; }
	[ "$(ls /proc | grep -c "^[0-9]")" -le 10 ] || { echo "the machine'"'"'s /proc"; exit 1; }
	mount -t tmpfs -o size=64k t "$1/mnt-here"
	: >"$1/mnt-here/inside"
' sh "$top"
[ ! -e "$top/mnt-here/inside" ] || { echo "the mount reached the namespace outside"; exit 1; }
echo ok
EOF

fails=0
check() {
	said=$("$@" 2>&1) || :
	case $said in
	*ok) echo "ok: $where" ;;
	*) echo "FAIL: $where: $said"; fails=$((fails + 1)) ;;
	esac
}

where="on the machine"
check sh "$tmp/checks" "$tmp" "$repo/tests/in-namespace"

where="in a chroot, / not a mount point"
# shellcheck disable=SC2016
check "$repo/tests/in-namespace" sh -c '
	set -eu
	tmp=$1 repo=$2
	mkdir "$tmp/top"
	mount -t tmpfs -o size=1m chroot "$tmp/top"
	r=$tmp/top/root
	mkdir -p "$r/proc" "$r/tmp" "$r/dev" "$r$repo"
	for d in usr etc; do
		mkdir "$r/$d"
		mount --rbind "/$d" "$r/$d"
	done
	for l in bin lib lib32 lib64 libx32 sbin; do
		[ -e "/$l" ] || continue
		if [ -L "/$l" ]; then
			ln -s "$(readlink "/$l")" "$r/$l"
		else
			mkdir "$r/$l"
			mount --rbind "/$l" "$r/$l"
		fi
	done
	mount --bind "$repo" "$r$repo"
	mount --rbind /dev "$r/dev"
	mount -t proc proc "$r/proc"
	cp "$tmp/checks" "$r/tmp/checks"
	exec chroot "$r" sh /tmp/checks /tmp "$repo/tests/in-namespace"
' sh "$tmp" "$repo"

[ "$fails" = 0 ] || exit 1
echo "ok: tests/in-namespace"
