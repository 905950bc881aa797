// Clock-face drawing: Cairo for anti-aliased shapes and numerals, FreeType
// for a font read from a fixed file, libpng for a reproducible file.
#include "face/face.h"

#include <algorithm>
#include <array>
#include <cairo-ft.h>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <sys/stat.h>

namespace
{

constexpr double PI = 3.141592653589793;

// Ink stays this far beyond the clear radius, so that no anti-aliased edge
// touches a pixel whose centre lies within it (a pixel square reaches 0.71
// from its centre).
constexpr double CLEAR_GAP = 2.5;

// Gray of the dial between the tracks: light enough for black to stand out,
// and a level the 16-gray panel shows exactly (14 x 17).
constexpr double TINT = 238.0 / 255;

// Smallest readable numeral ink height in pixels: about 2.4 mm on a
// 167 dpi panel. Below it only 12, 3, 6 and 9 are drawn, larger.
constexpr double NUMERAL_MIN = 16;

// DejaVu's digits are spaced for running text; a dial's two-digit numerals
// read as one figure when set closer.
constexpr double NUMERAL_TRACKING = -0.06; // of the font size

struct layout {
	double w_line;	     // rings and minute ticks
	double r_in;	     // inner track: inner ring, around the hands
	double r_track;	     // inner track: outer ring
	double r_inner_hour; // hour marks on the inner track end here
	double w_inner_hour; // and are this wide at that end
	double r_outer;	     // outer track's inner ring; 0 when there is none
	double r_fine;	     // thin ring inside the rim, outer end of the track
	double r_rim;	     // centre line of the rim
	double w_rim;
	double r_hour; // hour marks below the outer track start here
	double w_hour;
	double num_lo; // radial room for the numerals
	double num_hi;
	double num_max; // the numerals' largest ink height
};

// Distance from the centre pixel to the nearest pixel on the screen's edge.
int reach(int width, int height)
{
	int cx = width >> 1, cy = height >> 1;
	return std::min({cx, width - 1 - cx, cy, height - 1 - cy});
}

// Reach and band between the clear disc and the edge decide everything. The
// reference is the 600 x 800 screen's band of 122 pixels. The inner track
// hugs the hands, whose size is fixed, so it grows only a little; the rim
// and numerals follow the dial. A dial with room for full-size numerals
// also gets an outer minute track with the hour marks under it, as on a
// watch; a narrower one carries its hour marks out from the inner track.
layout plan(int width, int height)
{
	layout l{};
	double outer = reach(width, height);
	double u = (outer - FACE_CLEAR_RADIUS) / 122.0;
	double t = std::min(u, 1.3);
	double d = std::min(u, outer / 299.0);
	l.w_line = std::max(1.0, 1.5 * t);
	l.r_in = FACE_CLEAR_RADIUS + CLEAR_GAP + l.w_line / 2;
	// Short of this the ticks of a small face blur into its rings.
	l.r_track = l.r_in + 12 * std::max(t, 0.6);
	l.w_rim = std::max(2.0, 8 * d);
	l.r_rim = outer - std::max(2.0, 6 * d) - l.w_rim / 2;
	l.r_fine = l.r_rim - l.w_rim / 2 - 4 * d - l.w_line / 2;
	l.num_max = 0.12 * l.r_rim;
	l.w_hour = std::max(3.5, 9 * d);

	double gap = std::max(3.0, 5 * d);
	double track = 12 * d, marks = 24 * d;
	// Room twelve full-size numerals need: the widest, 10 and 2, sit
	// askew to the radius.
	double num_room = 1.9 * l.num_max;
	double inner_end = l.r_in + 30 * t;
	if (l.r_fine - track - marks - num_room - 2 * gap >= inner_end + gap) {
		l.r_outer = l.r_fine - track;
		l.r_hour = l.r_outer - marks;
		l.num_hi = l.r_hour - gap;
		l.num_lo = l.num_hi - num_room;
		l.r_inner_hour = l.r_track;
		l.w_inner_hour = 0.6 * l.w_hour;
	} else {
		l.r_inner_hour = inner_end;
		l.w_inner_hour = l.w_hour;
		l.num_lo = inner_end + gap;
		l.num_hi = l.r_fine - l.w_line / 2 - gap;
	}
	return l;
}

void ring(cairo_t *cr, double r, double w)
{
	cairo_new_path(cr);
	cairo_arc(cr, 0, 0, r, 0, 2 * PI);
	cairo_set_line_width(cr, w);
	cairo_stroke(cr);
}

void annulus(cairo_t *cr, double r0, double r1)
{
	cairo_new_path(cr);
	cairo_arc(cr, 0, 0, r1, 0, 2 * PI);
	cairo_new_sub_path(cr);
	cairo_arc_negative(cr, 0, 0, r0, 2 * PI, 0);
	cairo_fill(cr);
}

// A radial bar from r0 (width w0) out to r1 (width w1); theta runs
// clockwise from twelve o'clock.
void bar(cairo_t *cr, double theta, double r0, double w0, double r1, double w1)
{
	cairo_save(cr);
	cairo_rotate(cr, theta);
	cairo_new_path(cr);
	cairo_move_to(cr, -w0 / 2, -r0);
	cairo_line_to(cr, w0 / 2, -r0);
	cairo_line_to(cr, w1 / 2, -r1);
	cairo_line_to(cr, -w1 / 2, -r1);
	cairo_close_path(cr);
	cairo_restore(cr);
	cairo_fill(cr);
}

// Sixty ticks between two rings.
void track(cairo_t *cr, double r0, double r1, double w)
{
	ring(cr, r0, w);
	ring(cr, r1, w);
	for (int m = 0; m < 60; m++)
		if (m % 5 != 0)
			bar(cr, m * PI / 30, r0, w, r1, w);
}

// Radial half-extent of a box of half-sizes hw, hh at angle theta: how far
// the box reaches towards and away from the centre around its own centre.
double radial_half(double theta, double hw, double hh)
{
	return std::fabs(std::sin(theta)) * hw +
	       std::fabs(std::cos(theta)) * hh;
}

void numeral_path(cairo_t *cr, int hour, double size)
{
	std::string s = std::to_string(hour == 0 ? 12 : hour);
	double x = 0;
	for (char ch : s) {
		const char glyph[2] = {ch, '\0'};
		cairo_text_extents_t e;
		cairo_text_extents(cr, glyph, &e);
		cairo_move_to(cr, x, 0);
		cairo_text_path(cr, glyph);
		x += e.x_advance + NUMERAL_TRACKING * size;
	}
}

void numerals(cairo_t *cr, const layout &l)
{
	// Measure the ink at a probe size, then scale to the room there is.
	const double probe = 100;
	cairo_set_font_size(cr, probe);
	struct box {
		double x0, y0, x1, y1;
	};
	std::array<box, 12> ink{};
	double need_all = 0, need_four = 0, height = 0;
	for (int h = 0; h < 12; h++) {
		cairo_new_path(cr);
		numeral_path(cr, h, probe);
		box &b = ink[h];
		cairo_path_extents(cr, &b.x0, &b.y0, &b.x1, &b.y1);
		double need = 2 * radial_half(h * PI / 6, (b.x1 - b.x0) / 2,
					      (b.y1 - b.y0) / 2);
		need_all = std::max(need_all, need);
		if (h % 3 == 0)
			need_four = std::max(need_four, need);
		height = std::max(height, b.y1 - b.y0);
	}
	cairo_new_path(cr);
	double room = l.num_hi - l.num_lo;
	double scale = std::min(room / need_all, l.num_max / height);
	int step = 1;
	if (scale * height < NUMERAL_MIN) {
		scale = std::min(room / need_four, l.num_max / height);
		step = 3;
	}
	double r = (l.num_lo + l.num_hi) / 2;
	for (int h = 0; h < 12; h += step) {
		const box &b = ink[h];
		double theta = h * PI / 6;
		cairo_save(cr);
		cairo_translate(cr, r * std::sin(theta), -r * std::cos(theta));
		cairo_scale(cr, scale, scale);
		cairo_translate(cr, -(b.x0 + b.x1) / 2, -(b.y0 + b.y1) / 2);
		cairo_new_path(cr);
		numeral_path(cr, h, probe);
		cairo_restore(cr);
		cairo_fill(cr);
	}
}

void draw(cairo_t *cr, const layout &l)
{
	cairo_set_source_rgb(cr, TINT, TINT, TINT);
	annulus(cr, l.r_track, l.r_outer > 0 ? l.r_outer : l.r_rim);
	cairo_set_source_rgb(cr, 0, 0, 0);
	ring(cr, l.r_rim, l.w_rim);
	ring(cr, l.r_fine, l.w_line);
	track(cr, l.r_in, l.r_track, l.w_line);
	for (int h = 0; h < 12; h++)
		bar(cr, h * PI / 6, l.r_in, 0.5 * l.w_hour, l.r_inner_hour,
		    l.w_inner_hour);
	if (l.r_outer > 0) {
		track(cr, l.r_outer, l.r_fine, l.w_line);
		for (int h = 0; h < 12; h++)
			bar(cr, h * PI / 6, l.r_hour, 0.7 * l.w_hour, l.r_fine,
			    l.w_hour);
	}
	numerals(cr, l);
}

// Too narrow a band for the full dial (see FACE_MIN_BAND): the inner track
// and hour marks alone, out to a rim near the edge, or as far as the
// corners of the smallest screens reach. The screen's edges cut them, with
// a margin of paper.
void draw_plain(cairo_t *cr, int width, int height)
{
	const double margin = 2;
	double x0 = -(width >> 1) - 0.5, y0 = -(height >> 1) - 0.5;
	cairo_rectangle(cr, x0 + margin, y0 + margin, width - 2 * margin,
			height - 2 * margin);
	cairo_clip(cr);
	const double w_line = 1, w_rim = 2, w_hour = 3.5;
	double r_in = FACE_CLEAR_RADIUS + CLEAR_GAP + w_line / 2;
	double r_track = r_in + 8;
	double r_rim =
	    std::max(r_in + 22, reach(width, height) - margin - 1 - w_rim / 2);
	cairo_set_source_rgb(cr, TINT, TINT, TINT);
	annulus(cr, r_track, r_rim);
	cairo_set_source_rgb(cr, 0, 0, 0);
	ring(cr, r_rim, w_rim);
	track(cr, r_in, r_track, w_line);
	for (int h = 0; h < 12; h++)
		bar(cr, h * PI / 6, r_in, 0.5 * w_hour, r_rim, w_hour);
}

void done_face(void *face)
{
	FT_Done_Face(static_cast<FT_Face>(face));
}

// Cairo keeps the FreeType face for as long as it keeps the font face.
cairo_font_face_t *load_font(const char *path)
{
	static FT_Library lib = nullptr;
	if (!lib && FT_Init_FreeType(&lib) != 0)
		throw face_error("cannot start FreeType");
	FT_Face ft = nullptr;
	if (FT_New_Face(lib, path, 0, &ft) != 0)
		throw face_error(std::string("cannot load the font ") + path +
				 (std::strcmp(path, FACE_FONT) == 0
				      ? " (install fonts-dejavu-core)"
				      : ""));
	cairo_font_face_t *face = cairo_ft_font_face_create_for_ft_face(ft, 0);
	static const cairo_user_data_key_t key{};
	if (cairo_font_face_set_user_data(face, &key, ft, done_face) !=
	    CAIRO_STATUS_SUCCESS) {
		cairo_font_face_destroy(face);
		FT_Done_Face(ft);
		throw face_error("cannot set up the font");
	}
	return face;
}

} // namespace

gray_image draw_face(int width, int height, const char *font_path)
{
	if (width < FACE_MIN_SIDE || height < FACE_MIN_SIDE) {
		std::string min = std::to_string(FACE_MIN_SIDE);
		throw face_error("a " + std::to_string(width) + " x " +
				 std::to_string(height) +
				 " screen is too small: the face needs at "
				 "least " +
				 min + " x " + min +
				 " pixels to fit outside radius " +
				 std::to_string(FACE_CLEAR_RADIUS));
	}
	if (width > FACE_MAX_SIDE || height > FACE_MAX_SIDE)
		throw face_error("a screen side above " +
				 std::to_string(FACE_MAX_SIDE) +
				 " pixels is not supported");

	cairo_font_face_t *font = load_font(font_path);
	cairo_surface_t *surf =
	    cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
	cairo_t *cr = cairo_create(surf);
	cairo_set_source_rgb(cr, 1, 1, 1);
	cairo_paint(cr);
	// Pixel (x, y) covers [x, x+1) x [y, y+1): put the origin on the
	// centre of the pixel the clock takes as the centre.
	cairo_translate(cr, (width >> 1) + 0.5, (height >> 1) + 0.5);
	cairo_set_font_face(cr, font);
	cairo_font_options_t *opt = cairo_font_options_create();
	cairo_font_options_set_hint_style(opt, CAIRO_HINT_STYLE_NONE);
	cairo_font_options_set_hint_metrics(opt, CAIRO_HINT_METRICS_OFF);
	cairo_set_font_options(cr, opt);
	cairo_font_options_destroy(opt);
	if (reach(width, height) - FACE_CLEAR_RADIUS >= FACE_MIN_BAND)
		draw(cr, plan(width, height));
	else
		draw_plain(cr, width, height);
	cairo_status_t st = cairo_status(cr);
	cairo_destroy(cr);
	cairo_font_face_destroy(font);
	cairo_surface_flush(surf);

	gray_image img;
	if (st == CAIRO_STATUS_SUCCESS)
		st = cairo_surface_status(surf);
	if (st != CAIRO_STATUS_SUCCESS) {
		cairo_surface_destroy(surf);
		throw face_error(std::string("drawing failed: ") +
				 cairo_status_to_string(st));
	}
	img.width = width;
	img.height = height;
	img.pixels.resize(size_t(width) * size_t(height));
	const unsigned char *data = cairo_image_surface_get_data(surf);
	int stride = cairo_image_surface_get_stride(surf);
	for (int y = 0; y < height; y++) {
		const uint32_t *row = reinterpret_cast<const uint32_t *>(
		    data + size_t(y) * stride);
		// Everything is drawn in grays, so any channel holds the level.
		for (int x = 0; x < width; x++)
			img.pixels[size_t(y) * width + x] =
			    uint8_t(row[x] & 0xff);
	}
	cairo_surface_destroy(surf);
	return img;
}

// libpng's own handler prints; keep its message for the one-line error.
static void png_fail(png_structp png, png_const_charp msg)
{
	*static_cast<std::string *>(png_get_error_ptr(png)) = msg;
	png_longjmp(png, 1);
}

static void png_warn(png_structp, png_const_charp)
{
}

// Kept apart from the file handling: libpng reports errors by longjmp, and
// nothing here lives across it.
static bool encode_png(png_structp png, png_infop info, FILE *f,
		       const gray_image &img)
{
	if (setjmp(png_jmpbuf(png)) != 0)
		return false;
	png_init_io(png, f);
	// Fixed settings, so the bytes do not follow library defaults.
	png_set_compression_level(png, 9);
	png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
	png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height),
		     8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
		     PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
	png_write_info(png, info);
	for (int y = 0; y < img.height; y++)
		png_write_row(png, img.pixels.data() + size_t(y) * img.width);
	png_write_end(png, nullptr);
	return true;
}

void write_gray_png(const gray_image &img, const std::string &path)
{
	// A folder cannot be replaced by a file; saying so here is plainer
	// than what the rename would answer for "." or "/" (busy).
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		throw face_error("cannot write " + path + ": " +
				 std::strerror(EISDIR));
	// Written beside the target and renamed, so a failed run never
	// leaves half a face behind.
	std::string tmp = path + ".tmp";
	FILE *f = std::fopen(tmp.c_str(), "wb");
	if (!f)
		throw face_error("cannot write " + path + ": " +
				 std::strerror(errno));
	std::string png_msg = "PNG encoding failed";
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING,
						  &png_msg, png_fail, png_warn);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	errno = 0;
	bool ok = png && info && encode_png(png, info, f, img);
	png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
	ok = std::fclose(f) == 0 && ok;
	if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
		return;
	int err = errno;
	std::remove(tmp.c_str());
	throw face_error("cannot write " + path + ": " +
			 (err ? std::strerror(err) : png_msg.c_str()));
}
