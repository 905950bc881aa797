// Stands in for the clock's fb/pixel.h in the tests that record put_pixel's
// calls: this directory comes first on their include path, so the clock's
// sources compiled for them call the recorder instead of drawing.
#pragma once

#include "fb/fb.h"

#include <ostream>
#include <vector>

struct plot_t {
	int32_t x, y, level;
	bool operator==(const plot_t &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const plot_t &p)
{
	return os << "(" << p.x << ", " << p.y << ") level " << p.level;
}

// Every put_pixel call since the last clear, in order.
extern std::vector<plot_t> plots;

void put_pixel(int32_t x, int32_t y, int32_t level);
