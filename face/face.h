// Clock-face drawing for the e-ink clock: a grayscale dial for any screen.
#pragma once

#include "fb/fb.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The clock wipes a disc around the screen centre every frame and its hands
// reach up to the disc's rim, so the face keeps everything out to this
// radius white and draws only beyond it.
constexpr int FACE_CLEAR_RADIUS = 177;

// The narrowest band between the clear disc and the nearest screen edge
// that still holds a readable track, numerals and rim. A narrower band gets
// a plain dial: ring, ticks and hour marks, cut off by the screen's edges.
constexpr int FACE_MIN_BAND = 50;

// Every screen the clock accepts gets a face.
constexpr int FACE_MIN_SIDE = FB_MIN_SIDE;

// From this side up, for either parity of the size, the band holds the
// full dial: the nearest edge pixel lies FACE_CLEAR_RADIUS + FACE_MIN_BAND
// from the centre.
constexpr int FACE_FULL_SIDE = 2 * (FACE_CLEAR_RADIUS + FACE_MIN_BAND) + 1;

// Bounds the image memory (4 bytes a pixel while drawing); well above any
// e-ink panel made.
constexpr int FACE_MAX_SIDE = 8192;

constexpr const char *FACE_FONT =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct face_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct gray_image {
	int width = 0;
	int height = 0;
	std::vector<uint8_t> pixels; // row-major, 0 black .. 255 white
};

// Throws face_error when the screen cannot hold a face or the font cannot
// be loaded.
gray_image draw_face(int width, int height, const char *font_path);

// Writes an 8-bit grayscale PNG holding only the image chunks, so that the
// same image always gives the same bytes. Throws face_error on failure.
void write_gray_png(const gray_image &img, const std::string &path);
