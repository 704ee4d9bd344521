/*
 * Splits a frame conversion over libswscale's slice threads. The band count is fixed when the
 * context is initialised, and a conversion then wraps the caller's planes in a temporary AVFrame,
 * because sws_scale_frame takes frames rather than plane pointers. The context is used again for
 * further frames of the same sizes and formats.
 */
#include "BandScaler.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Dispatch.h"

namespace QuilPlatform {

namespace {

constexpr int kMinBandRows = 64;

// Passed as the free callback because av_buffer_create given null would install its default one,
// which frees the caller's pixels.
void KeepMemory(void*, uint8_t*) {}

}  // namespace

// Rounds down, so 1080 rows give 16 bands, cut to 8 on 8 usable cores; under 128 rows there is
// one.
int BandCountFor(int rows) { return std::clamp(rows / kMinBandRows, 1, UsableCores()); }

SwsContext* CreateBandedScaler(int srcWidth, int srcHeight, AVPixelFormat source, int dstWidth, int dstHeight,
                               AVPixelFormat target, int flags, int bands) {
    SwsContext* ctx = sws_alloc_context();
    if (ctx == nullptr) return nullptr;
    // "threads" 0 would mean one per core plus one: the count is always given.
    const bool set = av_opt_set_int(ctx, "srcw", srcWidth, 0) >= 0 && av_opt_set_int(ctx, "srch", srcHeight, 0) >= 0 &&
                     av_opt_set_int(ctx, "src_format", source, 0) >= 0 && av_opt_set_int(ctx, "dstw", dstWidth, 0) >= 0 &&
                     av_opt_set_int(ctx, "dsth", dstHeight, 0) >= 0 && av_opt_set_int(ctx, "dst_format", target, 0) >= 0 &&
                     av_opt_set_int(ctx, "sws_flags", flags, 0) >= 0 && av_opt_set_int(ctx, "threads", std::max(1, bands), 0) >= 0;
    // Options take effect at initialisation, so all are set before it.
    if (!set || sws_init_context(ctx, nullptr, nullptr) < 0) {
        sws_freeContext(ctx);
        return nullptr;
    }
    return ctx;
}

bool ScaleInBands(SwsContext* ctx, const uint8_t* const srcData[4], const int srcPitch[4], int srcWidth, int srcHeight,
                  AVPixelFormat source, AVFrame* dst) {
    // Without buffers in dst, sws_scale_frame would allocate its own instead of filling the
    // caller's.
    if (ctx == nullptr || dst == nullptr || dst->buf[0] == nullptr) return false;
    // The source frame borrows the caller's memory: buffers that free nothing, one per plane.
    AVFrame* src = av_frame_alloc();
    if (src == nullptr) return false;
    src->format = source;
    src->width = srcWidth;
    src->height = srcHeight;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
    bool ok = desc != nullptr;
    for (int i = 0; ok && i < 4 && srcData[i] != nullptr; ++i) {
        // Planes 1 and 2 hold chroma, rounded up: 5 rows of 4:2:0 have 3 chroma rows.
        const int rows = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(srcHeight, desc->log2_chroma_h) : srcHeight;
        src->data[i] = const_cast<uint8_t*>(srcData[i]);
        src->linesize[i] = srcPitch[i];
        // A frame without buffers would be copied when libswscale references it.
        src->buf[i] = av_buffer_create(src->data[i], size_t(std::max(1, rows)) * size_t(std::abs(srcPitch[i])), KeepMemory, nullptr,
                                       AV_BUFFER_FLAG_READONLY);
        ok = src->buf[i] != nullptr;
    }
    ok = ok && sws_scale_frame(ctx, dst, src) >= 0;
    // Releases the wrappers only; the caller's planes stay valid.
    av_frame_free(&src);
    return ok;
}

}  // namespace QuilPlatform
