// The analyser end to end through the scan export, on synthetic clips with a known camera
// motion: the records of frames 1 .. N-1 against the truth, the end of the clip, thread
// independence, field input, soft footage, and frames lost to allocation failures or caller
// gaps.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "sdk/EnginePool.h"
#include "sdk/analysis/FeatureSelect.h"
#include "sdk/analysis/LumaReaders.h"
#include "sdk/analysis/MotionAnalyser.h"
#include "sdk/analysis/MotionFit.h"
#include "sdk/analysis/ScanConf.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/analysis/Tracking.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;
using QuillaneKit::CameraStep;
using QuillaneKit::ShakyClip;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
// Tolerances of a fitted record against the truth on a 320 x 240 map: translation in map
// pixels, roll in radians, Zoom (map height x scale change x 0.9) in rows.
constexpr double kTranslationTolerance = 0.1;
constexpr double kRollTolerance = 0.03 * kDegree;
constexpr double kZoomTolerance = 0.12;

T_SettingsB Preset(int32_t index) {
    T_SettingsB s{};
    EXPECT_TRUE(QuillaneApplyProfile(index, &s));
    return s;
}

T_ScanImageParam GreyParam(const cv::Mat& image, int32_t field, const T_SettingsB& settings, float aspect) {
    T_ScanImageParam p{};
    p.Field = field;
    p.Image.Width = image.cols;
    p.Image.Height = image.rows;
    p.Image.PixelAspect = aspect;
    p.Image.Format = image.channels() == 4 ? QuillaneFormat_BGRX_8 : QuillaneFormat_Gray_8;
    p.Image.Plane[0].Pitch = static_cast<int32_t>(image.step[0]);
    p.Image.Plane[0].Data = image.data;
    p.FrameRate = 30.0f;
    p.Settings = settings;
    return p;
}

std::vector<cv::Mat> Frames(const ShakyClip& clip) {
    std::vector<cv::Mat> frames;
    for (int32_t j = 0; j < clip.Times(); ++j) frames.push_back(clip.Frame(j));
    return frames;
}

CameraStep Translation(int32_t j) {
    CameraStep s;
    s.Dx = 3.0 * std::sin(0.7 * j) + 1.0;
    s.Dy = -2.0 * std::cos(0.5 * j);
    return s;
}

CameraStep Roll(int32_t j) {
    CameraStep s;
    s.Roll = (j % 2 ? 0.9 : -0.7) * kDegree;
    return s;
}

CameraStep Zoom(int32_t j) {
    CameraStep s;
    s.Zoom = j % 2 ? 1.012 : 0.99;
    return s;
}

CameraStep Mixed(int32_t j) {
    CameraStep s = Translation(j);
    s.Roll = Roll(j).Roll;
    s.Zoom = j % 3 == 0 ? 1.012 : (j % 3 == 1 ? 0.99 : 1.0);
    return s;
}

class MotionAnalyserTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    }
    void TearDown() override {
        DeletePath();
        SetProcessorCountOverride(0);
        SetAnalyserSyncWaitChecks(0);
        SetAnalyserMapFailure(-1);
        SetAnalyserTrackFailure(-1);
        TessaryTest::TearDown();
    }

    void DeletePath() {
        if (gmp_) {
            EXPECT_EQ(QuillaneDeleteGmp(gmp_), QUILLANE_S_OK);
        }
        gmp_ = nullptr;
    }

    // Scans the images as frames 0, 1, ... (the indices in order, when given) and
    // synchronises; answers every scan's result.
    std::vector<int32_t> Analyse(const std::vector<cv::Mat>& images, int32_t field, uint32_t flags,
                                 const T_SettingsB& settings, float aspect = 1.0f,
                                 const std::vector<int32_t>& indices = {}) {
        DeletePath();
        EXPECT_EQ(QuillaneCreateGmp(&gmp_, static_cast<int64_t>(images.size()), flags), QUILLANE_S_OK);
        std::vector<int32_t> results;
        for (size_t f = 0; f < images.size(); ++f) {
            const int32_t frame = indices.empty() ? static_cast<int32_t>(f) : indices[f];
            if (frame < 0) continue;
            const T_ScanImageParam p = GreyParam(images[f], field, settings, aspect);
            results.push_back(QuillaneGmpScanImage(gmp_, frame, &p));
        }
        SyncGmpAnalyser(gmp_, kSyncFull);
        return results;
    }

    const T_FrameMotion& Record(int32_t k) const { return gmp_->AnalysedMotion->Records[k]; }
    int32_t RecordCount() const { return gmp_->AnalysedMotion->Count; }
    std::vector<T_FrameMotion> Records() const {
        return {gmp_->AnalysedMotion->Records, gmp_->AnalysedMotion->Records + RecordCount()};
    }

    // Records 1 .. N-1 against the truth of each step (translation already in map units and
    // aspect-scaled x), record 0 untouched; the last frame is fitted like the others.
    void ExpectMatchesTruth(const std::function<CameraStep(int32_t)>& truth, int32_t mapHeight) {
        const int32_t n = RecordCount();
        EXPECT_EQ(Record(0).Measured, 0);
        EXPECT_EQ(Record(0).PointCount, 0);
        for (int32_t k = 1; k <= n - 1; ++k) {
            const T_FrameMotion& r = Record(k);
            const CameraStep s = truth(k);
            SCOPED_TRACE("record " + std::to_string(k));
            EXPECT_EQ(r.Measured, 1);
            EXPECT_GE(r.PointCount, 25);
            EXPECT_NEAR(r.X, s.Dx, kTranslationTolerance);
            EXPECT_NEAR(r.Y, s.Dy, kTranslationTolerance);
            EXPECT_NEAR(std::atan2(r.SinZ, r.CosZ), s.Roll, kRollTolerance);
            EXPECT_NEAR(r.Zoom, mapHeight * (s.Zoom - 1.0) * 0.9, kZoomTolerance);
            EXPECT_NEAR(r.ShutterX, 0.0, 0.2);
            EXPECT_NEAR(r.ShutterY, 0.0, 0.2);
            EXPECT_EQ(r.Matrix[0], 1.0f);
            EXPECT_EQ(r.Matrix[15], 1.0f);
        }
        EXPECT_EQ(gmp_->LastAnalysedFrame, n - 1);
    }

    void ExpectPadding(int32_t k) {
        const T_FrameMotion& last = Record(k);
        EXPECT_EQ(last.PointCount, 1);
        EXPECT_EQ(last.Measured, 0);
        EXPECT_EQ(last.X, 0.0f);
        EXPECT_EQ(last.Y, 0.0f);
        EXPECT_EQ(last.CosZ, 1.0f);
        EXPECT_EQ(last.CosX, 1.0f);
        EXPECT_EQ(last.CosY, 1.0f);
        EXPECT_EQ(last.Zoom, 0.0f);
    }

    T_GlobalMotionPath* gmp_ = nullptr;
};

// Each motion with the own detector (preset 45); the mixed motion also with the library's
// corner finder (37) and both two-pass filters: alternate mode (38) and least median of
// squares (40).
TEST_F(MotionAnalyserTest, ProgressiveClipsMatchTheirCameraMotion) {
    const struct {
        const char* name;
        CameraStep (*motion)(int32_t);
        std::vector<int32_t> presets;
    } motions[] = {{"translation", Translation, {45}},
                   {"roll", Roll, {45}},
                   {"zoom", Zoom, {45}},
                   {"mixed", Mixed, {45, 37, 38, 40}}};
    for (const auto& m : motions) {
        const ShakyClip clip(cv::Size(320, 240), 20, m.motion);
        for (int32_t preset : m.presets) {
            SCOPED_TRACE(std::string(m.name) + " preset " + std::to_string(preset));
            for (int32_t r : Analyse(Frames(clip), 0, 0, Preset(preset))) EXPECT_EQ(r, QUILLANE_S_OK);
            ExpectMatchesTruth([&](int32_t k) { return clip.Step(k); }, 240);
            EXPECT_EQ(gmp_->MapWidth, 320);
            EXPECT_EQ(gmp_->MapHeight, 240);
        }
    }
}

// Frames of 700 x 450 and more are analysed at half resolution: translations halve.
TEST_F(MotionAnalyserTest, LargeFramesAreAnalysedAtHalfResolution) {
    const ShakyClip clip(cv::Size(720, 480), 8, Translation);
    std::vector<cv::Mat> frames;
    for (int32_t j = 0; j < clip.Times(); ++j) frames.push_back(clip.FrameBgra(j));
    for (int32_t r : Analyse(frames, 0, 0, Preset(45))) EXPECT_EQ(r, QUILLANE_S_OK);
    EXPECT_EQ(gmp_->MapWidth, 360);
    EXPECT_EQ(gmp_->MapHeight, 240);
    ExpectMatchesTruth(
        [&](int32_t k) {
            CameraStep s = clip.Step(k);
            s.Dx /= 2.0;
            s.Dy /= 2.0;
            return s;
        },
        240);
}

// The end of the clip is flushed on the workers too: a clip shorter than the scoring windows
// is scored there entirely, a longer one (past both windows' look-ahead) partly during the scan.
TEST_F(MotionAnalyserTest, ResultsDoNotDependOnTheThreadCount) {
    for (int32_t times : {20, 48}) {
        const ShakyClip clip(cv::Size(320, 240), times, Mixed);
        const std::vector<cv::Mat> frames = Frames(clip);
        for (int32_t preset : {45, 38}) {
            SCOPED_TRACE(std::to_string(times) + " frames, preset " + std::to_string(preset));
            SetProcessorCountOverride(1);
            Analyse(frames, 0, 0, Preset(preset));
            const std::vector<T_FrameMotion> single = Records();
            const int32_t singleLast = gmp_->LastAnalysedFrame;
            SetProcessorCountOverride(8);
            Analyse(frames, 0, 0, Preset(preset));
            const std::vector<T_FrameMotion> pooled = Records();
            ASSERT_EQ(single.size(), pooled.size());
            EXPECT_EQ(std::memcmp(single.data(), pooled.data(), sizeof(T_FrameMotion) * single.size()), 0);
            EXPECT_EQ(singleLast, gmp_->LastAnalysedFrame);
        }
    }
}

// A field-mode path scans each woven frame as its two fields (indices 2f and 2f+1), each a
// map of half width and half height; the half-row offset between the fields is taken out.
TEST_F(MotionAnalyserTest, WovenFieldsAreAnalysedAsFieldPairs) {
    const ShakyClip clip(cv::Size(640, 480), 16, Translation);
    for (int32_t first : {1, 2}) {
        std::vector<cv::Mat> frames;
        for (int32_t f = 0; f < clip.Times() / 2; ++f) frames.push_back(clip.WovenFrame(f, first - 1));
        for (int32_t r : Analyse(frames, FLD_Weaved | first, QUILLANE_GMP_FIELDS, Preset(45))) {
            EXPECT_EQ(r, QUILLANE_S_OK);
        }
        ASSERT_EQ(RecordCount(), 16);
        EXPECT_EQ(gmp_->MapWidth, 320);
        EXPECT_EQ(gmp_->MapHeight, 240);
        ExpectMatchesTruth(
            [&](int32_t k) {
                CameraStep s = clip.Step(k);
                s.Dx /= 2.0;
                s.Dy /= 2.0;
                return s;
            },
            240);
    }
}

// Single fields of alternating parity (the first field named by Field) have twice the pixel
// aspect: the fit scales x by 2, so a translation of d frame pixels reads d in X and d/2
// rows in Y. Residuals measured in the same scaled coordinates accept these fits.
TEST_F(MotionAnalyserTest, SingleFieldTranslationIsFittedAndAccepted) {
    const auto motion = [](int32_t j) {
        CameraStep s;
        s.Dx = j % 2 ? 14.0 : -10.0;
        s.Dy = j % 2 ? -3.0 : 4.0;
        return s;
    };
    const ShakyClip clip(cv::Size(640, 480), 16, motion);
    std::vector<cv::Mat> images;
    for (int32_t j = 0; j < clip.Times(); ++j) images.push_back(clip.FieldImage(j, j % 2));
    for (int32_t r : Analyse(images, 1, 0, Preset(45))) EXPECT_EQ(r, QUILLANE_S_OK);
    EXPECT_EQ(gmp_->MapWidth, 320);
    EXPECT_EQ(gmp_->MapHeight, 240);
    EXPECT_EQ(gmp_->Media.Height, 480);
    EXPECT_EQ(gmp_->Media.PixelAspect, 2.0f);
    ExpectMatchesTruth(
        [&](int32_t k) {
            CameraStep s = clip.Step(k);
            s.Dy /= 2.0;
            return s;
        },
        240);
}

TEST_F(MotionAnalyserTest, ShortClipsArePadded) {
    const ShakyClip clip(cv::Size(320, 240), 2, Translation);
    // One frame on a path of three: no fit, record 1 padded, the analysed-frame value stays 0.
    Analyse({clip.Frame(0), cv::Mat(), cv::Mat()}, 0, 0, Preset(45), 1.0f, {0, -1, -1});
    EXPECT_EQ(Record(0).Measured, 0);
    ExpectPadding(1);
    EXPECT_EQ(Record(2).PointCount, 0);
    EXPECT_EQ(gmp_->LastAnalysedFrame, 0);
    // Two frames: the pair is fitted; nothing follows it.
    Analyse(Frames(clip), 0, 0, Preset(45));
    EXPECT_EQ(Record(0).Measured, 0);
    EXPECT_EQ(Record(1).Measured, 1);
    EXPECT_NEAR(Record(1).X, clip.Step(1).Dx, kTranslationTolerance);
    EXPECT_NEAR(Record(1).Y, clip.Step(1).Dy, kTranslationTolerance);
    EXPECT_EQ(gmp_->LastAnalysedFrame, 1);
}

// The last frame of a clip keeps a motion: fitted from its pair, or, when it has no usable
// pair (its map or its tracking failed), carried over from the frame before it, so the path
// does not stop dead at its end.
TEST_F(MotionAnalyserTest, TheLastFrameKeepsAMotion) {
    constexpr int32_t n = 12;
    const ShakyClip clip(cv::Size(320, 240), n, Translation);
    const std::vector<cv::Mat> frames = Frames(clip);
    const struct {
        const char* name;
        void (*fail)(int32_t);
        bool carried;
    } cases[] = {{"fitted", nullptr, false},
                 {"no map", SetAnalyserMapFailure, true},
                 {"no tracks", SetAnalyserTrackFailure, true}};
    for (int32_t threads : {1, 8}) {
        SetProcessorCountOverride(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            if (c.fail) c.fail(n - 1);
            StartCapture();
            Analyse(frames, 0, 0, Preset(45));
            StopCapture();
            if (c.fail) c.fail(-1);
            EXPECT_EQ(gmp_->LastAnalysedFrame, n - 1);
            const T_FrameMotion& last = Record(n - 1);
            EXPECT_GE(last.PointCount, 1);
            EXPECT_EQ(last.Measured, c.carried ? 0 : 1);
            const CameraStep truth = clip.Step(c.carried ? n - 2 : n - 1);
            EXPECT_NEAR(last.X, truth.Dx, kTranslationTolerance);
            EXPECT_NEAR(last.Y, truth.Dy, kTranslationTolerance);
            if (c.carried) {
                EXPECT_EQ(last.X, Record(n - 2).X);
            }
        }
    }
}

// Soft, low-contrast footage (the texture blurred, at 45 % of its contrast) still has texture
// to track: every frame yields more than 100 corners with either corner finder the presets
// choose (the own detector: 45; the library's: 37, and 38 in its alternate mode), and the
// analysis fits every frame to within a tenth of a map pixel.
TEST_F(MotionAnalyserTest, SoftLowContrastFootageIsTrackedThroughout) {
    constexpr int32_t n = 24;
    const QuillaneKit::TextureLook soft{2.0, 0.45};
    const ShakyClip clip(cv::Size(854, 480), n, Translation, 7, QuillaneKit::ClipTexture::GreyShapes, soft);
    std::vector<cv::Mat> frames = Frames(clip);
    for (int32_t preset : {45, 37, 38}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        const T_SettingsB settings = Preset(preset);
        MScanConf scan{};
        MPathConf path{};
        SetConf(&settings, &scan, &path);
        ASSERT_EQ(scan.UseOpenCvCorners != 0, preset != 45);

        // The corners the Select stage finds in each frame's analysis map.
        for (int32_t j = 0; j < n; ++j) {
            const cv::Mat& f = frames[static_cast<size_t>(j)];
            T_ScanFrame frame{};
            frame.Format = QuillaneFormat_Gray_8;
            frame.SourceWidth = f.cols;
            frame.SourceHeight = f.rows;
            frame.SourcePitch = static_cast<int32_t>(f.step[0]);
            frame.SourceData = f.data;
            frame.PixelAspect = 1.0f;
            SelectMapReader(nullptr, &frame, true);
            cv::Mat map(frame.Height, frame.Width, CV_8UC1);
            const MapDescription d{map.cols, map.rows, static_cast<int32_t>(map.step[0]), 0, 1, map.data};
            frame.Reader(&frame, &d);
            SelectParams params;
            params.StretchLuma = scan.StretchLuma != 0;
            params.UseOpenCvCorners = scan.UseOpenCvCorners != 0;
            params.AlternateMode = path.TwoPassFilter && !scan.DefaultMode;
            std::vector<cv::Point2f> corners;
            SelectFeatures(map, params, corners);
            EXPECT_GT(corners.size(), 100u) << "frame " << j;
        }

        // The analysis: no frame rejected, every translation within a tenth of a map pixel.
        for (int32_t r : Analyse(frames, 0, 0, settings)) EXPECT_EQ(r, QUILLANE_S_OK);
        ASSERT_EQ(gmp_->MapWidth, 427);
        int32_t rejected = 0;
        for (int32_t k = 1; k < n; ++k) {
            const T_FrameMotion& r = Record(k);
            if (r.PointCount == 0) {
                ++rejected;
                continue;
            }
            EXPECT_NEAR(r.X, clip.Step(k).Dx / 2.0, kTranslationTolerance) << k;
            EXPECT_NEAR(r.Y, clip.Step(k).Dy / 2.0, kTranslationTolerance) << k;
        }
        EXPECT_EQ(rejected, 0);
    }
}

// A frame whose map cannot be allocated answers out of memory, and the frame after it has no
// previous map to track from; both keep records without data while every later frame is
// analysed. A failed track job leaves only its own frame without data.
TEST_F(MotionAnalyserTest, FramesLostToAllocationFailuresDoNotStopTheAnalysis) {
    const ShakyClip clip(cv::Size(320, 240), 14, Translation);
    const std::vector<cv::Mat> frames = Frames(clip);
    for (int32_t threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        SetProcessorCountOverride(threads);
        SetAnalyserMapFailure(5);
        StartCapture();
        const std::vector<int32_t> results = Analyse(frames, 0, 0, Preset(45));
        const std::string err = StopCapture();
        SetAnalyserMapFailure(-1);
        for (int32_t f = 0; f < static_cast<int32_t>(results.size()); ++f) {
            EXPECT_EQ(results[f], f == 5 ? QUILLANE_E_OUTOFMEMORY : QUILLANE_S_OK) << f;
        }
        EXPECT_NE(err.find("frame 5 dropped"), std::string::npos) << err;
        for (int32_t k : {5, 6}) EXPECT_EQ(Record(k).PointCount, 0) << k;
        for (int32_t k : {1, 4, 7, 12, 13}) {
            EXPECT_EQ(Record(k).Measured, 1) << k;
            EXPECT_NEAR(Record(k).X, clip.Step(k).Dx, kTranslationTolerance) << k;
        }

        SetAnalyserTrackFailure(8);
        StartCapture();
        for (int32_t r : Analyse(frames, 0, 0, Preset(45))) EXPECT_EQ(r, QUILLANE_S_OK);
        const std::string trackErr = StopCapture();
        SetAnalyserTrackFailure(-1);
        EXPECT_NE(trackErr.find("frame 8: tracking failed"), std::string::npos) << trackErr;
        EXPECT_EQ(Record(8).PointCount, 0);
        ASSERT_NE(GetTrackList(gmp_->AttachmentList, 8), nullptr);
        EXPECT_EQ(GetTrackList(gmp_->AttachmentList, 8)->Count, 0);
        for (int32_t k : {7, 9, 12, 13}) {
            EXPECT_EQ(Record(k).Measured, 1) << k;
            EXPECT_NEAR(Record(k).X, clip.Step(k).Dx, kTranslationTolerance) << k;
        }
    }
}

// A frame the caller never scans stops the ordered stages at it: what precedes it is
// analysed, the gap is reported, and the later frames wait (they go on if the missing frame
// is scanned after all).
TEST_F(MotionAnalyserTest, ACallerGapIsReported) {
    const ShakyClip clip(cv::Size(320, 240), 12, Translation);
    SetAnalyserSyncWaitChecks(3);
    for (int32_t threads : {1, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        SetProcessorCountOverride(threads);
        std::vector<int32_t> indices;
        for (int32_t f = 0; f < 12; ++f) indices.push_back(f == 6 ? -1 : f);
        StartCapture();
        Analyse(Frames(clip), 0, 0, Preset(45), 1.0f, indices);
        const std::string err = StopCapture();
        EXPECT_NE(err.find("frame 6 missing, 5 later frames wait for it"), std::string::npos) << err;
        for (int32_t k = 1; k <= 4; ++k) EXPECT_EQ(Record(k).Measured, 1) << k;
        for (int32_t k = 7; k < 11; ++k) EXPECT_EQ(Record(k).Measured, 0) << k;

        const cv::Mat missing = clip.Frame(6);
        const T_ScanImageParam late = GreyParam(missing, 0, Preset(45), 1.0f);
        EXPECT_EQ(QuillaneGmpScanImage(gmp_, 6, &late), QUILLANE_S_OK);
        SyncGmpAnalyser(gmp_, kSyncFull);
        for (int32_t k = 5; k <= 10; ++k) {
            EXPECT_EQ(Record(k).Measured, 1) << k;
            EXPECT_NEAR(Record(k).X, clip.Step(k).Dx, kTranslationTolerance) << k;
        }
    }
}

// The second create flag keeps every fitted frame's point list (as handed to the fit), and
// the path's current point list is that of the last stored frame.
TEST_F(MotionAnalyserTest, PointListsAreKeptOnRequest) {
    const ShakyClip clip(cv::Size(320, 240), 8, Translation);
    Analyse(Frames(clip), 0, QUILLANE_GMP_SECOND_MODE, Preset(45));
    for (int32_t k = 1; k <= 7; ++k) {
        const auto* kept = static_cast<const PointList*>(gmp_->AnalysedMotion->Attachments[k]);
        ASSERT_NE(kept, nullptr) << k;
        EXPECT_EQ(static_cast<int32_t>(kept->Count), Record(k).PointCount);
        EXPECT_NEAR(kept->Points[0].DX, clip.Step(k).Dx, 0.5) << k;
    }
    const auto* current = static_cast<const PointList*>(gmp_->CurrentAttachment);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(static_cast<int32_t>(current->Count), Record(7).PointCount);

    Analyse(Frames(clip), 0, 0, Preset(45));
    EXPECT_EQ(gmp_->AnalysedMotion->Attachments[3], nullptr);
}

// After a synchronisation that keeps the analyser (or after its workers were stopped),
// further frames continue the clip: the frames scored with a short look-ahead are scored
// again. With one consistency pass the
// records come out as for an uninterrupted scan; with two, a frame scored in the second pass
// before the interruption keeps a score built on the first pass's shorter look-ahead, so
// only the motion is compared.
TEST_F(MotionAnalyserTest, ScanningGoesOnAfterAKeptSynchronisation) {
    const ShakyClip clip(cv::Size(320, 240), 30, Mixed);
    const std::vector<cv::Mat> frames = Frames(clip);
    for (int32_t preset : {45, 38}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        Analyse(frames, 0, 0, Preset(preset));
        const std::vector<T_FrameMotion> whole = Records();

        DeletePath();
        ASSERT_EQ(QuillaneCreateGmp(&gmp_, 30, 0), QUILLANE_S_OK);
        for (int32_t f = 0; f < 30; ++f) {
            const T_ScanImageParam p = GreyParam(frames[f], 0, Preset(preset), 1.0f);
            ASSERT_EQ(QuillaneGmpScanImage(gmp_, f, &p), QUILLANE_S_OK);
            if (f == 9 || f == 24) SyncGmpAnalyser(gmp_, kSyncFull);
            if (f == 15) SyncGmpAnalyser(gmp_, kSyncStopWorkers);  // the next scan starts them again
        }
        SyncGmpAnalyser(gmp_, kSyncFull);
        if (preset == 45) {
            for (int32_t k = 1; k <= 28; ++k) {
                EXPECT_EQ(std::memcmp(&whole[k], &Record(k), sizeof(T_FrameMotion)), 0) << k;
            }
        }
        ExpectMatchesTruth([&](int32_t k) { return clip.Step(k); }, 240);
    }
}

}  // namespace
