// Line and circle against a put_pixel that records its calls in order.
#include "fb/pixel.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

using Px = std::pair<int, int>;

// The positions of the calls so far, in order.
static std::vector<Px> points()
{
	std::vector<Px> v;
	for (plot_t p : plots)
		v.push_back({p.x, p.y});
	return v;
}

// The recorded calls and the clip are globals shared by all tests, so each test starts with an
// empty record and no clip; without this, the disc that one test sets would cut the lines of the
// next.
class Draw : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		plots.clear();
		line_clip.on = false;
	}
};

TEST_F(Draw, LineWalks)
{
	// Ties depend on direction: (0,0) to (2,1) passes through (1,0), but the way back passes
	// through (1,1). A half width of 0 plots single pixels, 1 a 3 x 3 square column by column, and
	// -1 nothing.
	struct {
		int x0, y0, x1, y1, half_width;
		std::vector<Px> want;
	} cases[] = {
	    {5, 5, 5, 5, 0, {{5, 5}}},
	    {10, 5, 13, 5, 0, {{10, 5}, {11, 5}, {12, 5}, {13, 5}}},
	    {0, 0, 2, 1, 0, {{0, 0}, {1, 0}, {2, 1}}},
	    {2, 1, 0, 0, 0, {{2, 1}, {1, 1}, {0, 0}}},
	    {0, 0, 0, -2, 0, {{0, 0}, {0, -1}, {0, -2}}},
	    {0, 0, 2, 2, 0, {{0, 0}, {1, 1}, {2, 2}}},
	    {3,
	     3,
	     3,
	     3,
	     1,
	     {{2, 2},
	      {2, 3},
	      {2, 4},
	      {3, 2},
	      {3, 3},
	      {3, 4},
	      {4, 2},
	      {4, 3},
	      {4, 4}}},
	    {0, 0, 5, 3, -1, {}},
	};
	for (auto &c : cases) {
		// SetUp runs once per test, not per case, so the record is emptied here.
		plots.clear();
		draw_line(c.x0, c.y0, c.x1, c.y1, 7, c.half_width);
		EXPECT_EQ(points(), c.want)
		    << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1
		    << " hw " << c.half_width;
		EXPECT_TRUE(std::all_of(plots.begin(), plots.end(),
					[](plot_t p) { return p.level == 7; }));
	}
}

TEST_F(Draw, BrushIsStampedAtEveryStep)
{
	draw_line(0, 0, 3, 0, 0, 1);
	// Pixels shared by neighbouring stamps are plotted again: 36 calls for 18 different pixels.
	// Within a stamp k / 3 picks the column and k % 3 the row, so step 2, k = 5 is (2, 1).
	std::vector<Px> calls = points();
	ASSERT_EQ(calls.size(), 4u * 9u);
	for (int step = 0; step < 4; step++)
		for (int k = 0; k < 9; k++)
			EXPECT_EQ(calls[step * 9 + k],
				  Px(step + k / 3 - 1, k % 3 - 1));
}

TEST_F(Draw, LineEndsAtItsEndPointInEveryDirection)
{
	for (int x1 = -6; x1 <= 6; x1++)
		for (int y1 = -6; y1 <= 6; y1++) {
			plots.clear();
			draw_line(0, 0, x1, y1, 0, 0);
			std::vector<Px> calls = points();
			ASSERT_EQ(calls.front(), Px(0, 0));
			ASSERT_EQ(calls.back(), Px(x1, y1));
			// Bresenham takes one pixel per step of the longer
			// axis.
			ASSERT_EQ(calls.size(),
				  (size_t)std::max(abs(x1), abs(y1)) + 1);
		}
}

TEST_F(Draw, ClipDropsPixelsOutsideTheDiscOnly)
{
	// A squared radius of 16 around (100, 100): on row 100 x runs 96..104,
	// on rows 99 and 101 only 97..103.
	line_clip = {true, 100, 100, 16};
	// The line starts and ends outside the disc, so both sides are cut. The edge itself is kept:
	// (104, 100) gives 16, while (104, 101) gives 17 and is dropped.
	draw_line(90, 100, 110, 100, 0, 1);
	std::vector<Px> got = points();
	// Overlapping stamps repeat pixels, so only the set is compared; want is built in the same
	// order, by x and then y.
	std::sort(got.begin(), got.end());
	got.erase(std::unique(got.begin(), got.end()), got.end());
	std::vector<Px> want;
	for (int x = 96; x <= 104; x++)
		for (int y = 99; y <= 101; y++)
			if (y == 100 || (x >= 97 && x <= 103))
				want.push_back({x, y});
	EXPECT_EQ(got, want);
}

TEST_F(Draw, SmallCircles)
{
	draw_circle(4, 4, 0, 9);
	EXPECT_EQ(points(), std::vector<Px>(4, Px(4, 4)));
	plots.clear();
	draw_circle(4, 4, 1, 9);
	// Four axis points, then one step at x = 1, y = 0, whose eight mirror images fall on those
	// same four pixels.
	std::vector<Px> want = {{4, 5}, {4, 3}, {5, 4}, {3, 4}, {5, 4}, {3, 4},
				{5, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 3}, {4, 3}};
	EXPECT_EQ(points(), want);
}

// At radius 3 the eight points of the loop's first step all differ, so the
// table pins their order.
TEST_F(Draw, CircleOfRadiusThreeInOrder)
{
	draw_circle(10, 20, 3, 9);
	std::vector<Px> offsets = {// The axis points.
				   {0, 3},
				   {0, -3},
				   {3, 0},
				   {-3, 0},
				   // x = 1, y = 3.
				   {1, 3},
				   {-1, 3},
				   {1, -3},
				   {-1, -3},
				   {3, 1},
				   {-3, 1},
				   {3, -1},
				   {-3, -1},
				   // x = 2, y = 2.
				   {2, 2},
				   {-2, 2},
				   {2, -2},
				   {-2, -2},
				   {2, 2},
				   {-2, 2},
				   {2, -2},
				   {-2, -2}};
	std::vector<Px> want;
	for (Px o : offsets)
		want.push_back({10 + o.first, 20 + o.second});
	EXPECT_EQ(points(), want);
	EXPECT_TRUE(std::all_of(plots.begin(), plots.end(),
				[](plot_t p) { return p.level == 9; }));
}

TEST_F(Draw, CircleStaysOnItsRadiusAndIsSymmetric)
{
	const int r = 40;
	draw_circle(0, 0, r, 0);
	std::vector<Px> calls = points();
	for (auto [x, y] : calls) {
		double d = std::sqrt(double(x * x + y * y));
		EXPECT_NEAR(d, r, 0.75) << x << "," << y;
		// Three mirrors are enough: every point found is itself checked in this loop, and
		// combining them gives all eight images.
		for (Px m : {Px(-x, y), Px(x, -y), Px(y, x)})
			EXPECT_NE(std::find(calls.begin(), calls.end(), m),
				  calls.end());
	}
}
