// What the clock needs of the machine it runs on. These run on the build
// machine and, under emulation, on every device target.
#include "clock/clock.h"
#include "eink/eink.h"
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Sets TZ for one test and puts the old value back.
class LocalZone
{
	std::string old;
	bool had;

      public:
	explicit LocalZone(const char *tz)
	{
		const char *o = getenv("TZ");
		had = o != nullptr;
		if (had)
			old = o;
		setenv("TZ", tz, 1);
		tzset();
	}
	~LocalZone()
	{
		if (had)
			setenv("TZ", old.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
};

TEST(Target, TimesAndOffsetsAreSixtyFourBits)
{
	struct timeval tv;
	EXPECT_EQ(sizeof(time_t), 8u);
	EXPECT_EQ(sizeof(tv.tv_sec), 8u);
	EXPECT_EQ(sizeof(off_t), 8u);
}

TEST(Target, LocalTimeBeyond2038)
{
	// A rule-only zone: no zone files needed, and its summer time has to
	// come from the rule, as compiled zone tables may end in 2037.
	const char *cet = "CET-1CEST,M3.5.0,M10.5.0/3";
	struct {
		const char *tz;
		time_t t;
		int year, mon, mday, hour, min, sec, isdst;
	} cases[] = {
	    {"UTC0", 2147483647, 2038, 1, 19, 3, 14, 7, 0},
	    {"UTC0", 2147483648, 2038, 1, 19, 3, 14, 8, 0},
	    {"UTC0", 4102444799, 2099, 12, 31, 23, 59, 59, 0},
	    {"UTC0", 4294967296, 2106, 2, 7, 6, 28, 16, 0},
	    {cet, 2209032000, 2040, 1, 1, 13, 0, 0, 0},
	    {cet, 2224756800, 2040, 7, 1, 14, 0, 0, 1},
	};
	for (auto c : cases) {
		LocalZone zone(c.tz);
		struct tm *tm = localtime(&c.t);
		ASSERT_NE(tm, nullptr) << c.t;
		EXPECT_EQ(tm->tm_year + 1900, c.year) << c.t;
		EXPECT_EQ(tm->tm_mon + 1, c.mon) << c.t;
		EXPECT_EQ(tm->tm_mday, c.mday) << c.t;
		EXPECT_EQ(tm->tm_hour, c.hour) << c.t;
		EXPECT_EQ(tm->tm_min, c.min) << c.t;
		EXPECT_EQ(tm->tm_sec, c.sec) << c.t;
		EXPECT_EQ(tm->tm_isdst, c.isdst) << c.t;
	}
}

// The frame for a time after 2038 shows that time, and is refreshed.
TEST(Target, ShowTimeBeyond2038)
{
	LocalZone zone("UTC0");
	FakeFb fb(600, 800, 4, 0x5A);
	set_centre();
	set_dial_box();
	std::vector<uint8_t> blank = fb.mem;

	struct tm want = {};
	want.tm_hour = 6;
	want.tm_min = 28;
	want.tm_sec = 16;
	draw_frame(&want);
	std::vector<uint8_t> expected = fb.mem;
	fb.mem = blank;

	FILE *update = tmpfile();
	ASSERT_NE(update, nullptr);
	update_display(UPDATE_OPEN); // forgets any earlier close
	update_fd = fileno(update);
	show_time(4294967296); // 2106-02-07 06:28:16
	EXPECT_EQ(fb.mem, expected);
	EXPECT_EQ(lseek(update_fd, 0, SEEK_CUR), 2);
	fclose(update);
	update_fd = -1;
}

// Every distinct position of each hand on a 600 x 800 screen, folded into
// one digest per hand. Some positions land exactly on a half pixel (175 *
// sin 30 degrees is 87.5), so a sin or cos that is one unit in the last place
// off on one target moves a pixel there and changes the digest. The digests
// are those of the build machine, where hands_test checks the geometry.
TEST(Target, HandPositionsAgreeEverywhere)
{
	auto fold = [](uint64_t h, hand_segment_t s) {
		for (int32_t v : {s.x0, s.y0, s.x1, s.y1})
			for (int i = 0; i < 4; i++) {
				h ^= (uint8_t)((uint32_t)v >> (8 * i));
				h *= 0x100000001b3u;
			}
		return h;
	};
	const uint64_t start = 0xcbf29ce484222325u;
	uint64_t second = start, minute = start, hour = start;
	double ts, tm, th;
	for (int s = 0; s < 60; s++) {
		hand_angles(s, 0, 0, &ts, &tm, &th);
		second = fold(second,
			      hand_segment(300, 400, SECOND_HAND_LENGTH, ts));
	}
	for (int m = 0; m < 60; m++)
		for (int s = 0; s < 60; s++) {
			hand_angles(s, m, 0, &ts, &tm, &th);
			minute =
			    fold(minute, hand_segment(300, 400,
						      MINUTE_HAND_LENGTH, tm));
		}
	for (int h = 0; h <= 12; h++)
		for (int m = 0; m < 60; m++) {
			hand_angles(0, m, h, &ts, &tm, &th);
			hour = fold(
			    hour, hand_segment(300, 400, HOUR_HAND_LENGTH, th));
		}
	EXPECT_EQ(second, 716822524761877227u);
	EXPECT_EQ(minute, 1382992438468329835u);
	EXPECT_EQ(hour, 10530334188009139967u);
}
