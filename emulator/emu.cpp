// Settings, device paths and frame capture of the emulated e-ink device.
#include "emu.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace emu
{

static bool parse_number(const char *name, uint64_t max, uint64_t *v,
			 std::string *error)
{
	const char *s = getenv(name);
	if (!s || !*s) {
		*error = std::string(name) + " is not set";
		return false;
	}
	char *end = nullptr;
	errno = 0;
	unsigned long long n = strtoull(s, &end, 10);
	if (errno || *end || *s == '-' || n > max) {
		*error = std::string(name) + " is not a number from 0 to " +
			 std::to_string(max) + ": '" + s + "'";
		return false;
	}
	*v = n;
	return true;
}

// An absolute path of a directory that holds emu-env's mark.
static bool marked(const std::string &dir, const char *mark)
{
	struct stat st;
	return dir[0] == '/' && stat((dir + "/" + mark).c_str(), &st) == 0 &&
	       S_ISREG(st.st_mode);
}

static config read_config()
{
	config c;
	const char *root = getenv("EINK_EMU_ROOT");
	if (!root || !*root) {
		c.refused = "EINK_EMU_ROOT is not set";
		return c;
	}
	const char *out = getenv("EINK_EMU_OUT");
	c.root = root;
	c.out = out && *out ? out : c.root + "/out";
	if (!marked(c.root, ".eink-emu-root")) {
		c.refused = "EINK_EMU_ROOT='" + c.root +
			    "' is not a device root that emu-env made";
		return c;
	}
	if (!marked(c.out, ".eink-emu-out")) {
		c.refused = "EINK_EMU_OUT='" + c.out +
			    "' is not an out directory that emu-env made";
		return c;
	}
	// A root of "/" would make every device path the machine's own.
	char real[PATH_MAX];
	c.root_real = realpath(c.root.c_str(), real) ? real : c.root;
	if (c.root_real == "/") {
		c.refused =
		    "EINK_EMU_ROOT='" + c.root + "' is the root folder /";
		return c;
	}
	c.active = true;
	const char *fail = getenv("EINK_EMU_FAIL");
	c.fail = fail ? fail : "";
	const char *raw = getenv("EINK_EMU_RAW");
	c.raw = raw && strcmp(raw, "1") == 0;
	const char *no_face = getenv("EINK_EMU_NO_FACE");
	c.no_face = no_face && strcmp(no_face, "1") == 0;
	uint64_t xres, yres, xv, bpp, max_frames = 0;
	if (!parse_number("EINK_EMU_XRES", UINT32_MAX, &xres, &c.error) ||
	    !parse_number("EINK_EMU_YRES", UINT32_MAX, &yres, &c.error) ||
	    !parse_number("EINK_EMU_XRES_VIRTUAL", UINT32_MAX, &xv, &c.error) ||
	    !parse_number("EINK_EMU_BPP", UINT32_MAX, &bpp, &c.error))
		return c;
	const char *mf = getenv("EINK_EMU_MAX_FRAMES");
	if (mf && *mf &&
	    !parse_number("EINK_EMU_MAX_FRAMES", 1000000000, &max_frames,
			  &c.error))
		return c;
	uint64_t keep = 0;
	const char *k = getenv("EINK_EMU_KEEP");
	if (k && *k &&
	    !parse_number("EINK_EMU_KEEP", 1000000000, &keep, &c.error))
		return c;
	c.keep = (long)keep;
	c.xres = (uint32_t)xres;
	c.yres = (uint32_t)yres;
	c.xres_virtual = (uint32_t)xv;
	c.bpp = (uint32_t)bpp;
	c.max_frames = (long)max_frames;
	return c;
}

const config &settings()
{
	// Reading them may open files through the preloaded libraries (the
	// stat that libfaketime wraps reads its own settings): those opens
	// are judged without a device, which fails closed.
	static bool reading = false;
	static config none;
	if (reading) {
		none.refused = "the emulator's settings are still being read";
		return none;
	}
	reading = true;
	static const config c = read_config();
	reading = false;
	return c;
}

bool config::fails(const char *what) const
{
	size_t n = strlen(what);
	for (size_t pos = 0; pos <= fail.size();) {
		size_t comma = fail.find(',', pos);
		if (comma == std::string::npos)
			comma = fail.size();
		if (comma - pos == n && fail.compare(pos, n, what) == 0)
			return true;
		pos = comma + 1;
	}
	return false;
}

bool is_device_path(const std::string &path)
{
	return path == "/dev/fb0" || path == "/proc/eink_fb/update_display" ||
	       path == "/mnt/us" || path.compare(0, 8, "/mnt/us/") == 0;
}

// Puts the components of path ahead of those still to be walked; todo is
// kept in reverse, its last element the next component.
static void walk_first(std::vector<std::string> *todo, const std::string &path)
{
	std::vector<std::string> parts;
	for (size_t pos = 0; pos < path.size();) {
		size_t slash = path.find('/', pos);
		if (slash == std::string::npos)
			slash = path.size();
		if (slash > pos)
			parts.push_back(path.substr(pos, slash - pos));
		pos = slash + 1;
	}
	todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

static bool inside(const std::string &path, const std::string &dir)
{
	return path.compare(0, dir.size(), dir) == 0 &&
	       (path.size() == dir.size() || path[dir.size()] == '/');
}

// The folders that hold the device paths. They are the device's plain
// folders: a link of the machine's there (/mnt to /var/mnt, as some
// systems have it) must not take /mnt/us past the check to the machine's.
static bool holds_device_path(const std::string &path)
{
	return path == "/dev" || path == "/proc" || path == "/proc/eink_fb" ||
	       path == "/mnt";
}

// 1 with the target when path is a link, 0 when it is none (or nothing is
// there, or it cannot be reached, which the open then finds too), -1 with
// errno when it cannot be told. readlink alone: the stat calls are wrapped
// by libfaketime, whose wrapper opens its own settings file, through this.
static int link_target(const std::string &path, std::string *target)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	if (n < 0)
		return errno == EINVAL || errno == ENOENT || errno == ENOTDIR ||
			       errno == EACCES
			   ? 0
			   : -1;
	if ((size_t)n >= sizeof buf) {
		errno = ENAMETOOLONG;
		return -1;
	}
	target->assign(buf, (size_t)n);
	return 1;
}

place locate(const config &c, const std::string &path, bool follow_last)
{
	place p;
	std::vector<std::string> todo;
	walk_first(&todo, path);
	// What is walked so far, "" for the top: a path of the machine, or
	// once in_root one of the emulated device.
	std::string at;
	bool in_root = false;
	// Entered by the root's own name on the machine, not by a device path:
	// ".." at its top leads back out, as the kernel has it, so that a
	// program walking the machine's folders (rm -r of one that holds the
	// root) comes back where it was.
	bool by_name = false;
	int links = 0;
	while (!todo.empty()) {
		std::string part = todo.back();
		todo.pop_back();
		if (part == ".")
			continue;
		if (part == "..") {
			if (in_root && by_name && at.empty()) {
				in_root = by_name = false;
				at = c.root_real.substr(0,
							c.root_real.rfind('/'));
				continue;
			}
			// Never above the top, of the machine or of the root.
			at.erase(at.empty() ? 0 : at.rfind('/'));
			continue;
		}
		std::string next = at + "/" + part;
		if (!in_root && c.active && inside(next, c.root_real)) {
			in_root = by_name = true;
			at = next.substr(c.root_real.size());
			continue;
		}
		if (!in_root && is_device_path(next)) {
			if (!c.active) {
				// Not even looked up: the machine's stays
				// untouched.
				p.where = place::REFUSED;
				p.name = next;
				p.error = EACCES;
				return p;
			}
			in_root = true;
			at = next;
			continue;
		}
		std::string target;
		int link =
		    (todo.empty() && !follow_last) ||
			    (!in_root && holds_device_path(next))
			? 0
			: link_target(in_root ? c.root_real + next : next,
				      &target);
		if (link < 0 || (link > 0 && ++links > 40)) {
			p.where = place::REFUSED;
			p.name = next;
			p.error = link < 0 ? errno : ELOOP;
			return p;
		}
		if (link > 0) {
			// A link's own ".." stays inside the root.
			if (target[0] == '/')
				at.clear();
			by_name = false;
			walk_first(&todo, target);
			continue;
		}
		at = next;
	}
	if (!in_root)
		return p;
	p.where = place::DEVICE;
	p.name = at.empty() ? "/" : at;
	p.file = c.root_real + at;
	if (path.back() == '/' && p.file.back() != '/')
		p.file += '/';
	return p;
}

std::string device_file(const config &c, const char *path)
{
	if (!c.active || !path || !*path)
		return "";
	std::string abs = path;
	if (path[0] != '/') {
		char cwd[PATH_MAX];
		if (!getcwd(cwd, sizeof cwd))
			return "";
		abs = std::string(cwd) + "/" + path;
	}
	place p = locate(c, abs, true);
	return p.where == place::DEVICE ? p.file : "";
}

bool append(const std::string &path, const std::string &text)
{
	int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	struct stat st;
	bool ok = fstat(fd, &st) == 0;
	if (ok && !write_all(fd, text.data(), text.size())) {
		// A line cut short (a full disk) would tear the log for every
		// reader: take back what did get written.
		int saved = errno;
		(void)ftruncate(fd, st.st_size);
		errno = saved;
		ok = false;
	}
	close(fd);
	return ok;
}

// Small state files are rewritten in place at a fixed size, never
// truncated, so that they keep working on a full disk once made.
static bool rewrite(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok =
	    pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size();
	int saved = errno;
	close(fd);
	errno = saved;
	return ok;
}

static bool store_number(const std::string &path, long long v)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%20lld\n", v);
	return rewrite(path, buf);
}

static bool load_number(const std::string &path, long long *v)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return false;
	bool ok = fscanf(f, "%lld", v) == 1;
	fclose(f);
	return ok;
}

void store_shown(const config &c, time_t shown)
{
	(void)store_number(c.out + "/.shown", (long long)shown);
}

bool load_shown(const config &c, time_t *shown)
{
	long long v = 0;
	if (!load_number(c.out + "/.shown", &v))
		return false;
	*shown = (time_t)v;
	return true;
}

std::string format_local(time_t t)
{
	struct tm tm;
	char buf[64];
	if (!localtime_r(&t, &tm) ||
	    !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm))
		return "-";
	return buf;
}

int64_t wall_ms()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

bool append_log(const config &c, const char *name, const std::string &text)
{
	std::string path = c.out + "/" + name;
	const off_t limit = (off_t)c.keep * 4096;
	struct stat st;
	if (c.keep > 0 && stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
	    st.st_size + (off_t)text.size() > limit)
		(void)rename(path.c_str(), (path + ".1").c_str());
	return append(path, text);
}

void log_event(const config &c, const std::string &json_object)
{
	(void)append_log(c, "events.log", json_object + "\n");
}

static bool read_framebuffer(const config &c, std::vector<uint8_t> *mem,
			     std::string *err)
{
	std::string path = c.root + "/dev/fb0";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*err = "cannot open " + path + ": " + strerror(errno);
		return false;
	}
	mem->assign(c.fb_bytes(), 0);
	size_t done = 0;
	while (done < mem->size()) {
		ssize_t r = pread(fd, mem->data() + done, mem->size() - done,
				  (off_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			*err = "cannot read " + path + ": " +
			       (r < 0 ? strerror(errno) : "file too short");
			close(fd);
			return false;
		}
		done += (size_t)r;
	}
	close(fd);
	return true;
}

// The visible pixels as 8-bit gray, 0 black and 255 white.
static std::vector<uint8_t> visible_gray(const config &c,
					 const std::vector<uint8_t> &mem)
{
	std::vector<uint8_t> gray((size_t)c.xres * c.yres);
	size_t stride = c.line_bytes();
	for (uint32_t y = 0; y < c.yres; y++) {
		const uint8_t *line = mem.data() + stride * y;
		uint8_t *px = gray.data() + (size_t)c.xres * y;
		for (uint32_t x = 0; x < c.xres; x++) {
			if (c.bpp == 4) {
				uint8_t b = line[x >> 1];
				uint8_t dark = (x & 1) ? (b & 0x0F) : (b >> 4);
				px[x] = (uint8_t)(255 - 17 * dark);
			} else {
				px[x] = line[x];
			}
		}
	}
	return gray;
}

// Keeps errno across the calls that clean up after a failure.
struct errno_kept {
	int saved = errno;
	~errno_kept()
	{
		errno = saved;
	}
};

static bool write_png(const std::string &path, const config &c,
		      const std::vector<uint8_t> &gray, std::string *err)
{
	png_image image;
	memset(&image, 0, sizeof image);
	image.version = PNG_IMAGE_VERSION;
	image.width = c.xres;
	image.height = c.yres;
	image.format = PNG_FORMAT_GRAY;
	image.flags = PNG_IMAGE_FLAG_FAST;
	std::string tmp = path + ".tmp";
	errno = 0;
	if (!png_image_write_to_file(&image, tmp.c_str(), 0, gray.data(), 0,
				     nullptr)) {
		errno_kept kept;
		// libpng's own words for a failed write say less than errno.
		*err = "cannot write " + tmp + ": " +
		       (errno ? strerror(errno) : image.message);
		unlink(tmp.c_str());
		return false;
	}
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		errno_kept kept;
		*err = "cannot rename " + tmp + ": " + strerror(errno);
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

static bool write_file(const std::string &path, const std::vector<uint8_t> &mem,
		       std::string *err)
{
	std::string tmp = path + ".tmp";
	int fd =
	    open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	bool ok = fd >= 0 && write_all(fd, mem.data(), mem.size());
	if (fd >= 0) {
		errno_kept kept;
		close(fd);
	}
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		errno_kept kept;
		*err = "cannot write " + path + ": " + strerror(errno);
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

static std::string frame_name(long n, const char *ext)
{
	char name[48];
	snprintf(name, sizeof name, "frame-%05ld%s", n, ext);
	return name;
}

// The number the next frame gets, or 0 when the limit is reached. The
// caller holds the lock.
static long next_frame(const config &c)
{
	long long n = 0;
	if (!load_number(c.out + "/.counter", &n) || n < 0)
		n = 0;
	if (c.max_frames > 0 && n >= c.max_frames)
		return 0;
	return (long)n + 1;
}

// Frame files beyond the limit are deleted by number.
static void prune(const config &c, long n)
{
	if (n <= c.keep)
		return;
	std::string old = c.out + "/" + frame_name(n - c.keep, "");
	unlink((old + ".png").c_str());
	unlink((old + ".raw").c_str());
}

// Sets *code to errno at the first failure, before anything cleans up.
static bool capture_locked(const config &c, const char *by, std::string *err,
			   int *code)
{
	std::vector<uint8_t> mem;
	if (!read_framebuffer(c, &mem, err)) {
		*code = errno;
		return false;
	}
	long n = next_frame(c);
	if (n == 0)
		return true;
	std::string base = c.out + "/" + frame_name(n, "");
	// A failed capture leaves no frame files and does not use up its
	// number.
	auto drop = [&](const std::string &what) {
		*code = errno;
		if (!what.empty())
			*err = "cannot write " + what + ": " + strerror(*code);
		unlink((base + ".png").c_str());
		unlink((base + ".raw").c_str());
		return false;
	};
	std::string png = "-"; // no picture of a depth the panel does not have
	if (c.bpp == 4 || c.bpp == 8) {
		png = frame_name(n, ".png");
		if (!write_png(base + ".png", c, visible_gray(c, mem), err))
			return drop("");
	}
	if (c.raw && !write_file(base + ".raw", mem, err))
		return drop("");
	std::string counter = c.out + "/.counter";
	if (!store_number(counter, n))
		return drop(counter);
	time_t shown;
	std::string when = load_shown(c, &shown) ? format_local(shown) : "-";
	std::string frames_log = c.out + "/frames.log";
	if (!append_log(c, "frames.log",
			std::to_string(n) + " " + when + " " + png + "\n")) {
		bool dropped = drop(frames_log);
		(void)store_number(counter, n - 1);
		return dropped;
	}
	if (png != "-") {
		// latest.png is the same file under a second name, replaced
		// in one step so a viewer never sees half a picture.
		std::string latest = c.out + "/latest.png";
		std::string tmp = latest + ".tmp";
		unlink(tmp.c_str());
		if (link((base + ".png").c_str(), tmp.c_str()) != 0 ||
		    rename(tmp.c_str(), latest.c_str()) != 0) {
			*code = errno;
			*err =
			    "cannot write " + latest + ": " + strerror(errno);
			return false;
		}
	}
	log_event(c, "{\"event\":\"frame\",\"n\":" + std::to_string(n) +
			 ",\"by\":" + json_string(by) +
			 ",\"shown\":" + json_string(when) +
			 ",\"file\":" + json_string(png) + "}");
	if (c.keep > 0)
		prune(c, n);
	return true;
}

// OUT/.capture-failures holds "FAILURES ERRNO MESSAGE", padded to a fixed
// size so that it can still be written on a full disk, and is blank while
// captures succeed.
static void note_result(const config &c, bool ok, int code,
			const std::string &msg)
{
	std::string path = c.out + "/.capture-failures";
	long long failures = 0;
	bool noted = load_number(path, &failures);
	if (ok && !noted)
		return;
	std::string text;
	if (!ok) {
		text = std::to_string(failures + 1) + " " +
		       std::to_string(code) + " " + msg;
		for (char &ch : text)
			if (ch == '\n')
				ch = ' ';
	}
	text.resize(511, ' ');
	(void)rewrite(path, text + "\n");
}

bool capture(const config &c, const char *by, std::string *err)
{
	// The lock lets scripts/emulate stop the clock between two captures,
	// never in the middle of one.
	std::string lock_path = c.out + "/.lock";
	int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (lock < 0) {
		*err = "cannot open " + lock_path + ": " + strerror(errno);
		return false;
	}
	while (flock(lock, LOCK_EX) < 0 && errno == EINTR) {
	}
	int code = 0;
	bool ok = capture_locked(c, by, err, &code);
	note_result(c, ok, code, *err);
	close(lock);
	return ok;
}

} // namespace emu
