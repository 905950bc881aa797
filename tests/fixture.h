// A framebuffer in memory with the device's layout, for drawing tests.
#pragma once

#include "fb/pixel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/fb.h>
#include <string>
#include <vector>

// Sets an environment variable for as long as it lives, then puts back the
// old value or its absence.
class ScopedEnv
{
	std::string name, old;
	bool had;

      public:
	ScopedEnv(const char *name, const std::string &value) : name(name)
	{
		const char *o = getenv(name);
		had = o != nullptr;
		if (had)
			old = o;
		setenv(name, value.c_str(), 1);
	}
	~ScopedEnv()
	{
		if (had)
			setenv(name.c_str(), old.c_str(), 1);
		else
			unsetenv(name.c_str());
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;
};

// A screen-information record as the driver would report it.
inline fb_var_screeninfo screen(uint32_t xres, uint32_t yres, uint32_t bpp,
				uint32_t xres_virtual = 0)
{
	fb_var_screeninfo v;
	memset(&v, 0, sizeof v);
	v.xres = xres;
	v.yres = yres;
	v.xres_virtual = xres_virtual ? xres_virtual : xres;
	v.bits_per_pixel = bpp;
	return v;
}

struct FakeFb {
	std::vector<uint8_t> mem;

	FakeFb(uint32_t xres, uint32_t yres, uint32_t bpp, uint8_t fill = 0,
	       uint32_t xres_virtual = 0)
	{
		fb_var_screeninfo v = screen(xres, yres, bpp, xres_virtual);
		fb_geometry(&v);
		mem.assign((size_t)fb_state.line_bytes * yres, fill);
		fb_state.map = mem.data();
		line_clip.on = false;
	}
	~FakeFb()
	{
		fb_state.map = nullptr;
	}

	size_t index(int32_t x, int32_t y) const
	{
		return (size_t)fb_state.bpp * x / 8 +
		       (size_t)fb_state.line_bytes * y;
	}
	uint8_t byte(int32_t x, int32_t y) const
	{
		return mem[index(x, y)];
	}
	// True when the pixel is black, at either depth.
	bool ink(int32_t x, int32_t y) const
	{
		uint8_t b = byte(x, y);
		if (fb_state.bpp == 4)
			return ((x & 1) ? (b & 0x0F) : (b >> 4)) == 0xF;
		return b == 0x00;
	}
};
