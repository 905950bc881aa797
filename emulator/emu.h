// The emulated e-ink device, shared by the preloaded shim and the stand-in
// eips: its settings from the environment, the device paths, and the capture
// of a refreshed screen.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "record.h"

namespace emu
{

// What emu-env exports; see its --help.
struct config {
	// EINK_EMU_ROOT names a device root and EINK_EMU_OUT an out directory
	// that emu-env made (each holds its mark). Otherwise every device path
	// is refused, so that nothing reaches the host's own.
	bool active = false;
	std::string refused;   // why not active, for one line on stderr
	std::string root;      // the emulated device root
	std::string root_real; // the same without links, as locate() sees it
	std::string out;       // where refreshes are captured
	uint32_t xres = 0, yres = 0, xres_virtual = 0, bpp = 0;
	bool raw = false;     // also keep each frame's framebuffer bytes
	bool no_face = false; // the face is left out on purpose (--no-face)
	long max_frames = 0;  // captures beyond this are dropped; 0: no limit
	long keep = 0;	      // frame files kept, the newest; 0: all
	std::string fail;     // comma-separated injected faults
	std::string error;    // set when a variable is malformed

	bool fails(const char *what) const;
	uint32_t line_bytes() const
	{
		return (uint32_t)(((uint64_t)xres_virtual * bpp) >> 3);
	}
	uint64_t fb_bytes() const
	{
		return (uint64_t)yres * line_bytes();
	}
};

// Read once; later changes to the environment are not seen.
const config &settings();

// True for /dev/fb0, /proc/eink_fb/update_display, /mnt/us and what lies
// under it, spelled as locate() leaves a path: absolute and normal.
bool is_device_path(const std::string &path);

// Where an open of a path by name goes.
struct place {
	enum where_t { HOST, DEVICE, REFUSED } where = HOST;
	std::string name; // the device's path it stands for (DEVICE, REFUSED)
	std::string file; // the file of the emulated root (DEVICE)
	int error = 0;	  // errno of a refusal
};

// Judges an absolute path as the kernel would resolve it: "//", "." and
// ".." taken out, links followed (the last one only with follow_last),
// but for the machine's own at the folders of the device paths (/dev,
// /proc, /proc/eink_fb, /mnt), which are the device's plain folders.
// A path that comes to a device path, or into the emulated root, is the
// device's: its links are resolved inside the root, as under chroot, so
// that none leads out of it. Without an active device such a path is
// refused with EACCES; HOST paths are left to the caller to open as given.
place locate(const config &c, const std::string &path, bool follow_last);

// The file in the emulated root that stands for a device path (relative to
// the working folder), or "" when the path is not one of the device's or
// there is no valid device root.
std::string device_file(const config &c, const char *path);

// The shown time a capture reports, kept in the out directory because the
// clock sets it and a separate eips process may capture.
void store_shown(const config &c, time_t shown);
bool load_shown(const config &c, time_t *shown);

std::string format_local(time_t t);
// Milliseconds of the wall clock the program sees (faked time included).
int64_t wall_ms();

// Appends text to the file at path, creating it; false when that fails,
// and then nothing of it stays in the file.
bool append(const std::string &path, const std::string &text);

// Appends text to OUT/NAME, a log. With a limit on the frames kept, the
// logs are bounded too: a log that the text would take past a size that
// holds many times the kept frames' entries (keep x 4 KiB) first moves to
// NAME.1, replacing the one before. Checked at every write, so the bound
// holds whether frames are still captured or not (past --max-frames, or
// while refreshes fail).
bool append_log(const config &c, const char *name, const std::string &text);

// One line appended to OUT/events.log, the record of the platform
// conversation.
void log_event(const config &c, const std::string &json_object);

// Saves the visible screen as the next frame. `by` names the refresh path
// ("update" or "eips"). Returns false with a message on failure. Either way
// OUT/.capture-failures tells how many captures in a row have failed, with
// the last one's errno and message, so that a watcher can say why.
bool capture(const config &c, const char *by, std::string *err);

} // namespace emu
