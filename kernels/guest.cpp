// eink-guest: the guest half of the kernel test tier, one static program
// under two names. As "eips" it stands in for the device's screen utility;
// as "eink-guest COMMAND" it prepares the framebuffer and the wall clock for
// the program under test, tells the guest's script what the bundle left
// behind, and carries what happened out to the host.
// Standard library only, with a 64-bit time_t on every target: the 32-bit
// ARM guest runs past 2038.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emulator/record.h"

static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t");

using emu::json_string;
using emu::write_all;

namespace
{

const char USAGE[] =
    "usage: eips -c | eips -g FILE | eips ''\n"
    "       eink-guest fb XRES YRES XRES_VIRTUAL BPP\n"
    "       eink-guest settime EPOCH_SECONDS | next\n"
    "       eink-guest wait-frames STEP N SECONDS\n"
    "       eink-guest state\n"
    "       eink-guest watchdog SECONDS\n"
    "       eink-guest finish NOTE\n"
    "       eink-guest pattern | screen pattern|cleared\n"
    "       eink-guest kill clock|keeper | memory | cpu SECONDS\n"
    "The guest side of scripts/test-kernels and scripts/test-old-kernels.\n"
    "As eips: -c clears the screen to white, -g FILE draws the host's\n"
    "rendering of the image FILE at the top-left: /eips/NAME.WxH.pgm for\n"
    "the /eips/NAME.png with FILE's bytes and the screen's size. ''\n"
    "refreshes: the framebuffer's bytes become the next frame in /out.\n"
    "Every call is logged to /out/events.log with its arguments, when it\n"
    "ran and the program of its parent. A refresh ends 50 ms past a whole "
    "second, and -g too unless it\n"
    "ends between 50 ms and half a second past one, so that the host can\n"
    "tell which second the clock reads next. With EINK_STEP the calls are\n"
    "logged with the step's name and the step's first EINK_FRAMES refreshes\n"
    "are its frames, STEP.frame-N.raw; without it, the EINK_FRAMES-th\n"
    "refresh kills its own process group (the clock and its shell), for a\n"
    "guest that runs the clock more than once.\n"
    "fb: sets the geometry of /dev/fb0 and fills it with 0x5A, like a new\n"
    "emulated screen. settime: sets the wall clock (next: the next whole\n"
    "second). wait-frames: waits up to SECONDS for STEP's N frames, taken\n"
    "and logged. state:\n"
    "prints the bundle's clocks, files and face, with the kernel's own\n"
    "answers (stat, /proc). watchdog: finishes SECONDS from now, naming the\n"
    "step last begun (the guest's script writes it to /out/.step). finish:\n"
    "writes NOTE and the files of /out to the disk with the serial eink-out\n"
    "(/dev/vda where none has it), then powers the machine off.\n"
    "pattern: draws a pattern over the visible pixels, the padding left as\n"
    "it is. screen: checks that the visible lines hold that pattern with\n"
    "the power-on padding (as pattern left them) or are cleared to white.\n"
    "kill: sends SIGKILL to the bundle's one clock or keeper and checks what\n"
    "must follow: the keeper and its lock gone; the clock gone within a\n"
    "second and the lock free. memory: the keeper's resident memory without\n"
    "the framebuffer's mapping, at most 64 KB. cpu: the clock's share of a\n"
    "processor over SECONDS. Their figures go to /out/figures.log. With\n"
    "EINK_FREE_RUN a refresh does not wait for its mark, as a real eips.\n"
    "With EINK_STREAM=DEVICE and EINK_STREAM_SLOT=BYTES (scripts/emulate\n"
    "--target) each call goes to that disk instead of /out: its log line,\n"
    "and for a refresh the framebuffer's bytes, in slots of BYTES taken in\n"
    "turn (see kernels/emulate.py).\n";

const char OUT_DIR[] = "/out";
const char RENDERINGS[] = "/eips";
const char APP[] = "/mnt/us/eink-clock";
const char FACE[] = "/mnt/us/clockFrame2.png";
const char OWNER_FACES[] = "/owner";
const char FB_PATH[] = "/dev/fb0";
const char DISK_PATH[] = "/dev/vda";
const char DISK_SERIAL[] = "eink-out";
const char KEEPER[] = "/mnt/us/eink-clock/eink-keeper";
const char LOCK[] = "/mnt/us/eink-clock/eink-clock.lock";
// The keeper's own memory, the framebuffer's mapping left out.
const long KEEPER_RSS_KB = 64;
const char DISK_MAGIC[] = "eink-guest-out 1\n";
// A whole second's first 50 ms, for the coarse clocks that lag a tick.
const int64_t MARK_US = 50000;
const uint8_t POWER_ON = 0x5A;

const char *me = "eink-guest";
// Set while the clock runs: a failing eips ends the run with its reason
// rather than leaving the host waiting for frames that never come.
bool finish_on_error = false;

[[noreturn]] void finish(const char *note);

[[noreturn]] void die(const char *fmt, ...)
{
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	fprintf(stderr, "%s: %s\n", me, msg);
	if (finish_on_error) {
		finish_on_error = false;
		finish((std::string(me) + ": " + msg).c_str());
	}
	exit(1);
}

int64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void sleep_us(int64_t us)
{
	timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

std::string utc(time_t t)
{
	tm tm;
	char buf[32];
	if (!gmtime_r(&t, &tm) ||
	    !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm))
		return "?";
	return buf;
}

void write_file(const std::string &path, const void *data, size_t n,
		int flags = O_TRUNC)
{
	int fd =
	    open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
	if (fd < 0 || !write_all(fd, data, n) || close(fd) < 0)
		die("cannot write %s: %s", path.c_str(), strerror(errno));
}

bool read_file(const std::string &path, std::string *text)
{
	FILE *f = fopen(path.c_str(), "rbe");
	if (!f)
		return false;
	char buf[4096];
	size_t n;
	text->clear();
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		text->append(buf, n);
	fclose(f);
	return true;
}

struct screen_t {
	int fd = -1;
	fb_var_screeninfo var;
	fb_fix_screeninfo fix;
	uint8_t *mem = nullptr;
	size_t bytes = 0; // the visible lines, padding included
};

screen_t open_screen(int flags)
{
	screen_t s;
	s.fd = open(FB_PATH, flags | O_CLOEXEC);
	if (s.fd < 0)
		die("cannot open %s: %s", FB_PATH, strerror(errno));
	if (ioctl(s.fd, FBIOGET_VSCREENINFO, &s.var) < 0 ||
	    ioctl(s.fd, FBIOGET_FSCREENINFO, &s.fix) < 0)
		die("cannot read the screen information of %s: %s", FB_PATH,
		    strerror(errno));
	s.bytes = (size_t)s.var.yres * s.fix.line_length;
	return s;
}

void map_screen(screen_t *s, size_t bytes)
{
	void *m =
	    mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
	if (m == MAP_FAILED)
		die("cannot map %zu bytes of %s: %s", bytes, FB_PATH,
		    strerror(errno));
	s->mem = (uint8_t *)m;
}

// The device's layouts, as the host's eips draws them: one byte a pixel,
// 255 white; or two a byte (4 bits, the even x in the high nibble), a
// level of darkness, 0 white.
screen_t drawing_screen()
{
	screen_t s = open_screen(O_RDWR);
	if (s.var.bits_per_pixel != 4 && s.var.bits_per_pixel != 8)
		die("%s has %u bits per pixel; this stand-in draws at 4 and 8",
		    FB_PATH, s.var.bits_per_pixel);
	map_screen(&s, s.bytes);
	return s;
}

// The pixel's value as the screen holds it: a byte, or a nibble.
uint8_t raw_pixel(const screen_t &s, uint32_t x, uint32_t y)
{
	const uint8_t *line = s.mem + (size_t)s.fix.line_length * y;
	if (s.var.bits_per_pixel == 8)
		return line[x];
	return (x & 1) ? (uint8_t)(line[x >> 1] & 0x0F)
		       : (uint8_t)(line[x >> 1] >> 4);
}

void put_raw_pixel(const screen_t &s, uint32_t x, uint32_t y, uint8_t v)
{
	uint8_t *line = s.mem + (size_t)s.fix.line_length * y;
	if (s.var.bits_per_pixel == 8) {
		line[x] = v;
		return;
	}
	uint8_t &b = line[x >> 1];
	b = (x & 1) ? (uint8_t)((b & 0xF0) | (v & 0x0F))
		    : (uint8_t)((b & 0x0F) | (v << 4));
}

// A 4-bit pixel keeps the nearest of its 16 levels.
void set_pixel(const screen_t &s, uint32_t x, uint32_t y, uint8_t gray)
{
	put_raw_pixel(s, x, y,
		      s.var.bits_per_pixel == 8
			  ? gray
			  : (uint8_t)((2 * (255 - gray) + 17) / 34));
}

void clear_screen()
{
	screen_t s = drawing_screen();
	for (uint32_t y = 0; y < s.var.yres; y++)
		for (uint32_t x = 0; x < s.var.xres; x++)
			set_pixel(s, x, y, 255);
}

std::vector<std::string> dir_names(const char *dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir)) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The host's rendering of image on this screen: the one in RENDERINGS made
// from an image of the same bytes for the screen's size.
std::string rendering(const char *image, const screen_t &s)
{
	std::string bytes, other;
	if (!read_file(image, &bytes))
		die("cannot open %s: %s", image, strerror(errno));
	for (const std::string &name : dir_names(RENDERINGS)) {
		std::string candidate = std::string(RENDERINGS) + "/" + name;
		if (!name.ends_with(".png") || !read_file(candidate, &other) ||
		    other != bytes)
			continue;
		return candidate.substr(0, candidate.size() - 4) + "." +
		       std::to_string(s.var.xres) + "x" +
		       std::to_string(s.var.yres) + ".pgm";
	}
	die("%s is none of the images in %s", image, RENDERINGS);
}

// A binary PGM ("P5", maxval 255) as the host writes it.
void draw_image(const char *image)
{
	screen_t s = drawing_screen();
	std::string path = rendering(image, s), pgm;
	if (!read_file(path, &pgm))
		die("cannot open %s: %s", path.c_str(), strerror(errno));
	unsigned w = 0, h = 0, maxval = 0;
	int header = 0;
	if (sscanf(pgm.c_str(), "P5 %u %u %u%n", &w, &h, &maxval, &header) !=
		3 ||
	    maxval != 255 || (size_t)header >= pgm.size() ||
	    pgm.size() - header - 1 < (size_t)w * h)
		die("%s: not a binary PGM of 8-bit gray", path.c_str());
	const uint8_t *gray = (const uint8_t *)pgm.data() + header + 1;
	uint32_t cols = std::min(w, s.var.xres), rows = std::min(h, s.var.yres);
	for (uint32_t y = 0; y < rows; y++)
		for (uint32_t x = 0; x < cols; x++)
			set_pixel(s, x, y, gray[(size_t)w * y + x]);
}

// The step the calls belong to, from EINK_STEP; "" without one.
std::string step_name()
{
	const char *step = getenv("EINK_STEP");
	return step ? step : "";
}

std::string frame_name(const std::string &step, long n)
{
	char name[32];
	snprintf(name, sizeof name, "frame-%05ld.raw", n);
	return step.empty() ? name : step + "." + name;
}

std::string frames_file(const std::string &step)
{
	return std::string(OUT_DIR) + "/.frames" + (step.empty() ? "" : "-") +
	       step;
}

long frames_taken(const std::string &step)
{
	std::string text;
	return read_file(frames_file(step), &text) ? atol(text.c_str()) : 0;
}

// The frames whose calls are in the log too: a frame is taken when its
// call begins and logged when it ends, after its wait for the mark.
std::string logged_file(const std::string &step)
{
	return frames_file(step) + ".logged";
}

long frames_logged(const std::string &step)
{
	std::string text;
	return read_file(logged_file(step), &text) ? atol(text.c_str()) : 0;
}

// Progress for the host, which reads the console.
void tell(const std::string &text)
{
	int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return;
	std::string line = std::string(me) + ": " + text + "\n";
	(void)write_all(fd, line.data(), line.size());
	close(fd);
}

// scripts/emulate --target: the calls and frames go to a disk that the
// host reads as they come, in STREAM_SLOTS slots used in turn. A slot holds
// at its start "eink-stream SEQ LENGTH\n" and the call's log line, within
// its first sector, and LENGTH bytes of the frame from STREAM_HEAD on; the
// head is written last, so that a head the host sees has its frame whole.
const int STREAM_SLOTS = 8;
const size_t STREAM_HEAD = 4096;
std::vector<uint8_t> streamed_frame;

const char *stream_disk()
{
	const char *disk = getenv("EINK_STREAM");
	return disk && *disk ? disk : nullptr;
}

void stream_call(const std::string &line, const std::vector<uint8_t> &frame)
{
	const char *disk = stream_disk();
	const char *slot = getenv("EINK_STREAM_SLOT");
	long long slot_bytes = slot ? atoll(slot) : 0;
	if (slot_bytes < (long long)(STREAM_HEAD + frame.size()))
		die("EINK_STREAM_SLOT holds no %zu bytes of a frame",
		    frame.size());
	int fd = open(disk, O_RDWR | O_SYNC | O_CLOEXEC);
	if (fd < 0)
		die("cannot open %s: %s", disk, strerror(errno));
	// The clock's eips and the keeper's may run at once.
	while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
	}
	std::string seq_file = std::string(OUT_DIR) + "/.stream-seq", text;
	long long seq = read_file(seq_file, &text) ? atoll(text.c_str()) : 0;
	seq++;
	std::string head = "eink-stream " + std::to_string(seq) + " " +
			   std::to_string(frame.size()) + "\n" + line;
	if (head.size() > 512)
		die("a call's log line of %zu bytes does not fit the stream",
		    line.size());
	head.resize(512, '\0');
	off_t at = (off_t)((seq - 1) % STREAM_SLOTS) * (off_t)slot_bytes;
	if (!frame.empty() &&
	    pwrite(fd, frame.data(), frame.size(), at + (off_t)STREAM_HEAD) !=
		(ssize_t)frame.size())
		die("cannot write a frame to %s: %s", disk, strerror(errno));
	if (pwrite(fd, head.data(), head.size(), at) != (ssize_t)head.size())
		die("cannot write to %s: %s", disk, strerror(errno));
	std::string count = std::to_string(seq) + "\n";
	write_file(seq_file, count.data(), count.size());
	close(fd);
}

// The bytes of the visible lines, read through the driver as they are now.
long take_frame()
{
	screen_t s = open_screen(O_RDONLY);
	std::vector<uint8_t> mem(s.bytes);
	size_t done = 0;
	while (done < mem.size()) {
		ssize_t r = pread(s.fd, mem.data() + done, mem.size() - done,
				  (off_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			die("cannot read %s: %s", FB_PATH,
			    r < 0 ? strerror(errno) : "short read");
		done += (size_t)r;
	}
	close(s.fd);
	std::string step = step_name();
	long n = frames_taken(step) + 1;
	if (stream_disk())
		streamed_frame = mem;
	else
		write_file(std::string(OUT_DIR) + "/" + frame_name(step, n),
			   mem.data(), mem.size());
	std::string count = std::to_string(n) + "\n";
	write_file(frames_file(step), count.data(), count.size());
	if (stream_disk())
		return n;
	tell((step.empty() ? "" : step + ": ") + "frame " + std::to_string(n) +
	     " taken");
	return n;
}

// The host brackets the second that the clock reads next, from the end of
// this call (plus the second the clock sleeps after a refresh) to the start
// of the next: ending a refresh MARK_US past a whole second leaves the
// clock nearly a second to read and draw in. After the face the clock reads
// the time at once; there a wait is needed only early or late in a second.
void wait_for_mark(bool refresh)
{
	int64_t t = now_us();
	int64_t frac = t % 1000000;
	if (!refresh && frac >= MARK_US && frac < 500000)
		return;
	int64_t mark = t - frac + MARK_US + (frac >= MARK_US ? 1000000 : 0);
	while ((t = now_us()) < mark)
		sleep_us(mark - t);
}

void log_call(int argc, char **argv, int64_t start, int64_t end, long frame)
{
	std::string line = "{\"event\":\"eips\",\"argv\":[";
	for (int i = 0; i < argc; i++)
		line += (i ? "," : "") + json_string(argv[i]);
	line += "],\"start_us\":" + std::to_string(start) +
		",\"end_us\":" + std::to_string(end);
	if (!step_name().empty())
		line += ",\"step\":" + json_string(step_name());
	// Who asked: the clock (or the shell of its system()) or the keeper,
	// which refreshes as it gives the screen back.
	char exe[4096];
	std::string parent = "/proc/" + std::to_string(getppid()) + "/exe";
	ssize_t n = readlink(parent.c_str(), exe, sizeof exe - 1);
	if (n > 0) {
		exe[n] = '\0';
		const char *base = strrchr(exe, '/');
		line += ",\"parent\":" + json_string(base ? base + 1 : exe);
	}
	if (frame > 0)
		line += ",\"frame\":" + std::to_string(frame);
	line += "}\n";
	if (stream_disk()) {
		stream_call(line, frame > 0 ? streamed_frame
					    : std::vector<uint8_t>());
		return;
	}
	write_file(std::string(OUT_DIR) + "/events.log", line.data(),
		   line.size(), O_APPEND);
}

int eips_main(int argc, char **argv)
{
	int64_t start = now_us();
	bool refresh = argc == 2 && argv[1][0] == '\0';
	bool clear = argc == 2 && strcmp(argv[1], "-c") == 0;
	bool face = argc == 3 && strcmp(argv[1], "-g") == 0;
	long frame = 0;
	const char *want = getenv("EINK_FRAMES");
	bool stepped = !step_name().empty();
	if (refresh) {
		// In a step, refreshes past its frames are logged only.
		if (!stepped ||
		    (want && frames_taken(step_name()) < atol(want)))
			frame = take_frame();
	} else if (clear)
		clear_screen();
	else if (face) {
		// Streamed, a face that is not there fails this call alone, as
		// on a device, rather than the run.
		if (stream_disk() && access(argv[2], R_OK) != 0) {
			int err = errno;
			log_call(argc, argv, start, now_us(), 0);
			fprintf(stderr, "%s: cannot open %s: %s\n", me, argv[2],
				strerror(err));
			return 1;
		}
		draw_image(argv[2]);
	} else {
		log_call(argc, argv, start, now_us(), 0);
		die("unsupported arguments; this stand-in knows -c, -g FILE "
		    "and ''");
	}
	bool last = refresh && !stepped && want && frame >= atol(want);
	// Streamed, a refresh is as quick as a real eips: the host brackets
	// the second from the end of the one before.
	bool paced = !(refresh && stream_disk());
	if (((refresh && !last) || face) && !getenv("EINK_FREE_RUN") && paced)
		wait_for_mark(refresh);
	log_call(argc, argv, start, now_us(), frame);
	if (frame > 0) {
		std::string count = std::to_string(frame) + "\n";
		write_file(logged_file(step_name()), count.data(),
			   count.size());
	}
	if (last)
		kill(0, SIGKILL);
	return 0;
}

void set_geometry(char **arg)
{
	screen_t s = open_screen(O_RDWR);
	s.var.xres = (uint32_t)atol(arg[0]);
	s.var.yres = s.var.yres_virtual = (uint32_t)atol(arg[1]);
	s.var.xres_virtual = (uint32_t)atol(arg[2]);
	s.var.bits_per_pixel = (uint32_t)atol(arg[3]);
	s.var.xoffset = s.var.yoffset = 0;
	s.var.activate = FB_ACTIVATE_NOW;
	if (ioctl(s.fd, FBIOPUT_VSCREENINFO, &s.var) < 0)
		die("%s refuses %sx%s, virtual width %s, %s bits: %s", FB_PATH,
		    arg[0], arg[1], arg[2], arg[3], strerror(errno));
	close(s.fd);
	s = open_screen(O_RDWR);
	printf("%s: %s \"%s\" %ux%u, virtual %ux%u, %u bits per pixel, %u "
	       "bytes a line, %u bytes of memory\n",
	       me, FB_PATH, s.fix.id, s.var.xres, s.var.yres,
	       s.var.xres_virtual, s.var.yres_virtual, s.var.bits_per_pixel,
	       s.fix.line_length, s.fix.smem_len);
	if (s.var.xres != (uint32_t)atol(arg[0]) ||
	    s.var.yres != (uint32_t)atol(arg[1]) ||
	    s.var.xres_virtual != (uint32_t)atol(arg[2]) ||
	    s.var.bits_per_pixel != (uint32_t)atol(arg[3]))
		die("%s took another geometry than the one asked for", FB_PATH);
	map_screen(&s, s.fix.smem_len);
	memset(s.mem, POWER_ON, s.fix.smem_len);
}

void set_time(const char *arg)
{
	timespec ts = {0, 0};
	if (strcmp(arg, "next") == 0) {
		ts.tv_sec = (time_t)(now_us() / 1000000 + 1);
	} else {
		char *end = nullptr;
		errno = 0;
		long long v = strtoll(arg, &end, 10);
		if (errno || end == arg || *end || v < 0)
			die("settime needs seconds since 1970 or next, not "
			    "'%s'",
			    arg);
		ts.tv_sec = (time_t)v;
	}
	if (clock_settime(CLOCK_REALTIME, &ts) < 0)
		die("cannot set the clock: %s", strerror(errno));
	time_t back = (time_t)(now_us() / 1000000);
	if (back < ts.tv_sec || back > ts.tv_sec + 1)
		die("the clock reads %s after being set to %s",
		    utc(back).c_str(), utc(ts.tv_sec).c_str());
	printf("%s: clock set to %s UTC\n", me, utc(ts.tv_sec).c_str());
}

// Waits for STEP's N frames; fails when they have not come by then.
int wait_frames(const char *step, const char *n_arg, const char *seconds)
{
	long n = atol(n_arg);
	int64_t deadline = now_us() + (int64_t)atol(seconds) * 1000000;
	long taken;
	// Until the calls are logged: a stop that follows ends the clock's
	// process group, an eips still waiting for its mark with it.
	while ((taken = frames_logged(step)) < n) {
		if (now_us() > deadline) {
			fprintf(
			    stderr,
			    "%s: eink-clock refreshed only %ld of %ld frames "
			    "of %s in %s s\n",
			    me, taken, n, step, seconds);
			return 1;
		}
		sleep_us(20000);
	}
	return 0;
}

// The live processes whose program is bin, as started.
std::vector<long> running(const std::string &bin)
{
	std::vector<long> pids;
	for (const std::string &name : dir_names("/proc")) {
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string argv, stat;
		if (!read_file("/proc/" + name + "/cmdline", &argv) ||
		    argv.c_str() != bin ||
		    !read_file("/proc/" + name + "/stat", &stat))
			continue;
		size_t paren = stat.rfind(')');
		if (paren != std::string::npos && paren + 2 < stat.size() &&
		    stat[paren + 2] == 'Z')
			continue;
		pids.push_back(atol(name.c_str()));
	}
	std::sort(pids.begin(), pids.end());
	return pids;
}

std::vector<long> clocks()
{
	return running(std::string(APP) + "/eink-clock");
}

std::vector<long> keepers()
{
	return running(KEEPER);
}

std::string pid_list(const std::vector<long> &pids)
{
	std::string list;
	for (long pid : pids)
		list += " " + std::to_string(pid);
	return list;
}

// Who holds the bundle's lock, as the kernel tells it: "none" (no lock
// file), "free", or "held". A test lock (F_GETLK) takes nothing; flock's
// kind is tried too, and let go at once.
std::string lock_state()
{
	int fd = open(LOCK, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? "none" : "unreadable";
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
	if (!held && flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK)
		held = true;
	close(fd);
	return held ? "held" : "free";
}

const char *there(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? "yes" : "no";
}

// What is at FACE: "none", the folder and name of the bundled or owner's
// face of the same bytes, or "other".
std::string face_state()
{
	std::string face, other;
	if (!read_file(FACE, &face))
		return "none";
	std::string faces = std::string(APP) + "/faces";
	for (const char *dir : {faces.c_str(), OWNER_FACES})
		for (const std::string &name : dir_names(dir))
			if (read_file(std::string(dir) + "/" + name, &other) &&
			    other == face)
				return std::string(dir == OWNER_FACES
						       ? "owner"
						       : "faces") +
				       "/" + name;
	return "other";
}

// The file system type of /mnt/us, its last mount in /proc/mounts.
std::string us_type()
{
	std::string mounts, type = "none";
	if (!read_file("/proc/mounts", &mounts))
		return "unknown";
	size_t at = 0;
	while (at < mounts.size()) {
		size_t end = mounts.find('\n', at);
		if (end == std::string::npos)
			end = mounts.size();
		char dev[256], dir[256], fs[64];
		if (sscanf(mounts.substr(at, end - at).c_str(),
			   "%255s %255s %63s", dev, dir, fs) == 3 &&
		    strcmp(dir, "/mnt/us") == 0)
			type = fs;
		at = end + 1;
	}
	return type;
}

// The bundle's state as the kernel tells it, one "KEY VALUE" a line.
void state()
{
	std::string app = APP;
	printf("clocks%s\n", pid_list(clocks()).c_str());
	printf("keepers %zu\n", keepers().size());
	printf("lock.held %s\n", lock_state().c_str());
	printf("screen %s\n", there(app + "/eink-clock.screen"));
	printf("us %s\n", us_type().c_str());
	printf("pidfile %s\n", there(app + "/eink-clock.pid"));
	printf("pidfile.new %s\n", there(app + "/eink-clock.pid.new"));
	printf("lock %s\n", there(app + "/eink-clock.lock"));
	printf("face %s\n", face_state().c_str());
	printf("face.new %s\n", there(std::string(FACE) + ".new"));
}

// A line of figures for the host, under the step last begun.
void figure(const std::string &text)
{
	std::string step;
	if (!read_file(std::string(OUT_DIR) + "/.step", &step))
		step = "none";
	while (!step.empty() && step.back() == '\n')
		step.pop_back();
	std::string line = step + ": " + text + "\n";
	write_file(std::string(OUT_DIR) + "/figures.log", line.data(),
		   line.size(), O_APPEND);
}

// Each visible pixel's value from its place, so that a shift, a wrong
// stride or a short copy shows; never white, a cleared screen's pixel.
uint8_t pattern_at(const screen_t &s, uint32_t x, uint32_t y)
{
	uint32_t v = x * 7 + y * 13 + (x ^ y);
	return s.var.bits_per_pixel == 8 ? (uint8_t)(v % 251)
					 : (uint8_t)(1 + v % 15);
}

void draw_pattern()
{
	screen_t s = drawing_screen();
	for (uint32_t y = 0; y < s.var.yres; y++)
		for (uint32_t x = 0; x < s.var.xres; x++)
			put_raw_pixel(s, x, y, pattern_at(s, x, y));
	printf("%s: the pattern drawn on %ux%u\n", me, s.var.xres, s.var.yres);
}

// The visible lines against what they must hold: the pattern with the
// power-on bytes in the padding, or white pixels (the padding of a screen
// changed under a running clock may hold its drawing). A mismatch keeps
// the screen's bytes in /out/STEP.screen.raw.
int check_screen(const char *want)
{
	bool pattern = strcmp(want, "pattern") == 0;
	if (!pattern && strcmp(want, "cleared") != 0)
		die("screen: pattern or cleared, not '%s'", want);
	screen_t s = drawing_screen();
	uint8_t white = s.var.bits_per_pixel == 8 ? 255 : 0;
	// The bytes a line's visible pixels take; the rest is padding.
	size_t visible = ((size_t)s.var.xres * s.var.bits_per_pixel + 7) / 8;
	size_t wrong = 0, first = 0;
	for (uint32_t y = 0; y < s.var.yres; y++) {
		size_t line = (size_t)s.fix.line_length * y;
		for (uint32_t x = 0; x < s.var.xres; x++) {
			uint8_t w = pattern ? pattern_at(s, x, y) : white;
			if (raw_pixel(s, x, y) != w && wrong++ == 0)
				first =
				    line + (size_t)x * s.var.bits_per_pixel / 8;
		}
		for (size_t at = line + visible;
		     pattern && at < line + s.fix.line_length; at++)
			if (s.mem[at] != POWER_ON && wrong++ == 0)
				first = at;
	}
	if (wrong == 0) {
		printf("the screen %s, %zu bytes\n",
		       pattern ? "given back" : "cleared", s.bytes);
		return 0;
	}
	std::string step;
	if (read_file(std::string(OUT_DIR) + "/.step", &step)) {
		while (!step.empty() && step.back() == '\n')
			step.pop_back();
		write_file(std::string(OUT_DIR) + "/" + step + ".screen.raw",
			   s.mem, s.bytes);
	}
	uint32_t x = (uint32_t)(first % s.fix.line_length),
		 y = (uint32_t)(first / s.fix.line_length);
	fprintf(stderr,
		"%s: the screen is not %s: %zu pixels or padding bytes of its "
		"%zu bytes differ, the first at byte %u of line %u: %#04x\n",
		me, pattern ? "the pattern given back" : "cleared", wrong,
		s.bytes, x, y, s.mem[first]);
	return 1;
}

// The one process of a program, or -1 with a line saying what was found.
long only(const std::vector<long> &pids, const char *what)
{
	if (pids.size() == 1)
		return pids[0];
	fprintf(stderr, "%s: %zu %ss running, not one:%s\n", me, pids.size(),
		what, pid_list(pids).c_str());
	return -1;
}

// Waits up to ms for done(); the milliseconds it took, or -1.
template <class F> long wait_ms(long ms, F done)
{
	int64_t start = now_us();
	for (;;) {
		if (done())
			return (long)((now_us() - start) / 1000);
		if (now_us() - start > (int64_t)ms * 1000)
			return -1;
		sleep_us(5000);
	}
}

// SIGKILL to the clock: its keeper must give the screen back and end,
// letting go of the lock. To the keeper: the clock must end within a
// second (its parent-death signal), the lock free.
int kill_one(const char *which)
{
	bool clock = strcmp(which, "clock") == 0;
	if (!clock && strcmp(which, "keeper") != 0)
		die("kill: clock or keeper, not '%s'", which);
	long pid = only(clock ? clocks() : keepers(), which);
	if (pid < 0 ||
	    only(clock ? keepers() : clocks(), clock ? "keeper" : "clock") < 0)
		return 1;
	if (kill((pid_t)pid, SIGKILL) < 0)
		die("cannot kill %ld: %s", pid, strerror(errno));
	if (clock) {
		long ms = wait_ms(5000, [] {
			return keepers().empty() && lock_state() != "held";
		});
		if (ms < 0) {
			fprintf(
			    stderr,
			    "%s: 5 s after a kill -9 of the clock: keepers%s,"
			    " lock %s\n",
			    me, pid_list(keepers()).c_str(),
			    lock_state().c_str());
			return 1;
		}
		figure("the keeper ended " + std::to_string(ms) +
		       " ms after the clock's kill -9");
		printf("the clock killed; its keeper ended\n");
		return 0;
	}
	long ms = wait_ms(1000, [] { return clocks().empty(); });
	if (ms < 0) {
		fprintf(stderr,
			"%s: a second after a kill -9 of the keeper the clock "
			"still runs:%s\n",
			me, pid_list(clocks()).c_str());
		return 1;
	}
	figure("the clock ended " + std::to_string(ms) +
	       " ms after the keeper's kill -9");
	if (lock_state() == "held") {
		fprintf(stderr, "%s: the lock is held after the keeper's end\n",
			me);
		return 1;
	}
	printf("the keeper killed; the clock gone within a second, the lock "
	       "free\n");
	return 0;
}

// "Rss: N kB" lines of a smaps file: their sum, leaving out the mappings
// of skip (the framebuffer, which is the screen's memory, not the
// keeper's).
long smaps_rss_kb(const std::string &smaps, const char *skip, long *skipped)
{
	long sum = 0;
	bool skipping = false;
	*skipped = 0;
	size_t at = 0;
	while (at < smaps.size()) {
		size_t end = smaps.find('\n', at);
		if (end == std::string::npos)
			end = smaps.size();
		std::string line = smaps.substr(at, end - at);
		at = end + 1;
		long kb;
		// A mapping's head: "start-end perms offset dev inode [path]".
		if (!line.empty() && isxdigit((unsigned char)line[0]) &&
		    line.find('-') < line.find(' ')) {
			size_t slash = line.find('/');
			skipping = slash != std::string::npos &&
				   line.substr(slash) == skip;
		} else if (sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) {
			(skipping ? *skipped : sum) += kb;
		}
	}
	return sum;
}

int memory()
{
	long pid = only(keepers(), "keeper");
	if (pid < 0)
		return 1;
	std::string proc = "/proc/" + std::to_string(pid), smaps, rollup;
	if (!read_file(proc + "/smaps", &smaps) || smaps.empty())
		die("cannot read %s/smaps: %s", proc.c_str(), strerror(errno));
	long fb = 0, rss = smaps_rss_kb(smaps, FB_PATH, &fb), total = -1;
	if (read_file(proc + "/smaps_rollup", &rollup)) {
		size_t r = rollup.find("\nRss:");
		if (r != std::string::npos)
			total = atol(rollup.c_str() + r + 5);
	}
	figure("the keeper's Rss " + std::to_string(rss) +
	       " KB without the framebuffer (" + std::to_string(fb) +
	       " KB mapped from it; smaps_rollup Rss " + std::to_string(total) +
	       " KB)");
	if (rss > KEEPER_RSS_KB) {
		fprintf(stderr,
			"%s: the keeper (pid %ld) has %ld KB resident without "
			"the framebuffer, above %ld KB\n",
			me, pid, rss, KEEPER_RSS_KB);
		return 1;
	}
	printf("the keeper's memory at most %ld KB\n", KEEPER_RSS_KB);
	return 0;
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long cpu_ticks(long pid)
{
	std::string stat;
	if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
		return -1;
	size_t paren = stat.rfind(')');
	if (paren == std::string::npos)
		return -1;
	unsigned long long utime = 0, stime = 0;
	// After the name: state, then fields 4 to 13, then utime and stime.
	if (sscanf(stat.c_str() + paren + 2,
		   "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
		   &utime, &stime) != 2)
		return -1;
	return (long long)(utime + stime);
}

int cpu_share(const char *seconds)
{
	long pid = only(clocks(), "clock");
	if (pid < 0)
		return 1;
	long span = atol(seconds);
	long long before = cpu_ticks(pid);
	int64_t t0 = now_us();
	sleep_us((int64_t)span * 1000000);
	long long after = cpu_ticks(pid);
	int64_t t1 = now_us();
	if (before < 0 || after < 0)
		die("the clock %ld ended while its time was measured", pid);
	double share = 100.0 * (double)(after - before) /
		       (double)sysconf(_SC_CLK_TCK) / ((double)(t1 - t0) / 1e6);
	char text[128];
	snprintf(text, sizeof text,
		 "the clock used %.1f %% of a processor "
		 "over %.1f s",
		 share, (double)(t1 - t0) / 1e6);
	figure(text);
	printf("the clock's processor time measured\n");
	return 0;
}

// The disk to write out to: the one with our serial, else DISK_PATH.
std::string out_disk()
{
	for (const std::string &name : dir_names("/sys/block")) {
		std::string serial;
		if (read_file("/sys/block/" + name + "/serial", &serial) &&
		    serial.compare(0, strlen(DISK_SERIAL), DISK_SERIAL) == 0 &&
		    (serial.size() == strlen(DISK_SERIAL) ||
		     serial[strlen(DISK_SERIAL)] == '\n'))
			return "/dev/" + name;
	}
	return DISK_PATH;
}

[[noreturn]] void watchdog(const char *arg)
{
	long seconds = atol(arg);
	sleep_us((int64_t)seconds * 1000000);
	std::string step;
	if (!read_file(std::string(OUT_DIR) + "/.step", &step))
		step = "none";
	while (!step.empty() && step.back() == '\n')
		step.pop_back();
	finish(("the steps did not end in " + std::to_string(seconds) +
		" s; the last one begun: " + step)
		   .c_str());
}

// The files of OUT_DIR in name order, each as "NAME SIZE\n" and its bytes,
// then "end\n": exact bytes, whatever they hold.
std::string pack_out()
{
	std::string pack = DISK_MAGIC;
	for (const std::string &name : dir_names(OUT_DIR)) {
		std::string bytes;
		if (!read_file(std::string(OUT_DIR) + "/" + name, &bytes))
			continue;
		pack += name + " " + std::to_string(bytes.size()) + "\n";
		pack += bytes;
	}
	return pack + "end\n";
}

[[noreturn]] void finish(const char *note)
{
	finish_on_error = false;
	std::string text = std::string(note) + "\n";
	write_file(std::string(OUT_DIR) + "/finish", text.data(), text.size());
	std::string pack = pack_out();
	std::string disk = out_disk();
	int fd = open(disk.c_str(), O_WRONLY | O_CLOEXEC);
	bool ok = fd >= 0 && write_all(fd, pack.data(), pack.size()) &&
		  fsync(fd) == 0;
	if (!ok)
		fprintf(stderr, "%s: cannot write %s: %s\n", me, disk.c_str(),
			strerror(errno));
	else
		printf("%s: %zu bytes written out (%s)\n", me, pack.size(),
		       note);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	die("cannot power off: %s", strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
	const char *base = strrchr(argv[0], '/');
	base = base ? base + 1 : argv[0];
	bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 ||
				  strcmp(argv[1], "-h") == 0);
	if (help) {
		fputs(USAGE, stdout);
		return 0;
	}
	if (strcmp(base, "eips") == 0) {
		me = "eips";
		finish_on_error = true;
		return eips_main(argc, argv);
	}
	const char *cmd = argc > 1 ? argv[1] : "";
	if (strcmp(cmd, "fb") == 0 && argc == 6)
		set_geometry(argv + 2);
	else if (strcmp(cmd, "settime") == 0 && argc == 3)
		set_time(argv[2]);
	else if (strcmp(cmd, "wait-frames") == 0 && argc == 5)
		return wait_frames(argv[2], argv[3], argv[4]);
	else if (strcmp(cmd, "state") == 0 && argc == 2)
		state();
	else if (strcmp(cmd, "watchdog") == 0 && argc == 3)
		watchdog(argv[2]);
	else if (strcmp(cmd, "finish") == 0 && argc == 3)
		finish(argv[2]);
	else if (strcmp(cmd, "pattern") == 0 && argc == 2)
		draw_pattern();
	else if (strcmp(cmd, "screen") == 0 && argc == 3)
		return check_screen(argv[2]);
	else if (strcmp(cmd, "kill") == 0 && argc == 3)
		return kill_one(argv[2]);
	else if (strcmp(cmd, "memory") == 0 && argc == 2)
		return memory();
	else if (strcmp(cmd, "cpu") == 0 && argc == 3)
		return cpu_share(argv[2]);
	else
		die("unknown command (see --help)");
	return 0;
}
