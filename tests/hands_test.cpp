/*
 * Checks the path from a time to a drawn hand: hand_angles turns seconds, minutes and hours into
 * three angles, and hand_segment turns a centre, a length and an angle into whole-pixel tail and
 * tip. The rounding rule, round_px, is tested by itself. No framebuffer is needed, as the centre
 * is passed in.
 */
#include "clock/clock.h"

#include <cmath>
#include <gtest/gtest.h>

static bool operator==(const hand_segment_t &a, const hand_segment_t &b)
{
	return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Lets a failed comparison print the two segments as coordinates.
static std::ostream &operator<<(std::ostream &os, const hand_segment_t &s)
{
	return os << "(" << s.x0 << "," << s.y0 << ")-(" << s.x1 << "," << s.y1
		  << ")";
}

// At 15:30:45 the second hand points left, with its tip at 300 - 175 = 125 and its tail 20 pixels
// the other way. The minute hand has moved past 30 with the seconds, to x 286, but the hour hand
// stays at the 105 degrees of 15:30.
TEST(Hands, SegmentsOnA600x800Screen)
{
	struct {
		int h, m, s;
		hand_segment_t second, minute, hour;
	} cases[] = {
	    {0,
	     0,
	     0,
	     {300, 420, 300, 225},
	     {300, 420, 300, 225},
	     {300, 420, 300, 250}},
	    {12,
	     0,
	     0,
	     {300, 420, 300, 225},
	     {300, 420, 300, 225},
	     {300, 420, 300, 250}},
	    {10,
	     8,
	     37,
	     {313, 385, 183, 530},
	     {284, 412, 437, 292},
	     {317, 411, 176, 316}},
	    {15,
	     30,
	     45,
	     {320, 400, 125, 400},
	     {302, 380, 286, 574},
	     {281, 395, 445, 439}},
	};
	for (auto &c : cases) {
		double ts, tm, th;
		hand_angles(c.s, c.m, c.h, &ts, &tm, &th);
		EXPECT_EQ(hand_segment(300, 400, SECOND_HAND_LENGTH, ts),
			  c.second)
		    << c.h << ":" << c.m << ":" << c.s;
		EXPECT_EQ(hand_segment(300, 400, MINUTE_HAND_LENGTH, tm),
			  c.minute)
		    << c.h << ":" << c.m << ":" << c.s;
		EXPECT_EQ(hand_segment(300, 400, HOUR_HAND_LENGTH, th), c.hour)
		    << c.h << ":" << c.m << ":" << c.s;
	}
}

TEST(Hands, AfternoonHoursAndLeapSecond)
{
	double s1, m1, h1, s2, m2, h2;
	for (int h = 13; h <= 23; h++) {
		hand_angles(10, 20, h, &s1, &m1, &h1);
		hand_angles(10, 20, h - 12, &s2, &m2, &h2);
		// Exact equality: an afternoon hour gives the very same double as its morning one.
		EXPECT_EQ(h1, h2) << h;
	}
	// Hour 12 is not reduced to 0, so its angle is a full turn larger, though the hand looks the
	// same.
	hand_angles(0, 30, 12, &s1, &m1, &h1);
	hand_angles(0, 30, 0, &s2, &m2, &h2);
	EXPECT_DOUBLE_EQ(h1, h2 + 2 * PI);
	hand_angles(60, 0, 0, &s1, &m1, &h1);
	EXPECT_DOUBLE_EQ(s1, 2 * PI);
	hand_segment_t up = {300, 420, 300, 225};
	EXPECT_EQ(hand_segment(300, 400, SECOND_HAND_LENGTH, s1), up);
}

TEST(RoundPx, TiesToEvenAndSaturates)
{
	// 4294967294.5 is a tie and goes to the even value below; anything beyond the uint32_t range
	// stops at its nearest end, and NaN gives 0.
	struct {
		double in;
		uint32_t out;
	} cases[] = {
	    {0.5, 0},
	    {1.5, 2},
	    {2.5, 2},
	    {3.5, 4},
	    {2.4999, 2},
	    {2.5001, 3},
	    {299.99999999999994, 300},
	    {-0.4, 0},
	    {-0.5, 0},
	    {-7.0, 0},
	    {-1e300, 0},
	    {4294967294.5, 4294967294u},
	    {4294967295.0, 4294967295u},
	    {4294967296.0, 4294967295u},
	    {1e300, 4294967295u},
	    {INFINITY, 4294967295u},
	    {NAN, 0},
	};
	for (auto c : cases)
		EXPECT_EQ(round_px(c.in), c.out) << c.in;
}
