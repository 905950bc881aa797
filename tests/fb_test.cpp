#include "fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(FbGeometry, FromTheScreenInformation)
{
	struct {
		uint32_t xres, xres_virtual, bpp;
		int32_t line_bytes;
		uint8_t packed_mask, byte_mask, depth;
	} cases[] = {
	    {600, 600, 4, 300, 0xFF, 0x00, 4},
	    {600, 600, 8, 600, 0x00, 0xFF, 8},
	    {600, 608, 4, 304, 0xFF, 0x00, 4},
	    {600, 640, 8, 640, 0x00, 0xFF, 8},
	    {600, 600, 16, 1200, 0x01, 0xFE, 16},
	    {600, 600, 32, 2400, 0x03, 0xFC, 32},
	    {600, 600, 0x108, 600, 0x00, 0xFF, 8}, // only the low byte counts
	};
	for (auto c : cases) {
		fb_var_screeninfo v =
		    screen(c.xres, 800, c.bpp, c.xres_virtual);
		fb_geometry(&v);
		EXPECT_EQ(fb_state.line_bytes, c.line_bytes) << c.bpp;
		EXPECT_EQ(fb_state.packed_mask, c.packed_mask) << c.bpp;
		EXPECT_EQ(fb_state.byte_mask, c.byte_mask) << c.bpp;
		EXPECT_EQ(fb_state.bpp, c.depth) << c.bpp;
		EXPECT_EQ(fb_state.xres, c.xres);
		EXPECT_EQ(fb_state.yres, 800u);
	}
}

TEST(FbGeometry, RefusesWhatCannotBeDrawn)
{
	struct {
		fb_var_screeninfo v;
		const char *says; // empty: accepted
	} cases[] = {
	    {screen(600, 800, 4), ""},
	    {screen(600, 800, 8), ""},
	    {screen(353, 353, 8), ""},
	    {screen(353, 353, 4, 354), ""},
	    {screen(600, 800, 16), "depth of 16 bits"},
	    {screen(600, 800, 32), "depth of 32 bits"},
	    {screen(600, 800, 1), "depth of 1 bits"},
	    {screen(352, 800, 8), "geometry 352x800"},
	    {screen(600, 352, 4), "geometry 600x352"},
	    {screen(600, 800, 8, 599), "virtual width 599"},
	    {screen(353, 800, 4), // the last half byte is left out
	     "/dev/fb0: lines of 176 bytes, from the virtual width 353, "
	     "cannot hold 353 pixels of 4 bits"},
	};
	for (auto &c : cases) {
		char err[256] = "";
		fb_geometry(&c.v);
		int r = fb_check(&c.v, err, sizeof err);
		std::string says = c.says;
		if (says.empty()) {
			EXPECT_EQ(r, 0) << err;
		} else {
			EXPECT_EQ(r, -1) << says;
			EXPECT_NE(std::string(err).find(says),
				  std::string::npos)
			    << err;
			EXPECT_EQ(std::string(err).find('\n'),
				  std::string::npos);
		}
	}
}

// Lines lie xres_virtual pixels apart; the padding beyond xres is never
// reached by drawing the visible width.
TEST(FbGeometry, PaddingIsNeverDrawn)
{
	for (uint32_t bpp : {4u, 8u}) {
		FakeFb fb(600, 4, bpp, 0x5A, 640);
		for (int y = 0; y < 4; y++)
			for (int x = 0; x < 600; x++)
				put_pixel(x, y, LEVEL_BLACK);
		for (int y = 0; y < 4; y++)
			for (int i = 0; i < fb_state.line_bytes; i++) {
				uint8_t b = fb.mem[y * fb_state.line_bytes + i];
				bool visible = i < (int)(600 * bpp / 8);
				EXPECT_EQ(b, visible ? (bpp == 4 ? 0xFF : 0x00)
						     : 0x5A)
				    << bpp << " line " << y << " byte " << i;
			}
	}
}

TEST(FbOpen, MissingDeviceIsReportedAndNothingMapped)
{
	if (access("/dev/fb0", F_OK) == 0)
		GTEST_SKIP() << "this machine has a framebuffer";
	char err[256] = "";
	EXPECT_EQ(fb_open(err, sizeof err), -1);
	EXPECT_EQ(fb_state.map, nullptr);
	EXPECT_STREQ(err, "cannot open /dev/fb0: No such file or directory");
}
