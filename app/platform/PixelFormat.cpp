/*
 * Looks up the element size of a packed format code, derives row lengths from it, and turns codes
 * into text.
 */
#include "PixelFormat.h"

namespace QuilPlatform {

int BytesPerPixel(uint32_t format) {
    switch (format) {
    case PixelFormat::ARGB32:
    case PixelFormat::BGRA32:
    case PixelFormat::YUVA4444:
    case PixelFormat::YUVA4444y:
    case PixelFormat::YUVA4444r:
        return 4;
    case PixelFormat::RGB24:
    case PixelFormat::BGR24:
    case PixelFormat::YUV444:
        return 3;
    case PixelFormat::UYVY422:
    case PixelFormat::YUYV422:
    case PixelFormat::Grey16:
        return 2;
    case PixelFormat::Grey8:
        return 1;
    case PixelFormat::ARGB64:
        return 8;
    default:
        return 0;
    }
}

size_t RowBytes(uint32_t format, int width) {
    if (width <= 0) return 0;
    // Two pixels share four bytes, so width 5 takes three pairs: 6 / 2 * 4 = 12, not 10.
    if (format == PixelFormat::UYVY422 || format == PixelFormat::YUYV422) return size_t(width + 1) / 2 * 4;
    // A format without a packed size gives 0 here.
    return size_t(width) * size_t(BytesPerPixel(format));
}

std::string PixelFormatName(uint32_t format) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((format >> shift) & 0xff);
        // One unprintable byte drops the letters gathered so far; 24 has a zero top byte, so it
        // becomes "24".
        if (c < 32 || c > 126) return std::to_string(format);
        s.push_back(c);
    }
    return s;
}

}  // namespace QuilPlatform
