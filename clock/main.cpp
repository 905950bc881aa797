// eink-clock [MIN_FRAME_MS]: an analogue clock on the e-ink framebuffer.
#include "clock/clock.h"

#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "--help") == 0) {
		// One write, not stdio: the clock's only use of standard
		// output would bring in its buffer, a kilobyte of memory.
		static const char usage[] =
		    "usage: eink-clock [MIN_FRAME_MS]\n"
		    "Draws an analogue clock on /dev/fb0 until killed; each "
		    "frame lasts at least\nMIN_FRAME_MS milliseconds "
		    "(default 200) before a one-second sleep.\n";
		return write(1, usage, sizeof usage - 1) < 0 ? 1 : 0;
	}
	read_args(argc, argv);
	run_clock();
}
