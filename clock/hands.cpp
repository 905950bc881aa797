// Hand geometry: angles from the broken-down time, segments from the angles.
#include "clock/clock.h"
#include "fb/fb.h"

#include <math.h>
#include <stdint.h>

uint32_t round_px(double v)
{
	// nearbyint rounds ties to even in the default rounding mode.
	double r = nearbyint(v);
	if (!(r > 0.0))
		return 0;
	if (r >= 4294967295.0)
		return UINT32_MAX;
	return (uint32_t)r;
}

// Evaluated left to right exactly as written so that the roundings match.
void hand_angles(int tm_sec, int tm_min, int tm_hour, double *theta_s,
		 double *theta_m, double *theta_h)
{
	int h12 = tm_hour > 12 ? tm_hour - 12 : tm_hour;
	*theta_s = ((tm_sec * 2.0) * PI) / 60.0;
	*theta_m = (((tm_sec * 2.0) * PI) / 60.0 + (tm_min * 2.0) * PI) / 60.0;
	*theta_h = (((tm_min * 2.0) * PI) / 60.0 + (h12 * 2.0) * PI) / 12.0;
}

hand_segment_t hand_segment(double cx, double cy, double length, double theta)
{
	double s = sin(theta);
	double c = cos(theta);
	double ts = sin(theta + PI);
	double tc = cos(theta + PI);
	hand_segment_t seg;
	seg.x1 = (int32_t)round_px(cx + length * s);
	seg.y1 = (int32_t)round_px(cy - length * c);
	seg.x0 = (int32_t)round_px(cx + TAIL_LENGTH * ts);
	seg.y0 = (int32_t)round_px(cy - TAIL_LENGTH * tc);
	return seg;
}

static void draw_hand(double length, double theta, int32_t half_width)
{
	hand_segment_t seg = hand_segment(cx, cy, length, theta);
	draw_line(seg.x0, seg.y0, seg.x1, seg.y1, LEVEL_BLACK, half_width);
}

void draw_hands(const struct tm *tm)
{
	double theta_s, theta_m, theta_h;
	hand_angles(tm->tm_sec, tm->tm_min, tm->tm_hour, &theta_s, &theta_m,
		    &theta_h);
	draw_hand(SECOND_HAND_LENGTH, theta_s, 0);
	draw_hand(MINUTE_HAND_LENGTH, theta_m, 1);
	draw_hand(HOUR_HAND_LENGTH, theta_h, 2);
}
