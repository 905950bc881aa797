// A frame's put_pixel calls in order. The hands share one level, so the order
// in which they are drawn and their brushes' overlaps leave no trace in the
// bytes: only the calls show them.
#include "clock/clock.h"
#include "fixture.h"

#include <gtest/gtest.h>

TEST(Frame, EraseThenSecondMinuteHourFromTailToTip)
{
	fb_var_screeninfo v = screen(600, 800, 4);
	fb_geometry(&v);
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
