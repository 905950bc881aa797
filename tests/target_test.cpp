// What the clock needs of the machine it runs on. These run on the build
// machine and, under emulation, on every device target.
#include "clock/clock.h"
#include "eink/eink.h"
#include "fixture.h"
#include "tests/digest.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Sets TZ for one test and puts the old value back.
class LocalZone
{
	std::optional<ScopedEnv> tz;

      public:
	explicit LocalZone(const char *zone)
	{
		tz.emplace("TZ", zone);
		tzset();
	}
	~LocalZone()
	{
		tz.reset();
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
	set_line_clip();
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

struct hand_digests_t {
	uint64_t second, minute, hour;
};

// Every distinct position of each hand around the centre (cx, cy), folded
// into one digest per hand.
static hand_digests_t hand_digests(double cx, double cy)
{
	auto fold = [](uint64_t h, hand_segment_t s) {
		for (int32_t v : {s.x0, s.y0, s.x1, s.y1})
			h = digest_fold(h, v);
		return h;
	};
	hand_digests_t d = {DIGEST_START, DIGEST_START, DIGEST_START};
	double ts, tm, th;
	for (int s = 0; s < 60; s++) {
		hand_angles(s, 0, 0, &ts, &tm, &th);
		d.second = fold(d.second,
				hand_segment(cx, cy, SECOND_HAND_LENGTH, ts));
	}
	for (int m = 0; m < 60; m++)
		for (int s = 0; s < 60; s++) {
			hand_angles(s, m, 0, &ts, &tm, &th);
			d.minute =
			    fold(d.minute,
				 hand_segment(cx, cy, MINUTE_HAND_LENGTH, tm));
		}
	for (int h = 0; h <= 12; h++)
		for (int m = 0; m < 60; m++) {
			hand_angles(0, m, h, &ts, &tm, &th);
			d.hour = fold(
			    d.hour, hand_segment(cx, cy, HOUR_HAND_LENGTH, th));
		}
	return d;
}

// The hands on the devices' screens, upright and on their sides. Some
// positions land exactly on a half pixel (175 * sin 30 degrees is 87.5), and
// the centre's size changes how its sum with a hand's offset rounds, so a sin
// or cos that is one unit in the last place off on one target moves a pixel
// and changes a digest. The digests are those of the build machine, where
// hands_test checks the geometry.
TEST(Target, HandPositionsAgreeEverywhere)
{
	struct {
		uint32_t xres, yres;
		hand_digests_t want;
	} screens[] = {
	    // clang-format off
	    { 600,  800, {0x09f2aa49d36e2aeb, 0x1331604b9df4c16b, 0x92234326e26faeff}},
	    { 800,  600, {0xcc6109ea4e5f2b2f, 0xbc3f0da7d578ebdb, 0x34165e198f35d967}},
	    { 758, 1024, {0x220a1e453f85a997, 0x09a54ec54312e277, 0x6cbbf807e506a7cc}},
	    {1024,  758, {0x33deaacbb70c9262, 0x6d5576ae578593ee, 0x986755b97a949d8f}},
	    {1072, 1448, {0x45a3e3287ee8e303, 0xeeae82df321acf23, 0x31b59077b6da90d4}},
	    {1448, 1072, {0x085b534d81822a13, 0x5577069d483fe093, 0x5955084489eeb540}},
	    {1080, 1440, {0x01262c72bc8860f3, 0x4e48ef15d84302eb, 0xd1f8cab8d89fbf58}},
	    {1440, 1080, {0x70d5f4e822df987b, 0xed6f683e08fb2973, 0x6f8ad9928db52fd7}},
	    {1236, 1648, {0x477fcddb77f8cf30, 0x5fd34d37a3f39f68, 0xf9a70c8e84121e3b}},
	    {1648, 1236, {0x6cee47927a9b7820, 0xcab46fe6ea2cbbc4, 0x1e447f280180d3c7}},
	    {1264, 1680, {0x8540901c026ca550, 0x0306460a3dcd376c, 0x6619011f33750adf}},
	    {1680, 1264, {0xaf8779de16d17290, 0x4f2c88f273e33d90, 0x1dc043fef0e2883f}},
	    // clang-format on
	};
	for (auto &c : screens) {
		fb_var_screeninfo v = screen(c.xres, c.yres, 4);
		fb_geometry(&v);
		set_centre();
		hand_digests_t d = hand_digests(cx, cy);
		EXPECT_EQ(d.second, c.want.second) << c.xres << "x" << c.yres;
		EXPECT_EQ(d.minute, c.want.minute) << c.xres << "x" << c.yres;
		EXPECT_EQ(d.hour, c.want.hour) << c.xres << "x" << c.yres;
	}
}
