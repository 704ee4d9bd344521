/*
 * Checks the validation of a video composition against its tracks, and the text dump of both. The
 * validation test builds one composition from a real movie, then runs a table of video
 * compositions over it. Each run passes a recorder whose callbacks turn faults into short strings,
 * so their kind and order can be compared with the expected list; its answer decides whether the
 * walk goes on. The dump test redirects the system log into a list and checks the lines by
 * position, so it depends on the order in which they are written.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/CompositionValidation.h"

using namespace QuilPlatform;

namespace {

// An instruction with a fixed range and a fixed list of required tracks. The list is always
// present, even when empty, so validation has ids to look up.
class Instruction : public VideoCompositionInstruction {
public:
    Instruction(MediaTimeRange range, std::vector<int32_t> ids) : range_(range), ids_(std::move(ids)) {}
    MediaTimeRange timeRange() const override { return range_; }
    std::optional<std::vector<int32_t>> requiredSourceTrackIDs() const override { return ids_; }

private:
    MediaTimeRange range_;
    std::vector<int32_t> ids_;
};

// Records the faults in order ("key:renderSize", "empty:start+duration", "range", "track"); answers
// `goOn`.
class Recorder : public VideoCompositionValidationHandling {
public:
    bool shouldContinueValidatingAfterFindingInvalidValueForKey(const VideoComposition&, const std::string& key) override {
        faults.push_back("key:" + key);
        return goOn;
    }
    bool shouldContinueValidatingAfterFindingEmptyTimeRange(const VideoComposition&, MediaTimeRange range) override {
        // Three decimals keep the text stable: a hole from 15/10 lasting 5/10 becomes
        // "empty:1.500+0.500".
        char text[64];
        std::snprintf(text, sizeof text, "empty:%.3f+%.3f", range.start.seconds(), range.duration.seconds());
        faults.push_back(text);
        return goOn;
    }
    bool shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(const VideoComposition&, const VideoCompositionInstruction&) override {
        faults.push_back("range");
        return goOn;
    }
    bool shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(const VideoComposition&, const VideoCompositionInstruction&,
                                                                         const Composition&) override {
        faults.push_back("track");
        return goOn;
    }
    std::vector<std::string> faults;
    // The answer given to every fault; true lets the walk go on and collect later faults as well.
    bool goOn = true;
};

MediaTimeRange Range(int64_t start, int64_t duration) { return MediaTimeRange::make(MediaTime::make(start, 10), MediaTime::make(duration, 10)); }

TEST(CompositionValidation, FaultsAreReportedInOrderAndTheHandlerMayStop) {
    // Two seconds of video in track 1 and of sound in track 2.
    auto asset = MediaAsset::createWithPath(TestMovies::Path("model_25.mov"));
    ASSERT_TRUE(asset->load());
    Composition composition;
    const auto video = composition.addMutableTrack(MediaType::Video);
    ASSERT_TRUE(video->insertTimeRange(Range(0, 20), asset, asset->tracksWithMediaType(MediaType::Video).front(), MediaTime::zero()));
    const auto audio = composition.addMutableTrack(MediaType::Audio);
    ASSERT_TRUE(audio->insertTimeRange(Range(0, 20), asset, asset->tracksWithMediaType(MediaType::Audio).front(), MediaTime::zero()));
    // The composition chooses the ids, so the table below takes them from the tracks instead of
    // assuming 1 and 2.
    const int32_t v = video->trackID(), a = audio->trackID();

    struct Case {
        const char* name;
        Size renderSize;
        MediaTime frameDuration;
        std::vector<std::pair<MediaTimeRange, std::vector<int32_t>>> instructions;
        std::vector<std::string> faults;
    };
    const Size size{320, 240};
    const MediaTime fd = MediaTime::make(1, 25);
    // An instruction with a bad range does not count as cover. In the overlap case the second one
    // starts at 1.0 s, before the first ends at 1.5 s, so it is reported and 1.5..2.0 s is then
    // reported as empty. The zero-length one at 2.0 s leaves no hole, as the first already covers
    // everything. One unknown id is enough for a track fault even beside a valid one, and so is an
    // id whose track holds sound.
    const Case cases[] = {
        {"sound", size, fd, {{Range(0, 10), {v}}, {Range(10, 10), {v}}}, {}},
        {"no render size", Size{0, 240}, fd, {{Range(0, 20), {v}}}, {"key:renderSize"}},
        {"no frame duration", size, MediaTime::invalid(), {{Range(0, 20), {v}}}, {"key:frameDuration"}},
        {"no instruction", size, fd, {}, {"key:instructions"}},
        {"hole at the start", size, fd, {{Range(5, 15), {v}}}, {"empty:0.000+0.500"}},
        {"hole at the end", size, fd, {{Range(0, 15), {v}}}, {"empty:1.500+0.500"}},
        {"overlap", size, fd, {{Range(0, 15), {v}}, {Range(10, 10), {v}}}, {"range", "empty:1.500+0.500"}},
        {"empty instruction", size, fd, {{Range(0, 20), {v}}, {Range(20, 0), {v}}}, {"range"}},
        {"missing track", size, fd, {{Range(0, 20), {v, 9}}}, {"track"}},
        {"sound track", size, fd, {{Range(0, 20), {a}}}, {"track"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoComposition vc;
        vc.renderSize = c.renderSize;
        vc.frameDuration = c.frameDuration;
        for (const auto& [range, ids] : c.instructions) vc.instructions.push_back(std::make_shared<Instruction>(range, ids));
        Recorder recorder;
        // The result is true only when nothing was found; a handler that lets the walk continue
        // does not turn a fault into success.
        EXPECT_EQ(ValidateVideoComposition(vc, composition, &recorder), c.faults.empty());
        EXPECT_EQ(recorder.faults, c.faults);
        // Without a handler the verdict must be the same, though nobody hears of the faults.
        EXPECT_EQ(ValidateVideoComposition(vc, composition, nullptr), c.faults.empty());
    }

    // A handler that answers NO ends the walk at the first fault.
    VideoComposition vc;
    vc.frameDuration = fd;
    // The render size is left unset, and this instruction also leaves holes at both ends and names
    // an unknown track. Only the first fault, the render size, may be recorded.
    vc.instructions.push_back(std::make_shared<Instruction>(Range(5, 10), std::vector<int32_t>{9}));
    Recorder stop;
    stop.goOn = false;
    EXPECT_FALSE(ValidateVideoComposition(vc, composition, &stop));
    EXPECT_EQ(stop.faults, std::vector<std::string>{"key:renderSize"});
}

TEST(CompositionValidation, DumpWritesTracksSegmentsAndInstructions) {
    auto asset = MediaAsset::createWithPath(TestMovies::Path("model_25.mov"));
    ASSERT_TRUE(asset->load());
    Composition composition;
    const auto video = composition.addMutableTrack(MediaType::Video);
    const auto track = asset->tracksWithMediaType(MediaType::Video).front();
    ASSERT_TRUE(video->insertTimeRange(Range(0, 10), asset, track, MediaTime::zero()));
    // Source 2.0..2.5 s placed at 1 s, right after the first segment, which makes the composition
    // 1.5 s long with two segments.
    ASSERT_TRUE(video->insertTimeRange(Range(20, 5), asset, track, MediaTime::make(1, 1)));
    VideoComposition vc;
    vc.instructions.push_back(std::make_shared<Instruction>(Range(0, 15), std::vector<int32_t>{video->trackID()}));

    std::vector<std::string> lines;
    SetSystemLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    // Without a composition nothing is written, even though a video composition is given.
    DumpComposition(nullptr, &vc);
    EXPECT_TRUE(lines.empty());
    DumpComposition(&composition, &vc);
    // The sink holds a reference to the local list, so it is removed before the first ASSERT that
    // could leave the test early.
    SetSystemLogSinkForTesting(nullptr);
    // 13 lines: three at the head, two for the track, two for each of its two segments, one before
    // the instructions, and three for the single instruction. The indices below follow from this
    // layout.
    ASSERT_EQ(lines.size(), 3u + 2u + 2u * 2u + 1u + 3u);
    EXPECT_EQ(lines[1].rfind("composition.duration: {", 0), 0u);
    EXPECT_NE(lines[1].find(" = 1.500}"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "composition.tracks: 1 tracks");
    EXPECT_EQ(lines[3].rfind("track: <CompositionTrack", 0), 0u);
    EXPECT_NE(lines[3].find("mediaType = vide, segments = 2"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[5].rfind("segment: <CompositionSegment target = {{", 0), 0u) << lines[5];
    EXPECT_NE(lines[5].find(" = 0.000}, {"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6], "segment.sourceURL: " + TestMovies::Path("model_25.mov"));
    EXPECT_EQ(lines[10], "instruction: " + Describe(*vc.instructions[0]));
    // Times are printed with their own value and timescale beside the seconds, so 15/10 is not
    // reduced to 3/2.
    EXPECT_EQ(lines[11], "{{0/10 = 0.000}, {15/10 = 1.500}}");
    EXPECT_EQ(lines[12], "instruction.requiredSourceTrackIDs: (" + std::to_string(video->trackID()) + ")");
}

}  // namespace
