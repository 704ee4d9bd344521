#pragma once
// Movies whose pictures carry their frame number: the upper half shows it as kNumberBits blocks
// (lowest bit on the left, white for 1), so a test reads which frame is on screen.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/PixelBuffer.h"

namespace numbered_pictures {

constexpr int kNumberBits = 10;  // blocks in the row: frame numbers up to 1023

// The ffmpeg video filter that draws each frame's number.
inline std::string NumberFilter() {
    return "geq=lum='if(lt(Y,H/2),255*mod(floor(N/pow(2,floor(X*" + std::to_string(kNumberBits) +
           "/W))),2),128)':cb=128:cr=128";
}

// The frame number a shown picture carries (-1 without a picture).
inline int NumberOf(const QuilPlatform::PixelBufferRef& frame) {
    if (!frame || frame->isPlanar()) return -1;
    const uint8_t* row = frame->baseAddress() + size_t(frame->height() / 4) * frame->bytesPerRow();
    int n = 0;
    for (int bit = 0; bit < kNumberBits; ++bit) {
        // Four bytes a pixel, one of them alpha: a white block is bright in all, a black one
        // only in alpha.
        const uint8_t* p = row + size_t((2 * bit + 1) * frame->width() / (2 * kNumberBits)) * 4;
        if (p[0] + p[1] + p[2] + p[3] > 4 * 160) n |= 1 << bit;
    }
    return n;
}

}  // namespace numbered_pictures
