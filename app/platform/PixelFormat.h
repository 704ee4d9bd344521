// Pixel formats as 32-bit four-character codes (small numbers for the classic packed RGB
// formats), with their element sizes.
#pragma once

#include <cstdint>
#include <string>

namespace QuilPlatform {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

namespace PixelFormat {
constexpr uint32_t ARGB32 = 32;                         // bytes A,R,G,B
constexpr uint32_t RGB24 = 24;                          // bytes R,G,B
constexpr uint32_t BGRA32 = FourCC('B', 'G', 'R', 'A');  // bytes B,G,R,A
constexpr uint32_t BGR24 = FourCC('2', '4', 'B', 'G');   // bytes B,G,R
constexpr uint32_t Grey8 = FourCC('L', '0', '0', '8');   // one 8-bit component
constexpr uint32_t UYVY422 = FourCC('2', 'v', 'u', 'y');  // Cb,Y0,Cr,Y1
constexpr uint32_t YUYV422 = FourCC('y', 'u', 'v', 's');  // Y0,Cb,Y1,Cr
constexpr uint32_t YUV444 = FourCC('v', '3', '0', '8');
constexpr uint32_t YUVA4444 = FourCC('v', '4', '0', '8');
constexpr uint32_t YUVA4444y = FourCC('y', '4', '0', '8');
constexpr uint32_t YUVA4444r = FourCC('r', '4', '0', '8');
constexpr uint32_t ARGB64 = FourCC('b', '6', '4', 'a');
constexpr uint32_t Grey16 = FourCC('b', '1', '6', 'g');
}  // namespace PixelFormat

// Bytes per pixel of a packed format the layer handles (2 for the 4:2:2 formats: bytes per
// row = 2 x width rounded up to whole pairs); 0 for others.
int BytesPerPixel(uint32_t format);
// Bytes of one row of `width` pixels of a packed format (4:2:2 rounded up to whole pairs).
size_t RowBytes(uint32_t format, int width);
// "BGRA", "L008", or the decimal number for codes that are not printable characters.
std::string PixelFormatName(uint32_t format);

}  // namespace QuilPlatform
