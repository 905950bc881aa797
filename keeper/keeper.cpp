// eink-keeper: runs eink-clock as its own child and keeps it. For as long
// as it lives it holds a write lock (fcntl) on eink-clock.lock, and a read
// lock on the bundle's folder, which outlives a deleted lock file, so "is
// the clock running" is the kernel's answer, never a remembered number; the
// kernel drops the locks however the keeper ends. Before the clock starts
// it saves the screen into eink-clock.screen, for this boot only, and
// gives it back when the clock ends, stopped or on its own. start and stop
// run it, also with standard input, output or error closed.
//
// The commands: start (which forks the keeper and waits for its report),
// the keeper itself, stop and status; the rooms they use are named in
// keeper.h.
#include "keeper.h"

#include <sys/prctl.h>

static const char USAGE[] =
    "usage: eink-keeper start DIR [MIN_FRAME_MS]\n"
    "       eink-keeper stop DIR\n"
    "       eink-keeper status DIR\n"
    "Keeps DIR/eink-clock (DIR: the bundle's folder).\n"
    "start  saves the screen in DIR/eink-clock.screen and runs the clock "
    "in the\n"
    "       background, its errors in DIR/eink-clock.log, holding a lock on\n"
    "       DIR/eink-clock.lock; says \"eink-clock started (pid N)\" once it "
    "has\n"
    "       run a second, else its first error line\n"
    "stop   ends it (TERM, KILL after 3 s) and returns once the screen is "
    "back\n"
    "status exit 0 when a clock runs, 3 when not\n"
    "A clock that ends is not restarted; its screen is given back.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments, 3 not running.\n";

// How long stop waits for the keeper to end after TERM: the clock's 3
// seconds before KILL, a bounded eips and the screen given back.
static const int STOP_TICKS = 600;
static const unsigned CLOCK_GRACE_S = 3;
// The clock stops within moments when it cannot use the screen.
static const unsigned AT_ONCE_S = 1;

// For stop and status: the folder and its lock file opened, no lock file
// being no keeper's. False, the line said, when either cannot be opened.
static bool open_both()
{
	if (dir_fd < 0) {
		fail_line("cannot open ", dir, errno);
		return false;
	}
	if (!open_lock(false) && errno != ENOENT) {
		fail_line("cannot open ", lock_path, errno);
		return false;
	}
	return true;
}

// "it had ended: HOW" from a lock file whose keeper has gone.
static bool ended_note()
{
	read_content();
	if (strncmp(content, "ended ", 6) == 0) {
		add(" (it had ended: ");
		add(content + 6);
		add(")");
		return true;
	}
	const char *p = content;
	if (number_at(&p) > 0) {
		add(" (it had ended with its keeper)");
		return true;
	}
	return false;
}

static int cmd_status()
{
	if (!open_both())
		return 1;
	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE:
		add("eink-clock is not running");
		ended_note();
		say(1);
		return 3;
	case RUNNING:
		add("eink-clock is running (pid ");
		add_num(clock);
		add(")");
		say(1);
		return 0;
	case BUSY:
		say_busy(keeper);
		say(2);
		return 1;
	case LOCK_FAILED:
		break;
	}
	fail_line("cannot lock ", lock_path, errno);
	return 1;
}

// The screen saved by a keeper that has gone given back, with a line in
// the log when something was done; false, the line said on standard
// error, when it could not be.
static bool give_back_here()
{
	const char *how = give_back();
	if (strcmp(how, "no saved screen") == 0)
		return true;
	int log = open(log_path, O_WRONLY | O_APPEND | O_NOFOLLOW);
	if (log >= 0) {
		add("eink-keeper: stop: ");
		add(how);
		say(log);
		close(log);
	}
	if (!give_back_failed)
		return true;
	add("stop: ");
	add(how);
	say(2);
	return false;
}

static int cmd_stop()
{
	catch_signals(false);
	if (!open_both())
		return 1;
	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE: {
		// A keeper that was killed left its saved screen.
		add("eink-clock is not running");
		bool noted = ended_note();
		char said[sizeof line];
		memcpy(said, line, line_len);
		size_t said_len = line_len;
		line_len = 0;
		bool back = !lock_writable || give_back_here();
		if (noted)
			write_content();
		memcpy(line, said, said_len);
		line_len = said_len;
		say(1);
		return back ? 0 : 1;
	}
	case RUNNING:
		break;
	case BUSY:
		say_busy(keeper);
		say(2);
		return 1;
	case LOCK_FAILED:
		fail_line("cannot lock ", lock_path, errno);
		return 1;
	}
	if (kill(keeper, SIGTERM) < 0 && errno != ESRCH) {
		fail_line("cannot stop the keeper of ", clock_path, errno);
		return 1;
	}
	// Gone once neither lock is its: the keeper reaps its clock before
	// it ends.
	for (int tick = 0; holds(keeper); tick++) {
		if (tick >= STOP_TICKS) {
			add("stop: eink-keeper (pid ");
			add_num(keeper);
			add("), the keeper of eink-clock (pid ");
			add_num(clock);
			add("), does not end");
			say(2);
			return 1;
		}
		nap();
	}
	// The keeper says how the screen went; one killed before it gave the
	// screen back left it saved, and it is given back here.
	bool back = true;
	if (try_lock() && lock_fd >= 0) {
		read_content();
		if (strncmp(content, "failed ", 7) == 0) {
			add("stop: ");
			add(content + 7);
			say(2);
			back = false;
		} else if (lock_writable) {
			back = give_back_here();
		}
	}
	add("eink-clock stopped (pid ");
	add_num(clock);
	add(")");
	say(1);
	return back ? 0 : 1;
}

// The report of a keeper to the start that waits for it: the exit status
// as one digit, '+' when the keeper goes on keeping a clock or '-' when it
// ends at once, then the line to print, on standard output for 0.
int report_fd = -1;

static void report(int status, bool stays = false)
{
	if (report_fd < 0) {
		line_len = 0;
		return;
	}
	char s[3] = {(char)('0' + status), stays ? '+' : '-', '\0'};
	char text[sizeof line];
	memcpy(text, line, line_len);
	text[line_len] = '\0';
	line_len = 0;
	add(s);
	add(text); // cut, as every line is, to leave room for its end
	say(report_fd);
	close(report_fd);
	report_fd = -1;
}

// How the clock ended, for the log and the lock file.
static void add_end(int status)
{
	if (WIFSIGNALED(status)) {
		add("killed by signal ");
		add_num(WTERMSIG(status));
	} else {
		add("exit status ");
		add_num(WEXITSTATUS(status));
	}
}

static void log_line()
{
	say(2); // the log
}

// A start that fails: its line reported, the screen it saved dropped
// where drop is set.
static int start_failed(const char *what, const char *path, int err, bool drop)
{
	add_fail(what, path, err);
	report(1);
	if (drop)
		drop_saved();
	return 1;
}

// The keeper itself, in its own session: takes the lock or finds the
// clock running, saves the screen, starts the clock and keeps it.
static int keeper_main(int argc, char **argv)
{
	setsid();
	int null = open("/dev/null", O_RDWR);
	if (null >= 0) {
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		if (null > 2)
			close(null);
	}
	close_inherited();
	catch_signals(true);
	// The clock outlives the terminal it was started from.
	struct sigaction ign;
	memset(&ign, 0, sizeof ign);
	ign.sa_handler = SIG_IGN;
	sigaction(SIGHUP, &ign, nullptr);

	pid_t keeper = 0, clock = 0;
	switch (settle(&keeper, &clock)) {
	case FREE:
		break;
	case RUNNING:
		add("eink-clock is already running (pid ");
		add_num(clock);
		add(")");
		report(0);
		return 0;
	case BUSY:
		say_busy(keeper);
		report(1);
		return 1;
	case LOCK_FAILED:
		return start_failed("cannot lock ", lock_path, errno, false);
	}
	dir_mark(0, 0);
	// Empty while the clock starts.
	if (!write_content()) {
		return start_failed("cannot write ", lock_path,
				    errno == 0 ? ENOSPC : errno, false);
	}
	if (save_screen() == SAVE_FAILED) {
		return start_failed("cannot save the screen in ", screen_path,
				    errno, false);
	}
	int log =
	    open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW,
		 0644);
	if (log < 0) {
		return start_failed("cannot write ", log_path, errno, true);
	}
	dup2(log, 2);
	close(log);
	if (found_saved) {
		add("eink-keeper: ");
		add(found_saved);
		log_line();
	}

	// The child says over this pipe why its exec failed; the pipe closes
	// on a successful exec, however long that takes.
	int exec_pipe[2];
	if (pipe(exec_pipe) < 0) {
		return start_failed("cannot start the clock", "", errno, true);
	}
	cloexec(exec_pipe[0]);
	cloexec(exec_pipe[1]);
	pid_t self = getpid();
	clock = fork();
	if (clock < 0) {
		return start_failed("cannot start the clock", "", errno, true);
	}
	if (clock == 0) {
		// Dies with its keeper, a kill -9 of it too; a keeper already
		// gone is seen by the check after.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != self)
			_exit(1);
		setpgid(0, 0);
		uncatch_signals();
		char *args[3] = {clock_path, argc > 3 ? argv[3] : nullptr,
				 nullptr};
		execv(clock_path, args);
		int err = errno;
		write_all(exec_pipe[1], (const char *)&err, sizeof err);
		_exit(127);
	}
	setpgid(clock, clock); // as the child does, whichever comes first
	close(exec_pipe[1]);
	int err = 0;
	ssize_t n;
	do
		n = read(exec_pipe[0], &err, sizeof err);
	while (n < 0 && errno == EINTR);
	close(exec_pipe[0]);
	int status = 0;
	if (n > 0) {
		waitpid(clock, &status, 0);
		return start_failed("cannot run ", clock_path, err, true);
	}
	// The second counts from the exec.
	if (wait_child(clock, AT_ONCE_S, false, &status, true) == 1) {
		char first[512];
		int fd = open(log_path, O_RDONLY);
		ssize_t r = fd < 0 ? -1 : read(fd, first, sizeof first - 1);
		if (fd >= 0)
			close(fd);
		first[r > 0 ? r : 0] = '\0';
		char *nl = strchr(first, '\n');
		if (nl)
			*nl = '\0';
		// The screen back before start says so.
		add("eink-keeper: eink-clock (pid ");
		add_num(clock);
		add(") stopped at once, ");
		add_end(status);
		add("; ");
		add(give_back());
		log_line();
		add("start: eink-clock stopped at once: ");
		add(first[0] ? first : "no message");
		report(1);
		return 1;
	}
	add_num(self);
	add(" ");
	add_num(clock);
	write_content();
	dir_mark(clock, 0);
	add("eink-clock started (pid ");
	add_num(clock);
	add(")");
	report(0, true);

	int r = wait_child(clock, 0, true, &status, true);
	if (r < 0) {
		// Stopped: no longer running for anyone who asks from now on.
		// The clock's group has the clock and what it has started.
		write_content();
		dir_mark(0, clock);
		kill(-clock, SIGTERM);
		if (wait_child(clock, CLOCK_GRACE_S, false, &status, true) ==
		    0) {
			kill(-clock, SIGKILL);
			wait_child(clock, 0, false, &status, true);
		}
		const char *how = give_back();
		// For the stop that waits: what did not go as it should.
		if (give_back_failed) {
			add("failed ");
			add(how);
			write_content();
		}
		add("eink-keeper: eink-clock (pid ");
		add_num(clock);
		add(") stopped; ");
		add(how);
		log_line();
		close(dir_fd);
		return 0;
	}
	// Said before the screen is given back, which takes a while: a stop
	// meanwhile waits, and then says how the clock had ended.
	add("ended ");
	add_end(status);
	write_content();
	dir_mark(0, clock);
	const char *how = give_back();
	add("eink-keeper: eink-clock (pid ");
	add_num(clock);
	add(") ended on its own, ");
	add_end(status);
	add("; ");
	add(how);
	log_line();
	close(dir_fd);
	return 0;
}

static int cmd_start(int argc, char **argv)
{
	if (access(clock_path, X_OK) < 0) {
		add("start: ");
		add(clock_path);
		add(": missing or not executable");
		say(2);
		return 1;
	}
	if (!open_lock(true)) {
		fail_line("cannot create ", lock_path, errno);
		return 1;
	}
	// The clock falls back to eips where the update file cannot be
	// opened; with neither it runs, and the panel shows nothing new.
	int upd = open(UPDATE_PATH, O_WRONLY);
	if (upd >= 0)
		close(upd);
	else if (char path[PATH_BYTES]; !on_path("eips", path))
		say_str("start: the panel cannot be refreshed: no ",
			UPDATE_PATH, " and no eips on PATH");
	int rep[2];
	if (pipe(rep) < 0) {
		fail_line("cannot start the keeper: ", "pipe", errno);
		return 1;
	}
	cloexec(rep[0]);
	cloexec(rep[1]);
	pid_t pid = fork();
	if (pid < 0) {
		fail_line("cannot start the keeper: ", "fork", errno);
		return 1;
	}
	if (pid == 0) {
		close(rep[0]);
		report_fd = rep[1];
		_exit(keeper_main(argc, argv));
	}
	close(rep[1]);
	close(lock_fd);
	char got[sizeof line + 2];
	size_t have = 0;
	for (;;) {
		ssize_t r = read(rep[0], got + have, sizeof got - 1 - have);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		have += (size_t)r;
	}
	if (have < 3 || (got[0] != '0' && got[0] != '1')) {
		// Said from its end, not the log, which may still be an
		// earlier run's.
		int ks = 0;
		waitpid(pid, &ks, 0);
		add("start: the keeper (pid ");
		add_num(pid);
		add(") ended before the clock started, ");
		add_end(ks);
		say(2);
		return 1;
	}
	int status = got[0] - '0';
	write_all(status == 0 ? 1 : 2, got + 2, have - 2);
	// A keeper that ends with its report is gone before start returns.
	if (got[1] != '+')
		waitpid(pid, nullptr, 0);
	return status;
}

// Descriptors 0 to 2 made safe: /dev/null where one is closed, so that
// nothing the keeper opens gets a number that means standard input,
// output or error to it or its clock.
static void std_fds()
{
	for (;;) {
		int fd = open("/dev/null", O_RDWR);
		if (fd < 0)
			return;
		if (fd > 2) {
			close(fd);
			return;
		}
	}
}

int main(int argc, char **argv)
{
	std_fds();
	if (argc > 1 &&
	    (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		write_all(1, USAGE, sizeof USAGE - 1);
		return 0;
	}
	const char *cmd = argc > 1 ? argv[1] : "";
	int most = strcmp(cmd, "start") == 0 ? 4 : 3;
	if (strcmp(cmd, "start") != 0 && strcmp(cmd, "stop") != 0 &&
	    strcmp(cmd, "status") != 0) {
		add("eink-keeper: ");
		add(argc > 1 ? "unknown command '" : "a command is needed");
		if (argc > 1) {
			add(cmd);
			add("'");
		}
		add(" (see --help)");
		say(2);
		return 2;
	}
	if (argc < 3 || argc > most || argv[2][0] == '\0') {
		add("eink-keeper: ");
		add(cmd);
		add(argc < 3 || argv[2][0] == '\0'
			? " needs DIR, the bundle's folder (see --help)"
			: " takes DIR and, for start, MIN_FRAME_MS (see "
			  "--help)");
		say(2);
		return 2;
	}
	if (strcmp(cmd, "status") != 0)
		who = cmd;
	dir = argv[2];
	if (!join(clock_path, dir, "eink-clock") ||
	    !join(lock_path, dir, "eink-clock.lock") ||
	    !join(screen_path, dir, "eink-clock.screen") ||
	    !join(screen_new_path, dir, "eink-clock.screen.new") ||
	    !join(log_path, dir, "eink-clock.log")) {
		add("eink-keeper: DIR is too long (see --help)");
		say(2);
		return 2;
	}
	// Before the lock file, so that at the keeper's end, however it ends,
	// this lock goes first: a keeper never seems to hold the folder alone.
	dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (dir_fd >= 0)
		cloexec(dir_fd);
	if (strcmp(cmd, "start") == 0)
		return cmd_start(argc, argv);
	if (strcmp(cmd, "stop") == 0)
		return cmd_stop();
	return cmd_status();
}
