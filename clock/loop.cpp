// The set-up, the endless frame loop and its pacing.
#include "clock/clock.h"
#include "eink/eink.h"
#include "fb/fb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int32_t interval_ms = 200;
int32_t ms_base = 0;
double cx, cy;
dial_box_t dial_box;

static const double R = MINUTE_HAND_LENGTH;
static const double R2 = R * R;

int32_t parse_interval(const char *arg)
{
	// strtoll reads what atoi reads; its 64-bit range is then narrowed.
	long long v = strtoll(arg, nullptr, 10);
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return (int32_t)v;
}

void read_args(int argc, char **argv)
{
	if (argc > 1)
		interval_ms = parse_interval(argv[1]);
}

int32_t now_ms()
{
	struct timeval tv;
	wall_time(&tv);
	int32_t raw = (int32_t)(tv.tv_sec & 0xFFFFF) * 1000 +
		      (int32_t)(tv.tv_usec / 1000);
	if (ms_base == 0)
		ms_base = raw;
	return raw - ms_base;
}

void hold_frame(int32_t start)
{
	int64_t deadline = (int64_t)start + interval_ms;
	int32_t last = start;
	while (last < deadline) {
		int32_t now = now_ms();
		// The clock fell back (the 20-bit wrap, or it was set back):
		// move the deadline with it so the time already spent counts.
		if (now < last)
			deadline -= (int64_t)last - now;
		last = now;
	}
}

void erase_dial()
{
	for (double y = dial_box.y_lo; y <= dial_box.y_hi; y += 1.0)
		for (double x = dial_box.x_lo; x <= dial_box.x_hi; x += 1.0) {
			double dx = cx - x, dy = cy - y;
			if (dx * dx + dy * dy <= R2 + ERASE_MARGIN)
				put_pixel((int32_t)round_px(x),
					  (int32_t)round_px(y), LEVEL_WHITE);
		}
}

void draw_frame(const struct tm *tm)
{
	erase_dial();
	draw_hands(tm);
}

void show_time(time_t t)
{
	struct tm *tm = localtime(&t);
	if (!tm)
		return;
	draw_frame(tm);
	update_display(UPDATE_REFRESH);
}

void set_centre()
{
	cx = (double)(fb_state.xres >> 1);
	cy = (double)(fb_state.yres >> 1);
}

void set_dial_box()
{
	double ri = (double)round_px(R);
	dial_box.y_lo = (int32_t)round_px(cy + -ri);
	dial_box.y_hi = (int32_t)round_px(cy + ri);
	dial_box.x_lo = (int32_t)round_px(cx + -ri);
	dial_box.x_hi = (int32_t)round_px(cx + ri);
	// Hands stay within what the erase reaches, or their pixels would
	// stay on the face for ever.
	line_clip.on = true;
	line_clip.cx = (int32_t)cx;
	line_clip.cy = (int32_t)cy;
	line_clip.half_box = (int32_t)ri;
	line_clip.r2 = (int64_t)(R2 + ERASE_MARGIN);
}

int clock_setup(char *err, int err_size)
{
	if (fb_open(err, err_size) < 0)
		return -1;
	update_display(UPDATE_OPEN);
	screen_clear();
	set_centre();
	screen_show_face();
	set_dial_box();
	return 0;
}

void run_clock()
{
	char err[256];
	if (clock_setup(err, sizeof err) < 0) {
		fprintf(stderr, "eink-clock: %s\n", err);
		exit(1);
	}
	for (;;) {
		int32_t start = now_ms();
		show_time(time(nullptr));
		hold_frame(start);
		sleep(1);
	}
}
