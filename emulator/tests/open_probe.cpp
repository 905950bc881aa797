// Opens each path given through every entry of the C library that the
// emulator's preloaded library covers, read-only, and prints one line per
// open: "ENTRY PATH FILE", FILE being what the descriptor is open on, or
// "ENTRY PATH error NAME" with the errno's name.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

void report_fd(const char *entry, const char *path, int fd)
{
	report(entry, path, fd);
	if (fd >= 0)
		close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const char *p = argv[i];
		report_fd("open", p, open(p, O_RDONLY));
		report_fd("open64", p, open64(p, O_RDONLY));
		report_fd("openat", p, openat(AT_FDCWD, p, O_RDONLY));
		report_fd("openat64", p, openat64(AT_FDCWD, p, O_RDONLY));
		report_fd("__open_2", p, __open_2(p, O_RDONLY));
		report_fd("__open64_2", p, __open64_2(p, O_RDONLY));
		report_fd("__openat_2", p, __openat_2(AT_FDCWD, p, O_RDONLY));
		report_fd("__openat64_2", p,
			  __openat64_2(AT_FDCWD, p, O_RDONLY));
		report_stream("fopen", p, fopen(p, "r"));
		report_stream("fopen64", p, fopen64(p, "r"));
	}
	return 0;
}
