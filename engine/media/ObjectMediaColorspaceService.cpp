// MediaColorspaceService: RGB <-> YCbCr on four-float pixels, full-range BT.601 without the
// 128 offset. Stateless; the process shares one instance.
#include <cstdint>

#include "media/Colorspace.h"
#include "runtime/ComServer.h"
#include "runtime/Object.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Converts arrays of four-float pixels between RGB and YCbCr and carries the fourth float over
// unchanged. The two service methods only wrap the Perform functions, which check pointers and
// count, then resolve the colorimetry from the settings, and touch pixels last, so a refused call
// leaves the target as it was. GetObject supplies the kind of value set in which a caller can name
// the colorimetry.
constexpr uint32_t kMaxPixelCount = 999999;

// 1 for BT.601 (also without settings or key), 2 for BT.709; anything else is refused.
int32_t ColorimetryFrom(IValueSet* settings) {
    // Any result other than S_OK, error codes included, counts as an absent key.
    if (!settings || settings->ContainsGUID(&MediaColorimetry) != S_OK) return 1;
    GUID value{};
    TESSARY_CHECK_HR(GetValueGUID(settings, &MediaColorimetry, &value), "GetValueGUID");
    if (value == MediaColorimetry_CCIR601) return 1;
    if (value == MediaColorimetry_ITU709) return 2;
    TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "MediaColorimetry-Value");
}

void CheckArguments(const float* pSource, float* pTarget, int32_t count) {
    TESSARY_CHECK(pSource != nullptr, E_POINTER, "pSource");
    TESSARY_CHECK(pTarget != nullptr, E_POINTER, "pTarget");
    // The cast lets one comparison refuse both ends: a count of -1 becomes 4294967295, far above
    // the limit. Zero passes, and the pixel loops then do nothing.
    TESSARY_CHECK(static_cast<uint32_t>(count) <= kMaxPixelCount, E_INVALIDARG, "count");
}

// Each pixel's inputs are read before its outputs are written, so the arrays may coincide.
void PerformRgbToYuv(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) {
    CheckArguments(pSource, pTarget, count);
    // BT.709 is recognised as 2 but refused here, because the coefficients below are those of
    // BT.601 alone.
    TESSARY_CHECK(ColorimetryFrom(settings) == 1, E_NOT_SUPPORTED_BY_INSTANCE, "Colorimetry");
    // The limit on count keeps 4 * i at or below 3999992, so the index cannot overflow.
    for (int32_t i = count - 1; i >= 0; --i) {
        const float* s = pSource + 4 * i;
        float* t = pTarget + 4 * i;
        const float r = s[0], g = s[1], b = s[2], a = s[3];
        t[3] = a;
        // Pure red (1, 0, 0) gives Y 0.299, Cb -0.168736 and Cr 0.5; chroma is signed and centred
        // on 0.
        t[0] = 0.299f * r + 0.587f * g + 0.114f * b;
        t[1] = -0.168736f * r - 0.331264f * g + 0.5f * b;
        t[2] = 0.5f * r - 0.418688f * g - 0.081312f * b;
    }
}

void PerformYuvToRgb(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) {
    CheckArguments(pSource, pTarget, count);
    TESSARY_CHECK(ColorimetryFrom(settings) == 1, E_NOT_SUPPORTED_BY_INSTANCE, "Colorimetry");
    for (int32_t i = count - 1; i >= 0; --i) {
        const float* s = pSource + 4 * i;
        float* t = pTarget + 4 * i;
        const float y = s[0], cb = s[1], cr = s[2], a = s[3];
        t[3] = a;
        // Undoes the forward matrix: Y 0.299, Cb -0.168736, Cr 0.5 gives r = 0.299 + 0.701 = 1,
        // with g and b within rounding of 0. Results are not clamped, so they can leave the range
        // 0 to 1.
        t[0] = y + 1.402f * cr;
        t[1] = y - 0.34414f * cb - 0.71414f * cr;
        t[2] = y + 1.772f * cb;
    }
}

class MediaColorspaceService final
    : public TObject<IMediaColorspaceService, TClassInfoImpl<MediaColorspaceService>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_MediaColorspaceService;
    static constexpr const char* kClassName = "MediaColorspaceService";

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IMediaColorspaceService), TESSARY_QI_ENTRY(IObjectProvider),
                                    TESSARY_QI_ENTRY(IClassInfo), TESSARY_QI_ENTRY(IObjectName)});
    }

    HRESULT GetObject(IUnknown* /*source*/, const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            if (riid != IID_IValueSet) return E_NOT_SUPPORTED_BY_INSTANCE;
            TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, IID_IValueSet, ppv), "CreateValueSet");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT RgbToYuv32f(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) override {
        try {
            PerformRgbToYuv(settings, pSource, pTarget, count);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT YuvToRgb32f(IValueSet* settings, const float* pSource, float* pTarget, int32_t count) override {
        try {
            PerformYuvToRgb(settings, pSource, pTarget, count);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
};

}  // namespace

void LinkMediaColorspaceService() {}

}  // namespace Orvane::Media

TESSARY_REGISTER_CLASS(Orvane::Media::MediaColorspaceService, Orvane::Media::CLSID_MediaColorspaceService,
                       "MediaColorspaceService")
