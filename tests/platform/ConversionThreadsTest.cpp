// Colour conversions spread over threads give the pixels of a conversion on one thread: the
// asset reader's converting threads (several frames side by side) and the writer's banded
// conversion (one frame in bands).
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/AssetReader.h"
#include "platform/BandScaler.h"
#include "platform/PixelFormat.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace QuilPlatform;

namespace {

std::vector<uint8_t> Pixels(const PixelBufferRef& b) {
    std::vector<uint8_t> bytes;
    if (!b) return bytes;
    const size_t row = RowBytes(b->pixelFormatType(), b->width());
    for (int y = 0; y < b->height(); ++y) {
        const uint8_t* p = b->baseAddress() + size_t(y) * b->bytesPerRow();
        bytes.insert(bytes.end(), p, p + row);
    }
    return bytes;
}

// The visible bytes of every plane of a frame.
std::vector<uint8_t> Pixels(const AVFrame* f) {
    std::vector<uint8_t> bytes;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    for (int p = 0; p < 4 && f->data[p] != nullptr; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        const int width = chroma ? AV_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const size_t row = size_t(width) * size_t(d->comp[p < d->nb_components ? p : 0].step);
        for (int y = 0; y < rows; ++y) bytes.insert(bytes.end(), f->data[p] + size_t(y) * size_t(f->linesize[p]), f->data[p] + size_t(y) * size_t(f->linesize[p]) + row);
    }
    return bytes;
}

}  // namespace

// Frames of a 1080p movie (three converting threads) and of odd-sized movies, in each
// delivered format: the reader gives every frame in order, byte for byte as the frame seeker
// converts it on the caller's thread.
TEST(ConversionThreads, ReaderFramesEqualFramesConvertedOneAtATime) {
    QuietMediaLibraries();
    for (const std::string name : {"model_1080p.mp4", "odd.mov", "odd.mp4", "prores.mov"}) {
        for (const uint32_t format : {PixelFormat::ARGB32, PixelFormat::BGRA32}) {
            SCOPED_TRACE(name + " as " + PixelFormatName(format));
            const MediaAssetRef asset = MediaAsset::createWithPath(TestMovies::Path(name));
            ASSERT_TRUE(asset->load());
            const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
            OutputSettings settings;
            settings.pixelFormat = format;
            std::vector<SampleBufferRef> samples;
            {
                auto reader = AssetReader::create(asset);
                auto output = AssetReaderTrackOutput::create(track, settings);
                ASSERT_TRUE(reader->addOutput(output) && reader->startReading());
                while (SampleBufferRef sample = output->copyNextSampleBuffer()) samples.push_back(std::move(sample));
                ASSERT_EQ(reader->status(), AssetReaderStatus::Completed) << reader->error();
            }
            ASSERT_GE(samples.size(), 5u);
            auto seeker = AssetFrameSeeker::create(asset, track, settings);
            ASSERT_NE(seeker, nullptr);
            for (size_t i = 0; i < samples.size(); ++i) {
                if (i > 0) {
                    ASSERT_LT(samples[i - 1]->presentationTime, samples[i]->presentationTime);
                }
                std::string error;
                const SampleBufferRef one = seeker->copyFrameAtTime(samples[i]->presentationTime, 1e-4, &error);
                ASSERT_NE(one, nullptr) << error;
                EXPECT_TRUE(Pixels(samples[i]->imageBuffer) == Pixels(one->imageBuffer)) << "frame " << i;
            }
        }
    }
}

// The writer's conversions, packed 8-bit RGB to the encoders' YUV, over sizes that split into
// uneven bands: the bands give the bytes of the same conversion in one band.
TEST(ConversionThreads, BandsConvertAsOneBand) {
    struct Case {
        AVPixelFormat target;
        int width;
        int height;
    };
    const Case cases[] = {{AV_PIX_FMT_YUV420P, 1920, 1080}, {AV_PIX_FMT_YUV420P, 322, 182}, {AV_PIX_FMT_YUV420P, 848, 478},
                          {AV_PIX_FMT_YUV422P10LE, 1280, 720}, {AV_PIX_FMT_YUV422P10LE, 330, 241}, {AV_PIX_FMT_YUVJ420P, 642, 362},
                          {AV_PIX_FMT_YUVJ420P, 64, 34}};
    std::mt19937 random(7);
    for (const AVPixelFormat source : {AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(source)) + " to " + av_get_pix_fmt_name(c.target) + " " +
                         std::to_string(c.width) + "x" + std::to_string(c.height));
            // Noise with smooth stretches, padded rows.
            const int pitch = c.width * 4 + 36;
            std::vector<uint8_t> pixels(size_t(pitch) * size_t(c.height));
            for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 97 < 40 ? uint8_t(i / 13) : uint8_t(random());
            const uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
            const int pitches[4] = {pitch, 0, 0, 0};
            std::vector<uint8_t> results[2];
            for (const int bands : {1, 5}) {
                SwsContext* ctx = CreateBandedScaler(c.width, c.height, source, c.width, c.height, c.target,
                                                     SWS_BILINEAR | SWS_ACCURATE_RND, bands);
                ASSERT_NE(ctx, nullptr);
                const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
                sws_setColorspaceDetails(ctx, bt709, 1, bt709, c.target == AV_PIX_FMT_YUVJ420P ? 1 : 0, 0, 1 << 16, 1 << 16);
                AVFrame* out = av_frame_alloc();
                out->format = c.target;
                out->width = c.width;
                out->height = c.height;
                ASSERT_GE(av_frame_get_buffer(out, 0), 0);
                EXPECT_TRUE(ScaleInBands(ctx, planes, pitches, c.width, c.height, source, out));
                results[bands == 1 ? 0 : 1] = Pixels(out);
                av_frame_free(&out);
                sws_freeContext(ctx);
            }
            EXPECT_FALSE(results[0].empty());
            EXPECT_TRUE(results[0] == results[1]);
        }
    }
}
