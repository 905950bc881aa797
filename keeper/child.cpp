// The children and their signals: the handled signals caught but blocked,
// so that they arrive only where the keeper waits for them (sigsuspend),
// and handed to a child before its exec as the keeper's caller left them;
// waits bounded by an interval timer; eips found on PATH and run bounded;
// every descriptor inherited from the caller closed but 0 to 2.
#include "keeper.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>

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
void catch_signals(bool keeper)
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
void uncatch_signals()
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
void nap()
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
int wait_child(pid_t pid, unsigned seconds, bool until_stop, int *status,
	       bool leader)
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
bool on_path(const char *name, char *out)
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
const char *eips(const char *arg)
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

void close_inherited()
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
