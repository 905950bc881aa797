// Runs of paper, lines and circles over put_pixel.
#include "fb/pixel.h"

#include <stdlib.h>
#include <string.h>

line_clip_t line_clip;

void paper_run(int32_t y, int32_t x_from, int32_t x_to)
{
	// Pixels a byte, less one: 1 at 4 bits, 0 at 8 (packed_mask is 0xFF
	// at 4 bits, 0 at 8).
	int32_t odd = fb_state.packed_mask & 1;
	// The pixels of the bytes wholly inside the run, whole_from up to
	// whole_to; at 4 bits an odd first pixel shares its byte with the one
	// before the run, an even last pixel with the one after it.
	int32_t whole_from = (x_from + odd) & ~odd;
	int32_t whole_to = (x_to + 1) & ~odd;
	for (int32_t x = x_from; x <= x_to; x++) {
		if (x == whole_from && whole_from < whole_to) {
			// Every cell is paper at LEVEL_WHITE, where put_pixel
			// leaves byte_mask in a byte whose cells are all
			// paper: 0x00 at 4 bits, 0xFF at 8.
			memset(fb_state.map +
				   ((x >> odd) + fb_state.line_bytes * y),
			       fb_state.byte_mask,
			       (size_t)((whole_to - x) >> odd));
			x = whole_to - 1;
		} else {
			put_pixel(x, y, LEVEL_WHITE);
		}
	}
}

static bool clipped(int32_t x, int32_t y)
{
	if (!line_clip.on)
		return false;
	// Each offset is below 2^32, so its square fits in 64 unsigned bits;
	// weighing one square against what the other leaves of r2 keeps the
	// sum from overflowing.
	uint64_t dx = (uint64_t)llabs((int64_t)line_clip.cx - x);
	uint64_t dy = (uint64_t)llabs((int64_t)line_clip.cy - y);
	return dx * dx > line_clip.r2 || dy * dy > line_clip.r2 - dx * dx;
}

static void stamp(int32_t x, int32_t y, int32_t level, int32_t half_width)
{
	// The disc holds the whole brush when it holds the brush's corner
	// farthest from its centre; then no pixel needs the test of its own.
	int32_t far_x = x < line_clip.cx ? x - half_width : x + half_width;
	int32_t far_y = y < line_clip.cy ? y - half_width : y + half_width;
	bool whole = !clipped(far_x, far_y);
	if (whole && level == LEVEL_BLACK) {
		// The hands' case: ink in every cell, which put_pixel then
		// writes without its threshold.
		for (int32_t i = -half_width; i <= half_width; i++)
			for (int32_t j = -half_width; j <= half_width; j++)
				put_pixel(x + i, y + j, LEVEL_BLACK);
		return;
	}
	for (int32_t i = -half_width; i <= half_width; i++)
		for (int32_t j = -half_width; j <= half_width; j++)
			if (whole || !clipped(x + i, y + j))
				put_pixel(x + i, y + j, level);
}

// Bresenham's walk with a square brush of side 2 * half_width + 1 at each step.
void draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t level,
	       int32_t half_width)
{
	int32_t dx = abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
	int32_t dy = abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
	int32_t err = (dx > dy ? dx : -dy) / 2;
	int32_t x = x0, y = y0;
	for (;;) {
		stamp(x, y, level, half_width);
		if (x == x1 && y == y1)
			return;
		int32_t e2 = err;
		if (e2 > -dx) {
			err -= dy;
			x += sx;
		}
		if (e2 < dy) {
			err += dx;
			y += sy;
		}
	}
}

// Midpoint circle; the axis points are plotted first, then eight octants.
void draw_circle(int32_t cx, int32_t cy, int32_t r, int32_t level)
{
	int32_t f = 1 - r, ddx = 0, ddy = -2 * r, x = 0, y = r;
	put_pixel(cx, cy + r, level);
	put_pixel(cx, cy - r, level);
	put_pixel(cx + r, cy, level);
	put_pixel(cx - r, cy, level);
	while (x < y) {
		if (f >= 0) {
			y--;
			ddy += 2;
			f += ddy;
		}
		x++;
		ddx += 2;
		f += ddx + 1;
		put_pixel(cx + x, cy + y, level);
		put_pixel(cx - x, cy + y, level);
		put_pixel(cx + x, cy - y, level);
		put_pixel(cx - x, cy - y, level);
		put_pixel(cx + y, cy + x, level);
		put_pixel(cx - y, cy + x, level);
		put_pixel(cx + y, cy - x, level);
		put_pixel(cx - y, cy - x, level);
	}
}
