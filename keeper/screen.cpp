// The saved screen: the framebuffer as the clock maps it, saved into
// eink-clock.screen before the clock starts (a one-line header with this
// boot's id and the geometry, then the lines), written beside it in full,
// synced and renamed into place; given back when the clock ends only in
// the boot that saved it, whole and of the same geometry, else the screen
// is cleared (eips -c) or left alone, never painted with lines that do not
// fit. The panel refreshed as the clock refreshes it.
#include "keeper.h"

#include <linux/fb.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

static const char FB_PATH[] = "/dev/fb0";
static const char SCREEN_MAGIC[] = "eink-clock screen";

// The panel refreshes as the clock refreshes it: through the update file,
// or through eips where that cannot be opened. Null when it did, else why
// not.
static const char *refresh()
{
	int fd = open(UPDATE_PATH, O_WRONLY);
	if (fd < 0) {
		static char why[64];
		const char *e = eips("");
		if (e == nullptr)
			return nullptr;
		append(append(why, "no update file, and "), e);
		return why;
	}
	bool ok = write(fd, "1\n", 2) == 2;
	close(fd);
	return ok ? nullptr : "the update file cannot be written";
}

// The screen as the clock maps it: yres lines of the virtual width.
struct geometry_t {
	uint32_t xres, yres, xres_virtual, bpp;
};

static uint64_t line_bytes(const geometry_t &g)
{
	return ((uint64_t)g.xres_virtual * g.bpp) >> 3;
}

static uint64_t screen_bytes(const geometry_t &g)
{
	return line_bytes(g) * g.yres;
}

// Opens the framebuffer and reads its geometry; -1 when either fails.
static int open_screen(int flags, geometry_t *g)
{
	int fd = open(FB_PATH, flags);
	if (fd < 0)
		return -1;
	cloexec(fd);
	struct fb_var_screeninfo v;
	memset(&v, 0, sizeof v);
	if (ioctl(fd, FBIOGET_VSCREENINFO, &v) < 0) {
		close(fd);
		return -1;
	}
	g->xres = v.xres;
	g->yres = v.yres;
	g->xres_virtual = v.xres_virtual;
	g->bpp = v.bits_per_pixel;
	if (screen_bytes(*g) == 0 || screen_bytes(*g) > SIZE_MAX / 2) {
		close(fd);
		return -1;
	}
	return fd;
}

// This boot's id, as the kernel gives it: a saved screen is the screen of
// before only within the boot that saved it. "-" where it cannot be read.
static char boot[48];

static const char *boot_id()
{
	if (boot[0] == '\0') {
		int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY);
		ssize_t n = fd < 0 ? -1 : read(fd, boot, sizeof boot - 1);
		if (fd >= 0)
			close(fd);
		boot[n > 0 ? n : 0] = '\0';
		for (char *c = boot; *c; c++)
			if (*c <= ' ')
				*c = '\0';
		if (boot[0] == '\0')
			boot[0] = '-';
	}
	return boot;
}

// The saved screen's first line, "eink-clock screen BOOT-ID XRES YRES
// XRES_VIRTUAL BPP\n", into out (128 bytes); returns its length. *boot_end
// is the length of its part up to the boot id.
static size_t header_of(char *out, const geometry_t &g, size_t *boot_end)
{
	char *end = append(append(append(out, SCREEN_MAGIC), " "), boot_id());
	*boot_end = (size_t)(end - out);
	const uint32_t values[] = {g.xres, g.yres, g.xres_virtual, g.bpp};
	for (uint32_t v : values) {
		*end++ = ' ';
		decimal(end, v);
		end += strlen(end);
	}
	*end++ = '\n';
	return (size_t)(end - out);
}

enum kind_t { FITS, OTHER_BOOT, OTHER_SCREEN, CUT_SHORT };

// What the saved screen at fd is: saved in this boot from a screen of
// geometry g, in full (then fd is left at its first line), saved in
// another boot (the word after its magic is not this boot's id: a file of
// an older keeper, without one, counts so too), saved here but not of the
// length its first line gives, or anything else.
static kind_t saved_kind(int fd, const geometry_t &g)
{
	char want[128], head[128];
	size_t b, n = header_of(want, g, &b);
	ssize_t r = pread(fd, head, n, 0);
	// Its magic word and then another boot id.
	size_t m = sizeof SCREEN_MAGIC;
	if (r > (ssize_t)m && memcmp(head, want, m) == 0 &&
	    (r < (ssize_t)b || memcmp(head, want, b) != 0 ||
	     (head[b] != ' ' && head[b] != '\n')))
		return OTHER_BOOT;
	if (r != (ssize_t)n || memcmp(head, want, n) != 0)
		return OTHER_SCREEN;
	off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0 || (uint64_t)end != n + screen_bytes(g))
		return CUT_SHORT;
	return lseek(fd, (off_t)n, SEEK_SET) == (off_t)n ? FITS : OTHER_SCREEN;
}

static const char OTHER_BOOT_WORD[] =
    "the saved screen was of another boot: dropped";
// What was done with a saved screen found at start, for the log; null
// when nothing was found or it was kept.
const char *found_saved = nullptr;
// Whether start kept the screen saved by a keeper that was killed.
static bool kept_saved = false;

// Saves the screen into eink-clock.screen, streamed line by line from the
// mapping and never held in memory; written beside it in full, then moved
// in. A screen saved by a keeper that was killed is the one from before
// that clock and stays, when it fits the screen. A screen that cannot be
// opened or mapped is left for the clock to name. On SAVE_FAILED errno
// says why.
save_t save_screen()
{
	geometry_t g;
	int fb = open_screen(O_RDONLY, &g);
	if (fb < 0)
		return NO_SCREEN;
	int old = open(screen_path, O_RDONLY | O_NOFOLLOW);
	if (old >= 0) {
		kind_t k = saved_kind(old, g);
		close(old);
		if (k == FITS) {
			close(fb);
			kept_saved = true;
			return SAVED;
		}
		found_saved = k == OTHER_BOOT  ? OTHER_BOOT_WORD
			      : k == CUT_SHORT ? "the saved screen was not "
						 "whole: dropped"
					       : "the saved screen was of "
						 "another screen: dropped";
		unlink(screen_path);
	}
	size_t bytes = (size_t)screen_bytes(g);
	void *map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fb, 0);
	close(fb);
	if (map == MAP_FAILED)
		return NO_SCREEN;
	int err = 0;
	// Made afresh: nothing already there is followed or written into,
	// a link an owner or another user left there included.
	unlink(screen_new_path);
	int out = open(screen_new_path,
		       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
	if (out < 0) {
		err = errno;
	} else {
		char head[128];
		size_t b, hn = header_of(head, g, &b);
		ssize_t w = write(out, head, hn);
		if (w != (ssize_t)hn)
			err = w < 0 ? errno : ENOSPC;
		size_t lb = (size_t)line_bytes(g);
		const char *p = (const char *)map;
		for (uint32_t y = 0; err == 0 && y < g.yres; y++) {
			size_t done = 0;
			while (err == 0 && done < lb) {
				w = write(out, p + (size_t)y * lb + done,
					  lb - done);
				if (w < 0 && errno == EINTR)
					continue;
				if (w <= 0)
					err = w < 0 ? errno : ENOSPC;
				else
					done += (size_t)w;
			}
		}
		if (err == 0 && fsync(out) < 0)
			err = errno;
		if (close(out) < 0 && err == 0)
			err = errno;
		if (err == 0 && rename(screen_new_path, screen_path) < 0)
			err = errno;
		if (err != 0)
			unlink(screen_new_path);
	}
	munmap(map, bytes);
	if (err != 0) {
		errno = err;
		return SAVE_FAILED;
	}
	return SAVED;
}

// Gives back the screen saved in eink-clock.screen and removes it: the
// saved lines put back and the panel refreshed when the geometry is what
// it was, else the screen cleared ("eips -c"), not garbled. Nothing
// happens without a saved screen; one saved in another boot is dropped.
// The file stays, for the next stop, when the screen cannot be opened.
// Returns a word for the log; give_back_failed says whether the screen
// is not as it should be now.
bool give_back_failed = false;
static char given[160];

const char *give_back()
{
	give_back_failed = false;
	int saved = open(screen_path, O_RDONLY | O_NOFOLLOW);
	if (saved < 0)
		return "no saved screen";
	geometry_t g;
	int fb = open_screen(O_RDWR, &g);
	if (fb < 0) {
		close(saved);
		give_back_failed = true;
		return "the screen cannot be opened: the saved one stays";
	}
	const char *done = "the screen cleared: its geometry has changed";
	const char *why = nullptr;
	void *map = MAP_FAILED;
	size_t bytes = (size_t)screen_bytes(g);
	kind_t k = saved_kind(saved, g);
	if (k == FITS) {
		map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED,
			   fb, 0);
		done = "the screen cleared: it cannot be mapped";
	}
	close(fb);
	if (k == OTHER_BOOT) {
		done = OTHER_BOOT_WORD;
	} else if (k == CUT_SHORT) {
		done = "the screen cleared: the saved one is not whole";
		why = eips("-c");
	} else if (map != MAP_FAILED) {
		// Read straight into the mapping, line by line.
		size_t lb = (size_t)line_bytes(g);
		char *p = (char *)map;
		bool whole = true;
		for (uint32_t y = 0; whole && y < g.yres; y++) {
			size_t got = 0;
			while (got < lb) {
				ssize_t r = read(
				    saved, p + (size_t)y * lb + got, lb - got);
				if (r < 0 && errno == EINTR)
					continue;
				if (r <= 0) {
					whole = false;
					break;
				}
				got += (size_t)r;
			}
		}
		munmap(map, bytes);
		if (whole) {
			done = "the screen given back";
			why = refresh();
			if (why)
				done = "the screen put back, not refreshed: ";
		} else {
			done = "the screen cleared: the saved one cannot be "
			       "read";
			why = eips("-c");
		}
	} else {
		why = eips("-c");
	}
	close(saved);
	unlink(screen_path);
	if (why == nullptr)
		return done;
	give_back_failed = true;
	char *end = append(given, done);
	if (end[-1] != ' ')
		end = append(end, ", but ");
	append(end, why);
	return given;
}

// A start that fails before its clock runs keeps no screen it saved
// itself: a later stop would paint it back over whatever is there by then.
// One saved by a keeper that was killed stays, for the next stop.
void drop_saved()
{
	if (!kept_saved)
		unlink(screen_path);
}
