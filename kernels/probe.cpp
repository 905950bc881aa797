// eink-probe: what a program sees of the kernel it runs on, for the
// old-kernel tier to check eink-launcher against: run once straight on the
// kernel and once under the launcher at each cutoff, the host compares the
// answers with what that old kernel would have given. One "key=value" line
// each; a value is "ok" or the errno's name. What it tries comes from the
// old kernels' model (kernels/old-kernels.tsv), as the launcher's refusals
// do. Static, non-PIE, standard library and Linux headers only; 32-bit ARM.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "old-kernels.h"

namespace
{

const char USAGE[] =
    "usage: eink-probe [ARG...]\n"
    "Prints, as key=value lines, how the kernel answers: the syscall\n"
    "numbers on each side of the old kernels' last ones, each flag and\n"
    "clock id of the old kernels' model in the calls it belongs to, the\n"
    "ARM-private calls, whether a vDSO is there, its arguments and\n"
    "$EINK_PROBE; then some of it from a child before it execs (child.)\n"
    "and the calls again after it has exec'd this program (exec.). A part\n"
    "of scripts/test-old-kernels.\n";

// One past every old kernel's table: the 64-bit time call a C library
// tries first.
const long PAST_ALL = __NR_clock_gettime64;
const char AFTER_EXEC[] = "--after-exec";
const uint32_t AT_EMPTY_PATH_FLAG = 0x1000;
const uint32_t O_CLOEXEC_FLAG = 0x80000;

const char *prefix = "";

std::string outcome(long r)
{
	if (r != -1)
		return "ok";
	const char *name = strerrorname_np(errno);
	return name ? name : "errno" + std::to_string(errno);
}

void say(const std::string &key, const std::string &value)
{
	printf("%s%s=%s\n", prefix, key.c_str(), value.c_str());
}

// Each kernel's last number and the one after it, and one past them all.
std::vector<long> numbers()
{
	std::vector<long> out = {PAST_ALL};
	for (const old_kernel_t &k : OLD_KERNELS) {
		out.push_back(k.last_nr);
		out.push_back(k.last_nr + 1);
	}
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

// Every argument -1: none of these calls can do anything with that but
// eventfd (351), which makes a descriptor.
long number(long nr)
{
	return syscall(nr, -1L, -1L, -1L, -1L, -1L, -1L);
}

long close_after(long fd)
{
	if (fd >= 0)
		close((int)fd);
	return fd;
}

// What became of O_CLOEXEC: "cloexec" when the descriptor has it, "kept"
// when it would outlive an exec, as before 2.6.23.
std::string cloexec_of(long fd)
{
	if (fd < 0)
		return outcome(fd);
	int flags = fcntl((int)fd, F_GETFD);
	close((int)fd);
	return flags & FD_CLOEXEC ? "cloexec" : "kept";
}

// Call nr with flag f's value in its argument, each in a way that does no
// harm; "" for a call it does not try (clock_settime would set a clock).
std::string try_flag(const old_flag_t &f, unsigned nr, int root)
{
	uint32_t v = f.value;
	long ts[2] = {0, 0};
	switch (nr) {
	case __NR_clock_gettime:
	case __NR_clock_getres:
		return outcome(syscall(nr, v, ts));
	case __NR_clock_nanosleep:
		// A time long past: it returns at once.
		return outcome(syscall(nr, v, TIMER_ABSTIME, ts, nullptr));
	case __NR_timer_create: {
		int id = -1;
		long r = syscall(nr, v, nullptr, &id);
		if (r == 0)
			syscall(__NR_timer_delete, id);
		return outcome(r);
	}
	case __NR_timerfd_create:
		return outcome(
		    close_after(f.arg == 0 ? syscall(nr, v, 0)
					   : syscall(nr, CLOCK_MONOTONIC, v)));
	case __NR_socket:
		return outcome(
		    close_after(syscall(nr, AF_UNIX, SOCK_STREAM | v, 0)));
	case __NR_socketpair: {
		int sv[2] = {-1, -1};
		long r = syscall(nr, AF_UNIX, SOCK_STREAM | v, 0, sv);
		if (r == 0) {
			close(sv[0]);
			close(sv[1]);
		}
		return outcome(r);
	}
	case __NR_fcntl:
	case __NR_fcntl64:
		return outcome(close_after(syscall(nr, root, v, 10)));
	case __NR_fstatat64: {
		alignas(8) char st[256];
		const char *path = v & AT_EMPTY_PATH_FLAG ? "" : ".";
		return outcome(syscall(nr, root, path, st, v));
	}
	case __NR_open:
		if (v == O_CLOEXEC_FLAG)
			return cloexec_of(syscall(nr, "/", O_RDONLY | v));
		return outcome(close_after(syscall(nr, "/", O_RDONLY | v)));
	case __NR_openat:
		if (v == O_CLOEXEC_FLAG)
			return cloexec_of(
			    syscall(nr, AT_FDCWD, "/", O_RDONLY | v));
		return outcome(
		    close_after(syscall(nr, AT_FDCWD, "/", O_RDONLY | v)));
	}
	return "";
}

// Each flag of the model in each call it can try: flag.NAME.CALL; with
// first_only, the first only.
void flags(bool first_only)
{
	int root = open("/", O_RDONLY | O_DIRECTORY);
	// What every kernel had, beside them.
	long ts[2];
	say("clock_gettime.0", outcome(syscall(__NR_clock_gettime, 0, ts)));
	alignas(8) char st[256];
	say("fstatat64.plain",
	    outcome(syscall(__NR_fstatat64, AT_FDCWD, "/", st, 0)));
	for (const old_flag_t &f : OLD_FLAGS)
		for (size_t i = 0; f.calls[i]; i++) {
			std::string got = try_flag(f, f.calls[i], root);
			if (got.empty())
				continue;
			say(std::string("flag.") + f.name + "." +
				f.call_names[i],
			    got);
			if (first_only) {
				close(root);
				return;
			}
		}
	close(root);
}

void everything(int argc, char **argv)
{
	say("vdso", getauxval(AT_SYSINFO_EHDR) ? "yes" : "no");
	say("argc", std::to_string(argc));
	for (int i = 1; i < argc; i++)
		say("arg." + std::to_string(i), argv[i]);
	const char *env = getenv("EINK_PROBE");
	say("env.EINK_PROBE", env ? env : "(unset)");
	for (long nr : numbers())
		say("nr." + std::to_string(nr), outcome(number(nr)));
	flags(false);
	char code[64] = {};
	say("arm.cacheflush",
	    outcome(syscall(__ARM_NR_cacheflush, code, code + sizeof code, 0)));
	say("arm.set_tls",
	    outcome(syscall(__ARM_NR_set_tls, __builtin_thread_pointer())));
	say("arm.get_tls", outcome(syscall(__ARM_NR_get_tls)));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		fputs(USAGE, stdout);
		return 0;
	}
	if (argc == 2 && strcmp(argv[1], AFTER_EXEC) == 0) {
		prefix = "exec.";
		say("vdso", getauxval(AT_SYSINFO_EHDR) ? "yes" : "no");
		say("nr." + std::to_string(PAST_ALL),
		    outcome(number(PAST_ALL)));
		flags(false);
		return 0;
	}
	everything(argc, argv);
	fflush(stdout);
	pid_t child = fork();
	if (child < 0) {
		say("fork", outcome(-1));
		return 1;
	}
	if (child == 0) {
		prefix = "child.";
		say("nr." + std::to_string(PAST_ALL),
		    outcome(number(PAST_ALL)));
		flags(true);
		fflush(stdout);
		execl(argv[0], argv[0], AFTER_EXEC, (char *)nullptr);
		say("exec", outcome(-1));
		_exit(1);
	}
	int status = 0;
	waitpid(child, &status, 0);
	say("child.status", std::to_string(status));
	return 0;
}
