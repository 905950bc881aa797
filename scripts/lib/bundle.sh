# shellcheck shell=sh
# The release bundle's tree and tarball, for scripts/release and the tests
# of the bundle. Run from the top of the repository. Each function prints
# one line on standard error and fails when a step fails; $me names the
# caller in it. Their variables start with bundle_ or face_, clear of the
# callers' own.

# The panels the bundle carries a face for, each also turned on its side.
BUNDLE_PANELS="600x800 758x1024 1072x1448 1080x1440 1236x1648 1264x1680"

# The largest programs a bundle takes, in bytes. eink-clock keeps within
# 48 KB on every target as long as nothing brings in printf.
# shellcheck disable=SC2034 # read by the callers
BUNDLE_CLOCK_LIMIT=49152
# shellcheck disable=SC2034
BUNDLE_FBSIZE_LIMIT=32768
# shellcheck disable=SC2034
BUNDLE_KEEPER_LIMIT=32768

# bundle_check_program PROGRAM LIMIT NAME: prints PROGRAM's size when it is
# a program a bundle takes: static, over musl rather than glibc (whose static
# start names the oldest kernel it takes as "for GNU/Linux X.Y.Z"), and no
# larger than LIMIT bytes. NAME is PROGRAM as the error line shows it.
bundle_check_program() {
	bundle_kind=$(file -b "$1") ||
		{ echo "$me: $3: cannot tell what it is (file failed)" >&2; return 1; }
	case $bundle_kind in
	*"statically linked"*) ;;
	*) echo "$me: $3: not statically linked" >&2; return 1 ;;
	esac
	case $bundle_kind in
	*"for GNU/Linux"*) echo "$me: $3: linked against glibc, not musl" >&2; return 1 ;;
	esac
	bundle_size=$(wc -c <"$1" | tr -d ' ') ||
		{ echo "$me: $3: cannot read its size" >&2; return 1; }
	[ "$bundle_size" -le "$2" ] ||
		{ echo "$me: $3: $bundle_size bytes, more than the $2 a bundle takes" >&2; return 1; }
	echo "$bundle_size"
}

# bundle_kernels TARGET: the kernels the test tiers run TARGET's programs
# on. The old-kernel tier refuses what the 32-bit ARM kernels of old lacked
# (system calls, flags, the vDSO) on Debian's own, at the devices' kernels
# of kernels/old-kernels.tsv; the kernel tier boots Debian's kernel of
# every target.
bundle_kernels() {
	case $1 in
	arm-linux-gnueabi | arm-linux-gnueabihf)
		bundle_old=$(awk -F '\t' '$1 == "kernel" && NF == 3 { v[n++] = $2 }
			END { for (i = 0; i < n; i++) printf "%s%s", v[i], i == n - 2 ? " and " : i < n - 1 ? ", " : "" }' \
			kernels/old-kernels.tsv)
		if [ -z "$bundle_old" ]; then
			echo "$me: kernels/old-kernels.tsv: no kernels in it" >&2
			return 1
		fi
		echo "Linux $bundle_old (simulated on Debian's Linux 6.1) and Debian's Linux 6.1"
		;;
	aarch64-linux-gnu) echo "Debian's Linux 6.1 only" ;;
	*) return 1 ;;
	esac
}

# Prints every WIDTHxHEIGHT a face is made for, one a line.
bundle_sizes() {
	for face_panel in $BUNDLE_PANELS; do
		echo "$face_panel"
		echo "${face_panel#*x}x${face_panel%x*}"
	done
}

# bundle_faces EINK_FACE DIR: draws DIR/WIDTHxHEIGHT.png for every size.
bundle_faces() {
	[ -x "$1" ] || { echo "$me: $1: no eink-face there" >&2; return 1; }
	for face_size in $(bundle_sizes); do
		"$1" --width "${face_size%x*}" --height "${face_size#*x}" \
			--out "$2/$face_size.png" ||
			{ echo "$me: cannot draw the $face_size face" >&2; return 1; }
	done
}

# bundle_lay_out DIR CLOCK FBSIZE KEEPER FACES [NOTE]: the bundle's tree
# under DIR around the programs CLOCK, FBSIZE and KEEPER, with the faces of
# the folder FACES; NOTE heads INSTALL.
bundle_lay_out() {
	for bundle_prog in "$2" "$3" "$4"; do
		[ -f "$bundle_prog" ] && [ -x "$bundle_prog" ] ||
			{ echo "$me: $bundle_prog: not an executable program" >&2; return 1; }
	done
	bundle_app=$1/mnt/us/eink-clock
	mkdir -p "$bundle_app/faces" &&
		cp "$2" "$bundle_app/eink-clock" && cp "$3" "$bundle_app/eink-fbsize" &&
		cp "$4" "$bundle_app/eink-keeper" &&
		cp device/start device/stop device/status "$bundle_app/" &&
		{
			[ -z "${6:-}" ] || printf '%s\n\n' "$6"
			cat device/INSTALL
		} >"$bundle_app/INSTALL" ||
		{ echo "$me: cannot lay out the bundle in $bundle_app" >&2; return 1; }
	for face_size in $(bundle_sizes); do
		cp "$5/$face_size.png" "$bundle_app/faces/" ||
			{ echo "$me: cannot copy the $face_size face" >&2; return 1; }
	done
	(
		cd "$bundle_app" &&
			chmod 755 . faces eink-clock eink-fbsize eink-keeper start stop status &&
			chmod 644 INSTALL faces/*
	) || { echo "$me: cannot set the modes in $bundle_app" >&2; return 1; }
}

# bundle_pack DIR TARBALL EPOCH: packs the tree that bundle_lay_out made in
# DIR into TARBALL, every entry dated EPOCH (seconds). TARBALL exists
# afterwards only when every stage succeeded.
bundle_pack() {
	rm -f "$2" "$2.tar"
	# Only the clock's own folder: extracting must neither touch the modes
	# of /mnt or /mnt/us nor replace the face an owner keeps in /mnt/us.
	# Fixed owners, order and times: the same sources give the same
	# tarball. Two steps, not a pipe: a shell pipe's status is only its
	# last command's, which would hide a failing tar.
	if ! tar -C "$1" --sort=name --owner=0 --group=0 --numeric-owner \
		--mtime="@$3" -cf "$2.tar" mnt/us/eink-clock; then
		rm -f "$2.tar"
		echo "$me: cannot pack $1 into $2" >&2
		return 1
	fi
	if ! gzip -n -9 <"$2.tar" >"$2"; then
		rm -f "$2.tar" "$2"
		echo "$me: cannot compress $2" >&2
		return 1
	fi
	rm -f "$2.tar"
}
