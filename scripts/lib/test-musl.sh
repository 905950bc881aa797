#!/bin/sh
# The release builds over musl, for every device target and for x86-64: the
# checks of their C library (tests/musl) under qemu user-mode emulation,
# against the host build.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib/deps.sh

case "${1:-}" in
-h | --help)
	echo "usage: scripts/lib/test-musl.sh"
	echo "Builds the presets release-TARGET for $DEVICE_TARGETS x86_64-linux-gnu"
	echo "and runs their checks of the shipped C library under qemu, against build/default."
	exit 0
	;;
"") ;;
*)
	echo "scripts/lib/test-musl.sh: no arguments expected (see --help)" >&2
	exit 2
	;;
esac

need_packages $BUILD_PACKAGES $DEVICE_PACKAGES $MUSL_TEST_PACKAGES

jobs=$(nproc)
# What the checks compare with.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target hand-day zone-probe eink-clock eink-fbsize
for target in $DEVICE_TARGETS x86_64-linux-gnu; do
	echo "== release-$target: the shipped C library under emulation"
	cmake --preset "release-$target" -DEINK_TESTS=ON >/dev/null
	cmake --build --preset "release-$target" -j "$jobs"
	ctest --preset "release-$target" -j "$jobs"
done
