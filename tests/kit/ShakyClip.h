// Shaky clips with a known camera motion, for the tests and the benchmarks. Every frame is one
// affine view of a generated texture, rendered by one warp; the motion that places the views
// is given in one of two ways:
//  - steps: the content's similarity motion from each time to the next (translation, roll and
//    zoom about the frame centre), exact, for tests that check the analysed motion tightly;
//  - a generated camera path: a smooth pan, tilt and roll plus correlated random jitter, the
//    realistic clip of the stabilisation benchmark, with its truth.
// Everything derives from the parameters and the seed, so a clip can be rebuilt at will.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace QuillaneKit {

// The generated image the frames are views of, and how views of it are sampled.
enum class ClipTexture {
    // 8-bit grey: smooth shading under many sharp-edged shapes (good corners); bilinear
    // sampling, mirrored at the edges.
    GreyShapes,
    // BGRA (alpha 255): multi-scale colour noise under shapes, lines and small text, with
    // fine grain; bicubic sampling, edge pixels repeated.
    ColourStill,
};

// A grey texture of the given size (ClipTexture::GreyShapes).
cv::Mat MakeTexture(cv::Size size, uint64_t seed);
// A colour still of the given size, CV_8UC4 (ClipTexture::ColourStill).
cv::Mat MakeTexturedStill(int width, int height, uint32_t seed);

// How the texture looks through the camera: a Gaussian blur (sigma in pixels, 0: none), then
// the levels pulled towards mid-grey (128 + Contrast * (v - 128)). The defaults leave the
// texture as made.
struct TextureLook {
    double BlurSigma = 0.0;
    double Contrast = 1.0;
};

// Content motion from time j-1 to time j: a point p of frame j-1 appears in frame j at
// c + Zoom * R(Roll) * (p - c) + (Dx, Dy), with c = (width / 2, height / 2) and R(a) the
// rotation [cos a, -sin a; sin a, cos a] of image coordinates (x right, y down).
struct CameraStep {
    double Dx = 0.0;
    double Dy = 0.0;
    double Roll = 0.0;  // radians
    double Zoom = 1.0;
};

// Where the camera of a generated path looks: the offset of the view centre on the texture in
// pixels (right and down are positive) and the roll in radians (clockwise on screen is positive).
struct CameraPose {
    double X = 0.0;
    double Y = 0.0;
    double Roll = 0.0;
};

// Writes a clip's truth, one line per frame: frame, pose x, y, roll in degrees, then the
// intended (smooth) pose. False for a file that cannot be written.
bool WriteTruthRows(const std::string& path, int frames, const std::function<CameraPose(int)>& pose,
                    const std::function<CameraPose(int)>& smooth);

// How the intended (smooth) camera path of a generated clip moves.
enum class ClipPath {
    // Two slow sines per axis and for the roll, one to two cycles over the clip; amplitudes
    // PanPx (x), PanPx / 2 (y) and SmoothRollDeg.
    Sines,
    // The low-frequency wander of a hand-held camera: white noise through a Gaussian low-pass
    // of WanderSeconds, scaled to an RMS of PanPx (x), PanPx / 2 (y) and SmoothRollDeg over
    // the clip.
    Wander,
};

// A generated camera path and the clip around it.
struct ShakyClipParams {
    int Width = 1920;
    int Height = 1080;
    int Frames = 300;
    double FrameRate = 30.0;
    double PanPx = -1.0;             // amplitude of the smooth path in pixels; < 0: 6 % of the width
    double SmoothRollDeg = 1.0;      // amplitude of the smooth roll
    double JitterPx = 6.0;           // standard deviation of the translation jitter per axis
    double RollJitterDeg = 0.3;      // standard deviation of the roll jitter
    double JitterCorrelation = 0.5;  // frame-to-frame correlation of the jitter, 0 <= c < 1
    double NoiseSigma = 0.0;         // grey-level noise added to every frame
    uint32_t Seed = 1;
    ClipTexture Texture = ClipTexture::ColourStill;
    TextureLook Look;                // blur and contrast of the texture
    ClipPath Path = ClipPath::Sines;
    double WanderSeconds = 0.6;      // ClipPath::Wander: standard deviation of its low-pass
    // A pan to the right over the last EndPanSeconds of the clip, EndPanPx in all (0: none),
    // on top of the path: its speed rises smoothly over the first half of that time and holds
    // to the last frame.
    double EndPanPx = 0.0;
    double EndPanSeconds = 1.0;
};

// Named parameter sets of the clips the benchmarks compare stabilisers on; false for an
// unknown name (*params is then unchanged).
//  - "shaky": the defaults above, a 1080p clip with strong correlated jitter;
//  - "steady": a camera on a tripod: sub-pixel jitter, a soft low-contrast picture with
//    grey-level noise, 854x480, 240 frames, ending in a one-second pan;
//  - "handheld": 854x480, 240 frames, a hand-held camera's low-frequency wander with shake
//    on top.
bool ShakyClipPreset(const std::string& name, ShakyClipParams* params);
// The names ShakyClipPreset knows.
std::vector<std::string> ShakyClipPresetNames();

class ShakyClip {
public:
    // A clip moved by steps. times: the number of time steps (frames, or fields of an
    // interlaced clip); motion(j) for j >= 1 gives the step into time j. The texture extends a
    // quarter of the frame size beyond each edge of frame 0, so the cumulative motion must
    // stay within a fifth of the frame size.
    ShakyClip(cv::Size frameSize, int32_t times, const std::function<CameraStep(int32_t)>& motion,
              uint64_t seed = 7, ClipTexture texture = ClipTexture::GreyShapes, const TextureLook& look = {});
    // A clip along a generated camera path; the texture holds every view of the path with a
    // few pixels to spare.
    explicit ShakyClip(const ShakyClipParams& params);

    cv::Size FrameSize() const { return size_; }
    // Time steps (frames, or fields).
    int32_t Times() const { return static_cast<int32_t>(toTexture_.size()); }
    const cv::Mat& Texture() const { return texture_; }

    // A clip moved by steps: the step into time j (the identity at 0).
    const CameraStep& Step(int32_t j) const;

    // A clip along a generated path: its parameters and poses.
    const ShakyClipParams& Params() const { return params_; }
    CameraPose SmoothPose(int32_t frame) const;
    CameraPose JitterPose(int32_t frame) const;
    // Smooth pose plus jitter.
    CameraPose Pose(int32_t frame) const;
    // One line per frame: frame, pose x, y, roll in degrees, then the smooth pose. False for a
    // clip moved by steps or a file that cannot be written.
    bool WriteTruthCsv(const std::string& path) const;

    // The frame at time j in the texture's type (grey or BGRA), into *out (its buffer is reused).
    void RenderFrame(int32_t j, cv::Mat* out) const;
    cv::Mat Frame(int32_t j) const;
    // The frame at time j as 8-bit grey, and as BGRA (a grey texture in B, G and R).
    cv::Mat FrameGrey(int32_t j) const;
    cv::Mat FrameBgra(int32_t j) const;
    // An interlaced frame: the rows of parity firstParity from time 2f, the other rows from
    // time 2f + 1.
    cv::Mat WovenFrame(int32_t f, int32_t firstParity) const;
    // One field of the frame at time j: its rows of the given parity (height / 2 rows).
    cv::Mat FieldImage(int32_t j, int32_t parity) const;

private:
    void MakeTextureOf(ClipTexture kind, cv::Size size, uint64_t seed, const TextureLook& look = {});

    cv::Size size_;
    cv::Mat texture_;
    int interpolation_ = 0;
    int border_ = 0;
    // Frame pixel to texture point, per time step.
    std::vector<cv::Matx23d> toTexture_;
    // Clips moved by steps.
    std::vector<CameraStep> steps_;
    // Clips along a generated path.
    ShakyClipParams params_;
    std::vector<CameraPose> smooth_;
    std::vector<CameraPose> jitter_;
};

}  // namespace QuillaneKit
