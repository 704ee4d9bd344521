// Drives the engine library through its exported functions, in the order the application
// uses them: start, create the motion path, set the camera optics, scan every frame, finish
// the path with the settings, build the data stream (and fill its settings payload), render.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Quillane.h"

namespace QuillaneBench {

struct EngineOptions {
    int32_t Preset = 42;               // built-in preset 35..48, used as written
    bool ShutterCompensation = false;  // adds ScanFlags bit 4 (rolling-shutter compensation) to the preset
    int32_t RemapMode = 0;             // T_StreamRenderParam.RemapMode: QREMPMD_*, 0 the renderer's default (cubic)
    int32_t CameraRow = 0;             // built-in camera intrinsic, for source and target
    float FrameRate = 30.0f;
    float PixelAspect = 1.0f;
};

// Pixel formats of the engine's bitmaps that the bench hands in.
constexpr int32_t kFormatBGRA = 1;
constexpr int32_t kFormatARGB = 3;
constexpr int32_t kFormatGrey = 17;

class EngineRun {
public:
    EngineRun();
    ~EngineRun();  // deletes the motion path
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // Library start, version check, motion path for `frames` frames, camera optics, preset.
    bool Start(int64_t frames, const EngineOptions& options);
    // One 8-bit grey frame.
    bool Scan(int32_t frame, const uint8_t* grey, int width, int height, int pitch);
    // Sets the optics again and finishes the path (adaptive when the preset allows it).
    bool Finish();
    // Builds the stream over MediaInfo, SmoothFrameMatrix, CameraIntrinsic and SettingsB
    // and writes the requested and applied settings into it.
    bool BuildStream();
    // Renders one frame from the stream; source and target share size and format
    // (kFormatBGRA or kFormatARGB). remapMode 0 takes the options'.
    bool Render(int64_t frame, int32_t format, const uint8_t* source, int sourcePitch, uint8_t* target,
                int targetPitch, int width, int height, int32_t remapMode = 0);

    // The analysed motion of a frame from the one before it, in analysis-map pixels: X, Y and
    // zoom (GmpVTyp_FrameMotion), tilt, pan and roll in radians (GmpVTyp_FrameRotation).
    bool AnalysedMotion(int64_t frame, float motion[3], float rotation[3]) const;

    // The count of analysed frames: the engine's last analysed frame value
    // (GmpVTyp_AnalysedFrames) plus one, at most the path's frame count; -1 when unknown.
    int64_t AnalysedFrames() const;

    const T_SettingsB& Requested() const { return requested_; }
    const T_SettingsB& Applied() const { return applied_; }
    uint32_t ApplyFlags() const { return applyFlags_; }
    const void* StreamData() const { return stream_.data(); }
    uint64_t StreamSize() const { return streamSize_; }
    // The last failure: the export, its status and any text.
    const std::string& Error() const { return error_; }

private:
    bool Fail(const char* what, int32_t status);

    T_GlobalMotionPath* gmp_ = nullptr;
    int64_t frames_ = 0;
    EngineOptions options_;
    T_SettingsB requested_{};
    T_SettingsB applied_{};
    T_CameraIntrinsic intrinsic_{};
    uint32_t applyFlags_ = 0;
    std::vector<uint64_t> stream_;  // 8-byte aligned storage
    uint64_t streamSize_ = 0;
    std::string error_;
};

}  // namespace QuillaneBench
