// Opens each path given through every entry of the C library that the
// emulator's preloaded library covers, read-only, and prints one line per
// open: "ENTRY PATH FILE", FILE being what the descriptor is open on, or
// "ENTRY PATH error NAME" with the errno's name.
//   --at DIR   only the openat entries, relative to a descriptor of DIR
//              that a raw system call opened, unseen by the library
//   --create   only the entries that create: creat and creat64
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The forms that _FORTIFY_SOURCE builds call; no header declares them
// without it.
extern "C" int __open_2(const char *, int);
extern "C" int __open64_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);
extern "C" int __openat64_2(int, const char *, int);

namespace
{

void report(const char *entry, const char *path, int fd)
{
	if (fd < 0) {
		printf("%s %s error %s\n", entry, path, strerrorname_np(errno));
		return;
	}
	char link[64], target[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, target, sizeof target - 1);
	target[n < 0 ? 0 : n] = '\0';
	printf("%s %s %s\n", entry, path, target);
}

void report_stream(const char *entry, const char *path, FILE *f)
{
	if (!f) {
		report(entry, path, -1);
		return;
	}
	report(entry, path, fileno(f));
	fclose(f);
}

// A failed freopen closes the stream it was given, as the C library's
// does: one left open is said so.
void report_reopen(const char *entry, const char *path, FILE *s,
		   FILE *(*reopen)(const char *, const char *, FILE *))
{
	if (!s) {
		report(entry, path, -1);
		return;
	}
	int was = fileno(s);
	FILE *f = reopen(path, "r", s);
	int err = errno;
	if (!f && fcntl(was, F_GETFD) >= 0) {
		printf("%s %s error %s, the stream left open\n", entry, path,
		       strerrorname_np(err));
		fclose(s);
		return;
	}
	errno = err;
	report_stream(entry, path, f);
}

void report_fd(const char *entry, const char *path, int fd)
{
	report(entry, path, fd);
	if (fd >= 0)
		close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	int dirfd = AT_FDCWD;
	bool create = false;
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "--at") == 0) {
		dirfd = (int)syscall(SYS_openat, AT_FDCWD, argv[i + 1],
				     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dirfd < 0) {
			perror(argv[i + 1]);
			return 1;
		}
		i += 2;
	} else if (i < argc && strcmp(argv[i], "--create") == 0) {
		create = true;
		i++;
	}
	for (; i < argc; i++) {
		const char *p = argv[i];
		if (create) {
			report_fd("creat", p, creat(p, 0644));
			report_fd("creat64", p, creat64(p, 0644));
			continue;
		}
		if (dirfd == AT_FDCWD) {
			report_fd("open", p, open(p, O_RDONLY));
			report_fd("open64", p, open64(p, O_RDONLY));
		}
		report_fd("openat", p, openat(dirfd, p, O_RDONLY));
		report_fd("openat64", p, openat64(dirfd, p, O_RDONLY));
		if (dirfd == AT_FDCWD) {
			report_fd("__open_2", p, __open_2(p, O_RDONLY));
			report_fd("__open64_2", p, __open64_2(p, O_RDONLY));
		}
		report_fd("__openat_2", p, __openat_2(dirfd, p, O_RDONLY));
		report_fd("__openat64_2", p, __openat64_2(dirfd, p, O_RDONLY));
		if (dirfd != AT_FDCWD)
			continue;
		report_stream("fopen", p, fopen(p, "r"));
		report_stream("fopen64", p, fopen64(p, "r"));
		report_reopen("freopen", p, fopen("/dev/null", "r"), freopen);
		report_reopen("freopen64", p, fopen("/dev/null", "r"),
			      freopen64);
	}
	return 0;
}
