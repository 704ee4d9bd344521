// The engine end to end through its exports only, as the application drives it: start the
// library, analyse a shaky clip frame by frame, finish the path under a preset, build the data
// stream, fill its settings area, render every frame, and measure the result.
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "kit/Bitmaps.h"
#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "Quillane.h"

using TessaryTesting::TessaryTest;

using QuillaneKit::BitmapOf;

namespace {

// A repeatable position jitter in -amplitude .. amplitude.
double Jitter(int32_t i, double amplitude, uint32_t seed) {
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u ^ (seed * 40503u);
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return amplitude * (static_cast<double>(h & 0xFFFF) / 32767.5 - 1.0);
}


uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// The payload of a key in a built stream, found through the item table as the application does.
uint8_t* FindPayload(std::vector<uint8_t>& stream, const T_QuillaneGuid& key) {
    T_QuillaneDataStream header;
    std::memcpy(&header, stream.data(), sizeof header);
    for (uint32_t k = 0; k < header.ItemCount; ++k) {
        Item_Type item;
        std::memcpy(&item, stream.data() + sizeof header + sizeof item * k, sizeof item);
        if (std::memcmp(&item.Key, &key, sizeof key) == 0) return stream.data() + item.Offset;
    }
    return nullptr;
}

// Inter-frame motion of a sequence: the shift between consecutive frames, measured by phase
// correlation on the central part (away from any border the render uncovers).
std::vector<cv::Point2d> InterFrameShifts(const std::vector<cv::Mat>& frames) {
    const cv::Size size = frames[0].size();
    const cv::Rect centre(size.width / 5, size.height / 5, size.width * 3 / 5, size.height * 3 / 5);
    cv::Mat window;
    cv::createHanningWindow(window, centre.size(), CV_32F);
    std::vector<cv::Mat> grey;
    for (const cv::Mat& f : frames) {
        cv::Mat g;
        cv::cvtColor(f(centre), g, cv::COLOR_BGRA2GRAY);
        g.convertTo(g, CV_32F);
        grey.push_back(g);
    }
    std::vector<cv::Point2d> shifts;
    for (size_t i = 1; i < grey.size(); ++i) shifts.push_back(cv::phaseCorrelate(grey[i - 1], grey[i], window));
    return shifts;
}

// Jitter: the RMS change of the inter-frame motion from one frame pair to the next (a steady
// pan scores 0).
double Jitter(const std::vector<cv::Point2d>& shifts) {
    double sum = 0.0;
    for (size_t i = 1; i < shifts.size(); ++i) {
        const cv::Point2d d = shifts[i] - shifts[i - 1];
        sum += d.dot(d);
    }
    return std::sqrt(sum / static_cast<double>(shifts.size() - 1));
}

// ITF: the mean PSNR between consecutive frames (grey).
double Itf(const std::vector<cv::Mat>& frames) {
    double sum = 0.0;
    for (size_t i = 1; i < frames.size(); ++i) sum += cv::PSNR(frames[i - 1], frames[i]);
    return sum / static_cast<double>(frames.size() - 1);
}

class EndToEndTest : public TessaryTest {
protected:
    void SetUp() override {
        // The library and the shared pools it makes on first use exist before the live-object
        // baseline is taken.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        TessaryTest::SetUp();
    }

    // The application's road through the exports: scan every frame, finish the path under
    // the requested settings, build the data stream (its fingerprint into streamFnv1a),
    // write the requested and applied settings into it, and render every frame.
    void Stabilise(const std::vector<cv::Mat>& input, const T_SettingsB& requested, int32_t finishFlags,
                   std::vector<cv::Mat>* output, uint64_t* streamFnv1a = nullptr) {
        const int32_t frameCount = static_cast<int32_t>(input.size());
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        T_GlobalMotionPath* gmp = nullptr;
        ASSERT_EQ(QuillaneCreateGmp(&gmp, frameCount, 0), QUILLANE_S_OK);
        for (int32_t i = 0; i < frameCount; ++i) {
            cv::Mat frame = input[static_cast<size_t>(i)];
            T_ScanImageParam scan{};
            scan.Field = 0;
            scan.Image = BitmapOf(frame);
            scan.FrameRate = 30.0f;
            scan.Settings = requested;
            ASSERT_EQ(QuillaneGmpScanImage(gmp, i, &scan), QUILLANE_S_OK) << i;
        }
        T_SettingsB applied{};
        ASSERT_EQ(QuillaneGmpApplySettings(gmp, finishFlags, &requested, &applied), QUILLANE_S_OK);

        T_QuillaneStreamTag tags[5] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                       {QuillaneStreamKey_RealFrameMatrix, 0, nullptr},
                                       {QuillaneStreamKey_MediaInfo, 0, nullptr},
                                       {QuillaneStreamKey_SettingsB, 0, nullptr},
                                       {QuillaneStreamKey_CameraIntrinsic, 0, nullptr}};
        ASSERT_EQ(QuillaneGetDataStreamTag(gmp, tags, tags, 5), QUILLANE_S_OK);
        uint64_t streamSize = 0;
        ASSERT_EQ(QuillaneCalcDataStreamSize(&streamSize, tags, 5), QUILLANE_S_OK);
        EXPECT_EQ(streamSize, 32u + 5 * 32 + 2 * (8 + 48 * uint64_t(frameCount)) + 36 + 104 + 160);
        std::vector<uint8_t> stream(streamSize);
        ASSERT_EQ(
            QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), streamSize, tags, 5),
            QUILLANE_S_OK);
        ASSERT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
        if (streamFnv1a) *streamFnv1a = Fnv1a(stream.data(), stream.size());

        // The caller's part: the settings it asked for at offset 0, the applied ones at offset 52.
        uint8_t* settings = FindPayload(stream, QuillaneStreamKey_SettingsB);
        ASSERT_NE(settings, nullptr);
        std::memcpy(settings, &requested, sizeof requested);
        std::memcpy(settings + 52, &applied, sizeof applied);

        output->clear();
        for (int32_t i = 0; i < frameCount; ++i) {
            cv::Mat src = input[static_cast<size_t>(i)];
            cv::Mat out(src.size(), CV_8UC4, cv::Scalar::all(0));
            T_StreamRenderParam param{};
            param.Field = 0;
            param.Src = BitmapOf(src);
            param.Tar = BitmapOf(out);
            ASSERT_EQ(
                QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream.data()), i, &param),
                QUILLANE_S_OK)
                << i;
            output->push_back(out);
        }
    }
};

TEST_F(EndToEndTest, AShakyClipComesOutSteady) {
    constexpr int32_t kFrames = 60;
    const cv::Size size(640, 360);
    // A steady pan of (1, 0.3) pixels a frame with a position jitter of up to 4 pixels.
    const auto position = [](int32_t i) {
        return cv::Point2d(1.0 * i + Jitter(i, 4.0, 1), 0.3 * i + Jitter(i, 4.0, 2));
    };
    const QuillaneKit::ShakyClip clip(size, kFrames, [&](int32_t j) {
        const cv::Point2d d = position(j) - position(j - 1);
        QuillaneKit::CameraStep step;
        step.Dx = d.x;
        step.Dy = d.y;
        return step;
    });
    std::vector<cv::Mat> input;
    for (int32_t i = 0; i < kFrames; ++i) input.push_back(clip.FrameBgra(i));

    T_SettingsB requested{};
    ASSERT_TRUE(QuillaneApplyProfile(45, &requested));
    std::vector<cv::Mat> output;
    uint64_t stream = 0;
    ASSERT_NO_FATAL_FAILURE(Stabilise(input, requested, 0, &output, &stream));
    // A fingerprint of the built stream, so a refactoring can be checked for identical output.
    RecordProperty("StreamFnv1a", std::to_string(stream));

    uint64_t frames = 0;
    for (const cv::Mat& m : output) frames = frames * 31 + Fnv1a(m.data, m.total() * m.elemSize());
    RecordProperty("FramesFnv1a", std::to_string(frames));
    const double jitterIn = Jitter(InterFrameShifts(input));
    const double jitterOut = Jitter(InterFrameShifts(output));
    std::vector<cv::Mat> greyIn, greyOut;
    for (size_t i = 0; i < input.size(); ++i) {
        cv::Mat a, b;
        cv::cvtColor(input[i], a, cv::COLOR_BGRA2GRAY);
        cv::cvtColor(output[i], b, cv::COLOR_BGRA2GRAY);
        greyIn.push_back(a);
        greyOut.push_back(b);
    }
    const double itfIn = Itf(greyIn);
    const double itfOut = Itf(greyOut);
    RecordProperty("JitterIn", std::to_string(jitterIn));
    RecordProperty("JitterOut", std::to_string(jitterOut));
    RecordProperty("ItfIn", std::to_string(itfIn));
    RecordProperty("ItfOut", std::to_string(itfOut));
    EXPECT_GT(jitterIn, 3.0);  // the clip is shaky
    EXPECT_LE(jitterOut * 5.0, jitterIn) << "jitter in " << jitterIn << ", out " << jitterOut;
    EXPECT_GT(itfOut, itfIn) << "ITF in " << itfIn << " dB, out " << itfOut << " dB";
}

// A constant pan comes out as a constant pan up to its last frame: the last frame's motion
// is analysed like any other, so the camera path does not stop (and the output jump) there.
TEST_F(EndToEndTest, AConstantPanEndsSmoothly) {
    constexpr int32_t kFrames = 40;
    const QuillaneKit::ShakyClip clip(cv::Size(640, 360), kFrames, [](int32_t) {
        QuillaneKit::CameraStep step;
        step.Dx = 1.5;
        step.Dy = 0.5;
        return step;
    });
    std::vector<cv::Mat> input;
    for (int32_t i = 0; i < kFrames; ++i) input.push_back(clip.FrameBgra(i));
    for (int32_t preset : {45, 42}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        T_SettingsB requested{};
        ASSERT_TRUE(QuillaneApplyProfile(preset, &requested));
        const int32_t flags = (requested.ScanFlags & QUILLANE_SCANFLAG_ADAPTIVE) ? 0x10 : 0;
        std::vector<cv::Mat> output;
        ASSERT_NO_FATAL_FAILURE(Stabilise(input, requested, flags, &output));
        const std::vector<cv::Point2d> shifts = InterFrameShifts(output);
        const size_t last = shifts.size() - 1;
        EXPECT_LE(cv::norm(shifts[last] - shifts[last - 1]), 0.3)
            << "last " << shifts[last] << ", before " << shifts[last - 1];
    }
}

}  // namespace
