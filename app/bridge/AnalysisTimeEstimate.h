// AnalysisTimeEstimate: the remaining time of one analysis run over all its stages.
//
// A run goes through stages in order, each over the run's frames: the rows (rolling-shutter
// detection: tracking the frames, then solving the skew; then the correction writing its
// movie), the motion scan, and the stream built from the scan. Each kind of stage costs a
// multiple of the motion scan's time per frame that depends on the picture's size: each kind
// has a cost per frame and a cost per megapixel of it, measured once and kept (decoding, the
// correction's rendering and its movie grow with the picture; tracking and the scan work on a
// reduced copy), and that of the rows' detection shrinks on a busy machine, whose other work
// slows the later passes more: by as much as the tracking's threads, waiting for processors,
// measure (or, before that, by the machine's load as the run starts). Every whole run of this process refines each kind's multiple by
// what it measured. The run's own speed comes from the frames it
// has done: the running stage's measured rate, blended at its start with the rate of the
// stage before it in this run. The estimate is what the running stage still has at that rate,
// plus every later stage's frames at the same speed times its relative cost.
//
// Times are seconds on any steady clock, given by the caller. Not thread-safe: one thread
// (the analysis' main thread) calls everything; the relative costs are shared by all runs
// under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AnalysisTimeEstimate {
public:
    enum class Stage { RowsTrack, RowsSolve, RowsCorrect, Motion, Stream };
    static constexpr int kStageCount = 5;

    // Megapixels of the picture the kept costs are given for (848x480).
    static constexpr double kReferenceMegapixels = 848.0 * 480.0 / 1e6;

    // A run of `frames` frames of `megapixels` each through `stages` (in order), starting now,
    // on a machine whose load (runnable threads of other work per core) is `loadPerCore` as
    // the run starts. No stage runs yet.
    void begin(std::vector<Stage> stages, int64_t frames, double now, double megapixels = kReferenceMegapixels,
               double loadPerCore = 0.0);
    // `stage` starts now; stages of the plan before it that did not run are dropped, and a
    // stage not in the plan is added at its place.
    void enter(Stage stage, double now);
    // Frames `stage` reports done before they are (a writer's queue and encoder threads):
    // they still count as work after its last frame. 0 unless set; kept until begin().
    void setFramesInFlight(Stage stage, int64_t frames);
    // The run's threads ran `ran` seconds and waited `waited` seconds runnable for one of the
    // machine's `processors` since the last call, up to `now` (thread-seconds, summed over the
    // threads). While the rows are tracked this measures how the machine's other work slows the
    // run: it replaces the load given to begin() in the detection's cost beside the later passes.
    void observeThreads(double ran, double waited, double now, int processors);
    // How many times slower than on an idle machine the rows' tracking ran, and the later passes
    // will run, as measured so far in this run (1 before anything is measured).
    double trackingSlowdown() const;
    double laterSlowdown() const;
    // `done` frames of the running stage (one that reports frames) are finished at `now`; a
    // count no higher than one reported before tells nothing new.
    void progress(int64_t done, double now);
    // The run ended; a whole run (every planned stage ran to its end) refines the relative
    // costs.
    void end(bool whole, double now);
    bool running() const { return running_; }

    // Seconds left at `now`: negative while nothing is known to estimate from (the first stage
    // of a run before its first frame), at least 1 while the run goes on, 0 after its end.
    double remaining(double now) const;
    // The time to show at `now` (later than the last call): negative (not known) until the
    // run has a pace that holds (paceKnown(): the running stage's first tenth of its frames, or
    // a stage finished before it); then remaining(), but a forecast that
    // rises above the one shown before is not followed at once. The time shown then runs down
    // at half the clock's pace until the forecast meets it, unless the forecast lies more than
    // a quarter (and 3 s) above it once the running stage has a pace of its own: a wait of the
    // work (a pool's batch ending), a stage's start or a cost the run learns does not make the
    // time climb, a slowdown beyond that shows at once.
    double shown(double now);

    // The running stage, and the pass it belongs to as the user sees passes ("rows",
    // "motion", "stream"): its number from 1 and the run's count of passes.
    Stage stage() const { return current_; }
    static const char* passName(Stage stage);
    int passNumber() const;
    int passCount() const;

    // Time per frame of each stage kind relative to the motion scan's for pictures of
    // `megapixels`, as runs use it now.
    static double relativeCost(Stage stage, double megapixels = kReferenceMegapixels, double loadPerCore = 0.0);
    // The costs as kept, before any run of this process refined them (tests).
    static void resetRelativeCosts();
    // Seconds each stage of the last run took (0 for those that did not run).
    const double* stageSeconds() const { return seconds_; }

private:
    struct Planned {
        Stage stage;
        bool ran = false;
    };
    static bool reportsFrames(Stage stage) { return stage != Stage::RowsSolve && stage != Stage::Stream; }
    // The model's ratio of `stage` for this run (the load at its start, or the tracking's
    // slowdown once measured), and with the runs' refinement.
    double modelRatio(Stage stage) const;
    double cost(Stage stage) const;
    // Frame units of a whole stage: the run's frames and those it holds in flight.
    double work(Stage stage) const { return double(frames_ + inFlight_[int(stage)]) * cost(stage); }
    void closeStage(double now);
    // Seconds per motion-equivalent frame of this run, or negative when not known yet.
    double speed(double now) const;
    // Frames of a stage over which its own rate comes to count as much as the run's before it.
    double blendFrames() const;
    // Whether the running stage's own pace holds: its frames since the first it reported number
    // blendFrames(), or it reports no frames.
    bool paced() const;
    // Whether the run has a pace to show a time by: the running stage's own (paced(), or all its
    // frames done) or that of a stage finished before it.
    bool paceKnown() const;

    std::vector<Planned> plan_;
    int64_t frames_ = 0;
    double megapixels_ = kReferenceMegapixels;
    double loadPerCore_ = 0.0;
    // Thread-seconds the run's threads ran and waited for a processor while the rows were
    // tracked, the tracking's seconds they cover, and the machine's processors.
    double trackRan_ = 0.0, trackWaited_ = 0.0, trackObserved_ = 0.0, trackObservedFrom_ = -1.0;
    int processors_ = 1;
    bool contentionMeasured() const;
    int64_t inFlight_[kStageCount] = {};
    bool running_ = false;
    Stage current_ = Stage::Motion;
    int currentIndex_ = -1;
    double stageStart_ = 0.0;
    int64_t done_ = 0;
    double doneAt_ = 0.0;
    // The first frames the stage reported, and when (-1: none yet).
    int64_t firstDone_ = -1;
    double firstDoneAt_ = 0.0;
    // The speed the finished stages of this run showed (negative: none finished yet).
    double priorSpeed_ = -1.0;
    double finishedSeconds_ = 0.0, finishedUnits_ = 0.0;
    double seconds_[kStageCount] = {};
    // What shown() answered last, and when (negative: nothing yet in this run).
    double shownValue_ = -1.0, shownAt_ = 0.0;
};
