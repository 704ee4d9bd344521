// The writer's banded colour conversion: packed 8-bit RGB into each encoder's YUV, in bands on
// libswscale's slice threads, gives the bytes of the same conversion done by one context on
// one thread.
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/BandScaler.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelFormat.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace QuilPlatform;

namespace {

constexpr int kWriterFlags = SWS_BILINEAR | SWS_ACCURATE_RND;

// BT.709 from full-range RGB, into limited or full range as the writer sets it.
void SetWriterColours(SwsContext* ctx, AVPixelFormat target) {
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(ctx, bt709, 1, bt709, target == AV_PIX_FMT_YUVJ420P ? 1 : 0, 0, 1 << 16, 1 << 16);
}

AVFrame* NewFrame(AVPixelFormat format, int width, int height) {
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
    return f;
}

// The visible bytes of every plane of a frame.
std::vector<uint8_t> VisibleBytes(const AVFrame* f) {
    std::vector<uint8_t> bytes;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    for (int p = 0; p < 4 && f->data[p] != nullptr; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        const int width = chroma ? AV_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const size_t row = size_t(width) * size_t(d->comp[p].step);
        for (int y = 0; y < rows; ++y) {
            const uint8_t* start = f->data[p] + size_t(y) * size_t(f->linesize[p]);
            bytes.insert(bytes.end(), start, start + row);
        }
    }
    return bytes;
}

// A frame as the compositor hands it to the writer (its own row pitch): noise with smooth
// stretches, so that both the rounding and the filters between rows are exercised.
PixelBufferRef NoiseFrame(int width, int height, uint32_t format, std::mt19937& random) {
    PixelBufferRef b = PixelBuffer::create(width, height, format);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->baseAddress() + size_t(y) * b->bytesPerRow();
        for (int i = 0; i < width * 4; ++i) row[i] = (i + y) % 97 < 40 ? uint8_t((i + 3 * y) / 13) : uint8_t(random());
    }
    return b;
}

}  // namespace

// ARGB and BGRA into H.264's 4:2:0, JPEG's full-range 4:2:0 and ProRes' 10-bit 4:2:2: one CTest
// entry each, so that the table runs side by side.
namespace {

struct Conversion {
    uint32_t format;
    AVPixelFormat target;
};

void PrintTo(const Conversion& c, std::ostream* os) {
    *os << (c.format == PixelFormat::ARGB32 ? "argb" : "bgra") << " to " << av_get_pix_fmt_name(c.target);
}

class BandScalerTest : public ::testing::TestWithParam<Conversion> {};

}  // namespace

// 1080p and sizes whose rows split unevenly into bands (odd heights where the encoder takes
// them, frames with more bands than row pairs), each in several band counts.
TEST_P(BandScalerTest, BandsGiveTheBytesOfOneConversionOnOneThread) {
    struct Case {
        AVPixelFormat target;
        int width;
        int height;
    };
    const Case cases[] = {{AV_PIX_FMT_YUV420P, 1920, 1080},    {AV_PIX_FMT_YUV420P, 322, 182},
                          {AV_PIX_FMT_YUV420P, 848, 478},      {AV_PIX_FMT_YUV420P, 64, 6},
                          {AV_PIX_FMT_YUVJ420P, 1920, 1080},   {AV_PIX_FMT_YUVJ420P, 642, 362},
                          {AV_PIX_FMT_YUVJ420P, 66, 34},       {AV_PIX_FMT_YUV422P10LE, 1920, 1080},
                          {AV_PIX_FMT_YUV422P10LE, 330, 241},  {AV_PIX_FMT_YUV422P10LE, 1282, 721},
                          {AV_PIX_FMT_YUV422P10LE, 64, 3}};
    std::mt19937 random(7);
    const uint32_t format = GetParam().format;
    const AVPixelFormat source = format == PixelFormat::ARGB32 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_BGRA;
    for (const Case& c : cases) {
        if (c.target != GetParam().target) continue;
        const std::string name = std::string(av_get_pix_fmt_name(source)) + " to " + av_get_pix_fmt_name(c.target) +
                                 " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        const PixelBufferRef pixels = NoiseFrame(c.width, c.height, format, random);
        const uint8_t* planes[4] = {pixels->baseAddress(), nullptr, nullptr, nullptr};
        const int pitches[4] = {int(pixels->bytesPerRow()), 0, 0, 0};

        SwsContext* one = sws_getContext(c.width, c.height, source, c.width, c.height, c.target, kWriterFlags, nullptr,
                                         nullptr, nullptr);
        ASSERT_NE(one, nullptr);
        SetWriterColours(one, c.target);
        AVFrame* expected = NewFrame(c.target, c.width, c.height);
        ASSERT_NE(expected, nullptr);
        sws_scale(one, planes, pitches, 0, c.height, expected->data, expected->linesize);
        sws_freeContext(one);
        const std::vector<uint8_t> want = VisibleBytes(expected);
        av_frame_free(&expected);

        for (const int bands : {1, 2, 3, 8, BandCountFor(c.height)}) {
            SCOPED_TRACE(std::to_string(bands) + " bands");
            SwsContext* banded = CreateBandedScaler(c.width, c.height, source, c.width, c.height, c.target, kWriterFlags, bands);
            ASSERT_NE(banded, nullptr);
            SetWriterColours(banded, c.target);
            AVFrame* out = NewFrame(c.target, c.width, c.height);
            ASSERT_NE(out, nullptr);
            // Twice through the same context, as the writer converts frame after frame.
            for (int round = 0; round < 2; ++round) {
                EXPECT_TRUE(ScaleInBands(banded, planes, pitches, c.width, c.height, source, out));
                EXPECT_TRUE(VisibleBytes(out) == want) << "round " << round;
            }
            av_frame_free(&out);
            sws_freeContext(banded);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, BandScalerTest,
                         ::testing::Values(Conversion{PixelFormat::ARGB32, AV_PIX_FMT_YUV420P},
                                           Conversion{PixelFormat::ARGB32, AV_PIX_FMT_YUVJ420P},
                                           Conversion{PixelFormat::ARGB32, AV_PIX_FMT_YUV422P10LE},
                                           Conversion{PixelFormat::BGRA32, AV_PIX_FMT_YUV420P},
                                           Conversion{PixelFormat::BGRA32, AV_PIX_FMT_YUVJ420P},
                                           Conversion{PixelFormat::BGRA32, AV_PIX_FMT_YUV422P10LE}),
                         [](const auto& info) {
                             return std::string(info.param.format == PixelFormat::ARGB32 ? "argb_" : "bgra_") +
                                    av_get_pix_fmt_name(info.param.target);
                         });
