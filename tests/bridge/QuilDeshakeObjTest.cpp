// The deshake render object: start values, stream hand-over and close, what it passes to the
// engine's renderer, damaged streams (nothing rendered, nothing read outside the stream), and
// streams replaced while frames render (never read after their release).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "TestStreams.h"
#include "bridge/QuilDeshakeObj.h"
#include "kit/ShakyClip.h"
#include "platform/PixelFormat.h"

using TestStreams::ItemOffset;
using TestStreams::ItemSize;
using TestStreams::kCountField;
using TestStreams::Poke;
using TestStreams::Share;
namespace PixelFormat = QuilPlatform::PixelFormat;

namespace {

// What the last fake render was given.
struct Recorded {
    int calls = 0;
    // Starts at -1 so that a render of frame 0 can be told from no render.
    int64_t frame = -1;
    T_StreamRenderParam param{};
};
// A global because the renderer is set as a plain function pointer, which cannot carry a test's
// state. It outlives each test, so SetUp clears it.
Recorded g_recorded;

// Copies the parameters, since the pointer need not stay valid after the call. The plane pointers
// inside still refer to the caller's images. No pixel is read or written, so tests can pass any
// format with the same buffers.
int32_t RecordingRender(const T_QuillaneDataStream*, int64_t frame, const T_StreamRenderParam* param) {
    ++g_recorded.calls;
    g_recorded.frame = frame;
    g_recorded.param = *param;
    return QUILLANE_S_OK;
}

class QuilDeshakeObjTest : public ::testing::Test {
protected:
    // One stream serves the whole suite, which saves building it for every test. Tests must leave
    // it unchanged; those that damage a stream work on their own copy.
    static void SetUpTestSuite() {
        stream_ = new std::vector<uint8_t>(TestStreams::SmallStream(8));
    }
    static void TearDownTestSuite() {
        delete stream_;
        stream_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an
        // empty stream.
        ASSERT_FALSE(stream_->empty());
        g_recorded = {};
        source_ = cv::Mat(96, 160, CV_8UC4);
        cv::randu(source_, 0, 255);
        // Every byte starts at 77, the mark that TargetUntouched looks for.
        target_ = cv::Mat(96, 160, CV_8UC4, cv::Scalar::all(77));
    }
    // Renders frame 3 from source_ into target_ in the given platform format.
    int32_t Render(const QuilDeshakeObj& obj, uint32_t format = PixelFormat::BGRA32, uint64_t field = 0) {
        return obj.renderImage(source_.cols, source_.rows, 1.0f, 3, format, field, int32_t(source_.step[0]),
                               source_.data, target_.cols, target_.rows, 1.0f, int32_t(target_.step[0]), target_.data);
    }
    // countNonZero takes one channel only, so the 160 four-channel columns are viewed as 640
    // single ones; a change to any single byte is then counted.
    bool TargetUntouched() const {
        return cv::countNonZero(target_.reshape(1) != 77) == 0;
    }
    static std::vector<uint8_t>* stream_;
    cv::Mat source_;
    cv::Mat target_;
};
std::vector<uint8_t>* QuilDeshakeObjTest::stream_ = nullptr;

TEST_F(QuilDeshakeObjTest, StartsNotReadyInBypass) {
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    EXPECT_FALSE(obj->ready());
    EXPECT_TRUE(obj->bypass());
    EXPECT_EQ(obj->displayMode(), 0);
    EXPECT_EQ(obj->field(), 0u);
    EXPECT_DOUBLE_EQ(obj->pixelAspectRatio(), 1.0);
    obj->setHorizSpacing(4.0);
    obj->setVerticalSpacing(3.0);
    // The ratio is horizontal over vertical spacing, 4 / 3 here, and 1.0 until either is set.
    EXPECT_DOUBLE_EQ(obj->pixelAspectRatio(), 4.0 / 3.0);
    EXPECT_EQ(obj->frameSize(), QuilFrameSize{});
    EXPECT_EQ(Render(*obj), QUILLANE_E_POINTER);
    EXPECT_TRUE(TargetUntouched());
}

TEST_F(QuilDeshakeObjTest, HandOverAndClose) {
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    // With the recorder in place, calls tells whether a render got as far as the engine, which the
    // status alone would not prove.
    obj->internalDeShake()->setRenderFunction(&RecordingRender);
    // An empty hand-over still makes the object ready; renders then do nothing.
    obj->setDataStream({});
    EXPECT_TRUE(obj->ready());
    EXPECT_EQ(Render(*obj), QUILLANE_E_POINTER);
    EXPECT_EQ(g_recorded.calls, 0);

    obj->setDataStream(Share(*stream_));
    EXPECT_EQ(Render(*obj), QUILLANE_S_OK);
    EXPECT_EQ(g_recorded.calls, 1);
    EXPECT_EQ(g_recorded.frame, 3);

    obj->close();
    // Ready is cleared by hand so that the next check means something: had the closed object
    // accepted the stream, setDataStream would have set it again, as it did for the empty one.
    obj->setReady(false);
    obj->setDataStream(Share(*stream_));
    EXPECT_FALSE(obj->ready()) << "a closed object takes no stream";
    EXPECT_FALSE(obj->internalDeShake()->dataStream());
    EXPECT_EQ(Render(*obj), QUILLANE_E_POINTER);
    // The count was not reset, so 1 is still the render from before the close.
    EXPECT_EQ(g_recorded.calls, 1);
}

TEST_F(QuilDeshakeObjTest, PassesFormatAndFieldCodesOnBothSides) {
    struct Case {
        uint32_t format;
        uint64_t field;
        int32_t engineFormat;
        int32_t fieldCode;
    };
    // Field 1 reaches the engine as 5 and field 2 as 6, while 0 and 3 both become 0. The pixel
    // format is translated separately from the field, and source and target must get the same
    // code.
    const Case cases[] = {
        {PixelFormat::BGRA32, 0, 1, 0},  {PixelFormat::BGRA32, 2, 1, 6},  {PixelFormat::ARGB32, 1, 3, 5},
        {PixelFormat::Grey8, 3, 17, 0},  {PixelFormat::BGR24, 0, 2, 0},   {PixelFormat::ARGB64, 0, 11, 0},
        {PixelFormat::Grey16, 0, 18, 0},
    };
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    obj->internalDeShake()->setRenderFunction(&RecordingRender);
    obj->setDataStream(Share(*stream_));
    for (const Case& c : cases) {
        SCOPED_TRACE(QuilPlatform::PixelFormatName(c.format) + " field " + std::to_string(c.field));
        g_recorded = {};
        Render(*obj, c.format, c.field);
        // Fatal, because without a recorded call the checks below would only compare against
        // zeroed parameters.
        ASSERT_EQ(g_recorded.calls, 1);
        const T_StreamRenderParam& p = g_recorded.param;
        EXPECT_EQ(p.Src.Format, c.engineFormat);
        EXPECT_EQ(p.Tar.Format, c.engineFormat);
        EXPECT_EQ(p.Field, c.fieldCode);
        EXPECT_EQ(p.Src.Width, 160);
        EXPECT_EQ(p.Tar.Height, 96);
        // The caller's own pointers must arrive, so the engine works directly on these images with
        // no copy between; packed formats fill plane 0 only.
        EXPECT_EQ(p.Src.Plane[0].Data, source_.data);
        EXPECT_EQ(p.Tar.Plane[0].Data, target_.data);
        EXPECT_EQ(p.Tar.Plane[0].Pitch, int32_t(target_.step[0]));
        EXPECT_EQ(p.Src.Plane[1].Data, nullptr);
        EXPECT_EQ(p.ViewZoom, 0.0f);
        EXPECT_EQ(p.RemapMode, 0);
    }
}

TEST_F(QuilDeshakeObjTest, RefusesPixelFormatsTheEngineLacks) {
    // 24-bit R,G,B has no engine layout: the engine's 3-byte codes are B,G,R (2) and V,U,Y
    // (20), and either would swap or mix the colours.
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    obj->internalDeShake()->setRenderFunction(&RecordingRender);
    obj->setDataStream(Share(*stream_));
    for (const uint32_t format : {PixelFormat::RGB24, PixelFormat::UYVY422, uint32_t(0)}) {
        SCOPED_TRACE(QuilPlatform::PixelFormatName(format));
        // A code of 0 means no engine layout. The render must then stop before the engine is
        // called, since going on would hand it a format it cannot name.
        EXPECT_EQ(QuilEngineFormat(format), 0);
        g_recorded = {};
        EXPECT_EQ(Render(*obj, format), QUILLANE_E_UNSUPPORTED);
        EXPECT_EQ(g_recorded.calls, 0);
        EXPECT_TRUE(TargetUntouched());
    }
}

TEST_F(QuilDeshakeObjTest, RendersThroughTheEngine) {
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    // No render function is set here, so the default one runs on the real stream. The test asks
    // only that some byte changed, not what the picture looks like.
    obj->setDataStream(Share(*stream_));
    EXPECT_EQ(Render(*obj), QUILLANE_S_OK);
    EXPECT_FALSE(TargetUntouched());
}

// Damaged streams render nothing; each is handed over in a buffer of exactly its size.
TEST_F(QuilDeshakeObjTest, DamagedStreamsRenderNothing) {
    const std::vector<uint8_t>& good = *stream_;
    // The media info is item 2 of the engine's stream; the last item ends the stream.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Truncation removes 10 bytes but leaves the header's size as it was. The offset case points
    // 64 bytes past the end, and inverting a key byte hides the media info while all sizes stay
    // right.
    const Case cases[] = {
        {"truncated", [](auto& b) { b.resize(b.size() - 10); }},
        {"header only", [](auto& b) { b.resize(32); }},
        {"item count 0", [](auto& b) { Poke<uint32_t>(b, kCountField, 0); }},
        {"item count 1000", [](auto& b) { Poke<uint32_t>(b, kCountField, 1000); }},
        {"offset past the end", [](auto& b) { Poke<uint64_t>(b, ItemOffset(4), b.size() + 64); }},
        {"35-byte media info", [](auto& b) { Poke<uint64_t>(b, ItemSize(2), 35); }},
        {"no media info", [](auto& b) { b[TestStreams::ItemKey(2)] ^= 0xFF; }},
        {"magic", [](auto& b) { b[0] ^= 0xFF; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        const auto obj = QuilDeshakeObj::createQuilDeshake();
        obj->setDataStream(Share(bytes));
        // Damage is not noticed at the hand-over: the object becomes ready and the render reports
        // it, with a different status from the one for no stream at all.
        EXPECT_TRUE(obj->ready());
        EXPECT_EQ(Render(*obj), QUILLANE_E_BADSTREAM);
        EXPECT_TRUE(TargetUntouched());
    }
}

// The analysis replaces the stream over and over while another thread renders: every render
// reads the stream it took until it returns (ASan reports a read after the release, TSan a
// race on the hand-over or the flags).
TEST_F(QuilDeshakeObjTest, StreamReplacedWhileFramesRender) {
    const auto obj = QuilDeshakeObj::createQuilDeshake();
    obj->setDataStream(Share(*stream_));
    // Objects start in bypass, and the render thread skips its work while bypass is on.
    obj->setBypass(false);
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};
    std::thread renderer([&] {
        // The thread draws into its own image; source_ is shared but only read, so any race
        // reported comes from the object under test.
        cv::Mat target(96, 160, CV_8UC4);
        // Counts passes, not finished renders: a pass skipped because of bypass is counted too.
        // That keeps the main loop, which waits for 200 passes, from hanging.
        while (!stop.load() || renders.load() < 20) {
            if (obj->ready() && !obj->bypass() && obj->field() == 0) {
                obj->renderImage(source_.cols, source_.rows, 1.0f, renders.load() % 8, PixelFormat::BGRA32, 0,
                                 int32_t(source_.step[0]), source_.data, target.cols, target.rows, 1.0f,
                                 int32_t(target.step[0]), target.data);
            }
            renders.fetch_add(1);
        }
    });
    // Runs at least 200 swaps and goes on until the renderer has made 200 passes, so the two
    // overlap however the threads are scheduled. Bypass is on at i = 0, 7, 14 and so on, which
    // leaves most swaps open to rendering.
    for (int i = 0; i < 200 || renders.load() < 200; ++i) {
        obj->setDataStream(Share(*stream_));
        obj->setBypass(i % 7 == 0);
        obj->setField(0);
        obj->setMaxFrames(i);
        if (i % 50 == 49) std::this_thread::yield();
    }
    // Closed while the renderer is still running, so the release of the last stream is raced as
    // well.
    obj->close();
    stop.store(true);
    // The thread uses locals by reference, so it must end before they do. No fatal check may stand
    // between its start and this join: an early return would destroy a running std::thread and
    // terminate the program.
    renderer.join();
    EXPECT_GE(renders.load(), 20);
    EXPECT_FALSE(obj->internalDeShake()->dataStream());
}

}  // namespace
