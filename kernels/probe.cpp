// eink-probe: what a program sees of the kernel it runs on, for the
// old-kernel tier to check eink-launcher against: run once straight on the
// kernel and once under the launcher at each cutoff, the host compares the
// answers with what that old kernel would have given. One "key=value" line
// each; a value is "ok" or the errno's name. Static, non-PIE, standard
// library and Linux headers only; 32-bit ARM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char USAGE[] =
    "usage: eink-probe [ARG...]\n"
    "Prints, as key=value lines, how the kernel answers: the syscall\n"
    "numbers on each side of the old kernels' last ones, the coarse clock\n"
    "ids, fstatat64 with AT_EMPTY_PATH, the ARM-private calls, whether a\n"
    "vDSO is there, its arguments and $EINK_PROBE; then the same from a\n"
    "child before it execs (child.) and after it has exec'd this program\n"
    "again (exec.). A part of scripts/test-old-kernels.\n";

// Each cutoff's last number and the one after it, and one past them all.
const long NUMBERS[] = {354, 355, 364, 365, 366, 375, 376, 377, 378, 403};
const char AFTER_EXEC[] = "--after-exec";
const int AT_EMPTY_PATH_FLAG = 0x1000;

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

// Every argument -1: no call among NUMBERS can do anything with that.
long number(long nr)
{
	return syscall(nr, -1L, -1L, -1L, -1L, -1L, -1L);
}

// The 32-bit calls an old kernel had, straight: the C library would try
// the 64-bit ones first.
long clock_call(long nr, long id)
{
	long ts[2];
	return syscall(nr, id, ts);
}

long fstatat(int dirfd, const char *path, int flags)
{
	alignas(8) char st[256];
	return syscall(__NR_fstatat64, dirfd, path, st, flags);
}

void times_and_flags()
{
	say("clock_gettime.0", outcome(clock_call(__NR_clock_gettime, 0)));
	say("clock_gettime.5", outcome(clock_call(__NR_clock_gettime, 5)));
	say("clock_gettime.6", outcome(clock_call(__NR_clock_gettime, 6)));
	say("clock_getres.5", outcome(clock_call(__NR_clock_getres, 5)));
	int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	say("fstatat64.plain", outcome(fstatat(AT_FDCWD, "/", 0)));
	say("fstatat64.empty_path",
	    outcome(fstatat(root, "", AT_EMPTY_PATH_FLAG)));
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
	for (long nr : NUMBERS)
		say("nr." + std::to_string(nr), outcome(number(nr)));
	times_and_flags();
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
		say("nr.378", outcome(number(378)));
		times_and_flags();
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
		say("nr.378", outcome(number(378)));
		say("clock_gettime.5",
		    outcome(clock_call(__NR_clock_gettime, 5)));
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
