// The panel refreshes through the driver's update file, or through the
// screen utility when that file could not be opened.
#include "eink/eink.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int32_t update_fd = -1;
// Set by UPDATE_CLOSE: update_fd keeps its old number, which the system may
// have handed to another file since, so it must not be written to again.
static bool update_closed = false;

int32_t update_display(int32_t op)
{
	switch (op) {
	case UPDATE_OPEN:
		update_fd = open("/proc/eink_fb/update_display", O_WRONLY);
		update_closed = false;
		return update_fd;
	case UPDATE_CLOSE:
		if (!update_closed && update_fd != -1)
			close(update_fd);
		update_closed = true;
		return update_fd;
	case UPDATE_REFRESH:
		if (update_fd == -1 || update_closed) {
			(void)!system("eips ''");
		} else {
			(void)!write(update_fd, "1\n", 2);
		}
		return update_fd;
	default:
		return -1;
	}
}

void screen_clear()
{
	(void)!system("eips -c");
}

void screen_show_face()
{
	(void)!system("eips -g /mnt/us/clockFrame2.png");
}
