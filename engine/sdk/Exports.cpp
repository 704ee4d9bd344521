// The engine's C interface (Quillane.h). Every export that answers a status has one shape: it
// checks its pointers, calls the one engine function that does the work and closes with
// QUILLANE_EXPORT_CATCH, so no exception crosses the C boundary. The exports that answer a
// value (the version, a count, an index, a flag) call a function that cannot throw. The exports
// that run engine work (scan, finishing, stream build, render) hold an EngineCallScope and answer
// QUILLANE_E_ABORT once the library is unloading.
#include <cstdint>

#include "sdk/EngineBase.h"
#include "sdk/EngineStart.h"
#include "sdk/Profiles.h"
#include "sdk/analysis/ScanInput.h"
#include "sdk/path/MotionPath.h"
#include "sdk/path/PathFinish.h"
#include "sdk/render/StreamRender.h"
#include "sdk/stream/QuillaneStream.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

extern "C" {

// ---- Library start ------------------------------------------------------------------------

QUILLANE_API uint64_t QuillaneVersion(void) { return StartLibrary(); }

// ---- Global motion path -------------------------------------------------------------------

QUILLANE_API int32_t QuillaneCreateGmp(T_GlobalMotionPath** ppGMP, int64_t numOfFrames, uint32_t flags) {
    try {
        // The order matters, since the next check reads through ppGMP. A null ppGMP has to be
        // stopped here, before it is dereferenced.
        TESSARY_CHECK(ppGMP != nullptr, E_POINTER, "pGMP");
        // The caller must set its handle to null first. A handle still held there is refused with
        // E_INVALIDARG, because overwriting it would lose the only pointer to the older path. If
        // CreateGmp throws, the assignment never happens and the caller's handle stays null.
        TESSARY_CHECK(*ppGMP == nullptr, E_INVALIDARG, "*pGMP == NULL");
        *ppGMP = CreateGmp(numOfFrames, flags);
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneDeleteGmp(T_GlobalMotionPath* pGMP) {
    try {
        // The handle comes by value, so the caller's own variable still holds the old address
        // afterwards. It must be set to null before it is used with QuillaneCreateGmp again, which
        // refuses a non-null one.
        TESSARY_CHECK_POINTER(pGMP);
        FreeGlobalMotionPath(pGMP);
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneGetGmpValue(T_GlobalMotionPath* pGMP, int32_t type, const void* pArg, int32_t argSize,
                                         void* pResult, int32_t resultSize) {
    try {
        // A null handle has its own code here, E_QUILLANE_NULLHANDLE, and is answered by a plain
        // return. pArg, pResult and both sizes go on unchecked, so judging them for the given type
        // is left to GetGmpValue.
        if (!pGMP) return E_QUILLANE_NULLHANDLE;
        return GetGmpValue(pGMP, type, pArg, argSize, pResult, resultSize);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneSetGmpValue(T_GlobalMotionPath* pGMP, int32_t type, const void* pArg, int32_t argSize,
                                         const void* pOption, int32_t optionSize) {
    try {
        TESSARY_CHECK_POINTER(pGMP);
        // The status of SetGmpValue is returned as it is, so a refused type or size reaches the
        // caller as a code and not only through the catch.
        return SetGmpValue(pGMP, type, pArg, argSize, pOption, optionSize);
    }
    QUILLANE_EXPORT_CATCH
}

// ---- Presets ----------------------------------------------------------------------------------

QUILLANE_API int32_t QuillaneGetProfileNums(void) { return kProfileCount; }

// The index is checked before the record: ApplyProfile and IsSameProfile take it as given.
QUILLANE_API bool QuillaneApplyProfile(int32_t index, T_SettingsB* pSettings) {
    // A null pSettings is passed on as well. ApplyProfile tests the index first, so a bad index is
    // reported even when the record is null too.
    return ApplyProfile(index, pSettings);
}

QUILLANE_API int32_t QuillaneFindProfile(const T_SettingsB* pSettings) {
    // FindProfile takes a reference, so null must be caught before the dereference. The caller
    // gets the same -1 as for settings that match no preset.
    if (!pSettings) return -1;
    return FindProfile(*pSettings);
}

QUILLANE_API bool QuillaneIsSameProfile(int32_t index, const T_SettingsB* pSettings) {
    // False has three causes that the caller can't tell apart: an index outside the presets, a
    // null record, or a record that differs.
    return IsSameProfile(index, pSettings);
}

// ---- Built-in camera intrinsics -----------------------------------------------------------------

QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicNums(void) { return kStaticCameraCount; }

QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsic(int32_t index, T_CameraIntrinsic* pIntrinsic) {
    try {
        // Tested before the index, so a null target together with a bad index gives
        // QUILLANE_E_POINTER and not QUILLANE_E_INVALIDARG.
        if (!pIntrinsic) return QUILLANE_E_POINTER;
        return GetStaticCameraIntrinsic(index, pIntrinsic);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicID(int32_t index, T_QuillaneGuid* pGuid) {
    try {
        if (!pGuid) return QUILLANE_E_POINTER;
        return GetStaticCameraIntrinsicID(index, pGuid);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneGetStaticCameraIntrinsicName(int32_t index, uint32_t* pDest, int32_t destSize) {
    try {
        // Only the pointer is tested here. destSize counts bytes, not characters, and is judged in
        // GetStaticCameraIntrinsicName.
        if (!pDest) return QUILLANE_E_POINTER;
        return GetStaticCameraIntrinsicName(index, pDest, destSize);
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneFindStaticCameraIntrinsicEnum(int32_t value) {
    // The answer is a table index, not an enum value, and can be handed to the three getters
    // above. -1 means that no row has the value.
    return FindStaticCameraIntrinsicEnum(value);
}

QUILLANE_API int32_t QuillaneFindStaticCameraIntrinsicGuid(const T_QuillaneGuid* pGuid) {
    if (!pGuid) return -1;
    return FindStaticCameraIntrinsicGuid(*pGuid);
}

// ---- Finishing the camera path --------------------------------------------------------------------

QUILLANE_API int32_t QuillaneGmpApplySettings(T_GlobalMotionPath* pGMP, int32_t flags, const T_SettingsB* pSettings,
                                              T_SettingsB* pOutSettings) {
    // Declared outside the try block so that the call still counts as in progress while the catch
    // code runs. CloseEngineCalls waits for that count to reach zero before the pools are freed.
    const EngineCallScope call;
    // A refused scope has already taken itself off the count, so returning here does not hold up
    // the unload.
    if (!call.admitted()) return QUILLANE_E_ABORT;
    try {
        // pOutSettings is left out of this test and passed on as given, so ApplySettings receives
        // a null when the caller supplied one.
        if (!pGMP || !pSettings) return QUILLANE_E_POINTER;
        return ApplySettings(pGMP, flags, *pSettings, pOutSettings);
    }
    QUILLANE_EXPORT_CATCH
}

// ---- Frame scan -----------------------------------------------------------------------------------

QUILLANE_API int32_t QuillaneGmpScanImage(T_GlobalMotionPath* pGMP, int32_t frame, const T_ScanImageParam* pParam) {
    const EngineCallScope call;
    // Admission comes before the pointer checks, so after closing even a call with null arguments
    // answers QUILLANE_E_ABORT.
    if (!call.admitted()) return QUILLANE_E_ABORT;
    try {
        if (!pGMP || !pParam) {
            // This path reports the error itself and returns the code directly, without going
            // through an exception.
            ExportError(__func__, __LINE__, "Invalid pointer\n");
            return E_POINTER;
        }
        return ScanMapB0(pGMP, frame, pParam);
    }
    QUILLANE_EXPORT_CATCH
}

// ---- Data stream ------------------------------------------------------------------------------------

QUILLANE_API int32_t QuillaneGetDataStreamTag(const T_GlobalMotionPath* pGMP, const T_QuillaneStreamTag* pSourceTags,
                                              T_QuillaneStreamTag* pTargetTags, int32_t count) {
    try {
        // ThrowAt is given the module, line, function and argument name, and the catch at the end
        // turns the exception into the status. pGMP and count are not tested here but handed to
        // GetDataStreamTag.
        if (!pSourceTags) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pSourceTags");
        if (!pTargetTags) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pTargetTags");
        GetDataStreamTag(pGMP, pSourceTags, pTargetTags, count);
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneCalcDataStreamSize(uint64_t* pSize, const T_QuillaneStreamTag* pTags, int32_t count) {
    try {
        // *pSize is written only after CalcDataStreamSize has returned, so a call that fails
        // leaves the caller's value as it was.
        if (!pSize) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pSize");
        if (!pTags) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pTags");
        *pSize = CalcDataStreamSize(pTags, count);
        return S_OK;
    }
    QUILLANE_EXPORT_CATCH
}

QUILLANE_API int32_t QuillaneBuildDataStream(const T_GlobalMotionPath* pGMP, T_QuillaneDataStream* pBuffer,
                                             uint64_t bufferSize, const T_QuillaneStreamTag* pTags, int32_t count) {
    const EngineCallScope call;
    if (!call.admitted()) return QUILLANE_E_ABORT;
    try {
        // pGMP, bufferSize and count are passed on without a test, so BuildDataStream has to judge
        // them.
        if (!pBuffer) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pBuffer");
        if (!pTags) ThrowAt(E_POINTER, kDataStreamModule, __LINE__, __func__, "pTags");
        return BuildDataStream(pGMP, pBuffer, bufferSize, pTags, count);
    }
    QUILLANE_EXPORT_CATCH
}

// ---- Rendering --------------------------------------------------------------------------------------

QUILLANE_API int32_t QuillaneStreamRenderFrame(const T_QuillaneDataStream* pDataStream, int64_t frameNumber,
                                               const T_StreamRenderParam* pParam) {
    const EngineCallScope call;
    if (!call.admitted()) return QUILLANE_E_ABORT;
    try {
        if (!pDataStream) ThrowAt(E_POINTER, kRenderFrameModule, __LINE__, __func__, "pDataStream");
        // Must precede the call below, which dereferences pParam to pass it on. The frame number
        // is not limited here.
        if (!pParam) ThrowAt(E_POINTER, kRenderFrameModule, __LINE__, __func__, "pParam");
        return RenderStreamFrame(pDataStream, frameNumber, *pParam);
    }
    QUILLANE_EXPORT_CATCH
}

}  // extern "C"
