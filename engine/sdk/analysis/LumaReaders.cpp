#include "sdk/analysis/LumaReaders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "media/PixelFormats.h"
#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

#define SCAN_ERROR(...) ReportAt(DebugLevel_Error, "scan", __LINE__, __func__, __VA_ARGS__)

constexpr int32_t kFieldBits = 3;
constexpr int32_t kHalfResMinWidth = 700;
constexpr int32_t kHalfResMinHeight = 450;

// ---- Luma of one pixel per format ---------------------------------------------------------------
//
// Full(p): the full-resolution luma. Src(p): the value the filtering readers weight; Half and
// Lace turn the [1 2 1] x [1 2 1] (weights 16) and [1 2 1] (weights 4) sums into luma.

uint8_t ClampByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

float ReadFloat(const uint8_t* p, int32_t index) {
    float v;
    std::memcpy(&v, p + 4 * index, sizeof v);
    return v;
}

// Three 8-bit channels: mean at full resolution, (c0 + 2 c1 + c2) / 4 when filtered.
template <int32_t kBytes, int32_t kO0, int32_t kO1, int32_t kO2>
struct Rgb8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = kBytes;
    static uint8_t Full(const uint8_t* p) { return static_cast<uint8_t>((p[kO0] + p[kO1] + p[kO2]) / 3); }
    static Acc Src(const uint8_t* p) { return p[kO0] + 2 * p[kO1] + p[kO2]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(sum / 64); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(sum / 16); }
};

// One 8-bit luma channel of a multi-byte pixel, rounded when filtered.
template <int32_t kBytes, int32_t kOffset>
struct One8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = kBytes;
    static uint8_t Full(const uint8_t* p) { return p[kOffset]; }
    static Acc Src(const uint8_t* p) { return p[kOffset]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>((sum + 8) / 16); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>((sum + 2) / 4); }
};

// Grey bytes, truncated when filtered.
struct Gray8 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = 1;
    static uint8_t Full(const uint8_t* p) { return p[0]; }
    static Acc Src(const uint8_t* p) { return p[0]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(sum / 16); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(sum / 4); }
};

// Three float channels (0..1), 255 times their mean.
template <int32_t kO0, int32_t kO1, int32_t kO2>
struct Float3 {
    using Acc = float;
    static constexpr int32_t Bytes = 16;
    static Acc Src(const uint8_t* p) { return ReadFloat(p, kO0) + ReadFloat(p, kO1) + ReadFloat(p, kO2); }
    static uint8_t Full(const uint8_t* p) { return ClampByte(85.0f * Src(p)); }
    static uint8_t Half(Acc sum) { return ClampByte(sum * (85.0f / 16.0f)); }
    static uint8_t Lace(Acc sum) { return ClampByte(sum * (85.0f / 4.0f)); }
};

// One float luma channel (0..1).
template <int32_t kOffset>
struct Float1 {
    using Acc = float;
    static constexpr int32_t Bytes = 16;
    static Acc Src(const uint8_t* p) { return ReadFloat(p, kOffset); }
    static uint8_t Full(const uint8_t* p) { return ClampByte(255.0f * Src(p)); }
    static uint8_t Half(Acc sum) { return ClampByte(sum * (255.0f / 16.0f)); }
    static uint8_t Lace(Acc sum) { return ClampByte(sum * (255.0f / 4.0f)); }
};

// The first 16-bit channel of a 4-byte pixel, its significant bits at the top of the word:
// all three readers keep the high byte (the filtered ones rounded).
struct Word16 {
    using Acc = int32_t;
    static constexpr int32_t Bytes = 4;
    static Acc Src(const uint8_t* p) { return p[0] | (p[1] << 8); }
    static uint8_t Full(const uint8_t* p) { return p[1]; }
    static uint8_t Half(Acc sum) { return static_cast<uint8_t>(std::min((sum + 2048) >> 12, 255)); }
    static uint8_t Lace(Acc sum) { return static_cast<uint8_t>(std::min((sum + 512) >> 10, 255)); }
};

const uint8_t* RowAt(const uint8_t* data, int64_t pitch, int64_t row) { return data + row * pitch; }

// ---- Readers over one pixel kind ------------------------------------------------------------------

template <class K>
void ReadFull(const T_ScanFrame* s, const MapDescription* m) {
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* src = RowAt(s->Data, s->Pitch, y);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        if constexpr (std::is_same_v<K, Gray8>) {
            std::memcpy(dst, src, static_cast<size_t>(m->Width));
            continue;
        }
        for (int32_t x = 0; x < m->Width; ++x) dst[x] = K::Full(src + static_cast<int64_t>(x) * K::Bytes);
    }
}

// [1 2 1] over the source columns 2x-1, 2x, 2x+1 of one row, clamped into the source row.
template <class K>
typename K::Acc RowTaps(const uint8_t* row, int32_t x, int32_t sourceWidth) {
    const int32_t c = 2 * x;
    const int32_t c0 = std::clamp(c - 1, 0, sourceWidth - 1);
    const int32_t c1 = std::clamp(c, 0, sourceWidth - 1);
    const int32_t c2 = std::clamp(c + 1, 0, sourceWidth - 1);
    return K::Src(row + int64_t(c0) * K::Bytes) + 2 * K::Src(row + int64_t(c1) * K::Bytes) +
           K::Src(row + int64_t(c2) * K::Bytes);
}

// The vertical taps of the half-resolution filter. A progressive frame is read at every
// source row: map row y centres on source row 2y, its taps are rows 2y-1, 2y and 2y+1 (half
// the scan's pitch apart). A frame analysed as fields keeps to the rows of its own field:
// the taps are one map row (the scan's pitch) apart.
struct HalfRows {
    int64_t Step;   // bytes between two taps
    int32_t Ratio;  // taps per map row
    int32_t Last;   // the last tap row that belongs to the map's source rows

    HalfRows(const T_ScanFrame* s, const MapDescription* m) {
        const bool fields = (s->Field & (kFieldBits | FLD_Weaved)) != 0;
        Ratio = fields ? 1 : 2;
        Step = fields ? s->Pitch : s->Pitch / 2;
        Last = Ratio * m->Height - 1;
    }
    // Tap row r (in steps from Data), clamped into the map's source rows.
    const uint8_t* Row(const uint8_t* data, int32_t r) const { return RowAt(data, Step, std::clamp(r, 0, Last)); }
};

// Half resolution of a map too small for copied borders: every pixel from clamped taps.
template <class K>
void ReadHalfClamped(const T_ScanFrame* s, const MapDescription* m) {
    const HalfRows taps(s, m);
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* rows[3];
        for (int32_t k = 0; k < 3; ++k) rows[k] = taps.Row(s->Data, taps.Ratio * y - 1 + k);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        for (int32_t x = 0; x < m->Width; ++x) {
            const typename K::Acc sum = RowTaps<K>(rows[0], x, s->SourceWidth) +
                                        2 * RowTaps<K>(rows[1], x, s->SourceWidth) +
                                        RowTaps<K>(rows[2], x, s->SourceWidth);
            dst[x] = K::Half(sum);
        }
    }
}

// One map row of grey bytes at half resolution, x in [1, w - 1): the [1 2 1] sums of the three
// rows per source column into `columns`, then the [1 2 1] sums of columns 2x-1, 2x, 2x+1,
// divided by 16 with truncation.
void HalfRowGray8(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* dst, int32_t w,
                  uint16_t* columns) {
    const int32_t used = 2 * w - 2;  // source columns 0 .. 2w-3
    for (int32_t c = 0; c < used; ++c) columns[c] = static_cast<uint16_t>(r0[c] + 2 * r1[c] + r2[c]);
    int32_t x = 1;
#if CV_SIMD
    const int32_t lanes = cv::v_uint16::nlanes;
    for (; x + lanes <= w - 1; x += lanes) {
        cv::v_uint16 even, odd, before, unused;
        cv::v_load_deinterleave(columns + 2 * x, even, odd);
        cv::v_load_deinterleave(columns + 2 * x - 2, unused, before);
        cv::v_pack_store(dst + x, (before + (even << 1) + odd) >> 4);
    }
#endif
    for (; x < w - 1; ++x) dst[x] = static_cast<uint8_t>((columns[2 * x - 1] + 2 * columns[2 * x] + columns[2 * x + 1]) / 16);
}

template <class K>
void ReadHalf(const T_ScanFrame* s, const MapDescription* m) {
    const int32_t w = m->Width, h = m->Height;
    if (w < 3 || h < 3) {
        ReadHalfClamped<K>(s, m);
        return;
    }
    // One pass on the calling thread: the reader runs inside the caller's scan, next to the
    // analyser's workers, and the filter is light.
    const HalfRows taps(s, m);
    std::vector<uint16_t> columns(std::is_same_v<K, Gray8> ? static_cast<size_t>(2 * w) : 0);
    for (int32_t y = 1; y < h - 1; ++y) {
        const int32_t centre = taps.Ratio * y;
        const uint8_t* r0 = RowAt(s->Data, taps.Step, centre - 1);
        const uint8_t* r1 = RowAt(s->Data, taps.Step, centre);
        const uint8_t* r2 = RowAt(s->Data, taps.Step, centre + 1);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        if constexpr (std::is_same_v<K, Gray8>) {
            HalfRowGray8(r0, r1, r2, dst, w, columns.data());
            dst[0] = dst[1];
            dst[w - 1] = dst[w - 2];
            continue;
        }
        for (int32_t x = 1; x < w - 1; ++x) {
            const int64_t o = (2 * int64_t(x) - 1) * K::Bytes;
            const typename K::Acc top = K::Src(r0 + o) + 2 * K::Src(r0 + o + K::Bytes) + K::Src(r0 + o + 2 * K::Bytes);
            const typename K::Acc mid = K::Src(r1 + o) + 2 * K::Src(r1 + o + K::Bytes) + K::Src(r1 + o + 2 * K::Bytes);
            const typename K::Acc bot = K::Src(r2 + o) + 2 * K::Src(r2 + o + K::Bytes) + K::Src(r2 + o + 2 * K::Bytes);
            dst[x] = K::Half(top + 2 * mid + bot);
        }
        dst[0] = dst[1];
        dst[w - 1] = dst[w - 2];
    }
    std::memcpy(m->Data, m->Data + m->Pitch, static_cast<size_t>(w));
    std::memcpy(m->Data + static_cast<int64_t>(h - 1) * m->Pitch, m->Data + static_cast<int64_t>(h - 2) * m->Pitch,
                static_cast<size_t>(w));
}

template <class K>
void ReadLace(const T_ScanFrame* s, const MapDescription* m) {
    const int32_t w = m->Width;
    for (int32_t y = 0; y < m->Height; ++y) {
        const uint8_t* row = RowAt(s->Data, s->Pitch, y);
        uint8_t* dst = m->Data + static_cast<int64_t>(y) * m->Pitch;
        if (w < 3) {
            for (int32_t x = 0; x < w; ++x) dst[x] = K::Lace(RowTaps<K>(row, x, s->SourceWidth));
            continue;
        }
        for (int32_t x = 1; x < w - 1; ++x) {
            const int64_t o = (2 * int64_t(x) - 1) * K::Bytes;
            dst[x] = K::Lace(K::Src(row + o) + 2 * K::Src(row + o + K::Bytes) + K::Src(row + o + 2 * K::Bytes));
        }
        dst[0] = dst[1];
        dst[w - 1] = dst[w - 2];
    }
}

enum class ReaderKind { Full, Half, Lace };

template <class K>
void ReadAs(ReaderKind kind, const T_ScanFrame* s, const MapDescription* m) {
    switch (kind) {
        case ReaderKind::Full:
            ReadFull<K>(s, m);
            break;
        case ReaderKind::Half:
            ReadHalf<K>(s, m);
            break;
        case ReaderKind::Lace:
            ReadLace<K>(s, m);
            break;
    }
}

// The kernel type of a format's luma layout, chosen at compile time from the table entry.
template <int32_t kCode>
struct KernelOf {
    static constexpr PixelFormatInfo kInfo = kPixelFormats[kCode];
    static constexpr LumaLayout kLuma = kInfo.Luma;
    static constexpr int32_t kBytes = kInfo.ScanBytes;
    static constexpr int32_t k0 = kLuma.Offset[0], k1 = kLuma.Offset[1], k2 = kLuma.Offset[2];
    using Type = std::conditional_t<
        kLuma.Kind == LumaKind::Rgb8, Rgb8<kBytes, k0, k1, k2>,
        std::conditional_t<
            kLuma.Kind == LumaKind::Channel8, One8<kBytes, k0>,
            std::conditional_t<
                kLuma.Kind == LumaKind::Gray8, Gray8,
                std::conditional_t<
                    kLuma.Kind == LumaKind::RgbFloat, Float3<k0, k1, k2>,
                    std::conditional_t<kLuma.Kind == LumaKind::ChannelFloat, Float1<k0>,
                                       std::conditional_t<kLuma.Kind == LumaKind::HighWord16, Word16, void>>>>>>;
};

using ReadFn = void (*)(ReaderKind, const T_ScanFrame*, const MapDescription*);

template <int32_t kCode>
constexpr ReadFn ReaderOf() {
    using K = typename KernelOf<kCode>::Type;
    if constexpr (std::is_void_v<K>) {
        return nullptr;
    } else {
        static_assert(K::Bytes == KernelOf<kCode>::kBytes, "luma kernel and scan bytes disagree");
        return &ReadAs<K>;
    }
}

template <int32_t... kCodes>
constexpr std::array<ReadFn, sizeof...(kCodes)> MakeReaderTable(std::integer_sequence<int32_t, kCodes...>) {
    return {ReaderOf<kCodes>()...};
}

// One reader per table slot; null where a format has no luma layout.
constexpr auto kReaders = MakeReaderTable(std::make_integer_sequence<int32_t, kPixelFormatSlots>{});

// False for a format no reader supports.
bool Dispatch(ReaderKind kind, const T_ScanFrame* s, const MapDescription* m) {
    const PixelFormatInfo* info = FindPixelFormat(s->Format);
    const ReadFn read = info ? kReaders[static_cast<size_t>(info->Code)] : nullptr;
    if (!read) return false;
    read(kind, s, m);
    return true;
}

void ReadMap(ReaderKind kind, const T_ScanFrame* scan, const MapDescription* map) {
    if (!scan || !map || !map->Data || !scan->Data) {
        SCAN_ERROR("Invalid Pointer\n");
        return;
    }
    if (map->Width != scan->Width || map->Height != scan->Height) {
        SCAN_ERROR("Invalid width/height\n");
        return;
    }
    if (map->Height < 1 || map->Width < 1) return;
    if (!Dispatch(kind, scan, map)) {
        for (int32_t y = 0; y < map->Height; ++y) {
            std::memset(map->Data + static_cast<int64_t>(y) * map->Pitch, 0, static_cast<size_t>(map->Width));
            SCAN_ERROR("Unsupported Format: %d\n", scan->Format);
        }
    }
}

}  // namespace

// ---- Readers ------------------------------------------------------------------------------------------

int32_t ScanBytesPerPixel(int32_t format) {
    const PixelFormatInfo* info = FindPixelFormat(format);
    return info ? info->ScanBytes : 0;
}

void ReadMapB(const T_ScanFrame* scan, const MapDescription* map) { ReadMap(ReaderKind::Full, scan, map); }
void ReadMapB_HalfRes(const T_ScanFrame* scan, const MapDescription* map) { ReadMap(ReaderKind::Half, scan, map); }
void ReadMapB_HalfRes_Lace(const T_ScanFrame* scan, const MapDescription* map) {
    ReadMap(ReaderKind::Lace, scan, map);
}

void SelectMapReader(T_GlobalMotionPath* path, T_ScanFrame* scan, bool halfResAllowed) {
    const int32_t w = scan->SourceWidth, h = scan->SourceHeight;
    scan->Pitch = scan->SourcePitch;
    scan->Data = scan->SourceData;
    if (scan->Field & FLD_Weaved) {
        scan->Width = w / 2;
        scan->Height = h / 2;
        if (scan->Field & 2) scan->Data += scan->Pitch;
        scan->Pitch *= 2;
        scan->Reader = ReadMapB_HalfRes_Lace;
    } else if (scan->Field & kFieldBits) {
        scan->Width = w / 2;
        scan->Height = h;
        scan->PixelAspect *= 2.0f;
        scan->Reader = ReadMapB_HalfRes_Lace;
    } else if (halfResAllowed && w >= kHalfResMinWidth && h >= kHalfResMinHeight) {
        scan->Width = w / 2;
        scan->Height = h / 2;
        scan->Pitch *= 2;
        scan->Reader = ReadMapB_HalfRes;
    } else {
        scan->Width = w;
        scan->Height = h;
        scan->Reader = ReadMapB;
    }
    if (path) {
        path->MapWidth = scan->Width;
        path->MapHeight = scan->Height;
    }
}

}  // namespace Orvane::Quillane
