// The rolling-shutter exports end to end, GPU off: a synthetic skewed pan is written as an H.264
// movie, and the frame callback decodes it with FFmpeg's libraries, one reader per calling
// thread (pool threads call at once). Only the six exports are used.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "EnvarcRootScope.h"
#include "Quillane.h"
#include "TessaryTest.h"
#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"
#include "bench/rs/UnshearRun.h"
#include "kit/SkewedPan.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Envarc.h"
#include "values/TypedAccessors.h"

using namespace QuillaneBench;
using namespace QuillaneKit;
namespace T = Orvane::Tessary;

namespace {

// Films a synthetic pan into a temporary movie, runs estimation and rendering over it and judges
// the rendered frames. The fixture switches the GPU off, brings the process-wide state into being
// and gives the test a directory of its own. A test writes its clip with Write, reads its
// properties with Info and hands both to RunUnshear through a MovieFrameSupply; a second supply on
// the same file gives the OnFrame callback the source frames to compare with. The skewed clip must
// come out measured and straightened, the global-shutter clip unchanged.
class UnshearEndToEndTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_NE(QuillaneVersion(), 0u);
        ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, false), 0);
        QuietMovieLibraries();
        // Process-wide pools and shared instances exist before the baseline.
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel2(), 0);
        // A throwaway object is created, asked for its method and deleted, so that what the first
        // creation and the first method query set up for the process is already there when the
        // base SetUp runs at the end.
        T_Unshear* warm = nullptr;
        ASSERT_EQ(QuillaneCreateUnshear(&warm, 64, 64, 0, 1.0f, 30.0f), 0);
        int32_t method = 0;
        QuillaneGetUnshearValue(warm, UJVTyp_Method, nullptr, 0, &method, 4);
        QuillaneDeleteUnshear(warm);
        std::string pattern = (std::filesystem::temp_directory_path() / "unshear_e2e.XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the buffer it is given, so dir_ can take the name
        // only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        TessaryTesting::TessaryTest::SetUp();
    }
    void TearDown() override {
        TessaryTesting::TessaryTest::TearDown();
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that can't be removed
        // doesn't fail the test.
        std::filesystem::remove_all(dir_, ec);
    }

    // The clip as an H.264 movie of `frames` frames at 30 frames per second.
    std::string Write(const SkewedPan& pan, int frames, const char* name) {
        const std::string path = (dir_ / name).string();
        MovieWriter writer;
        MovieWriterOptions options;
        options.Crf = 12;
        // EXPECT is used here and below because the function returns a value; an ASSERT would need
        // a void function. A failed write therefore shows up again in the test that reads the
        // movie.
        EXPECT_TRUE(writer.Open(path, pan.Options().Size.width, pan.Options().Size.height, options)) << writer.Error();
        for (int n = 0; n < frames; ++n) {
            cv::Mat bgra;
            cv::cvtColor(pan.Render(n), bgra, cv::COLOR_GRAY2BGRA);
            EXPECT_TRUE(writer.Write(bgra)) << writer.Error();
        }
        EXPECT_TRUE(writer.Close()) << writer.Error();
        return path;
    }
    static MovieInfo Info(const std::string& path) {
        MovieReader reader;
        EXPECT_TRUE(reader.Open(path, FrameFormat::BGRA)) << reader.Error();
        return reader.Info();
    }

    TessaryTesting::EnvarcRootScope envarc_;
    std::filesystem::path dir_;
};

}  // namespace

// One CTest entry per pan speed.
class UnshearEndToEndPanTest : public UnshearEndToEndTest, public testing::WithParamInterface<double> {};

TEST_P(UnshearEndToEndPanTest, ASkewedPanIsMeasuredAndStraightened) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    constexpr int kFrames = 60;
    const double v = GetParam();
    SkewedPanOptions o;
    o.Speed = v;
    o.MaxFrames = kFrames + 8;
    const SkewedPan pan(o);
    const std::string path = Write(pan, kFrames, v == 1.5 ? "pan15.mp4" : "pan20.mp4");
    // Two supplies read the same movie: one serves the run, the other the comparison in OnFrame,
    // so that neither disturbs the other's position.
    MovieFrameSupply supply(path);
    MovieFrameSupply decoded(path);
    double in = 0, out = 0;
    UnshearRunOptions options;
    options.Method = UJMthTyp_PTek_FP;
    options.BorderFill = UJBFILMD_Reflect;
    options.OnFrame = [&](int64_t n, const cv::Mat& corrected) {
        // Three frames are sampled, which is why the sums are divided by 3 further down.
        if (n != 20 && n != 27 && n != 34) return;
        const cv::Mat truth = pan.Render(static_cast<double>(n), kGlobalShutter);
        cv::Mat source;
        // An ASSERT in a lambda leaves just the lambda; the run itself goes on.
        ASSERT_TRUE(decoded.Frame(n, &source)) << decoded.Error();
        in += std::fabs(MeasureSkew(source, truth));
        out += std::fabs(MeasureSkew(corrected, truth));
    };
    const UnshearRunResult r = RunUnshear(supply, Info(path), kFrames, options);
    ASSERT_EQ(r.Status, 0) << r.Failure << " " << supply.Error();
    EXPECT_EQ(r.Method, UJMthTyp_PTek_FP);
    EXPECT_FALSE(r.NeedsEstimation);
    EXPECT_EQ(r.Rendered, kFrames);
    EXPECT_EQ(r.PassedThrough, 0);
    // Speed is the reciprocal of the readout in frame periods. For v = 1.5 the readout is 0.667
    // and the tolerance 0.133, so measured speeds from 1.25 to 1.875 pass.
    const double readout = 1.0 / r.MeanSpeed, truth = 1.0 / v;
    std::printf("[ figures ] v=%.1f measured %.3f (readout %.3f of %.3f frame periods), skew in %.2f px, out %.2f "
                "px (%.0f %%), %d readers\n",
                v, r.MeanSpeed, readout, truth, in / 3, out / 3, 100 * out / in, supply.Readers());
    EXPECT_LT(r.MeanSpeed, 8.0f) << "Cmos";
    EXPECT_LE(std::fabs(readout - truth), 0.2 * truth) << v;
    // The input must be clearly skewed, or the ratio on the next line would prove nothing.
    EXPECT_GT(in / 3, 3.0);
    EXPECT_LE(out, 0.25 * in) << v;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UnshearEndToEndPanTest, testing::Values(1.5, 2.0));

TEST_F(UnshearEndToEndTest, AGlobalShutterClipMeasuresCcdAndPassesEveryFrame) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    constexpr int kFrames = 40;
    SkewedPanOptions o;
    o.MaxFrames = kFrames + 8;
    const SkewedPan pan(o);
    const std::string path = Write(pan, kFrames, "global.mp4");
    MovieFrameSupply supply(path), decoded(path);
    int64_t compared = 0, equal = 0;
    UnshearRunOptions options;
    options.OnFrame = [&](int64_t n, const cv::Mat& rendered) {
        cv::Mat source, bgr;
        ASSERT_TRUE(decoded.Frame(n, &source)) << decoded.Error();
        cv::cvtColor(source, bgr, cv::COLOR_BGRA2BGR);
        ++compared;
        // An infinity norm of zero means that no channel of any pixel differs. Alpha was dropped
        // first, since the rendered frame has three channels.
        if (cv::norm(rendered, bgr, cv::NORM_INF) == 0.0) ++equal;
    };
    const UnshearRunResult r = RunUnshear(supply, Info(path), kFrames, options);
    ASSERT_EQ(r.Status, 0) << r.Failure << " " << supply.Error();
    std::printf("[ figures ] global shutter measured %.3f\n", r.MeanSpeed);
    EXPECT_GE(r.MeanSpeed, 8.0f) << "Ccd";
    // Counting the comparisons shows that the callback ran for each of the 40 frames and that each
    // source frame could be decoded.
    EXPECT_EQ(compared, kFrames);
    EXPECT_EQ(equal, kFrames);
}
