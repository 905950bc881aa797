// eink-face, run as a program: the PNGs it writes, read back with libpng,
// and its errors.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

constexpr double PI = 3.141592653589793;
constexpr int CLEAR = 177;

struct run_result {
	int status;
	std::string output; // standard error and output together
};

// Runs eink-face with args, in the folder cwd when one is given.
run_result run_face(const std::string &args, const std::string &cwd = "")
{
	std::string cmd = std::string("'") + EINK_FACE + "' " + args + " 2>&1";
	if (!cwd.empty())
		cmd = "cd '" + cwd + "' && " + cmd;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return {-1, "popen failed"};
	std::string out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int st = pclose(p);
	return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::string n = e->d_name; n != "." && n != "..")
				names.push_back(n);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The test program's own scratch folder, made on first use and removed
// when the program ends: CTest runs each test as a program of its own.
std::string made_dir;

void remove_temp_dir()
{
	std::error_code ignored;
	std::filesystem::remove_all(made_dir, ignored);
}

std::string temp_dir()
{
	static std::string dir = [] {
		std::string tmpl = testing::TempDir() + "eink-face-XXXXXX";
		char *d = mkdtemp(tmpl.data());
		if (!d)
			return std::string();
		made_dir = d;
		std::atexit(remove_temp_dir);
		return made_dir + "/";
	}();
	return dir;
}

struct image {
	int width = 0, height = 0;
	int bit_depth = 0, color_type = -1;
	std::vector<uint8_t> px;

	int at(int x, int y) const
	{
		if (x < 0 || y < 0 || x >= width || y >= height)
			return 255;
		return px[size_t(y) * width + x];
	}
};

image read_png(const std::string &path)
{
	image img;
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return img;
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
						 nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	if (setjmp(png_jmpbuf(png)) == 0) {
		png_init_io(png, f);
		png_read_info(png, info);
		img.width = int(png_get_image_width(png, info));
		img.height = int(png_get_image_height(png, info));
		img.bit_depth = png_get_bit_depth(png, info);
		img.color_type = png_get_color_type(png, info);
		if (img.bit_depth == 8 &&
		    img.color_type == PNG_COLOR_TYPE_GRAY) {
			img.px.resize(size_t(img.width) * img.height);
			for (int y = 0; y < img.height; y++)
				png_read_row(
				    png, img.px.data() + size_t(y) * img.width,
				    nullptr);
			png_read_end(png, nullptr);
		}
	} else {
		img = image{};
	}
	png_destroy_read_struct(&png, &info, nullptr);
	std::fclose(f);
	return img;
}

// Chunk types in file order, a run of one type listed once (image data
// comes in several chunks); empty when the signature is wrong.
std::vector<std::string> chunk_types(const std::string &bytes)
{
	static const char sig[] = "\x89PNG\r\n\x1a\n";
	std::vector<std::string> types;
	if (bytes.compare(0, 8, sig, 8) != 0)
		return types;
	size_t pos = 8;
	while (pos + 12 <= bytes.size()) {
		auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[i])); };
		uint32_t len = b(pos) << 24 | b(pos + 1) << 16 |
			       b(pos + 2) << 8 | b(pos + 3);
		std::string type = bytes.substr(pos + 4, 4);
		if (types.empty() || types.back() != type)
			types.push_back(type);
		pos += 12 + size_t(len);
	}
	return types;
}

struct screen {
	int width, height;
};

void PrintTo(const screen &s, std::ostream *os)
{
	*os << s.width << " x " << s.height;
}

std::string face_path(screen s)
{
	return temp_dir() + std::to_string(s.width) + "x" +
	       std::to_string(s.height) + ".png";
}

// Each size is drawn once per test process.
const image &face(screen s)
{
	static std::map<std::pair<int, int>, image> cache;
	auto key = std::make_pair(s.width, s.height);
	auto it = cache.find(key);
	if (it != cache.end())
		return it->second;
	std::string path = face_path(s);
	run_result r =
	    run_face("--width " + std::to_string(s.width) + " --height " +
		     std::to_string(s.height) + " --out '" + path + "'");
	EXPECT_EQ(r.status, 0) << r.output;
	return cache[key] = read_png(path);
}

// The pixel nearest the point at radius r and angle theta (clockwise from
// twelve o'clock) around the clock's centre.
struct polar {
	const image &img;
	int cx, cy;

	explicit polar(const image &i)
	    : img(i), cx(i.width >> 1), cy(i.height >> 1)
	{
	}
	int at(double r, double theta) const
	{
		return img.at(cx + int(std::lround(r * std::sin(theta))),
			      cy - int(std::lround(r * std::cos(theta))));
	}
	// The darkest pixel within one pixel of the point, so that a thin
	// tick is found whichever way the rounding falls.
	int darkest(double r, double theta) const
	{
		int x = cx + int(std::lround(r * std::sin(theta)));
		int y = cy - int(std::lround(r * std::cos(theta)));
		int v = 255;
		for (int dy = -1; dy <= 1; dy++)
			for (int dx = -1; dx <= 1; dx++)
				v = std::min(v, img.at(x + dx, y + dy));
		return v;
	}
	double reach() const
	{
		return std::min(
		    {cx, img.width - 1 - cx, cy, img.height - 1 - cy});
	}
	// How far the ray at theta runs before it leaves the screen.
	double room(double theta) const
	{
		double sx = std::sin(theta), sy = -std::cos(theta);
		auto run = [](double s, int lo, int hi) {
			if (std::fabs(s) < 1e-9)
				return 1e300;
			return s > 0 ? hi / s : lo / -s;
		};
		return std::min(run(sx, cx, img.width - 1 - cx),
				run(sy, cy, img.height - 1 - cy));
	}
};

// Room a ray needs beyond the clear disc for a tick: on the smallest
// screens the edges cut off the rays near the axes.
constexpr double TICK_ROOM = CLEAR + 8;

// The band beyond the clear disc from which the full dial is drawn; below
// it the plain one.
constexpr int FULL_BAND = 50;

// A mark on the ray at theta: some radius beyond the clear disc where the
// ray is inked while the rays half a minute to either side are not.
bool mark_on_ray(const polar &p, double theta)
{
	const double half_minute = PI / 60;
	for (double r = CLEAR + 1; r <= p.room(theta); r += 0.5)
		if (p.darkest(r, theta) < 128 &&
		    p.at(r, theta - half_minute) > 200 &&
		    p.at(r, theta + half_minute) > 200)
			return true;
	return false;
}

class FaceSize : public testing::TestWithParam<screen>
{
};

TEST_P(FaceSize, IsAnEightBitGrayPngOfTheScreenSize)
{
	screen s = GetParam();
	const image &img = face(s);
	EXPECT_EQ(img.width, s.width);
	EXPECT_EQ(img.height, s.height);
	EXPECT_EQ(img.bit_depth, 8);
	EXPECT_EQ(img.color_type, PNG_COLOR_TYPE_GRAY);
	// Nothing that could differ between runs: no time, text or gamma.
	EXPECT_EQ(chunk_types(read_file(face_path(s))),
		  (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST_P(FaceSize, LeavesTheHandsDiscWhite)
{
	const image &img = face(GetParam());
	ASSERT_FALSE(img.px.empty());
	int cx = img.width >> 1, cy = img.height >> 1;
	int inked = 0;
	for (int y = cy - CLEAR; y <= cy + CLEAR; y++)
		for (int x = cx - CLEAR; x <= cx + CLEAR; x++) {
			int dx = x - cx, dy = y - cy;
			if (dx * dx + dy * dy <= CLEAR * CLEAR &&
			    img.at(x, y) != 255 && inked++ < 5)
				ADD_FAILURE() << "pixel " << x << "," << y
					      << " is " << img.at(x, y);
		}
	EXPECT_EQ(inked, 0);
	// The design starts right outside it: the track around the hands.
	polar p(img);
	int darkest = 255;
	for (double r = CLEAR + 1; r < CLEAR + 6; r += 0.5)
		darkest = std::min(darkest, p.at(r, PI / 4));
	EXPECT_LT(darkest, 128);
}

TEST_P(FaceSize, StaysInsideTheScreen)
{
	const image &img = face(GetParam());
	ASSERT_FALSE(img.px.empty());
	for (int x = 0; x < img.width; x++) {
		ASSERT_EQ(img.at(x, 0), 255) << "top, x " << x;
		ASSERT_EQ(img.at(x, img.height - 1), 255) << "bottom, x " << x;
	}
	for (int y = 0; y < img.height; y++) {
		ASSERT_EQ(img.at(0, y), 255) << "left, y " << y;
		ASSERT_EQ(img.at(img.width - 1, y), 255) << "right, y " << y;
	}
}

TEST_P(FaceSize, MarksEveryHourAndMinute)
{
	const image &img = face(GetParam());
	ASSERT_FALSE(img.px.empty());
	polar p(img);
	for (int m = 0; m < 60; m++)
		if (p.room(m * PI / 30) >= TICK_ROOM) {
			EXPECT_TRUE(mark_on_ray(p, m * PI / 30))
			    << "minute " << m;
		}
	// Hour marks are bolder than minute ticks. Ink is summed in thin
	// wedges beyond the clear disc, out to r_max; rings add the same to
	// every wedge, so the wedge between two ticks is the base to measure
	// from.
	int cx = img.width >> 1, cy = img.height >> 1;
	auto wedges = [&](double r_max) {
		std::vector<double> bins(720); // half a degree each
		for (int y = 0; y < img.height; y++)
			for (int x = 0; x < img.width; x++) {
				double dx = x - cx, dy = y - cy;
				double rr = dx * dx + dy * dy;
				if (rr <= CLEAR * CLEAR || rr > r_max * r_max)
					continue;
				double a = std::atan2(dx, -dy);
				if (a < 0)
					a += 2 * PI;
				bins[size_t(a / (2 * PI) * 720) % 720] +=
				    255 - img.at(x, y);
			}
		// A 3 degree wedge from half_degrees.
		return [bins](int half_degrees) {
			double sum = 0;
			for (int i = -3; i < 3; i++)
				sum += bins[size_t((half_degrees + i + 720) %
						   720)];
			return sum;
		};
	};
	if (p.reach() - CLEAR < FULL_BAND) {
		// The plain dial has no numerals, but the edges cut its rings
		// and tint differently on every ray: each hour is weighed
		// against the minute ticks and gaps beside it, as far out as
		// all of them reach.
		for (int h = 0; h < 12; h++) {
			double r_max = 1e300;
			for (int i = -15; i <= 15; i++)
				r_max = std::min(
				    r_max, p.room((h * 60 + i) * PI / 360));
			if (r_max < TICK_ROOM)
				continue;
			auto wedge = wedges(r_max);
			int at = h * 60;
			double base = std::min(wedge(at - 6), wedge(at + 6));
			double minute =
			    std::max(wedge(at - 12), wedge(at + 12));
			ASSERT_GT(minute, base) << "hour " << h;
			EXPECT_GE(wedge(at) - base, 2 * (minute - base))
			    << "hour " << h;
		}
		return;
	}
	auto wedge = wedges(1e300);
	// Minutes halfway between hours and the gaps beside them, clear of
	// the numerals.
	double base = 1e300, minute = 0;
	for (int m : {3, 18, 33, 48}) {
		base = std::min(base, wedge(m * 12 + 6));
		minute = std::max(minute, wedge(m * 12));
	}
	ASSERT_GT(minute, base);
	for (int h = 0; h < 12; h++)
		EXPECT_GE(wedge(h * 60) - base, 3 * (minute - base))
		    << "hour " << h;
}

TEST_P(FaceSize, KeepsToThePanelsGrays)
{
	// Flat areas use levels the 16-gray panel shows exactly; only
	// anti-aliased edges fall between them.
	const image &img = face(GetParam());
	ASSERT_FALSE(img.px.empty());
	size_t exact = 0, ink = 0;
	for (uint8_t v : img.px) {
		exact += v % 17 == 0;
		ink += v == 0;
	}
	EXPECT_GT(double(exact) / img.px.size(), 0.9);
	EXPECT_GT(ink, 0u);
}

INSTANTIATE_TEST_SUITE_P(Screens, FaceSize,
			 testing::Values(screen{600, 800}, screen{758, 1024},
					 screen{1072, 1448}, screen{800, 600},
					 screen{455, 455}, screen{456, 2000},
					 screen{901, 1201},
					 // The plain dial, down to the clock's
					 // smallest screen.
					 screen{454, 600}, screen{400, 400},
					 screen{354, 355}, screen{353, 353},
					 screen{800, 353}),
			 [](const testing::TestParamInfo<screen> &i) {
				 return std::to_string(i.param.width) + "x" +
					std::to_string(i.param.height);
			 });

TEST(Face, IsTheSameBytesEachRun)
{
	std::string a = temp_dir() + "again-a.png";
	std::string b = temp_dir() + "again-b.png";
	for (const std::string &path : {a, b})
		ASSERT_EQ(
		    run_face("--width 758 --height 1024 --out " + path).status,
		    0);
	std::string bytes = read_file(a);
	EXPECT_FALSE(bytes.empty());
	EXPECT_TRUE(bytes == read_file(b));
}

TEST(Face, CommittedDefaultIsTheToolsOutput)
{
	// The defaults are the 600 x 800 screen the committed face is for.
	std::string path = temp_dir() + "default.png";
	ASSERT_EQ(run_face("--out " + path).status, 0);
	std::string committed = read_file(COMMITTED_FACE);
	ASSERT_FALSE(committed.empty()) << COMMITTED_FACE;
	EXPECT_TRUE(read_file(path) == committed)
	    << COMMITTED_FACE << " is stale: rebuild it with "
	    << "cmake --build build/default --target default-face";
}

TEST(Face, RefusesATooSmallScreen)
{
	for (std::string size :
	     {"--width 352", "--height 352", "--width 353 --height 352",
	      "--width 1 --height 1"}) {
		std::string path = temp_dir() + "small.png";
		run_result r = run_face(size + " --out " + path);
		EXPECT_EQ(r.status, 2) << size;
		EXPECT_NE(r.output.find("needs a whole number of pixels from "
					"353 to 8192"),
			  std::string::npos)
		    << r.output;
		EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1)
		    << r.output;
		EXPECT_FALSE(exists(path)) << size;
	}
}

TEST(Face, RejectsBadArguments)
{
	struct bad {
		const char *args, *says;
	};
	const bad cases[] = {
	    {"--width abc", "--width needs a whole number"},
	    {"--width 0", "--width needs a whole number"},
	    {"--width -600", "--width needs a whole number"},
	    {"--height 800px", "--height needs a whole number"},
	    {"--height ''", "--height needs a whole number"},
	    {"--height 8193", "from 353 to 8192, got '8193'"},
	    {"--width 99999999999999999999", "--width needs a whole number"},
	    {"--width", "--width needs a value"},
	    {"--out", "--out needs a value"},
	    {"--out ''", "--out needs a file name"},
	    {"--font ''", "--font needs a file name"},
	    {"--size 600", "unknown argument '--size'"},
	    {"600 800", "unknown argument '600'"},
	};
	for (const bad &c : cases) {
		run_result r = run_face(std::string(c.args));
		EXPECT_EQ(r.status, 2) << c.args;
		EXPECT_EQ(r.output.rfind("eink-face: ", 0), 0u) << r.output;
		EXPECT_NE(r.output.find(c.says), std::string::npos)
		    << c.args << ": " << r.output;
		EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1)
		    << r.output;
	}
}

TEST(Face, TakesValuesAfterAnEqualsSign)
{
	std::string path = temp_dir() + "equals.png";
	run_result r = run_face("--width=700 --height=900 --out=" + path);
	ASSERT_EQ(r.status, 0) << r.output;
	image img = read_png(path);
	EXPECT_EQ(img.width, 700);
	EXPECT_EQ(img.height, 900);
}

TEST(Face, ReportsAnUnwritableOutput)
{
	std::string path = temp_dir() + "no-such-dir/face.png";
	run_result r = run_face("--out " + path);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.output, "eink-face: cannot write " + path +
				": No such file or directory\n");
}

TEST(Face, RefusesAFolderAsItsOutput)
{
	// Run inside a folder of its own, so that a stray file shows.
	std::string dir = temp_dir() + "cwd";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
	for (const std::string &out :
	     std::vector<std::string>{".", "..", "/", "sub", "sub/", dir}) {
		run_result r = run_face("--out '" + out + "'", dir);
		EXPECT_EQ(r.status, 1) << out;
		EXPECT_EQ(r.output, "eink-face: cannot write " + out +
					": Is a directory\n");
		// Where the file beside each of them would have gone.
		EXPECT_EQ(entries(dir), std::vector<std::string>{"sub"}) << out;
		EXPECT_EQ(entries(dir + "/sub"), std::vector<std::string>{})
		    << out;
		EXPECT_FALSE(exists(dir + ".tmp")) << out;
		EXPECT_FALSE(exists("/.tmp")) << out;
	}
}

TEST(Face, ReportsAMissingFont)
{
	std::string path = temp_dir() + "fontless.png";
	run_result r = run_face("--font /nonexistent/font.ttf --out " + path);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.output,
		  "eink-face: cannot load the font /nonexistent/font.ttf\n");
	EXPECT_FALSE(exists(path));
}

TEST(Face, ExplainsItself)
{
	run_result r = run_face("--help");
	EXPECT_EQ(r.status, 0);
	for (const char *s : {"--width", "--height", "--out", "--font", "600",
			      "800", "radius 177", "353", "DejaVuSans-Bold"})
		EXPECT_NE(r.output.find(s), std::string::npos) << s;
}

} // namespace
