// eink-fbsize: prints the visible size of /dev/fb0 as WIDTHxHEIGHT, the
// size eink-clock draws on, so that start can pick the face made for it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char FB_PATH[] = "/dev/fb0";

int main(int argc, char **argv)
{
	if (argc > 1 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		printf("usage: eink-fbsize\n"
		       "Prints the visible size of %s as WIDTHxHEIGHT (as "
		       "eink-clock reads it).\n"
		       "Exit status: 0 done, 1 the screen cannot be read, 2 "
		       "bad arguments.\n",
		       FB_PATH);
		return 0;
	}
	if (argc > 1) {
		fprintf(stderr, "eink-fbsize: no arguments expected (see "
				"--help)\n");
		return 2;
	}
	int fd = open(FB_PATH, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "eink-fbsize: cannot open %s: %s\n", FB_PATH,
			strerror(errno));
		return 1;
	}
	fb_var_screeninfo vinfo;
	memset(&vinfo, 0, sizeof vinfo);
	if (ioctl(fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
		fprintf(stderr,
			"eink-fbsize: cannot read the screen information of "
			"%s: %s\n",
			FB_PATH, strerror(errno));
		return 1;
	}
	close(fd);
	printf("%ux%u\n", vinfo.xres, vinfo.yres);
	return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
