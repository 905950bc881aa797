#include "fixture.h"

#include <gtest/gtest.h>

// Over one 8 x 8 block, every level inks exactly the cells whose threshold
// is above it, at both depths, and a 4-bit write keeps the other nibble.
class PixelLevels : public ::testing::TestWithParam<int>
{
};

TEST_P(PixelLevels, InkExactlyBelowThreshold)
{
	const int bpp = GetParam();
	for (int level = 0; level <= 64; level++) {
		FakeFb fb(16, 16, bpp, 0x5A);
		int inked = 0;
		for (int y = 8; y < 16; y++)
			for (int x = 8; x < 16; x++) {
				std::vector<uint8_t> before = fb.mem;
				put_pixel(x, y, level);
				int t = dither_thresholds[y & 7][x & 7];
				ASSERT_EQ(fb.ink(x, y), level < t)
				    << "level " << level << " at " << x << ","
				    << y;
				uint8_t other = (x & 1) ? 0xF0 : 0x0F;
				if (bpp == 8)
					ASSERT_EQ(fb.byte(x, y),
						  level < t ? 0x00 : 0xFF);
				else
					ASSERT_EQ(fb.byte(x, y) & other,
						  before[fb.index(x, y)] &
						      other);
				size_t changed = 0;
				for (size_t i = 0; i < fb.mem.size(); i++)
					changed += fb.mem[i] != before[i];
				ASSERT_LE(changed, 1u);
				inked += level < t;
			}
		EXPECT_EQ(inked, 64 - level) << "level " << level;
	}
}

INSTANTIATE_TEST_SUITE_P(Depths, PixelLevels, ::testing::Values(4, 8));

TEST(PixelWriter, WhiteLeavesNoDotAtEitherDepth)
{
	for (int bpp : {4, 8}) {
		FakeFb fb(16, 16, bpp, 0x00);
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
				put_pixel(x, y, LEVEL_WHITE);
		for (uint8_t b : fb.mem)
			ASSERT_EQ(b, bpp == 4 ? 0x00 : 0xFF) << bpp;
	}
}

TEST(PixelWriter, NibblesOfOneByteAreIndependent)
{
	FakeFb fb(16, 8, 4, 0x5A);
	put_pixel(10, 0, LEVEL_BLACK);
	EXPECT_EQ(fb.mem[5], 0xFA);
	put_pixel(11, 0, LEVEL_WHITE);
	EXPECT_EQ(fb.mem[5], 0xF0);
	put_pixel(10, 0, LEVEL_WHITE);
	EXPECT_EQ(fb.mem[5], 0x00);
	put_pixel(11, 0, LEVEL_BLACK);
	EXPECT_EQ(fb.mem[5], 0x0F);
}

// Levels outside 0..64 follow bit 7 of the difference from the threshold:
// ink (a 4-bit nibble of 0xF) where level - T has it, paper (an 8-bit byte of
// 0xFF) where T - level has it. At 8 bits ink alone writes 0x00, and paper
// wins where both hold.
TEST(PixelWriter, LevelsOutsideRangeFollowTheFormula)
{
	struct {
		int level;
		int ink_lo, ink_hi;	// ink for thresholds in this range
		int paper_lo, paper_hi; // paper for thresholds in this range
	} cases[] = {
	    {200, 1, 64, 0, -1},  // 136..199: ink always; -199..-136: never
	    {65, 0, -1, 1, 64},	  // 1..64: never ink; -64..-1: paper always
	    {130, 1, 2, 2, 64},	  // 129 and 128 ink; -128..-66 paper
	    {192, 1, 64, 64, 64}, // -128 at threshold 64 only is paper
	    {-1, 1, 64, 0, -1},	  // negative differences are ink
	};
	for (auto c : cases)
		for (int bpp : {4, 8}) {
			FakeFb fb(8, 8, bpp, 0x5A);
			for (int y = 0; y < 8; y++)
				for (int x = 0; x < 8; x++) {
					put_pixel(x, y, c.level);
					int t = dither_thresholds[y][x];
					bool ink =
					    t >= c.ink_lo && t <= c.ink_hi;
					bool paper =
					    t >= c.paper_lo && t <= c.paper_hi;
					if (bpp == 4)
						EXPECT_EQ(fb.ink(x, y), ink)
						    << "level " << c.level
						    << " t " << t;
					else
						EXPECT_EQ(fb.byte(x, y),
							  paper ? 0xFF : 0x00)
						    << "level " << c.level
						    << " t " << t;
				}
		}
}

TEST(PixelWriter, ThresholdTableIsTheOrderEightBayerMatrix)
{
	// M(2n) = [[4M, 4M+2], [4M+3, 4M+1]], starting from [0].
	int m[8][8] = {{0}};
	for (int n = 1; n < 8; n *= 2)
		for (int y = n - 1; y >= 0; y--)
			for (int x = n - 1; x >= 0; x--) {
				int v = 4 * m[y][x];
				m[y][x] = v;
				m[y][x + n] = v + 2;
				m[y + n][x] = v + 3;
				m[y + n][x + n] = v + 1;
			}
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++)
			EXPECT_EQ(dither_thresholds[y][x], m[y][x] + 1)
			    << y << "," << x;
	EXPECT_EQ(dither_thresholds[7][0], 64);
}
