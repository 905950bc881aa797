/*
 * Records each put_pixel call in plots, in order, and draws nothing.
 */
#include "fb/pixel.h"

std::vector<plot_t> plots;

void put_pixel(int32_t x, int32_t y, int32_t level)
{
	plots.push_back({x, y, level});
}
