// The set-up, the endless frame loop and its pacing.
#include "clock/clock.h"
#include "eink/eink.h"
#include "fb/fb.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int32_t interval_ms = 200;
int32_t ms_base = 0;
double cx, cy;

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

int clock_setup(char *err, int err_size)
{
	if (fb_open(err, err_size) < 0)
		return -1;
	update_display(UPDATE_OPEN);
	screen_clear();
	set_centre();
	screen_show_face();
	set_dial_box();
	set_line_clip();
	return 0;
}

void run_clock()
{
	char err[256];
	if (clock_setup(err, sizeof err) < 0) {
		// Without printf, whose floating-point conversions would be a
		// third of the program; one line in one write.
		char line[sizeof "eink-clock: " + sizeof err];
		strcpy(line, "eink-clock: ");
		strcat(line, err);
		strcat(line, "\n");
		fputs(line, stderr);
		exit(1);
	}
	for (;;) {
		int32_t start = now_ms();
		show_time(time(nullptr));
		hold_frame(start);
		sleep(1);
	}
}
