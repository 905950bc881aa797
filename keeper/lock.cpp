// The lock and its record. A keeper holds a write lock (fcntl) on
// eink-clock.lock for its life, and a read lock on the bundle's folder,
// one byte at the offset of its clock's pid, which outlives a deleted lock
// file; the kernel drops both however the keeper ends, so whether a clock
// runs is the kernel's answer. The lock file holds one record of fixed
// length, written in place: "KEEPER CLOCK" while a clock runs, "ended HOW"
// after it ended on its own, "failed HOW" when its screen could not be
// given back, empty otherwise. settle() is how every command finds out.
#include "keeper.h"

int lock_fd = -1;
bool lock_writable = false;
// The bundle's folder, on which a keeper also holds a read lock for its
// life: it cannot be removed as the lock file can, so a keeper whose lock
// file was deleted is still found. The lock covers one byte at the offset
// of the clock's pid (0 while it starts), which F_GETLK tells.
const char *dir = "";
int dir_fd = -1;

// The pid of whoever holds the lock, 0 when nobody does, -1 on failure.
static pid_t holder()
{
	if (lock_fd < 0)
		return 0;
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (fcntl(lock_fd, F_GETLK, &fl) < 0)
		return -1;
	return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}

// The keeper that holds the folder's lock, 0 when none does (or the folder
// cannot be opened), and its clock's pid in *clock (0 while it starts).
static pid_t dir_holder(pid_t *clock)
{
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	if (dir_fd < 0 || fcntl(dir_fd, F_GETLK, &fl) < 0 ||
	    fl.l_type == F_UNLCK)
		return 0;
	*clock = (pid_t)fl.l_start;
	return fl.l_pid;
}

// The keeper's lock on the folder moved to the byte at clock.
void dir_mark(pid_t clock, pid_t before)
{
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_RDLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = clock;
	fl.l_len = 1;
	if (dir_fd < 0 || fcntl(dir_fd, F_SETLK, &fl) < 0 || clock == before)
		return;
	fl.l_type = F_UNLCK;
	fl.l_start = before;
	fcntl(dir_fd, F_SETLK, &fl);
}

// Whether the keeper k still holds the lock file's lock or the folder's.
bool holds(pid_t k)
{
	pid_t c = 0;
	return holder() == k || dir_holder(&c) == k;
}

// Takes the lock without waiting: a write lock where the lock file could be
// opened for writing, else a read lock, which a keeper's excludes as well.
// No lock file at all is a free lock.
bool try_lock()
{
	if (lock_fd < 0)
		return true;
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = lock_writable ? F_WRLCK : F_RDLCK;
	fl.l_whence = SEEK_SET;
	return fcntl(lock_fd, F_SETLK, &fl) == 0;
}

// What the lock file holds, NUL-terminated: "KEEPER CLOCK" while a clock
// runs, "ended HOW" after it ended on its own, empty otherwise.
char content[256];

void read_content()
{
	ssize_t n =
	    lock_fd < 0 ? 0 : pread(lock_fd, content, sizeof content - 1, 0);
	content[n > 0 ? n : 0] = '\0';
	char *nl = strchr(content, '\n');
	if (nl)
		*nl = '\0';
}

long number_at(const char **p)
{
	long v = 0;
	const char *s = *p;
	if (*s < '0' || *s > '9')
		return -1;
	while (*s >= '0' && *s <= '9' && v < 100000000)
		v = v * 10 + (*s++ - '0');
	*p = s;
	return v;
}

// The clock of the keeper named in the lock file, or 0 when it names none.
static pid_t clock_of(pid_t keeper)
{
	const char *p = content;
	long k = number_at(&p);
	if (k != keeper || *p++ != ' ')
		return 0;
	long c = number_at(&p);
	return c > 0 && *p == '\0' ? (pid_t)c : 0;
}

// The line composed, as the lock file's content. Always a record of the
// same length, padded with newlines and written in place: once the first
// has been written, a full disk cannot make the lock file lose the
// clock's number. False (errno) when it cannot be written.
static const size_t RECORD_BYTES = 160;

bool write_content()
{
	char record[RECORD_BYTES];
	memset(record, '\n', sizeof record);
	memcpy(record, line,
	       line_len < RECORD_BYTES ? line_len : RECORD_BYTES - 1);
	line_len = 0;
	if (!lock_writable)
		return true;
	return pwrite(lock_fd, record, sizeof record, 0) ==
	       (ssize_t)sizeof record;
}

// Waits until the lock is free, and then holds it, or is held by a keeper
// whose clock runs (*keeper and *clock). A keeper still starting its clock,
// or a stop or start that holds the lock for a moment, is waited for; BUSY
// when that lasts. On LOCK_FAILED errno says why.
settle_t settle(pid_t *keeper, pid_t *clock)
{
	for (int tick = 0;; tick++) {
		if (try_lock()) {
			// A keeper whose lock file was removed holds the
			// folder still.
			*keeper = dir_holder(clock);
			if (*keeper == 0)
				return FREE;
			if (*clock > 0)
				return RUNNING;
			if (tick >= SETTLE_TICKS)
				return BUSY;
			nap();
			continue;
		}
		if (errno != EAGAIN && errno != EACCES)
			return LOCK_FAILED;
		pid_t h = holder();
		if (h < 0)
			return LOCK_FAILED;
		*keeper = h;
		if (h > 0) {
			read_content();
			*clock = clock_of(h);
			if (*clock > 0)
				return RUNNING;
		}
		if (tick >= SETTLE_TICKS)
			return BUSY;
		nap();
	}
}

void say_busy(pid_t h)
{
	add(who);
	add(": another start or stop");
	if (h > 0) {
		add(" (pid ");
		add_num(h);
		add(")");
	}
	add(" holds ");
	add(lock_path);
}

// Opens the lock file, for writing where it can; false (errno) when it
// cannot be opened, or made where make is set. A link there is not
// followed: the keeper writes into what it opens.
bool open_lock(bool make)
{
	int rw = O_RDWR | O_NOFOLLOW;
	lock_fd = open(lock_path, make ? rw | O_CREAT : rw, 0644);
	lock_writable = lock_fd >= 0;
	if (lock_fd < 0 && !make && errno != ENOENT)
		lock_fd = open(lock_path, O_RDONLY | O_NOFOLLOW);
	if (lock_fd < 0)
		return false;
	cloexec(lock_fd);
	return true;
}
