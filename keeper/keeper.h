// eink-keeper's rooms and what they share: line.cpp (the line a command
// says, the paths), lock.cpp (the lock and its record), screen.cpp (the
// saved screen), child.cpp (the children and their signals) and keeper.cpp
// (the commands). One process-wide state, set once by main: the bundle's
// folder and its paths, and the descriptors of the lock file and folder.
//
// Standard C library and Linux headers only, no printf (on 64-bit ARM
// musl's brings in 128-bit long double formatting), and only calls that
// Linux 2.6.22 has: pipe and fcntl(FD_CLOEXEC) rather than pipe2 or
// O_CLOEXEC, dup2 rather than dup3, sigaction, sigsuspend, setitimer,
// waitpid, poll, getdents64, O_NOFOLLOW and O_EXCL.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// How long a caller waits for a keeper that is still starting, or for a
// stop or start that holds the lock for a moment: as long as the shell's
// lock of old waited.
static const int SETTLE_TICKS = 600; // of 50 ms
static const unsigned EIPS_BOUND_S = 10;
static const char UPDATE_PATH[] = "/proc/eink_fb/update_display";

// ---- line.cpp
// What the command's lines begin with: "start", "stop" or "eink-keeper".
extern const char *who;
// The paths side by side, so that they take one or two pages of memory,
// not one each.
static const size_t PATH_BYTES = 1056;
extern char paths[5][PATH_BYTES];
static char *const clock_path = paths[0];
static char *const lock_path = paths[1];
static char *const screen_path = paths[2];
static char *const screen_new_path = paths[3];
static char *const log_path = paths[4];
// The line being composed.
extern char line[1024];
extern size_t line_len;
void add(const char *s);
void add_num(long v);
// v in decimal, NUL-terminated, into out (24 bytes).
void decimal(char *out, long v);
void write_all(int fd, const char *p, size_t n);
// Ends the line and writes it to fd; the next line starts empty.
void say(int fd);
// "WHO: WHAT PATH: the error", composed; fail_line says it on standard
// error.
void add_fail(const char *what, const char *path, int err);
void fail_line(const char *what, const char *path, int err);
// s appended to the string at out; returns its new end.
char *append(char *out, const char *s);
// "A B C" as a line on standard error.
void say_str(const char *a, const char *b, const char *c);
// FOLDER/NAME into out (PATH_BYTES); false when it does not fit.
bool join(char *out, const char *folder, const char *name);
void cloexec(int fd);

// ---- lock.cpp
extern int lock_fd;
extern bool lock_writable;
// The bundle's folder, and its descriptor (-1 when it cannot be opened).
extern const char *dir;
extern int dir_fd;
// What the lock file holds, NUL-terminated, once read_content has read it.
extern char content[256];
bool open_lock(bool make);
bool try_lock();
// Whether the keeper k still holds the lock file's lock or the folder's.
bool holds(pid_t k);
// The keeper's lock on the folder moved to the byte at clock.
void dir_mark(pid_t clock, pid_t before);
void read_content();
// The line composed, as the lock file's record; false (errno) when it
// cannot be written.
bool write_content();
// A decimal number at *p, moved past it; -1 when there is none.
long number_at(const char **p);
enum settle_t { FREE, RUNNING, BUSY, LOCK_FAILED };
settle_t settle(pid_t *keeper, pid_t *clock);
// "WHO: another start or stop (pid H) holds LOCK", composed.
void say_busy(pid_t h);

// ---- screen.cpp
enum save_t { SAVED, NO_SCREEN, SAVE_FAILED };
save_t save_screen();
// What save_screen did with a saved screen it found, for the log; null
// when nothing was found or it was kept.
extern const char *found_saved;
// Gives the saved screen back and removes it; a word for the log, and
// give_back_failed set when the screen is not as it should be now.
const char *give_back();
extern bool give_back_failed;
// The screen saved by this start dropped, one kept from a killed keeper's
// left.
void drop_saved();

// ---- child.cpp
void catch_signals(bool keeper);
void uncatch_signals();
void nap();
int wait_child(pid_t pid, unsigned seconds, bool until_stop, int *status,
	       bool leader = false);
bool on_path(const char *name, char *out);
const char *eips(const char *arg);
// Every inherited descriptor closed but 0 to 2, the lock file's, the
// folder's and report_fd.
void close_inherited();

// ---- keeper.cpp
// The pipe to the start that waits for the keeper's report, -1 once sent.
extern int report_fd;
