// Framebuffer drawing: the device, the dithered pixel writer, lines and
// circles.
#pragma once

#include <linux/fb.h>
#include <stdint.h>

enum { LEVEL_BLACK = 0, LEVEL_WHITE = 64 };

// The screen is refused when either side is shorter than this: the dial
// erase and the hands reach 176 pixels from the centre.
enum { FB_MIN_SIDE = 353 };

struct fb_state_t {
	uint8_t *map;
	int32_t fd;
	int32_t line_bytes;
	uint32_t xres;
	uint32_t yres;
	uint8_t packed_mask;
	uint8_t byte_mask;
	uint8_t bpp;
};

extern fb_state_t fb_state;

// Hand pixels outside this disc would never be erased again, so draw_line
// drops them while it is set (on == false: no clipping). A pixel is kept when
// its squared distance from (cx, cy) is at most r2.
struct line_clip_t {
	bool on;
	int32_t cx, cy;
	uint64_t r2;
};

extern line_clip_t line_clip;

// Opens and maps "/dev/fb0". On failure writes one line to err and returns -1;
// nothing is mapped then.
int fb_open(char *err, int err_size);
// Fills fb_state's geometry and masks from a screen-information record.
void fb_geometry(const fb_var_screeninfo *vinfo);
// Returns 0 when the geometry in fb_state (filled from vinfo) can be drawn
// on, else -1 with a message.
int fb_check(const fb_var_screeninfo *vinfo, char *err, int err_size);

// The pixel writer, put_pixel, is defined in fb/pixel.h.

// Writes LEVEL_WHITE at every pixel from x_from to x_to of row y, leaving
// the bytes that put_pixel would, one call for each: the bytes wholly inside
// the run at once, a half byte at either end through put_pixel. Every cell
// of the dither is paper at that level, so a whole byte has one value. The
// caller keeps the run on the screen, as for put_pixel.
void paper_run(int32_t y, int32_t x_from, int32_t x_to);

void draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t level,
	       int32_t half_width);
void draw_circle(int32_t cx, int32_t cy, int32_t r, int32_t level);
