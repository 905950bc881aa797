# shellcheck shell=sh disable=SC2154
# The arguments the bundle and release tests take: [--build DIR], the host
# build with the programs they try (default: build/default). Expects $repo,
# $me and $about (what the test does, for --help); sets $build.
build=$repo/build/default
case "${1:-}" in
-h | --help)
	echo "usage: $me [--build DIR]"
	echo "$about"
	exit 0
	;;
--build)
	[ $# -eq 2 ] || { echo "$me: --build needs DIR (see --help)" >&2; exit 2; }
	build=$(cd "$2" && pwd) || exit 2
	;;
"") ;;
*)
	echo "$me: unknown argument '$1' (see --help)" >&2
	exit 2
	;;
esac
for prog in eink-clock eink-fbsize eink-keeper face/eink-face; do
	[ -x "$build/$prog" ] || { echo "$me: no $prog in $build" >&2; exit 2; }
done
