/*
 * Wraps the engine's exported functions in one object that owns a motion path and a stream buffer.
 * Frames go into the path through Scan, Finish turns them into a smoothed path, BuildStream writes
 * that path into the buffer, and Render then reads the buffer alone. The methods guard their order
 * by state: a null gmp_ or a zero streamSize_ makes them return false with a text in error_.
 * Engine calls that return a status report failure with a negative value, which Fail turns into
 * that text.
 */
#include "bench/stab/EngineRun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kit/StreamView.h"

namespace QuillaneBench {

namespace {

// The cast shows a negative status as its bit pattern: -1 becomes 0xFFFFFFFF. Ten characters and
// the terminator fit the buffer.
std::string Hex(int32_t status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// Describes caller memory without copying it, so the pixels must stay alive during the engine
// call. One descriptor type serves sources and targets, hence the const_cast. Only the first plane
// is filled, the others stay zero.
T_Bitmap BitmapOf(int width, int height, float aspect, int32_t format, const void* data, int pitch) {
    T_Bitmap bitmap;
    std::memset(&bitmap, 0, sizeof(bitmap));
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.PixelAspect = aspect;
    bitmap.Format = format;
    bitmap.Plane[0].Pitch = pitch;
    bitmap.Plane[0].Data = const_cast<void*>(data);
    return bitmap;
}

}  // namespace

EngineRun::EngineRun() = default;

EngineRun::~EngineRun() {
    if (gmp_ != nullptr) QuillaneDeleteGmp(gmp_);
}

// Returns false in every case, so that a caller can record the error and leave in one statement.
bool EngineRun::Fail(const char* what, int32_t status) {
    error_ = std::string(what) + " failed with " + Hex(status);
    return false;
}

bool EngineRun::Start(int64_t frames, const EngineOptions& options) {
    options_ = options;
    const uint64_t version = QuillaneVersion();
    // The upper 32 bits of the version must equal the value this bench was compiled against; the
    // lower bits may differ.
    if (version == 0 || (version >> 32) != QUILLANE_VERSION_MAJOR_MINOR) {
        error_ = "QuillaneVersion returned " + std::to_string(version) + ": the engine did not start";
        return false;
    }
    if (!QuillaneApplyProfile(options.Preset, &requested_)) {
        error_ = "QuillaneApplyProfile(" + std::to_string(options.Preset) + ") refused the preset";
        return false;
    }
    // Added after the profile has filled requested_, so the preset's own flags are kept.
    if (options.ShutterCompensation) requested_.ScanFlags |= QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
    // Worked out here and held until Finish hands it to QuillaneGmpApplySettings.
    applyFlags_ = (requested_.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE) ? 0x10u : 0u;
    // Until Finish succeeds, Applied() returns the requested settings.
    applied_ = requested_;
    int32_t rc = QuillaneGetStaticCameraIntrinsic(options.CameraRow, &intrinsic_);
    if (rc < 0) return Fail("QuillaneGetStaticCameraIntrinsic", rc);
    // A second Start replaces the path. The pointer is cleared at once, so the destructor cannot
    // delete the old path again if creation fails.
    if (gmp_ != nullptr) {
        QuillaneDeleteGmp(gmp_);
        gmp_ = nullptr;
    }
    rc = QuillaneCreateGmp(&gmp_, frames, 0);
    if (rc < 0) return Fail("QuillaneCreateGmp", rc);
    frames_ = frames;
    for (int32_t level = 0; level <= 1; ++level) {
        rc = QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, sizeof(level), &intrinsic_,
                                 sizeof(intrinsic_));
        if (rc < 0) return Fail("QuillaneSetGmpValue(GmpVTyp_CameraIntrinsic)", rc);
    }
    return true;
}

// The rotation is asked for only after the motion was read, so on false the motion array may
// already be filled.
bool EngineRun::AnalysedMotion(int64_t frame, float motion[3], float rotation[3]) const {
    return gmp_ != nullptr &&
           QuillaneGetGmpValue(gmp_, GmpVTyp_FrameMotion, &frame, sizeof(frame), motion, 3 * sizeof(float)) >= 0 &&
           QuillaneGetGmpValue(gmp_, GmpVTyp_FrameRotation, &frame, sizeof(frame), rotation, 3 * sizeof(float)) >= 0;
}

int64_t EngineRun::AnalysedFrames() const {
    int64_t value = -1;
    if (gmp_ == nullptr || QuillaneGetGmpValue(gmp_, GmpVTyp_AnalysedFrames, nullptr, 0, &value, sizeof(value)) < 0) {
        return -1;
    }
    // The engine's value is an index: 99 means 100 analysed frames, and a path made for 90 frames
    // would cap that at 90.
    return std::min(value + 1, frames_);
}

bool EngineRun::Scan(int32_t frame, const uint8_t* grey, int width, int height, int pitch) {
    if (gmp_ == nullptr) {
        error_ = "no motion path";
        return false;
    }
    T_ScanImageParam param;
    std::memset(&param, 0, sizeof(param));
    param.Field = 0;
    param.Image = BitmapOf(width, height, options_.PixelAspect, kFormatGrey, grey, pitch);
    param.FrameRate = options_.FrameRate;
    // The requested settings travel with every frame, so all scans of a path see the same ones.
    param.Settings = requested_;
    const int32_t rc = QuillaneGmpScanImage(gmp_, frame, &param);
    return rc < 0 ? Fail("QuillaneGmpScanImage", rc) : true;
}

bool EngineRun::Finish() {
    if (gmp_ == nullptr) {
        error_ = "no motion path";
        return false;
    }
    for (int32_t level = 0; level <= 1; ++level) {
        const int32_t rc = QuillaneSetGmpValue(gmp_, GmpVTyp_CameraIntrinsic, &level, sizeof(level), &intrinsic_,
                                               sizeof(intrinsic_));
        if (rc < 0) return Fail("QuillaneSetGmpValue(GmpVTyp_CameraIntrinsic)", rc);
    }
    // Starts as a copy of the request and reaches applied_ only on success, so a failed call
    // leaves the earlier applied settings in place.
    T_SettingsB out = requested_;
    const int32_t rc = QuillaneGmpApplySettings(gmp_, static_cast<int32_t>(applyFlags_), &requested_, &out);
    if (rc < 0) return Fail("QuillaneGmpApplySettings", rc);
    applied_ = out;
    return true;
}

bool EngineRun::BuildStream() {
    if (gmp_ == nullptr) {
        error_ = "no motion path";
        return false;
    }
    constexpr int32_t kCount = 4;
    T_QuillaneStreamTag tags[kCount] = {{QuillaneStreamKey_MediaInfo, 0, nullptr},
                                        {QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                        {QuillaneStreamKey_CameraIntrinsic, 0, nullptr},
                                        {QuillaneStreamKey_SettingsB, 0, nullptr}};
    // The same array is input and output: the keys go in, and the filled tags are then used for
    // both the size and the build.
    int32_t rc = QuillaneGetDataStreamTag(gmp_, tags, tags, kCount);
    if (rc < 0) return Fail("QuillaneGetDataStreamTag", rc);
    uint64_t size = 0;
    rc = QuillaneCalcDataStreamSize(&size, tags, kCount);
    if (rc < 0) return Fail("QuillaneCalcDataStreamSize", rc);
    // Checked before the allocation, so an absurd size never reaches the vector.
    if (size == 0 || size > QUILLANE_STREAM_MAX_BUFFER) {
        error_ = "QuillaneCalcDataStreamSize gave an implausible size " + std::to_string(size);
        return false;
    }
    streamSize_ = size;
    // Rounds up to whole 8-byte words: 20 bytes take (20 + 7) / 8 = 3 words. Old content is
    // overwritten with zeros.
    stream_.assign((streamSize_ + 7) / 8, 0);
    rc = QuillaneBuildDataStream(gmp_, reinterpret_cast<T_QuillaneDataStream*>(stream_.data()), streamSize_, tags,
                                 kCount);
    if (rc < 0) {
        // A zero size marks the buffer as unusable, and Render refuses to run on it.
        streamSize_ = 0;
        return Fail("QuillaneBuildDataStream", rc);
    }
    // The caller's duty: the requested and the applied settings into the settings payload.
    if (!QuillaneKit::WriteStreamSettings(stream_.data(), streamSize_, requested_, applied_, options_.Preset)) {
        error_ = "the built stream has no well-formed settings payload";
        return false;
    }
    return true;
}

bool EngineRun::Render(int64_t frame, int32_t format, const uint8_t* source, int sourcePitch, uint8_t* target,
                       int targetPitch, int width, int height, int32_t remapMode) {
    if (streamSize_ == 0) {
        error_ = "no data stream";
        return false;
    }
    T_StreamRenderParam param;
    std::memset(&param, 0, sizeof(param));
    param.Field = 0;
    param.Src = BitmapOf(width, height, options_.PixelAspect, format, source, sourcePitch);
    param.Tar = BitmapOf(width, height, options_.PixelAspect, format, target, targetPitch);
    // A mode given with the call wins over the options; RenderedMap relies on this to force
    // nearest-neighbour sampling for one frame.
    param.RemapMode = remapMode != 0 ? remapMode : options_.RemapMode;
    const int32_t rc =
        QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream_.data()), frame, &param);
    return rc < 0 ? Fail("QuillaneStreamRenderFrame", rc) : true;
}

}  // namespace QuillaneBench
