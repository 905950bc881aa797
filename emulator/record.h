// What the emulator and the kernel tier's guest program both need to write
// their records: whole writes and JSON strings of raw bytes. Standard
// library and C library only, so the guest's static build can take it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace emu
{

// Writes all n bytes, across short writes and interruptions.
inline bool write_all(int fd, const void *data, size_t n)
{
	const char *p = (const char *)data;
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= (size_t)w;
	}
	return true;
}

// JSON string literal of raw bytes.
inline std::string json_string(const std::string &bytes)
{
	std::string s = "\"";
	for (unsigned char ch : bytes) {
		if (ch == '"' || ch == '\\') {
			s += '\\';
			s += (char)ch;
		} else if (ch == '\n') {
			s += "\\n";
		} else if (ch < 0x20 || ch >= 0x7F) {
			// Every byte stays one code point, so a reader gets the
			// exact bytes back by taking each code point as a byte.
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", ch);
			s += buf;
		} else {
			s += (char)ch;
		}
	}
	return s + "\"";
}

} // namespace emu
