/*
 * Reads the system's wall clock, which jumps when someone sets it.
 */
#include "clock/clock.h"

void wall_time(struct timeval *tv)
{
	gettimeofday(tv, nullptr);
}
