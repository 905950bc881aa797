// The wall clock for the tests: a settable time that moves on by a fixed
// step at every reading, and can jump once at a chosen reading.
#include "fake_wallclock.h"
#include "clock/clock.h"

#include <stdexcept>
#include <string>

int64_t fake_now_us = 0;
int64_t fake_step_us = 1000;
int64_t fake_readings = 0;
int64_t fake_jump_at = -1;
int64_t fake_jump_us = 0;
int64_t fake_max_readings = FAKE_MAX_READINGS;

void wall_time(struct timeval *tv)
{
	// A wait that never ends fails its test instead of hanging it.
	if (fake_readings >= fake_max_readings)
		throw std::runtime_error("the wall clock was read " +
					 std::to_string(fake_readings) +
					 " times: a wait that does not end");
	if (fake_readings == fake_jump_at)
		fake_now_us += fake_jump_us;
	tv->tv_sec = (time_t)(fake_now_us / 1000000);
	tv->tv_usec = (suseconds_t)(fake_now_us % 1000000);
	fake_now_us += fake_step_us;
	fake_readings++;
}

void fake_clock_reset(int64_t now_us, int64_t step_us)
{
	fake_now_us = now_us;
	fake_step_us = step_us;
	fake_readings = 0;
	fake_jump_at = -1;
	fake_jump_us = 0;
	fake_max_readings = FAKE_MAX_READINGS;
	ms_base = 0;
}
