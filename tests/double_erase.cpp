#include "double_erase.h"
#include "clock/clock.h"
#include "fb/fb.h"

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
