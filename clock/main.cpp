// eink-clock [MIN_FRAME_MS]: an analogue clock on the e-ink framebuffer.
#include "clock/clock.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "--help") == 0) {
		printf("usage: eink-clock [MIN_FRAME_MS]\n"
		       "Draws an analogue clock on /dev/fb0 until killed; each "
		       "frame lasts at least\nMIN_FRAME_MS milliseconds "
		       "(default 200) before a one-second sleep.\n");
		return 0;
	}
	read_args(argc, argv);
	run_clock();
}
