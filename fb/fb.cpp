// The framebuffer device: open, read its geometry, map its visible lines.
#include "fb/fb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

fb_state_t fb_state;

static const char FB_PATH[] = "/dev/fb0";

void fb_geometry(const fb_var_screeninfo *vinfo)
{
	fb_state.xres = vinfo->xres;
	fb_state.yres = vinfo->yres;
	fb_state.bpp = (uint8_t)(vinfo->bits_per_pixel & 0xFF);
	fb_state.line_bytes =
	    (int32_t)((vinfo->xres_virtual * (uint32_t)fb_state.bpp) >> 3);
	fb_state.packed_mask = (uint8_t)(fb_state.bpp / 8 - 1);
	fb_state.byte_mask = (uint8_t)~fb_state.packed_mask;
}

int fb_check(const fb_var_screeninfo *vinfo, char *err, int err_size)
{
	if (fb_state.bpp != 4 && fb_state.bpp != 8) {
		snprintf(err, err_size,
			 "%s: unsupported depth of %u bits per pixel (needs 4 "
			 "or 8)",
			 FB_PATH, fb_state.bpp);
		return -1;
	}
	if (fb_state.xres < FB_MIN_SIDE || fb_state.yres < FB_MIN_SIDE ||
	    vinfo->xres_virtual < vinfo->xres) {
		snprintf(err, err_size,
			 "%s: unusable geometry %ux%u, virtual width %u (needs "
			 "at least %dx%d and a virtual width no smaller than "
			 "the visible one)",
			 FB_PATH, vinfo->xres, vinfo->yres, vinfo->xres_virtual,
			 FB_MIN_SIDE, FB_MIN_SIDE);
		return -1;
	}
	// The line is rounded down to whole bytes: at 4 bits an odd virtual
	// width as wide as the visible one leaves out the last half byte.
	uint64_t visible_bytes =
	    ((uint64_t)fb_state.xres * fb_state.bpp + 7) / 8;
	if ((uint64_t)fb_state.line_bytes < visible_bytes) {
		snprintf(err, err_size,
			 "%s: lines of %d bytes, from the virtual width %u, "
			 "cannot hold %u pixels of %u bits",
			 FB_PATH, fb_state.line_bytes, vinfo->xres_virtual,
			 fb_state.xres, fb_state.bpp);
		return -1;
	}
	return 0;
}

int fb_open(char *err, int err_size)
{
	fb_state.map = nullptr;
	fb_state.fd = open(FB_PATH, O_RDWR);
	if (fb_state.fd < 0) {
		snprintf(err, err_size, "cannot open %s: %s", FB_PATH,
			 strerror(errno));
		return -1;
	}
	fb_var_screeninfo vinfo;
	memset(&vinfo, 0, sizeof vinfo);
	if (ioctl(fb_state.fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
		snprintf(err, err_size,
			 "cannot read the screen information of %s: %s",
			 FB_PATH, strerror(errno));
		return -1;
	}
	fb_geometry(&vinfo);
	if (fb_check(&vinfo, err, err_size) < 0)
		return -1;
	size_t map_bytes = (size_t)fb_state.yres * (size_t)fb_state.line_bytes;
	void *map = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED,
			 fb_state.fd, 0);
	if (map == MAP_FAILED) {
		snprintf(err, err_size, "cannot map %zu bytes of %s: %s",
			 map_bytes, FB_PATH, strerror(errno));
		return -1;
	}
	fb_state.map = (uint8_t *)map;
	return 0;
}
