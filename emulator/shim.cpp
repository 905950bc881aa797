// Preloaded into the clock: the device paths open files of the emulated
// device root, the framebuffer answers FBIOGET_VSCREENINFO with the emulated
// geometry, and a refresh written to the update file captures the screen.
// Everything else goes straight to the C library.
#include "emu.h"
#include "faults.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

enum kind_t { NOT_OURS, FRAMEBUFFER, UPDATE_FILE };

// The clock holds two descriptors; a few more cover reopening.
struct tracked_t {
	int fd = -1;
	kind_t kind = NOT_OURS;
};
tracked_t tracked[16];

kind_t kind_of(int fd)
{
	if (fd < 0)
		return NOT_OURS;
	for (const tracked_t &t : tracked)
		if (t.fd == fd)
			return t.kind;
	return NOT_OURS;
}

void track(int fd, kind_t kind)
{
	if (fd < 0 || kind == NOT_OURS)
		return;
	for (tracked_t &t : tracked)
		if (t.fd == -1 || t.fd == fd) {
			t.fd = fd;
			t.kind = kind;
			return;
		}
}

void untrack(int fd)
{
	for (tracked_t &t : tracked)
		if (t.fd == fd)
			t.fd = -1;
}

bool framebuffer_open()
{
	for (const tracked_t &t : tracked)
		if (t.fd != -1 && t.kind == FRAMEBUFFER)
			return true;
	return false;
}

// Emulator trouble is reported once per kind, not once per frame.
void complain(const std::string &what)
{
	static std::string last;
	if (what == last)
		return;
	last = what;
	fprintf(stderr, "eink-emu: %s\n", what.c_str());
}

template <typename F> F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The decision for one open: where it really goes, or an error to return.
struct route_t {
	std::string file; // "" when the path is not the device's
	kind_t kind = NOT_OURS;
	int error = 0;
};

enum base_t { BASE_KNOWN, BASE_BAD_FD, BASE_UNKNOWN };

// The folder a relative path starts from: the working folder, or that of
// dirfd as the kernel names it.
base_t base_folder(int dirfd, std::string *base)
{
	char buf[PATH_MAX];
	if (dirfd == AT_FDCWD) {
		if (!getcwd(buf, sizeof buf))
			return BASE_UNKNOWN;
		*base = buf;
		return BASE_KNOWN;
	}
	std::string link = "/proc/self/fd/" + std::to_string(dirfd);
	ssize_t n = readlink(link.c_str(), buf, sizeof buf);
	if (n < 0 || (size_t)n >= sizeof buf)
		// Not open: the C library's own call says so.
		return fcntl(dirfd, F_GETFD) < 0 ? BASE_BAD_FD : BASE_UNKNOWN;
	// A pipe or socket has no folder: the call fails as it should.
	if (buf[0] != '/')
		return BASE_BAD_FD;
	base->assign(buf, (size_t)n);
	return BASE_KNOWN;
}

// follow_last: the call follows a link in the path's last component.
route_t route(int dirfd, const char *path, bool follow_last)
{
	route_t r;
	if (!path || !*path)
		return r;
	std::string abs = path;
	if (path[0] != '/') {
		std::string base;
		base_t b = base_folder(dirfd, &base);
		if (b == BASE_BAD_FD)
			return r;
		if (b == BASE_UNKNOWN) {
			// It might lie under /dev or /mnt/us.
			complain(std::string("cannot tell which folder the "
					     "relative path '") +
				 path + "' starts from: " + strerror(errno) +
				 "; refused");
			r.error = EACCES;
			return r;
		}
		abs = base + "/" + path;
	}
	const emu::config &c = emu::settings();
	emu::place p = emu::locate(c, abs, follow_last);
	if (p.where == emu::place::HOST)
		return r;
	if (p.where == emu::place::REFUSED) {
		if (!c.active)
			// Fails closed: without a device of its own the
			// program must not get the host's.
			complain(c.refused +
				 ": the device paths (/dev/fb0, "
				 "/proc/eink_fb/update_display, /mnt/us/...) "
				 "are refused; run the program under "
				 "emulator/emu-env");
		r.error = p.error;
		return r;
	}
	if (!c.error.empty()) {
		complain(c.error);
		r.error = ENXIO;
		return r;
	}
	r.file = p.file;
	if (p.name == "/dev/fb0") {
		r.kind = FRAMEBUFFER;
		if (c.fails("open"))
			r.error = EACCES;
	} else if (p.name == "/proc/eink_fb/update_display") {
		r.kind = UPDATE_FILE;
	}
	return r;
}

bool takes_mode(int flags)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// An exclusive create, like O_NOFOLLOW, takes a last link as it is.
bool follows_last(int flags)
{
	return !(flags & O_NOFOLLOW) &&
	       (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
}

bool stream_follows_last(const char *mode)
{
	return !mode || !strchr(mode, 'x');
}

// One open of path, relative to dirfd, through the C library's
// call(target), where target is the emulated file for a device path; the
// descriptor is remembered.
template <typename Call>
int routed_open(int dirfd, const char *path, bool follow_last, Call call)
{
	route_t r = route(dirfd, path, follow_last);
	if (r.error) {
		errno = r.error;
		return -1;
	}
	int fd = call(r.file.empty() ? path : r.file.c_str());
	track(fd, r.kind);
	return fd;
}

// The same for the C library's streams, whose own opens do not come
// through the functions below. A stream's descriptor is not remembered:
// its reads, writes and close do not come through here either. reopened:
// the stream of a freopen, which a failed one closes, as the C library's.
template <typename Call>
FILE *routed_fopen(const char *path, const char *mode, Call call,
		   FILE *reopened = nullptr)
{
	route_t r = route(AT_FDCWD, path, stream_follows_last(mode));
	if (r.error) {
		if (reopened)
			fclose(reopened);
		errno = r.error;
		return nullptr;
	}
	return call(r.file.empty() ? path : r.file.c_str());
}

// The framebuffer's mapping fails when that fault is injected.
bool map_fails(int fd)
{
	if (kind_of(fd) != FRAMEBUFFER || !emu::settings().fails("mmap"))
		return false;
	errno = ENOMEM;
	return true;
}

// ",\"fds\":N,\"rss_kb\":N,\"anon_kb\":N": open descriptors, resident
// memory, and of it what no file backs (the heap, the stack), where a leak
// would show.
std::string holdings()
{
	long fds = -1; // the directory's own descriptor is not counted
	if (DIR *d = opendir("/proc/self/fd")) {
		while (struct dirent *e = readdir(d))
			fds += e->d_name[0] != '.';
		closedir(d);
	}
	long size = 0, pages = -1, shared = 0;
	if (FILE *f = fopen("/proc/self/statm", "re")) {
		if (fscanf(f, "%ld %ld %ld", &size, &pages, &shared) != 3)
			pages = -1;
		fclose(f);
	}
	long page_kb = sysconf(_SC_PAGESIZE) / 1024;
	long kb = pages < 0 ? -1 : pages * page_kb;
	long anon_kb = pages < 0 ? -1 : (pages - shared) * page_kb;
	return ",\"fds\":" + std::to_string(fds) +
	       ",\"rss_kb\":" + std::to_string(kb) +
	       ",\"anon_kb\":" + std::to_string(anon_kb);
}

// scripts/emulate names itself in EINK_EMU_DIES_WITH: its clock then ends
// when it does, by SIGKILL too, and each program the clock starts ends with
// its own parent in turn, so that nothing of a run goes on alone. A parent
// that ended before the tie was made is seen by the check after it.
__attribute__((constructor)) void tie_to_parent()
{
	const char *s = getenv("EINK_EMU_DIES_WITH");
	if (!s || !*s)
		return;
	char *end = nullptr;
	errno = 0;
	long pid = strtol(s, &end, 10);
	if (errno || *end || pid <= 0) {
		fprintf(stderr,
			"eink-emu: EINK_EMU_DIES_WITH must be a process id, "
			"not '%s'\n",
			s);
		_exit(1);
	}
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	// The same pid: a program that replaced itself, already tied.
	if (pid != getpid() && getppid() != pid) {
		fprintf(stderr,
			"eink-emu: pid %ld, which this program must end with, "
			"is not its parent: it has ended\n",
			pid);
		_exit(1);
	}
	setenv("EINK_EMU_DIES_WITH", std::to_string(getpid()).c_str(), 1);
}

using open_t = int (*)(const char *, int, ...);
using openat_t = int (*)(int, const char *, int, ...);
using open2_t = int (*)(const char *, int);
using fopen_t = FILE *(*)(const char *, const char *);
using openat2_t = int (*)(int, const char *, int);
using creat_t = int (*)(const char *, mode_t);
using freopen_t = FILE *(*)(const char *, const char *, FILE *);

} // namespace

#define MODE_ARG(flags)                                                        \
	mode_t mode = 0;                                                       \
	if (takes_mode(flags)) {                                               \
		va_list ap;                                                    \
		va_start(ap, flags);                                           \
		mode = (mode_t)va_arg(ap, int);                                \
		va_end(ap);                                                    \
	}

extern "C" {

int open(const char *path, int flags, ...)
{
	MODE_ARG(flags);
	static auto next = real<open_t>("open");
	return routed_open(AT_FDCWD, path, follows_last(flags),
			   [&](const char *p) { return next(p, flags, mode); });
}

int open64(const char *path, int flags, ...)
{
	MODE_ARG(flags);
	static auto next = real<open_t>("open64");
	return routed_open(AT_FDCWD, path, follows_last(flags),
			   [&](const char *p) { return next(p, flags, mode); });
}

int openat(int dirfd, const char *path, int flags, ...)
{
	MODE_ARG(flags);
	static auto next = real<openat_t>("openat");
	return routed_open(
	    dirfd, path, follows_last(flags),
	    [&](const char *p) { return next(dirfd, p, flags, mode); });
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	MODE_ARG(flags);
	static auto next = real<openat_t>("openat64");
	return routed_open(
	    dirfd, path, follows_last(flags),
	    [&](const char *p) { return next(dirfd, p, flags, mode); });
}

// The forms that _FORTIFY_SOURCE builds call.
int __open_2(const char *path, int flags)
{
	static auto next = real<open2_t>("__open_2");
	return routed_open(AT_FDCWD, path, follows_last(flags),
			   [&](const char *p) { return next(p, flags); });
}

int __open64_2(const char *path, int flags)
{
	static auto next = real<open2_t>("__open64_2");
	return routed_open(AT_FDCWD, path, follows_last(flags),
			   [&](const char *p) { return next(p, flags); });
}

int __openat_2(int dirfd, const char *path, int flags)
{
	static auto next = real<openat2_t>("__openat_2");
	return routed_open(
	    dirfd, path, follows_last(flags),
	    [&](const char *p) { return next(dirfd, p, flags); });
}

int __openat64_2(int dirfd, const char *path, int flags)
{
	static auto next = real<openat2_t>("__openat64_2");
	return routed_open(
	    dirfd, path, follows_last(flags),
	    [&](const char *p) { return next(dirfd, p, flags); });
}

FILE *fopen(const char *path, const char *mode)
{
	static auto next = real<fopen_t>("fopen");
	return routed_fopen(path, mode,
			    [&](const char *p) { return next(p, mode); });
}

FILE *fopen64(const char *path, const char *mode)
{
	static auto next = real<fopen_t>("fopen64");
	return routed_fopen(path, mode,
			    [&](const char *p) { return next(p, mode); });
}

int creat(const char *path, mode_t mode)
{
	static auto next = real<creat_t>("creat");
	return routed_open(AT_FDCWD, path, true,
			   [&](const char *p) { return next(p, mode); });
}

int creat64(const char *path, mode_t mode)
{
	static auto next = real<creat_t>("creat64");
	return routed_open(AT_FDCWD, path, true,
			   [&](const char *p) { return next(p, mode); });
}

// Without a path it changes the mode of the stream's own file.
FILE *freopen(const char *path, const char *mode, FILE *stream)
{
	static auto next = real<freopen_t>("freopen");
	if (!path)
		return next(path, mode, stream);
	return routed_fopen(
	    path, mode, [&](const char *p) { return next(p, mode, stream); },
	    stream);
}

FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
	static auto next = real<freopen_t>("freopen64");
	if (!path)
		return next(path, mode, stream);
	return routed_fopen(
	    path, mode, [&](const char *p) { return next(p, mode, stream); },
	    stream);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
	static auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (kind_of(fd) != FRAMEBUFFER || request != FBIOGET_VSCREENINFO)
		return next(fd, request, arg);
	const emu::config &c = emu::settings();
	if (c.fails("ioctl")) {
		errno = EINVAL;
		return -1;
	}
	fb_var_screeninfo vinfo;
	memset(&vinfo, 0, sizeof vinfo);
	vinfo.xres = c.xres;
	vinfo.yres = c.yres;
	vinfo.xres_virtual = c.xres_virtual;
	vinfo.yres_virtual = c.yres;
	vinfo.bits_per_pixel = c.bpp;
	vinfo.grayscale = 1;
	memcpy(arg, &vinfo, sizeof vinfo);
	return 0;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd,
	   off_t offset) noexcept
{
	static auto next =
	    real<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
	if (map_fails(fd))
		return MAP_FAILED;
	return next(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd,
	     off64_t offset) noexcept
{
	static auto next =
	    real<void *(*)(void *, size_t, int, int, int, off64_t)>("mmap64");
	if (map_fails(fd))
		return MAP_FAILED;
	return next(addr, len, prot, flags, fd, offset);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	static auto next =
	    real<ssize_t (*)(int, const void *, size_t)>("write");
	if (kind_of(fd) != UPDATE_FILE)
		return next(fd, buf, n);
	// The driver takes the bytes and refreshes the panel; the emulated
	// update file itself stays empty.
	const emu::config &c = emu::settings();
	int saved = errno;
	std::string bytes((const char *)buf, n);
	emu::live_faults f = emu::read_live_faults();
	if (!f.error.empty())
		complain(f.error);
	std::string event =
	    "{\"event\":\"update\",\"bytes\":" + emu::json_string(bytes);
	if (f.update_eio) {
		emu::log_event(c, event + ",\"error\":\"EIO\"}");
		errno = EIO;
		return -1;
	}
	emu::log_event(c, event + "}");
	(void)emu::append_log(c, "update_display.bytes", bytes);
	emu::pause_ms(f.refresh_delay_ms);
	std::string err;
	if (!emu::capture(c, "update", &err))
		complain(err);
	errno = saved;
	return (ssize_t)n;
}

int close(int fd)
{
	static auto next = real<int (*)(int)>("close");
	untrack(fd);
	return next(fd);
}

// The time the clock is about to draw: what a capture reports as shown.
struct tm *localtime(const time_t *t) noexcept
{
	static auto next = real<struct tm *(*)(const time_t *)>("localtime");
	struct tm *tm = next(t);
	if (tm && framebuffer_open()) {
		int saved = errno;
		const emu::config &c = emu::settings();
		emu::store_shown(c, *t);
		emu::log_event(
		    c, "{\"event\":\"time\",\"shown\":" +
			   emu::json_string(emu::format_local(*t)) +
			   ",\"t\":" + std::to_string((long long)*t) +
			   ",\"ms\":" + std::to_string(emu::wall_ms()) + "}");
		errno = saved;
	}
	return tm;
}

// Logged with the time so that the pacing before it can be measured, and
// with what the process holds between two frames, when no capture is
// under way, so that a leak shows.
unsigned int sleep(unsigned int seconds)
{
	static auto next = real<unsigned int (*)(unsigned int)>("sleep");
	if (framebuffer_open()) {
		int saved = errno;
		emu::log_event(emu::settings(),
			       "{\"event\":\"sleep\",\"seconds\":" +
				   std::to_string(seconds) +
				   ",\"ms\":" + std::to_string(emu::wall_ms()) +
				   holdings() + "}");
		errno = saved;
	}
	return next(seconds);
}

} // extern "C"
