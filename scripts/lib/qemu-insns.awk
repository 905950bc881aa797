# Counts the guest instructions a program ran under qemu user-mode emulation,
# exactly, from the log of "qemu-ARCH -d in_asm,exec,nochain": in_asm lists
# the instructions of each translation block once, as it is translated, and
# exec (with nochain, so no block runs straight into the next unlogged) names
# every block each time it runs. Prints the total.
/^IN:/ {
	inblock = 1
	key = ""
	n = 0
	next
}
inblock && /^0x[0-9a-fA-F]+:/ {
	if (key == "")
		key = pc(substr($1, 3, length($1) - 3))
	n++
	next
}
inblock {
	size[key] = n
	inblock = 0
}
# Trace 0: HOST [CS_BASE/PC/FLAGS/CFLAGS] SYMBOL
/^Trace / {
	split($4, field, "/")
	k = pc(field[2])
	if (!(k in size)) {
		print "qemu-insns: a block at " k " ran without its instructions" > "/dev/stderr"
		bad = 1
	}
	total += size[k]
}
END {
	if (bad || total == 0)
		exit 1
	printf "%d\n", total
}

function pc(hex) {
	hex = tolower(hex)
	sub(/^0+/, "", hex)
	return hex
}
