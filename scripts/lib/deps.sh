# Installs missing Debian packages when root; otherwise names the command.
# Usage: need_packages PKG...
need_packages() {
	missing=$(missing_packages "$@")
	[ -z "$missing" ] && return 0
	missing=" ${missing% }"
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing packages:$missing" >&2
		echo "install them with: sudo apt-get install -y$missing" >&2
		exit 1
	fi
	echo "installing:$missing" >&2
	# Another apt run (an upgrade in the background, a second build) holds
	# the lock for a while: wait for it rather than fail.
	lock="-o DPkg::Lock::Timeout=600"
	apt_log=$(mktemp)
	if [ -z "${_apt_updated:-}" ]; then
		echo "  reading the package lists (apt-get update)" >&2
		apt-get update -q $lock >"$apt_log" 2>&1 ||
			apt_failed "apt-get update failed"
		_apt_updated=1
	fi
	# shellcheck disable=SC2086
	{
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q $lock $missing ||
			echo "apt-get install failed, status $?"
	} 2>&1 | tee "$apt_log" | apt_progress >&2
	! grep -q '^apt-get install failed, status' "$apt_log" ||
		apt_failed "apt-get install failed:$missing"
	rm -f "$apt_log"
}

# A line for every tenth package apt has set up, from its output.
apt_progress() {
	awk '/newly installed/ { n = $1 + $3; print "  " n " packages to install, with what they need" }
		/^Setting up / { s++; if (s % 10 == 0 || s == n) print "  set up " s " of " n }'
}

apt_failed() {
	tail -n 20 "$apt_log" | sed 's/^/  /' >&2
	rm -f "$apt_log"
	echo "$1" >&2
	exit 1
}

# The packages every build needs.
BUILD_PACKAGES="cmake ninja-build g++ libgtest-dev"
# The emulated device: PNG reading and writing, libfaketime for --at and
# --speed, readelf to check that a program can take the emulator, and Python
# for its end-to-end tests.
BUILD_PACKAGES="$BUILD_PACKAGES libpng-dev faketime binutils python3"
# Its time-zone tests read the zone files; strace shows that the preloaded
# library never lets a device path through to the host's own.
BUILD_PACKAGES="$BUILD_PACKAGES tzdata strace"
# The clock-face tool: Cairo and FreeType for drawing, the DejaVu fonts.
BUILD_PACKAGES="$BUILD_PACKAGES pkg-config libcairo2-dev libfreetype-dev libpng-dev fonts-dejavu-core"

# The browser test of scripts/emulate --view: a headless Chromium driven
# through WebDriver, by Selenium and chromedriver (or the browser and driver
# named in CHROMIUM and CHROMEDRIVER).
VIEW_TEST_PACKAGES="chromium chromium-driver python3-selenium"

# The device builds: cross compilers for the three ARM targets, and for their
# tests GoogleTest's sources and user-mode emulation.
DEVICE_TARGETS="arm-linux-gnueabi arm-linux-gnueabihf aarch64-linux-gnu"
DEVICE_PACKAGES="g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-aarch64-linux-gnu"
DEVICE_TEST_PACKAGES="googletest qemu-user"
# The test of the bundle's start and stop scripts runs them under busybox's
# shell and tools too, as on the devices.
BUILD_PACKAGES="$BUILD_PACKAGES busybox"
# The release's check of the programs it packs reads them with file, in the
# tests too.
BUILD_PACKAGES="$BUILD_PACKAGES file"
# scripts/bench: callgrind counts the host build's instructions (qemu-user
# the devices').
BENCH_PACKAGES="valgrind"

# The kernel test tier (scripts/test-kernels): full-system qemu for the
# guests; make, xz and the libraries of Debian's kbuild tools to build vfb.ko
# against Debian's kernel headers; file to check the programs it runs.
KERNEL_PACKAGES="qemu-system-x86 qemu-system-arm make xz-utils file libelf1 libssl3"

# Prints those of the packages that are not installed.
# Usage: missing_packages PKG...
missing_packages() {
	for pkg in "$@"; do
		dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
			grep -q "install ok installed" || printf '%s ' "$pkg"
	done
}
