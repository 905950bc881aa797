// frame-bench DEPTH FRAMES int|span|double OUT: draws FRAMES frames of the
// clock on a 600 x 800 screen in memory, DEPTH bits per pixel, with the
// clock's own erase (int), the row runs found by square roots (span) or the
// walk in doubles, one put_pixel call a position (double), and writes the
// framebuffer's bytes to OUT. scripts/bench counts what it runs.
// C headers only, as in the clock: the release builds over musl have no C++
// library, and it is their frame that ships.
#include "clock/clock.h"
#include "double_erase.h"
#include "fb/pixel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(FILE *to, int status)
{
	fprintf(to, "usage: frame-bench DEPTH FRAMES int|span|double OUT\n"
		    "Draws FRAMES frames (erase and hands, from 10:08:37 a "
		    "second apart) on a\n600 x 800 screen of DEPTH (4 or 8) "
		    "bits in memory, with the clock's erase\n(int), the row "
		    "runs found by square roots (span) or the walk in "
		    "doubles,\none put_pixel call a position (double), and "
		    "writes the framebuffer to OUT.\n");
	return status;
}

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "--help") == 0)
		return usage(stdout, 0);
	if (argc != 5)
		return usage(stderr, 2);
	int depth = atoi(argv[1]), frames = atoi(argv[2]);
	bool doubles = strcmp(argv[3], "double") == 0;
	bool spans = strcmp(argv[3], "span") == 0;
	if ((depth != 4 && depth != 8) || frames < 0 ||
	    (!doubles && !spans && strcmp(argv[3], "int") != 0))
		return usage(stderr, 2);

	fb_var_screeninfo v;
	memset(&v, 0, sizeof v);
	v.xres = v.xres_virtual = 600;
	v.yres = 800;
	v.bits_per_pixel = depth;
	fb_geometry(&v);
	size_t bytes = (size_t)fb_state.line_bytes * v.yres;
	uint8_t *mem = (uint8_t *)malloc(bytes);
	if (!mem) {
		perror("frame-bench");
		return 1;
	}
	memset(mem, 0x5A, bytes);
	fb_state.map = mem;
	set_centre();
	set_dial_box();
	set_line_clip();

	for (int i = 0; i < frames; i++) {
		struct tm tm = {};
		tm.tm_hour = 10;
		tm.tm_min = 8 + (37 + i) / 60;
		tm.tm_sec = (37 + i) % 60;
		if (doubles) {
			double_erase(put_pixel);
			draw_hands(&tm);
		} else if (spans) {
			span_erase();
			draw_hands(&tm);
		} else {
			draw_frame(&tm);
		}
	}

	FILE *out = fopen(argv[4], "wb");
	if (!out || fwrite(mem, 1, bytes, out) != bytes || fclose(out) != 0) {
		perror(argv[4]);
		return 1;
	}
	return 0;
}
