#pragma once

#include <cstdint>

extern int64_t fake_now_us;
extern int64_t fake_step_us;
extern int64_t fake_readings;
extern int64_t fake_jump_at;
extern int64_t fake_jump_us;
// Past this many readings the clock throws, and the test fails.
extern int64_t fake_max_readings;
enum : int64_t { FAKE_MAX_READINGS = 1000000 };

// Starts the fake clock at now_us and forgets now_ms's first reading.
void fake_clock_reset(int64_t now_us, int64_t step_us);
