#include "clock/clock.h"
#include "eink/eink.h"
#include "fake_wallclock.h"
#include "fixture.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

TEST(Args, ReadAsAtoiReadsThemSaturated)
{
	struct {
		const char *arg;
		int32_t want;
	} cases[] = {
	    {"0", 0},
	    {"-5", -5},
	    {"abc", 0},
	    {"12abc", 12},
	    {" +7", 7},
	    {"\t\n 42", 42},
	    {"", 0},
	    {"2147483647", INT32_MAX},
	    {"2147483648", INT32_MAX},
	    {"99999999999999999999999", INT32_MAX},
	    {"-2147483648", INT32_MIN},
	    {"-2147483649", INT32_MIN},
	};
	for (auto c : cases)
		EXPECT_EQ(parse_interval(c.arg), c.want) << '"' << c.arg << '"';
}

TEST(Args, OnlyTheFirstCounts)
{
	char prog[] = "eink-clock", a[] = "30", b[] = "99", c[] = "x";
	char *none[] = {prog, nullptr};
	char *many[] = {prog, a, b, c, nullptr};
	interval_ms = 200;
	read_args(1, none);
	EXPECT_EQ(interval_ms, 200);
	read_args(4, many);
	EXPECT_EQ(interval_ms, 30);
	interval_ms = 200;
}

static const int64_t WRAP_US = (int64_t(1) << 20) * 1000000;

TEST(NowMs, CountsFromTheFirstCallAndFallsAtTheWrap)
{
	fake_clock_reset(WRAP_US * 3 - 2000000, 500000);
	EXPECT_EQ(now_ms(), 0);
	EXPECT_EQ(now_ms(), 500);
	EXPECT_EQ(now_ms(), 1000);
	EXPECT_EQ(now_ms(), 1500);
	// tv_sec reaches a multiple of 2^20: the raw count restarts.
	EXPECT_EQ(now_ms(), 2000 - 1048576000);
}

// However now_ms moves during the wait, the frame is held for its interval
// of clock readings and no longer.
TEST(HoldFrame, EndsAfterItsIntervalAcrossJumps)
{
	struct {
		const char *what;
		int64_t start_us;
		int64_t jump_at;
		int64_t jump_us;
		int32_t interval;
		int64_t min_readings, max_readings;
	} cases[] = {
	    {"steady", 1000000, -1, 0, 200, 200, 201},
	    {"20-bit wrap", WRAP_US - 100000, -1, 0, 200, 200, 202},
	    {"set back an hour", 10000000000, 50, -3600000000, 200, 200, 202},
	    {"set back to the epoch", 5000000, 50, -5000000, 200, 200, 202},
	    {"set forward an hour", 10000000000, 50, 3600000000, 200, 50, 52},
	    {"no interval", 5000000, -1, 0, 0, 0, 0},
	    {"negative interval", 5000000, -1, 0, -500, 0, 0},
	};
	for (auto c : cases) {
		fake_clock_reset(c.start_us, 1000);
		interval_ms = c.interval;
		int32_t start = now_ms();
		fake_readings = 0;
		fake_jump_at = c.jump_at;
		fake_jump_us = c.jump_us;
		hold_frame(start);
		EXPECT_GE(fake_readings, c.min_readings) << c.what;
		EXPECT_LE(fake_readings, c.max_readings) << c.what;
	}
	interval_ms = 200;
}

TEST(HoldFrame, LargestIntervalDoesNotOverflow)
{
	// A reading every 1000 s: INT32_MAX ms takes about 2148 of them, and
	// the clock wraps twice on the way.
	fake_clock_reset(1000000, 1000000000);
	interval_ms = INT32_MAX;
	int32_t start = now_ms();
	fake_readings = 0;
	// A wait that missed a fall would never end: the clock gives up.
	fake_max_readings = 10000;
	EXPECT_NO_THROW(hold_frame(start));
	EXPECT_GE(fake_readings, 2148);
	EXPECT_LE(fake_readings, 2152);
	interval_ms = 200;
}

// The dial of a 600 x 800 screen, drawn over a pattern that is neither ink
// nor paper.
class Dial : public ::testing::TestWithParam<int>
{
      protected:
	FakeFb fb{600, 800, (uint32_t)GetParam(), 0x5A};
	std::vector<uint8_t> pattern = fb.mem;

	void SetUp() override
	{
		set_centre();
		set_dial_box();
		set_line_clip();
	}
	static bool in_erase(int x, int y)
	{
		int dx = 300 - x, dy = 400 - y;
		return abs(dx) <= 175 && abs(dy) <= 175 &&
		       dx * dx + dy * dy <= 30627;
	}
	// True when the pixel has the same value in fb and in other.
	bool same_as(const std::vector<uint8_t> &other, int x, int y) const
	{
		size_t i = fb.index(x, y);
		if (fb_state.bpp == 8)
			return fb.mem[i] == other[i];
		uint8_t own = (x & 1) ? 0x0F : 0xF0;
		return (fb.mem[i] & own) == (other[i] & own);
	}
	bool unchanged(int x, int y) const
	{
		return same_as(pattern, x, y);
	}
	bool paper(int x, int y) const
	{
		uint8_t b = fb.byte(x, y);
		if (fb_state.bpp == 8)
			return b == 0xFF;
		return ((x & 1) ? (b & 0x0F) : (b >> 4)) == 0;
	}
};

TEST_P(Dial, EraseWhitensExactlyTheDisc)
{
	EXPECT_EQ(dial_box.x_lo, 125);
	EXPECT_EQ(dial_box.x_hi, 475);
	EXPECT_EQ(dial_box.y_lo, 225);
	EXPECT_EQ(dial_box.y_hi, 575);
	erase_dial();
	struct {
		int dx, dy;
		bool erased;
	} offsets[] = {
	    {175, 0, true},	{-175, 0, true},   {0, 175, true},
	    {0, -175, true},	{175, 1, true},	   {-175, -1, true},
	    {174, 18, true},	{-174, -18, true}, {174, -18, true},
	    {175, 2, false},	{-175, -2, false}, {174, 19, false},
	    {-174, -19, false}, {124, 124, false}, {-124, 124, false},
	    {176, 0, false},	{0, -176, false},
	};
	for (auto o : offsets) {
		int x = 300 + o.dx, y = 400 + o.dy;
		if (o.erased)
			EXPECT_TRUE(paper(x, y)) << o.dx << "," << o.dy;
		else
			EXPECT_TRUE(unchanged(x, y)) << o.dx << "," << o.dy;
	}
	for (int y = 0; y < 800; y++)
		for (int x = 0; x < 600; x++)
			ASSERT_TRUE(in_erase(x, y) ? paper(x, y)
						   : unchanged(x, y))
			    << x << "," << y;
}

// Every hand at every one of its 60 positions, and the minute hand's brush
// on the axes, where it reaches (175, 1) and its mirror images: the clip
// keeps what the next erase cleans and drops only what lies beyond it.
TEST_P(Dial, HandsReachTheEdgeOfTheEraseAndNoFurther)
{
	std::vector<struct tm> times;
	for (int s = 0; s < 60; s++) {
		struct tm tm = {};
		tm.tm_sec = s;
		tm.tm_min = s;
		tm.tm_hour = s / 5 + (s % 2) * 12;
		times.push_back(tm);
	}
	for (int m : {0, 15, 30, 45}) {
		struct tm tm = {};
		tm.tm_min = m;
		times.push_back(tm);
	}
	for (const struct tm &tm : times) {
		// The same frame unclipped: on this screen no hand reaches
		// past its edges.
		fb.mem = pattern;
		line_clip.on = false;
		draw_frame(&tm);
		std::vector<uint8_t> unclipped = fb.mem;
		fb.mem = pattern;
		set_line_clip();
		draw_frame(&tm);
		int inked = 0;
		for (int y = 0; y < 800; y++)
			for (int x = 0; x < 600; x++) {
				ASSERT_TRUE(in_erase(x, y)
						? same_as(unclipped, x, y)
						: unchanged(x, y))
				    << tm.tm_hour << ":" << tm.tm_min << ":"
				    << tm.tm_sec << " at " << x << "," << y;
				inked += fb.ink(x, y);
			}
		// The 5-pixel hour hand alone inks more than this.
		EXPECT_GT(inked, 500);
	}
}

// At 3 o'clock the minute hand's tip is (475, 400), 175 to the right of the
// centre; its brush inks the erase's last pixels on that side.
TEST_P(Dial, MinuteHandInksTheEdgeAtThreeOClock)
{
	struct tm tm = {};
	tm.tm_min = 15;
	draw_frame(&tm);
	for (int dy : {-1, 0, 1})
		EXPECT_TRUE(fb.ink(300 + 175, 400 + dy)) << dy;
	for (int dy : {-1, 0, 1})
		EXPECT_TRUE(unchanged(300 + 176, 400 + dy)) << dy;
}

INSTANTIATE_TEST_SUITE_P(Depths, Dial, ::testing::Values(4, 8));

TEST(ShowTime, UnbreakableTimeSkipsTheFrame)
{
	FakeFb fb(600, 800, 4, 0x5A);
	set_centre();
	set_dial_box();
	set_line_clip();
	FILE *update = tmpfile();
	ASSERT_NE(update, nullptr);
	update_display(UPDATE_OPEN); // forgets any earlier close
	update_fd = fileno(update);
	std::vector<uint8_t> before = fb.mem;

	show_time(std::numeric_limits<time_t>::max());
	EXPECT_EQ(fb.mem, before);
	EXPECT_EQ(lseek(update_fd, 0, SEEK_CUR), 0);

	show_time(0);
	EXPECT_NE(fb.mem, before);
	EXPECT_EQ(lseek(update_fd, 0, SEEK_CUR), 2);
	fclose(update);
	update_fd = -1;
}
