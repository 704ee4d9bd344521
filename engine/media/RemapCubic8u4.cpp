/*
 * Computes a bicubic remap of four-channel 8-bit images in integer arithmetic. CanRemapCubic8u4
 * comes first: it accepts or refuses the arguments and puts the maps in the order that
 * RemapCubic8u4Rows relies on without checking again. RemapCubic8u4Rows cuts each row into blocks,
 * brings a block's map to integer positions plus fraction cells, and hands it to RemapBlock, which
 * chooses for each pixel between the interior sum and BorderPixel. The only shared state is the
 * weight table, built once and then only read, so calls on disjoint row ranges can run at the same
 * time.
 */
#include "media/RemapCubic8u4.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace Orvane::Quillane {

namespace {

// Fixed-point map: 5 fraction bits per axis, 32 x 32 fraction cells.
constexpr int kInterBits = 5;
// Must stay a power of two: kTabSize - 1 = 31 is used as the mask for the fraction bits, and
// shifts by kInterBits stand in for divisions.
constexpr int kTabSize = 1 << kInterBits;
constexpr int kTabSize2 = kTabSize * kTabSize;
// Weights scaled by 2^15.
constexpr int kCoefBits = 15;
// 32768 is one more than a short can hold, so a weight of exactly 1.0 does not fit the table; the
// sum correction in CubicTables makes up for it.
constexpr int kCoefScale = 1 << kCoefBits;
// Destination pixels converted and computed per block of a row.
constexpr int kBlock = 512;

// Cubic convolution weights (a = -0.75) of the four taps for the fraction x, in float and in
// OpenCV's order of operations (fused multiply-adds would change the last bits of some
// weights).
void CubicCoefficients(float x, float* c) {
    // The last weight is taken as the remainder, so the four add up to 1 apart from float
    // rounding. For x = 0.5 they are -0.09375, 0.59375, 0.59375 and -0.09375; the negative outer
    // weights are why results can leave 0..255 and need saturation.
    const float a = -0.75f;
    c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// The weight table: for each fraction cell (fy * 32 + fx), the 16 weights of the 4x4 taps
// (row-major), rounded to 15 bits and corrected to sum to exactly 2^15 as OpenCV does (the
// rounding error goes to the largest or smallest of the four lower-right centre taps).
struct CubicTables {
    short w[kTabSize2][16];
    // The same weights for the vector path, paired by rows: for rows 0/1 and then rows 2/3,
    // (w[r][c], w[r+1][c]) for c = 0..3.
    alignas(16) short pairs[kTabSize2][16];

    // Builds 32 sets of one-axis weights and multiplies them pairwise, row weight by column
    // weight, for each of the 1024 cells. The paired copy is written after the sum correction, so
    // that the scalar and the vector path use identical weights.
    CubicTables() {
        float coef[kTabSize][4];
        for (int i = 0; i < kTabSize; ++i) CubicCoefficients(static_cast<float>(i) * (1.f / kTabSize), coef[i]);
        for (int fy = 0; fy < kTabSize; ++fy) {
            for (int fx = 0; fx < kTabSize; ++fx) {
                short* t = w[fy * kTabSize + fx];
                int sum = 0;
                for (int r = 0; r < 4; ++r) {
                    const float vy = coef[fy][r];
                    for (int c = 0; c < 4; ++c) {
                        const float v = vy * coef[fx][c];
                        // In cell 0 the tap at row 1, column 1 has weight 1.0, which scales to
                        // 32768 and saturates to 32767. The sum is then 1 short, and the
                        // correction below gives that 1 to the tap at row 2, column 2.
                        t[r * 4 + c] = cv::saturate_cast<short>(v * kCoefScale);
                        sum += t[r * 4 + c];
                    }
                }
                // The exact sum matters twice: a flat area of value v gives v * 32768 and so comes
                // out as v, and BorderPixel counts on it when it skips taps.
                if (sum != kCoefScale) {
                    const int diff = sum - kCoefScale;
                    // All four indices start at row 2, column 2 and the comparisons are strict, so
                    // the first tap in row order wins a tie. Another tie rule would move the
                    // correction to another tap and could change output bytes.
                    int maxR = 2, maxC = 2, minR = 2, minC = 2;
                    for (int r = 2; r < 4; ++r) {
                        for (int c = 2; c < 4; ++c) {
                            if (t[r * 4 + c] < t[minR * 4 + minC]) {
                                minR = r, minC = c;
                            } else if (t[r * 4 + c] > t[maxR * 4 + maxC]) {
                                maxR = r, maxC = c;
                            }
                        }
                    }
                    // A negative diff means the sum is too small, so subtracting it raises the
                    // largest tap; a positive diff lowers the smallest one.
                    if (diff < 0) {
                        t[maxR * 4 + maxC] = static_cast<short>(t[maxR * 4 + maxC] - diff);
                    } else {
                        t[minR * 4 + minC] = static_cast<short>(t[minR * 4 + minC] - diff);
                    }
                }
                // For rows 0/1 the order is w00, w10, w01, w11, w02, w12, w03, w13, which lets
                // InteriorSum treat two neighbouring shorts as one 32-bit unit.
                short* p = pairs[fy * kTabSize + fx];
                for (int half = 0; half < 2; ++half) {
                    for (int c = 0; c < 4; ++c) {
                        p[half * 8 + c * 2] = t[(half * 2) * 4 + c];
                        p[half * 8 + c * 2 + 1] = t[(half * 2 + 1) * 4 + c];
                    }
                }
            }
        }
    }
};

// The table is built on the first call. Initialisation of a local static is thread-safe in C++, so
// threads that arrive together wait for one build.
const CubicTables& Tables() {
    static const CubicTables tables;
    return tables;
}

// Compares the whole value, so a mode combined with a flag such as cv::BORDER_ISOLATED is refused.
bool KnownBorder(int border) {
    switch (border) {
        case cv::BORDER_CONSTANT:
        case cv::BORDER_REPLICATE:
        case cv::BORDER_REFLECT:
        case cv::BORDER_WRAP:
        case cv::BORDER_REFLECT_101:
        case cv::BORDER_TRANSPARENT:
            return true;
        default:
            return false;
    }
}

bool Below16Bit(const cv::Mat& m) { return m.cols < SHRT_MAX && m.rows < SHRT_MAX; }

// One block of a map row in fixed point: xy holds the integer positions (saturated to
// int16), frac the fraction cells, exactly as cv::remap converts its maps.
void ConvertFloat2(const float* sxy, int count, short* xy, ushort* frac) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 scale = cv::v_setall_f32(static_cast<float>(kTabSize));
    const cv::v_int32x4 mask = cv::v_setall_s32(kTabSize - 1);
    const cv::v_int32x4 tab = cv::v_setall_s32(kTabSize);
    for (; x <= count - 8; x += 8) {
        cv::v_float32x4 fx, fy;
        cv::v_load_deinterleave(sxy + x * 2, fx, fy);
        // Rounding to 1/32 comes before the split into integer and fraction, so a carry reaches
        // the integer part: 10.99 * 32 = 351.68 rounds to 352, which is position 11 with fraction
        // 0.
        const cv::v_int32x4 sx0 = cv::v_round(fx * scale);
        const cv::v_int32x4 sy0 = cv::v_round(fy * scale);
        cv::v_load_deinterleave(sxy + (x + 4) * 2, fx, fy);
        const cv::v_int32x4 sx1 = cv::v_round(fx * scale);
        const cv::v_int32x4 sy1 = cv::v_round(fy * scale);
        // A cell index is at most 31 * 32 + 31 = 1023, so the signed pack to 16 bits leaves it
        // unchanged.
        const cv::v_int32x4 v0 = cv::v_muladd(tab, sy0 & mask, sx0 & mask);
        const cv::v_int32x4 v1 = cv::v_muladd(tab, sy1 & mask, sx1 & mask);
        cv::v_store(frac + x, cv::v_reinterpret_as_u16(cv::v_pack(v0, v1)));
        const cv::v_int16x8 dx = cv::v_pack(sx0 >> kInterBits, sx1 >> kInterBits);
        const cv::v_int16x8 dy = cv::v_pack(sy0 >> kInterBits, sy1 >> kInterBits);
        cv::v_store_interleave(xy + x * 2, dx, dy);
    }
#endif
    for (; x < count; ++x) {
        const int sx = cvRound(sxy[x * 2] * kTabSize);
        const int sy = cvRound(sxy[x * 2 + 1] * kTabSize);
        // The arithmetic shift and the mask also agree for negative positions: -0.25 * 32 = -8
        // gives -8 >> 5 = -1 and -8 & 31 = 24, that is -1 + 24/32.
        xy[x * 2] = cv::saturate_cast<short>(sx >> kInterBits);
        xy[x * 2 + 1] = cv::saturate_cast<short>(sy >> kInterBits);
        frac[x] = static_cast<ushort>((sy & (kTabSize - 1)) * kTabSize + (sx & (kTabSize - 1)));
    }
}

// The same conversion as ConvertFloat2 for x and y in separate maps, with the same output layout,
// so RemapBlock need not know which map form was given.
void ConvertFloatPair(const float* sx, const float* sy, int count, short* xy, ushort* frac) {
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 scale = cv::v_setall_f32(static_cast<float>(kTabSize));
    const cv::v_int32x4 mask = cv::v_setall_s32(kTabSize - 1);
    for (; x <= count - 8; x += 8) {
        const cv::v_int32x4 sx0 = cv::v_round(scale * cv::v_load(sx + x));
        const cv::v_int32x4 sy0 = cv::v_round(scale * cv::v_load(sy + x));
        const cv::v_int32x4 sx1 = cv::v_round(scale * cv::v_load(sx + x + 4));
        const cv::v_int32x4 sy1 = cv::v_round(scale * cv::v_load(sy + x + 4));
        // The mask has to come before the saturating pack: a scaled position of 40000 would be
        // packed to 32767 and lose its fraction bits. The integer parts below are likewise shifted
        // first and packed afterwards.
        const cv::v_uint16x8 fx = cv::v_reinterpret_as_u16(cv::v_pack(sx0 & mask, sx1 & mask));
        const cv::v_uint16x8 fy = cv::v_reinterpret_as_u16(cv::v_pack(sy0 & mask, sy1 & mask));
        cv::v_store(frac + x, (fy << kInterBits) | fx);
        const cv::v_int16x8 dx = cv::v_pack(sx0 >> kInterBits, sx1 >> kInterBits);
        const cv::v_int16x8 dy = cv::v_pack(sy0 >> kInterBits, sy1 >> kInterBits);
        cv::v_store_interleave(xy + x * 2, dx, dy);
    }
#endif
    for (; x < count; ++x) {
        const int ix = cvRound(sx[x] * kTabSize);
        const int iy = cvRound(sy[x] * kTabSize);
        xy[x * 2] = cv::saturate_cast<short>(ix >> kInterBits);
        xy[x * 2 + 1] = cv::saturate_cast<short>(iy >> kInterBits);
        frac[x] = static_cast<ushort>((iy & (kTabSize - 1)) * kTabSize + (ix & (kTabSize - 1)));
    }
}

// Adding half of the scale (16384) turns the shift into rounding to nearest. Saturation catches
// the overshoot of the negative weights at sharp edges.
inline uchar CastFixed(int sum) { return cv::saturate_cast<uchar>((sum + (kCoefScale / 2)) >> kCoefBits); }

// OpenCV's formula for a pixel whose neighbourhood leaves the source: taps are placed by
// cv::borderInterpolate (BORDER_REFLECT_101 for BORDER_TRANSPARENT), and with
// BORDER_CONSTANT the taps outside take the border value.
void BorderPixel(const cv::Mat& src, int sx, int sy, const short* w, int border, const uchar* cval, uchar* d) {
    const int width = src.cols, height = src.rows;
    // sx and sy are the top-left tap, so sx + 1 and sy + 1 are the mapped position itself. The
    // unsigned casts let one comparison catch negative positions too. A pixel whose position is
    // inside but whose outer taps are not is still computed, with reflected taps.
    if (border == cv::BORDER_TRANSPARENT &&
        (static_cast<unsigned>(sx + 1) >= static_cast<unsigned>(width) ||
         static_cast<unsigned>(sy + 1) >= static_cast<unsigned>(height))) {
        return;
    }
    const int border1 = border == cv::BORDER_TRANSPARENT ? cv::BORDER_REFLECT_101 : border;
    // Not one tap touches the source here (sx + 4 <= 0 means that even the last tap, sx + 3, is
    // negative), so the result is the border value.
    if (border1 == cv::BORDER_CONSTANT && (sx >= width || sx + 4 <= 0 || sy >= height || sy + 4 <= 0)) {
        std::memcpy(d, cval, 4);
        return;
    }
    int xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        // For BORDER_CONSTANT, cv::borderInterpolate returns -1 for an index outside, which the
        // loops below skip; the other modes give an index inside the source.
        xs[i] = cv::borderInterpolate(sx + i, width, border1);
        ys[i] = cv::borderInterpolate(sy + i, height, border1);
    }
    for (int k = 0; k < 4; ++k) {
        const int bv = cval[k];
        // Starts as if all taps had the border value and adds only the differences of the taps
        // inside. With bv = 100 and taps of 200 holding 24576 of the weight: 3276800 + 100 * 24576
        // = 5734400, or 175. When no tap is skipped, bv cancels out.
        int sum = bv * kCoefScale;
        for (int r = 0; r < 4; ++r) {
            if (ys[r] < 0) continue;
            const uchar* row = src.ptr<uchar>(ys[r]) + k;
            for (int c = 0; c < 4; ++c) {
                if (xs[c] >= 0) sum += (row[xs[c] * 4] - bv) * w[r * 4 + c];
            }
        }
        d[k] = CastFixed(sum);
    }
}

#if CV_SIMD128
// Sum of one pixel's 4x4 taps for its four channels, unrounded. p points at the top-left
// tap; all 16 taps lie inside the source. The rows are taken in pairs, byte-interleaved, so
// that each multiply-add of 16-bit lanes sums two rows of one tap column for one channel.
inline cv::v_int32x4 InteriorSum(const uchar* p, size_t step, const short* pairs) {
    // Seen as 32-bit lanes, each lane is one weight pair (rows r and r+1 of one column), so a
    // broadcast gives the same pair to all four channels.
    const cv::v_int32x4 w01 = cv::v_reinterpret_as_s32(cv::v_load(pairs));
    const cv::v_int32x4 w23 = cv::v_reinterpret_as_s32(cv::v_load(pairs + 8));
    cv::v_uint8x16 a, b;
    cv::v_uint16x8 t0, t1, t2, t3;

    // Each load reads 16 bytes, exactly the four taps of a row. After zip and expand, t0 to t3
    // hold tap columns 0 to 3, each as four (upper row, lower row) pairs, one per channel.
    cv::v_zip(cv::v_load(p), cv::v_load(p + step), a, b);
    cv::v_expand(a, t0, t1);
    cv::v_expand(b, t2, t3);
    cv::v_int32x4 s0 = cv::v_dotprod(cv::v_reinterpret_as_s16(t0),
                                     cv::v_reinterpret_as_s16(cv::v_broadcast_element<0>(w01)));
    cv::v_int32x4 s1 = cv::v_dotprod(cv::v_reinterpret_as_s16(t1),
                                     cv::v_reinterpret_as_s16(cv::v_broadcast_element<1>(w01)));
    s0 = cv::v_dotprod(cv::v_reinterpret_as_s16(t2), cv::v_reinterpret_as_s16(cv::v_broadcast_element<2>(w01)), s0);
    s1 = cv::v_dotprod(cv::v_reinterpret_as_s16(t3), cv::v_reinterpret_as_s16(cv::v_broadcast_element<3>(w01)), s1);

    // Rows 2 and 3 are added to the same running sums; s0 gathers tap columns 0 and 2, s1 columns
    // 1 and 3.
    cv::v_zip(cv::v_load(p + 2 * step), cv::v_load(p + 3 * step), a, b);
    cv::v_expand(a, t0, t1);
    cv::v_expand(b, t2, t3);
    s0 = cv::v_dotprod(cv::v_reinterpret_as_s16(t0), cv::v_reinterpret_as_s16(cv::v_broadcast_element<0>(w23)), s0);
    s1 = cv::v_dotprod(cv::v_reinterpret_as_s16(t1), cv::v_reinterpret_as_s16(cv::v_broadcast_element<1>(w23)), s1);
    s0 = cv::v_dotprod(cv::v_reinterpret_as_s16(t2), cv::v_reinterpret_as_s16(cv::v_broadcast_element<2>(w23)), s0);
    s1 = cv::v_dotprod(cv::v_reinterpret_as_s16(t3), cv::v_reinterpret_as_s16(cv::v_broadcast_element<3>(w23)), s1);
    return s0 + s1;
}
#endif

// One block of destination pixels from its fixed-point map.
void RemapBlock(const cv::Mat& src, uchar* d, const short* xy, const ushort* frac, int count, int border,
                const uchar* cval) {
    const CubicTables& tables = Tables();
    const uchar* s0 = src.ptr<uchar>();
    const size_t step = src.step[0];
    // The number of columns where a 4-wide neighbourhood can start: with 4 columns it is 1, and
    // with fewer it is 0, so every pixel goes to BorderPixel.
    const unsigned width1 = static_cast<unsigned>(std::max(src.cols - 3, 0));
    const unsigned height1 = static_cast<unsigned>(std::max(src.rows - 3, 0));
    auto inside = [&](int i) {
        // The position minus 1 is the top-left tap. If it is negative, the unsigned cast makes it
        // huge and the test fails.
        return static_cast<unsigned>(xy[i * 2] - 1) < width1 && static_cast<unsigned>(xy[i * 2 + 1] - 1) < height1;
    };
    // Only valid for a pixel that passed inside(); a negative offset must not reach the size_t
    // arithmetic.
    auto tap = [&](int i) { return s0 + static_cast<size_t>(xy[i * 2 + 1] - 1) * step + (xy[i * 2] - 1) * 4; };
    int x = 0;
#if CV_SIMD128
    const cv::v_int32x4 delta = cv::v_setall_s32(kCoefScale / 2);
    for (; x <= count - 4; x += 4) {
        if (inside(x) && inside(x + 1) && inside(x + 2) && inside(x + 3)) {
            const cv::v_int32x4 r0 = (InteriorSum(tap(x), step, tables.pairs[frac[x]]) + delta) >> kCoefBits;
            const cv::v_int32x4 r1 = (InteriorSum(tap(x + 1), step, tables.pairs[frac[x + 1]]) + delta) >> kCoefBits;
            const cv::v_int32x4 r2 = (InteriorSum(tap(x + 2), step, tables.pairs[frac[x + 2]]) + delta) >> kCoefBits;
            const cv::v_int32x4 r3 = (InteriorSum(tap(x + 3), step, tables.pairs[frac[x + 3]]) + delta) >> kCoefBits;
            // Packing to int16 and then to uint8 saturates twice, with the same result as
            // CastFixed: what the first step clips is already beyond 0..255.
            cv::v_store(d + x * 4, cv::v_pack_u(cv::v_pack(r0, r1), cv::v_pack(r2, r3)));
            continue;
        }
        for (int i = x; i < x + 4; ++i) {
            if (inside(i)) {
                const cv::v_int32x4 r = (InteriorSum(tap(i), step, tables.pairs[frac[i]]) + delta) >> kCoefBits;
                const cv::v_int16x8 r16 = cv::v_pack(r, r);
                // r is doubled to fill the packs, so the low 32 bits are the finished pixel. Only
                // those four bytes are copied, as storing a whole vector would overwrite the
                // pixels after it.
                uint32_t bytes = cv::v_reinterpret_as_u32(cv::v_pack_u(r16, r16)).get0();
                std::memcpy(d + i * 4, &bytes, 4);
            } else {
                BorderPixel(src, xy[i * 2] - 1, xy[i * 2 + 1] - 1, tables.w[frac[i]], border, cval, d + i * 4);
            }
        }
    }
#endif
    // Takes the up to three pixels left by the vector loop, or the whole block where 128-bit SIMD
    // is not available.
    for (; x < count; ++x) {
        const int sx = xy[x * 2] - 1, sy = xy[x * 2 + 1] - 1;
        const short* w = tables.w[frac[x]];
        if (inside(x)) {
            const uchar* p = tap(x);
            for (int k = 0; k < 4; ++k) {
                int sum = 0;
                for (int r = 0; r < 4; ++r) {
                    const uchar* row = p + r * step + k;
                    sum += row[0] * w[r * 4] + row[4] * w[r * 4 + 1] + row[8] * w[r * 4 + 2] + row[12] * w[r * 4 + 3];
                }
                d[x * 4 + k] = CastFixed(sum);
            }
        } else {
            BorderPixel(src, sx, sy, w, border, cval, d + x * 4);
        }
    }
}

}  // namespace

void ConvertMapToFixedPoint(const float* map, int count, short* xy, ushort* frac) {
    ConvertFloat2(map, count, xy, frac);
}

// maps can also be filled when the last size check fails, so it may be used only after a true
// result. The assignments copy matrix headers, not map data.
bool CanRemapCubic8u4(const cv::Mat& src, const cv::Mat& map1, const cv::Mat& map2, int interpolation,
                      int borderMode, CubicRemapMaps& maps) {
    if (interpolation != cv::INTER_CUBIC || src.type() != CV_8UC4 || src.dims != 2 || src.empty() ||
        !KnownBorder(borderMode) || !Below16Bit(src)) {
        return false;
    }
    if (map1.dims > 2 || map2.dims > 2 || map1.empty()) return false;
    const int t1 = map1.type(), t2 = map2.type();
    // A fixed-point pair may arrive in either order. Whichever matrix holds the fractions ends up
    // as map2, so RemapCubic8u4Rows can tell the map form from map1's type alone.
    const bool fraction2 = !map2.empty() && (t2 == CV_16UC1 || t2 == CV_16SC1);
    const bool fraction1 = !map1.empty() && (t1 == CV_16UC1 || t1 == CV_16SC1);
    if (t1 == CV_32FC2 && map2.empty()) {
        maps = {map1, cv::Mat()};
    } else if (t1 == CV_32FC1 && t2 == CV_32FC1 && map1.size() == map2.size()) {
        maps = {map1, map2};
    } else if (t1 == CV_16SC2 && fraction2 && map1.size() == map2.size()) {
        maps = {map1, map2};
    } else if (t2 == CV_16SC2 && fraction1 && map1.size() == map2.size()) {
        maps = {map2, map1};
    } else {
        return false;
    }
    return Below16Bit(maps.map1);
}

// Expects arguments that CanRemapCubic8u4 accepted. The conversion buffers are on the stack of
// each call, and a row range that is empty writes nothing.
void RemapCubic8u4Rows(const cv::Mat& src, const cv::Mat& dst, const CubicRemapMaps& maps, int borderMode,
                       const cv::Scalar& borderValue, int rowBegin, int rowEnd) {
    uchar cval[4];
    for (int k = 0; k < 4; ++k) cval[k] = cv::saturate_cast<uchar>(borderValue[k]);
    const int type1 = maps.map1.type();
    const bool planar = type1 == CV_32FC1;
    alignas(16) short xyBuf[kBlock * 2];
    alignas(16) ushort fracBuf[kBlock];
    for (int y = rowBegin; y < rowEnd; ++y) {
        uchar* d = dst.data + static_cast<size_t>(y) * dst.step[0];
        for (int x = 0; x < dst.cols; x += kBlock) {
            const int count = std::min(kBlock, dst.cols - x);
            const short* xy = xyBuf;
            const ushort* frac = fracBuf;
            if (type1 == CV_16SC2) {
                // Integer positions are read straight from the map; only the fractions need a
                // copy, because they are masked.
                xy = maps.map1.ptr<short>(y) + x * 2;
                const ushort* a = maps.map2.ptr<ushort>(y) + x;
                // The mask keeps the table index within 0..1023 whatever the map holds; a signed
                // -1 is read as 65535 and becomes 1023.
                for (int i = 0; i < count; ++i) fracBuf[i] = static_cast<ushort>(a[i] & (kTabSize2 - 1));
            } else if (planar) {
                ConvertFloatPair(maps.map1.ptr<float>(y) + x, maps.map2.ptr<float>(y) + x, count, xyBuf, fracBuf);
            } else {
                ConvertFloat2(maps.map1.ptr<float>(y) + x * 2, count, xyBuf, fracBuf);
            }
            RemapBlock(src, d + x * 4, xy, frac, count, borderMode, cval);
        }
    }
}

}  // namespace Orvane::Quillane
