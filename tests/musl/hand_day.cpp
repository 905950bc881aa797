// hand-day: the clock's own hand geometry for every second of the dial, on
// the screens given, so that a release build's C library (its sin and cos)
// can be compared with the host build's. C library only: it is built over
// musl too.
#include "clock/clock.h"
#include "fb/fb.h"
#include "tests/digest.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Every tm_hour gives one of the 13 hour values 0 to 12 (13 to 23 are 1 to
// 11 again, 12 is not 0), and tm_sec reaches 60 in a leap second.
enum { HOURS = 13, MINUTES = 60, SECONDS = 61 };

static void usage(FILE *to)
{
	fprintf(
	    to,
	    "usage: hand-day WxH...\n"
	    "       hand-day --segments WxH\n"
	    "For every second of the dial, hours 0 to 12 and seconds 0 to 60, "
	    "the clock's\nthree hand segments on a W x H screen (centre "
	    "W>>1, H>>1): one digest line\n\"WxH DIGEST\" per screen, or "
	    "with --segments one line a second,\n\"HH:MM:SS\" and the "
	    "second, minute and hour hands' x0 y0 x1 y1.\n");
}

static int parse_size(const char *arg, uint32_t *w, uint32_t *h)
{
	char *end;
	unsigned long x = strtoul(arg, &end, 10);
	if (end == arg || *end != 'x')
		return -1;
	const char *rest = end + 1;
	unsigned long y = strtoul(rest, &end, 10);
	if (end == rest || *end != '\0' || x < FB_MIN_SIDE || y < FB_MIN_SIDE ||
	    x > 100000 || y > 100000)
		return -1;
	*w = (uint32_t)x;
	*h = (uint32_t)y;
	return 0;
}

// The centre as the clock sets it, from the screen's information.
static void set_screen(uint32_t w, uint32_t h)
{
	fb_var_screeninfo v;
	memset(&v, 0, sizeof v);
	v.xres = v.xres_virtual = w;
	v.yres = h;
	v.bits_per_pixel = 8;
	fb_geometry(&v);
	set_centre();
}

static void day_segments(int hour, int min, int sec, hand_segment_t seg[3])
{
	double ts, tm, th;
	hand_angles(sec, min, hour, &ts, &tm, &th);
	seg[0] = hand_segment(cx, cy, SECOND_HAND_LENGTH, ts);
	seg[1] = hand_segment(cx, cy, MINUTE_HAND_LENGTH, tm);
	seg[2] = hand_segment(cx, cy, HOUR_HAND_LENGTH, th);
}

// Walks every second of the dial: the digest of all segments, each second's
// line on standard output too when asked.
static uint64_t walk_day(bool print)
{
	uint64_t d = DIGEST_START;
	hand_segment_t seg[3];
	for (int h = 0; h < HOURS; h++)
		for (int m = 0; m < MINUTES; m++)
			for (int s = 0; s < SECONDS; s++) {
				day_segments(h, m, s, seg);
				if (print)
					printf("%02d:%02d:%02d", h, m, s);
				for (int i = 0; i < 3; i++) {
					int32_t v[4] = {seg[i].x0, seg[i].y0,
							seg[i].x1, seg[i].y1};
					for (int32_t c : v) {
						d = digest_fold(d, c);
						if (print)
							printf(" %d", (int)c);
					}
				}
				if (print)
					putchar('\n');
			}
	return d;
}

int main(int argc, char **argv)
{
	if (argc > 1 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		usage(stdout);
		return 0;
	}
	bool segments = argc > 1 && strcmp(argv[1], "--segments") == 0;
	int first = segments ? 2 : 1;
	if (argc == first || (segments && argc != 3)) {
		usage(stderr);
		return 2;
	}
	for (int i = first; i < argc; i++) {
		uint32_t w, h;
		if (parse_size(argv[i], &w, &h) < 0) {
			fprintf(stderr,
				"hand-day: '%s' is no screen size WxH of at "
				"least %dx%d\n",
				argv[i], FB_MIN_SIDE, FB_MIN_SIDE);
			return 2;
		}
		set_screen(w, h);
		uint64_t d = walk_day(segments);
		if (!segments)
			printf("%ux%u %016llx\n", w, h, (unsigned long long)d);
	}
	return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
