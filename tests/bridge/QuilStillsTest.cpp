/*
 * Checks how QuilAVVideoReader turns movie frames into still images, and the helpers that rotate
 * images and wrap pixel buffers. A still is requested asynchronously and its handler comes back
 * through the main queue, which the fixture binds to the test's thread, so a test must pump that
 * queue to see a result. The counting movie carries the frame number in its grey values, so a
 * picture tells which frame it shows. Where timing matters, a probe inside the reader reports what
 * became of a request and can hold it in place. The rotation and buffer tests at the end need
 * neither movie nor queue.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "bridge/QuilAVVideoReader.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

using TestMovies::AssetItem;

class Stills : public ::testing::Test {
protected:
    // Handlers are run by pumping from the test's own thread, so the main queue has to belong to
    // it first.
    void SetUp() override { BindMainQueueToCurrentThread(); }

    std::shared_ptr<QuilAVVideoReader> Open(uint32_t format, uint8_t rotation = 0) {
        // The reader is given a plain pointer, so the fixture owns the asset. Each call replaces
        // the one before: finish with one reader before opening the next.
        item_ = std::make_unique<AssetItem>(TestMovies::Path("counting.mp4"), rotation);
        auto reader = QuilAVVideoReader::createVideoReader(item_.get());
        // A fatal assertion needs a function returning void, so a failed open is recorded here and
        // the reader is returned all the same.
        EXPECT_EQ(reader->open(), 0);
        reader->setPixelFormatType(format);
        return reader;
    }

    // Requests a still and pumps the main queue until its handler ran (or 10 s passed).
    bool Still(QuilAVVideoReader& reader, int64_t frame, QImage* image) {
        std::atomic<bool> called{false};
        reader.generateCGImageAsynchronouslyForFrame(frame, [&](QImage i) {
            *image = i;
            // Set after the image is stored, so a true flag means the caller's image is complete.
            called = true;
        });
        return MainQueuePumpUntil([&] { return called.load(); }, 10s);
    }

    std::unique_ptr<AssetItem> item_;
};

TEST_F(Stills, FormatsGiveGreyImagesOrNone) {
    auto grey = Open(PixelFormat::Grey8);
    QImage image;
    ASSERT_TRUE(Still(*grey, 7, &image));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(image.size(), QSize(64, 48));
    // Rows may be padded, so the frame number is read using the image's own bytes per line instead
    // of its width.
    EXPECT_EQ(TestMovies::CountedFrame(image.constBits(), size_t(image.bytesPerLine())), 7);

    auto bgra = Open(PixelFormat::BGRA32);
    ASSERT_TRUE(Still(*bgra, 100, &image));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    // Video-range luma runs from 16 to 235, so 100 becomes 84 * 255 / 219 = 97 in full range. The
    // tolerance of 3 leaves room for rounding and compression.
    EXPECT_NEAR(qGray(image.pixel(10, 10)), (100 - 16) * 255 / 219, 3);  // video-range luma 100

    auto uyvy = Open(PixelFormat::UYVY422);
    // Starts as a real image, so finding it null afterwards proves that the handler replaced it.
    image = QImage(1, 1, QImage::Format_RGB32);
    ASSERT_TRUE(Still(*uyvy, 7, &image));  // the handler runs, with a null image
    EXPECT_TRUE(image.isNull());
}

TEST_F(Stills, UserRotationTurnsStillsCounterClockwise) {
    struct Case {
        uint32_t format;
        QSize size;
    };
    // 1- and 4-byte formats turn; 4:2:2 passes unturned (and untouched) to its null image.
    for (const Case& c : {Case{PixelFormat::Grey8, QSize(48, 64)}, Case{PixelFormat::BGRA32, QSize(48, 64)}}) {
        auto reader = Open(c.format, 1);
        QImage image;
        ASSERT_TRUE(Still(*reader, 3, &image));
        ASSERT_EQ(image.size(), c.size);
        // Counter-clockwise: the frame's top rows (value 3) end on the left.
        EXPECT_NEAR(qGray(image.pixel(10, 40)), 3, 3);
        // After the turn, pixel (x, y) comes from source row x and column 63 - y. So (10, 40)
        // reads row 10, within the numbered area, and (40, 40) reads row 40, below it.
        EXPECT_NEAR(qGray(image.pixel(40, 40)), 0, 3);
    }
    auto reader = Open(PixelFormat::UYVY422, 1);
    PixelBufferRef yuv = PixelBuffer::create(5, 3, PixelFormat::UYVY422);
    EXPECT_EQ(reader->applyTransform(yuv, reader->userTransform()), yuv);
    // Unequal sides make a turn visible in the size: 5 x 3 becomes 3 x 5, while a half turn would
    // keep 5 x 3.
    PixelBufferRef grey = PixelBuffer::create(5, 3, PixelFormat::Grey8);
    PixelBufferRef turned = reader->applyTransform(grey, reader->userTransform());
    EXPECT_EQ(turned->width(), 3);
    EXPECT_EQ(turned->height(), 5);
    // A transform whose size does not fit the turn count leaves the buffer as it is.
    EXPECT_EQ(reader->applyTransform(grey, AffineTransform::rotation(M_PI)), grey);
}

// The first still is parked inside the probe while a second is requested, which must be dropped
// without its handler running. Then the first is let go and must finish normally.
TEST_F(Stills, RequestDuringARunningStillIsDropped) {
    auto reader = Open(PixelFormat::Grey8);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int dropped = 0;
    bool firstLocked = false;
    reader->setStillProbe([&](QuilAVVideoReader::StillEvent e) {
        std::unique_lock<std::mutex> lock(m);
        if (e == QuilAVVideoReader::StillEvent::Locked && !firstLocked) {
            firstLocked = true;
            cv.notify_all();
            // Waiting gives up the mutex, so the probe call for the second request can get in and
            // count the drop.
            cv.wait(lock, [&] { return release; });  // hold the first still
        } else if (e == QuilAVVideoReader::StillEvent::DroppedBusy) {
            ++dropped;
            cv.notify_all();
        }
    });
    std::atomic<int> firstCalls{0}, secondCalls{0};
    reader->generateCGImageAsynchronouslyForFrame(1, [&](QImage) { ++firstCalls; });
    {
        std::unique_lock<std::mutex> lock(m);
        // The second request may go out only once the first holds the lock; otherwise either of
        // them could be the one dropped.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return firstLocked; }));
    }
    // The token lives as long as any copy of the second handler: in its queued block or in a
    // call it posted to the main queue.
    auto secondToken = std::make_shared<int>(0);
    std::weak_ptr<int> secondAlive = secondToken;
    reader->generateCGImageAsynchronouslyForFrame(2, [&, secondToken](QImage) { ++secondCalls; });
    // With the test's own reference gone, copies of the second handler alone keep the token alive.
    secondToken.reset();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return dropped == 1; }));
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(MainQueuePumpUntil([&] { return firstCalls.load() == 1; }, kHangGuard));
    // Once the token has expired no copy of the handler is left to run, so the count of zero below
    // is final and not merely early.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return secondAlive.expired(); }, kHangGuard))
        << "the dropped request's block and anything it posted to end";
    EXPECT_EQ(secondCalls.load(), 0);
    // The probe refers to locals of this test, so it is taken out before they go away.
    reader->setStillProbe(nullptr);
}

TEST_F(Stills, AfterACancelRequestsAreDroppedUntilReopened) {
    auto reader = Open(PixelFormat::Grey8);
    std::atomic<int> cancelled{0};
    reader->setStillProbe([&](QuilAVVideoReader::StillEvent e) {
        if (e == QuilAVVideoReader::StillEvent::DroppedCancelled) ++cancelled;
    });
    // Nothing is running at this point: the cancel is remembered and also applies to requests made
    // later.
    reader->cancelGenerateCGImage();
    std::atomic<int> calls{0};
    for (int i = 0; i < 3; ++i) {
        reader->generateCGImageAsynchronouslyForFrame(i, [&](QImage) { ++calls; });
        // Waiting for each drop before the next request keeps the requests from overlapping, so
        // each is dropped for the cancel and not because the reader is busy.
        ASSERT_TRUE(MainQueuePumpUntil([&] { return cancelled.load() == i + 1; }, kHangGuard));
    }
    // Runs whatever a dropped request might still have posted, before the count is judged.
    MainQueuePump();
    EXPECT_EQ(calls.load(), 0);
    // Closing and opening again lifts the cancel. The pixel format is then set once more, after
    // the open as in the fixture.
    reader->close();
    ASSERT_EQ(reader->open(), 0);
    reader->setPixelFormatType(PixelFormat::Grey8);
    QImage image;
    EXPECT_TRUE(Still(*reader, 4, &image));
    EXPECT_FALSE(image.isNull());
    reader->setStillProbe(nullptr);
}

TEST(ImageRotation, QuarterTurnsOfImages) {
    QImage image(1920, 1080, QImage::Format_ARGB32);
    image.fill(Qt::black);
    image.setPixel(1919, 0, qRgb(255, 0, 0));  // top-right corner
    QImage out;
    ASSERT_EQ(RotateCGImageQuarterTurns(image, &out, 1, AffineTransform::rotation(M_PI / 2)), 0);
    EXPECT_EQ(out.size(), QSize(1080, 1920));
    EXPECT_EQ(out.pixel(0, 0), qRgb(255, 0, 0));  // a counter-clockwise turn brings it to the top left
    ASSERT_EQ(RotateCGImageQuarterTurns(image, &out, 2, AffineTransform::rotation(M_PI)), 0);
    EXPECT_EQ(out.size(), QSize(1920, 1080));
    // A half turn moves (x, y) to (1919 - x, 1079 - y), so the red corner goes from (1919, 0) to
    // (0, 1079).
    EXPECT_EQ(out.pixel(0, 1079), qRgb(255, 0, 0));
    QImage untouched;
    // The turn count and the transform must agree. One turn with an identity transform is refused
    // and the output is left alone.
    EXPECT_NE(RotateCGImageQuarterTurns(image, &untouched, 1, AffineTransform::identity()), 0);
    EXPECT_TRUE(untouched.isNull());
    EXPECT_EQ(RotateCGImageQuarterTurns(QImage(), &untouched, 1, AffineTransform::rotation(M_PI / 2)), -1);
}

TEST(ImageRotation, ImagesOverPixelBuffers) {
    PixelBufferRef argb = PixelBuffer::create(2, 1, PixelFormat::ARGB32);
    const uint8_t pixels[] = {255, 10, 20, 30, 255, 40, 50, 60};
    // With a single row there is no padding between rows to step over, so both pixels can be
    // copied in one go.
    std::memcpy(argb->baseAddress(), pixels, sizeof(pixels));
    QImage copy = QuilAVVideoReader::createCGImageFromCVPixelBuffer(argb);
    EXPECT_EQ(copy.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(copy.pixel(1, 0), qRgb(40, 50, 60));
    PixelBufferRef grey = PixelBuffer::create(3, 2, PixelFormat::Grey8);
    std::weak_ptr<PixelBuffer> watch = grey;
    {
        QImage view = QuilAVVideoReader::createCGImageFromCVPixelBuffer(grey);
        EXPECT_EQ(view.constBits(), grey->baseAddress());  // shares the buffer's memory
        EXPECT_EQ(grey->lockCount(), 1);
        // Gives up the test's reference, leaving the image as the last owner of the buffer.
        grey.reset();
        EXPECT_FALSE(watch.expired());  // the image keeps the buffer
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(QuilAVVideoReader::createCGImageFromCVPixelBuffer(PixelBuffer::create(2, 2, PixelFormat::RGB24)).isNull());
}

}  // namespace
