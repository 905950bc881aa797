// The dial: the box of its erase, the erase itself, and the clip that keeps
// the hands inside what the erase reaches.
#include "clock/clock.h"
#include "fb/fb.h"

dial_box_t dial_box;

static constexpr double R = MINUTE_HAND_LENGTH;
// The erase reaches the positions with dx^2 + dy^2 <= R^2 + ERASE_MARGIN:
// a whole number, so the test is exact in integers.
static constexpr int32_t ERASE_R2 = (int32_t)(R * R + ERASE_MARGIN);

void set_dial_box()
{
	double ri = (double)round_px(R);
	dial_box.y_lo = (int32_t)round_px(cy + -ri);
	dial_box.y_hi = (int32_t)round_px(cy + ri);
	dial_box.x_lo = (int32_t)round_px(cx + -ri);
	dial_box.x_hi = (int32_t)round_px(cx + ri);
}

// Hand pixels beyond the erase would stay on the face for ever.
void set_line_clip()
{
	line_clip.on = true;
	line_clip.cx = (int32_t)cx;
	line_clip.cy = (int32_t)cy;
	line_clip.r2 = ERASE_R2;
}

// The centre, the box and so every position are whole numbers, so this walk
// in integers finds the very positions of a walk in doubles that rounds each
// one: the disc's run on each row, found by moving its half width from the
// row before. Each run is written at once; every position is paper, so the
// bytes are those of one put_pixel call per position, in any order.
void erase_dial()
{
	const int32_t x0 = (int32_t)cx, y0 = (int32_t)cy;
	const dial_box_t box = dial_box;
	int32_t half = 0;
	for (int32_t y = box.y_lo; y <= box.y_hi; y++) {
		int32_t dy = y0 - y;
		int32_t room = ERASE_R2 - dy * dy;
		if (room < 0)
			continue;
		while (half * half > room)
			half--;
		while ((half + 1) * (half + 1) <= room)
			half++;
		// Within the box, as the walk in doubles keeps it; so already
		// on every screen that fb_check accepts.
		int32_t from = x0 - half < box.x_lo ? box.x_lo : x0 - half;
		int32_t to = x0 + half > box.x_hi ? box.x_hi : x0 + half;
		paper_run(y, from, to);
	}
}
