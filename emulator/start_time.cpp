// In the preloaded library: with --at, a program on the emulated device
// starts at the time given when it first reads the clock. libfaketime counts
// from its own load instead, so the clock's set-up before its first frame
// (clearing the screen and showing the face through eips) ran at --speed
// too and put the first frame past --at: at 500 times the speed some 15 s,
// at 10000 minutes. Only the wall clock moves, by one offset set at that
// first reading, so every difference between two readings stays as
// libfaketime makes it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>

namespace
{

constexpr int64_t NS = 1000000000;

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

bool offset_set = false;
// The offset in whole seconds and nanoseconds (0 to NS - 1), apart: in
// nanoseconds alone it would wrap past 2262, which a high --speed reaches
// within seconds.
int64_t offset_s = 0;
int64_t offset_ns = 0;

// EINK_EMU_START is "SECONDS FAKETIME": --at in seconds since the epoch, as
// libfaketime takes it (or, with --speed alone, when the run began), and the
// FAKETIME that emu-env set with it. It holds only while FAKETIME is still
// that one: a FAKETIME changed since (or a test that moves the time through
// a file of its own) is left as it is.
bool start_of_run(int64_t *start)
{
	const char *at = getenv("EINK_EMU_START");
	const char *fake = getenv("FAKETIME");
	if (!at || !fake)
		return false;
	char *end = nullptr;
	long long v = strtoll(at, &end, 10);
	if (end == at || *end != ' ' || strcmp(end + 1, fake) != 0)
		return false;
	*start = v;
	return true;
}

int wall_clock(clockid_t id, struct timespec *ts)
{
	static auto next = reinterpret_cast<clock_gettime_fn>(
	    dlsym(RTLD_NEXT, "clock_gettime"));
	if (!next) {
		errno = ENOSYS;
		return -1;
	}
	int r = next(id, ts);
	if (r != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE))
		return r;
	if (!offset_set) {
		offset_set = true;
		int64_t start;
		if (start_of_run(&start)) {
			// start - now, the nanoseconds borrowed from a second.
			offset_s = start - (int64_t)ts->tv_sec;
			offset_ns = 0;
			if (ts->tv_nsec > 0) {
				offset_s -= 1;
				offset_ns = NS - ts->tv_nsec;
			}
		}
	}
	if (offset_s || offset_ns) {
		int64_t sec = (int64_t)ts->tv_sec + offset_s;
		int64_t ns = ts->tv_nsec + offset_ns;
		if (ns >= NS) {
			sec += 1;
			ns -= NS;
		}
		ts->tv_sec = (time_t)sec;
		ts->tv_nsec = (long)ns;
	}
	return r;
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
	return wall_clock(id, ts);
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
	struct timespec ts;
	if (wall_clock(CLOCK_REALTIME, &ts) != 0)
		return -1;
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	// The zone argument is obsolete; the C library fills it with zeros.
	if (tz) {
		auto *zone = static_cast<struct timezone *>(tz);
		zone->tz_minuteswest = 0;
		zone->tz_dsttime = 0;
	}
	return 0;
}

time_t time(time_t *t) noexcept
{
	struct timespec ts;
	if (wall_clock(CLOCK_REALTIME, &ts) != 0)
		return (time_t)-1;
	if (t)
		*t = ts.tv_sec;
	return ts.tv_sec;
}

} // extern "C"
