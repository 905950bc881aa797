// eink-fbsize: prints the visible size of /dev/fb0 as WIDTHxHEIGHT, the
// size eink-clock draws on, so that start can pick the face made for it.
// No printf: on 64-bit ARM musl's brings in the formatting of 128-bit long
// doubles, half the program.
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char FB_PATH[] = "/dev/fb0";

// One line on standard error: "eink-fbsize: WHAT /dev/fb0: the error".
static void fail(const char *what, int err)
{
	// Line-buffered, so that the line goes out in one write.
	static char line[256];
	setvbuf(stderr, line, _IOLBF, sizeof line);
	fputs("eink-fbsize: ", stderr);
	fputs(what, stderr);
	fputs(FB_PATH, stderr);
	fputs(": ", stderr);
	fputs(strerror(err), stderr);
	fputc('\n', stderr);
}

static void put_decimal(uint32_t v)
{
	char digits[10];
	int n = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	while (n > 0)
		putchar(digits[--n]);
}

int main(int argc, char **argv)
{
	if (argc > 1 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs("usage: eink-fbsize\n"
		      "Prints the visible size of /dev/fb0 as WIDTHxHEIGHT (as "
		      "eink-clock reads it).\n"
		      "Exit status: 0 done, 1 the screen cannot be read, 2 "
		      "bad arguments.\n",
		      stdout);
		return 0;
	}
	if (argc > 1) {
		fputs("eink-fbsize: no arguments expected (see --help)\n",
		      stderr);
		return 2;
	}
	int fd = open(FB_PATH, O_RDONLY);
	if (fd < 0) {
		fail("cannot open ", errno);
		return 1;
	}
	fb_var_screeninfo vinfo;
	memset(&vinfo, 0, sizeof vinfo);
	if (ioctl(fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
		fail("cannot read the screen information of ", errno);
		return 1;
	}
	close(fd);
	put_decimal(vinfo.xres);
	putchar('x');
	put_decimal(vinfo.yres);
	putchar('\n');
	return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
