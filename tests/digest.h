// FNV-1a over 32-bit values, their bytes least significant first: the same
// digest on every target. C headers only, for the release probes too.
#pragma once

#include <stdint.h>

static const uint64_t DIGEST_START = 0xcbf29ce484222325u;

static inline uint64_t digest_fold(uint64_t d, int32_t v)
{
	for (int i = 0; i < 4; i++) {
		d ^= (uint8_t)((uint32_t)v >> (8 * i));
		d *= 0x100000001b3u;
	}
	return d;
}
