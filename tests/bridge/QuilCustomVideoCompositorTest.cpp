// The stabilising compositor and its instruction, driven through requests as a composition
// reader sends them, with a stand-in for the engine's renderer that paints the target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "TestStreams.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"

using namespace QuilPlatform;
using Outcome = AsynchronousVideoCompositionRequest::Outcome;

namespace {

// Differs from the other pixels used here: a pattern pixel starts with 255 and a band pixel is all
// zero, so one look at the bytes tells who wrote a pixel.
constexpr uint8_t kRendered = 0x55;
// The render function is a plain function pointer with no room for test data, so it reports
// through globals. They are atomic because queued requests are rendered while the test's own
// thread goes on. A value of -1 means that nothing was rendered yet.
std::atomic<int64_t> g_lastFrame{-1};
// While this is false the render function waits, which lets a test hold one request in the middle
// of rendering and queue others behind it.
std::atomic<bool> g_gateOpen{true};
std::atomic<bool> g_entered{false};

// Paints every target pixel kRendered after the gate opens; remembers the frame index.
int32_t PaintingRender(const T_QuillaneDataStream*, int64_t frame, const T_StreamRenderParam* p) {
    // Set before the wait, not after it, so a test can see that the render was reached while it is
    // still held at the gate.
    g_entered.store(true);
    while (!g_gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_lastFrame.store(frame);
    // Goes row by row using the pitch, as a row may be longer than its pixels; only the four bytes
    // of each pixel are painted.
    for (int r = 0; r < p->Tar.Height; ++r) {
        std::memset(static_cast<uint8_t*>(p->Tar.Plane[0].Data) + size_t(p->Tar.Plane[0].Pitch) * r, kRendered,
                    size_t(p->Tar.Width) * 4);
    }
    return QUILLANE_S_OK;
}

// A frame whose pixel (x, y) is (255, x mod 256, y mod 256, tag).
PixelBufferRef Pattern(int width, int height, uint8_t tag) {
    PixelBufferRef b = PixelBuffer::create(width, height, PixelFormat::ARGB32);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->baseAddress() + b->bytesPerRow() * size_t(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x] = 255;
            row[4 * x + 1] = uint8_t(x);
            row[4 * x + 2] = uint8_t(y);
            // The tag tells two patterns of the same size apart. The tests use 1 for the
            // foreground and 2 for the unprocessed frame, so a mix-up of the tracks shows in every
            // pixel.
            row[4 * x + 3] = tag;
        }
    }
    return b;
}

// The pointer is good only while the buffer lives, and the coordinates are not checked, so callers
// must stay inside the picture. Rows are found through bytesPerRow, which may be more than four
// times the width.
const uint8_t* Pixel(const PixelBufferRef& b, int x, int y) {
    return b->baseAddress() + b->bytesPerRow() * size_t(y) + size_t(x) * 4;
}
bool IsRendered(const PixelBufferRef& b, int x, int y) {
    const uint8_t* p = Pixel(b, x, y);
    return p[0] == kRendered && p[1] == kRendered && p[2] == kRendered && p[3] == kRendered;
}
bool IsZero(const PixelBufferRef& b, int x, int y) {
    const uint8_t* p = Pixel(b, x, y);
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}
// The coordinates wrap at 256 just as in the pattern: x 1919 is stored as 127 and y 1079 as 55.
// Places exactly 256 apart therefore look the same.
bool IsSource(const PixelBufferRef& b, int x, int y, uint8_t tag) {
    const uint8_t* p = Pixel(b, x, y);
    return p[0] == 255 && p[1] == uint8_t(x) && p[2] == uint8_t(y) && p[3] == tag;
}

// The data stream is built once for the whole suite, while the deshaker and the instruction are
// made afresh for each test, so display modes, bypass and logos set by one test don't reach the
// next.
class CompositorTest : public ::testing::Test {
protected:
    static constexpr int32_t kForeground = 1;
    static constexpr int32_t kUnprocessed = 2;

    static void SetUpTestSuite() { stream_ = new std::vector<uint8_t>(TestStreams::SmallStream(8)); }
    static void TearDownTestSuite() {
        delete stream_;
        stream_ = nullptr;
    }

    void SetUp() override {
        // The globals outlive a test, so a gate left closed by an earlier one would hang the first
        // render here.
        g_gateOpen.store(true);
        g_lastFrame.store(-1);
        deshaker_ = QuilDeshakeObj::createQuilDeshake();
        // Puts the painting function in the engine's place, so the tests check which pixels the
        // compositor takes from where, not the stabilised picture itself.
        deshaker_->internalDeShake()->setRenderFunction(&PaintingRender);
        deshaker_->setDataStream(TestStreams::Share(*stream_));
        deshaker_->setBypass(false);
        deshaker_->setFrameRate(30000.0 / 1001.0);
        deshaker_->setMaxFrames(1000);
        // Comes last because the helper hands the current deshaker to the instruction; before the
        // lines above there would be none to hand over.
        instruction_ = Instruction(MediaTime::zero());
    }

    // The start time is where the instruction's own frame 0 lies, and the range is an hour long,
    // so all the request times used here fall inside it. All instructions of a test share one
    // deshaker.
    std::shared_ptr<QuilCustomVideoCompositionInstruction> Instruction(MediaTime start) {
        auto i = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(
            kForeground, {start, MediaTime::make(3600, 1)});
        i->setForegroundTrackID(kForeground);
        i->setUnprocessedTrackID(kUnprocessed);
        i->setDeshaker(deshaker_);
        return i;
    }

    // Two sizes are set: the frame size, to which sources are scaled, and the render context,
    // which gives the size of output buffers. They are equal here; a test that wants them to
    // differ changes the frame size afterwards.
    std::shared_ptr<QuilCustomVideoCompositor> Compositor(int width, int height) {
        auto c = QuilCustomVideoCompositor::create();
        c->setFrameSize({double(width), double(height)});
        c->renderContextChanged(VideoCompositionRenderContext::create({double(width), double(height)}));
        return c;
    }

    // Renders one request at `seconds` with the given sources.
    PixelBufferRef Render(QuilCustomVideoCompositor& c, PixelBufferRef foreground, PixelBufferRef unprocessed,
                          double seconds = 0.0, VideoCompositionInstructionRef instruction = nullptr) {
        // With 30000 ticks a second, one frame at 30000/1001 frames a second is exactly 1001
        // ticks, so frame times carry no rounding error: three frames are 3003 ticks. A null
        // instruction selects the fixture's own.
        AsynchronousVideoCompositionRequest request(
            MediaTime::makeWithSeconds(seconds, 30000), nullptr, instruction ? instruction : instruction_,
            {{kForeground, std::move(foreground)}, {kUnprocessed, std::move(unprocessed)}}, nullptr);
        // Renders in the calling thread and returns the frame directly, without going through the
        // compositor's queue. The request is then closed by hand, as no frame is delivered through
        // it.
        PixelBufferRef out = c.newRenderedPixelBufferForRequest(request);
        request.finishWithError();
        return out;
    }

    static std::vector<uint8_t>* stream_;
    std::shared_ptr<QuilDeshakeObj> deshaker_;
    std::shared_ptr<QuilCustomVideoCompositionInstruction> instruction_;
};
std::vector<uint8_t>* CompositorTest::stream_ = nullptr;

TEST(CompositionInstruction, PassThroughRotationAndRequiredTracks) {
    auto i = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(7, {MediaTime::zero(), MediaTime::make(1, 1)});
    EXPECT_EQ(i->passthroughTrackID(), 0);
    EXPECT_EQ(i->rotationConstant(), 0);
    EXPECT_FALSE(i->requiredSourceTrackIDs().has_value());
    EXPECT_FALSE(i->containsTweening());
    // The coupling goes one way: switching animation on also switches post-processing on, but
    // switching post-processing off leaves animation on.
    i->setEnableAnimation(true);
    EXPECT_TRUE(i->enableAnimation());
    EXPECT_TRUE(i->enablePostProcessing());
    i->setEnablePostProcessing(false);
    EXPECT_TRUE(i->enableAnimation());

    struct Turn {
        double degrees;
        uint8_t constant;
    };
    // The constant counts quarter turns counter-clockwise in the picture, so a transform of 90
    // degrees gives 3 and one of -90 degrees gives 1.
    for (const Turn& t : {Turn{90, 3}, Turn{-90, 1}, Turn{180, 2}, Turn{0, 0}}) {
        auto j = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(0, {});
        j->setTransform(AffineTransform::rotation(t.degrees * M_PI / 180.0));
        EXPECT_EQ(j->rotationConstant(), t.constant) << t.degrees;
        // Once derived, the constant stays.
        j->setTransform(AffineTransform::rotation(M_PI / 2 * 3));
        // The second transform, 270 degrees, would give 1 if it were evaluated, so the rows
        // expecting 3 and 2 show that the first result is kept. The row with 0 is left out,
        // because 0 is also the value before anything was derived.
        if (t.constant != 0) {
            EXPECT_EQ(j->rotationConstant(), t.constant) << t.degrees;
        }
    }

    struct Row {
        int32_t f, u, l;
        std::optional<std::vector<int32_t>> ids;
    };
    // A track number of 0 means no track. The unprocessed track is dropped when it equals the
    // foreground, so a track is not asked for twice. The layer track counts only when both others
    // are set: 1, 0, 5 gives just 1, and 0, 2, 5 just 2. With neither of them the result is no
    // list at all, not an empty one.
    const Row rows[] = {
        {1, 2, 3, std::vector<int32_t>{1, 2, 3}}, {1, 1, 3, std::vector<int32_t>{1, 3}},
        {1, 1, 0, std::vector<int32_t>{1}},       {1, 2, 0, std::vector<int32_t>{1, 2}},
        {1, 0, 5, std::vector<int32_t>{1}},       {0, 2, 5, std::vector<int32_t>{2}},
        {0, 0, 5, std::nullopt},
    };
    // The same instruction serves all rows, so each row sets all three numbers and nothing is left
    // from the row before.
    for (const Row& r : rows) {
        i->setForegroundTrackID(r.f);
        i->setUnprocessedTrackID(r.u);
        i->setLayerTrackID(r.l);
        EXPECT_EQ(i->requiredSourceTrackIDs(), r.ids) << r.f << " " << r.u << " " << r.l;
    }
}

TEST(Compositor, FrameSizeHandOffAndAttributes) {
    // The class-wide size is a one-time hand-over: the first compositor created takes it and
    // resets it, so the second starts without a size. A compositor created between these two lines
    // would take the size away from the first.
    QuilCustomVideoCompositor::setClassFrameSize({1280, 720});
    auto a = QuilCustomVideoCompositor::create();
    auto b = QuilCustomVideoCompositor::create();
    EXPECT_EQ(a->frameSize(), (Size{1280, 720}));
    EXPECT_EQ(b->frameSize(), Size{});
    EXPECT_EQ(QuilCustomVideoCompositor::classFrameSize(), Size{});

    const PixelBufferAttributes sized = a->sourcePixelBufferAttributes();
    EXPECT_EQ(sized.pixelFormat, PixelFormat::ARGB32);
    EXPECT_TRUE(sized.bitmapContextCompatible);
    EXPECT_EQ(sized.width, 1280.0);
    EXPECT_EQ(sized.height, 720.0);
    EXPECT_EQ(a->requiredPixelBufferAttributesForRenderContext(), sized);
    // Without a frame size the width is left unset instead of being given as 0, so no buffer of
    // zero width is asked for.
    EXPECT_FALSE(b->sourcePixelBufferAttributes().width.has_value());
    EXPECT_FALSE(b->requiredPixelBufferAttributesForRenderContext().openGLCompatible);
    EXPECT_FALSE(b->requiredPixelBufferAttributesForRenderContext().bitmapContextCompatible);
}

TEST_F(CompositorTest, FrameIndexFromTheInstructionStartClampedToMaxFrames) {
    // 2.5 s at 30000/1001 frames a second is 74.93, which is rounded to 75; cutting off would show
    // the frame before. The limit itself is a permitted index, so with a maximum of 60 the result
    // is 60 and not 59.
    EXPECT_EQ(QuilCustomVideoCompositor::frameIndex(2.5, 30000.0 / 1001.0, 1000), 75);
    EXPECT_EQ(QuilCustomVideoCompositor::frameIndex(2.5, 30000.0 / 1001.0, 60), 60);
    EXPECT_EQ(QuilCustomVideoCompositor::frameIndex(0.0, 25.0, 60), 0);
    auto c = Compositor(64, 48);
    Render(*c, Pattern(64, 48, 1), Pattern(64, 48, 2), 2.5);
    EXPECT_EQ(g_lastFrame.load(), 75);
    deshaker_->setMaxFrames(60);
    Render(*c, Pattern(64, 48, 1), Pattern(64, 48, 2), 2.5);
    EXPECT_EQ(g_lastFrame.load(), 60);
    // The second clip of a storyboard starts at 10 s and renders its own frame 0, then 3.
    deshaker_->setMaxFrames(1000);
    auto second = Instruction(MediaTime::make(10, 1));
    // Counted from the start of the movie, 10 s would be frame 300. Taking off the instruction's
    // start gives 0, and three frame lengths later gives 3.
    Render(*c, Pattern(64, 48, 1), Pattern(64, 48, 2), 10.0, second);
    EXPECT_EQ(g_lastFrame.load(), 0);
    Render(*c, Pattern(64, 48, 1), Pattern(64, 48, 2), 10.0 + 3 * 1001.0 / 30000.0, second);
    EXPECT_EQ(g_lastFrame.load(), 3);
}

TEST_F(CompositorTest, ComparisonBandsAtTheCentre) {
    auto c = Compositor(1920, 1080);
    deshaker_->setDisplayMode(QuilDeshakeObj::DisplayHorizontalSplit);
    PixelBufferRef out = Render(*c, Pattern(1920, 1080, 1), Pattern(1920, 1080, 2));
    ASSERT_TRUE(out);
    // 1920 pixels of four bytes are 7680, so the rows have no padding.
    ASSERT_EQ(out->bytesPerRow(), 7680u);
    for (int y : {0, 539, 1079}) {
        EXPECT_TRUE(IsSource(out, 0, y, 2));
        EXPECT_TRUE(IsSource(out, 955, y, 2));
        // The black band is eight pixels wide around the centre: 960 - 4 = 956 up to 963. The
        // unprocessed frame ends just before it, and the rendered picture goes on right after it.
        for (int x = 956; x <= 963; ++x) EXPECT_TRUE(IsZero(out, x, y)) << x;
        EXPECT_TRUE(IsRendered(out, 964, y));
        EXPECT_TRUE(IsRendered(out, 1919, y));
    }
    deshaker_->setDisplayMode(QuilDeshakeObj::DisplayVerticalSplit);
    out = Render(*c, Pattern(1920, 1080, 1), Pattern(1920, 1080, 2));
    for (int x : {0, 960, 1919}) {
        EXPECT_TRUE(IsSource(out, x, 0, 2));
        EXPECT_TRUE(IsSource(out, x, 535, 2));
        // The same band lying flat: 540 - 4 = 536 up to row 543, with the unprocessed frame above
        // and the rendered one below.
        for (int y = 536; y <= 543; ++y) EXPECT_TRUE(IsZero(out, x, y)) << y;
        EXPECT_TRUE(IsRendered(out, x, 544));
        EXPECT_TRUE(IsRendered(out, x, 1079));
    }
}

// Unprocessed frames of other sizes stay inside both buffers (ASan checks the copies); tiny
// outputs get no band.
TEST_F(CompositorTest, ComparisonsStayInsideBothBuffers) {
    struct Case {
        int outW, outH, srcW, srcH;
    };
    for (const Case& k : {Case{320, 180, 64, 36}, Case{320, 180, 400, 300}, Case{6, 6, 6, 6}, Case{7, 40, 2, 2},
                          Case{40, 7, 2, 2}}) {
        SCOPED_TRACE(std::to_string(k.outW) + "x" + std::to_string(k.outH) + " from " + std::to_string(k.srcW) + "x" +
                     std::to_string(k.srcH));
        auto c = Compositor(k.outW, k.outH);
        // The unprocessed frame arrives at its own size: no rotation, no scaling here.
        c->setFrameSize({double(k.srcW), double(k.srcH)});
        for (int64_t mode : {1, 2}) {
            PixelBufferRef o = VideoCompositionRenderContext::create({double(k.outW), double(k.outH)})->newPixelBuffer();
            // The whole output is painted beforehand, so each pixel that the split leaves alone
            // can still be recognised.
            std::memset(o->baseAddress(), kRendered, o->bytesPerRow() * size_t(o->height()));
            const PixelBufferRef u = Pattern(k.srcW, k.srcH, 2);
            if (mode == 1) {
                c->doHorizSplit(u, o);
            } else {
                c->doVertSplit(u, o);
            }
            // At a width of 6 or 7 the centre less four is -1, so there is no room for a band or a
            // copy, and the last pixel of the row must be untouched.
            if (k.outW < 8 && mode == 1) {
                EXPECT_TRUE(IsRendered(o, k.outW - 1, 0));
            }
            if (k.outH < 8 && mode == 2) {
                EXPECT_TRUE(IsRendered(o, 0, k.outH - 1));
            }
            if (mode == 1 && k.outW >= 8) {
                EXPECT_TRUE(IsZero(o, k.outW / 2, k.outH - 1));
                // Source pixels can be expected at the left edge only if some columns lie before
                // the band: at a width of 40 there are 20 - 4 = 16 of them.
                EXPECT_EQ(IsSource(o, 0, 0, 2), k.outW / 2 - 4 > 0);
                // Rows below the unprocessed frame keep the rendered picture.
                if (k.srcH < k.outH) {
                    EXPECT_TRUE(IsRendered(o, 0, k.srcH));
                }
                // The copy is limited by the source's width as well as by the band. A source of 64
                // columns in an output of 320 ends before column 156, so column 64 still shows the
                // rendered picture.
                if (k.srcW < k.outW / 2 - 4) {
                    EXPECT_TRUE(IsRendered(o, k.srcW, 0));
                }
            }
            if (mode == 2 && k.outH >= 8) {
                // The band runs over the full width of the output even where the unprocessed frame
                // is narrower, so its last column must be black too.
                EXPECT_TRUE(IsZero(o, k.outW - 1, k.outH / 2));
                if (k.srcW < k.outW) {
                    EXPECT_TRUE(IsRendered(o, k.srcW, 0));
                }
            }
        }
    }
}

// The copy-and-fill comparison: the row-copy picture for rows without padding, the band from
// the middle of the row bytes for padded rows (kept inside the pixels), nothing written into
// the padding or outside either buffer, nothing at all without a render context.
TEST_F(CompositorTest, AcceleratedHorizontalSplit) {
    struct Case {
        int outW, outH, srcW, srcH;
        size_t pad;      // bytes after each output row
        int bandStart;   // first band pixel
    };
    // The band starts four pixels before the middle of the row bytes. For 100 pixels and 64 bytes
    // of padding that is 464 / 2 / 4 - 4 = 54. For 20 pixels and 400 bytes it would be 56, beyond
    // the picture, so it is moved back to 20 - 8 = 12. A start of -1 stands for no band.
    const Case cases[] = {
        {1920, 1080, 1920, 1080, 0, 956}, {320, 180, 64, 36, 0, 156}, {320, 180, 400, 300, 0, 156},
        {6, 6, 6, 6, 0, -1},              {7, 40, 2, 2, 0, -1},       {100, 10, 100, 10, 64, 54},
        {20, 4, 20, 4, 400, 12},          {16, 3, 40, 40, 8, 5},
    };
    const uint8_t kPadding = 0xA7;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.outW) + "x" + std::to_string(k.outH) + " from " + std::to_string(k.srcW) + "x" +
                     std::to_string(k.srcH) + " pad " + std::to_string(k.pad));
        auto c = Compositor(k.outW, k.outH);
        const size_t rowBytes = size_t(k.outW) * 4 + k.pad;
        std::vector<uint8_t> memory(rowBytes * size_t(k.outH), kRendered);
        // Padding gets a value of its own, so a write that runs past the last pixel of a row is
        // found even though it stays inside the allocation.
        for (int y = 0; y < k.outH; ++y) std::memset(memory.data() + rowBytes * y + size_t(k.outW) * 4, kPadding, k.pad);
        // The buffer works on the test's own memory, which must therefore outlive it. This lets
        // the padding be chosen freely and the raw bytes be checked afterwards.
        PixelBufferRef o = PixelBuffer::createWithBytes(k.outW, k.outH, PixelFormat::ARGB32, memory.data(), rowBytes, {});
        ASSERT_TRUE(o);
        const PixelBufferRef u = Pattern(k.srcW, k.srcH, 2);
        c->doHorizSplitA(u, o);
        // The number of copied columns follows the pixel width, not the row bytes. With 100 pixels
        // and 64 bytes of padding, 46 columns are copied and the band starts at 54, so columns 46
        // to 53 keep the rendered picture. The lower limit of 0 covers tiny widths, where 6 / 2 -
        // 4 is -1.
        const int copied = std::clamp(std::min(k.outW / 2 - 4, k.srcW), 0, k.outW);
        for (int y = 0; y < k.outH; ++y) {
            for (int x = 0; x < k.outW; ++x) {
                const bool band = k.bandStart >= 0 && x >= k.bandStart && x < k.bandStart + 8;
                // The band is asked about first, because it is black over the full height, also in
                // rows where the source has pixels.
                if (band) {
                    ASSERT_TRUE(IsZero(o, x, y)) << x << "," << y;
                } else if (x < copied && y < k.srcH) {
                    ASSERT_TRUE(IsSource(o, x, y, 2)) << x << "," << y;
                } else {
                    ASSERT_TRUE(IsRendered(o, x, y)) << x << "," << y;
                }
            }
            for (size_t b = 0; b < k.pad; ++b) ASSERT_EQ(memory[rowBytes * y + size_t(k.outW) * 4 + b], kPadding);
        }
        // The two ways of splitting are held against each other only without padding, since only
        // then is the middle of the row bytes also the middle of the pixels.
        if (k.pad == 0) {
            std::vector<uint8_t> rowCopyMemory(memory.size(), kRendered);
            PixelBufferRef rowCopy =
                PixelBuffer::createWithBytes(k.outW, k.outH, PixelFormat::ARGB32, rowCopyMemory.data(), rowBytes, {});
            c->doHorizSplit(u, rowCopy);
            EXPECT_EQ(rowCopyMemory, memory);
        }
    }
    auto bare = QuilCustomVideoCompositor::create();
    PixelBufferRef o = PixelBuffer::create(64, 8, PixelFormat::ARGB32);
    std::memset(o->baseAddress(), kRendered, o->bytesPerRow() * 8);
    // With a render context both pixels checked here would change: the first lies in the copied
    // part and column 32 in the band from 28 to 35. Finding them untouched shows that nothing was
    // done at all.
    bare->doHorizSplitA(Pattern(64, 8, 2), o);
    EXPECT_TRUE(IsRendered(o, 0, 0));
    EXPECT_TRUE(IsRendered(o, 32, 7));
}

TEST_F(CompositorTest, LogoSizeAndPlace) {
    QImage logo(50, 50, QImage::Format_ARGB32);
    // The four channel values all differ, so swapped channels in the blended result would be
    // noticed.
    logo.fill(QColor(200, 100, 50, 255));
    struct Case {
        int w, h, side;
    };
    for (const Case& k : {Case{1920, 1080, 192}, Case{1080, 1920, 240}}) {
        auto c = Compositor(k.w, k.h);
        instruction_->setWatermarkImageRef(logo);
        PixelBufferRef out = Render(*c, Pattern(k.w, k.h, 1), Pattern(k.w, k.h, 2));
        ASSERT_TRUE(out);
        // The logo of 50 pixels is scaled to a square whose side depends on the output: 192 for
        // the wide picture and 240 for the tall one.
        EXPECT_EQ(c->watermarkMat().cols, k.side);
        EXPECT_EQ(c->watermarkMat().rows, k.side);
        // A,R,G,B of the logo blended at 0.6 over the rendered pixels.
        const int x1 = k.w - 16 - 1, y1 = k.h - 16 - 1;
        const uint8_t* p = Pixel(out, x1 - 5, y1 - 5);
        // The logo is added to the picture, which keeps its full value: 85 + 0.6 x 255 = 238 for
        // the first byte and 85 + 0.6 x 50 = 115 for the last. The sample lies five pixels inside
        // the corner, and the tolerance leaves room for rounding.
        EXPECT_NEAR(p[0], kRendered + 0.6 * 255, 1.5);
        EXPECT_NEAR(p[1], kRendered + 0.6 * 200, 1.5);
        EXPECT_NEAR(p[2], kRendered + 0.6 * 100, 1.5);
        EXPECT_NEAR(p[3], kRendered + 0.6 * 50, 1.5);
        EXPECT_FALSE(IsRendered(out, x1, y1));
        // With a side of 192 the logo covers columns 1712 to 1903. Both end corners must be
        // changed, and the pixels one step outside on each of the four sides must not.
        EXPECT_FALSE(IsRendered(out, x1 - k.side + 1, y1 - k.side + 1));
        EXPECT_TRUE(IsRendered(out, x1 + 1, y1));
        EXPECT_TRUE(IsRendered(out, x1, y1 + 1));
        EXPECT_TRUE(IsRendered(out, x1 - k.side, y1));
        EXPECT_TRUE(IsRendered(out, x1, y1 - k.side));
    }
}

TEST_F(CompositorTest, QuarterTurnedSource) {
    auto c = Compositor(1080, 1920);
    instruction_->setTransform(AffineTransform::rotation(M_PI / 2));
    EXPECT_EQ(instruction_->rotationConstant(), 3);
    const PixelBufferRef source = Pattern(1920, 1080, 1);
    const PixelBufferRef turned = c->applyTransform(source, instruction_.get());
    ASSERT_EQ(turned->width(), 1080);
    ASSERT_EQ(turned->height(), 1920);
    // Three quarter turns counter-clockwise: the top-left source pixel goes to the top right,
    // the top-right one to the bottom right.
    EXPECT_EQ(std::memcmp(Pixel(turned, 1079, 0), Pixel(source, 0, 0), 4), 0);
    EXPECT_EQ(std::memcmp(Pixel(turned, 1079, 1919), Pixel(source, 1919, 0), 4), 0);
    EXPECT_EQ(std::memcmp(Pixel(turned, 0, 0), Pixel(source, 0, 1079), 4), 0);
    // The deshaker renders the turned frame.
    PixelBufferRef out = Render(*c, source, Pattern(1920, 1080, 2));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 1080);
    EXPECT_TRUE(IsRendered(out, 1079, 1919));
}

TEST_F(CompositorTest, BypassAndNotReadyShowTheUnprocessedFrame) {
    auto c = Compositor(64, 48);
    QImage logo(8, 8, QImage::Format_ARGB32);
    logo.fill(Qt::white);
    instruction_->setWatermarkImageRef(logo);
    for (int64_t mode : {0, 1, 2}) {
        deshaker_->setDisplayMode(mode);
        // Three reasons for showing the unprocessed frame: variant 0 is bypass, 1 a deshaker that
        // is not ready, 2 a missing foreground frame. Both flags are set in each pass, so only one
        // reason holds at a time.
        for (int variant = 0; variant < 3; ++variant) {
            deshaker_->setBypass(variant == 0);
            deshaker_->setReady(variant != 1);
            const PixelBufferRef unprocessed = Pattern(64, 48, 2);
            PixelBufferRef out = Render(*c, variant == 2 ? nullptr : Pattern(64, 48, 1), unprocessed);
            ASSERT_TRUE(out);
            // Every pixel is checked, because neither the logo set above nor the band of a split
            // mode may appear on a frame that was not rendered.
            for (int y = 0; y < 48; ++y)
                for (int x = 0; x < 64; ++x) ASSERT_TRUE(IsSource(out, x, y, 2)) << mode << " " << variant;
        }
    }
    // Nothing to show: no frame.
    EXPECT_FALSE(Render(*c, nullptr, nullptr));
}

TEST_F(CompositorTest, SourcesOfAnotherSizeAreScaledToTheFrameSize) {
    auto c = Compositor(64, 48);
    // Bypass brings the scaled unprocessed frame to the output, where its size can be checked.
    deshaker_->setBypass(true);
    PixelBufferRef out = Render(*c, nullptr, Pattern(128, 96, 2));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 64);
    EXPECT_EQ(out->height(), 48);
    // A null result here means that the frame already has the right size and no scaled copy was
    // made, so callers must go on with the frame they passed in.
    EXPECT_EQ(c->applyScale(Pattern(64, 48, 1)), nullptr);
}

// Requests queued before a cancel finish as cancelled; those after it render. Every request
// finishes exactly once.
TEST_F(CompositorTest, CancelFinishesTheQueuedRequests) {
    auto c = Compositor(32, 24);
    // The completion handlers run while this thread reads the list, so both sides take the lock.
    std::mutex m;
    std::vector<std::pair<int, Outcome>> finished;
    auto start = [&](int id) {
        c->startVideoCompositionRequest(std::make_shared<AsynchronousVideoCompositionRequest>(
            MediaTime::zero(), nullptr, instruction_,
            std::vector<std::pair<int32_t, PixelBufferRef>>{{kForeground, Pattern(32, 24, 1)},
                                                            {kUnprocessed, Pattern(32, 24, 2)}},
            [&, id](Outcome o, PixelBufferRef frame, const std::string&) {
                // A frame comes with the outcome Frame and with no other.
                EXPECT_EQ(o == Outcome::Frame, frame != nullptr);
                std::lock_guard lock(m);
                finished.emplace_back(id, o);
            }));
    };
    // The fixture does not reset this flag, so a render in an earlier test would otherwise end the
    // wait below at once.
    g_entered.store(false);
    g_gateOpen.store(false);
    start(0);
    // Request 0 is rendering (held at the gate) before the cancel.
    const auto guard = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard;
    while (!g_entered.load() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!g_entered.load()) {
        // Opens the gate before giving up, as a render that arrives late would otherwise wait
        // there for good.
        g_gateOpen.store(true);
        FAIL() << "the first request never rendered";
    }
    start(1);
    start(2);
    // Called while request 0 is still held at the gate, so the cancel must return without waiting
    // for the running render. Requests 1 and 2 are dropped, but 0 has begun and still delivers its
    // frame.
    c->cancelAllPendingVideoCompositionRequests();
    start(3);
    start(4);
    // Opened only after all five requests and the cancel are in place, so the outcome does not
    // depend on how fast the renders run.
    g_gateOpen.store(true);
    while (std::chrono::steady_clock::now() < guard + QuillaneTest::kHangGuard) {
        {
            // The lock is held only for the look at the size and is released before the sleep;
            // otherwise the handlers could hardly get in.
            std::lock_guard lock(m);
            if (finished.size() == 5) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(m);
    ASSERT_EQ(finished.size(), 5u);
    // The list is compared with its order: requests finish in the order they were started,
    // cancelled ones included, and a request that finished twice would show up as an extra entry.
    const std::vector<std::pair<int, Outcome>> expected = {
        {0, Outcome::Frame}, {1, Outcome::Cancelled}, {2, Outcome::Cancelled}, {3, Outcome::Frame}, {4, Outcome::Frame}};
    EXPECT_EQ(finished, expected);
}

}  // namespace
