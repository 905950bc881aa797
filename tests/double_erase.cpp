#include "double_erase.h"
#include "clock/clock.h"
#include "fb/pixel.h"

#include <math.h>
#include <string.h>

// Calls plot where the clock would call put_pixel; a pointer, so that the
// bench calls put_pixel out of line, as this walk first did.
void double_erase(void (*plot)(int32_t x, int32_t y, int32_t level))
{
	const double r2 = MINUTE_HAND_LENGTH * MINUTE_HAND_LENGTH;
	for (double y = dial_box.y_lo; y <= dial_box.y_hi; y += 1.0)
		for (double x = dial_box.x_lo; x <= dial_box.x_hi; x += 1.0) {
			double dx = cx - x, dy = cy - y;
			if (dx * dx + dy * dy <= r2 + ERASE_MARGIN)
				plot((int32_t)round_px(x), (int32_t)round_px(y),
				     LEVEL_WHITE);
		}
}

// Each row's half width is the square root's whole part: the room left by
// dy^2 is a whole number, and sqrt is exact to the last bit. A byte with
// both its pixels in the run is white paper, 0x0 in each nibble at 4 bits
// and 0xFF at 8; the half bytes at the ends go through put_pixel.
void span_erase()
{
	const double r2 =
	    MINUTE_HAND_LENGTH * MINUTE_HAND_LENGTH + ERASE_MARGIN;
	const int32_t x0 = (int32_t)cx;
	for (int32_t y = dial_box.y_lo; y <= dial_box.y_hi; y++) {
		double dy = cy - y;
		if (dy * dy > r2)
			continue;
		int32_t half = (int32_t)sqrt(r2 - dy * dy);
		int32_t from = x0 - half, to = x0 + half;
		if (from < dial_box.x_lo)
			from = dial_box.x_lo;
		if (to > dial_box.x_hi)
			to = dial_box.x_hi;
		uint8_t *row = fb_state.map + (size_t)fb_state.line_bytes * y;
		if (fb_state.bpp == 8) {
			memset(row + from, 0xFF, (size_t)(to - from + 1));
			continue;
		}
		int32_t lo = (from + 1) / 2, hi = (to + 1) / 2; // whole bytes
		if (from % 2 == 1)
			put_pixel(from, y, LEVEL_WHITE);
		if (to % 2 == 0)
			put_pixel(to, y, LEVEL_WHITE);
		if (hi > lo)
			memset(row + lo, 0x00, (size_t)(hi - lo));
	}
}
