// The remaining time of an analysis run over its stages, on a simulated clock: runs whose
// stages cost what the kept relative costs say, or differ from them, on quick and slow
// machines; the estimate every second against the time really left, the pass names and
// numbers, and the floor of one second while work remains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bridge/AnalysisTimeEstimate.h"

namespace estimate_test {

using Stage = AnalysisTimeEstimate::Stage;

struct Sample {
    double at, shown, left;
    std::string pass;
};

// One run of `frames` frames through `stages`; stage k takes `perFrame[k]` seconds a frame
// (the stream and the solve as one block of frames x perFrame). The estimate is read every
// second of the run, as the window does.
struct Simulated {
    std::vector<Sample> samples;
    double total = 0.0;
    // Largest error after the first tenth of the run, in seconds.
    double worstAfterTenth() const {
        double worst = 0.0;
        for (const Sample& s : samples)
            if (s.at >= 0.1 * total) worst = std::max(worst, std::fabs(s.shown - s.left));
        return worst;
    }
};

// An event of a run: (time, stage entered, frame done or the threads' times).
struct Event {
    double at;
    int stage;  // entered, -1 a frame done, -2 the threads' times
    int64_t done;
    double ran = 0.0, waited = 0.0;
};

// Thread-seconds the run's threads ran and waited for one of `processors` while the rows were
// tracked, spread evenly over the tracked frames (none: not measured).
struct Threads {
    double ran = 0.0, waited = 0.0;
    int processors = 8;
};

Simulated Replay(const std::vector<Event>& events, double t, const std::vector<Stage>& stages, int64_t frames,
                 bool printTable, double megapixels, double loadPerCore);

// `waitEvery` frames of the tracking (0: none), its pool waits `wait` seconds for the slowest
// frame of its batch.
Simulated SimulateRun(const std::vector<Stage>& stages, int64_t frames, const double (&perFrame)[AnalysisTimeEstimate::kStageCount],
                      bool printTable = false, double megapixels = AnalysisTimeEstimate::kReferenceMegapixels,
                      double loadPerCore = 0.0, int64_t waitEvery = 0, double wait = 0.0, Threads threads = {}) {
    std::vector<Event> events;
    double t = 0.0;
    for (Stage s : stages) {
        if (s == Stage::RowsSolve) {  // entered by the estimate itself after the last tracked frame
            t += double(frames) * perFrame[int(s)];
            continue;
        }
        events.push_back({t, int(s), 0});
        if (s == Stage::Stream) {
            t += double(frames) * perFrame[int(s)];
            continue;
        }
        for (int64_t f = 1; f <= frames; ++f) {
            t += perFrame[int(s)];
            if (s == Stage::RowsTrack && waitEvery > 0 && f % waitEvery == 0) t += wait;
            if (s == Stage::RowsTrack && threads.ran > 0.0)
                events.push_back({t, -2, threads.processors, threads.ran / double(frames), threads.waited / double(frames)});
            events.push_back({t, -1, f});
        }
    }
    return Replay(events, t, stages, frames, printTable, megapixels, loadPerCore);
}

Simulated Replay(const std::vector<Event>& events, double t, const std::vector<Stage>& stages, int64_t frames,
                 bool printTable, double megapixels, double loadPerCore) {
    Simulated run;
    run.total = t;
    AnalysisTimeEstimate estimate;
    estimate.begin(stages, frames, 0.0, megapixels, loadPerCore);
    size_t next = 0;
    for (double now = 0.0; now < run.total; now += 1.0) {
        while (next < events.size() && events[next].at <= now) {
            const Event& e = events[next++];
            if (e.stage >= 0)
                estimate.enter(Stage(e.stage), e.at);
            else if (e.stage == -2)
                estimate.observeThreads(e.ran, e.waited, e.at, int(e.done));
            else
                estimate.progress(e.done, e.at);
        }
        const std::string pass = std::string(AnalysisTimeEstimate::passName(estimate.stage())) + " (" +
                                 std::to_string(estimate.passNumber()) + " of " + std::to_string(estimate.passCount()) + ")";
        run.samples.push_back({now, estimate.shown(now), run.total - now, pass});
        if (printTable)
            std::printf("%6.0f s  shown %7.1f s  left %7.1f s  %s\n", now, run.samples.back().shown, run.total - now,
                        pass.c_str());
    }
    estimate.end(true, run.total);
    EXPECT_EQ(estimate.remaining(run.total), 0.0) << "nothing is left after the end";
    return run;
}

const std::vector<Stage> kRowsCorrected = {Stage::RowsTrack, Stage::RowsSolve, Stage::RowsCorrect, Stage::Motion,
                                           Stage::Stream};
const std::vector<Stage> kMotionOnly = {Stage::Motion, Stage::Stream};

class AnalysisTimeEstimateTest : public ::testing::Test {
protected:
    void SetUp() override { AnalysisTimeEstimate::resetRelativeCosts(); }
    void TearDown() override { AnalysisTimeEstimate::resetRelativeCosts(); }
    // Seconds per frame of each stage when the machine takes `motion` seconds a motion frame
    // and the stages cost `scale[k]` times what is kept.
    static void Costs(double motion, const double (&scale)[AnalysisTimeEstimate::kStageCount],
                      double (&out)[AnalysisTimeEstimate::kStageCount]) {
        for (int k = 0; k < AnalysisTimeEstimate::kStageCount; ++k)
            out[k] = motion * AnalysisTimeEstimate::relativeCost(Stage(k)) * scale[k];
    }
};

}  // namespace estimate_test

using namespace estimate_test;

// The first run since start, stages costing as kept: after the first tenth of the run the
// estimate is within a tenth of the run's length of the time left (or the floor of a second),
// on a quick and a loaded machine, and it never shows less than a second while work is left.
TEST_F(AnalysisTimeEstimateTest, FirstRunFollowsTheTimeLeftAcrossItsPasses) {
    const double asKept[] = {1, 1, 1, 1, 1};
    for (const double motion : {0.01, 0.08}) {
        for (const auto& stages : {kRowsCorrected, kMotionOnly}) {
            SCOPED_TRACE(testing::Message() << motion << " s a frame, " << stages.size() << " stages");
            AnalysisTimeEstimate::resetRelativeCosts();
            double perFrame[AnalysisTimeEstimate::kStageCount];
            Costs(motion, asKept, perFrame);
            const Simulated run = SimulateRun(stages, 300, perFrame);
            ASSERT_GE(run.samples.size(), 3u);
            EXPECT_EQ(run.samples.front().shown, -1.0) << "no frame done: calculating";
            // "calculating" until the first stage's first tenth, then never less than a second.
            const double firstStage = 300 * perFrame[int(stages.front())];
            bool figure = false;
            for (const Sample& s : run.samples) {
                if (s.at < 0.1 * firstStage) {
                    EXPECT_EQ(s.shown, -1.0) << "at " << s.at << " s";
                }
                if (figure) {
                    EXPECT_GE(s.shown, 1.0) << "at " << s.at << " s";
                }
                figure = figure || s.shown >= 0.0;
            }
            EXPECT_TRUE(figure);
            // Within the floor of a second at the very end.
            EXPECT_LE(run.worstAfterTenth(), std::max(1.0, 0.1 * run.total));
        }
    }
}

// The first run since start on pictures of every common size, with the stages' times as
// measured with Rolling Shutter on (milliseconds a frame; the correction grows with the
// picture far faster than the tracking and the scan), on this machine idle and beside 16 busy
// loops on its 8 cores (the tracking slows less than the later passes), and on one four times
// slower: after the first tenth of the run the estimate stays within a seventh of the run's
// length of the time left, beside what the skew's solve is misjudged by (it depends on the
// footage, not the size: a generated pan solves at once, the camera clip takes 3.4 ms a
// frame). Costs without the picture's size misjudge the correction to come by half at
// 1920x1080 while the rows are tracked.
TEST_F(AnalysisTimeEstimateTest, FirstRunFollowsTheTimeLeftAtEveryPictureSize) {
    struct Clip {
        const char* name;
        double megapixels;
        double loadPerCore;
        double perFrame[AnalysisTimeEstimate::kStageCount];  // ms: tracked, solved, corrected, motion, stream
    };
    const Clip clips[] = {
        {"640x360 generated", 640 * 360 / 1e6, 0.2, {3.77, 0.0, 4.80, 1.73, 0.17}},
        {"848x480 action camera", 848 * 480 / 1e6, 0.2, {5.17, 3.43, 8.38, 2.10, 0.16}},
        {"1280x720 generated", 1280 * 720 / 1e6, 0.2, {9.6, 0.0, 17.9, 3.2, 0.20}},
        {"1920x1080 generated", 1920 * 1080 / 1e6, 0.2, {17.6, 0.83, 44.9, 6.5, 0.17}},
        {"1280x720, busy loops", 1280 * 720 / 1e6, 2.0, {27.0, 0.0, 65.0, 12.2, 1.47}},
    };
    for (const Clip& clip : clips) {
        for (const double slower : {1.0, 4.0}) {
            SCOPED_TRACE(testing::Message() << clip.name << ", " << slower << " times slower");
            AnalysisTimeEstimate::resetRelativeCosts();
            double perFrame[AnalysisTimeEstimate::kStageCount];
            for (int k = 0; k < AnalysisTimeEstimate::kStageCount; ++k) perFrame[k] = clip.perFrame[k] * slower / 1000.0;
            const Simulated run = SimulateRun(kRowsCorrected, 300, perFrame, false, clip.megapixels, clip.loadPerCore);
            std::printf("%-22s x%.0f: run %5.1f s, largest error after the first tenth %4.1f s\n", clip.name, slower,
                        run.total, run.worstAfterTenth());
            const double solveMisjudged =
                300 * std::fabs(AnalysisTimeEstimate::relativeCost(Stage::RowsSolve, clip.megapixels, clip.loadPerCore) *
                                    perFrame[int(Stage::Motion)] -
                                perFrame[int(Stage::RowsSolve)]);
            EXPECT_LE(run.worstAfterTenth(), std::max(1.0, run.total / 7.0) + solveMisjudged);
        }
    }
}

// Stages that cost other than kept (the rows twice as dear, the stream four times): the first
// run misjudges the passes to come, and its every later stage corrects it; the next run has
// learnt the costs and follows the time left closely. The stream taking longer than thought
// never reads 0.
TEST_F(AnalysisTimeEstimateTest, RunsSinceStartRefineThePassesCosts) {
    const double other[] = {2.0, 2.0, 2.0, 1.0, 4.0};
    double perFrame[AnalysisTimeEstimate::kStageCount];
    Costs(0.03, other, perFrame);
    const double kept = AnalysisTimeEstimate::relativeCost(Stage::RowsCorrect);
    const double measured = perFrame[int(Stage::RowsCorrect)] / 0.03;
    const Simulated first = SimulateRun(kRowsCorrected, 300, perFrame, true);
    bool figure = false;
    for (const Sample& s : first.samples) {
        if (figure) {
            EXPECT_GE(s.shown, 1.0) << "at " << s.at << " s";
        }
        figure = figure || s.shown >= 0.0;
    }
    EXPECT_LT(std::fabs(AnalysisTimeEstimate::relativeCost(Stage::RowsCorrect) - measured), 0.3 * std::fabs(kept - measured))
        << "learnt from the run";
    const Simulated second = SimulateRun(kRowsCorrected, 300, perFrame);
    std::printf("largest error after the first tenth: first run %.1f s, second %.1f s of %.1f s\n",
                first.worstAfterTenth(), second.worstAfterTenth(), first.total);
    EXPECT_LT(second.worstAfterTenth(), first.worstAfterTenth());
    EXPECT_LE(second.worstAfterTenth(), 0.1 * second.total);
}

// The correction hands its frames to a movie writer that holds some (its queue and encoder
// threads) before they are written: its last frame is reported while they still take their
// time, which the estimate keeps counting until the next pass begins.
TEST_F(AnalysisTimeEstimateTest, FramesInFlightCountUntilTheStageEnds) {
    const std::vector<Stage> stages = {Stage::RowsCorrect, Stage::Motion, Stage::Stream};
    constexpr int64_t kFrames = 100, kHeld = 10;
    constexpr double kPerFrame = 0.1;
    // Frame f is reported when frame f - kHeld is written; the stage ends after 10 s.
    auto run = [&](AnalysisTimeEstimate& e, bool told) {
        e.begin(stages, kFrames, 0.0);
        if (told) e.setFramesInFlight(Stage::RowsCorrect, kHeld);
        e.enter(Stage::RowsCorrect, 0.0);
        for (int64_t f = 1; f <= kFrames; ++f) e.progress(f, f <= kHeld ? 0.001 * double(f) : double(f - kHeld) * kPerFrame);
    };
    AnalysisTimeEstimate told, untold;
    run(told, true);
    run(untold, false);
    const double at = double(kFrames - kHeld) * kPerFrame;  // the last frame reported, 1 s of writing left
    const double later = untold.remaining(at);
    EXPECT_NEAR(told.remaining(at) - later, double(kHeld) * kPerFrame, 0.15);
    told.end(false, 10.0);
    untold.end(false, 10.0);
}

// The tracking reports the frame its threads read last: a neighbour before the frame, or a
// thread behind another, reads lower than one reported before. Such a count tells nothing:
// the estimate is the one of the counts in order.
TEST_F(AnalysisTimeEstimateTest, ACountLowerThanBeforeTellsNothing) {
    AnalysisTimeEstimate ordered, mixed;
    for (AnalysisTimeEstimate* e : {&ordered, &mixed}) {
        e->begin(kRowsCorrected, 300, 0.0);
        e->enter(Stage::RowsTrack, 0.0);
    }
    for (int64_t f = 1; f <= 100; ++f) {
        const double at = 0.02 * double(f);
        ordered.progress(f, at);
        mixed.progress(f, at);
        if (f % 7 == 0) mixed.progress(f - 6, at + 0.001);  // a thread behind
        if (f % 5 == 0) mixed.progress(f, at + 0.002);      // the same frame again
        EXPECT_EQ(mixed.remaining(at + 0.003), ordered.remaining(at + 0.003)) << "frame " << f;
    }
}

// The pass the user is told, with its number, as the run goes through its stages; a pass
// planned but skipped (no correction needed after all) drops out of the count.
TEST_F(AnalysisTimeEstimateTest, NamesThePassAndItsNumber) {
    AnalysisTimeEstimate e;
    e.begin(kRowsCorrected, 10, 0.0);
    auto pass = [&] {
        return std::string(AnalysisTimeEstimate::passName(e.stage())) + " " + std::to_string(e.passNumber()) + "/" +
               std::to_string(e.passCount());
    };
    e.enter(Stage::RowsTrack, 0.0);
    EXPECT_EQ(pass(), "rows 1/4");
    e.progress(10, 1.0);
    EXPECT_EQ(e.stage(), Stage::RowsSolve) << "every frame tracked: the solve follows";
    EXPECT_EQ(pass(), "rows 1/4");
    e.enter(Stage::RowsCorrect, 2.0);
    EXPECT_EQ(pass(), "rows 2/4");
    e.enter(Stage::Motion, 3.0);
    EXPECT_EQ(pass(), "motion 3/4");
    e.enter(Stage::Stream, 4.0);
    EXPECT_EQ(pass(), "stream 4/4");
    e.end(false, 5.0);
    EXPECT_FALSE(e.running());

    e.begin(kRowsCorrected, 10, 0.0);
    e.enter(Stage::RowsTrack, 0.0);
    e.progress(10, 1.0);
    e.enter(Stage::Motion, 2.0);  // the detection found no correction to make
    EXPECT_EQ(pass(), "motion 2/3");
    e.enter(Stage::Stream, 3.0);
    EXPECT_EQ(pass(), "stream 3/3");
    e.end(false, 4.0);

    const double streamCost = AnalysisTimeEstimate::relativeCost(Stage::Stream);
    e.begin(kMotionOnly, 10, 0.0);
    e.enter(Stage::Motion, 0.0);
    EXPECT_EQ(pass(), "motion 1/2");
    EXPECT_EQ(e.remaining(0.5), -1.0) << "the first stage of the first run, no frame done";
    e.progress(1, 1.0);
    EXPECT_EQ(e.remaining(1.0), -1.0) << "the first frame holds the stage's start";
    e.progress(2, 1.1);
    EXPECT_GE(e.remaining(1.1), 1.0);
    // A cancelled run teaches nothing.
    e.end(false, 2.0);
    EXPECT_EQ(AnalysisTimeEstimate::relativeCost(Stage::Stream), streamCost);
}

// The tracking finishes its frames in a pool's batches of 128: steadily within a batch, then a
// wait for the batch's slowest frame. A wait holds the estimate: it never climbs, and after the
// first tenth of the run it stays within a quarter of the time left (or 3 s).
TEST_F(AnalysisTimeEstimateTest, TrackingInBatchesNeverMakesTheTimeClimb) {
    const double asKept[] = {1, 1, 1, 1, 1};
    for (const double wait : {0.5, 2.0, 4.0}) {
        SCOPED_TRACE(testing::Message() << wait << " s at the end of each batch");
        AnalysisTimeEstimate::resetRelativeCosts();
        double perFrame[AnalysisTimeEstimate::kStageCount];
        Costs(0.08, asKept, perFrame);
        const Simulated run = SimulateRun(kRowsCorrected, 300, perFrame, false, AnalysisTimeEstimate::kReferenceMegapixels,
                                          0.0, 128, wait);
        double climb = 0.0;
        for (size_t i = 0; i < run.samples.size(); ++i) {
            const Sample& s = run.samples[i];
            if (s.shown < 0.0) continue;
            for (size_t j = i + 1; j < run.samples.size(); ++j) climb = std::max(climb, run.samples[j].shown - s.shown);
            if (s.at >= 0.1 * run.total) {
                EXPECT_LE(std::fabs(s.shown - s.left), std::max(0.25 * s.left, 3.0)) << "at " << s.at << " s of " << run.total;
            }
        }
        EXPECT_LE(climb, 2.0) << "the time shown climbed";
    }
}

// Runs on a machine busy with other work, as measured with Rolling Shutter on (seconds each
// stage took over 300 frames, and the thread-seconds the run's threads ran and waited for a
// processor while the rows were tracked): beside 8 busy loops and other builds the tracking
// kept a larger share of the processors (many threads, each with its own frames) than the
// later passes (a chain of threads handing each frame on), which took 1.4 to 2 times its
// slowdown. The estimate takes the later passes' slowdown from the threads' waits, not from a
// load read at the start: the time shown never climbs, and after the first tenth of the run it
// stays within a quarter of the time left (or 3 s). On an idle machine (no waits) it keeps
// the idle costs. The skew's solve (a generated pan solves at once) tells no pace of the passes
// after it, nor does the tracking's start.
TEST_F(AnalysisTimeEstimateTest, ABusyMachineSlowsThePassesByWhatTheTrackingMeasured) {
    struct Case {
        const char* name;
        double megapixels;
        double loadPerCore;  // as read at the run's start
        double seconds[AnalysisTimeEstimate::kStageCount];  // tracked, solved, corrected, motion, stream
        Threads threads;
    };
    const Case cases[] = {
        {"1920x1080 idle", 1920 * 1080 / 1e6, 0.1, {5.28, 0.25, 13.47, 1.95, 0.05}, {5.28 * 7.5, 0.0}},
        {"640x360 idle", 640 * 360 / 1e6, 0.1, {1.13, 0.0, 1.44, 0.52, 0.05}, {1.13 * 7.5, 0.0}},
        {"1920x1080 busy", 1920 * 1080 / 1e6, 2.88, {20.25, 0.86, 101.69, 15.14, 0.41}, {45.12, 430.67}},
        {"640x360 busy", 640 * 360 / 1e6, 3.57, {4.89, 0.61, 10.82, 2.87, 0.40}, {6.59, 59.13}},
        // Its pool waited as long for processors as above, but the later passes slowed only 1.4
        // to 1.7 times as much as the tracking.
        {"1920x1080 busy, the chain less slowed", 1920 * 1080 / 1e6, 1.20, {14.01, 0.70, 48.51, 8.86, 0.35}, {38.83, 317.91}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisTimeEstimate::resetRelativeCosts();
        double perFrame[AnalysisTimeEstimate::kStageCount];
        for (int k = 0; k < AnalysisTimeEstimate::kStageCount; ++k) perFrame[k] = c.seconds[k] / 300.0;
        const Simulated run = SimulateRun(kRowsCorrected, 300, perFrame, false, c.megapixels, c.loadPerCore, 0, 0.0, c.threads);
        double climb = 0.0, worst = 0.0;
        for (size_t i = 0; i < run.samples.size(); ++i) {
            const Sample& s = run.samples[i];
            if (s.shown < 0.0) continue;
            for (size_t j = i + 1; j < run.samples.size(); ++j) climb = std::max(climb, run.samples[j].shown - s.shown);
            if (s.at >= 0.1 * run.total) {
                worst = std::max(worst, std::fabs(s.shown - s.left) / std::max(0.25 * s.left, 3.0));
                EXPECT_LE(std::fabs(s.shown - s.left), std::max(0.25 * s.left, 3.0))
                    << s.shown << " s shown at " << s.at << " s of " << run.total << " (" << s.pass << ")";
            }
        }
        std::printf("%-16s run %6.1f s: largest error %.2f of its bound, largest climb %.1f s\n", c.name, run.total, worst,
                    climb);
        EXPECT_LE(climb, 2.0) << "the time shown climbed";
    }
}

// The first figure waits for a pace that holds: until the running stage has done a tenth of its
// frames after the first it reported, the time shown is "calculating" (negative), however the
// first frames came: a pool's first batch at once, a slow start (decoders, other work), frames
// at an uneven pace. The first figure shown is then within a quarter of the time really left,
// and the next second's neither doubles nor halves it. A stage of fewer frames than a tenth's
// minimum shows a figure once it has done them all; a stage after one that finished shows the
// finished stage's pace at once.
TEST_F(AnalysisTimeEstimateTest, NoFigureBeforeTheRunningStagesPaceRestsOnATenthOfItsFrames) {
    constexpr int64_t kFrames = 300;
    constexpr double kPerFrame = 0.05;  // tracked frames; the later stages as kept
    struct Start {
        const char* name;
        double firstAt;      // the first report's time
        int64_t firstBatch;  // frames the first report counts
        double unevenShare;  // every other frame takes this share more, the next as much less
    };
    const Start starts[] = {
        {"steady", kPerFrame, 1, 0.0},
        {"a first batch of 16 at once", 16 * kPerFrame, 16, 0.0},
        {"a slow start", 3.0, 1, 0.0},
        {"uneven frames", kPerFrame, 1, 0.8},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        AnalysisTimeEstimate::resetRelativeCosts();
        // The whole run's times, to know what was left at each sample.
        std::vector<std::pair<double, int64_t>> frames;  // (time, done) of the tracking
        double t = start.firstAt;
        frames.push_back({t, start.firstBatch});
        for (int64_t f = start.firstBatch + 1; f <= kFrames; ++f) {
            t += kPerFrame * (1.0 + ((f % 2) != 0 ? start.unevenShare : -start.unevenShare));
            frames.push_back({t, f});
        }
        const double tracked = t;
        double rest = 0.0;  // the later stages at the kept costs, on the tracking's pace
        for (Stage s : {Stage::RowsSolve, Stage::RowsCorrect, Stage::Motion, Stage::Stream})
            rest += double(kFrames) * kPerFrame * AnalysisTimeEstimate::relativeCost(s, AnalysisTimeEstimate::kReferenceMegapixels) /
                    AnalysisTimeEstimate::relativeCost(Stage::RowsTrack, AnalysisTimeEstimate::kReferenceMegapixels);
        const double total = tracked + rest;

        AnalysisTimeEstimate e;
        e.begin(kRowsCorrected, kFrames, 0.0);
        e.enter(Stage::RowsTrack, 0.0);
        const int64_t tenth = kFrames / 10;
        double first = -1.0, firstAt = 0.0, next = -1.0;
        size_t i = 0;
        for (double now = 0.25; now < tracked && next < 0.0; now += 0.25) {
            while (i < frames.size() && frames[i].first <= now) {
                e.progress(frames[i].second, frames[i].first);
                ++i;
            }
            const int64_t done = i == 0 ? 0 : frames[i - 1].second;
            const double shown = e.shown(now);
            if (first < 0.0) {
                if (done - start.firstBatch < tenth) {
                    EXPECT_EQ(shown, -1.0) << "at " << now << " s, " << done << " frames done";
                }
                if (shown >= 0.0) {
                    first = shown;
                    firstAt = now;
                    EXPECT_NEAR(first, total - now, 0.25 * (total - now)) << "the first figure, at " << now << " s";
                }
            } else if (now >= firstAt + 1.0) {
                next = shown;
            }
        }
        ASSERT_GE(first, 0.0);
        ASSERT_GE(next, 0.0);
        EXPECT_GT(next, 0.5 * first) << "a second after the first figure";
        EXPECT_LT(next, 2.0 * first) << "a second after the first figure";
    }

    // Five frames only: a figure once all are done; the stage after a finished one at once.
    AnalysisTimeEstimate e;
    e.begin(kMotionOnly, 5, 0.0);
    e.enter(Stage::Motion, 0.0);
    for (int64_t f = 1; f < 5; ++f) e.progress(f, 0.1 * double(f));
    EXPECT_EQ(e.shown(0.45), -1.0);
    e.progress(5, 0.5);
    EXPECT_GE(e.shown(0.5), 1.0);

    AnalysisTimeEstimate late;  // nothing asked until the second stage runs
    late.begin({Stage::RowsCorrect, Stage::Motion, Stage::Stream}, 300, 0.0);
    late.enter(Stage::RowsCorrect, 0.0);
    for (int64_t f = 1; f <= 300; ++f) late.progress(f, 0.01 * double(f));
    late.enter(Stage::Motion, 3.0);
    late.progress(1, 3.01);
    EXPECT_GE(late.shown(3.01), 1.0) << "the correction's pace holds for the scan";
}
