#include "sdk/analysis/FeatureSelect.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "sdk/Profiles.h"

namespace Orvane::Quillane {

namespace {

// Response threshold of a corner, and the cap of the adaptive threshold.
constexpr float kMinResponse = 0.0008f;
// Too few corners above the threshold: it is lowered step by step, but not below this part
// of the frame's strongest response, nor below a level that image noise alone reaches.
constexpr int32_t kEnoughCorners = 100;
constexpr float kThresholdStep = 0.25f;
constexpr float kLowestRelativeResponse = 0.001f;
constexpr float kLowestResponse = 1e-8f;
constexpr double kMaxAdaptiveThreshold = 0.0009;
constexpr float kHarrisK = 0.04f;
constexpr float kProductVariance = 0.3f;
constexpr float kResponseVariance = 0.7f;

// The 7 taps of a Gaussian of the given variance, normalised to sum 1.
void BlurWeights(float variance, float (&weights)[7]) {
    float total = 0.0f;
    for (int32_t k = 0; k <= 3; ++k) {
        const float wk = std::exp(-static_cast<float>(k * k) / (2.0f * variance));
        weights[3 + k] = weights[3 - k] = wk;
        total += k == 0 ? wk : 2.0f * wk;
    }
    for (float& wk : weights) wk /= total;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLANE_BLUR_AVX2 1
// The blurs' loops eight lanes wide where the processor has AVX2: the same products and sums
// in the same order as the narrower loops (multiplies and adds, never fused), so the same
// results. Answer the first x they leave to the caller.
__attribute__((target("avx2"))) int32_t BlurRowAvx2(const float* in, float* out, int32_t w,
                                                    const float (&weights)[7]) {
    __m256 k[7];
    for (int32_t i = 0; i < 7; ++i) k[i] = _mm256_set1_ps(weights[i]);
    int32_t x = 3;
    for (; x + 8 <= w - 3; x += 8) {
        const float* p = in + x - 3;
        __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(p), k[0]);
        for (int32_t i = 1; i < 7; ++i) sum = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p + i), k[i]), sum);
        _mm256_storeu_ps(out + x, sum);
    }
    return x;
}

__attribute__((target("avx2"))) int32_t BlurColumnAvx2(const float* const (&rows)[7], float* out, int32_t w,
                                                       const float (&weights)[7]) {
    __m256 k[7];
    for (int32_t i = 0; i < 7; ++i) k[i] = _mm256_set1_ps(weights[i]);
    int32_t x = 3;
    for (; x + 8 <= w - 3; x += 8) {
        __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(rows[0] + x), k[0]);
        for (int32_t i = 1; i < 7; ++i) sum = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(rows[i] + x), k[i]), sum);
        _mm256_storeu_ps(out + x, sum);
    }
    return x;
}

// Asked at load time, possibly before the processor model is known elsewhere.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// out[x] = sum of weights[k] in[x + k - 3] for 3 <= x <= w - 4; 0 elsewhere.
void BlurRow(const float* in, float* out, int32_t w, const float (&weights)[7]) {
    std::fill(out, out + std::min(w, 3), 0.0f);
    int32_t x = 3;
#ifdef QUILLANE_BLUR_AVX2
    if (kHasAvx2) x = BlurRowAvx2(in, out, w, weights);
#endif
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    cv::v_float32 k[7];
    for (int32_t i = 0; i < 7; ++i) k[i] = cv::vx_setall_f32(weights[i]);
    for (; x + lanes <= w - 3; x += lanes) {
        const float* p = in + x - 3;
        cv::v_float32 sum = cv::vx_load(p) * k[0];
        for (int32_t i = 1; i < 7; ++i) sum = cv::v_fma(cv::vx_load(p + i), k[i], sum);
        cv::v_store(out + x, sum);
    }
#endif
    for (; x <= w - 4; ++x) {
        const float* p = in + x - 3;
        float sum = p[0] * weights[0];
        for (int32_t i = 1; i < 7; ++i) sum += p[i] * weights[i];
        out[x] = sum;
    }
    std::fill(out + std::max(w - 3, 3), out + w, 0.0f);
}

// out[x] = sum of weights[k] rows[k][x] over seven rows, for 3 <= x <= w - 4; 0 elsewhere.
void BlurColumn(const float* const (&rows)[7], float* out, int32_t w, const float (&weights)[7]) {
    std::fill(out, out + std::min(w, 3), 0.0f);
    int32_t x = 3;
#ifdef QUILLANE_BLUR_AVX2
    if (kHasAvx2) x = BlurColumnAvx2(rows, out, w, weights);
#endif
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    cv::v_float32 k[7];
    for (int32_t i = 0; i < 7; ++i) k[i] = cv::vx_setall_f32(weights[i]);
    for (; x + lanes <= w - 3; x += lanes) {
        cv::v_float32 sum = cv::vx_load(rows[0] + x) * k[0];
        for (int32_t i = 1; i < 7; ++i) sum = cv::v_fma(cv::vx_load(rows[i] + x), k[i], sum);
        cv::v_store(out + x, sum);
    }
#endif
    for (; x <= w - 4; ++x) {
        float sum = rows[0][x] * weights[0];
        for (int32_t i = 1; i < 7; ++i) sum += rows[i][x] * weights[i];
        out[x] = sum;
    }
    std::fill(out + std::max(w - 3, 3), out + w, 0.0f);
}

// One map row as floats scaled to 0..1.
void LumaRow(const uint8_t* in, float* out, int32_t w) {
    constexpr float kScale = 1.0f / 255.0f;
    int32_t x = 0;
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    const cv::v_float32 scale = cv::vx_setall_f32(kScale);
    for (; x + 2 * lanes <= w; x += 2 * lanes) {
        cv::v_uint32 low, high;
        cv::v_expand(cv::vx_load_expand(in + x), low, high);
        cv::v_store(out + x, cv::v_cvt_f32(cv::v_reinterpret_as_s32(low)) * scale);
        cv::v_store(out + x + lanes, cv::v_cvt_f32(cv::v_reinterpret_as_s32(high)) * scale);
    }
#endif
    for (; x < w; ++x) out[x] = static_cast<float>(in[x]) * kScale;
}

// The gradient products of one interior row from its luma row and the rows above and below:
// central differences, 0 at the first and last column.
void ProductRow(const float* up, const float* mid, const float* down, float* a, float* b, float* c, int32_t w) {
    a[0] = b[0] = c[0] = 0.0f;
    a[w - 1] = b[w - 1] = c[w - 1] = 0.0f;
    int32_t x = 1;
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    for (; x + lanes <= w - 1; x += lanes) {
        const cv::v_float32 ix = cv::vx_load(mid + x + 1) - cv::vx_load(mid + x - 1);
        const cv::v_float32 iy = cv::vx_load(down + x) - cv::vx_load(up + x);
        cv::v_store(a + x, ix * ix);
        cv::v_store(b + x, iy * iy);
        cv::v_store(c + x, ix * iy);
    }
#endif
    for (; x < w - 1; ++x) {
        const float ix = mid[x + 1] - mid[x - 1];
        const float iy = down[x] - up[x];
        a[x] = ix * ix;
        b[x] = iy * iy;
        c[x] = ix * iy;
    }
}

// The largest of peak and the row's values.
float RowPeak(const float* row, int32_t w, float peak) {
    int32_t x = 0;
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    cv::v_float32 largest = cv::vx_setall_f32(peak);
    for (; x + lanes <= w; x += lanes) largest = cv::v_max(largest, cv::vx_load(row + x));
    peak = cv::v_reduce_max(largest);
#endif
    for (; x < w; ++x) peak = std::max(peak, row[x]);
    return peak;
}

// The Harris measure A B - C^2 - k (A + B)^2.
void MeasureRow(const float* a, const float* b, const float* c, float* out, int32_t w) {
    int32_t x = 0;
#if CV_SIMD
    const int32_t lanes = cv::v_float32::nlanes;
    const cv::v_float32 k = cv::vx_setall_f32(kHarrisK);
    for (; x + lanes <= w; x += lanes) {
        const cv::v_float32 va = cv::vx_load(a + x), vb = cv::vx_load(b + x), vc = cv::vx_load(c + x);
        const cv::v_float32 trace = va + vb;
        cv::v_store(out + x, va * vb - vc * vc - k * trace * trace);
    }
#endif
    for (; x < w; ++x) {
        const float trace = a[x] + b[x];
        out[x] = a[x] * b[x] - c[x] * c[x] - kHarrisK * trace * trace;
    }
}

}  // namespace

int32_t CornerSpacing(int32_t w, int32_t h) {
    int32_t c = static_cast<int32_t>(std::sqrt(static_cast<double>(w) * h) / 73.0 + 0.5);
    if (c > 4) c -= (c + 3) / 6;
    return std::max(c, 2);
}

void StretchLuma(cv::Mat& map) {
    if (map.empty() || map.type() != CV_8UC1) return;
    // Mean and rms from the histogram, exactly.
    uint32_t histogram[4][256] = {};
    for (int32_t y = 0; y < map.rows; ++y) {
        const uint8_t* row = map.ptr<uint8_t>(y);
        int32_t x = 0;
        for (; x + 4 <= map.cols; x += 4) {
            ++histogram[0][row[x]];
            ++histogram[1][row[x + 1]];
            ++histogram[2][row[x + 2]];
            ++histogram[3][row[x + 3]];
        }
        for (; x < map.cols; ++x) ++histogram[0][row[x]];
    }
    int64_t sum = 0, sumSquares = 0;
    for (int64_t v = 0; v < 256; ++v) {
        const int64_t n = int64_t(histogram[0][v]) + histogram[1][v] + histogram[2][v] + histogram[3][v];
        sum += v * n;
        sumSquares += v * v * n;
    }
    const int64_t count = static_cast<int64_t>(map.rows) * map.cols;
    const int32_t mean = static_cast<int32_t>(sum / count);
    const int32_t rms = static_cast<int32_t>(std::sqrt(static_cast<double>(sumSquares) / static_cast<double>(count)));
    const int32_t gain = std::max(480 * (mean - rms) + 122880, 65536);
    cv::Mat lut(1, 256, CV_8U);
    for (int32_t v = 0; v < 256; ++v) {
        const int32_t t = rms + static_cast<int32_t>(static_cast<int64_t>(v - rms) * gain / 65536);
        lut.at<uint8_t>(v) = static_cast<uint8_t>(t < 1 ? 0 : (t > 255 ? 255 : t));
    }
    cv::LUT(map, lut, map);
}

void GaussianBlur7(const cv::Mat& src, cv::Mat& dst, float variance) {
    float weights[7];
    BlurWeights(variance, weights);
    dst.create(src.rows, src.cols, CV_32F);
    if (src.cols < 7 || src.rows < 7) {
        dst.setTo(0.0f);
        return;
    }
    const cv::Mat kernel(1, 7, CV_32F, weights);
    cv::sepFilter2D(src, dst, CV_32F, kernel, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_CONSTANT);
    dst.rowRange(0, 3).setTo(0.0f);
    dst.rowRange(src.rows - 3, src.rows).setTo(0.0f);
    dst.colRange(0, 3).setTo(0.0f);
    dst.colRange(src.cols - 3, src.cols).setTo(0.0f);
}

// The response, row by row in one pass: the gradient products of the luma scaled to 0..1
// (central differences, 0 on the outermost rows and columns), each blurred with variance
// 0.3, the Harris measure of them, blurred with variance 0.7. Every blur leaves its three
// outermost rows and columns 0. Rings of rows hold what the vertical blurs still need: three
// luma rows, seven rows of each horizontally blurred product and seven of the horizontally
// blurred measure, so every row of every plane is computed once.
float CornerDetector::ComputeResponse(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h) {
    response_.create(h, w, CV_32F);
    const size_t row = static_cast<size_t>(w);
    strip_.resize(row * (3 + 3 + 3 * 7 + 7));
    float product[7], smooth[7];
    BlurWeights(kProductVariance, product);
    BlurWeights(kResponseVariance, smooth);
    float* luma = strip_.data();      // ring of 3 rows
    float* raw = luma + 3 * row;      // A, B, C of one row
    float* blurred = raw + 3 * row;   // ring of 7 rows per product
    float* measureH = blurred + 21 * row;  // ring of 7 rows
    auto ring = [](int32_t y, int32_t n) { return static_cast<size_t>((y % n + n) % n); };
    auto lumaRow = [&](int32_t y) { return luma + row * ring(y, 3); };
    auto blurredRow = [&](int32_t p, int32_t y) { return blurred + row * (7 * static_cast<size_t>(p) + ring(y, 7)); };
    auto measureRow = [&](int32_t y) { return measureH + row * ring(y, 7); };

    float peak = 0.0f;  // the outermost rows are 0
    LumaRow(data, lumaRow(0), w);
    // Step t: blurred products of row t, the measure of row t - 3, the response of row t - 6.
    for (int32_t t = 0; t < h + 6; ++t) {
        if (t < h) {
            if (t < 1 || t > h - 2) {
                for (int32_t p = 0; p < 3; ++p) std::fill(blurredRow(p, t), blurredRow(p, t) + row, 0.0f);
            } else {
                LumaRow(data + (t + 1) * step, lumaRow(t + 1), w);
                ProductRow(lumaRow(t - 1), lumaRow(t), lumaRow(t + 1), raw, raw + row, raw + 2 * row, w);
                for (int32_t p = 0; p < 3; ++p) BlurRow(raw + p * row, blurredRow(p, t), w, product);
            }
            if (t == 0) LumaRow(data + step, lumaRow(1), w);
        }
        const int32_t m = t - 3;
        if (m >= 0 && m < h) {
            float* out = raw;  // the measure row before its horizontal blur
            if (m < 3 || m >= h - 3) {
                std::fill(out, out + row, 0.0f);
            } else {
                float* a = raw;
                float* b = raw + row;
                float* c = raw + 2 * row;
                float* columns[3] = {a, b, c};
                for (int32_t p = 0; p < 3; ++p) {
                    const float* const rows[7] = {blurredRow(p, m - 3), blurredRow(p, m - 2), blurredRow(p, m - 1),
                                                  blurredRow(p, m),     blurredRow(p, m + 1), blurredRow(p, m + 2),
                                                  blurredRow(p, m + 3)};
                    BlurColumn(rows, columns[p], w, product);
                }
                MeasureRow(a, b, c, out, w);
            }
            BlurRow(out, measureRow(m), w, smooth);
        }
        const int32_t y = t - 6;
        if (y >= 0 && y < h) {
            float* out = response_.ptr<float>(y);
            if (y < 3 || y > h - 4) {
                std::fill(out, out + w, 0.0f);
            } else {
                const float* const rows[7] = {measureRow(y - 3), measureRow(y - 2), measureRow(y - 1), measureRow(y),
                                              measureRow(y + 1), measureRow(y + 2), measureRow(y + 3)};
                BlurColumn(rows, out, w, smooth);
                peak = RowPeak(out, w, peak);
            }
        }
    }
    return peak;
}

// The adaptive threshold of the pass with window radius u: min(0.4 sqrt(S / (n + 1)), 0.0009)
// with S the sum of R^2 over the n pixels of the interior band [u, w-u) x [u, h-u), summed
// in raster order in double. The sum is first taken in a faster order; the two sums of these
// non-negative terms differ by less than n 2^-51 of either, so when both ends of that bracket
// give the same float threshold it is the raster-order one, and the raster-order sum is taken
// only when they do not.
float CornerDetector::AdaptiveThreshold(int32_t u) {
    const size_t slot = static_cast<size_t>(u);
    if (slot < thresholds_.size() && thresholds_[slot] >= 0.0f) return thresholds_[slot];
    const cv::Mat& R = response_;
    const int32_t w = R.cols, h = R.rows;
    const double n = static_cast<double>(w - 2 * u) * (h - 2 * u);
    auto thresholdOf = [n](double sumSquares) {
        return static_cast<float>(std::min(0.4 * std::sqrt(sumSquares / (n + 1.0)), kMaxAdaptiveThreshold));
    };
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t y = u; y < h - u; ++y) {
        const float* r = R.ptr<float>(y);
        int32_t x = u;
        for (; x + 4 <= w - u; x += 4) {
            for (int32_t k = 0; k < 4; ++k) lanes[k] += static_cast<double>(r[x + k]) * r[x + k];
        }
        for (; x < w - u; ++x) lanes[0] += static_cast<double>(r[x]) * r[x];
    }
    const double fast = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    const double bound = fast * (n + 4.0) * 0x1p-51;
    float threshold = thresholdOf(fast - bound);
    if (threshold != thresholdOf(fast + bound)) {
        double sumSquares = 0.0;
        for (int32_t y = u; y < h - u; ++y) {
            const float* r = R.ptr<float>(y);
            for (int32_t x = u; x < w - u; ++x) sumSquares += static_cast<double>(r[x]) * r[x];
        }
        threshold = thresholdOf(sumSquares);
    }
    if (slot >= thresholds_.size()) thresholds_.resize(slot + 1, -1.0f);
    thresholds_[slot] = threshold;
    return threshold;
}

// The pixels that can pass a suppression pass with a window radius from uMin to uMax: above
// floor and no smaller than any of their eight neighbours, in raster order, each with the
// largest radius r <= uMax whose (2r+1)^2 window it tops and that lies inside the map.
void CornerDetector::FindCandidates(int32_t uMin, int32_t uMax, float floor) {
    const cv::Mat& R = response_;
    const int32_t w = R.cols, h = R.rows;
    candidates_.clear();
    thresholds_.clear();
    const ptrdiff_t stride = static_cast<ptrdiff_t>(R.step[0] / sizeof(float));
    // A pixel above floor that tops its eight neighbours: the rings around it, outwards.
    auto consider = [&](const float* p, int32_t x, int32_t y) {
        const float v = *p;
        const int32_t reach = std::min({uMax, x, y, w - 1 - x, h - 1 - y});
        int32_t radius = 1;
        for (; radius < reach; ++radius) {
            const ptrdiff_t d = radius + 1;
            bool larger = false;
            const float* top = p - d * stride;
            const float* bottom = p + d * stride;
            for (ptrdiff_t dx = -d; dx <= d && !larger; ++dx) larger = top[dx] > v || bottom[dx] > v;
            for (ptrdiff_t dy = -d + 1; dy < d && !larger; ++dy) larger = p[dy * stride - d] > v || p[dy * stride + d] > v;
            if (larger) break;
        }
        if (radius >= uMin) candidates_.push_back({x, y, v, radius});
    };
    for (int32_t y = uMin; y < h - uMin; ++y) {
        const float* r = R.ptr<float>(y);
        int32_t x = uMin;
#if CV_SIMD
        // The same tests on a vector of pixels (the response is finite, so v >= n is !(n > v)).
        const int32_t lanes = cv::v_float32::nlanes;
        const cv::v_float32 above = cv::vx_setall_f32(floor);
        for (; x + lanes <= w - uMin; x += lanes) {
            const float* p = r + x;
            const cv::v_float32 v = cv::vx_load(p);
            const cv::v_float32 keep =
                (v > above) & (v >= cv::vx_load(p - 1)) & (v >= cv::vx_load(p + 1)) &
                (v >= cv::vx_load(p - stride - 1)) & (v >= cv::vx_load(p - stride)) &
                (v >= cv::vx_load(p - stride + 1)) & (v >= cv::vx_load(p + stride - 1)) &
                (v >= cv::vx_load(p + stride)) & (v >= cv::vx_load(p + stride + 1));
            if (!cv::v_check_any(keep)) continue;
            const int bits = cv::v_signmask(keep);
            for (int32_t i = 0; i < lanes; ++i) {
                if ((bits >> i) & 1) consider(p + i, x + i, y);
            }
        }
#endif
        for (; x < w - uMin; ++x) {
            const float* p = r + x;
            const float v = *p;
            if (!(v > floor)) continue;
            if (p[-1] > v || p[1] > v || p[-stride - 1] > v || p[-stride] > v || p[-stride + 1] > v ||
                p[stride - 1] > v || p[stride] > v || p[stride + 1] > v) {
                continue;
            }
            consider(p, x, y);
        }
    }
}

// Non-maximum suppression with a (2u+1)^2 window over the interior band [u, w-u) x [u, h-u):
// the items in raster order whose response is the window's maximum and above both the
// adaptive and the fixed threshold, thinned to at most maxCorners. The candidates hold every
// pixel that can pass.
void CornerDetector::SuppressPass(int32_t u, int32_t maxCorners, float minResponse) {
    const int32_t w = response_.cols, h = response_.rows;
    items_.clear();
    if (w <= 2 * u || h <= 2 * u) return;
    const float threshold = AdaptiveThreshold(u);
    for (const Candidate& c : candidates_) {
        if (c.Radius >= u && c.R > minResponse && c.R >= threshold) items_.push_back({c.X, c.Y, c.R});
    }
    const size_t cap = static_cast<size_t>(maxCorners);
    if (items_.size() > 4 * cap) {
        double sum = 0.0;
        for (const Item& item : items_) sum += item.R;
        const float limit = static_cast<float>(0.25 * sum / static_cast<double>(items_.size()));
        items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return !(i.R > limit); }),
                     items_.end());
    }
    if (items_.size() > cap) {
        std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.R > b.R; });
        items_.resize(cap);
    }
}

int32_t CornerDetector::Detect(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h, cv::Point2f* corners,
                               int32_t maxCorners) {
    if (!data || !corners || maxCorners <= 0 || w < 7 || h < 7) return 0;
    try {
        const float peak = ComputeResponse(data, step, w, h);
        // Passes with shrinking windows while too few corners are found; when even the
        // smallest window finds too few, the response threshold comes down towards the
        // frame's own response level (soft or low-contrast pictures) and the passes run again.
        const float lowest = std::max(kLowestResponse, kLowestRelativeResponse * peak);
        const int32_t spacing = CornerSpacing(w, h);
        FindCandidates(std::min(spacing, 3), spacing, std::min(kMinResponse, lowest));
        for (float minResponse = kMinResponse;; minResponse = std::max(minResponse * kThresholdStep, lowest)) {
            bool enough = false;
            int32_t u = spacing;
            do {
                SuppressPass(u, maxCorners, minResponse);
                enough = items_.size() > static_cast<size_t>(kEnoughCorners);
            } while (!enough && --u >= 3);
            if (enough || minResponse <= lowest) break;
        }
        const int32_t count = static_cast<int32_t>(items_.size());
        for (int32_t i = 0; i < count; ++i) {
            corners[i] = cv::Point2f(static_cast<float>(items_[i].X), static_cast<float>(items_[i].Y));
        }
        return count;
    } catch (const cv::Exception&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int32_t DetectCorners(const uint8_t* data, ptrdiff_t step, int32_t w, int32_t h, cv::Point2f* corners,
                      int32_t maxCorners) {
    CornerDetector detector;
    return detector.Detect(data, step, w, h, corners, maxCorners);
}

bool HasLensDistortion(const T_CameraIntrinsic& lens) {
    return IsUsableCameraIntrinsic(lens) && std::fabs(lens.K[0]) > 1e-6;
}

void ApplyRadialLimit(std::vector<cv::Point2f>& corners, int32_t w, int32_t h) {
    const int32_t cx = w / 2, cy = h / 2;
    const float r2 = 0.9f * static_cast<float>(cx * cx + cy * cy);
    const float fx = static_cast<float>(cx), fy = static_cast<float>(cy);
    corners.erase(std::remove_if(corners.begin(), corners.end(),
                                 [&](const cv::Point2f& p) {
                                     const float dx = p.x - fx, dy = p.y - fy;
                                     return dx * dx + dy * dy > r2;
                                 }),
                  corners.end());
}

void SelectFeatures(cv::Mat& map, const SelectParams& params, std::vector<cv::Point2f>& corners) {
    corners.clear();
    if (map.empty() || map.type() != CV_8UC1 || params.MaxCorners <= 0) return;
    if (params.StretchLuma) StretchLuma(map);
    if (params.UseOpenCvCorners) {
        // Relax the minimum distance until enough corners are found; the last call stands.
        const double quality = params.AlternateMode ? 0.0004 : 0.00015;
        int32_t distance = params.AlternateMode ? 6 : 7;
        do {
            cv::goodFeaturesToTrack(map, corners, params.MaxCorners, quality, distance, cv::noArray(), 3, true,
                                    static_cast<double>(kHarrisK));
            const size_t count = corners.size();
            if (count > 200) break;
            if (params.AlternateMode && (distance < 5 || count > 100)) break;
            --distance;
        } while (distance > 3);
    } else {
        corners.resize(static_cast<size_t>(params.MaxCorners));
        CornerDetector local;
        CornerDetector& detector = params.Detector ? *params.Detector : local;
        const int32_t count = detector.Detect(map.ptr<uint8_t>(0), static_cast<ptrdiff_t>(map.step[0]), map.cols,
                                              map.rows, corners.data(), params.MaxCorners);
        corners.resize(static_cast<size_t>(count));
    }
    if (params.Lens && HasLensDistortion(*params.Lens)) ApplyRadialLimit(corners, map.cols, map.rows);
}

}  // namespace Orvane::Quillane
