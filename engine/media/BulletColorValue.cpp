// Colour samples and component descriptions: conversions between 8-bit, 16-bit and float
// encodings, and colours built in the layout of the reference-colour formats.
#include <cstring>

#include "media/Colorspace.h"

namespace Orvane::Media {

using Tessary::E_INVALIDARG;
using Tessary::E_NOT_FOUND;
using Tessary::E_POINTER;
using Tessary::E_UNEXPECTED;
using Tessary::S_OK;

namespace {

// One less than the 16 samples that four planes of four can hold, so a completely full source
// description is refused.
constexpr int32_t kMaxCollectedSamples = 15;

// A range test, which relies on the encodings being numbered without gaps from UInt8 to Float32.
bool ValidEncoding(int32_t encoding) { return encoding >= kColorEncoding_UInt8 && encoding <= kColorEncoding_Float32; }

// min(d x max + 0.5, max), 0 when not positive (NaN included), truncated.
uint32_t EncodeFloat(float d, float max) {
    // Adding 0.5 makes the later truncation round to nearest: 0.5 x 255 + 0.5 is 128. An input of
    // 1 gives 255.5 and needs the clamp to stay at 255.
    float v = d * max + 0.5f;
    if (v > max) v = max;
    // Written as a negated comparison because NaN fails every ordered test; it passes the clamp
    // above and is caught here, before a cast that would be undefined.
    if (!(v > 0.0f)) return 0;
    return static_cast<uint32_t>(v);
}

HRESULT StoreFloat(float d, MediaColorSample* target) {
    switch (target->Encoding) {
        case kColorEncoding_UInt8:
            target->Value.U8 = static_cast<uint8_t>(EncodeFloat(d, 255.0f));
            return S_OK;
        case kColorEncoding_UInt16:
            target->Value.U16 = static_cast<uint16_t>(EncodeFloat(d, 65535.0f));
            return S_OK;
        case kColorEncoding_Float32:
            // A float target is stored unclamped, so values below 0 or above 1 survive; only the
            // integer encodings limit the range.
            target->Value.F32 = d;
            return S_OK;
        default:
            return E_INVALIDARG;
    }
}

// Picks the mode for ConvertColorComponent: 1 for R to B, 2 for Y to V, 0 for the rest, alpha
// among them. Only mode 2 changes the arithmetic there. The range tests need each group numbered
// consecutively.
int32_t AutoMode(int32_t component) {
    if (component >= kColorComponent_R && component <= kColorComponent_B) return 1;
    if (component >= kColorComponent_Y && component <= kColorComponent_V) return 2;
    return 0;
}

// Must pass before any loop uses these counts as bounds for Planes and Samples.
bool ValidDescription(const MediaColorComponentDescription& d) {
    if (d.PlaneCount < 0 || d.PlaneCount > 4) return false;
    for (int32_t p = 0; p < d.PlaneCount; ++p) {
        if (d.Planes[p].SampleCount < 0 || d.Planes[p].SampleCount > 4) return false;
    }
    return true;
}

}  // namespace

// Rescales the value alone. The target's Encoding is an input that chooses the result format, and
// its Component is left as the caller set it.
HRESULT ConvertColorSample(const MediaColorSample* source, MediaColorSample* target) {
    if (!source || !target) return E_POINTER;
    if (!ValidEncoding(source->Encoding) || !ValidEncoding(target->Encoding)) return E_INVALIDARG;
    const int32_t from = source->Encoding;
    const int32_t to = target->Encoding;
    if (from == to) {
        target->Value = source->Value;
        return S_OK;
    }
    if (from == kColorEncoding_Float32) return StoreFloat(source->Value.F32, target);
    if (from == kColorEncoding_UInt8) {
        const uint8_t v = source->Value.U8;
        if (to == kColorEncoding_UInt16) {
            // Multiplying by 257 repeats the byte in both halves, so 255 reaches 65535 exactly and
            // 1 becomes 257. The shift in the opposite direction restores the original byte.
            target->Value.U16 = static_cast<uint16_t>(v * 257);
        } else {
            target->Value.F32 = static_cast<float>(v) / 255.0f;
        }
        return S_OK;
    }
    const uint16_t v = source->Value.U16;
    if (to == kColorEncoding_UInt8) {
        // Keeps the high byte without rounding: 511 becomes 1, not 2.
        target->Value.U8 = static_cast<uint8_t>(v >> 8);
    } else {
        target->Value.F32 = static_cast<float>(v) / 65535.0f;
    }
    return S_OK;
}

HRESULT ConvertColorComponent(const MediaColorSample* source, int32_t mode, MediaColorSample* target) {
    if (!source || !target) return E_POINTER;
    const bool integerPair = (source->Encoding == kColorEncoding_UInt8 && target->Encoding == kColorEncoding_UInt16) ||
                             (source->Encoding == kColorEncoding_UInt16 && target->Encoding == kColorEncoding_UInt8);
    // The chroma and luma offsets matter only between float and integer YCbCr. Between the two
    // integer encodings they are already part of the value, so plain rescaling is enough.
    if (mode != 2 || source->Encoding == target->Encoding || integerPair) return ConvertColorSample(source, target);
    if (source->Encoding != kColorEncoding_Float32) {
        // Integer YCbCr samples are not turned into floats.
        return ValidEncoding(source->Encoding) ? E_UNEXPECTED : E_INVALIDARG;
    }
    // Float chroma is centred on 0 and integer chroma on mid-range, so U = 0 becomes 0.5 and is
    // stored as 128 in 8 bits. Y = 0 becomes 0.0627451, stored as 16. Other components pass
    // unshifted.
    float d = source->Value.F32;
    if (source->Component == kColorComponent_U || source->Component == kColorComponent_V) {
        d += 0.5f;
    } else if (source->Component == kColorComponent_Y) {
        d += 0.0627451f;
    }
    // The target encoding has not been checked on this path; StoreFloat's default case refuses an
    // unknown one.
    return StoreFloat(d, target);
}

HRESULT ConvertColorSampleAuto(const MediaColorSample* source, MediaColorSample* target) {
    if (!source || !target) return E_POINTER;
    return ConvertColorComponent(source, AutoMode(source->Component), target);
}

// The target arrives with its layout filled in: each sample's Component says which source sample
// to fetch and its Encoding how to store it. Only the values are written.
HRESULT ConvertColorDescription(const MediaColorComponentDescription* source,
                                MediaColorComponentDescription* target) {
    if (!source || !target) return E_POINTER;
    if (!ValidDescription(*source) || !ValidDescription(*target)) return E_INVALIDARG;
    const MediaColorSample* collected[16];
    int32_t count = 0;
    for (int32_t p = 0; p < source->PlaneCount; ++p) {
        for (int32_t s = 0; s < source->Planes[p].SampleCount; ++s) {
            // Tested before the append, so collected cannot overflow and the target is still
            // unchanged when the source is refused.
            if (count >= kMaxCollectedSamples) return E_INVALIDARG;
            collected[count++] = &source->Planes[p].Samples[s];
        }
    }
    HRESULT status = S_OK;
    for (int32_t p = 0; p < target->PlaneCount; ++p) {
        MediaColorPlaneSamples& plane = target->Planes[p];
        for (int32_t s = 0; s < plane.SampleCount; ++s) {
            MediaColorSample& sample = plane.Samples[s];
            const MediaColorSample* from = nullptr;
            // Searching from the end lets the last sample win when a source names the same
            // component twice.
            for (int32_t i = count - 1; i >= 0; --i) {
                if (collected[i]->Component == sample.Component) {
                    from = collected[i];
                    break;
                }
            }
            if (!from) {
                status = E_NOT_FOUND;
                break;
            }
            status = ConvertColorComponent(from, AutoMode(from->Component), &sample);
            if (status < 0) break;
        }
    }
    return status;
}

HRESULT ColorDescriptionFromRgba(const float* rgba, MediaColorComponentDescription* out, int32_t family,
                                 int32_t colorimetry) {
    if (!rgba || !out) return E_POINTER;
    if (colorimetry < 0 || colorimetry > 2) return E_INVALIDARG;
    // Clearing comes after the pointer and colorimetry checks but before the family check, so an
    // unsupported family returns with out already reset.
    std::memset(out, 0, sizeof *out);
    out->PlaneCount = 1;
    MediaColorPlaneSamples& plane = out->Planes[0];
    plane.SampleCount = 4;
    const float r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3];
    float values[4];
    int32_t components[4];
    if (family == kColorFamily_RGB) {
        const int32_t c[4] = {kColorComponent_R, kColorComponent_G, kColorComponent_B, kColorComponent_Alpha};
        const float v[4] = {r, g, b, a};
        std::memcpy(components, c, sizeof c);
        std::memcpy(values, v, sizeof v);
    } else if (family == kColorFamily_YUV) {
        // Colorimetry 0 and 1 share the second set of weights; only 2 selects the first.
        const bool bt709 = colorimetry == 2;
        const float kr = bt709 ? 0.2126f : 0.299f, kg = bt709 ? 0.7152f : 0.587f, kb = bt709 ? 0.0722f : 0.114f;
        const float ur = bt709 ? -0.11457211f : -0.16873589f, ug = bt709 ? -0.3854279f : -0.3312641f;
        const float vg = bt709 ? -0.4541529f : -0.41868758f, vb = bt709 ? -0.04584709f : -0.08131241f;
        const int32_t c[4] = {kColorComponent_Y, kColorComponent_U, kColorComponent_V, kColorComponent_Alpha};
        // Each chroma row sums to about 0 and the luma weights to 1, so white (1, 1, 1) gives Y =
        // 1, U = V = 0. Chroma spans -0.5 to 0.5, which is why ConvertColorComponent later adds
        // 0.5.
        const float v[4] = {kr * r + kg * g + kb * b, ur * r + ug * g + 0.5f * b, 0.5f * r + vg * g + vb * b, a};
        std::memcpy(components, c, sizeof c);
        std::memcpy(values, v, sizeof v);
    } else {
        return E_INVALIDARG;
    }
    for (int32_t i = 0; i < 4; ++i) {
        plane.Samples[i].Component = components[i];
        plane.Samples[i].Encoding = kColorEncoding_Float32;
        plane.Samples[i].Value.F32 = values[i];
    }
    return S_OK;
}

HRESULT FormatColorFromRgba(const float* rgba, MediaColorComponentDescription* out, int32_t formatIndex,
                            int32_t colorimetry) {
    if (formatIndex < 0 || formatIndex >= kRefColorFormatCount) return E_INVALIDARG;
    if (!out) return E_POINTER;
    int32_t family = 0;
    HRESULT hr = GetRefColorFormatFamily(formatIndex, &family);
    if (hr < 0) return hr;
    // The float colour is built in a local, so out stays untouched until the layout lookup; a null
    // rgba is refused by the builder.
    MediaColorComponentDescription source{};
    hr = ColorDescriptionFromRgba(rgba, &source, family, colorimetry);
    if (hr < 0) return hr;
    hr = GetRefColorFormatLayout(formatIndex, out);
    if (hr < 0) return hr;
    // The layout now in out supplies the components and encodings this step fills with values.
    return ConvertColorDescription(&source, out);
}

HRESULT FormatColorChannels(const float* rgba, float* out, int32_t formatIndex, int32_t colorimetry) {
    if (!rgba || !out) return E_POINTER;
    MediaColorComponentDescription description{};
    const HRESULT hr = FormatColorFromRgba(rgba, &description, formatIndex, colorimetry);
    if (hr < 0) return hr;
    // Room for the 16 samples of a full description plus one appended alpha.
    MediaColorSample samples[17];
    int32_t count = 0;
    bool hasAlpha = false;
    for (int32_t p = 0; p < description.PlaneCount; ++p) {
        for (int32_t s = 0; s < description.Planes[p].SampleCount; ++s) {
            samples[count] = description.Planes[p].Samples[s];
            hasAlpha = hasAlpha || samples[count].Component == kColorComponent_Alpha;
            ++count;
        }
    }
    // A layout without alpha gets rgba[3] appended in the encoding of its first sample: after
    // three 8-bit samples, an alpha of 1 becomes 255. The count test guards the read of
    // samples[0].
    if (count > 0 && !hasAlpha) {
        MediaColorSample alpha{kColorComponent_Alpha, kColorEncoding_Float32, {}};
        alpha.Value.F32 = rgba[3];
        MediaColorSample encoded{kColorComponent_Alpha, samples[0].Encoding, {}};
        const HRESULT ahr = ConvertColorComponent(&alpha, 0, &encoded);
        if (ahr < 0) return ahr;
        samples[count++] = encoded;
    }
    // Values leave in their encoded units, not normalised, so an 8-bit full scale is 255.0. Only
    // the first four samples are reported, and missing ones read as 0.
    for (int32_t k = 0; k < 4; ++k) {
        float v = 0.0f;
        if (k < count) {
            switch (samples[k].Encoding) {
                case kColorEncoding_UInt8:
                    v = samples[k].Value.U8;
                    break;
                case kColorEncoding_UInt16:
                    v = samples[k].Value.U16;
                    break;
                default:
                    v = samples[k].Value.F32;
                    break;
            }
        }
        out[k] = v;
    }
    return S_OK;
}

}  // namespace Orvane::Media
