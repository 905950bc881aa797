#!/bin/sh
# Builds the device program and its unit tests for every ARM target and runs
# the tests under qemu user-mode emulation.
set -eu
cd "$(dirname "$0")/../.."
. scripts/lib/deps.sh

case "${1:-}" in
-h | --help)
	echo "usage: scripts/lib/test-arm.sh"
	echo "Builds for $DEVICE_TARGETS and runs the unit tests of each under qemu."
	exit 0
	;;
"") ;;
*)
	echo "scripts/lib/test-arm.sh: no arguments expected (see --help)" >&2
	exit 2
	;;
esac

need_packages $BUILD_PACKAGES $DEVICE_PACKAGES $DEVICE_TEST_PACKAGES

jobs=$(nproc)
for target in $DEVICE_TARGETS; do
	echo "== $target build, tests under emulation"
	cmake --preset "$target" >/dev/null
	cmake --build --preset "$target" -j "$jobs"
	ctest --preset "$target" -j "$jobs"
done
