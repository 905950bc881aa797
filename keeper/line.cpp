// The one line a command composes and says, in one write so that the lines
// of several processes in one log do not interleave, cut to fit rather
// than overrun; decimal numbers without printf; the bundle's paths joined.
// Nothing here fails: a line that cannot be written is lost.
#include "keeper.h"

// What the command's lines begin with: "start", "stop" or "eink-keeper".
const char *who = "eink-keeper";
char paths[5][PATH_BYTES];
// One line being composed, written in one write so that lines of several
// processes in one log do not interleave.
char line[1024];
size_t line_len = 0;

void add(const char *s)
{
	size_t n = strlen(s);
	if (n > sizeof line - 1 - line_len)
		n = sizeof line - 1 - line_len;
	memcpy(line + line_len, s, n);
	line_len += n;
}

// Writes v in decimal, NUL-terminated, into out (24 bytes).
void decimal(char *out, long v)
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

void add_num(long v)
{
	char s[24];
	decimal(s, v);
	add(s);
}

void write_all(int fd, const char *p, size_t n)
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
void say(int fd)
{
	line[line_len++] = '\n';
	write_all(fd, line, line_len);
	line_len = 0;
}

// "WHO: WHAT PATH: the error", composed.
void add_fail(const char *what, const char *path, int err)
{
	add(who);
	add(": ");
	add(what);
	add(path);
	add(": ");
	add(strerror(err));
}

// The same on standard error.
void fail_line(const char *what, const char *path, int err)
{
	add_fail(what, path, err);
	say(2);
}

// s appended to the string at out; returns its new end.
char *append(char *out, const char *s)
{
	size_t n = strlen(s);
	memcpy(out, s, n + 1);
	return out + n;
}

// "A B C" as a line on standard error.
void say_str(const char *a, const char *b, const char *c)
{
	add(a);
	add(b);
	add(c);
	say(2);
}

bool join(char *out, const char *folder, const char *name)
{
	size_t d = strlen(folder), n = strlen(name);
	if (d + 1 + n + 1 > PATH_BYTES)
		return false;
	memcpy(out, folder, d);
	out[d] = '/';
	memcpy(out + d + 1, name, n + 1);
	return true;
}

void cloexec(int fd)
{
	fcntl(fd, F_SETFD, FD_CLOEXEC);
}
