// The dial erase's row runs against the walk in doubles, one put_pixel call
// per position: the bytes after the erase, and after whole frames, on every
// kind of screen the clock accepts.
#include "clock/clock.h"
#include "double_erase.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <random>

namespace
{

struct geometry_t {
	uint32_t xres, yres, bpp, xres_virtual;
};

std::ostream &operator<<(std::ostream &os, const geometry_t &g)
{
	return os << g.xres << "x" << g.yres << " (virtual " << g.xres_virtual
		  << ") at " << g.bpp;
}

// The screens: the devices', the smallest one (the disc's box a pixel from
// either edge), one a pixel wider (the box at the last pixel), odd visible
// widths, lines longer than the visible width (an odd virtual width at 8
// bits, and at 4 bits one or two pixels more than an odd visible width),
// and each at both depths.
const geometry_t SCREENS[] = {
    {600, 800, 4, 600},	   {600, 800, 8, 600},	  {600, 800, 8, 608},
    {1448, 1072, 8, 1456}, {1072, 1448, 4, 1072}, {353, 353, 4, 353},
    {353, 353, 8, 353},	   {354, 354, 4, 354},	  {354, 354, 8, 354},
    {355, 401, 4, 356},	   {355, 401, 8, 355},	  {601, 799, 4, 602},
    {601, 799, 8, 611},	   {353, 1000, 4, 354},	  {1000, 353, 8, 1001},
    {353, 353, 4, 400},	   {757, 1023, 4, 770},	  {757, 1023, 8, 757},
    {355, 401, 4, 357},
};

// A screen of random bytes, so that a nibble or a padding byte the erase
// must keep shows when it is lost; the same bytes for every erase.
struct Screen {
	FakeFb fb;
	std::vector<uint8_t> start;

	explicit Screen(const geometry_t &g)
	    : fb(g.xres, g.yres, g.bpp, 0, g.xres_virtual)
	{
		std::mt19937 random(g.xres * 7919u + g.yres * 31u + g.bpp);
		for (uint8_t &b : fb.mem)
			b = (uint8_t)random();
		start = fb.mem;
		set_centre();
		set_dial_box();
		set_line_clip();
	}
	// The bytes that draw leaves, from the random start.
	template <typename Draw> std::vector<uint8_t> after(Draw draw)
	{
		fb.mem = start;
		draw();
		return fb.mem;
	}
};

// The first byte where two screens differ, as a position and both values.
std::string first_difference(const std::vector<uint8_t> &got,
			     const std::vector<uint8_t> &want)
{
	for (size_t i = 0; i < want.size(); i++)
		if (got[i] != want[i])
			return "byte " +
			       std::to_string(i % fb_state.line_bytes) +
			       " of line " +
			       std::to_string(i / fb_state.line_bytes) + ": " +
			       std::to_string(got[i]) + ", not " +
			       std::to_string(want[i]);
	return "none";
}

size_t changed(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	size_t n = 0;
	for (size_t i = 0; i < a.size(); i++)
		n += a[i] != b[i];
	return n;
}

} // namespace

TEST(Erase, LeavesTheBytesOfTheWalkInDoublesOnEveryScreen)
{
	for (const geometry_t &g : SCREENS) {
		Screen s(g);
		std::vector<uint8_t> want =
		    s.after([] { double_erase(put_pixel); });
		// The disc is about pi * 30627 pixels; at 4 bits two a byte.
		ASSERT_GT(changed(want, s.start), 96000u * g.bpp / 8 * 9 / 10)
		    << g;
		std::vector<uint8_t> got = s.after(erase_dial);
		ASSERT_EQ(got, want)
		    << g << ": " << first_difference(got, want);
		std::vector<uint8_t> spans = s.after(span_erase);
		ASSERT_EQ(spans, want) << g << ", row runs by square roots: "
				       << first_difference(spans, want);
	}
}

// Erase and hands, frame after frame, as the clock draws them and as the
// walk in doubles did: the hands of one frame must be gone in the next.
TEST(Erase, FramesLeaveTheBytesOfTheWalkInDoubles)
{
	for (const geometry_t &g : SCREENS) {
		Screen s(g);
		std::vector<std::vector<uint8_t>> want, got;
		struct tm tm = {};
		tm.tm_hour = 10;
		tm.tm_min = 8;
		auto frames = [&](std::vector<std::vector<uint8_t>> &into,
				  bool doubles) {
			s.fb.mem = s.start;
			for (int sec : {37, 38, 59, 0, 15, 16}) {
				tm.tm_sec = sec;
				if (doubles) {
					double_erase(put_pixel);
					draw_hands(&tm);
				} else {
					draw_frame(&tm);
				}
				into.push_back(s.fb.mem);
			}
		};
		frames(want, true);
		frames(got, false);
		for (size_t i = 0; i < want.size(); i++)
			ASSERT_EQ(got[i], want[i])
			    << g << ", frame " << i << ": "
			    << first_difference(got[i], want[i]);
		ASSERT_NE(want[0], want[1]) << g << ": the hands moved";
	}
}

// A run against put_pixel at LEVEL_WHITE at every pixel of it, at both
// depths: empty runs, a pixel alone at either half of a byte, runs that
// start or end inside a byte, the line's first pixel, and its last one
// before padding that must stay.
TEST(PaperRun, LeavesTheBytesOfPutPixelAtEachPixel)
{
	struct {
		int32_t from, to;
	} runs[] = {{5, 4},   {9, 2},	{0, 0},	  {1, 1},   {6, 6},
		    {7, 7},   {0, 1},	{1, 2},	  {2, 3},   {3, 4},
		    {1, 8},   {0, 9},	{3, 22},  {4, 21},  {0, 36},
		    {10, 36}, {11, 36}, {35, 36}, {36, 36}, {1, 35}};
	for (uint32_t bpp : {4u, 8u})
		for (int32_t fill : {0x00, 0xFF, -1})
			for (auto r : runs)
				for (int32_t y : {0, 7, 9}) {
					// 37 pixels and padding after them.
					FakeFb fb(37, 10, bpp, 0, 48);
					// All ink, all paper, or random.
					std::mt19937 random(r.from * 64 + r.to);
					for (uint8_t &b : fb.mem)
						b = fill >= 0
							? (uint8_t)fill
							: (uint8_t)random();
					std::vector<uint8_t> start = fb.mem;
					for (int32_t x = r.from; x <= r.to; x++)
						put_pixel(x, y, LEVEL_WHITE);
					std::vector<uint8_t> want = fb.mem;
					fb.mem = start;
					paper_run(y, r.from, r.to);
					ASSERT_EQ(fb.mem, want)
					    << "run " << r.from << ".." << r.to
					    << " of row " << y << " at " << bpp
					    << " bits, fill " << fill << ": "
					    << first_difference(fb.mem, want);
				}
}
