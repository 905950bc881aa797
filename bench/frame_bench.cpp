// frame-bench DEPTH FRAMES int|double OUT: draws FRAMES frames of the clock
// on a 600 x 800 screen in memory, DEPTH bits per pixel, with the clock's
// own erase (int) or the walk in doubles that it replaced (double), and
// writes the framebuffer's bytes to OUT. scripts/bench counts what it runs.
#include "clock/clock.h"
#include "double_erase.h"
#include "fb/pixel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static int usage(FILE *to, int status)
{
	fprintf(to, "usage: frame-bench DEPTH FRAMES int|double OUT\n"
		    "Draws FRAMES frames (erase and hands, from 10:08:37 a "
		    "second apart) on a\n600 x 800 screen of DEPTH (4 or 8) "
		    "bits in memory, with the clock's erase\nin integers or "
		    "the walk in doubles it replaced, and writes the "
		    "framebuffer\nto OUT.\n");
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
	if ((depth != 4 && depth != 8) || frames < 0 ||
	    (!doubles && strcmp(argv[3], "int") != 0))
		return usage(stderr, 2);

	fb_var_screeninfo v;
	memset(&v, 0, sizeof v);
	v.xres = v.xres_virtual = 600;
	v.yres = 800;
	v.bits_per_pixel = depth;
	fb_geometry(&v);
	std::vector<uint8_t> mem((size_t)fb_state.line_bytes * v.yres, 0x5A);
	fb_state.map = mem.data();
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
		} else {
			draw_frame(&tm);
		}
	}

	FILE *out = fopen(argv[4], "wb");
	if (!out || fwrite(mem.data(), 1, mem.size(), out) != mem.size() ||
	    fclose(out) != 0) {
		perror(argv[4]);
		return 1;
	}
	return 0;
}
