// The dial erase as a walk in doubles that rounds every position, as the
// clock first drew it: the reference for erase_dial's walk in integers, and
// what the bench measures that walk against.
#pragma once

#include <stdint.h>

void double_erase(void (*plot)(int32_t x, int32_t y, int32_t level));
