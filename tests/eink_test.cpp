// The update channel and the screen commands, with a recording eips first on
// PATH.
#include "eink/eink.h"
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Each test starts with a fake eips that logs its arguments and with update_fd at -1, so a refresh
// goes to the utility until a test sets a descriptor itself.
class Eink : public ::testing::Test
{
      protected:
	std::string dir, log;
	std::optional<ScopedEnv> path, eips_log;

	void SetUp() override
	{
		// mkdtemp writes the final name over the X's, so this has to be a writable array.
		char tmpl[] = "/tmp/eink-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		log = dir + "/eips.log";
		// Each run appends its argument count, then every argument in brackets: one empty argument
		// logs "1 []", while no argument would log "0". The temporary stream closes at the end of
		// the statement, so the script is complete before it is run.
		std::ofstream(dir + "/eips")
		    << "#!/bin/sh\n"
		       "{ printf '%s' \"$#\"; for a; do printf ' [%s]' "
		       "\"$a\"; done; echo; } >> \"$EIPS_LOG\"\n";
		chmod((dir + "/eips").c_str(), 0755);
		const char *old = getenv("PATH");
		path.emplace("PATH", dir + ":" + (old ? old : ""));
		eips_log.emplace("EIPS_LOG", log);
		// Without the update file update_fd stays -1, the state the tests count on.
		update_display(UPDATE_OPEN);
		if (update_fd != -1)
			GTEST_SKIP() << "this machine has the update file";
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf " + dir;
		(void)!system(cmd.c_str());
	}
	// Gives an empty string when eips has not run, as the log does not exist then.
	std::string eips_calls() const
	{
		std::ifstream in(log);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	// pread leaves the file offset alone, so looking at the contents does not move where the next
	// write lands. At most 16 bytes are returned, and none on an error.
	static std::string contents(int fd)
	{
		std::string s(16, '\0');
		ssize_t n = pread(fd, s.data(), s.size(), 0);
		s.resize(n < 0 ? 0 : n);
		return s;
	}
};

TEST_F(Eink, WithoutTheUpdateFileARefreshRunsTheUtilityOnce)
{
	EXPECT_EQ(update_display(UPDATE_REFRESH), -1);
	EXPECT_EQ(eips_calls(), "1 []\n");
}

TEST_F(Eink, WithTheUpdateFileARefreshWritesTwoBytesOnly)
{
	FILE *f = tmpfile();
	update_fd = fileno(f);
	EXPECT_EQ(update_display(UPDATE_REFRESH), update_fd);
	EXPECT_EQ(update_display(UPDATE_REFRESH), update_fd);
	// Two refreshes give four bytes: the second write follows the first instead of replacing it.
	EXPECT_EQ(contents(update_fd), "1\n1\n");
	EXPECT_EQ(eips_calls(), "");
	fclose(f);
	// fclose has closed the descriptor too, so its number must not stay in update_fd.
	update_fd = -1;
}

TEST_F(Eink, UnknownOperationsDoNothing)
{
	FILE *f = tmpfile();
	update_fd = fileno(f);
	for (int op : {3, -1, 100, INT32_MIN})
		EXPECT_EQ(update_display(op), -1) << op;
	EXPECT_EQ(update_fd, fileno(f));
	EXPECT_EQ(contents(update_fd), "");
	EXPECT_EQ(eips_calls(), "");
	fclose(f);
	update_fd = -1;
}

TEST_F(Eink, RefreshAfterCloseNeverWritesAReusedDescriptor)
{
	std::string a = dir + "/update", b = dir + "/unrelated";
	update_fd = open(a.c_str(), O_WRONLY | O_CREAT, 0644);
	int number = update_fd;
	EXPECT_EQ(update_display(UPDATE_CLOSE), number);
	// open takes the lowest free number, so the unrelated file gets the one just closed; a stale
	// copy of it would write here.
	int other = open(b.c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_EQ(other, number) << "the descriptor number was not reused";
	update_display(UPDATE_REFRESH);
	EXPECT_EQ(contents(other), "");
	// The panel is still refreshed, through the utility.
	EXPECT_EQ(eips_calls(), "1 []\n");
	close(other);
	update_display(UPDATE_OPEN);
}

TEST_F(Eink, ScreenCommands)
{
	screen_clear();
	screen_show_face();
	EXPECT_EQ(eips_calls(), "1 [-c]\n2 [-g] [/mnt/us/clockFrame2.png]\n");
}
