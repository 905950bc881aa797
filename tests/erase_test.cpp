// The dial erase in integers against the walk in doubles, call by call.
#include "clock/clock.h"
#include "double_erase.h"
#include "fixture.h"

#include <gtest/gtest.h>

TEST(Erase, MakesTheCallsOfTheWalkInDoubles)
{
	// The last size is the smallest side accepted.
	struct {
		uint32_t xres, yres;
	} sizes[] = {{600, 800}, {1448, 1072}, {353, 353}};
	for (auto s : sizes)
		for (uint32_t bpp : {4u, 8u}) {
			fb_var_screeninfo v = screen(s.xres, s.yres, bpp);
			fb_geometry(&v);
			set_centre();
			set_dial_box();
			plots.clear();
			double_erase(put_pixel);
			// Both walks record into plots, so the first list is copied out before the next clear.
			std::vector<plot_t> want = plots;
			plots.clear();
			erase_dial();
			// About pi * 30627 positions.
			ASSERT_GT(want.size(), 96000u);
			// The lengths have to match first, or plots[i] below could run past the end.
			ASSERT_EQ(plots.size(), want.size())
			    << s.xres << "x" << s.yres << " at " << bpp;
			for (size_t i = 0; i < want.size(); i++)
				ASSERT_EQ(plots[i], want[i])
				    << "call " << i << " on " << s.xres << "x"
				    << s.yres << " at " << bpp;
		}
}
