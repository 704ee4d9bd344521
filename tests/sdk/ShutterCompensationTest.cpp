// The path's rolling-shutter compensation through the exports, as the application's default
// analysis asks for it, on a hand-held camera clip whose rows are read one after the other and
// whose camera jerks now and then: the compensation may shear a frame back by its own row skew,
// never by more.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "Quillane.h"
#include "TessaryTest.h"
#include "kit/Bitmaps.h"
#include "kit/CameraClip.h"
#include "kit/StreamView.h"
#include "media/ThreadPoolBoxes.h"

using QuillaneKit::CameraClip;
using QuillaneKit::CameraClipParams;
using QuillaneKit::CameraJerk;
using TessaryTesting::TessaryTest;

namespace {

// The smaller singular value of a 2x2 map over the larger: 1 for a rotation and a uniform
// scale, less the more the map shears or stretches.
double SingularRatio(double a, double b, double c, double d) {
    const cv::Matx22d m(a, b, c, d);
    cv::Vec2d w;
    cv::SVD::compute(m, w, cv::SVD::NO_UV);
    return w[0] > 0.0 ? w[1] / w[0] : 0.0;
}

class ShutterCompensationTest : public TessaryTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        TessaryTest::SetUp();
    }

    // The singular ratio of every frame's map on the smoothed path: the clip scanned and
    // finished under the settings as the application's analysis does it.
    static void MapRatios(const std::vector<cv::Mat>& frames, const T_SettingsB& settings,
                          std::vector<double>* ratios) {
        const int32_t count = static_cast<int32_t>(frames.size());
        T_GlobalMotionPath* gmp = nullptr;
        ASSERT_EQ(QuillaneCreateGmp(&gmp, count, 0), QUILLANE_S_OK);
        for (int32_t i = 0; i < count; ++i) {
            cv::Mat frame = frames[static_cast<size_t>(i)];
            T_ScanImageParam scan{};
            scan.Image = QuillaneKit::BitmapOf(frame);
            scan.FrameRate = 30.0f;
            scan.Settings = settings;
            ASSERT_EQ(QuillaneGmpScanImage(gmp, i, &scan), QUILLANE_S_OK) << i;
        }
        const int32_t flags = (settings.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE) ? 0x10 : 0;
        T_SettingsB applied{};
        ASSERT_EQ(QuillaneGmpApplySettings(gmp, flags, &settings, &applied), QUILLANE_S_OK);
        T_QuillaneStreamTag tags[1] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr}};
        ASSERT_EQ(QuillaneGetDataStreamTag(gmp, tags, tags, 1), QUILLANE_S_OK);
        uint64_t size = 0;
        ASSERT_EQ(QuillaneCalcDataStreamSize(&size, tags, 1), QUILLANE_S_OK);
        std::vector<uint8_t> stream(size);
        ASSERT_EQ(QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 1),
                  QUILLANE_S_OK);
        ASSERT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
        QuillaneKit::StreamView view;
        ASSERT_TRUE(view.Attach(stream.data(), size)) << view.Error();
        std::vector<T_QuillaneStreamFrameMatrix> records;
        ASSERT_TRUE(view.ReadSmoothFrames(&records));
        ASSERT_EQ(records.size(), frames.size());
        ratios->clear();
        for (const T_QuillaneStreamFrameMatrix& r : records)
            ratios->push_back(SingularRatio(r.M[0], r.M[1], r.M[3], r.M[4]));
    }
};

}  // namespace

TEST_F(ShutterCompensationTest, NoFrameIsShearedMoreThanItsOwnRowSkew) {
    CameraClipParams p;
    ASSERT_TRUE(QuillaneKit::CameraClipPreset("strong", &p));
    p.Frames = 90;
    p.ShakeScale = 0.5;
    p.BlurSamples = 4;
    p.Exposure = 0.3;
    p.Readout = 0.9;
    // Jerks of a camera held in a moving car, each within about a frame and a half.
    p.Jerks = {CameraJerk{0.7, 18.0, 6.0, 0.05}, CameraJerk{1.6, -14.0, 10.0, 0.05}, CameraJerk{2.4, 20.0, -8.0, 0.05}};
    const CameraClip clip(p);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < p.Frames; ++i) frames.push_back(clip.FrameBgra(i));

    // The application's default analysis: the first built-in preset with the compensation.
    T_SettingsB settings{};
    ASSERT_TRUE(QuillaneApplyProfile(42, &settings));
    std::vector<double> plain, compensated;
    settings.ScanFlags &= ~QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
    ASSERT_NO_FATAL_FAILURE(MapRatios(frames, settings, &plain));
    settings.ScanFlags |= QUILLANE_SCANFLAG_SHUTTER_COMPENSATION;
    ASSERT_NO_FATAL_FAILURE(MapRatios(frames, settings, &compensated));

    // The input's own skew of a frame: its rows moved by the camera's motion during the readout.
    const double H = p.Height;
    double minPlain = 1.0, minCompensated = 1.0, minInput = 1.0, worstExcess = -1.0;
    int worst = -1;
    for (int i = 0; i < p.Frames; ++i) {
        const QuillaneKit::CameraPose span = clip.ReadoutSpan(i);
        const double input = SingularRatio(1.0, span.X / H, 0.0, 1.0 + span.Y / H);
        const double c = compensated[static_cast<size_t>(i)];
        minPlain = std::min(minPlain, plain[static_cast<size_t>(i)]);
        minCompensated = std::min(minCompensated, c);
        minInput = std::min(minInput, input);
        if ((1.0 - c) - (1.0 - input) > worstExcess) {
            worstExcess = (1.0 - c) - (1.0 - input);
            worst = i;
        }
    }
    std::printf(
        "[ figures ] min singular ratio of the maps: without the compensation %.4f, with it %.4f; of the "
        "input's own skew %.4f; most shear beyond a frame's own skew %.4f (frame %d)\n",
        minPlain, minCompensated, minInput, worstExcess, worst);
    EXPECT_LT(minInput, 0.98) << "the jerks skew their frames";
    EXPECT_LE(worstExcess, 0.002) << "frame " << worst;
}
