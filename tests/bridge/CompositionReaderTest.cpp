// Frames through compositions: a generated shaky movie analysed through the engine's exports,
// played through a composition with the stabilising compositor and written as .mp4, comes
// out steady; storyboard clips render from their own frame 0; the composition reader's
// protocol (context before the first request, sources at their own size, requests in flight,
// seek, cancel) with a recording compositor.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "TestCompositions.h"
#include "TestMovies.h"
#include "TestStreams.h"
#include "kit/TestMeter.h"
#include "platform/MovieWriter.h"
#include "platform/PixelFormat.h"

namespace fs = std::filesystem;
using namespace QuilPlatform;
using TestCompositions::Clip;

namespace {

// Plays movies through compositions and checks the frames that come out, their times and their
// numbers. The suite's fixture writes one shaky movie, decodes it back and analyses it once; the
// tests share that movie and its stream through static pointers. A test builds a composition,
// creates a reader for it, calls startReading and then pulls frames with copyNextFrame until the
// status is no longer Frame. Where the subject is the hand-over between reader and compositor, a
// recording compositor takes the stabilising one's place, and its notes are read under its mutex.
// The files go to a temporary folder named after the process id, so test processes running at the
// same time keep apart.
fs::path Dir() {
    const fs::path dir = fs::temp_directory_path() / ("quil_composition_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

// The format here is an OpenCV colour conversion code, not one of the platform's pixel formats.
// The meter takes grey frames one at a time, so they must be passed in playing order.
double Jitter(const std::vector<cv::Mat>& frames, int format) {
    QuillaneBench::QualityMeter meter(TestMeter::Options());
    for (const cv::Mat& f : frames) {
        cv::Mat grey;
        cv::cvtColor(f, grey, format);
        meter.Add(grey);
    }
    return meter.Figures().Jitter;
}

// A shaky movie on disk and its stream, made once for the suite.
class CompositionEndToEnd : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture. A failed ASSERT returns from here at once
    // and leaves the later pointers null.
    static void SetUpTestSuite() {
        movie_ = new std::string((Dir() / "shaky.mp4").string());
        source_ = new std::vector<cv::Mat>(TestCompositions::ShakyFrames(kFrames));
        ASSERT_TRUE(TestCompositions::WriteMovie(*movie_, *source_));
        // The movie as the application decodes it is what gets analysed.
        const std::vector<cv::Mat> decoded = TestCompositions::ReadFrames(*movie_, PixelFormat::BGRA32);
        // Checked before the analysis because Deshaker() and the tests count on kFrames frames; a
        // movie that lost one on the way to disk would shift every later comparison.
        ASSERT_EQ(int(decoded.size()), kFrames);
        // The 30 frames a second given to the analysis is the rate Deshaker() sets on the objects
        // that use this stream.
        stream_ = new std::vector<uint8_t>(TestStreams::Analyse(decoded, 30.0f));
    }
    // Deleting a null pointer does nothing, so this also works after a set-up that stopped half
    // way.
    static void TearDownTestSuite() {
        fs::remove_all(Dir());
        delete movie_;
        delete source_;
        delete stream_;
    }

    // Builds a new object on each call, so that two clips of one storyboard do not share a
    // deshaker. The maximum is kFrames - 1 = 59, the number of the last frame when counting from
    // 0.
    std::shared_ptr<QuilDeshakeObj> Deshaker() const {
        auto d = QuilDeshakeObj::createQuilDeshake();
        d->setFrameRate(30.0);
        d->setMaxFrames(kFrames - 1);
        d->setDataStream(TestStreams::Share(*stream_));
        d->setBypass(false);
        return d;
    }

    // At 30 frames a second this is two seconds of movie. The tests rely on the number: the seek
    // test jumps to frame 59 as the last one, and the storyboard test looks for the second clip at
    // index 60.
    static constexpr int kFrames = 60;
    // Static because gtest makes a new fixture object for each test, and pointers so that the
    // contents are made in SetUpTestSuite and not at program start.
    static std::string* movie_;
    static std::vector<cv::Mat>* source_;
    static std::vector<uint8_t>* stream_;
};
std::string* CompositionEndToEnd::movie_ = nullptr;
std::vector<cv::Mat>* CompositionEndToEnd::source_ = nullptr;
std::vector<uint8_t>* CompositionEndToEnd::stream_ = nullptr;

TEST_F(CompositionEndToEnd, AShakyMovieIsWrittenSteady) {
    ASSERT_FALSE(stream_->empty());
    auto asset = MediaAsset::createWithPath(*movie_);
    auto built = TestCompositions::Storyboard({Clip{asset, Deshaker()}});
    ASSERT_TRUE(built.composition);
    auto reader = CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->startReading()) << reader->error();
    EXPECT_EQ(reader->frameCount(), kFrames);

    const std::string out = (Dir() / "steady.mp4").string();
    auto writer = MovieWriter::create(out);
    VideoSettings video;
    video.width = 640;
    video.height = 360;
    // The writer gets the composition's own frame duration, which fits the times the reader puts
    // on its frames.
    video.frameDuration = built.video->frameDuration;
    ASSERT_TRUE(writer->addVideoInput(video));
    ASSERT_TRUE(writer->startWriting());
    int frames = 0;
    for (;;) {
        ComposedFrame f = reader->copyNextFrame();
        // The end is tested first, since the checks below need a frame with a buffer. Any status
        // other than End or Frame stops the test with the reader's error.
        if (f.status == ComposedFrame::Status::End) break;
        ASSERT_EQ(f.status, ComposedFrame::Status::Frame) << f.error;
        ASSERT_EQ(f.buffer->width(), 640);
        ASSERT_TRUE(writer->appendPixelBuffer(f.buffer, f.time));
        ++frames;
    }
    EXPECT_EQ(frames, kFrames);
    // The file is complete only after this wait, so reading it back has to come later.
    ASSERT_TRUE(writer->finishWritingAndWait()) << writer->error();

    // The result is measured on the decoded file, so the figure covers the whole way: decoding,
    // stabilising, encoding and decoding again.
    const std::vector<cv::Mat> written = TestCompositions::ReadFrames(out, PixelFormat::BGRA32);
    ASSERT_EQ(int(written.size()), kFrames);
    const double jitterIn = Jitter(*source_, cv::COLOR_BGRA2GRAY);
    const double jitterOut = Jitter(written, cv::COLOR_BGRA2GRAY);
    RecordProperty("JitterIn", std::to_string(jitterIn));
    RecordProperty("JitterOut", std::to_string(jitterOut));
    std::cout << "jitter in " << jitterIn << " px, out " << jitterOut << " px, ratio " << jitterIn / jitterOut << "\n";
    // Makes sure the input really shakes. Without it a movie that was steady from the start would
    // say nothing about the stabilising.
    EXPECT_GT(jitterIn, 2.0);
    // At least a fivefold reduction: an input jitter of 3.0 px allows at most 0.6 px in the
    // output. Multiplying instead of dividing keeps the check defined for an output jitter of 0.
    EXPECT_LE(jitterOut * 5.0, jitterIn);
}

// Two clips of one storyboard: the second renders from its own frame 0, so its first frame is
// the first clip's first frame.
TEST_F(CompositionEndToEnd, EachStoryboardClipRendersFromItsOwnFrameZero) {
    auto asset = MediaAsset::createWithPath(*movie_);
    // Both clips use the same asset, but each has a deshaker of its own.
    auto built = TestCompositions::Storyboard({Clip{asset, Deshaker()}, Clip{asset, Deshaker()}});
    ASSERT_TRUE(built.composition);
    auto reader = CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(reader->startReading());
    std::vector<PixelBufferRef> frames;
    for (ComposedFrame f = reader->copyNextFrame(); f.status != ComposedFrame::Status::End; f = reader->copyNextFrame()) {
        ASSERT_EQ(f.status, ComposedFrame::Status::Frame) << f.error;
        // The buffers are kept until the whole run has been read, so the comparisons below also
        // need delivered frames to stay unchanged while later ones are composed.
        frames.push_back(f.buffer);
    }
    ASSERT_EQ(int(frames.size()), 2 * kFrames);
    // Compares frame k of the first clip with frame 60 + k of the whole run, for example 30 with
    // 90. A largest difference of 0 means that no channel of any pixel differs.
    for (int k : {0, 1, 30}) {
        EXPECT_EQ(cv::norm(frames[size_t(k)]->mat(), frames[size_t(kFrames + k)]->mat(), cv::NORM_INF), 0.0) << k;
    }
    // Shows that the pictures do change along the clip; if all frames were alike, the equalities
    // above would hold for any numbering.
    EXPECT_GT(cv::norm(frames[0]->mat(), frames[30]->mat(), cv::NORM_INF), 0.0);
}

// Seeking continues at the frame covering the time with the same pictures as a straight run.
TEST_F(CompositionEndToEnd, SeekAndCancel) {
    auto asset = MediaAsset::createWithPath(*movie_);
    auto built = TestCompositions::Storyboard({Clip{asset, Deshaker()}});
    // A first reader runs through without seeking, and its frames are the reference for every jump
    // below.
    auto straight = CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(straight->startReading());
    std::vector<PixelBufferRef> all;
    for (ComposedFrame f = straight->copyNextFrame(); f.status == ComposedFrame::Status::Frame;
         f = straight->copyNextFrame()) {
        all.push_back(f.buffer);
    }
    ASSERT_EQ(int(all.size()), kFrames);

    auto reader = CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(reader->startReading());
    // Reads a few frames first, so that the first seek interrupts a run already under way.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader->copyNextFrame().status, ComposedFrame::Status::Frame);
    struct Jump {
        double seconds;
        int frame;
    };
    // The jumps go forward, back to the start, forward again and to the last frame. The first asks
    // for a time 0.4 of a frame into frame 40, which must still give frame 40.
    for (const Jump& j : {Jump{40.4 / 30.0, 40}, Jump{0.0, 0}, Jump{10.0 / 30.0, 10}, Jump{59.0 / 30.0, 59}}) {
        SCOPED_TRACE(j.frame);
        // With 30000 ticks a second one frame lasts 1000 ticks, so the start of a frame falls on a
        // whole tick.
        reader->seek(MediaTime::makeWithSeconds(j.seconds, 30000));
        ComposedFrame f = reader->copyNextFrame();
        ASSERT_EQ(f.status, ComposedFrame::Status::Frame);
        // The time delivered is the frame's start, not the time asked for: a seek to 40.4 / 30 =
        // 1.3467 s gives 40 / 30 = 1.3333 s.
        EXPECT_NEAR(f.time.seconds(), j.frame / 30.0, 1e-6);
        EXPECT_EQ(cv::norm(f.buffer->mat(), all[size_t(j.frame)]->mat(), cv::NORM_INF), 0.0);
    }
    // The last jump read frame 59, so nothing is left. The seek that follows shows that a reader
    // which has reached its end can be started again.
    EXPECT_EQ(reader->copyNextFrame().status, ComposedFrame::Status::End);
    reader->seek(MediaTime::zero());
    ASSERT_EQ(reader->copyNextFrame().status, ComposedFrame::Status::Frame);
    reader->cancelReading();
    // What was queued comes out as frames or cancelled, then the end.
    ComposedFrame f = reader->copyNextFrame();
    int left = 0;
    // The bound of ten turns a reader that never reports its end into a failed check below instead
    // of a test that hangs.
    while (f.status != ComposedFrame::Status::End && left < 10) {
        EXPECT_TRUE(f.status == ComposedFrame::Status::Frame || f.status == ComposedFrame::Status::Cancelled);
        f = reader->copyNextFrame();
        ++left;
    }
    EXPECT_EQ(f.status, ComposedFrame::Status::End);
}

// A compositor that records what the reader hands it and answers each request with the
// foreground frame (on its own thread, one at a time).
class RecordingCompositor : public VideoCompositor {
public:
    // No format is asked for here or in the next method; with that, the reader is expected to hand
    // over its sources as ARGB32.
    PixelBufferAttributes sourcePixelBufferAttributes() const override { return {}; }
    PixelBufferAttributes requiredPixelBufferAttributesForRenderContext() const override { return {}; }
    void renderContextChanged(RenderContextRef context) override {
        std::lock_guard lock(m);
        contexts.push_back(context);
    }
    // Notes the request while holding the mutex and leaves the answer to the queue. The block
    // locks the same mutex, so a block that starts at once waits there until this method has
    // returned.
    void startVideoCompositionRequest(VideoCompositionRequestRef request) override {
        std::lock_guard lock(m);
        // Once false it stays false, so a single request that came before any context is enough to
        // fail the check at the end.
        contextBeforeRequest = contextBeforeRequest && !contexts.empty();
        numbered.emplace_back(request->compositionTime().seconds(), request->sourceFrameNumber().value_or(-1));
        // The entry is added before the loop, so a request without sources still counts as one. A
        // source that has no frame is noted with width 0 and format 0.
        sizes.push_back({});
        for (int32_t id : request->sourceTrackIDs()) {
            PixelBufferRef b = request->sourceFrameByTrackID(id);
            sizes.back().emplace_back(id, b ? b->width() : 0, b ? b->pixelFormatType() : 0);
        }
        queue.async([this, request] {
            // Counts the blocks being answered at this moment, not the requests still waiting in
            // the queue.
            const int now = ++inFlight;
            {
                std::lock_guard lock(m);
                maxInFlight = std::max(maxInFlight, now);
            }
            // A short delay gives the reader time to send further requests before this one is
            // answered.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The answer is a new buffer from the render context and takes its size from there; no
            // source pixels are copied into it.
            request->finishWithComposedVideoFrame(request->renderContext()->newPixelBuffer());
            --inFlight;
        });
        ++started;
    }
    // Does nothing, so requests already queued are still answered with frames.
    void cancelAllPendingVideoCompositionRequests() override {}
    void setFrameSize(Size size) override { frameSize = size; }

    // Guards the vectors, contextBeforeRequest and maxInFlight, which the reader's calls, the
    // queue's blocks and the test touch.
    std::mutex m;
    std::vector<RenderContextRef> contexts;
    bool contextBeforeRequest = true;
    std::vector<std::vector<std::tuple<int32_t, int, uint32_t>>> sizes;
    std::vector<std::pair<double, int64_t>> numbered;  // each request's time and source frame number
    std::atomic<int> inFlight{0};
    int maxInFlight = 0;
    std::atomic<int> started{0};
    Size frameSize;
    // Declared last and therefore destroyed first, ahead of the mutex and the counters its blocks
    // use.
    DispatchQueue queue = DispatchQueue::createSerial("recording");
};

TEST_F(CompositionEndToEnd, ReaderHandsTheCompositorWhatItNeeds) {
    // A second, smaller movie on a track of its own.
    const std::string small = (Dir() / "small.mp4").string();
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 10; ++i) {
        cv::Mat f;
        cv::resize((*source_)[size_t(i)], f, cv::Size(320, 180), 0, 0, cv::INTER_AREA);
        frames.push_back(f);
    }
    ASSERT_TRUE(TestCompositions::WriteMovie(small, frames));
    auto composition = std::make_shared<Composition>();
    auto big = composition->addMutableTrack(MediaType::Video);
    auto other = composition->addMutableTrack(MediaType::Video, big->trackID());  // id in use: a new one
    EXPECT_NE(other->trackID(), big->trackID());
    auto bigAsset = MediaAsset::createWithPath(*movie_);
    auto smallAsset = MediaAsset::createWithPath(small);
    ASSERT_TRUE(bigAsset->load() && smallAsset->load());
    const auto bigTrack = bigAsset->tracksWithMediaType(MediaType::Video)[0];
    const auto smallTrack = smallAsset->tracksWithMediaType(MediaType::Video)[0];
    ASSERT_TRUE(big->insertTimeRange({MediaTime::zero(), MediaTime::make(1, 3)}, bigAsset, bigTrack, MediaTime::zero()));
    ASSERT_TRUE(other->insertTimeRange(smallTrack->timeRange, smallAsset, smallTrack, MediaTime::zero()));
    // The range is 1/3 s, which is 10 frames at 30 a second. The track ids are set separately, so
    // that the small movie is the foreground and the big one the unprocessed source.
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(0, {MediaTime::zero(), MediaTime::make(1, 3)});
    instruction->setForegroundTrackID(other->trackID());
    instruction->setUnprocessedTrackID(big->trackID());
    auto video = std::make_shared<VideoComposition>();
    // Fractions on purpose: the frames and the render context must be rounded to 100 x 61, while
    // setFrameSize must receive 100.4 x 60.6 as it stands.
    video->renderSize = {100.4, 60.6};
    video->frameDuration = MediaTime::make(1, 30);
    video->instructions = {instruction};
    auto compositor = std::make_shared<RecordingCompositor>();
    // Returns the compositor the test already holds, so its notes can be read after the run.
    video->customVideoCompositorFactory = [compositor] { return compositor; };
    auto reader = CompositionReader::create(composition, video);
    reader->setMaxRequestsInFlight(3);
    ASSERT_TRUE(reader->startReading());
    int n = 0;
    for (ComposedFrame f = reader->copyNextFrame(); f.status == ComposedFrame::Status::Frame; f = reader->copyNextFrame()) {
        EXPECT_EQ(f.buffer->width(), 100);
        EXPECT_EQ(f.buffer->height(), 61);
        ++n;
    }
    // The loop above ends at any status other than Frame, so the count is what reveals a run that
    // broke off early.
    EXPECT_EQ(n, 10);
    std::lock_guard lock(compositor->m);
    EXPECT_TRUE(compositor->contextBeforeRequest);
    ASSERT_EQ(compositor->contexts.size(), 1u);
    EXPECT_EQ(compositor->contexts[0]->size(), (Size{100, 61}));
    EXPECT_EQ(compositor->frameSize, (Size{100.4, 60.6}));
    ASSERT_EQ(compositor->sizes.size(), 10u);
    for (const auto& request : compositor->sizes) {
        ASSERT_EQ(request.size(), 2u);
        // The sources come foreground first and then unprocessed, each at its own movie's width
        // and not scaled to the render size.
        EXPECT_EQ(request[0], std::make_tuple(other->trackID(), 320, PixelFormat::ARGB32));
        EXPECT_EQ(request[1], std::make_tuple(big->trackID(), 640, PixelFormat::ARGB32));
    }
    EXPECT_GE(compositor->maxInFlight, 1);
    EXPECT_LE(reader->frameCount(), 10);
}

// A composition that follows its source's frames (a phone's movie at 25 and 45 ms steps),
// trimmed to start between two frames: each frame of the range comes at its own time from the
// range's start, numbered from the frame the movie's frame table shows at that start.
TEST_F(CompositionEndToEnd, FollowingTheSourceKeepsEachFramesTimeAndNumber) {
    auto asset = MediaAsset::createWithPath(TestMovies::Path("phone_vfr.mp4"));
    ASSERT_TRUE(asset->load());
    const auto track = asset->tracksWithMediaType(MediaType::Video)[0];
    ASSERT_TRUE(track->followsFrameTable());
    const double rate = track->nominalFrameRate;
    // If the nominal rate is the mean 20 / 0.7 = 28.57, the start is 0.455 s, between frame 14 at
    // 0.43 s and frame 15 at 0.475 s.
    const MediaTime start = MediaTime::makeWithSeconds(13 / rate, 90000), length = MediaTime::makeWithSeconds(34 / rate, 90000);
    auto composition = std::make_shared<Composition>();
    auto lead = composition->addMutableTrack(MediaType::Video);
    ASSERT_TRUE(lead->insertTimeRange({start, length}, asset, track, MediaTime::zero()));
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(lead->trackID(), {MediaTime::zero(), length});
    instruction->setForegroundTrackID(lead->trackID());
    auto video = std::make_shared<VideoComposition>();
    video->renderSize = {64, 48};
    video->frameDuration = MediaTime::makeWithSeconds(1 / rate, 90000);
    video->followsSourceFrames = true;
    video->instructions = {instruction};
    auto compositor = std::make_shared<RecordingCompositor>();
    video->customVideoCompositorFactory = [compositor] { return compositor; };
    auto reader = CompositionReader::create(composition, video);
    ASSERT_TRUE(reader->startReading());
    std::vector<double> times;
    for (ComposedFrame f = reader->copyNextFrame(); f.status == ComposedFrame::Status::Frame; f = reader->copyNextFrame()) {
        times.push_back(f.time.seconds());
    }
    // Frame n of the movie is shown at 0.7 floor(n / 20) + (25 ms steps, then 45 ms steps).
    auto timeOf = [](int n) { const int r = n % 20; return 0.7 * (n / 20) + (r < 10 ? 0.025 * r : 0.25 + 0.045 * (r - 10)); };
    // Steps on while the next frame begins at or before the start, which leaves the frame on show
    // at that moment. The movie's own table must give the same number.
    int shown = 0;
    while (timeOf(shown + 1) <= start.seconds()) ++shown;
    ASSERT_EQ(track->frameAtTime(start), shown);
    std::vector<std::pair<double, int64_t>> expected;
    for (int n = 0; n < 60; ++n) {
        const double t = timeOf(n);
        // Only frames that begin inside the half-open range are expected. The frame on show at the
        // start has number 0 but began earlier, so the first one delivered normally has number 1:
        // with frame 14 on show, frame 15 comes at 0.475 - 0.455 = 0.02 s.
        if (t >= start.seconds() && t < (start + length).seconds()) expected.emplace_back(t - start.seconds(), n - shown);
    }
    ASSERT_EQ(times.size(), expected.size());
    std::lock_guard lock(compositor->m);
    ASSERT_EQ(compositor->numbered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The allowed 0.1 ms covers rounding to ticks of 1/90000 s, about 0.011 ms each.
        EXPECT_NEAR(times[i], expected[i].first, 1e-4) << i;
        EXPECT_NEAR(compositor->numbered[i].first, expected[i].first, 1e-4) << i;
        EXPECT_EQ(compositor->numbered[i].second, expected[i].second) << i;
    }
}

// A composition without a render size: its compositor keeps the class-level size, and the
// frames come at the composition's natural size.
TEST_F(CompositionEndToEnd, CompositionWithoutRenderSizeUsesTheClassSlot) {
    auto asset = MediaAsset::createWithPath(*movie_);
    auto built = TestCompositions::Storyboard({Clip{asset, Deshaker()}});
    ASSERT_TRUE(built.composition);
    built.video->renderSize = {};
    std::shared_ptr<QuilCustomVideoCompositor> made;
    // Keeps hold of the compositor the reader has made, so its size can be checked from outside.
    built.video->customVideoCompositorFactory = [&made] {
        made = QuilCustomVideoCompositor::create();
        return made;
    };
    // Has to be set before the reader asks the factory for a compositor, as that is when the size
    // is taken over.
    QuilCustomVideoCompositor::setClassFrameSize({320, 180});
    auto reader = CompositionReader::create(built.composition, built.video);
    ASSERT_TRUE(reader->startReading()) << reader->error();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->frameSize(), (Size{320, 180}));
    // The size has been used up by the one compositor made, so it cannot reach a later one.
    EXPECT_EQ(QuilCustomVideoCompositor::classFrameSize(), Size{});
    ComposedFrame f = reader->copyNextFrame();
    ASSERT_EQ(f.status, ComposedFrame::Status::Frame);
    // The compositor's 320 x 180 does not decide the output, which keeps the movie's 640 x 360.
    EXPECT_EQ(f.buffer->width(), 640);
    EXPECT_EQ(f.buffer->height(), 360);
    reader->cancelReading();
}

}  // namespace
