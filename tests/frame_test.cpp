// A frame's put_pixel calls in order: the erase's, at the ends of its row
// runs, then the hands'. The hands share one level, so the order in which
// they are drawn and their brushes' overlaps leave no trace in the bytes:
// only the calls show them.
#include "clock/clock.h"
#include "fixture.h"

#include <gtest/gtest.h>

TEST(Frame, EraseThenSecondMinuteHourFromTailToTip)
{
	// The erase writes its whole bytes itself.
	FakeFb fb(600, 800, 4);
	set_centre();
	set_dial_box();
	set_line_clip();

	// 10:08:37: the hands' segments on this screen, tail to tip.
	struct {
		const char *name;
		hand_segment_t seg;
		int32_t half_width;
	} hands[] = {
	    {"second", {313, 385, 183, 530}, 0},
	    {"minute", {284, 412, 437, 292}, 1},
	    {"hour", {317, 411, 176, 316}, 2},
	};
	plots.clear();
	erase_dial();
	// A run's ends at 4 bits: an odd first or an even last pixel, on some
	// of the disc's 351 rows.
	ASSERT_GT(plots.size(), 100u);
	std::vector<size_t> ends = {plots.size()};
	for (auto &h : hands) {
		draw_line(h.seg.x0, h.seg.y0, h.seg.x1, h.seg.y1, LEVEL_BLACK,
			  h.half_width);
		ends.push_back(plots.size());
	}
	std::vector<plot_t> want = plots;

	struct tm tm = {};
	tm.tm_hour = 10;
	tm.tm_min = 8;
	tm.tm_sec = 37;
	plots.clear();
	draw_frame(&tm);
	ASSERT_EQ(plots.size(), want.size());
	for (size_t i = 0, part = 0; i < want.size(); i++) {
		while (i >= ends[part])
			part++;
		ASSERT_EQ(plots[i], want[i])
		    << "call " << i << ", in "
		    << (part == 0 ? "the erase" : hands[part - 1].name);
	}
}

// The erase writes a row's whole bytes itself: put_pixel only for a half
// byte at either end of a run at 4 bits (an odd first pixel, an even last
// one), never at 8.
TEST(Frame, EraseCallsPutPixelOnlyForHalfBytes)
{
	for (uint32_t bpp : {4u, 8u})
		for (uint32_t xres : {600u, 601u, 353u}) {
			FakeFb fb(xres, 800, bpp);
			set_centre();
			set_dial_box();
			plots.clear();
			erase_dial();
			std::vector<int> per_row(800);
			for (plot_t p : plots) {
				ASSERT_EQ(bpp, 4u) << p;
				ASSERT_EQ(p.level, LEVEL_WHITE) << p;
				// The run on row y is centred on cx, so an odd
				// pixel left of it is a first, an even one
				// right of it a last.
				bool end = p.x < (int32_t)cx ? (p.x & 1) == 1
							     : (p.x & 1) == 0;
				ASSERT_TRUE(end) << p << " on " << xres;
				ASSERT_LE(++per_row[p.y], 2)
				    << p << " on " << xres;
			}
			if (bpp == 4) {
				ASSERT_GT(plots.size(), 100u) << xres;
			}
		}
}
