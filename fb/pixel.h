// The dithered pixel writer: a level from 0 (black) to 64 (white) becomes ink
// or paper by an 8 x 8 ordered dither, at 4 or 8 bits per pixel. It is
// defined here, in the header, so that it is compiled into the loops that
// call it, the brush's above all: some 6,000 calls a frame.
#pragma once

#include "fb/fb.h"

// Bayer index matrix of order 8, plus one.
inline constexpr int32_t dither_thresholds[8][8] = {
    {1, 33, 9, 41, 3, 35, 11, 43},  {49, 17, 57, 25, 51, 19, 59, 27},
    {13, 45, 5, 37, 15, 47, 7, 39}, {61, 29, 53, 21, 63, 31, 55, 23},
    {4, 36, 12, 44, 2, 34, 10, 42}, {52, 20, 60, 28, 50, 18, 58, 26},
    {16, 48, 8, 40, 14, 46, 6, 38}, {64, 32, 56, 24, 62, 30, 54, 22},
};

constexpr bool thresholds_are_levels()
{
	for (auto &row : dither_thresholds)
		for (int32_t t : row)
			if (t < 1 || t > 64)
				return false;
	return true;
}
static_assert(thresholds_are_levels(), "put_pixel relies on 1 <= T <= 64");

// The only routine that writes the framebuffer. No bounds check: the caller
// keeps 0 <= x < xres and 0 <= y < yres. Always inlined: the device builds
// optimise for size, which would otherwise keep the call.
[[gnu::always_inline]] inline void put_pixel(int32_t x, int32_t y,
					     int32_t level)
{
	uint8_t *addr = fb_state.map + ((int32_t)fb_state.bpp * x / 8 +
					fb_state.line_bytes * y);
	int32_t t = dither_thresholds[y & 7][x & 7];
	// Told that the table holds 1..64, the compiler settles both tests
	// below without the table for the clock's own levels, 0 and 64.
	if (t < 1 || t > 64)
		__builtin_unreachable();
	// Bit 7 of the difference, so out-of-range levels follow the formula.
	bool ink = ((level - t) & 0x80) != 0;
	// A level equal to its threshold is neither by the formula; it is
	// paper, or a white erase would leave a black dot in every block.
	bool paper = level == t || ((t - level) & 0x80) != 0;
	uint8_t own = (x & 1) ? 0x0F : 0xF0;
	uint8_t other = (uint8_t)~own;
	uint8_t old = *addr;
	uint8_t ink_bits =
	    ink ? (uint8_t)(fb_state.packed_mask & (old | own)) : 0;
	uint8_t paper_bits = paper ? fb_state.byte_mask : 0;
	uint8_t kept_bits = fb_state.packed_mask & other & old;
	*addr = ink_bits | paper_bits | kept_bits;
}
