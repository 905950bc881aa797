// The dial erase's references. The walk in doubles that rounds every
// position, one put_pixel call each, as the clock first drew it: the byte
// reference of erase_dial's row runs. The row runs found with a square
// root: the floor the bench sets the clock's frame against.
#pragma once

#include <stdint.h>

void double_erase(void (*plot)(int32_t x, int32_t y, int32_t level));
void span_erase();
