// eink-face: writes the clock-face PNG for a screen size.
#include "face/face.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void usage()
{
	std::printf(
	    "usage: eink-face [--width N] [--height N] [--out FILE] "
	    "[--font FILE]\n"
	    "Draws the clock face for a screen of the given size as an 8-bit "
	    "grayscale PNG.\n"
	    "  --width N    screen width in pixels (default 600)\n"
	    "  --height N   screen height in pixels (default 800)\n"
	    "  --out FILE   where to write it (default clockFrame2.png)\n"
	    "  --font FILE  the numerals' font, default\n"
	    "               %s\n"
	    "  --help       show this and exit\n"
	    "The clock's centre is (width/2, height/2), halved as integers; "
	    "everything\n"
	    "within radius %d of it stays white for the hands. Both sides must "
	    "be\n"
	    "from %d to %d pixels; with a side under %d the dial is plain: "
	    "ring,\n"
	    "ticks and hour marks, no numerals. Exit status: 0 done, 1 could "
	    "not draw\n"
	    "or write, 2 bad arguments.\n",
	    FACE_FONT, FACE_CLEAR_RADIUS, FACE_MIN_SIDE, FACE_MAX_SIDE,
	    FACE_FULL_SIDE);
}

// Thrown by parse_side and the argument loop, and caught in main for exit status 2; a face_error
// from drawing or writing gives 1.
struct usage_error {
	std::string msg;
};

int parse_side(const std::string &opt, const std::string &text)
{
	std::string err = opt + " needs a whole number of pixels from " +
			  std::to_string(FACE_MIN_SIDE) + " to " +
			  std::to_string(FACE_MAX_SIDE) + ", got '" + text +
			  "'";
	// strtol would also take leading spaces and a sign, so " 600" and "+600" have to be refused
	// before it runs.
	if (text.empty() ||
	    text.find_first_not_of("0123456789") != std::string::npos)
		throw usage_error{err};
	// strtol reports overflow through errno but never clears it, so a stale value would reject a
	// good number.
	errno = 0;
	char *end = nullptr;
	long v = std::strtol(text.c_str(), &end, 10);
	// The range is checked on the long, before the narrowing to int.
	if (errno != 0 || *end != '\0' || v < FACE_MIN_SIDE ||
	    v > FACE_MAX_SIDE)
		throw usage_error{err};
	return int(v);
}

} // namespace

int main(int argc, char **argv)
{
	int width = 600, height = 800;
	std::string out = "clockFrame2.png", font = FACE_FONT;
	try {
		for (int i = 1; i < argc; i++) {
			std::string arg = argv[i];
			// Help ends the run at once: later arguments go unread, but a bad one before it has
			// already thrown.
			if (arg == "-h" || arg == "--help") {
				usage();
				return 0;
			}
			std::string name = arg, value;
			bool inline_value = false;
			// Splits at the first '=' only, so "--out=a=b.png" names the file "a=b.png".
			if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 &&
						     eq != std::string::npos) {
				name = arg.substr(0, eq);
				value = arg.substr(eq + 1);
				inline_value = true;
			}
			// Checked before a value is taken, so the final else below can only mean --font.
			if (name != "--width" && name != "--height" &&
			    name != "--out" && name != "--font")
				throw usage_error{"unknown argument '" + arg +
						  "' (see --help)"};
			// The flag, not an empty value, decides this: "--out=" must fail as empty rather than
			// swallow the next argument.
			if (!inline_value) {
				if (i + 1 >= argc)
					throw usage_error{name +
							  " needs a value"};
				value = argv[++i];
			}
			if (name == "--width")
				width = parse_side(name, value);
			else if (name == "--height")
				height = parse_side(name, value);
			else if (value.empty())
				throw usage_error{name + " needs a file name"};
			else if (name == "--out")
				out = value;
			else
				font = value;
		}
		// Runs once all arguments have passed, a repeated option keeping its last value. Drawing
		// finishes before the output is opened, so a missing font leaves an existing file
		// untouched.
		write_gray_png(draw_face(width, height, font.c_str()), out);
	} catch (const usage_error &e) {
		std::fprintf(stderr, "eink-face: %s\n", e.msg.c_str());
		return 2;
	} catch (const face_error &e) {
		std::fprintf(stderr, "eink-face: %s\n", e.what());
		return 1;
	}
	return 0;
}
