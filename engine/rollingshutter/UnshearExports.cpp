// The rolling-shutter object's six exports (Quillane.h).
#include <cstdint>

#include "Quillane.h"

namespace {
// The cast turns the unsigned constant into a negative int32_t, so a caller that tests for a
// result below zero sees a failure.
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);
}

extern "C" {

QUILLANE_API int32_t QuillaneCreateUnshear(T_Unshear** ppUJ, int32_t, int32_t, int32_t, float, float) {
    // The out pointer is checked first. *ppUJ is not written on either path, so the caller's
    // variable keeps its old value.
    if (!ppUJ) return QUILLANE_E_POINTER;
    return kNotImplemented;
}

QUILLANE_API int32_t QuillaneDeleteUnshear(T_Unshear* pUJ) { return pUJ ? kNotImplemented : QUILLANE_E_POINTER; }

QUILLANE_API int32_t QuillaneSetUnshearValue(T_Unshear* pUJ, int32_t, const void*, int32_t, const void*, int32_t) {
    return pUJ ? kNotImplemented : QUILLANE_E_POINTER;
}

QUILLANE_API int32_t QuillaneGetUnshearValue(T_Unshear* pUJ, int32_t, const void*, int32_t, void*, int32_t) {
    return pUJ ? kNotImplemented : QUILLANE_E_POINTER;
}

QUILLANE_API int32_t QuillaneEstimateUnshearShutterSpeed(T_Unshear* pUJ, UnshearProgressCallback) {
    return pUJ ? kNotImplemented : QUILLANE_E_POINTER;
}

QUILLANE_API int32_t QuillaneUnshearRenderFrame(T_Unshear* pUJ, int64_t, T_UnshearRenderParam* pParam) {
    // A null object and a null parameter block give the same code.
    if (!pUJ || !pParam) return QUILLANE_E_POINTER;
    return kNotImplemented;
}

}  // extern "C"
