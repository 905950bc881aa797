// zone-probe: the local time of each moment read from standard input, one
// whole number of seconds since 1970 a line, as the clock breaks it down
// (localtime). It answers each line before it reads the next, so that a
// test can change the zone between two lines. C library only: it is built
// over musl too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv)
{
	if (argc > 1) {
		bool help = strcmp(argv[1], "--help") == 0;
		fprintf(help ? stdout : stderr,
			"usage: zone-probe <SECONDS...\n"
			"For each line of standard input, a time in seconds "
			"since 1970, prints\n\"SECONDS YYYY-MM-DD HH:MM:SS "
			"ZONE DST OFFSET\" as localtime gives it,\nor "
			"\"SECONDS none\".\n");
		return help ? 0 : 2;
	}
	char line[64];
	while (fgets(line, sizeof line, stdin)) {
		char *end;
		long long v = strtoll(line, &end, 10);
		if (end == line || (*end != '\n' && *end != '\0')) {
			fprintf(stderr,
				"zone-probe: not a number of seconds: %s",
				line);
			return 2;
		}
		time_t t = (time_t)v;
		struct tm *tm = localtime(&t);
		if (!tm)
			printf("%lld none\n", v);
		else
			printf("%lld %04d-%02d-%02d %02d:%02d:%02d %s %d %ld\n",
			       v, tm->tm_year + 1900, tm->tm_mon + 1,
			       tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
			       tm->tm_zone, tm->tm_isdst, (long)tm->tm_gmtoff);
		if (fflush(stdout) != 0)
			return 1;
	}
	return 0;
}
