// Pictures kept for a person to look at, written as PNG files without an image library: a test
// binary that links OpenCV's image codecs loads some sixty more libraries at every start, and
// every test runs in a process of its own. The image data goes into deflate's stored blocks
// (larger files, no compressor).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace TessaryTesting {

namespace PngDetail {

inline uint32_t Crc(const uint8_t* data, size_t size, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

inline void PutBig(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

inline void Chunk(std::ofstream& file, const char* kind, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    PutBig(out, uint32_t(body.size()));
    out.insert(out.end(), kind, kind + 4);
    out.insert(out.end(), body.begin(), body.end());
    PutBig(out, Crc(out.data() + 4, out.size() - 4));
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

}  // namespace PngDetail

// Writes an 8-bit grey, BGR or BGRA picture as a grey, RGB or RGBA PNG file; false for another
// type of picture or a file that cannot be written.
inline bool WritePng(const std::string& path, const cv::Mat& picture) {
    using namespace PngDetail;
    const int channels = picture.channels();
    if (picture.depth() != CV_8U || picture.dims != 2 || picture.empty() || (channels != 1 && channels != 3 && channels != 4)) {
        return false;
    }
    // Each row: filter 0 (none), then the pixels with red first.
    std::vector<uint8_t> rows;
    rows.reserve(size_t(picture.rows) * (size_t(picture.cols) * size_t(channels) + 1));
    for (int y = 0; y < picture.rows; ++y) {
        rows.push_back(0);
        const uint8_t* p = picture.ptr<uint8_t>(y);
        for (int x = 0; x < picture.cols; ++x, p += channels) {
            if (channels == 1) {
                rows.push_back(p[0]);
            } else {
                rows.insert(rows.end(), {p[2], p[1], p[0]});
                if (channels == 4) rows.push_back(p[3]);
            }
        }
    }
    // A zlib stream of stored blocks, closed by the Adler-32 of the rows.
    std::vector<uint8_t> data = {0x78, 0x01};
    for (size_t at = 0; at < rows.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, rows.size() - at);
        data.push_back(at + n == rows.size() ? 1 : 0);  // the last block is marked final
        for (const uint16_t v : {uint16_t(n), uint16_t(~n)}) data.insert(data.end(), {uint8_t(v & 0xFF), uint8_t(v >> 8)});
        data.insert(data.end(), rows.begin() + std::ptrdiff_t(at), rows.begin() + std::ptrdiff_t(at + n));
    }
    uint32_t a = 1, b = 0;
    for (const uint8_t v : rows) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    PutBig(data, (b << 16) | a);

    std::ofstream file(path, std::ios::binary);
    if (!file) return false;
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.write(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    std::vector<uint8_t> header;
    PutBig(header, uint32_t(picture.cols));
    PutBig(header, uint32_t(picture.rows));
    header.insert(header.end(), {8, uint8_t(channels == 1 ? 0 : channels == 3 ? 2 : 6), 0, 0, 0});
    Chunk(file, "IHDR", header);
    Chunk(file, "IDAT", data);
    Chunk(file, "IEND", {});
    return bool(file.flush());
}

}  // namespace TessaryTesting
