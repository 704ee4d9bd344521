/*
 * Builds, frees, shifts and queries the storage of a global motion path. CreateGmp checks the
 * request and has CreateGlobalMotionPath allocate the record arrays; FreeGlobalMotionPath takes
 * the path apart and also cleans up one that was only partly built. ShiftFrameRecords moves
 * records, attachments and the attachment list together, so that one index keeps meaning the same
 * frame in all of them. GetGmpValue and SetGmpValue exchange single values with the caller's
 * buffers, whose sizes must match exactly before anything is copied.
 */
#include "sdk/path/MotionPath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sdk/EngineBase.h"
#include "sdk/EngineStart.h"
#include "sdk/Profiles.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 41 gives 48, and 48 stays
// 48.
constexpr uint64_t AlignUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

// Each slot is nulled once freed, so the array can go on being used. The count is 64-bit because
// FreeFrameRecordArray passes Count + 1.
void FreeElementsLastFirst(void** elements, int64_t count) {
    for (int64_t i = count - 1; i >= 0; --i) {
        EngineFree(elements[i]);
        elements[i] = nullptr;
    }
}

// Moves count elements k places towards the end; those pushed out are freed, the first k
// places are cleared.
void ShiftPointers(void** elements, int32_t count, int32_t k) {
    // With count 5 and k 2, places 3 and 4 are freed, 0 to 2 move to 2 to 4, and 0 and 1 are
    // cleared. A k above count frees everything and moves nothing.
    const int32_t shift = std::min(k, count);
    // Must come before the move, which overwrites these pointers and would leak what they own.
    FreeElementsLastFirst(elements + (count - shift), shift);
    std::memmove(elements + shift, elements, sizeof(void*) * static_cast<size_t>(count - shift));
    // After the move the first places still hold pointers that now also stand further on; left
    // there, they would be freed twice.
    std::fill(elements, elements + shift, nullptr);
}

}  // namespace

FrameRecordArray* CreateFrameRecordArray(int32_t n) {
    if (n < 0) return nullptr;
    // Widened before adding the spare slot, so the largest n doesn't overflow.
    const uint64_t slots = uint64_t(n) + 1;
    // The block is laid out as header, records, attachments, with both offsets rounded up to 8 to
    // keep the pointers aligned.
    const uint64_t recordsAt = AlignUp8(sizeof(FrameRecordArray));
    const uint64_t attachmentsAt = AlignUp8(recordsAt + slots * sizeof(T_FrameMotion));
    auto* base = static_cast<uint8_t*>(EngineAlloc(attachmentsAt + slots * sizeof(void*), EngineAlloc_Zero));
    if (!base) return nullptr;
    auto* array = reinterpret_cast<FrameRecordArray*>(base);
    array->Records = reinterpret_cast<T_FrameMotion*>(base + recordsAt);
    array->Attachments = reinterpret_cast<void**>(base + attachmentsAt);
    // The spare slot isn't counted, so bounds checks against Count exclude it;
    // FreeFrameRecordArray adds it back.
    array->Count = n;
    return array;
}

void FreeFrameRecordArray(FrameRecordArray* array) {
    if (!array) return;
    // Has to precede freeing the block, because the attachment pointers lie inside it.
    FreeElementsLastFirst(array->Attachments, int64_t(array->Count) + 1);
    EngineFree(array);
}

PointerList* CreatePointerList(int32_t count) {
    if (count < 0) return nullptr;
    auto* list = static_cast<PointerList*>(EngineAlloc(sizeof(PointerList), EngineAlloc_Zero));
    if (!list) return nullptr;
    list->Elements = static_cast<void**>(EngineAlloc(uint64_t(count) * sizeof(void*), EngineAlloc_Zero));
    if (!list->Elements) {
        EngineFree(list);
        return nullptr;
    }
    list->Count = count;
    return list;
}

void FreePointerList(PointerList* list) {
    if (!list) return;
    FreeElementsLastFirst(list->Elements, list->Count);
    EngineFree(list->Elements);
    EngineFree(list);
}

T_GlobalMotionPath* CreateGlobalMotionPath(int32_t n) {
    if (n < 0) return nullptr;
    auto* gmp = static_cast<T_GlobalMotionPath*>(EngineAlloc(sizeof(T_GlobalMotionPath), EngineAlloc_Zero));
    if (!gmp) return nullptr;
    for (auto& level : gmp->Intrinsic) level = kDefaultCameraIntrinsic;
    gmp->AnalysedMotionOwner = CreateFrameRecordArray(n);
    // A second pointer to the same array, not a second owner: only AnalysedMotionOwner is freed.
    gmp->AnalysedMotion = gmp->AnalysedMotionOwner;
    gmp->RealPath = CreateFrameRecordArray(n);
    gmp->CameraPath = CreateFrameRecordArray(n);
    gmp->Offsets = static_cast<int32_t(*)[4]>(EngineAlloc(uint64_t(n) * 4 * sizeof(int32_t), EngineAlloc_Zero));
    // Checked once after all four attempts. The path was zeroed, so whatever failed is null and
    // FreeGlobalMotionPath can release the rest.
    if (!gmp->AnalysedMotionOwner || !gmp->RealPath || !gmp->CameraPath || !gmp->Offsets) {
        FreeGlobalMotionPath(gmp);
        return nullptr;
    }
    return gmp;
}

void FreeGlobalMotionPath(T_GlobalMotionPath* gmp) {
    if (!gmp) return;
    // The analyser is released while the path's arrays still exist.
    if (gmp->Analyser) {
        gmp->Analyser->Release();
        gmp->Analyser = nullptr;
    }
    FreeFrameRecordArray(gmp->AnalysedMotionOwner);
    FreeFrameRecordArray(gmp->RealPath);
    FreeFrameRecordArray(gmp->CameraPath);
    EngineFree(gmp->Offsets);
    EngineFree(gmp->CurrentAttachment);
    FreePointerList(gmp->AttachmentList);
    EngineFree(gmp);
}

void ShiftFrameRecords(T_GlobalMotionPath* gmp, int32_t k) {
    if (!gmp || k <= 0 || !gmp->AnalysedMotion) return;
    FrameRecordArray* array = gmp->AnalysedMotion;
    const int32_t n = array->Count;
    // With 10 records and k 3, records 0 to 6 move to 3 to 9 and 0 to 2 are zeroed. The spare
    // record at index n stays as it is.
    const int32_t shift = std::min(k, n);
    std::memmove(array->Records + shift, array->Records, sizeof(T_FrameMotion) * static_cast<size_t>(n - shift));
    std::memset(static_cast<void*>(array->Records), 0, sizeof(T_FrameMotion) * static_cast<size_t>(shift));
    ShiftPointers(array->Attachments, n, k);
    if (gmp->Analyser) gmp->Analyser->FramesShifted(k);
    // Added in 64 bits and capped, so repeated shifts can't overflow. The value may exceed the
    // record count: 8 shifted by 3 is 11, which GetGmpValue reports as 10 for a path of 10.
    gmp->LastAnalysedFrame = static_cast<int32_t>(std::min<int64_t>(int64_t(gmp->LastAnalysedFrame) + k, INT32_MAX));
    // The list has its own length, so the shift is capped against that and not against n.
    if (gmp->AttachmentList) ShiftPointers(gmp->AttachmentList->Elements, gmp->AttachmentList->Count, k);
}

namespace {

int32_t ReadInt32(const void* p) {
    int32_t v;
    // Copied bytewise because the caller's buffer need not be aligned for the type.
    std::memcpy(&v, p, sizeof v);
    return v;
}

int64_t ReadInt64(const void* p) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The exports whose diagnostics these functions give.
constexpr const char* kCreateGmp = "QuillaneCreateGmp";
constexpr const char* kGetGmpValue = "QuillaneGetGmpValue";
constexpr const char* kSetGmpValue = "QuillaneSetGmpValue";

}  // namespace

// ---- Behind the path exports ------------------------------------------------------------------

T_GlobalMotionPath* CreateGmp(int64_t numOfFrames, uint32_t flags) {
    if (numOfFrames >= QUILLANE_GMP_FRAME_LIMIT)
        ThrowAt(E_INVALIDARG, __FILE__, __LINE__, kCreateGmp, "numOfFrames 1G limit");
    // Without this check a negative count would come back from CreateGlobalMotionPath as null and
    // be reported as out of memory.
    if (numOfFrames < 0) ThrowAt(E_INVALIDARG, __FILE__, __LINE__, kCreateGmp, "numOfFrames");
    if (!IsEngineInitialized()) {
        ThrowAt(E_ACCESSDENIED, __FILE__, __LINE__, kCreateGmp,
                "Quillane isn't initialized completely. The function QuillaneVersion() is to be used. See also "
                "the SDK Sample");
    }
    const bool fields = (flags & QUILLANE_GMP_FIELDS) != 0;
    // A field-based clip of 100 frames gets 200 records, and later frame numbers are checked
    // against 200.
    const int64_t records = fields ? numOfFrames * 2 : numOfFrames;
    T_GlobalMotionPath* gmp = CreateGlobalMotionPath(static_cast<int32_t>(records));
    if (!gmp) ThrowAt(E_OUTOFMEMORY, __FILE__, __LINE__, kCreateGmp, "CreateGlobalMotionPath");
    if (fields) gmp->Media.Flags |= GmpFlag_Fields;
    if (flags & QUILLANE_GMP_SECOND_MODE) gmp->Media.Flags |= GmpFlag_SecondMode;
    return gmp;
}

HRESULT GetGmpValue(const T_GlobalMotionPath* gmp, int32_t type, const void* arg, int32_t argSize, void* result,
                    int32_t resultSize) {
    const char* const name = kGetGmpValue;
    // Any type within this range that has no case of its own ends up in the default branch of the
    // switch.
    if (type < GmpVTyp_AnalysedFrames || type > GmpVTyp_LeadOutFrames) {
        ExportError(name, __LINE__, "Unsupported type: %d\n", type);
        return E_QUILLANE_UNSUPPORTED;
    }
    // The line reported is the one inside this lambda, the same for whichever check failed.
    auto invalidArg = [&] {
        ExportError(name, __LINE__, "Invalid pArg/argSize\n");
        return E_FAIL;
    };
    auto invalidResult = [&] {
        ExportError(name, __LINE__, "Invalid pResult/resultSize\n");
        return E_FAIL;
    };
    const FrameRecordArray* analysed = gmp->AnalysedMotion;
    // The cases up to GmpVTyp_FrameRotation dereference the analysed records and rely on this
    // check; the later types work without them.
    if (type <= GmpVTyp_FrameRotation && !analysed) {
        ExportError(name, __LINE__, "Must be used at analyze time\n");
        return E_FAIL;
    }
    switch (type) {
        case GmpVTyp_AnalysedFrames: {
            if (!result || resultSize != 8) return invalidResult();
            const int64_t frames = std::min<int64_t>(gmp->LastAnalysedFrame, analysed->Count);
            std::memcpy(result, &frames, sizeof frames);
            return S_OK;
        }
        case GmpVTyp_FrameMotion:
        case GmpVTyp_FrameRotation: {
            if (!arg || argSize != 8) return invalidArg();
            if (!result || resultSize != 12) return invalidResult();
            const int64_t frame = ReadInt64(arg);
            if (frame < 0 || frame >= analysed->Count) {
                ExportError(name, __LINE__, "Invalid FrameNumber\n");
                return E_FAIL;
            }
            const T_FrameMotion& r = analysed->Records[frame];
            float out[3];
            if (type == GmpVTyp_FrameMotion) {
                out[0] = r.X, out[1] = r.Y, out[2] = r.Zoom;
            } else {
                // Each angle is recovered in radians with its quadrant from a sine and cosine
                // pair: 0.5 and 0.866 give about 0.524. A zeroed record gives 0.
                out[0] = std::atan2(r.SinX, r.CosX);
                out[1] = std::atan2(r.SinY, r.CosY);
                out[2] = std::atan2(r.SinZ, r.CosZ);
            }
            std::memcpy(result, out, sizeof out);
            return S_OK;
        }
        case GmpVTyp_CameraIntrinsic: {
            if (!arg || argSize != 4) return invalidArg();
            if (!result || resultSize != static_cast<int32_t>(sizeof(T_CameraIntrinsic))) return invalidResult();
            const int32_t level = ReadInt32(arg);
            if (level < 0 || level >= kCameraIntrinsicLevels) {
                ExportError(name, __LINE__, "Unsupported Level\n");
                return E_QUILLANE_UNSUPPORTED;
            }
            std::memcpy(result, &gmp->Intrinsic[level], sizeof(T_CameraIntrinsic));
            return S_OK;
        }
        default: {  // lead-in and lead-out frames
            if (!result || resultSize != 8) return invalidResult();
            // The fields are 32-bit but the caller receives 8 bytes, so the value is widened
            // before copying.
            const int64_t frames = type == GmpVTyp_LeadInFrames ? gmp->LeadInFrames : gmp->LeadOutFrames;
            std::memcpy(result, &frames, sizeof frames);
            return S_OK;
        }
    }
}

HRESULT SetGmpValue(T_GlobalMotionPath* gmp, int32_t type, const void* arg, int32_t argSize, const void* option,
                    int32_t optionSize) {
    const char* const name = kSetGmpValue;
    // Unlike GetGmpValue, an unsupported type throws here. Past this point, whatever isn't the
    // camera intrinsic is lead-in or lead-out.
    if (type != GmpVTyp_CameraIntrinsic && type != GmpVTyp_LeadInFrames && type != GmpVTyp_LeadOutFrames)
        ThrowAt(E_NOT_SUPPORTED_BY_INSTANCE, __FILE__, __LINE__, name, "type");
    if (type == GmpVTyp_CameraIntrinsic) {
        if (!arg || argSize != 4) {
            ExportError(name, __LINE__, "Invalid pArg/argSize\n");
            return E_FAIL;
        }
        // A null option is allowed and resets the level to the default; optionSize is then
        // ignored.
        if (option && optionSize != static_cast<int32_t>(sizeof(T_CameraIntrinsic))) {
            ExportError(name, __LINE__, "Invalid pOption/optionSize\n");
            return E_FAIL;
        }
        const int32_t level = ReadInt32(arg);
        if (level < 0 || level >= kCameraIntrinsicLevels) {
            ExportError(name, __LINE__, "Unsupported Level\n");
            return E_QUILLANE_UNSUPPORTED;
        }
        // The default also stands when the given intrinsic is rejected as unusable. The result is
        // S_OK either way, so a caller learns which one was stored only by reading the level back.
        T_CameraIntrinsic intrinsic = kDefaultCameraIntrinsic;
        if (option) {
            T_CameraIntrinsic given;
            std::memcpy(&given, option, sizeof given);
            if (IsUsableCameraIntrinsic(given)) intrinsic = given;
        }
        gmp->Intrinsic[level] = intrinsic;
        return S_OK;
    }
    // The option and its size play no part for the lead-in and lead-out frames.
    if (!arg || argSize != 8) {
        ExportError(name, __LINE__, "Invalid pArg/argSize\n");
        return E_FAIL;
    }
    const int32_t frames = static_cast<int32_t>(ReadInt64(arg));
    (type == GmpVTyp_LeadInFrames ? gmp->LeadInFrames : gmp->LeadOutFrames) = frames;
    return S_OK;
}

}  // namespace Orvane::Quillane
