// The rolling-shutter object's six exports (Quillane.h): each checks its pointers, calls the
// object and turns a thrown IException into its status.
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <memory>

#include "Quillane.h"
#include "rollingshutter/UnshearObject.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "sdk/EngineBase.h"
#include "sdk/EngineStart.h"

using namespace Orvane::Tessary;
using namespace Orvane::Quillane;

extern "C" {

// On entry *ppUJ must already be null, so a live object can't be overwritten and lost. On S_OK the
// caller owns the new object and gives it back through QuillaneDeleteUnshear. The pixel aspect is
// ignored.
QUILLANE_API int32_t QuillaneCreateUnshear(T_Unshear** ppUJ, int32_t width, int32_t height, int32_t fieldOrder,
                                           float /*pixelAspect*/, float rate) {
    try {
        if (!ppUJ) TESSARY_THROW(E_POINTER, "ppUJ");
        if (*ppUJ) TESSARY_THROW(E_INVALIDARG, "*ppUJ == NULL");
        if (width <= 0 || height <= 0) TESSARY_THROW(E_INVALIDARG, "width, height");
        // Ticks per second are trunc(rate x 1000) in single precision; a rate that gives none
        // would make every frame time equal.
        if (!(rate > 0.0f && rate < 1e9f)) TESSARY_THROW(E_INVALIDARG, "rate");
        // Rounding to float before the cut matters: 29.97f x 1000 rounds to 29970, while the same
        // product in double, about 29969.9993, would be cut to 29969. The range test above also
        // keeps NaN and values too large for int64_t out of the cast.
        const float scaled = rate * 1000.0f;
        const int64_t ticks = static_cast<int64_t>(scaled);
        // A positive rate can still give no tick: 0.0005 scales to 0.5, which is cut to 0.
        if (ticks <= 0) TESSARY_THROW(E_INVALIDARG, "rate");
        // FLD_Weaved alone, or a parity bit without it, is refused below; 0 means no fields and
        // passes.
        const bool woven = (fieldOrder & FLD_Weaved) != 0 && (fieldOrder & 3) != 0;
        if (fieldOrder != 0 && !woven) TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "fieldOrder - only FLD_Weaved+Odd/Even");
        if (!IsEngineInitialized()) {
            TESSARY_THROW(E_ACCESSDENIED,
                          "Quillane isn't initialized completely. The function QuillaneVersion() is to be used. See "
                          "also the SDK Sample");
        }
        // Woven frames carry two fields, so the tick rate doubles: rate 25 gives 25000, or 50000
        // when woven.
        auto object = std::make_unique<T_Unshear>(width, height, fieldOrder, fieldOrder != 0 ? 2 * ticks : ticks);
        *ppUJ = object.get();
        try {
            object->Initialize();
        } catch (IException* e) {
            *ppUJ = nullptr;
            // The code is read before Release gives up the exception, and the object is destroyed
            // before the new throw, by which time *ppUJ is null again.
            const HRESULT code = e->GetHResult();
            e->Release();
            object.reset();
            TESSARY_THROW(code, "Initialize");
        }
        T_Unshear* created = object.release();
        TESSARY_TRACE(DebugLevel_Trace, "UJ<%p> QuillaneCreateUnshear\n", static_cast<void*>(created));
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

// The pointer comes by value, so the caller's variable keeps the old address and must be set to
// null before it can go to QuillaneCreateUnshear again.
QUILLANE_API int32_t QuillaneDeleteUnshear(T_Unshear* pUJ) {
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        TESSARY_TRACE(DebugLevel_Trace, "UJ<%p> QuillaneDeleteUnshear\n", static_cast<void*>(pUJ));
        delete pUJ;
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

// Only type and the option reach the object; pArg and argSize have no effect.
QUILLANE_API int32_t QuillaneSetUnshearValue(T_Unshear* pUJ, int32_t type, const void* /*pArg*/, int32_t /*argSize*/,
                                             const void* pOption, int32_t optionSize) {
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        return pUJ->SetValue(type, pOption, optionSize);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneGetUnshearValue(T_Unshear* pUJ, int32_t type, const void* pArg, int32_t argSize,
                                             void* pResult, int32_t resultSize) {
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        return pUJ->GetValue(type, pArg, argSize, pResult, resultSize);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneEstimateUnshearShutterSpeed(T_Unshear* pUJ, UnshearProgressCallback progress) {
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        return pUJ->Estimate(progress);
    } catch (const cv::Exception& e) {
        // OpenCV's exception isn't an IException, so it gets its own handler; its text goes only
        // to the trace and the caller sees just E_UNEXPECTED.
        TESSARY_TRACE(DebugLevel_Error, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneUnshearRenderFrame(T_Unshear* pUJ, int64_t frameNumber, T_UnshearRenderParam* pParam) {
    try {
        if (!pUJ) TESSARY_THROW(E_POINTER, "pUJ");
        if (!pParam) TESSARY_THROW(E_POINTER, "pParam");
        // frameNumber is passed on without a range test here, and the object's status is returned
        // unchanged.
        return pUJ->Render(frameNumber, pParam);
    } catch (const cv::Exception& e) {
        TESSARY_TRACE(DebugLevel_Error, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    QUILLANE_EXPORT_CATCH
}

}  // extern "C"
