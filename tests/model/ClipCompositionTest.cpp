/*
 * Checks how a clip turns its trim, rotation, proxy and export choice into a composition plus the
 * video composition that drives rendering. The fixture's tests build a clip on a sample movie,
 * call buildComposition and look at the resulting tracks, time ranges and compositor instruction;
 * one of them also reads composed frames back and compares their grey level with the movie's own.
 * The engine's bridge factory is installed before a clip is made, since the clip gets its deshaker
 * from it, and that global state is cleared afterwards.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "model/QuilClip.h"
#include "model/QuilEngineBridge.h"
#include "platform/Composition.h"
#include "platform/AssetReader.h"
#include "platform/CompositionReader.h"
#include "platform/CompositionValidation.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;

namespace {

// A preview is halved in both directions once the frame passes 1920x1080 in either one: 1920x1088
// becomes 960x544 and 2048x1080 becomes 1024x540, while an export keeps the full 3840x2160. The
// limit applies to the unrotated frame, so a turned 1920x1080 stays at 1080x1920 although its
// height is more than 1080.
TEST(ClipComposition, RenderSizes) {
    struct Case {
        Size frame;
        bool rotated;
        double par;
        bool forExport;
        Size size;
    };
    const AffineTransform quarter = AffineTransform::rotation(-M_PI / 2);
    // The pixel aspect ratio stretches the width only: 1440 * 4/3 gives 1920, and 720 * 10/11
    // gives 654.54..., which is not rounded to a whole pixel.
    const Case cases[] = {
        {{3840, 2160}, false, 1, false, {1920, 1080}}, {{3840, 2160}, false, 1, true, {3840, 2160}},
        {{1920, 1080}, false, 1, false, {1920, 1080}}, {{1920, 1088}, false, 1, false, {960, 544}},
        {{2048, 1080}, false, 1, false, {1024, 540}},  {{1920, 1080}, true, 1, false, {1080, 1920}},
        {{1920, 1080}, true, 1, true, {1080, 1920}},   {{1440, 1080}, false, 4.0 / 3, false, {1920, 1080}},
        {{720, 480}, false, 10.0 / 11, true, {7200.0 / 11, 480}},
    };
    for (const Case& c : cases) {
        const Size size = QuilClip::CompositionRenderSize(c.frame, c.rotated ? quarter : AffineTransform::identity(), c.par, c.forExport);
        // The width gets a tolerance because 7200/11 has no exact double; the height is expected
        // exactly.
        EXPECT_NEAR(size.width, c.size.width, 1e-9) << c.frame.width << "x" << c.frame.height;
        EXPECT_EQ(size.height, c.size.height) << c.frame.width << "x" << c.frame.height;
    }
}

class ClipCompositionTest : public ::testing::Test {
protected:
    void SetUp() override { InstallEngineBridgeFactory(); }
    // The factory and the logo image are process-wide, so leaving them set would carry them into
    // the next test. The pump comes last to run what is still waiting on the main queue.
    void TearDown() override {
        SetBridgeFactory({});
        SetWatermarkImage(QImage());
        MainQueuePump();
    }
    QuilClipRef Clip(const char* movie) {
        return QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path(movie))));
    }
    // A failed size check is recorded but does not end the test, so the caller gets null for an
    // empty list, and also when the first instruction is of another type. Tests that use the
    // result without a check rely on there being one.
    static std::shared_ptr<QuilCustomVideoCompositionInstruction> Instruction(const VideoComposition& vc) {
        EXPECT_EQ(vc.instructions.size(), 1u);
        return vc.instructions.empty() ? nullptr : std::dynamic_pointer_cast<QuilCustomVideoCompositionInstruction>(vc.instructions[0]);
    }
};

// The grey level of the counting pattern's low band in a 32-bit ARGB buffer.
int Grey(const PixelBufferRef& buffer) { return buffer->baseAddress()[10 * buffer->bytesPerRow() + 40 + 1]; }

// The movie's own frame at `seconds`, decoded to 32-bit ARGB the way compositions get it.
PixelBufferRef ArgbFrameAt(const MediaAssetRef& asset, double seconds) {
    auto reader = AssetReader::create(asset);
    // The movie must have a video track, as front() on an empty list is undefined.
    const auto track = asset->tracksWithMediaType(MediaType::Video).front();
    // The range stays open at the end because just one sample is taken from it; cancelReading
    // drops the rest.
    reader->setTimeRange({MediaTime::makeWithSeconds(seconds, track->naturalTimeScale), MediaTime::positiveInfinity()});
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::ARGB32;
    auto output = AssetReaderTrackOutput::create(track, settings);
    reader->addOutput(output);
    reader->startReading();
    const SampleBufferRef sample = output->copyNextSampleBuffer();
    reader->cancelReading();
    return sample ? sample->imageBuffer : nullptr;
}

// A trim of 2 s to 5 s has to appear in the composition as 0 s to 3 s: the instruction starts at
// zero, while the track segment still points at 2 s in the source. Decoded frames then confirm the
// mapping end to end.
TEST_F(ClipCompositionTest, ATrimmedClipStartsAtZeroAndReadsFromItsStart) {
    auto clip = Clip("model_25_10s.mov");
    clip->setStartTime(MediaTime::makeWithSeconds(2, 600));
    clip->setEndTime(MediaTime::makeWithSeconds(5, 600));
    auto vc = std::make_shared<VideoComposition>();
    auto composition = clip->buildComposition(vc, false);
    ASSERT_TRUE(composition);
    EXPECT_EQ(vc->renderSize, (Size{320, 240}));
    EXPECT_EQ(composition->naturalSize, (Size{320, 240}));
    // At 25 frames a second one frame lasts 1/25 = 0.04 s.
    EXPECT_NEAR(vc->frameDuration.seconds(), 0.04, 1e-9);
    EXPECT_EQ(QuilCustomVideoCompositor::classFrameSize(), Size{});  // the size travels with the composition
    auto instruction = Instruction(*vc);
    ASSERT_TRUE(instruction);
    EXPECT_EQ(instruction->timeRange().start.seconds(), 0.0);
    EXPECT_NEAR(instruction->timeRange().duration.seconds(), 3.0, 1e-9);
    const auto videos = composition->tracksWithMediaType(MediaType::Video);
    ASSERT_EQ(videos.size(), 1u);
    ASSERT_EQ(videos[0]->segments().size(), 1u);
    EXPECT_NEAR(videos[0]->segments()[0].sourceRange.start.seconds(), 2.0, 1e-9);
    EXPECT_NEAR(videos[0]->segments()[0].sourceRange.duration.seconds(), 3.0, 1e-9);
    // Without a proxy one track serves as both the processed and the unprocessed picture, so both
    // IDs name it.
    EXPECT_EQ(instruction->foregroundTrackID(), videos[0]->trackID());
    EXPECT_EQ(instruction->unprocessedTrackID(), videos[0]->trackID());
    EXPECT_EQ(instruction->deshaker(), clip->deshaker()->renderObject());
    const auto audios = composition->tracksWithMediaType(MediaType::Audio);
    ASSERT_EQ(audios.size(), 1u);
    // The audio length may differ from 3 s by up to 30 ms, where the video is held to a
    // nanosecond.
    EXPECT_NEAR(audios[0]->timeRange().duration.seconds(), 3.0, 0.03);
    EXPECT_TRUE(clip->deshaker()->bypass());  // playback builds leave the bypass alone

    // The composition's first frame is the clip's first frame (unprocessed: not analysed).
    auto reader = CompositionReader::create(composition, vc);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->startReading()) << reader->error();
    const ComposedFrame frame = reader->copyNextFrame();
    ASSERT_EQ(frame.status, ComposedFrame::Status::Frame) << frame.error;
    EXPECT_EQ(frame.buffer->width(), 320);
    const auto asset = clip->assetItem()->urlAsset();
    EXPECT_EQ(Grey(frame.buffer), Grey(ArgbFrameAt(asset, 2.0)));
    // 1.96 s is one frame (0.04 s) before the start. Its grey level must differ, otherwise the
    // match above could not reveal a start that is one frame early. The next composed frame then
    // has to match 2.04 s.
    EXPECT_NE(Grey(frame.buffer), Grey(ArgbFrameAt(asset, 1.96)));
    EXPECT_EQ(Grey(reader->copyNextFrame().buffer), Grey(ArgbFrameAt(asset, 2.04)));
    reader->cancelReading();
}

// The untouched composition must pass without a log line first, so that the lines collected later
// can only come from the faults put in below.
TEST_F(ClipCompositionTest, TheClipAnswersValidationByLoggingEachFault) {
    auto clip = Clip("model_25_10s.mov");
    clip->setEndTime(MediaTime::makeWithSeconds(3, 600));
    auto vc = std::make_shared<VideoComposition>();
    auto composition = clip->buildComposition(vc, false);
    ASSERT_TRUE(composition);
    std::vector<std::string> log;
    // The sink writes into a local vector by reference, so it has to be taken out again before
    // this test returns.
    SetSystemLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
    EXPECT_TRUE(ValidateVideoComposition(*vc, *composition, clip.get()));
    EXPECT_TRUE(log.empty());
    // Every fault is logged and validation goes on to the next.
    vc->frameDuration = MediaTime::invalid();
    // The instruction covers 1 s to 3 s of a 3 s composition, which leaves 0 s to 1 s uncovered,
    // and it will ask for track 42, which the composition does not have.
    auto bad = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(0, MediaTimeRange::make(MediaTime::make(1, 1), MediaTime::make(2, 1)));
    bad->setForegroundTrackID(42);
    vc->instructions = {bad};
    EXPECT_FALSE(ValidateVideoComposition(*vc, *composition, clip.get()));
    // Removed before the assertion below, which on failure would return from the test with the
    // sink still referring to the vector.
    SetSystemLogSinkForTesting(nullptr);
    // Three faults give four lines because the uncovered time is logged as a message followed by
    // the range itself.
    ASSERT_EQ(log.size(), 4u) << testing::PrintToString(log);
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    EXPECT_EQ(log[0].rfind("shouldContinueValidatingAfterFindingInvalidValueForKey: <VideoComposition", 0), 0u);
    EXPECT_NE(log[0].find(">: key: frameDuration"), std::string::npos) << log[0];
    EXPECT_EQ(log[1].rfind("shouldContinueValidatingAfterFindingEmptyTimeRange: <VideoComposition", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "{{0/1 = 0.000}, {1/1 = 1.000}}");
    EXPECT_EQ(log[3].rfind("shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction: <VideoCompositionInstruction", 0), 0u) << log[3];
    EXPECT_NE(log[3].find("requiredSourceTrackIDs = (42)> asset: <Composition"), std::string::npos) << log[3];
}

// The trim asks for 3 s, but the proxy lasts only 30 frames at 30000/1001, which is 1.001 s, so
// both tracks are cut to that. The movie still starts at 2 s in its source, while the proxy is
// read from its own beginning.
TEST_F(ClipCompositionTest, AShorterProxyShortensBothTracks) {
    auto clip = Clip("model_25_10s.mov");
    clip->setStartTime(MediaTime::makeWithSeconds(2, 600));
    clip->setEndTime(MediaTime::makeWithSeconds(5, 600));
    clip->setProxyURL(TestMovies::Path("model_2997.mp4"));
    // setProxyURL can return before the movie is loaded, so the build has to wait for the asset to
    // appear.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return clip->proxyURLAsset() != nullptr; }, kHangGuard));
    auto vc = std::make_shared<VideoComposition>();
    auto composition = clip->buildComposition(vc, false);
    const auto videos = composition->tracksWithMediaType(MediaType::Video);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_NEAR(videos[0]->timeRange().duration.seconds(), 1.001, 1e-6);
    EXPECT_NEAR(videos[1]->timeRange().duration.seconds(), 1.001, 1e-6);
    EXPECT_NEAR(videos[0]->segments()[0].sourceRange.start.seconds(), 2.0, 1e-9);
    EXPECT_NEAR(videos[1]->segments()[0].sourceRange.start.seconds(), 0.0, 1e-9);
    auto instruction = Instruction(*vc);
    // The proxy, as the second track, supplies the processed picture, and the original remains the
    // unprocessed one.
    EXPECT_EQ(instruction->foregroundTrackID(), videos[1]->trackID());
    EXPECT_EQ(instruction->unprocessedTrackID(), videos[0]->trackID());
    EXPECT_NEAR(instruction->timeRange().duration.seconds(), 1.001, 1e-6);
}

// The logo needs three things together: an export, display mode 1 or 2, and an image that is not
// null. The animation flag goes with the logo, whereas the bypass depends on the export alone.
TEST_F(ClipCompositionTest, ExportsClearTheBypassAndCarryTheLogoOnlyInSplitModes) {
    // The pixels are uninitialised; the checks below only ask whether the image is null.
    SetWatermarkImage(QImage(8, 8, QImage::Format_ARGB32));
    struct Case {
        bool forExport;
        int64_t displayMode;
        bool logo;
    };
    for (const Case& c : {Case{true, 0, false}, Case{true, 1, true}, Case{true, 2, true}, Case{false, 1, false}}) {
        // A fresh clip for each case, because an export build changes the deshaker's bypass and
        // the next case would inherit it.
        auto clip = Clip("model_25.mov");
        clip->deshaker()->setDisplayMode(c.displayMode);
        auto vc = std::make_shared<VideoComposition>();
        clip->buildComposition(vc, c.forExport);
        auto instruction = Instruction(*vc);
        EXPECT_EQ(!instruction->watermarkImageRef().isNull(), c.logo) << c.forExport << " mode " << c.displayMode;
        EXPECT_EQ(instruction->enableAnimation(), c.logo);
        EXPECT_EQ(clip->deshaker()->bypass(), !c.forExport);
    }
    // Without a logo image an export in a split mode carries none.
    SetWatermarkImage(QImage());
    auto clip = Clip("model_25.mov");
    clip->deshaker()->setDisplayMode(1);
    auto vc = std::make_shared<VideoComposition>();
    clip->buildComposition(vc, true);
    EXPECT_FALSE(Instruction(*vc)->enableAnimation());
}

// A quarter-turned 320x240 movie renders at 240x320, with the turn present both on the track and
// in the instruction.
TEST_F(ClipCompositionTest, RotatedAndEmptyClips) {
    auto rotated = Clip("model_25_rot90.mp4");
    auto vc = std::make_shared<VideoComposition>();
    auto composition = rotated->buildComposition(vc, false);
    EXPECT_EQ(vc->renderSize, (Size{240, 320}));
    const auto videos = composition->tracksWithMediaType(MediaType::Video);
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_FALSE(videos[0]->preferredTransform.isIdentity());
    EXPECT_FALSE(Instruction(*vc)->transform().isIdentity());

    // Without a video composition to fill in, the build gives null.
    EXPECT_EQ(rotated->buildComposition(nullptr, false), nullptr);
    auto sound = Clip("audio.mp4");
    // A new object, so that the checks for no instructions and no frame duration do not see the
    // values of the rotated build.
    vc = std::make_shared<VideoComposition>();
    composition = sound->buildComposition(vc, false);
    ASSERT_TRUE(composition);
    // A movie with sound only still gives a composition, but an empty one: not even its audio is
    // inserted. A non-null result therefore does not mean that there is something to play.
    EXPECT_TRUE(composition->tracks().empty());
    EXPECT_TRUE(vc->instructions.empty());
    EXPECT_FALSE(vc->frameDuration.isValid());
}

}  // namespace
