// eink-keeper: runs eink-clock as its own child and keeps it. For as long
// as it lives it holds a write lock (fcntl) on eink-clock.lock, and a read
// lock on the bundle's folder, which outlives a deleted lock file, so "is
// the clock running" is the kernel's answer, never a remembered number; the
// kernel drops the locks however the keeper ends. Before the clock starts
// it saves the screen into eink-clock.screen, for this boot only, and
// gives it back when the clock ends, stopped or on its own. start and stop
// run it, also with standard input, output or error closed.
//
// Standard C library and Linux headers only, no printf (on 64-bit ARM
// musl's brings in 128-bit long double formatting), and only calls that
// Linux 2.6.22 has: pipe and fcntl(FD_CLOEXEC) rather than pipe2 or
// O_CLOEXEC, dup2 rather than dup3, sigaction, sigsuspend, setitimer,
// waitpid, poll, getdents64, O_NOFOLLOW and O_EXCL.
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static const char USAGE[] =
    "usage: eink-keeper start DIR [MIN_FRAME_MS]\n"
    "       eink-keeper stop DIR\n"
    "       eink-keeper status DIR\n"
    "Keeps DIR/eink-clock (DIR: the bundle's folder).\n"
    "start  saves the screen in DIR/eink-clock.screen and runs the clock "
    "in the\n"
    "       background, its errors in DIR/eink-clock.log, holding a lock on\n"
    "       DIR/eink-clock.lock; says \"eink-clock started (pid N)\" once it "
    "has\n"
    "       run a second, else its first error line\n"
    "stop   ends it (TERM, KILL after 3 s) and returns once the screen is "
    "back\n"
    "status exit 0 when a clock runs, 3 when not\n"
    "A clock that ends is not restarted; its screen is given back.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments, 3 not running.\n";

// How long a caller waits for a keeper that is still starting, or for a
// stop or start that holds the lock for a moment: as long as the shell's
// lock of old waited.
static const int SETTLE_TICKS = 600; // of 50 ms
// How long stop waits for the keeper to end after TERM: the clock's 3
// seconds before KILL, a bounded eips and the screen given back.
static const int STOP_TICKS = 600;
static const unsigned CLOCK_GRACE_S = 3;
static const unsigned EIPS_BOUND_S = 10;
// The clock stops within moments when it cannot use the screen.
static const unsigned AT_ONCE_S = 1;

static const char FB_PATH[] = "/dev/fb0";
static const char UPDATE_PATH[] = "/proc/eink_fb/update_display";
static const char SCREEN_MAGIC[] = "eink-clock screen";

// What the command's lines begin with: "start", "stop" or "eink-keeper".
static const char *who = "eink-keeper";
// The paths side by side, so that they take one or two pages of memory,
// not one each.
static const size_t PATH_BYTES = 1056;
static char paths[5][PATH_BYTES];
static char *const clock_path = paths[0];
static char *const lock_path = paths[1];
static char *const screen_path = paths[2];
static char *const screen_new_path = paths[3];
static char *const log_path = paths[4];
static int lock_fd = -1;
static bool lock_writable = false;
// The bundle's folder, on which a keeper also holds a read lock for its
// life: it cannot be removed as the lock file can, so a keeper whose lock
// file was deleted is still found. The lock covers one byte at the offset
// of the clock's pid (0 while it starts), which F_GETLK tells.
static const char *dir = "";
static int dir_fd = -1;

static volatile sig_atomic_t got_term = 0;
static volatile sig_atomic_t got_alarm = 0;
// The signal mask the keeper was started with, and the one it waits in.
static sigset_t start_mask;
static sigset_t wait_mask;
// The signals the keeper handles, and which of them its caller ignored:
// the clock gets them as they came, as if start had run it itself.
static const int HANDLED[] = {SIGTERM, SIGINT, SIGCHLD, SIGALRM, SIGPIPE};
static bool was_ignored[sizeof HANDLED / sizeof HANDLED[0]];
static bool caught[sizeof HANDLED / sizeof HANDLED[0]];

// One line being composed, written in one write so that lines of several
// processes in one log do not interleave.
static char line[1024];
static size_t line_len = 0;

static void add(const char *s)
{
	size_t n = strlen(s);
	if (n > sizeof line - 1 - line_len)
		n = sizeof line - 1 - line_len;
	memcpy(line + line_len, s, n);
	line_len += n;
}

// Writes v in decimal, NUL-terminated, into out (24 bytes).
static void decimal(char *out, long v)
{
	char digits[24];
	int n = 0;
	unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
	do {
		digits[n++] = (char)('0' + u % 10);
		u /= 10;
	} while (u != 0);
	if (v < 0)
		digits[n++] = '-';
	for (int i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	out[n] = '\0';
}

static void add_num(long v)
{
	char s[24];
	decimal(s, v);
	add(s);
}

static void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= (size_t)w;
	}
}

// Ends the line and writes it to fd; the next line starts empty.
static void say(int fd)
{
	line[line_len++] = '\n';
	write_all(fd, line, line_len);
	line_len = 0;
}

// "WHO: WHAT PATH: the error", composed.
static void add_fail(const char *what, const char *path, int err)
{
	add(who);
	add(": ");
	add(what);
	add(path);
	add(": ");
	add(strerror(err));
}

// The same on standard error.
static void fail_line(const char *what, const char *path, int err)
{
	add_fail(what, path, err);
	say(2);
}

// s appended to the string at out; returns its new end.
static char *append(char *out, const char *s)
{
	size_t n = strlen(s);
	memcpy(out, s, n + 1);
	return out + n;
}

// "A B C" as a line on standard error.
static void say_str(const char *a, const char *b, const char *c)
{
	add(a);
	add(b);
	add(c);
	say(2);
}

static bool join(char *out, const char *folder, const char *name)
{
	size_t d = strlen(folder), n = strlen(name);
	if (d + 1 + n + 1 > PATH_BYTES)
		return false;
	memcpy(out, folder, d);
	out[d] = '/';
	memcpy(out + d + 1, name, n + 1);
	return true;
}

static void cloexec(int fd)
{
	fcntl(fd, F_SETFD, FD_CLOEXEC);
}

static void on_signal(int sig)
{
	if (sig == SIGTERM || sig == SIGINT)
		got_term = 1;
	else if (sig == SIGALRM)
		got_alarm = 1;
}

// The handled signals are caught but blocked, so that they arrive only
// where the keeper waits for them (sigsuspend): none is lost between a
// look and the wait, and no call is interrupted elsewhere.
static void catch_signals(bool keeper)
{
	sigset_t block;
	sigemptyset(&block);
	for (size_t i = 0; i < sizeof HANDLED / sizeof HANDLED[0]; i++) {
		// stop waits for eips only; an interrupt ends it as usual.
		if (!keeper && (HANDLED[i] == SIGTERM || HANDLED[i] == SIGINT))
			continue;
		struct sigaction old;
		sigaction(HANDLED[i], nullptr, &old);
		was_ignored[i] = old.sa_handler == SIG_IGN;
		caught[i] = true;
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sigemptyset(&sa.sa_mask);
		// A write to a start that has gone fails, and nothing more.
		sa.sa_handler = HANDLED[i] == SIGPIPE ? SIG_IGN : on_signal;
		sigaction(HANDLED[i], &sa, nullptr);
		sigaddset(&block, HANDLED[i]);
	}
	sigprocmask(SIG_BLOCK, &block, &start_mask);
	wait_mask = start_mask;
	for (int sig : HANDLED)
		if (sigismember(&block, sig))
			sigdelset(&wait_mask, sig);
}

// In a child about to exec: the signals as the keeper's caller left them.
static void uncatch_signals()
{
	for (size_t i = 0; i < sizeof HANDLED / sizeof HANDLED[0]; i++) {
		if (!caught[i])
			continue;
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sigemptyset(&sa.sa_mask);
		sa.sa_handler = was_ignored[i] ? SIG_IGN : SIG_DFL;
		sigaction(HANDLED[i], &sa, nullptr);
	}
	sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

// poll rather than nanosleep: on 32-bit targets the C library's
// nanosleep carries a 64-bit time conversion the keeper has no room for.
static void nap()
{
	poll(nullptr, 0, 50);
}

// alarm(seconds), through the call itself: on 32-bit targets the C
// library's carries a 64-bit time conversion the keeper has no room for.
// The kernel's struct itimerval: interval, then value, each seconds and
// microseconds as longs.
static void set_alarm(unsigned seconds)
{
	long t[4] = {0, 0, (long)seconds, 0};
	syscall(SYS_setitimer, ITIMER_REAL, t, nullptr);
}

// Waits for the child pid to end, its status in *status: 1 when it has
// ended, 0 when seconds (0: no bound) have passed first, -1 when a stop is
// asked for first and until_stop is set. For the clock, which leads a
// process group of its own, what it leaves running in that group (an eips
// it started) is killed once it has ended and before it is reaped: while
// the clock is a zombie its number still names that group and no other.
static int wait_child(pid_t pid, unsigned seconds, bool until_stop, int *status,
		      bool leader = false)
{
	got_alarm = 0;
	set_alarm(seconds);
	int r = 1;
	for (;;) {
		siginfo_t si;
		memset(&si, 0, sizeof si);
		if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) <
			0 &&
		    errno != EINTR) {
			waitpid(pid, status, WNOHANG);
			break;
		}
		if (si.si_pid == pid) {
			if (leader)
				kill(-pid, SIGKILL);
			waitpid(pid, status, 0);
			break;
		}
		if (until_stop && got_term) {
			r = -1;
			break;
		}
		if (seconds != 0 && got_alarm) {
			r = 0;
			break;
		}
		sigsuspend(&wait_mask);
	}
	set_alarm(0);
	return r;
}

// Finds an executable NAME on PATH as execlp would, its path into out
// (PATH_BYTES); false when there is none. Searched here rather than by
// execlp, whose own search the keeper has no room for.
static bool on_path(const char *name, char *out)
{
	const char *p = "/usr/local/bin:/bin:/usr/bin";
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "PATH=", 5) == 0) {
			p = *e + 5;
			break;
		}
	for (;;) {
		const char *end = strchr(p, ':');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n + strlen(name) + 3 < PATH_BYTES) {
			memcpy(out, n ? p : ".", n ? n : 1);
			out[n ? n : 1] = '/';
			append(out + (n ? n : 1) + 1, name);
			if (access(out, X_OK) == 0)
				return true;
		}
		if (end == nullptr)
			return false;
		p = end + 1;
	}
}

// Runs eips with one argument, bounded: a hung eips is killed. Null when
// it did its work, else what went wrong.
static const char *eips(const char *arg)
{
	char path[PATH_BYTES];
	if (!on_path("eips", path))
		return "eips cannot be run";
	pid_t pid = fork();
	if (pid < 0)
		return "eips cannot be started";
	if (pid == 0) {
		uncatch_signals();
		char *args[3] = {(char *)"eips", (char *)arg, nullptr};
		execv(path, args);
		_exit(127);
	}
	int status = 0;
	if (wait_child(pid, EIPS_BOUND_S, false, &status) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return "eips hung";
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
		return "eips cannot be run";
	return status == 0 ? nullptr : "eips failed";
}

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
static const char *found_saved = nullptr;
// Whether start kept the screen saved by a keeper that was killed.
static bool kept_saved = false;

enum save_t { SAVED, NO_SCREEN, SAVE_FAILED };

// Saves the screen into eink-clock.screen, streamed line by line from the
// mapping and never held in memory; written beside it in full, then moved
// in. A screen saved by a keeper that was killed is the one from before
// that clock and stays, when it fits the screen. A screen that cannot be
// opened or mapped is left for the clock to name. On SAVE_FAILED errno
// says why.
static save_t save_screen()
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
static bool give_back_failed = false;
static char given[160];

static const char *give_back()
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

// The pid of whoever holds the lock, 0 when nobody does, -1 on failure.
static pid_t holder()
{
	if (lock_fd < 0)
		return 0;
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (fcntl(lock_fd, F_GETLK, &fl) < 0)
		return -1;
	return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

// The keeper that holds the folder's lock, 0 when none does (or the folder
// cannot be opened), and its clock's pid in *clock (0 while it starts).
static pid_t dir_holder(pid_t *clock)
{
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (dir_fd < 0 || fcntl(dir_fd, F_GETLK, &fl) < 0 ||
	    fl.l_type == F_UNLCK)
		return 0;
	*clock = (pid_t)fl.l_start;
	return fl.l_pid;
}

// The keeper's lock on the folder moved to the byte at clock.
static void dir_mark(pid_t clock, pid_t before)
{
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_RDLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = clock;
	fl.l_len = 1;
	if (dir_fd < 0 || fcntl(dir_fd, F_SETLK, &fl) < 0 || clock == before)
		return;
	fl.l_type = F_UNLCK;
	fl.l_start = before;
	fcntl(dir_fd, F_SETLK, &fl);
}

// Whether the keeper k still holds the lock file's lock or the folder's.
static bool holds(pid_t k)
{
	pid_t c = 0;
	return holder() == k || dir_holder(&c) == k;
}

// Takes the lock without waiting: a write lock where the lock file could be
// opened for writing, else a read lock, which a keeper's excludes as well.
// No lock file at all is a free lock.
static bool try_lock()
{
	if (lock_fd < 0)
		return true;
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = lock_writable ? F_WRLCK : F_RDLCK;
	fl.l_whence = SEEK_SET;
	return fcntl(lock_fd, F_SETLK, &fl) == 0;
}

// What the lock file holds, NUL-terminated: "KEEPER CLOCK" while a clock
// runs, "ended HOW" after it ended on its own, empty otherwise.
static char content[256];

static void read_content()
{
	ssize_t n =
	    lock_fd < 0 ? 0 : pread(lock_fd, content, sizeof content - 1, 0);
	content[n > 0 ? n : 0] = '\0';
	char *nl = strchr(content, '\n');
	if (nl)
		*nl = '\0';
}

static long number_at(const char **p)
{
	long v = 0;
	const char *s = *p;
	if (*s < '0' || *s > '9')
		return -1;
	while (*s >= '0' && *s <= '9' && v < 100000000)
		v = v * 10 + (*s++ - '0');
	*p = s;
	return v;
}

// The clock of the keeper named in the lock file, or 0 when it names none.
static pid_t clock_of(pid_t keeper)
{
	const char *p = content;
	long k = number_at(&p);
	if (k != keeper || *p++ != ' ')
		return 0;
	long c = number_at(&p);
	return c > 0 && *p == '\0' ? (pid_t)c : 0;
}

// The line composed, as the lock file's content. Always a record of the
// same length, padded with newlines and written in place: once the first
// has been written, a full disk cannot make the lock file lose the
// clock's number. False (errno) when it cannot be written.
static const size_t RECORD_BYTES = 160;

static bool write_content()
{
	char record[RECORD_BYTES];
	memset(record, '\n', sizeof record);
	memcpy(record, line,
	       line_len < RECORD_BYTES ? line_len : RECORD_BYTES - 1);
	line_len = 0;
	if (!lock_writable)
		return true;
	return pwrite(lock_fd, record, sizeof record, 0) ==
	       (ssize_t)sizeof record;
}

enum settle_t { FREE, RUNNING, BUSY, LOCK_FAILED };

// Waits until the lock is free, and then holds it, or is held by a keeper
// whose clock runs (*keeper and *clock). A keeper still starting its clock,
// or a stop or start that holds the lock for a moment, is waited for; BUSY
// when that lasts. On LOCK_FAILED errno says why.
static settle_t settle(pid_t *keeper, pid_t *clock)
{
	for (int tick = 0;; tick++) {
		if (try_lock()) {
			// A keeper whose lock file was removed holds the
			// folder still.
			*keeper = dir_holder(clock);
			if (*keeper == 0)
				return FREE;
			if (*clock > 0)
				return RUNNING;
			if (tick >= SETTLE_TICKS)
				return BUSY;
			nap();
			continue;
		}
		if (errno != EAGAIN && errno != EACCES)
			return LOCK_FAILED;
		pid_t h = holder();
		if (h < 0)
			return LOCK_FAILED;
		*keeper = h;
		if (h > 0) {
			read_content();
			*clock = clock_of(h);
			if (*clock > 0)
				return RUNNING;
		}
		if (tick >= SETTLE_TICKS)
			return BUSY;
		nap();
	}
}

static void say_busy(pid_t h)
{
	add(who);
	add(": another start or stop");
	if (h > 0) {
		add(" (pid ");
		add_num(h);
		add(")");
	}
	add(" holds ");
	add(lock_path);
}

// Opens the lock file, for writing where it can; false (errno) when it
// cannot be opened, or made where make is set. A link there is not
// followed: the keeper writes into what it opens.
static bool open_lock(bool make)
{
	int rw = O_RDWR | O_NOFOLLOW;
	lock_fd = open(lock_path, make ? rw | O_CREAT : rw, 0644);
	lock_writable = lock_fd >= 0;
	if (lock_fd < 0 && !make && errno != ENOENT)
		lock_fd = open(lock_path, O_RDONLY | O_NOFOLLOW);
	if (lock_fd < 0)
		return false;
	cloexec(lock_fd);
	return true;
}

// For stop and status: the folder and its lock file opened, no lock file
// being no keeper's. False, the line said, when either cannot be opened.
static bool open_both()
{
	if (dir_fd < 0) {
		fail_line("cannot open ", dir, errno);
		return false;
	}
	if (!open_lock(false) && errno != ENOENT) {
		fail_line("cannot open ", lock_path, errno);
		return false;
	}
	return true;
}

// "it had ended: HOW" from a lock file whose keeper has gone.
static bool ended_note()
{
	read_content();
	if (strncmp(content, "ended ", 6) == 0) {
		add(" (it had ended: ");
		add(content + 6);
		add(")");
		return true;
	}
	const char *p = content;
	if (number_at(&p) > 0) {
		add(" (it had ended with its keeper)");
		return true;
	}
	return false;
}

static int cmd_status()
{
	if (!open_both())
		return 1;
	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE:
		add("eink-clock is not running");
		ended_note();
		say(1);
		return 3;
	case RUNNING:
		add("eink-clock is running (pid ");
		add_num(clock);
		add(")");
		say(1);
		return 0;
	case BUSY:
		say_busy(keeper);
		say(2);
		return 1;
	case LOCK_FAILED:
		break;
	}
	fail_line("cannot lock ", lock_path, errno);
	return 1;
}

// The screen saved by a keeper that has gone given back, with a line in
// the log when something was done; false, the line said on standard
// error, when it could not be.
static bool give_back_here()
{
	const char *how = give_back();
	if (strcmp(how, "no saved screen") == 0)
		return true;
	int log = open(log_path, O_WRONLY | O_APPEND | O_NOFOLLOW);
	if (log >= 0) {
		add("eink-keeper: stop: ");
		add(how);
		say(log);
		close(log);
	}
	if (!give_back_failed)
		return true;
	add("stop: ");
	add(how);
	say(2);
	return false;
}

static int cmd_stop()
{
	catch_signals(false);
	if (!open_both())
		return 1;
	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE: {
		// A keeper that was killed left its saved screen.
		add("eink-clock is not running");
		bool noted = ended_note();
		char said[sizeof line];
		memcpy(said, line, line_len);
		size_t said_len = line_len;
		line_len = 0;
		bool back = !lock_writable || give_back_here();
		if (noted)
			write_content();
		memcpy(line, said, said_len);
		line_len = said_len;
		say(1);
		return back ? 0 : 1;
	}
	case RUNNING:
		break;
	case BUSY:
		say_busy(keeper);
		say(2);
		return 1;
	case LOCK_FAILED:
		fail_line("cannot lock ", lock_path, errno);
		return 1;
	}
	if (kill(keeper, SIGTERM) < 0 && errno != ESRCH) {
		fail_line("cannot stop the keeper of ", clock_path, errno);
		return 1;
	}
	// Gone once neither lock is its: the keeper reaps its clock before
	// it ends.
	for (int tick = 0; holds(keeper); tick++) {
		if (tick >= STOP_TICKS) {
			add("stop: eink-keeper (pid ");
			add_num(keeper);
			add("), the keeper of eink-clock (pid ");
			add_num(clock);
			add("), does not end");
			say(2);
			return 1;
		}
		nap();
	}
	// The keeper says how the screen went; one killed before it gave the
	// screen back left it saved, and it is given back here.
	bool back = true;
	if (try_lock() && lock_fd >= 0) {
		read_content();
		if (strncmp(content, "failed ", 7) == 0) {
			add("stop: ");
			add(content + 7);
			say(2);
			back = false;
		} else if (lock_writable) {
			back = give_back_here();
		}
	}
	add("eink-clock stopped (pid ");
	add_num(clock);
	add(")");
	say(1);
	return back ? 0 : 1;
}

// The report of a keeper to the start that waits for it: the exit status
// as one digit, '+' when the keeper goes on keeping a clock or '-' when it
// ends at once, then the line to print, on standard output for 0.
static int report_fd = -1;

static void report(int status, bool stays = false)
{
	if (report_fd < 0) {
		line_len = 0;
		return;
	}
	char s[3] = {(char)('0' + status), stays ? '+' : '-', '\0'};
	char text[sizeof line];
	memcpy(text, line, line_len);
	text[line_len] = '\0';
	line_len = 0;
	add(s);
	add(text); // cut, as every line is, to leave room for its end
	say(report_fd);
	close(report_fd);
	report_fd = -1;
}

// How the clock ended, for the log and the lock file.
static void add_end(int status)
{
	if (WIFSIGNALED(status)) {
		add("killed by signal ");
		add_num(WTERMSIG(status));
	} else {
		add("exit status ");
		add_num(WEXITSTATUS(status));
	}
}

static void log_line()
{
	say(2); // the log
}

// A start that fails before its clock runs keeps no screen it saved
// itself: a later stop would paint it back over whatever is there by then.
// One saved by a keeper that was killed stays, for the next stop.
static void drop_saved()
{
	if (!kept_saved)
		unlink(screen_path);
}

// Nothing of the caller's stays open but 0 to 2: a pipe held here would
// keep a caller reading from start waiting. Those open are listed in
// /proc/self/fd; without /proc, every number up to the limit is closed,
// as far as a bounded count goes.
static void keep_fd_or_close(int fd, int listing)
{
	if (fd > 2 && fd != lock_fd && fd != report_fd && fd != dir_fd &&
	    fd != listing)
		close(fd);
}

static void close_inherited()
{
	int fds = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	if (fds >= 0) {
		// struct linux_dirent64: inode, offset, length, type, name.
		alignas(8) char buf[1024];
		long n;
		while ((n = syscall(SYS_getdents64, fds, buf, sizeof buf)) > 0)
			for (long at = 0; at < n;) {
				const char *d = buf + at;
				unsigned short len;
				memcpy(&len, d + 16, sizeof len);
				const char *name = d + 19;
				long fd = number_at(&name);
				if (fd >= 0)
					keep_fd_or_close((int)fd, fds);
				at += len;
			}
		close(fds);
		if (n == 0)
			return;
	}
	// The kernel's struct rlimit, two unsigned longs (the C library's
	// wrapper would bring a newer call and its fallback along).
	unsigned long rl[2];
	unsigned long most = 1 << 16;
#ifdef SYS_ugetrlimit
	long r = syscall(SYS_ugetrlimit, RLIMIT_NOFILE, rl);
#else
	long r = syscall(SYS_getrlimit, RLIMIT_NOFILE, rl);
#endif
	if (r == 0 && rl[0] < most)
		most = rl[0];
	for (unsigned long fd = 3; fd < most; fd++)
		keep_fd_or_close((int)fd, -1);
}

// A start that fails: its line reported, the screen it saved dropped
// where drop is set.
static int start_failed(const char *what, const char *path, int err, bool drop)
{
	add_fail(what, path, err);
	report(1);
	if (drop)
		drop_saved();
	return 1;
}

// The keeper itself, in its own session: takes the lock or finds the
// clock running, saves the screen, starts the clock and keeps it.
static int keeper_main(int argc, char **argv)
{
	setsid();
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
	close_inherited();
	catch_signals(true);
	// The clock outlives the terminal it was started from.
	struct sigaction ign;
	memset(&ign, 0, sizeof ign);
	ign.sa_handler = SIG_IGN;
	sigaction(SIGHUP, &ign, nullptr);

	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE:
		break;
	case RUNNING:
		add("eink-clock is already running (pid ");
		add_num(clock);
		add(")");
		report(0);
		return 0;
	case BUSY:
		say_busy(keeper);
		report(1);
		return 1;
	case LOCK_FAILED:
		return start_failed("cannot lock ", lock_path, errno, false);
	}
	dir_mark(0, 0);
	// Empty while the clock starts.
	if (!write_content()) {
		return start_failed("cannot write ", lock_path,
				    errno == 0 ? ENOSPC : errno, false);
	}
	if (save_screen() == SAVE_FAILED) {
		return start_failed("cannot save the screen in ", screen_path,
				    errno, false);
	}
	int log =
	    open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW,
		 0644);
	if (log < 0) {
		return start_failed("cannot write ", log_path, errno, true);
	}
	dup2(log, 2);
	close(log);
	if (found_saved) {
		add("eink-keeper: ");
		add(found_saved);
		log_line();
	}

	// The child says over this pipe why its exec failed; the pipe closes
	// on a successful exec, however long that takes.
	int exec_pipe[2];
	if (pipe(exec_pipe) < 0) {
		return start_failed("cannot start the clock", "", errno, true);
	}
	cloexec(exec_pipe[0]);
	cloexec(exec_pipe[1]);
	pid_t self = getpid();
	clock = fork();
	if (clock < 0) {
		return start_failed("cannot start the clock", "", errno, true);
	}
	if (clock == 0) {
		// Dies with its keeper, a kill -9 of it too; a keeper already
		// gone is seen by the check after.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != self)
			_exit(1);
		setpgid(0, 0);
		uncatch_signals();
		char *args[3] = {clock_path, argc > 3 ? argv[3] : nullptr,
				 nullptr};
		execv(clock_path, args);
		int err = errno;
		write_all(exec_pipe[1], (const char *)&err, sizeof err);
		_exit(127);
	}
	setpgid(clock, clock); // as the child does, whichever comes first
	close(exec_pipe[1]);
	int err = 0;
	ssize_t n;
	do
		n = read(exec_pipe[0], &err, sizeof err);
	while (n < 0 && errno == EINTR);
	close(exec_pipe[0]);
	int status = 0;
	if (n > 0) {
		waitpid(clock, &status, 0);
		return start_failed("cannot run ", clock_path, err, true);
	}
	// The second counts from the exec.
	if (wait_child(clock, AT_ONCE_S, false, &status, true) == 1) {
		char first[512];
		int fd = open(log_path, O_RDONLY);
		ssize_t r = fd < 0 ? -1 : read(fd, first, sizeof first - 1);
		if (fd >= 0)
			close(fd);
		first[r > 0 ? r : 0] = '\0';
		char *nl = strchr(first, '\n');
		if (nl)
			*nl = '\0';
		// The screen back before start says so.
		add("eink-keeper: eink-clock (pid ");
		add_num(clock);
		add(") stopped at once, ");
		add_end(status);
		add("; ");
		add(give_back());
		log_line();
		add("start: eink-clock stopped at once: ");
		add(first[0] ? first : "no message");
		report(1);
		return 1;
	}
	add_num(self);
	add(" ");
	add_num(clock);
	write_content();
	dir_mark(clock, 0);
	add("eink-clock started (pid ");
	add_num(clock);
	add(")");
	report(0, true);

	int r = wait_child(clock, 0, true, &status, true);
	if (r < 0) {
		// Stopped: no longer running for anyone who asks from now on.
		// The clock's group has the clock and what it has started.
		write_content();
		dir_mark(0, clock);
		kill(-clock, SIGTERM);
		if (wait_child(clock, CLOCK_GRACE_S, false, &status, true) ==
		    0) {
			kill(-clock, SIGKILL);
			wait_child(clock, 0, false, &status, true);
		}
		const char *how = give_back();
		// For the stop that waits: what did not go as it should.
		if (give_back_failed) {
			add("failed ");
			add(how);
			write_content();
		}
		add("eink-keeper: eink-clock (pid ");
		add_num(clock);
		add(") stopped; ");
		add(how);
		log_line();
		close(dir_fd);
		return 0;
	}
	// Said before the screen is given back, which takes a while: a stop
	// meanwhile waits, and then says how the clock had ended.
	add("ended ");
	add_end(status);
	write_content();
	dir_mark(0, clock);
	const char *how = give_back();
	add("eink-keeper: eink-clock (pid ");
	add_num(clock);
	add(") ended on its own, ");
	add_end(status);
	add("; ");
	add(how);
	log_line();
	close(dir_fd);
	return 0;
}

static int cmd_start(int argc, char **argv)
{
	if (access(clock_path, X_OK) < 0) {
		add("start: ");
		add(clock_path);
		add(": missing or not executable");
		say(2);
		return 1;
	}
	if (!open_lock(true)) {
		fail_line("cannot create ", lock_path, errno);
		return 1;
	}
	// The clock falls back to eips where the update file cannot be
	// opened; with neither it runs, and the panel shows nothing new.
	int upd = open(UPDATE_PATH, O_WRONLY);
	if (upd >= 0)
		close(upd);
	else if (char path[PATH_BYTES]; !on_path("eips", path))
		say_str("start: the panel cannot be refreshed: no ",
			UPDATE_PATH, " and no eips on PATH");
	int rep[2];
	if (pipe(rep) < 0) {
		fail_line("cannot start the keeper: ", "pipe", errno);
		return 1;
	}
	cloexec(rep[0]);
	cloexec(rep[1]);
	pid_t pid = fork();
	if (pid < 0) {
		fail_line("cannot start the keeper: ", "fork", errno);
		return 1;
	}
	if (pid == 0) {
		close(rep[0]);
		report_fd = rep[1];
		_exit(keeper_main(argc, argv));
	}
	close(rep[1]);
	close(lock_fd);
	char got[sizeof line + 2];
	size_t have = 0;
	for (;;) {
		ssize_t r = read(rep[0], got + have, sizeof got - 1 - have);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		have += (size_t)r;
	}
	if (have < 3 || (got[0] != '0' && got[0] != '1')) {
		// Said from its end, not the log, which may still be an
		// earlier run's.
		int ks = 0;
		waitpid(pid, &ks, 0);
		add("start: the keeper (pid ");
		add_num(pid);
		add(") ended before the clock started, ");
		add_end(ks);
		say(2);
		return 1;
	}
	int status = got[0] - '0';
	write_all(status == 0 ? 1 : 2, got + 2, have - 2);
	// A keeper that ends with its report is gone before start returns.
	if (got[1] != '+')
		waitpid(pid, nullptr, 0);
	return status;
}

// Descriptors 0 to 2 made safe: /dev/null where one is closed, so that
// nothing the keeper opens gets a number that means standard input,
// output or error to it or its clock.
static void std_fds()
{
	for (;;) {
		int fd = open("/dev/null", O_RDWR);
		if (fd < 0)
			return;
		if (fd > 2) {
			close(fd);
			return;
		}
	}
}

int main(int argc, char **argv)
{
	std_fds();
	if (argc > 1 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		write_all(1, USAGE, sizeof USAGE - 1);
		return 0;
	}
	const char *cmd = argc > 1 ? argv[1] : "";
	int most = strcmp(cmd, "start") == 0 ? 4 : 3;
	if (strcmp(cmd, "start") != 0 && strcmp(cmd, "stop") != 0 &&
	    strcmp(cmd, "status") != 0) {
		add("eink-keeper: ");
		add(argc > 1 ? "unknown command '" : "a command is needed");
		if (argc > 1) {
			add(cmd);
			add("'");
		}
		add(" (see --help)");
		say(2);
		return 2;
	}
	if (argc < 3 || argc > most || argv[2][0] == '\0') {
		add("eink-keeper: ");
		add(cmd);
		add(argc < 3 || argv[2][0] == '\0'
			? " needs DIR, the bundle's folder (see --help)"
			: " takes DIR and, for start, MIN_FRAME_MS (see "
			  "--help)");
		say(2);
		return 2;
	}
	if (strcmp(cmd, "status") != 0)
		who = cmd;
	dir = argv[2];
	if (!join(clock_path, dir, "eink-clock") ||
	    !join(lock_path, dir, "eink-clock.lock") ||
	    !join(screen_path, dir, "eink-clock.screen") ||
	    !join(screen_new_path, dir, "eink-clock.screen.new") ||
	    !join(log_path, dir, "eink-clock.log")) {
		add("eink-keeper: DIR is too long (see --help)");
		say(2);
		return 2;
	}
	// Before the lock file, so that at the keeper's end, however it ends,
	// this lock goes first: a keeper never seems to hold the folder alone.
	dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (dir_fd >= 0)
		cloexec(dir_fd);
	if (strcmp(cmd, "start") == 0)
		return cmd_start(argc, argv);
	if (strcmp(cmd, "stop") == 0)
		return cmd_stop();
	return cmd_status();
}
