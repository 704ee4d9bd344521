/*
 * Builds the engine's data stream and gives the renderer typed access to its payloads. A stream is
 * a header, a table with one item per tag, then the payloads back to back in tag order, without
 * padding. Callers get their tags completed first, then add up the size, then build into a buffer
 * of at least that size. The sizing and building steps share one payload-size function, so the
 * path must keep its camera record count between them. The readers at the other end look payloads
 * up by key, which is why the builder refuses repeated keys.
 */
#include "sdk/stream/QuillaneStream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "sdk/EngineBase.h"
#include "sdk/path/MotionModel.h"
#include "sdk/Profiles.h"
#include "sdk/path/RenderEnv.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr const char* kModule = kDataStreamModule;

// The text lives in the caller's array. A GUID's 36 characters, a pair of braces and the
// terminator take 39 bytes, so 40 suffice.
const char* GuidText(char (&buffer)[40], const T_QuillaneGuid& key) {
    return GuidToString(buffer, ToGuid(key), true);
}

bool IsNullKey(const T_QuillaneGuid& key) {
    return ToGuid(key) == GUID_Null;
}

// Payloads start wherever the preceding sizes end, so p may be unaligned for T; copying bytes
// avoids a misaligned store. T must be trivially copyable.
template <class T>
void WriteAt(uint8_t* p, const T& value) {
    std::memcpy(p, &value, sizeof value);
}

// The frame matrices of one path, written record by record at p.
void WriteSmoothFrameMatrices(uint8_t* p, const RenderEnv& env, const T_GlobalMotionPath* gmp, int64_t frames) {
    // The record count comes first as a 64-bit value, and the records follow at byte 8. Three
    // frames therefore fill 8 + 3 x 48 = 152 bytes, which is what FrameMatrixPayloadSize promises.
    WriteAt(p, frames);
    p += 8;
    const T_FrameMotion* C = gmp->CameraPath->Records;
    for (int64_t i = 0; i < frames; ++i, p += kStreamFrameRecordSize) {
        RenderFrameMatrix fm;
        // The five zeros are the extra angles and shifts, so the stored matrix holds the motion of
        // the path alone.
        BuildFrameMatrix(&fm, env, gmp, C[i], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        T_QuillaneStreamFrameMatrix out;
        std::memcpy(out.M, fm.M, sizeof out.M);
        out.Tx = fm.Tx;
        out.Ty = fm.Ty;
        // The zoom is passed on as recorded, with no range check here.
        out.FrameZoom = C[i].FrameZoom;
        WriteAt(p, out);
    }
}

// Writes one record per camera-path frame, each built from the inverse of the measured motion. The
// count follows the camera path and not the real path, so both matrix payloads of a stream have
// the same number of records.
void WriteRealFrameMatrices(uint8_t* p, const RenderEnv& env, const T_GlobalMotionPath* gmp, int64_t frames) {
    WriteAt(p, frames);
    p += 8;
    // The same F must serve both conversions below, otherwise the motion taken back from the
    // inverted matrix would be scaled differently from the one that went in.
    const float F = static_cast<float>(gmp->MapHeight);
    const FrameRecordArray* real = gmp->RealPath;
    for (int64_t i = 0; i < frames; ++i, p += kStreamFrameRecordSize) {
        T_FrameMotion rec;
        std::memset(&rec, 0, sizeof rec);
        SetNeutralMotion(&rec);
        SetIdentity4x4(rec.Matrix);
        // Frames past the end of the real path, or all of them when there is none, keep the
        // neutral motion. With 100 camera records and 99 real ones, record 99 is neutral.
        if (real && i < real->Count) {
            float forward[16];
            MotionToMatrix(forward, &real->Records[i], F);
            // A singular transform (a record without data) keeps the neutral matrix.
            Invert4x4(rec.Matrix, forward);
            // The motion fields are derived again from the inverted matrix, so that both
            // descriptions inside rec agree before BuildFrameMatrix reads it.
            MatrixToMotion(&rec, rec.Matrix, F);
        }
        RenderFrameMatrix fm;
        BuildFrameMatrix(&fm, env, gmp, rec, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        T_QuillaneStreamFrameMatrix out;
        std::memcpy(out.M, fm.M, sizeof out.M);
        out.Tx = fm.Tx;
        out.Ty = fm.Ty;
        out.FrameZoom = 1.0f;
        WriteAt(p, out);
    }
}

void WriteMediaInfo(uint8_t* p, const T_GlobalMotionPath* gmp, int64_t frames) {
    T_QuillaneStreamMediaInfo info;
    // Clearing the whole struct first keeps padding and unassigned fields from carrying stack
    // contents into the stream.
    std::memset(&info, 0, sizeof info);
    info.Width = gmp->Media.Width;
    info.Height = gmp->Media.Height;
    // The scan size is that of the motion map, which can differ from the media size above.
    info.ScanWidth = gmp->MapWidth;
    info.ScanHeight = gmp->MapHeight;
    info.FieldOrder = gmp->Media.FieldOrder;
    info.PixelAspect = gmp->Media.PixelAspect;
    info.FrameRate = gmp->Media.FrameRate;
    // The count is narrowed to 32 bits here, while the frame-matrix payloads carry it in 64.
    info.FrameCount = static_cast<int32_t>(frames);
    WriteAt(p, info);
}

void WriteCameraIntrinsic(uint8_t* p, const T_GlobalMotionPath* gmp) {
    T_QuillaneStreamCameraIntrinsic intrinsics;
    // The indices run against the field order: level 2 fills Source and level 1 fills Target.
    intrinsics.Source = gmp->Intrinsic[2];
    intrinsics.Target = gmp->Intrinsic[1];
    WriteAt(p, intrinsics);
}

}  // namespace

GUID ToGuid(const T_QuillaneGuid& g) {
    GUID out;
    static_assert(sizeof out == sizeof g);
    // Copying the bytes avoids reading one struct type through a pointer to another; the assertion
    // above stops the build if the sizes ever part.
    std::memcpy(&out, &g, sizeof out);
    return out;
}

StreamKey ClassifyStreamKey(const GUID& key) {
    if (key == ToGuid(QuillaneStreamKey_SmoothFrameMatrix)) return StreamKey::SmoothFrameMatrix;
    if (key == ToGuid(QuillaneStreamKey_RealFrameMatrix)) return StreamKey::RealFrameMatrix;
    if (key == ToGuid(QuillaneStreamKey_MediaInfo)) return StreamKey::MediaInfo;
    if (key == ToGuid(QuillaneStreamKey_SettingsB)) return StreamKey::SettingsB;
    if (key == ToGuid(QuillaneStreamKey_CameraIntrinsic)) return StreamKey::CameraIntrinsic;
    return StreamKey::Unknown;
}

const char* StreamKeyName(StreamKey key) {
    switch (key) {
        case StreamKey::SmoothFrameMatrix:
            return "QuillaneStreamKey_SmoothFrameMatrix";
        case StreamKey::RealFrameMatrix:
            return "QuillaneStreamKey_RealFrameMatrix";
        case StreamKey::MediaInfo:
            return "QuillaneStreamKey_MediaInfo";
        case StreamKey::SettingsB:
            return "QuillaneStreamKey_SettingsB";
        case StreamKey::CameraIntrinsic:
            return "QuillaneStreamKey_CameraIntrinsic";
        case StreamKey::Unknown:
            break;
    }
    // Callers must rule out Unknown before they print the result with %s.
    return nullptr;
}

int64_t StreamFrameCount(const T_GlobalMotionPath* gmp) {
    return (gmp && gmp->CameraPath) ? gmp->CameraPath->Count : 0;
}

int64_t EnginePayloadSize(StreamKey key, const T_GlobalMotionPath* gmp) {
    switch (key) {
        case StreamKey::SmoothFrameMatrix:
        case StreamKey::RealFrameMatrix:
            // Without a path the count is 0 and the size is 8, the count field alone.
            return FrameMatrixPayloadSize(StreamFrameCount(gmp));
        case StreamKey::MediaInfo:
            return static_cast<int64_t>(kStreamMediaInfoSize);
        case StreamKey::SettingsB:
            return static_cast<int64_t>(kStreamSettingsBSize);
        case StreamKey::CameraIntrinsic:
            return static_cast<int64_t>(kStreamCameraIntrinsicSize);
        case StreamKey::Unknown:
            break;
    }
    // No accepted tag can match -1, because negative sizes are rejected before they are used.
    return -1;
}

// The payload readers fail at the render export that reads the stream.
void QuillaneGetStreamMediaInfo(const StreamReader& stream, T_QuillaneStreamMediaInfo* out) {
    if (!ReadStreamPayload(stream, QuillaneStreamKey_MediaInfo, out))
        ThrowAt(E_QUILLANE_BADSTREAM, "RenderFrame", __LINE__, "QuillaneStreamRenderFrame",
                "QuillaneGetStreamMediaInfo");
}

void QuillaneGetStreamSmoothFrameMatrix(const StreamReader& stream, StreamFrameMatrices* out) {
    if (!FindStreamFrameMatrices(stream, QuillaneStreamKey_SmoothFrameMatrix, out))
        ThrowAt(E_QUILLANE_BADSTREAM, "RenderFrame", __LINE__, "QuillaneStreamRenderFrame",
                "QuillaneGetStreamSmoothFrameMatrix");
}

void QuillaneGetStreamSettingsB(const StreamReader& stream, T_QuillaneStreamSettingsB* out) {
    if (!ReadStreamPayload(stream, QuillaneStreamKey_SettingsB, out))
        ThrowAt(E_QUILLANE_BADSTREAM, "RenderFrame", __LINE__, "QuillaneStreamRenderFrame",
                "QuillaneGetStreamSettingsB");
}

bool QuillaneGetStreamCameraIntrinsic(const StreamReader& stream, T_QuillaneStreamCameraIntrinsic* out) {
    if (ReadStreamPayload(stream, QuillaneStreamKey_CameraIntrinsic, out)) return true;
    // This payload is optional, unlike the other three read here. Both sides get the same lens, so
    // the caller has defined values even if it ignores the result.
    out->Source = kDefaultCameraIntrinsic;
    out->Target = kDefaultCameraIntrinsic;
    return false;
}

// ---- Behind the data-stream exports ---------------------------------------------------------

void GetDataStreamTag(const T_GlobalMotionPath* pGMP, const T_QuillaneStreamTag* pSourceTags,
                      T_QuillaneStreamTag* pTargetTags, int32_t count) {
    const char* const name = "QuillaneGetDataStreamTag";
    if (count < 1 || count > QUILLANE_STREAM_MAX_ITEMS) ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "count");
    // The sizes that are kept must be sizes: nothing is written when one is negative.
    for (int32_t i = 0; i < count; ++i) {
        // Only foreign keys are checked, since the size given for an engine key is replaced below
        // anyway.
        if (ClassifyStreamKey(ToGuid(pSourceTags[i].Key)) == StreamKey::Unknown && pSourceTags[i].Size < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "pSourceTags[%d].Size", i);
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, text);
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        // The tag is copied before the target is written, so source and target may be the same
        // array.
        const T_QuillaneStreamTag tag = pSourceTags[i];
        // A null key only draws a warning at this stage; BuildDataStream refuses it.
        if (IsNullKey(tag.Key))
            ReportAt(DebugLevel_Warning, kModule, __LINE__, name, "pSourceTags[%d].Key == GUID_Null\n", i);
        T_QuillaneStreamTag out = tag;
        const StreamKey key = ClassifyStreamKey(ToGuid(tag.Key));
        if (key != StreamKey::Unknown) {
            // Any data the caller attached to an engine key is dropped here. A null Data is what
            // later makes BuildDataStream generate the payload, so a caller with its own payload
            // must set Data and Size after this call.
            out.Data = nullptr;
            out.Size = EnginePayloadSize(key, pGMP);
        }
        pTargetTags[i] = out;
    }
}

uint64_t CalcDataStreamSize(const T_QuillaneStreamTag* pTags, int32_t count) {
    const char* const name = "QuillaneCalcDataStreamSize";
    if (count < 1 || count > QUILLANE_STREAM_MAX_ITEMS) ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "count");
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Header and table come first: three tags start the sum at 32 + 3 x 32 = 128 bytes.
    uint64_t total = kStreamHeaderSize + kStreamItemSize * static_cast<uint64_t>(count);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t size = pTags[i].Size;
        char text[64];
        if (size < 0) {
            std::snprintf(text, sizeof text, "pTags[%d].Size", i);
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, text);
        }
        // total never exceeds kLimit, so the subtraction cannot wrap, and the comparison is made
        // before the addition.
        if (static_cast<uint64_t>(size) > kLimit - total) {
            std::snprintf(text, sizeof text, "pTags[%d].Size overflows the stream size", i);
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, text);
        }
        char key[40];
        if (size == 0) {
            ReportAt(DebugLevel_Warning, kModule, __LINE__, name, "pTags[%d].Size == 0 for %s\n", i,
                     GuidText(key, pTags[i].Key));
        } else if (size > 0x40000000) {
            // Sizes above 1 GiB are reported but still counted; only an overflow stops the sum.
            ReportAt(DebugLevel_Warning, kModule, __LINE__, name, "pTags[%d].Size %lld extrem for %s\n", i,
                     static_cast<long long>(size), GuidText(key, pTags[i].Key));
        }
        total += static_cast<uint64_t>(size);
    }
    return total;
}

HRESULT BuildDataStream(const T_GlobalMotionPath* pGMP, T_QuillaneDataStream* pBuffer, uint64_t bufferSize,
                        const T_QuillaneStreamTag* pTags, int32_t count) {
    const char* const name = "QuillaneBuildDataStream";
    if (count < 1 || count > QUILLANE_STREAM_MAX_ITEMS) ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "count");
    if (bufferSize < QUILLANE_STREAM_MIN_BUFFER || bufferSize > QUILLANE_STREAM_MAX_BUFFER)
        ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "bufferSize");
    const uint64_t tableEnd = kStreamHeaderSize + kStreamItemSize * static_cast<uint64_t>(count);
    // This must precede the memset below, which clears the header and the whole table.
    if (tableEnd > bufferSize) ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "bufferSize too small");

    uint8_t* const base = reinterpret_cast<uint8_t*>(pBuffer);
    const int64_t frames = StreamFrameCount(pGMP);
    // Only header and table are cleared. The header is filled in last, so a build that fails after
    // this point leaves a zeroed magic behind.
    std::memset(base, 0, static_cast<size_t>(tableEnd));
    ReportAt(DebugLevel_Trace, kModule, __LINE__, name,
             "BuildQuillaneDataStream(pGMP=0x%llx, pBuffer=0x%llx, bufferSize=%lld, pTags=0x%llx, count=%d)\n"
             "  FrameCount: %d\n  Media:      %dx%d\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pGMP)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pBuffer)),
             static_cast<long long>(bufferSize), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pTags)),
             count, static_cast<int32_t>(frames), pGMP ? pGMP->Media.Width : 0, pGMP ? pGMP->Media.Height : 0);

    // Key errors are logged and answered with E_FAIL, whereas bad sizes throw.
    for (int32_t i = 0; i < count; ++i) {
        if (IsNullKey(pTags[i].Key)) {
            ExportError(name, __LINE__, "pTags[%d].Key == GUID_Null\n", i);
            return E_FAIL;
        }
        // Starting at i + 1 compares each pair once and never a key with itself.
        for (int32_t j = i + 1; j < count; ++j) {
            if (IsEqualGuid(&pTags[i].Key, &pTags[j].Key)) {
                char key[40];
                ExportError(name, __LINE__, "pTags[%d].Key == pTags[%d].Key for %s\n", i, j,
                            GuidText(key, pTags[i].Key));
                return E_FAIL;
            }
        }
    }
    // Every size is checked before any payload is written.
    uint64_t end = tableEnd;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t size = pTags[i].Size;
        if (size < 0) {
            char text[64];
            std::snprintf(text, sizeof text, "pTags[%d].Size", i);
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, text);
        }
        // end stays at or below bufferSize, so the subtraction cannot wrap. With 100 bytes left, a
        // size of 100 passes and 101 throws.
        if (static_cast<uint64_t>(size) > bufferSize - end)
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, "bufferSize too small");
        end += static_cast<uint64_t>(size);
        const StreamKey key = ClassifyStreamKey(ToGuid(pTags[i].Key));
        // The writers below emit a fixed length and ignore the tag's size, so a smaller size would
        // let them run into the next payload. Tags with their own Data, or a build without a path,
        // are free to use other sizes.
        if (pGMP && !pTags[i].Data && key != StreamKey::Unknown && size != EnginePayloadSize(key, pGMP)) {
            char text[64];
            std::snprintf(text, sizeof text, "Size of %s", StreamKeyName(key));
            ThrowAt(E_INVALIDARG, kModule, __LINE__, name, text);
        }
    }

    // The frame matrices are built in the path's render environment (camera levels 0 and
    // 1, as the path smoothing uses them), while the intrinsic payload carries level 2, the
    // source as analysed; the two agree unless the caller changed level 0 after the scan.
    RenderEnv env{};
    if (pGMP) {
        // The render size equals the media size, so the matrices refer to a picture of the
        // source's dimensions.
        const int32_t renderSize[2] = {pGMP->Media.Width, pGMP->Media.Height};
        SetupGmpRenderEnv(&env, pGMP, renderSize, pGMP->Media.FieldOrder);
    }

    uint64_t offset = tableEnd;
    // This walk repeats the additions of the checking loop, so offset ends at the same value as
    // end and each payload stays inside the buffer.
    for (int32_t i = 0; i < count; ++i) {
        const T_QuillaneStreamTag& tag = pTags[i];
        const uint64_t size = static_cast<uint64_t>(tag.Size);
        uint8_t* const payload = base + offset;
        const StreamKey key = ClassifyStreamKey(ToGuid(tag.Key));
        // This condition must match the one guarding the size check above, as only sizes checked
        // there are right for the writers.
        if (pGMP && !tag.Data && key != StreamKey::Unknown) {
            switch (key) {
                case StreamKey::SmoothFrameMatrix:
                    WriteSmoothFrameMatrices(payload, env, pGMP, frames);
                    break;
                case StreamKey::RealFrameMatrix:
                    WriteRealFrameMatrices(payload, env, pGMP, frames);
                    break;
                case StreamKey::MediaInfo:
                    WriteMediaInfo(payload, pGMP, frames);
                    break;
                case StreamKey::SettingsB:
                    // The path supplies no settings here, so the generated payload is all zeros;
                    // real values reach the stream only through the tag's Data.
                    std::memset(payload, 0, static_cast<size_t>(size));
                    break;
                case StreamKey::CameraIntrinsic:
                    WriteCameraIntrinsic(payload, pGMP);
                    break;
                case StreamKey::Unknown:
                    break;
            }
            ReportAt(DebugLevel_Trace, kModule, __LINE__, name, "  Size=%lld  Offset=%lld for %s\n",
                     static_cast<long long>(size), static_cast<long long>(offset), StreamKeyName(key));
        } else {
            if (tag.Data) {
                // The caller's data must hold at least size bytes and must not overlap the stream
                // buffer.
                std::memcpy(payload, tag.Data, static_cast<size_t>(size));
            } else {
                // Engine keys land here too when no path was given, and get a cleared payload of
                // the size the tag asks for.
                std::memset(payload, 0, static_cast<size_t>(size));
            }
            char text[40];
            ReportAt(DebugLevel_Trace, kModule, __LINE__, name, "  Size=%lld  Offset=%lld for %s (%s)\n",
                     static_cast<long long>(size), static_cast<long long>(offset), GuidText(text, tag.Key),
                     tag.Data ? "copy data" : "clear data");
        }
        Item_Type item;
        item.Key = tag.Key;
        // Offsets count from the start of the stream. With two tags the table ends at 96, so a
        // first payload of 8 bytes has offset 96 and the second starts at 104.
        item.Offset = offset;
        item.Size = size;
        WriteAt(base + kStreamHeaderSize + kStreamItemSize * static_cast<uint64_t>(i), item);
        offset += size;
    }

    T_QuillaneDataStream header;
    header.Magic = QuillaneSigil_DataStream;
    // The size is the length in use, not the buffer's capacity, and equals what CalcDataStreamSize
    // gives for the same tags. Bytes beyond it are left untouched.
    header.StreamSize = offset;
    header.ItemCount = static_cast<uint32_t>(count);
    header.Reserved = 0;
    WriteAt(base, header);
    ReportAt(DebugLevel_Info, kModule, __LINE__, name,
             "Build QuillaneDataStream 0x%llx\n  StreamSize = %lld\n  ItemCount  = %d\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pBuffer)), static_cast<long long>(offset),
             count);
    return S_OK;
}

}  // namespace Orvane::Quillane
