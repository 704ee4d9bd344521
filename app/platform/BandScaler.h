// Colour conversion of whole frames in horizontal bands on libswscale's slice threads: one
// context, each band converted by a thread of its own, the same pixels as a conversion on one
// thread (the bands only split the output rows).
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace QuilPlatform {

// Bands for a frame of `rows` output rows: one per core this process may run on, each at least
// 64 rows high.
int BandCountFor(int rows);

// A conversion of srcWidth x srcHeight frames in `source` format to dstWidth x dstHeight in
// `target`, with `flags` (SWS_*), in `bands` bands; null when libswscale refuses it. Free it with
// sws_freeContext.
SwsContext* CreateBandedScaler(int srcWidth, int srcHeight, AVPixelFormat source, int dstWidth, int dstHeight,
                               AVPixelFormat target, int flags, int bands);

// Converts the packed or planar source (plane pointers and row pitches as sws_scale takes them,
// not copied) into `dst`, a frame of the context's output with its own buffers. False on failure.
bool ScaleInBands(SwsContext* ctx, const uint8_t* const srcData[4], const int srcPitch[4], int srcWidth, int srcHeight,
                  AVPixelFormat source, AVFrame* dst);

}  // namespace QuilPlatform
