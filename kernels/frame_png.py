"""A PNG beside each raw frame kept on disk, to look at: 8-bit gray, the
visible pixels of each line."""

import struct
import zlib


def gray_png(pixels, width, height, stride):
    """An 8-bit grayscale PNG of width x height pixels, whose lines start
    stride bytes apart in pixels."""
    if len(pixels) < stride * (height - 1) + width:
        raise ValueError(f"{len(pixels)} bytes hold no {width} x {height} "
                         f"image with lines of {stride} bytes")
    rows = b"".join(b"\0" + pixels[y * stride:y * stride + width]
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0,
                                       0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def png_beside(raw, width, height, stride):
    """Writes raw's frame as the PNG of the same name; returns its path."""
    out = raw.with_suffix(".png")
    out.write_bytes(gray_png(raw.read_bytes(), width, height, stride))
    return out
