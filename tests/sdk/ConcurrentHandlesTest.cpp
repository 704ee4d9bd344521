// Two motion paths analysed at once on two threads, and four threads rendering from both
// streams at once, at 1280x720 (frames large enough for the half-resolution maps and the
// banded render): the streams and every rendered picture equal, byte for byte, those of a run
// on one thread. Meaningful under ThreadSanitizer.
#include <cstring>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "Quillane.h"
#include "media/ThreadPoolBoxes.h"
#include "kit/Bitmaps.h"
#include "kit/ShakyClip.h"
#include "kit/StreamView.h"

using QuillaneKit::BitmapOf;
using TessaryTesting::TessaryTest;

namespace {

constexpr int kFrames = 5;

struct Clip {
    std::vector<cv::Mat> grey;
    std::vector<cv::Mat> bgra;
};

Clip MakeClip(uint32_t seed) {
    QuillaneKit::ShakyClipParams p;
    p.Width = 1280;
    p.Height = 720;
    p.Frames = kFrames;
    p.Seed = seed;
    const QuillaneKit::ShakyClip clip(p);
    Clip c;
    for (int32_t i = 0; i < kFrames; ++i) {
        c.grey.push_back(clip.FrameGrey(i));
        c.bgra.push_back(clip.FrameBgra(i));
    }
    return c;
}

// Analyses the clip on the calling thread and builds its stream; empty on any failure.
std::vector<uint8_t> Analyse(const Clip& clip, int32_t preset) {
    T_SettingsB settings{};
    if (!QuillaneApplyProfile(preset, &settings)) return {};
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, kFrames, 0) < 0) return {};
    bool ok = true;
    for (int32_t i = 0; ok && i < kFrames; ++i) {
        cv::Mat grey = clip.grey[size_t(i)];
        T_ScanImageParam p{};
        p.Image = BitmapOf(grey, QuillaneFormat_Gray_8);
        p.FrameRate = 30.0f;
        p.Settings = settings;
        ok = QuillaneGmpScanImage(gmp, i, &p) >= 0;
    }
    T_SettingsB applied = settings;
    if (ok) ok = QuillaneGmpApplySettings(gmp, 0x10, &settings, &applied) >= 0;
    std::vector<uint8_t> stream;
    T_QuillaneStreamTag tags[4] = {{QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_CameraIntrinsic, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr}};
    uint64_t size = 0;
    if (ok) ok = QuillaneGetDataStreamTag(gmp, tags, tags, 4) >= 0 && QuillaneCalcDataStreamSize(&size, tags, 4) >= 0;
    if (ok) {
        stream.assign(size, 0);
        ok = QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 4) >= 0 &&
             QuillaneKit::WriteStreamSettings(stream.data(), size, settings, applied, preset);
    }
    QuillaneDeleteGmp(gmp);
    if (!ok) stream.clear();
    return stream;
}

// Renders frame i of the stream from the clip; empty on failure.
cv::Mat Render(const std::vector<uint8_t>& stream, const Clip& clip, int32_t i, int32_t remap) {
    cv::Mat source = clip.bgra[size_t(i)];
    cv::Mat target(source.size(), CV_8UC4, cv::Scalar::all(0));
    T_StreamRenderParam param{};
    param.Src = BitmapOf(source);
    param.Tar = BitmapOf(target);
    param.RemapMode = remap;
    if (QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream.data()), i, &param) < 0) return {};
    return target;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
    return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

class ConcurrentHandlesTest : public TessaryTest {
protected:
    void SetUp() override {
        // The library and the shared pools it makes on first use exist before the live-object
        // baseline is taken.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(Orvane::Quillane::ValidateThreadPoolBoxLevel1(), 0);
        TessaryTest::SetUp();
    }
};

TEST_F(ConcurrentHandlesTest, TwoAnalysesAndFourRenderersMatchOneThread) {
    const Clip clips[2] = {MakeClip(3), MakeClip(11)};
    const int32_t presets[2] = {42, 45};
    const int32_t remaps[2] = {QREMPMD_Cubic, QREMPMD_Linear};

    // One thread.
    std::vector<uint8_t> expectedStreams[2];
    std::vector<cv::Mat> expectedFrames[2];
    for (int c = 0; c < 2; ++c) {
        expectedStreams[c] = Analyse(clips[c], presets[c]);
        ASSERT_FALSE(expectedStreams[c].empty()) << c;
        for (int32_t i = 0; i < kFrames; ++i) {
            expectedFrames[c].push_back(Render(expectedStreams[c], clips[c], i, remaps[c]));
            ASSERT_FALSE(expectedFrames[c].back().empty()) << c << " " << i;
        }
    }

    // Two handles analysed at once.
    std::vector<uint8_t> streams[2];
    {
        std::thread a([&] { streams[0] = Analyse(clips[0], presets[0]); });
        std::thread b([&] { streams[1] = Analyse(clips[1], presets[1]); });
        a.join();
        b.join();
    }
    for (int c = 0; c < 2; ++c) EXPECT_EQ(streams[c], expectedStreams[c]) << "stream " << c;

    // Four threads rendering every frame of both streams at once, each in its own order.
    std::vector<cv::Mat> frames[4][2];
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int c = 0; c < 2; ++c) frames[t][c].resize(kFrames);
                for (int32_t k = 0; k < 2 * kFrames; ++k) {
                    const int32_t rotated = (k + 3 * t) % (2 * kFrames);
                    const int32_t n = t % 2 ? 2 * kFrames - 1 - rotated : rotated;
                    const int c = n % 2;
                    const int32_t i = n / 2;
                    frames[t][c][size_t(i)] = Render(streams[c], clips[c], i, remaps[c]);
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (int t = 0; t < 4; ++t) {
        for (int c = 0; c < 2; ++c) {
            for (int32_t i = 0; i < kFrames; ++i) {
                const cv::Mat& f = frames[t][c][size_t(i)];
                EXPECT_TRUE(Same(f, expectedFrames[c][size_t(i)])) << "thread " << t << ", clip " << c << ", frame " << i;
            }
        }
    }
}

}  // namespace
