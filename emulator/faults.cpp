// The faults of the emulated device that a running program meets as they are
// switched: one small file, read whole at each call.
#include "faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu
{

static const long MAX_DELAY_MS = 3600000;

// A file that cannot be opened gives the same empty text as an empty one, so deleting it switches
// every fault off.
static std::string read_file(const char *path)
{
	std::string text;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[512];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		// The size is tested before the append, so the text can reach 4096 + 512 = 4608 bytes
		// before reading stops.
		if (n <= 0 || text.size() > 4096)
			break;
		text.append(buf, (size_t)n);
	}
	close(fd);
	return text;
}

static bool parse_delay(const std::string &digits, long *ms)
{
	// Seven digits are enough for the largest delay, 3600000, and keep strtol within even a 32-bit
	// long.
	if (digits.empty() || digits.size() > 7 ||
	    digits.find_first_not_of("0123456789") != std::string::npos)
		return false;
	*ms = strtol(digits.c_str(), nullptr, 10);
	return *ms <= MAX_DELAY_MS;
}

static void apply(live_faults *f, const std::string &word, const char *path)
{
	static const std::string delay = "refresh-delay=";
	bool known = true;
	if (word == "update-eio")
		f->update_eio = true;
	else if (word == "eips-hang")
		f->eips_hang = true;
	else if (word == "eips-missing")
		f->eips_missing = true;
	else
		known = word.compare(0, delay.size(), delay) == 0 &&
			parse_delay(word.substr(delay.size()),
				    &f->refresh_delay_ms);
	// Only the first unknown word is reported; the words after it still take effect.
	if (!known && f->error.empty())
		f->error = "unknown fault '" + word + "' in " + path +
			   " (update-eio, eips-hang, eips-missing, "
			   "refresh-delay=MS up to " +
			   std::to_string(MAX_DELAY_MS) + ")";
}

live_faults read_live_faults()
{
	live_faults f;
	const char *path = getenv("EINK_EMU_FAULTS");
	if (!path || !*path)
		return f;
	// A missing file sets errno, which the intercepted call's own caller must not see.
	int saved = errno;
	std::string text = read_file(path);
	errno = saved;
	static const char SEPARATORS[] = " \t\r\n,";
	for (size_t pos = text.find_first_not_of(SEPARATORS);
	     pos != std::string::npos;) {
		size_t end = text.find_first_of(SEPARATORS, pos);
		apply(&f, text.substr(pos, end - pos), path);
		// After the last word end is npos, and a search from there finds nothing, which ends the
		// loop.
		pos = text.find_first_not_of(SEPARATORS, end);
	}
	return f;
}

void wait_while_hung()
{
	// The system call itself: libfaketime shortens the library's sleeps.
	struct timespec poll = {0, 20 * 1000 * 1000};
	while (read_live_faults().eips_hang)
		syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &poll,
			nullptr);
}

void pause_ms(long ms)
{
	if (ms <= 0)
		return;
	// For example, 1500 ms becomes 1 s and 500000000 ns.
	struct timespec left = {ms / 1000, ms % 1000 * 1000 * 1000};
	int saved = errno;
	// nanosleep stores the unslept time back in left, so a signal does not restart the whole
	// pause.
	while (nanosleep(&left, &left) < 0 && errno == EINTR) {
	}
	errno = saved;
}

} // namespace emu
