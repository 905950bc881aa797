# shellcheck shell=sh
# The release bundle's tree and tarball, for scripts/release and the tests
# of the bundle. Run from the top of the repository. Each function prints
# one line on standard error and fails when a step fails; $me names the
# caller in it.

# The panels the bundle carries a face for, each also turned on its side.
BUNDLE_PANELS="600x800 758x1024 1072x1448 1080x1440 1236x1648 1264x1680"

# Prints every WIDTHxHEIGHT a face is made for, one a line.
bundle_sizes() {
	for panel in $BUNDLE_PANELS; do
		echo "$panel"
		echo "${panel#*x}x${panel%x*}"
	done
}

# bundle_faces EINK_FACE DIR: draws DIR/WIDTHxHEIGHT.png for every size.
bundle_faces() {
	[ -x "$1" ] || { echo "$me: $1: no eink-face there" >&2; return 1; }
	for size in $(bundle_sizes); do
		"$1" --width "${size%x*}" --height "${size#*x}" \
			--out "$2/$size.png" ||
			{ echo "$me: cannot draw the $size face" >&2; return 1; }
	done
}

# bundle_lay_out DIR CLOCK FBSIZE FACES [NOTE]: the bundle's tree under DIR
# around the programs CLOCK and FBSIZE, with the faces of the folder FACES;
# NOTE heads INSTALL.
bundle_lay_out() {
	for prog in "$2" "$3"; do
		[ -f "$prog" ] && [ -x "$prog" ] ||
			{ echo "$me: $prog: not an executable program" >&2; return 1; }
	done
	app=$1/mnt/us/eink-clock
	mkdir -p "$app/faces" &&
		cp "$2" "$app/eink-clock" && cp "$3" "$app/eink-fbsize" &&
		cp device/start device/stop device/clock-pid.sh "$app/" &&
		{
			[ -z "${5:-}" ] || printf '%s\n\n' "$5"
			cat device/INSTALL
		} >"$app/INSTALL" ||
		{ echo "$me: cannot lay out the bundle in $app" >&2; return 1; }
	for size in $(bundle_sizes); do
		cp "$4/$size.png" "$app/faces/" ||
			{ echo "$me: cannot copy the $size face" >&2; return 1; }
	done
	chmod 755 "$app" "$app/faces" "$app/eink-clock" "$app/eink-fbsize" \
		"$app/start" "$app/stop" &&
		chmod 644 "$app/clock-pid.sh" "$app/INSTALL" "$app/faces/"* ||
		{ echo "$me: cannot set the modes in $app" >&2; return 1; }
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
