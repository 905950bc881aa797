/*
 * Checks how a screen record becomes the global fb_state, which records are refused and with what
 * message, and that drawing keeps to the visible width. The tests call fb_geometry before fb_check
 * or put_pixel, as each case needs its own layout in fb_state first. Most work on made-up records
 * or on memory, and only the last one tries the real device path.
 */
#include "fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(FbGeometry, FromTheScreenInformation)
{
	// line_bytes is the virtual width times the depth over 8, so 608 pixels at 4 bits take 304
	// bytes. In every row packed_mask is depth / 8 - 1 as a byte, and byte_mask is its complement:
	// 4 bits give 0 - 1, or 0xFF, and 16 bits give 0x01.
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
	// The sizes sit on both sides of the limits: 353 passes and 352 fails. At 4 bits, 353 virtual
	// pixels need 176.5 bytes but get 176, so the last pixel has no room, while 354 give 177 bytes
	// and pass.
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
			// A refusal is a single line without its own line end.
			EXPECT_EQ(std::string(err).find('\n'),
				  std::string::npos);
		}
	}
}

// The refusals word for word, with the widest numbers a screen record can
// hold, and cut short like snprintf's in a buffer too small for them: the
// beginning kept, always ended, nothing written past the buffer.
TEST(FbGeometry, RefusalsWordForWordAndCutToTheBuffer)
{
	// In the wrapping case 4294967295 * 4 becomes 4294967292 in 32 bits, and an eighth of that is
	// the 536870911 in the message.
	struct {
		fb_var_screeninfo v;
		const char *says;
	} cases[] = {
	    {screen(600, 800, 0xFF),
	     "/dev/fb0: unsupported depth of 255 bits per pixel (needs 4 or "
	     "8)"},
	    {screen(4294967295u, 352, 8),
	     "/dev/fb0: unusable geometry 4294967295x352, virtual width "
	     "4294967295 (needs at least 353x353 and a virtual width no "
	     "smaller than the visible one)"},
	    {screen(0, 0, 4),
	     "/dev/fb0: unusable geometry 0x0, virtual width 0 (needs at "
	     "least 353x353 and a virtual width no smaller than the visible "
	     "one)"},
	    // The line's width in bytes wraps at 32 bits.
	    {screen(4294967295u, 800, 4),
	     "/dev/fb0: lines of 536870911 bytes, from the virtual width "
	     "4294967295, cannot hold 4294967295 pixels of 4 bits"},
	    {screen(600, 800, 4, 0),
	     ""}, // accepted: the buffer is left as it was
	};
	for (auto &c : cases) {
		std::string says = c.says;
		// The sizes run from an exact fit with the terminator, through one byte too few, down to
		// room for the terminator alone and no room at all.
		for (size_t size : {says.size() + 1, says.size(), (size_t)10,
				    (size_t)2, (size_t)1, (size_t)0}) {
			char err[300];
			// The filler shows which bytes were written. It also leaves no terminator in an
			// untouched buffer, hence the bounded strnlen below.
			memset(err, '#', sizeof err);
			fb_geometry(&c.v);
			int r = fb_check(&c.v, err, (int)size);
			std::string kept(err, strnlen(err, sizeof err));
			// On acceptance, or with a size of 0, not even the first byte may change.
			if (says.empty() || size == 0) {
				EXPECT_EQ(r, says.empty() ? 0 : -1) << says;
				EXPECT_EQ(err[0], '#')
				    << says << " in " << size;
				continue;
			}
			EXPECT_EQ(r, -1) << says;
			// One byte goes to the terminator, so a size of 10 keeps 9 characters.
			EXPECT_EQ(kept, says.substr(0, size - 1))
			    << "in " << size << " bytes";
			EXPECT_EQ(err[size], '#') << says << " in " << size;
		}
	}
}

// Lines lie xres_virtual pixels apart; the padding beyond xres is never
// reached by drawing the visible width.
TEST(FbGeometry, PaddingIsNeverDrawn)
{
	for (uint32_t bpp : {4u, 8u}) {
		// With 640 virtual pixels a line has 320 bytes at 4 bits, 300 of them visible, or 640 and
		// 600 at 8 bits. The fill 0x5A is neither black nor white at either depth, so a stray
		// write shows.
		FakeFb fb(600, 4, bpp, 0x5A, 640);
		for (int y = 0; y < 4; y++)
			for (int x = 0; x < 600; x++)
				put_pixel(x, y, LEVEL_BLACK);
		for (int y = 0; y < 4; y++)
			for (int i = 0; i < fb_state.line_bytes; i++) {
				uint8_t b = fb.mem[y * fb_state.line_bytes + i];
				bool visible = i < (int)(600 * bpp / 8);
				// Black is all ones at 4 bits and zero at 8.
				EXPECT_EQ(b, visible ? (bpp == 4 ? 0xFF : 0x00)
						     : 0x5A)
				    << bpp << " line " << y << " byte " << i;
			}
	}
}

TEST(FbOpen, MissingDeviceIsReportedAndNothingMapped)
{
	// The expected message holds only where the device node does not exist.
	if (access("/dev/fb0", F_OK) == 0)
		GTEST_SKIP() << "this machine has a framebuffer";
	char err[256] = "";
	EXPECT_EQ(fb_open(err, sizeof err), -1);
	EXPECT_EQ(fb_state.map, nullptr);
	EXPECT_STREQ(err, "cannot open /dev/fb0: No such file or directory");
}
