// Line and circle primitives over put_pixel.
#include "fb/pixel.h"

#include <stdlib.h>

line_clip_t line_clip;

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
	for (int32_t i = -half_width; i <= half_width; i++)
		for (int32_t j = -half_width; j <= half_width; j++)
			if (!clipped(x + i, y + j))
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
