// Picture conversion between QuillaneFormats: OpenCV colour chains and the row kernels.
#include "media/ConvertMat.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "media/PixelFormats.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Converts a picture matrix between numbered formats, choosing the route by a number built from
// the source and target formats. Pairs into format 17, and 3 to 2, use row kernels: the requested
// size selects a Scale, ByScale turns it into a kernel compiled for that scale, RunKernel makes
// the target, and CopyBP splits its rows into blocks for the pool. The other supported pairs go
// through OpenCV calls or a plain pixel loop, into a target made beforehand at source size. The
// source is read through its own matrix header throughout, because target may be the same object.
enum class Scale { Full, HalfWidth, Half };

// The request only selects a scale and is not itself the output size. For a 640x480 source,
// 320x240 gives Half, 320x480 gives HalfWidth, and 100x100 also gives Half, so the result is
// 320x240. A request of 319x240 meets neither half rule and gives Full. With halfWidthKnown false,
// 320x480 falls through to Full as well.
Scale SelectScale(int32_t cols, int32_t rows, const cv::Size* requested, bool halfWidthKnown) {
    if (!requested) return Scale::Full;
    const int32_t w = requested->width;
    const int32_t h = requested->height;
    const int32_t hc = cols / 2;
    const int32_t hr = rows / 2;
    if ((w < hc && h < hr) || (w == hc && h == hr)) return Scale::Half;
    if (halfWidthKnown && w == hc) return Scale::HalfWidth;
    return Scale::Full;
}

// Halves truncate, so a 5x5 source gives 2x2 and its last column and row are dropped. The kernels
// depend on this: source pixel 2x+1 and row 2y+1 then exist for each output pixel.
cv::Size OutputSize(int32_t cols, int32_t rows, Scale scale) {
    switch (scale) {
        case Scale::Half:
            return {cols / 2, rows / 2};
        case Scale::HalfWidth:
            return {cols / 2, rows};
        case Scale::Full:
            break;
    }
    return {cols, rows};
}

// One row-kernel call: `rows` output rows of `width` pixels. A view's advance is the byte
// distance from one output row to the next; `step` reaches the row below in the source.
struct KernelView {
    const uint8_t* src;
    size_t srcStep;
    // Equals srcStep except at Half, where it is two source rows, so that srcStep still reaches
    // the second row of each 2x2 block.
    size_t srcAdvance;
    uint8_t* dst;
    size_t dstAdvance;
};
using RowKernel = void (*)(const KernelView& view, int32_t width, int32_t rows);

// Grey from three 8-bit channels at byte offsets B, G, R of a Bpp-byte pixel.
template <int Bpp, int B, int G, int R>
inline uint32_t Weighted(const uint8_t* p) {
    // The weights add up to 4 and the division is left to the caller, so sums over several pixels
    // are truncated only once. The largest value is 4 x 255 = 1020, which also fits the 16-bit
    // lanes of the vector form.
    return static_cast<uint32_t>(p[B]) + 2u * p[G] + p[R];
}

#if CV_SIMD128
// B + 2G + R of 16 packed pixels as two vectors of 8 (pixels 0-7, 8-15).
template <int Bpp, int B, int G, int R>
inline void Weighted16(const uint8_t* p, cv::v_uint16x8& lo, cv::v_uint16x8& hi) {
    // With Bpp 3 only c[0] to c[2] are loaded, so B, G and R must stay below Bpp. The load reads
    // 16 x Bpp bytes, and callers must have that many left in the row.
    cv::v_uint8x16 c[4];
    if constexpr (Bpp == 4) {
        cv::v_load_deinterleave(p, c[0], c[1], c[2], c[3]);
    } else {
        cv::v_load_deinterleave(p, c[0], c[1], c[2]);
    }
    cv::v_uint16x8 b0, b1, g0, g1, r0, r1;
    cv::v_expand(c[B], b0, b1);
    cv::v_expand(c[G], g0, g1);
    cv::v_expand(c[R], r0, r1);
    lo = b0 + (g0 << 1) + r0;
    hi = b1 + (g1 << 1) + r1;
}

// Sums of horizontally adjacent pairs of 8 weighted pixels: 4 lanes.
inline cv::v_uint32x4 PairSums(const cv::v_uint16x8& w) {
    // Each 32-bit lane holds two neighbouring 16-bit sums. Masking keeps one and the shift brings
    // down the other, so the addition gives their pair total, at most 2040, without a horizontal
    // add.
    const cv::v_uint32x4 x = cv::v_reinterpret_as_u32(w);
    return (x & cv::v_setall_u32(0xFFFFu)) + (x >> 16);
}
#endif

// Each scale has a vector loop for 3- and 4-byte pixels and a scalar loop that finishes the row,
// or does all of it for other pixel sizes. Both must use the same sums and shifts, or the grey
// would change where the vector part ends.
template <int Bpp, int B, int G, int R, Scale S>
void GreyKernel(const KernelView& v, int32_t width, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* __restrict s = v.src + static_cast<size_t>(y) * v.srcAdvance;
        uint8_t* __restrict d = v.dst + static_cast<size_t>(y) * v.dstAdvance;
        int32_t x = 0;
        if constexpr (S == Scale::Full) {
#if CV_SIMD128
            if constexpr (Bpp == 3 || Bpp == 4) {
                for (; x + 16 <= width; x += 16) {
                    cv::v_uint16x8 lo, hi;
                    Weighted16<Bpp, B, G, R>(s + x * Bpp, lo, hi);
                    // After the shift by 2 a lane holds at most 255, so the saturating pack never
                    // clips. B 10, G 20, R 30 gives 80 >> 2 = 20.
                    cv::v_store(d + x, cv::v_pack(lo >> 2, hi >> 2));
                }
            }
#endif
            for (; x < width; ++x) d[x] = static_cast<uint8_t>(Weighted<Bpp, B, G, R>(s + x * Bpp) >> 2);
        } else if constexpr (S == Scale::HalfWidth) {
#if CV_SIMD128
            if constexpr (Bpp == 3 || Bpp == 4) {
                // Eight outputs consume 16 source pixels. As width is at most half the source
                // columns, x + 8 <= width also keeps the load inside the source row.
                for (; x + 8 <= width; x += 8) {
                    cv::v_uint16x8 lo, hi;
                    Weighted16<Bpp, B, G, R>(s + 2 * x * Bpp, lo, hi);
                    cv::v_pack_store(d + x, cv::v_pack(PairSums(lo) >> 3, PairSums(hi) >> 3));
                }
            }
#endif
            for (; x < width; ++x) {
                const uint8_t* p = s + 2 * x * Bpp;
                // Two pixels of weight 4 make a divisor of 8. Shifting after the addition keeps
                // the fractions: weighted sums 3 and 5 give 8 >> 3 = 1, whereas averaging the
                // separate greys 0 and 1 would give 0.
                d[x] = static_cast<uint8_t>((Weighted<Bpp, B, G, R>(p) + Weighted<Bpp, B, G, R>(p + Bpp)) >> 3);
            }
        } else {
            const uint8_t* __restrict s2 = s + v.srcStep;
#if CV_SIMD128
            if constexpr (Bpp == 3 || Bpp == 4) {
                for (; x + 8 <= width; x += 8) {
                    cv::v_uint16x8 lo, hi, lo2, hi2;
                    Weighted16<Bpp, B, G, R>(s + 2 * x * Bpp, lo, hi);
                    Weighted16<Bpp, B, G, R>(s2 + 2 * x * Bpp, lo2, hi2);
                    // Four pixels total at most 4080, and the shift by 4 (4 pixels x weight 4)
                    // brings that back to 0..255 before the two packs narrow it to bytes.
                    const cv::v_uint32x4 first = PairSums(lo) + PairSums(lo2);
                    const cv::v_uint32x4 second = PairSums(hi) + PairSums(hi2);
                    cv::v_pack_store(d + x, cv::v_pack(first >> 4, second >> 4));
                }
            }
#endif
            for (; x < width; ++x) {
                const uint8_t* p = s + 2 * x * Bpp;
                const uint8_t* q = s2 + 2 * x * Bpp;
                d[x] = static_cast<uint8_t>((Weighted<Bpp, B, G, R>(p) + Weighted<Bpp, B, G, R>(p + Bpp) +
                                             Weighted<Bpp, B, G, R>(q) + Weighted<Bpp, B, G, R>(q + Bpp)) >>
                                            4);
            }
        }
    }
}

// Luma: the byte at offset Y of a Bpp-byte pixel.
template <int Bpp, int Y, Scale S>
void LumaKernel(const KernelView& v, int32_t width, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* __restrict s = v.src + static_cast<size_t>(y) * v.srcAdvance;
        uint8_t* __restrict d = v.dst + static_cast<size_t>(y) * v.dstAdvance;
        if constexpr (S == Scale::Full) {
            for (int32_t x = 0; x < width; ++x) d[x] = s[x * Bpp + Y];
        } else if constexpr (S == Scale::HalfWidth) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = s + 2 * x * Bpp + Y;
                // The average truncates: 10 and 13 give 23 >> 1 = 11. The sum is formed in 32
                // bits, so it cannot wrap at 255.
                d[x] = static_cast<uint8_t>((static_cast<uint32_t>(p[0]) + p[Bpp]) >> 1);
            }
        } else {
            const uint8_t* __restrict s2 = s + v.srcStep;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = s + 2 * x * Bpp + Y;
                const uint8_t* q = s2 + 2 * x * Bpp + Y;
                d[x] = static_cast<uint8_t>((static_cast<uint32_t>(p[0]) + p[Bpp] + q[0] + q[Bpp]) >> 2);
            }
        }
    }
}

// ARGB 8-bit to BGR 8-bit: bytes 3, 2, 1; at half the top-left pixel of each block.
template <Scale S>
void ArgbToBgrKernel(const KernelView& v, int32_t width, int32_t rows) {
    // At Half the stride skips every second pixel, while the view's doubled advance skips every
    // second row. HalfWidth would get the stride of 4 and copy just the left half of the row, so
    // the caller must select the scale with halfWidthKnown false.
    constexpr int kStride = S == Scale::Half ? 8 : 4;
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* __restrict s = v.src + static_cast<size_t>(y) * v.srcAdvance;
        uint8_t* __restrict d = v.dst + static_cast<size_t>(y) * v.dstAdvance;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = s + x * kStride;
            d[3 * x + 0] = p[3];
            d[3 * x + 1] = p[2];
            d[3 * x + 2] = p[1];
        }
    }
}

// Kernels take their scale as a template argument, so the choice is made once here and not per
// pixel. Naming each case instantiates the kernel for all three scales, even those a pair never
// selects.
template <template <Scale> class Pick>
RowKernel ByScale(Scale s) {
    switch (s) {
        case Scale::Half:
            return Pick<Scale::Half>::kernel;
        case Scale::HalfWidth:
            return Pick<Scale::HalfWidth>::kernel;
        case Scale::Full:
            break;
    }
    return Pick<Scale::Full>::kernel;
}

// The byte offsets are fixed in the outer template so that At has Scale as its sole parameter, the
// shape ByScale expects. LumaOf is nested for the same reason.
template <int Bpp, int B, int G, int R>
struct GreyOf {
    template <Scale S>
    struct At {
        static constexpr RowKernel kernel = &GreyKernel<Bpp, B, G, R, S>;
    };
};
template <int Bpp, int Y>
struct LumaOf {
    template <Scale S>
    struct At {
        static constexpr RowKernel kernel = &LumaKernel<Bpp, Y, S>;
    };
};
template <Scale S>
struct ArgbToBgrAt {
    static constexpr RowKernel kernel = &ArgbToBgrKernel<S>;
};

// Output rows per unit of work. Blocks write separate rows and only read the source, so they can
// run in any order without locking.
constexpr int32_t kBlockRows = 32;

// Runs the kernel over every output row of dst, in 32-row blocks on pool. Answers 0 or the
// job's failure (reported).
HRESULT CopyBP(RowKernel kernel, IThreadPool* pool, const cv::Mat& src, size_t srcAdvance, cv::Mat& dst) {
    const int32_t width = dst.cols;
    const int32_t height = dst.rows;
    if (width <= 0 || height <= 0) return S_OK;
    // Rounds up so that a short last block is counted: 70 rows give (70 + 31) / 32 = 3 blocks of
    // 32, 32 and 6 rows.
    const int32_t blocks = (height + kBlockRows - 1) / kBlockRows;
    auto block = [&](int32_t b) {
        const int32_t first = b * kBlockRows;
        const int32_t rows = std::min(kBlockRows, height - first);
        // Offsets count output rows, so the source start uses srcAdvance. At Half, block 1 starts
        // at output row 32 and source row 64.
        const KernelView view{src.data + static_cast<size_t>(first) * srcAdvance, src.step[0], srcAdvance,
                              dst.data + static_cast<size_t>(first) * dst.step[0], dst.step[0]};
        kernel(view, width, rows);
    };
    const SourceLocation where{"ConvertMat", __LINE__, "CopyBP"};
    TClaimJob<decltype(block)> job(blocks, where, block);
    // With one processor the pool is passed as null, which keeps the work on the calling thread.
    IThreadPool* const used = GetProcessorCount() > 1 ? pool : nullptr;
    const HRESULT hr = RunClaimJob(used, job, "BPCopy");
    if (hr < 0) {
        IException* e = CreateException(hr, &where, "Run");
        ReportException(&where, e);
        e->Release();
    }
    return hr;
}

// A row kernel with size selection into *target.
HRESULT RunKernel(IThreadPool* pool, cv::Mat* target, int32_t targetType, const cv::Mat& src, Scale scale,
                  RowKernel kernel) {
    const cv::Size out = OutputSize(src.cols, src.rows, scale);
    // A target that already fits keeps its memory, so the kernel writes into the caller's existing
    // buffer, using that matrix's own row step.
    if (target->size() != out || target->type() != targetType || !target->data) target->create(out, targetType);
    const size_t advance = scale == Scale::Half ? 2 * src.step[0] : src.step[0];
    return CopyBP(kernel, pool, src, advance, *target);
}

// Multiplying by 257 repeats the byte in both halves of the word: 0x12 becomes 0x1212 and 255
// becomes 65535, so full scale stays full scale. Taking the high byte returns the original value.
void Scale16(const cv::Mat& from, cv::Mat* target, int type16) { from.convertTo(*target, type16, 257.0); }

// BGR 8-bit to ARGB 16-bit: per pixel the words 0xFFFF, R << 8, G << 8, B << 8.
void BgrToArgb16(const cv::Mat& src, cv::Mat* target) {
    // The target must already have the source's size and four 16-bit channels, as no check is made
    // here. The shift leaves the low byte zero, so 255 becomes 0xFF00, unlike the 0xFFFF that
    // Scale16 gives.
    for (int32_t y = 0; y < src.rows; ++y) {
        const uint8_t* s = src.ptr<uint8_t>(y);
        uint16_t* d = target->ptr<uint16_t>(y);
        for (int32_t x = 0; x < src.cols; ++x) {
            d[4 * x + 0] = 0xFFFF;
            d[4 * x + 1] = static_cast<uint16_t>(s[3 * x + 2] << 8);
            d[4 * x + 2] = static_cast<uint16_t>(s[3 * x + 1] << 8);
            d[4 * x + 3] = static_cast<uint16_t>(s[3 * x + 0] << 8);
        }
    }
}

}  // namespace

HRESULT ConvertMat(cv::Mat* target, int32_t targetFormat, const cv::Mat& source, int32_t sourceFormat, bool forceCopy,
                   const cv::Size* requestedSize) {
    return ConvertMatOnPool(GetThreadPoolLevel1(), target, targetFormat, source, sourceFormat, forceCopy,
                            requestedSize);
}

HRESULT ConvertMatOnPool(IThreadPool* pool, cv::Mat* target, int32_t targetFormat, const cv::Mat& source,
                         int32_t sourceFormat, bool forceCopy, const cv::Size* requestedSize) {
    try {
        if (!target || !source.data) return E_POINTER;
        int32_t sourceType = -1;
        const HRESULT sourceLookup = QuillaneFormat2Cv(sourceFormat, &sourceType);
        if (sourceLookup < 0) return sourceLookup;
        // The kernels address raw bytes at offsets fixed by the format number, so a matrix of
        // another element type would be misread or read past its rows.
        if (source.type() != sourceType) return E_INVALIDARG;
        // A header of its own: target may be source itself and is remade below.
        const cv::Mat src = source;

        if (sourceFormat == targetFormat) {
            if (forceCopy) {
                // Releasing target first is harmless even when it is source itself, since src
                // still holds the pixels that are then cloned.
                target->release();
                *target = src.clone();
            } else if (target != &source) {
                *target = src;
            }
            return S_OK;
        }

        int32_t targetType = -1;
        const HRESULT targetLookup = QuillaneFormat2Cv(targetFormat, &targetType);
        if (targetLookup < 0) return targetLookup;
        // The source format forms the hundreds and the target the last two digits: 3 to 17 is 317,
        // and 11 to 17 is 1117. This stays unique while target numbers are below 100.
        const int32_t pair = sourceFormat * 100 + targetFormat;
        // The row-kernel pairs make the target at their output size themselves.
        const bool kernelPair = targetFormat == 17 || pair == 302;
        // When target is source and the type changes, create detaches target from the old pixels,
        // which src keeps alive for the conversion.
        if (!kernelPair &&
            (target->rows != src.rows || target->cols != src.cols || target->type() != targetType || !target->data)) {
            target->create(src.rows, src.cols, targetType);
        }

        const Scale scale = SelectScale(src.cols, src.rows, requestedSize, true);
        switch (pair) {
            case 102:
                cv::cvtColor(src, *target, cv::COLOR_BGRA2BGR);
                return S_OK;
            case 117:
                return RunKernel(pool, target, targetType, src, scale, ByScale<GreyOf<4, 0, 1, 2>::At>(scale));
            case 120:
            case 121: {
                cv::Mat vuy;
                // Format 20 is built directly in target. Format 21 is built in an 8-bit temporary
                // first and then widened.
                cv::Mat& into = targetFormat == 20 ? *target : vuy;
                cv::cvtColor(src, into, cv::COLOR_BGRA2BGR);
                cv::cvtColor(into, into, cv::COLOR_BGR2YUV);
                // BGR2RGB serves here only to swap channels 0 and 2, turning Y, U, V into V, U, Y.
                // The luma kernels for formats 20 and 21 rely on Y being the third channel.
                cv::cvtColor(into, into, cv::COLOR_BGR2RGB);
                if (targetFormat == 21) Scale16(vuy, target, targetType);
                return S_OK;
            }
            case 201:
                cv::cvtColor(src, *target, cv::COLOR_BGR2BGRA);
                return S_OK;
            case 203: {
                // Filling with 255 first sets channel 0, the alpha, which the mix below leaves
                // alone. The index pairs send R (2) to 1, G (1) to 2 and B (0) to 3.
                target->setTo(cv::Scalar::all(255));
                const int fromTo[] = {2, 1, 1, 2, 0, 3};
                cv::mixChannels(&src, 1, target, 1, fromTo, 3);
                return S_OK;
            }
            case 206:
            case 215: {
                cv::Mat vuya;
                cv::Mat& into = targetFormat == 6 ? *target : vuya;
                cv::Mat yuv;
                cv::cvtColor(src, yuv, cv::COLOR_BGR2YUV);
                // One call swaps Y, U, V into V, U, Y and appends an alpha of 255, which Scale16
                // turns into 65535 for format 15.
                cv::cvtColor(yuv, into, cv::COLOR_BGR2RGBA);
                if (targetFormat == 15) Scale16(vuya, target, targetType);
                return S_OK;
            }
            case 211:
                BgrToArgb16(src, target);
                return S_OK;
            case 217:
                return RunKernel(pool, target, targetType, src, scale, ByScale<GreyOf<3, 0, 1, 2>::At>(scale));
            case 220:
            case 221: {
                cv::Mat vuy;
                cv::Mat& into = targetFormat == 20 ? *target : vuy;
                cv::cvtColor(src, into, cv::COLOR_BGR2YUV);
                cv::cvtColor(into, into, cv::COLOR_BGR2RGB);
                if (targetFormat == 21) Scale16(vuy, target, targetType);
                return S_OK;
            }
            case 302: {
                // Selected again without half width, because the ARGB kernel handles just full and
                // half size. A 320x480 request on a 640x480 source therefore gives the full
                // picture.
                const Scale argbScale = SelectScale(src.cols, src.rows, requestedSize, false);
                return RunKernel(pool, target, targetType, src, argbScale, ByScale<ArgbToBgrAt>(argbScale));
            }
            case 317:
                return RunKernel(pool, target, targetType, src, scale, ByScale<GreyOf<4, 3, 2, 1>::At>(scale));
            case 617:
                return RunKernel(pool, target, targetType, src, scale, ByScale<LumaOf<4, 2>::At>(scale));
            case 1117:
                // The pixel is four 16-bit words in the order A, R, G, B. Offsets 7, 5 and 3 are
                // the high bytes of B, G and R on a little-endian machine, so the low bytes are
                // ignored.
                return RunKernel(pool, target, targetType, src, scale, ByScale<GreyOf<8, 7, 5, 3>::At>(scale));
            case 1517:
                // Y is the third 16-bit word, bytes 4 and 5, and offset 5 is its high byte. The
                // same offset serves the 6-byte pixels of format 21.
                return RunKernel(pool, target, targetType, src, scale, ByScale<LumaOf<8, 5>::At>(scale));
            case 2017:
                return RunKernel(pool, target, targetType, src, scale, ByScale<LumaOf<3, 2>::At>(scale));
            case 2117:
                return RunKernel(pool, target, targetType, src, scale, ByScale<LumaOf<6, 5>::At>(scale));
            case 2120:
                // Undoes Scale16 with rounding: 65535 becomes 255 and 0x1212 becomes 0x12.
                src.convertTo(*target, targetType, 1.0 / 257.0);
                return S_OK;
            default:
                // Only kernel pairs still need this, such as an unlisted source into 17, because
                // the creation before the switch skipped them.
                if (kernelPair &&
                    (target->rows != src.rows || target->cols != src.cols || target->type() != targetType ||
                     !target->data)) {
                    target->create(src.rows, src.cols, targetType);  // an unsupported pair leaves a full target
                }
                return E_NOT_SUPPORTED_BY_INSTANCE;
        }
    } catch (const cv::Exception& e) {
        // By the time OpenCV throws, target may already have been remade or partly written, so its
        // contents mean nothing after this status.
        const SourceLocation where{"ConvertMat", __LINE__, "ConvertMat"};
        DebugOutputPrint(DebugLevel_Error, &where, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Quillane
