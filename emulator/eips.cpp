// eips, the device's screen utility, as far as the clock uses it, for the
// emulated device: "-c" clears, "-g FILE" draws a PNG at the top-left and
// "''" refreshes the panel, which captures the screen.
#include "emu.h"
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char USAGE[] =
    "usage: eips -c | eips -g FILE | eips ''\n"
    "The emulated device's screen utility (run under emulator/emu-env):\n"
    "  -c       clear the screen to white\n"
    "  -g FILE  draw the PNG FILE at the top-left, clipped to the screen, in "
    "the\n"
    "           panel's gray levels (16 at 4 bits per pixel, 256 at 8); "
    "device\n"
    "           paths (/mnt/us/...) are read from the emulated root; "
    "with\n"
    "           EINK_EMU_NO_FACE=1 an absent /mnt/us/clockFrame2.png draws "
    "nothing,\n"
    "           quietly\n"
    "  ''       (one empty argument) refresh the panel: the screen is "
    "captured\n"
    "Every call is logged with its exact arguments to EINK_EMU_OUT/"
    "events.log.\n"
    "EINK_EMU_FAIL=eips-fail makes every call fail with status 1 after "
    "logging;\n"
    "the faults file (EINK_EMU_FAULTS) can make calls hang (eips-hang), "
    "answer as\n"
    "a missing command (eips-missing, status 127) or refresh slowly\n"
    "(refresh-delay=MS): see emu-env --help.\n";

namespace
{

const char *const ME = "eips";

// Borrows both pointers: the settings must outlive it, and mem is the shared mapping made by
// map_screen, which lasts until the process exits.
struct screen_t {
	const emu::config *c;
	uint8_t *mem;
};

// 255 is white; a 4-bit pixel keeps the nearest of its 16 levels.
void set_pixel(const screen_t &s, uint32_t x, uint32_t y, uint8_t gray)
{
	uint8_t *line = s.mem + (size_t)s.c->line_bytes() * y;
	if (s.c->bpp == 8) {
		line[x] = gray;
		return;
	}
	// The 4-bit screen stores darkness, 0 for white and 15 for black, so the gray is inverted.
	// Adding 17 before dividing by 34 rounds (255 - gray) / 17 to the nearest whole number: gray
	// 128 gives (254 + 17) / 34 = 7.
	uint8_t dark = (uint8_t)((2 * (255 - gray) + 17) / 34);
	uint8_t &b = line[x >> 1];
	// Two pixels share a byte, the even x in the high half and the odd x in the low half; the mask
	// keeps the neighbour's half.
	b = (x & 1) ? (uint8_t)((b & 0xF0) | dark)
		    : (uint8_t)((b & 0x0F) | (dark << 4));
}

bool map_screen(const emu::config &c, screen_t *s, std::string *err)
{
	// Must come first, because set_pixel treats each depth other than 8 as 4 bits.
	if (c.bpp != 4 && c.bpp != 8) {
		*err = "the emulated screen has " + std::to_string(c.bpp) +
		       " bits per pixel; only 4 and 8 can be drawn";
		return false;
	}
	std::string path = c.root + "/dev/fb0";
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) < 0) {
		*err = "cannot open " + path + ": " + strerror(errno);
		return false;
	}
	// Touching mapped pages that lie wholly past the end of a file kills the process with SIGBUS,
	// so a short file is turned down here.
	if ((uint64_t)st.st_size < c.fb_bytes()) {
		*err = path + " holds " + std::to_string(st.st_size) +
		       " bytes, fewer than the screen's " +
		       std::to_string(c.fb_bytes());
		close(fd);
		return false;
	}
	// Shared, so that the pixels reach the file itself, which emu::capture later reads in another
	// process. The mapping stays valid after the descriptor is closed.
	void *m = mmap(nullptr, c.fb_bytes(), PROT_READ | PROT_WRITE,
		       MAP_SHARED, fd, 0);
	close(fd);
	if (m == MAP_FAILED) {
		*err = "cannot map " + path + ": " + strerror(errno);
		return false;
	}
	s->c = &c;
	s->mem = (uint8_t *)m;
	return true;
}

void clear(const screen_t &s)
{
	// Only visible pixels change; padding at the end of a line keeps its bytes.
	for (uint32_t y = 0; y < s.c->yres; y++)
		for (uint32_t x = 0; x < s.c->xres; x++)
			set_pixel(s, x, y, 255);
}

bool draw_png(const screen_t &s, const char *arg, std::string *err)
{
	// An empty result means the path is not one of the device's, and the argument is then opened
	// as given. Messages name the argument, not the mapped path.
	std::string mapped = emu::device_file(*s.c, arg);
	std::string path = mapped.empty() ? arg : mapped;
	FILE *f = fopen(path.c_str(), "rbe");
	if (!f) {
		// A face left out on purpose is no failure: nothing to draw.
		if (errno == ENOENT && s.c->no_face &&
		    strcmp(arg, "/mnt/us/clockFrame2.png") == 0)
			return true;
		*err =
		    std::string("cannot open ") + arg + ": " + strerror(errno);
		return false;
	}
	png_image image;
	memset(&image, 0, sizeof image);
	image.version = PNG_IMAGE_VERSION;
	bool ok = png_image_begin_read_from_stdio(&image, f);
	std::vector<uint8_t> gray;
	if (ok) {
		// Has to be set before PNG_IMAGE_SIZE, which computes the buffer size from the format;
		// libpng then converts colour images to one gray byte per pixel.
		image.format = PNG_FORMAT_GRAY;
		gray.resize(PNG_IMAGE_SIZE(image));
		// Transparent parts fall on white paper.
		png_color white = {255, 255, 255};
		ok = png_image_finish_read(&image, &white, gray.data(), 0,
					   nullptr);
	}
	fclose(f);
	if (!ok) {
		*err = std::string("cannot read ") + arg + ": " + image.message;
		png_image_free(&image);
		return false;
	}
	// Clips without scaling: an 800 x 600 image on a 600 x 800 screen draws 600 x 600. Rows in
	// gray are still image.width apart, so the index below must not use w.
	uint32_t w = image.width < s.c->xres ? image.width : s.c->xres;
	uint32_t h = image.height < s.c->yres ? image.height : s.c->yres;
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			set_pixel(s, x, y, gray[(size_t)image.width * y + x]);
	return true;
}

// A call that a fault answers instead of the utility.
void log_fault(const emu::config &c, const char *fault,
	       const std::string &argv_json)
{
	// argv_json is already a JSON array and goes in unquoted; fault is not escaped, so pass plain
	// names only.
	emu::log_event(c, std::string("{\"event\":\"fault\",\"fault\":\"") +
			      fault + "\",\"argv\":" + argv_json + "}");
}

int fail(const std::string &msg, int status = 1)
{
	fprintf(stderr, "%s: %s\n", ME, msg.c_str());
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(USAGE, stdout);
		return 0;
	}
	const emu::config &c = emu::settings();
	// An inactive configuration has no usable out directory to log to, and one with an error has
	// no screen sizes set, so both end the call before any logging.
	if (!c.active)
		return fail(c.refused + ": run me under emulator/emu-env");
	if (!c.error.empty())
		return fail(c.error);
	std::string argv_json = "[";
	for (int i = 0; i < argc; i++)
		argv_json += (i ? "," : "") + emu::json_string(argv[i]);
	argv_json += "]";
	// A problem with the faults is only reported; the call still goes on.
	emu::live_faults f = emu::read_live_faults();
	if (!f.error.empty())
		fprintf(stderr, "%s: %s\n", ME, f.error.c_str());
	// Answers before the ordinary event is logged, so the log shows only the fault. Status 127 is
	// what a shell gives for a command it cannot find.
	if (f.eips_missing) {
		log_fault(c, "eips-missing", argv_json);
		return fail("not found (the eips-missing fault is on)", 127);
	}
	if (f.eips_hang) {
		log_fault(c, "eips-hang", argv_json);
		fprintf(stderr, "%s: hanging while the eips-hang fault is on\n",
			ME);
		// Once this returns, the call carries on as usual and logs its ordinary event too.
		emu::wait_while_hung();
	}
	// Logged ahead of the argument check, so unsupported calls are recorded as well.
	emu::log_event(c, "{\"event\":\"eips\",\"argv\":" + argv_json + "}");
	if (c.fails("eips-fail"))
		return 1;

	std::string err;
	// A refresh needs no mapping, as capture reads the framebuffer file itself. The delay comes
	// first, so the frame shows the screen as it is after the wait. Capture also succeeds, without
	// a new frame, once the frame limit is reached.
	if (argc == 2 && argv[1][0] == '\0') {
		emu::pause_ms(f.refresh_delay_ms);
		if (!emu::capture(c, "eips", &err))
			return fail(err);
		return 0;
	}
	// The exact argument counts send calls with extra arguments to status 2.
	bool is_clear = argc == 2 && strcmp(argv[1], "-c") == 0;
	bool is_image = argc == 3 && strcmp(argv[1], "-g") == 0;
	if (!is_clear && !is_image)
		return fail("unsupported arguments; this stand-in knows -c, "
			    "-g FILE and ''",
			    2);
	screen_t s;
	if (!map_screen(c, &s, &err))
		return fail(err);
	if (is_clear) {
		clear(s);
		return 0;
	}
	if (!draw_png(s, argv[2], &err))
		return fail(err);
	return 0;
}
