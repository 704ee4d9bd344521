// Compositions without movies: track ids, segments placed and split on insertion, the
// render context's size and pool, requests finished exactly once, instruction lookup.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/Composition.h"

using namespace QuilPlatform;

namespace {

// A source track described by values alone: media type, a range from zero, and a 640 x 360 size.
// The insertion tests need no movie file, because clamping and placing are checked against these
// fields.
AssetTrackRef Track(MediaType type, double seconds) {
    auto t = std::make_shared<AssetTrack>();
    t->mediaType = type;
    t->timeRange = {MediaTime::zero(), MediaTime::makeWithSeconds(seconds, 600)};
    t->naturalSize = {640, 360};
    return t;
}

// Times in 600ths of a second, so the halves and whole seconds used below are exact: 2.5 s is
// 1500/600.
MediaTime S(double seconds) { return MediaTime::makeWithSeconds(seconds, 600); }

TEST(Composition, TrackIdsAreChosenByTheComposition) {
    Composition c;
    EXPECT_EQ(c.addMutableTrack(MediaType::Video)->trackID(), 1);
    // A preferred id of 0 asks for no particular id, so the composition picks the next one, 2.
    EXPECT_EQ(c.addMutableTrack(MediaType::Audio, 0)->trackID(), 2);
    EXPECT_EQ(c.addMutableTrack(MediaType::Video, 7)->trackID(), 7);
    // An id already in use is not shared or refused: the second request for 7 gets 3, the lowest
    // id still free after 1, 2 and 7.
    EXPECT_EQ(c.addMutableTrack(MediaType::Video, 7)->trackID(), 3);
    EXPECT_EQ(c.tracksWithMediaType(MediaType::Video).size(), 3u);
    EXPECT_EQ(c.trackWithID(2)->mediaType(), MediaType::Audio);
    EXPECT_EQ(c.trackWithID(5), nullptr);
}

TEST(Composition, SegmentsAreClampedPlacedAndSplit) {
    auto asset = MediaAsset::createWithPath("/nonexistent.mov");
    Composition c;
    auto track = c.addMutableTrack(MediaType::Video);
    const AssetTrackRef ten = Track(MediaType::Video, 10.0);
    std::string error;
    // A trimmed range 2..5 s at time 0.
    ASSERT_TRUE(track->insertTimeRange({S(2), S(3)}, asset, ten, MediaTime::zero()));
    EXPECT_EQ(track->timeRange().end(), S(3));
    EXPECT_EQ(track->naturalSize, (Size{640, 360}));
    // Clamped to the source track: 8..12 s gives 2 s, appended at 3 s.
    ASSERT_TRUE(track->insertTimeRange({S(8), S(4)}, asset, ten, S(3)));
    EXPECT_EQ(c.duration(), S(5));
    // Inserted at 1 s: the first segment splits, the rest moves back by 1 s.
    ASSERT_TRUE(track->insertTimeRange({S(0), S(1)}, asset, ten, S(1)));
    // Before the last insertion the track held 0..3 s (source 2..5) and 3..5 s (source 8..10). The
    // cut at 1 s leaves 0..1 from source 2 and sends the remainder, from source 3, to 2..4; the
    // appended piece moves to 4..6.
    const auto& segs = track->segments();
    ASSERT_EQ(segs.size(), 4u);
    const double expected[4][3] = {{0, 2, 1}, {1, 0, 1}, {2, 3, 2}, {4, 8, 2}};  // at, source start, length
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(segs[i].targetRange.start, S(expected[i][0])) << i;
        EXPECT_EQ(segs[i].sourceRange.start, S(expected[i][1])) << i;
        EXPECT_EQ(segs[i].targetRange.duration, S(expected[i][2])) << i;
        EXPECT_EQ(segs[i].sourceRange.duration, S(expected[i][2])) << i;
    }
    EXPECT_EQ(track->segmentForTime(S(2.5))->sourceRange.start, S(3));
    // Segment ranges exclude their end, so 6 s, the end of the last segment, belongs to none.
    EXPECT_EQ(track->segmentForTime(S(6)), nullptr);
    // Refusals change nothing.
    EXPECT_FALSE(track->insertTimeRange({S(11), S(1)}, asset, ten, S(0), &error));
    // The track ends at 6 s, so an insertion at 7 s would leave a gap; one exactly at the end is
    // accepted, as the append at 3 s showed.
    EXPECT_FALSE(track->insertTimeRange({S(0), S(1)}, asset, ten, S(7), &error));
    // The range 0..1 s fits this 5 s source, so the refusal comes from the media type alone.
    EXPECT_FALSE(track->insertTimeRange({S(0), S(1)}, asset, Track(MediaType::Audio, 5), S(0), &error));
    EXPECT_FALSE(track->insertTimeRange({S(0), S(1)}, nullptr, ten, S(0), &error));
    EXPECT_EQ(track->segments().size(), 4u);
}

TEST(Composition, RenderContextRoundsToWholePixels) {
    // A width of 0 marks a size for which no context may be created.
    struct Case {
        Size size;
        int w, h;
    };
    // Halves round up (10.5 gives 11) and smaller fractions down (2.49 gives 2). A width of 0.4
    // rounds to 0, which leaves no pixels to render.
    for (const Case& k : {Case{{654.545, 480}, 655, 480}, Case{{1920, 1080}, 1920, 1080}, Case{{0.4, 10}, 0, 0},
                          Case{{10.5, 2.49}, 11, 2}}) {
        auto ctx = VideoCompositionRenderContext::create(k.size);
        if (k.w == 0) {
            EXPECT_EQ(ctx, nullptr);
            continue;
        }
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->size(), (Size{double(k.w), double(k.h)}));
        PixelBufferRef b = ctx->newPixelBuffer();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->width(), k.w);
        EXPECT_EQ(b->height(), k.h);
        EXPECT_EQ(b->pixelFormatType(), PixelFormat::ARGB32);
    }
}

TEST(Composition, RequestsFinishExactlyOnce) {
    using Outcome = AsynchronousVideoCompositionRequest::Outcome;
    // The handlers write here by reference, so the list is declared before the requests and
    // outlives them.
    std::vector<Outcome> seen;
    auto make = [&] {
        return std::make_shared<AsynchronousVideoCompositionRequest>(
            MediaTime::zero(), nullptr, nullptr, std::vector<std::pair<int32_t, PixelBufferRef>>{{3, PixelBuffer::create(2, 2, PixelFormat::ARGB32)}},
            [&](Outcome o, PixelBufferRef, const std::string&) { seen.push_back(o); });
    };
    auto a = make();
    EXPECT_EQ(a->sourceTrackIDs(), std::vector<int32_t>{3});
    EXPECT_TRUE(a->sourceFrameByTrackID(3));
    EXPECT_FALSE(a->sourceFrameByTrackID(4));
    // The first finish wins. The two later calls return false and must not reach the handler
    // again, or the list checked at the end would be longer.
    EXPECT_TRUE(a->finishCancelledRequest());
    EXPECT_FALSE(a->finishWithComposedVideoFrame(PixelBuffer::create(2, 2, PixelFormat::ARGB32)));
    EXPECT_FALSE(a->finishWithError());
    // No frame is an error; a request dropped unfinished finishes with an error.
    EXPECT_TRUE(make()->finishWithComposedVideoFrame(nullptr));
    // The temporary is destroyed at the end of this statement, so its outcome is recorded before
    // the check below.
    make();
    EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::Cancelled, Outcome::Error, Outcome::Error}));
}

TEST(Composition, InstructionForTime) {
    // An instruction with only a range; passthroughTrackID is left to the base class, whose
    // default of 0 is checked at the end.
    struct Fixed : VideoCompositionInstruction {
        explicit Fixed(MediaTimeRange r) : range(r) {}
        MediaTimeRange timeRange() const override { return range; }
        std::optional<std::vector<int32_t>> requiredSourceTrackIDs() const override { return std::nullopt; }
        MediaTimeRange range;
    };
    VideoComposition v;
    auto first = std::make_shared<Fixed>(MediaTimeRange{S(0), S(2)});
    auto second = std::make_shared<Fixed>(MediaTimeRange{S(2), S(3)});
    v.instructions = {first, second};
    EXPECT_EQ(v.instructionForTime(S(0)), first);
    EXPECT_EQ(v.instructionForTime(S(1.999)), first);
    // Ranges include their start and exclude their end: 2 s belongs to the second instruction, and
    // 5 s, where that one ends, to none.
    EXPECT_EQ(v.instructionForTime(S(2)), second);
    EXPECT_EQ(v.instructionForTime(S(5)), nullptr);
    EXPECT_EQ(first->passthroughTrackID(), 0);
}

}  // namespace
