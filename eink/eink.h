// E-ink display control: the panel update channel and the screen commands.
#pragma once

#include <stdint.h>

enum { UPDATE_OPEN = 0, UPDATE_CLOSE = 1, UPDATE_REFRESH = 2 };

extern int32_t update_fd;

int32_t update_display(int32_t op);
void screen_clear();
void screen_show_face();
