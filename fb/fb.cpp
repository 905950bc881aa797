// The framebuffer device: open, read its geometry, map its visible lines.
#include "fb/fb.h"

#include <errno.h>
#include <fcntl.h>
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

// The messages are put together here rather than by snprintf: printf's
// formatting brings in its floating-point conversions, on 64-bit ARM with
// 128-bit long doubles, a third of the program. Like snprintf, a message
// keeps what fits in its buffer and is always ended.
static char *msg_at;   // where the next character goes; null: no room at all
static char *msg_last; // the buffer's last byte, kept for the ending

static void msg_begin(char *err, int err_size)
{
	msg_at = err_size > 0 ? err : nullptr;
	msg_last = err_size > 0 ? err + err_size - 1 : nullptr;
	if (msg_at)
		*msg_at = '\0';
}

static void msg_text(const char *s)
{
	if (!msg_at)
		return;
	while (*s != '\0' && msg_at < msg_last)
		*msg_at++ = *s++;
	*msg_at = '\0';
}

static void msg_number(uint64_t v)
{
	char digits[21];
	int n = (int)sizeof digits - 1;
	digits[n] = '\0';
	do {
		digits[--n] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	msg_text(digits + n);
}

static void msg_signed(int64_t v)
{
	if (v < 0) {
		msg_text("-");
		msg_number(0 - (uint64_t)v);
	} else {
		msg_number((uint64_t)v);
	}
}

int fb_check(const fb_var_screeninfo *vinfo, char *err, int err_size)
{
	if (fb_state.bpp != 4 && fb_state.bpp != 8) {
		msg_begin(err, err_size);
		msg_text(FB_PATH);
		msg_text(": unsupported depth of ");
		msg_number(fb_state.bpp);
		msg_text(" bits per pixel (needs 4 or 8)");
		return -1;
	}
	if (fb_state.xres < FB_MIN_SIDE || fb_state.yres < FB_MIN_SIDE ||
	    vinfo->xres_virtual < vinfo->xres) {
		msg_begin(err, err_size);
		msg_text(FB_PATH);
		msg_text(": unusable geometry ");
		msg_number(vinfo->xres);
		msg_text("x");
		msg_number(vinfo->yres);
		msg_text(", virtual width ");
		msg_number(vinfo->xres_virtual);
		msg_text(" (needs at least ");
		msg_signed(FB_MIN_SIDE);
		msg_text("x");
		msg_signed(FB_MIN_SIDE);
		msg_text(" and a virtual width no smaller than the visible "
			 "one)");
		return -1;
	}
	// The line is rounded down to whole bytes: at 4 bits an odd virtual
	// width as wide as the visible one leaves out the last half byte.
	uint64_t visible_bytes =
	    ((uint64_t)fb_state.xres * fb_state.bpp + 7) / 8;
	if ((uint64_t)fb_state.line_bytes < visible_bytes) {
		msg_begin(err, err_size);
		msg_text(FB_PATH);
		msg_text(": lines of ");
		msg_signed(fb_state.line_bytes);
		msg_text(" bytes, from the virtual width ");
		msg_number(vinfo->xres_virtual);
		msg_text(", cannot hold ");
		msg_number(fb_state.xres);
		msg_text(" pixels of ");
		msg_number(fb_state.bpp);
		msg_text(" bits");
		return -1;
	}
	return 0;
}

// "WHAT /dev/fb0: the error of errno".
static void msg_failed(char *err, int err_size, const char *what)
{
	const char *why = strerror(errno);
	msg_begin(err, err_size);
	msg_text(what);
	msg_text(FB_PATH);
	msg_text(": ");
	msg_text(why);
}

int fb_open(char *err, int err_size)
{
	fb_state.map = nullptr;
	fb_state.fd = open(FB_PATH, O_RDWR);
	if (fb_state.fd < 0) {
		msg_failed(err, err_size, "cannot open ");
		return -1;
	}
	fb_var_screeninfo vinfo;
	memset(&vinfo, 0, sizeof vinfo);
	if (ioctl(fb_state.fd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
		msg_failed(err, err_size,
			   "cannot read the screen information of ");
		return -1;
	}
	fb_geometry(&vinfo);
	if (fb_check(&vinfo, err, err_size) < 0)
		return -1;
	size_t map_bytes = (size_t)fb_state.yres * (size_t)fb_state.line_bytes;
	void *map = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED,
			 fb_state.fd, 0);
	if (map == MAP_FAILED) {
		const char *why = strerror(errno);
		msg_begin(err, err_size);
		msg_text("cannot map ");
		msg_number(map_bytes);
		msg_text(" bytes of ");
		msg_text(FB_PATH);
		msg_text(": ");
		msg_text(why);
		return -1;
	}
	fb_state.map = (uint8_t *)map;
	return 0;
}
