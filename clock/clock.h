// Clock application: entry, frame loop, millisecond clock, hand geometry.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

constexpr double PI = 3.141592653589793;

constexpr double SECOND_HAND_LENGTH = 175.0;
constexpr double MINUTE_HAND_LENGTH = 175.0;
constexpr double HOUR_HAND_LENGTH = 150.0;
constexpr double TAIL_LENGTH = 20.0;
constexpr double ERASE_MARGIN = 2.0;

extern int32_t interval_ms;
extern int32_t ms_base;
extern double cx, cy;

struct dial_box_t {
	int32_t x_lo, x_hi, y_lo, y_hi;
};
extern dial_box_t dial_box;

struct hand_segment_t {
	int32_t x0, y0, x1, y1;
};

uint32_t round_px(double v);

// atoi's reading, saturated to the signed 32-bit range.
int32_t parse_interval(const char *arg);
// Sets interval_ms from the first argument; the rest are ignored.
void read_args(int argc, char **argv);

[[noreturn]] void run_clock();
// The set-up before the loop; returns -1 with a message in err when the
// framebuffer cannot be used.
int clock_setup(char *err, int err_size);
// Draws and refreshes the frame for time t; a time that localtime cannot
// break down leaves the screen as it was.
void show_time(time_t t);
void set_centre();
void set_dial_box();
// Keeps the hands' lines within what erase_dial reaches.
void set_line_clip();
void erase_dial();
// The dial erase and the three hands, without the refresh.
void draw_frame(const struct tm *tm);
void hand_angles(int tm_sec, int tm_min, int tm_hour, double *theta_s,
		 double *theta_m, double *theta_h);
hand_segment_t hand_segment(double cx, double cy, double length, double theta);
void draw_hands(const struct tm *tm);

int32_t now_ms();
// Spins until interval_ms has passed since start, a now_ms() reading. A fall
// of now_ms during the wait does not lengthen it. A fall between start and
// the first reading here, while the frame was drawn, cannot be told apart
// from the drawing time, and lengthens the frame by up to that time.
void hold_frame(int32_t start);

// The wall clock behind now_ms; tests link their own.
void wall_time(struct timeval *tv);
