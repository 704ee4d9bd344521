#include "AnalysisTimeEstimate.h"

#include <algorithm>
#include <mutex>

namespace {

// Milliseconds a frame of each stage takes: a part for every frame and a part for every
// megapixel of it. Measured with Rolling Shutter on over generated shaky clips of 640x360,
// 1280x720 and 1920x1080 and the action-camera clip (848x480), 8 cores: rows tracked, skew
// solved (the camera clip's; a generated pan solves at once), rows corrected into the
// intermediate movie, motion scanned, stream built. Only their ratios count.
struct Model {
    double perFrame, perMegapixel;
};
constexpr Model kModel[AnalysisTimeEstimate::kStageCount] = {{2.0, 8.0}, {3.0, 0.0}, {0.3, 20.0}, {1.1, 2.4}, {0.17, 0.0}};

// On a machine busy with other work the rows' detection (a pool of tracking threads, each
// with its decoder) keeps a larger share of the processors than the later passes do: with 16
// busy loops on 8 cores it took 2.8 times as long as on an idle machine, the correction, the
// scan and the stream 3.6 times; beside the whole test suite as well (load 4.6 per core) the
// later passes slowed 1.6 times as much as the detection. Its cost relative to theirs shrinks
// by this much for each unit of the machine's load per core, up to the largest shift measured.
constexpr double kDetectionShareByLoad = 0.145;
constexpr double kDetectionShareCap = 1.6;

bool IsDetection(AnalysisTimeEstimate::Stage stage) {
    return stage == AnalysisTimeEstimate::Stage::RowsTrack || stage == AnalysisTimeEstimate::Stage::RowsSolve;
}

double ModelRatio(AnalysisTimeEstimate::Stage stage, double megapixels, double loadPerCore) {
    const double mp = std::max(0.0, megapixels);
    const Model& m = kModel[int(stage)];
    const Model& motion = kModel[int(AnalysisTimeEstimate::Stage::Motion)];
    double ratio = (m.perFrame + m.perMegapixel * mp) / (motion.perFrame + motion.perMegapixel * mp);
    if (IsDetection(stage)) ratio /= std::min(kDetectionShareCap, 1.0 + kDetectionShareByLoad * std::max(0.0, loadPerCore));
    return ratio;
}

// Thread-seconds of the tracking measured before its slowdown counts instead of the load.
constexpr double kContentionMeasured = 1.0;
// The later passes' slowdown as a multiple of the tracking's, at most: beside busy loops, other
// builds and test suites (8 to 32 runnable threads of other work on 8 cores) they slowed 1.3
// to 2 times as much as the tracking. The threads' waits tell how busy the machine is, not how
// the scheduler shares it between the pool and the chain (it shares by session first), and
// overstate it there: the middle of the measured range keeps both ends within a quarter.
constexpr double kLaterShareCap = 1.8;

// Weight of the last whole run's measurement against the costs used before it.
constexpr double kRefineWeight = 0.75;
// Frames of the running stage after which its own rate counts as much as the rate of the
// stages before it in this run: a tenth of the run's frames, at least this many. A stage's
// first frames come in bursts (the correction's movie writer takes a queue's worth at once).
constexpr double kBlendFrames = 10.0;
constexpr double kBlendShare = 0.1;
// A stage that reports no frames and has run past its expected time: the guess of what is
// left, as a share of the time it has run.
constexpr double kOverrunShare = 0.1;

// The model's ratio for a run whose tracking ran `tracking` times and whose later passes run
// `later` times slower than on an idle machine: the detection's cost beside theirs changes by
// the ratio.
double SlowdownRatio(AnalysisTimeEstimate::Stage stage, double megapixels, double tracking, double later) {
    const double ratio = ModelRatio(stage, megapixels, 0.0);
    if (!IsDetection(stage)) return ratio;
    return ratio * std::max(1.0, tracking) / std::max(1.0, later);
}

std::mutex& CostMutex() {
    static std::mutex mutex;
    return mutex;
}

// Each stage kind's multiple of the model's ratio, as refined by the runs since start.
double* Factors() {
    static double factors[AnalysisTimeEstimate::kStageCount] = {1.0, 1.0, 1.0, 1.0, 1.0};
    return factors;
}

int Group(AnalysisTimeEstimate::Stage stage) {
    switch (stage) {
        case AnalysisTimeEstimate::Stage::RowsTrack:
        case AnalysisTimeEstimate::Stage::RowsSolve: return 0;
        case AnalysisTimeEstimate::Stage::RowsCorrect: return 1;
        case AnalysisTimeEstimate::Stage::Motion: return 2;
        case AnalysisTimeEstimate::Stage::Stream: return 3;
    }
    return 3;
}

}  // namespace

double AnalysisTimeEstimate::relativeCost(Stage stage, double megapixels, double loadPerCore) {
    std::lock_guard<std::mutex> lock(CostMutex());
    return ModelRatio(stage, megapixels, loadPerCore) * Factors()[int(stage)];
}

bool AnalysisTimeEstimate::contentionMeasured() const {
    return trackRan_ > 0.0 && trackObserved_ > 0.0 && trackRan_ + trackWaited_ >= kContentionMeasured;
}

double AnalysisTimeEstimate::modelRatio(Stage stage) const {
    if (contentionMeasured()) return SlowdownRatio(stage, megapixels_, trackingSlowdown(), laterSlowdown());
    return ModelRatio(stage, megapixels_, loadPerCore_);
}

double AnalysisTimeEstimate::cost(Stage stage) const {
    const double ratio = modelRatio(stage);
    std::lock_guard<std::mutex> lock(CostMutex());
    return ratio * Factors()[int(stage)];
}

void AnalysisTimeEstimate::observeThreads(double ran, double waited, double now, int processors) {
    // The tracking's start (readers opening, threads starting) counts no more than in its pace:
    // from its first frames on.
    if (!running_ || currentIndex_ < 0 || current_ != Stage::RowsTrack || firstDone_ < 0) return;
    if (trackObservedFrom_ < 0.0) {
        trackObservedFrom_ = now;
        return;
    }
    trackRan_ += std::max(0.0, ran);
    trackWaited_ += std::max(0.0, waited);
    trackObserved_ = std::max(trackObserved_, now - trackObservedFrom_);
    processors_ = std::max(1, processors);
}

// The machine shares its processors among the threads runnable on it, each about alike. The
// tracking kept (ran + waited) / seconds threads runnable; on an idle machine they would have
// run on as many processors (at most all), they ran on ran / seconds of them. Its threads ran
// one of every (ran + waited) / ran seconds they could: the machine had that many runnable
// threads per processor, the tracking's and the other work's. A later pass (a chain of threads
// handing each frame on, each running whenever it can on an idle machine) waits beside that
// other work.
double AnalysisTimeEstimate::trackingSlowdown() const {
    if (!contentionMeasured()) return 1.0;
    const double cores = double(processors_);
    return std::max(1.0, std::min(cores * trackObserved_, trackRan_ + trackWaited_) / trackRan_);
}

double AnalysisTimeEstimate::laterSlowdown() const {
    if (!contentionMeasured()) return 1.0;
    const double cores = double(processors_);
    const double runnable = (trackRan_ + trackWaited_) / trackObserved_;
    const double machine = cores * (trackRan_ + trackWaited_) / trackRan_;
    const double other = std::max(0.0, machine - std::max(cores, runnable));
    return std::min(1.0 + other / cores, kLaterShareCap * trackingSlowdown());
}

void AnalysisTimeEstimate::resetRelativeCosts() {
    std::lock_guard<std::mutex> lock(CostMutex());
    std::fill(Factors(), Factors() + kStageCount, 1.0);
}

const char* AnalysisTimeEstimate::passName(Stage stage) {
    switch (Group(stage)) {
        case 0:
        case 1: return "rows";
        case 2: return "motion";
        default: return "stream";
    }
}

void AnalysisTimeEstimate::begin(std::vector<Stage> stages, int64_t frames, double now, double megapixels,
                                 double loadPerCore) {
    plan_.clear();
    megapixels_ = megapixels > 0.0 ? megapixels : kReferenceMegapixels;
    loadPerCore_ = std::max(0.0, loadPerCore);
    trackRan_ = trackWaited_ = trackObserved_ = 0.0;
    trackObservedFrom_ = -1.0;
    std::fill(std::begin(inFlight_), std::end(inFlight_), int64_t(0));
    for (Stage s : stages) plan_.push_back({s, false});
    frames_ = std::max<int64_t>(0, frames);
    running_ = true;
    currentIndex_ = -1;
    current_ = stages.empty() ? Stage::Motion : stages.front();
    stageStart_ = doneAt_ = now;
    done_ = 0;
    firstDone_ = -1;
    firstDoneAt_ = now;
    priorSpeed_ = -1.0;
    finishedSeconds_ = finishedUnits_ = 0.0;
    std::fill(std::begin(seconds_), std::end(seconds_), 0.0);
    shownValue_ = -1.0;
    shownAt_ = now;
}

void AnalysisTimeEstimate::setFramesInFlight(Stage stage, int64_t frames) {
    inFlight_[int(stage)] = std::max<int64_t>(0, frames);
}

void AnalysisTimeEstimate::closeStage(double now) {
    if (currentIndex_ < 0) return;
    const double took = std::max(0.0, now - stageStart_);
    seconds_[int(current_)] += took;
    plan_[size_t(currentIndex_)].ran = true;
    // Only a stage that reports frames tells the run's pace: the skew's solve takes what the
    // footage asks (a pan solves at once), not what its frames would cost. The pace it ends
    // with (from its first frames on, as it forecast the stages after it) carries on: its start
    // (readers opening, a long one on a busy machine) is no pace of the stages after it.
    const double units = work(current_);
    if (units > 0.0 && reportsFrames(current_)) {
        const double paced = speed(now);
        finishedSeconds_ += paced > 0.0 ? paced * units : took;
        finishedUnits_ += units;
        priorSpeed_ = finishedSeconds_ / finishedUnits_;
    }
}

void AnalysisTimeEstimate::enter(Stage stage, double now) {
    if (!running_) return;
    if (currentIndex_ >= 0 && current_ == stage) return;
    closeStage(now);
    const int first = currentIndex_ + 1;
    int at = -1;
    for (size_t i = size_t(first); i < plan_.size(); ++i)
        if (plan_[i].stage == stage) {
            at = int(i);
            break;
        }
    if (at < 0) {
        plan_.insert(plan_.begin() + first, Planned{stage, false});
        at = first;
    }
    plan_.erase(plan_.begin() + first, plan_.begin() + at);
    currentIndex_ = first;
    current_ = stage;
    stageStart_ = doneAt_ = now;
    done_ = 0;
    firstDone_ = -1;
    firstDoneAt_ = now;
}

void AnalysisTimeEstimate::progress(int64_t done, double now) {
    if (!running_ || currentIndex_ < 0 || !reportsFrames(current_)) return;
    // A stage's count only grows: the tracking reports the frame its threads read last, which
    // may lie behind one read before (a neighbour, another thread).
    const int64_t count = std::clamp<int64_t>(done, 0, frames_);
    if (count < done_ || (count == done_ && done_ > 0)) return;
    done_ = count;
    doneAt_ = now;
    if (firstDone_ < 0 && done_ > 0) {
        firstDone_ = done_;
        firstDoneAt_ = now;
    }
    // Every frame tracked: the skew is solved next, without frames to count.
    if (current_ == Stage::RowsTrack && done_ >= frames_ && size_t(currentIndex_ + 1) < plan_.size() &&
        plan_[size_t(currentIndex_ + 1)].stage == Stage::RowsSolve)
        enter(Stage::RowsSolve, now);
}

void AnalysisTimeEstimate::end(bool whole, double now) {
    if (!running_) return;
    closeStage(now);
    running_ = false;
    currentIndex_ = -1;
    const double motion = seconds_[int(Stage::Motion)];
    if (!whole || motion <= 0.0) return;
    std::lock_guard<std::mutex> lock(CostMutex());
    double* factors = Factors();
    for (int k = 0; k < kStageCount; ++k) {
        if (k == int(Stage::Motion) || seconds_[k] <= 0.0) continue;
        const double perFrame = seconds_[k] / double(frames_ + inFlight_[k]);
        const double motionPerFrame = motion / double(frames_ + inFlight_[int(Stage::Motion)]);
        const double measured = perFrame / motionPerFrame / modelRatio(Stage(k));
        factors[k] = (1.0 - kRefineWeight) * factors[k] + kRefineWeight * measured;
    }
}

double AnalysisTimeEstimate::blendFrames() const { return std::max(kBlendFrames, kBlendShare * double(frames_)); }

double AnalysisTimeEstimate::speed(double now) const {
    if (!reportsFrames(current_)) return priorSpeed_;
    const double cost = this->cost(current_);
    if (done_ <= 0) {
        if (priorSpeed_ < 0.0) return -1.0;
        // Nothing done yet: at least as slow as a first frame finishing now.
        return std::max(priorSpeed_, (now - stageStart_) / cost);
    }
    // The first frames' time holds the stage's start (readers opening, decoders starting):
    // the rate counts from them on.
    if (done_ <= firstDone_) {
        if (priorSpeed_ < 0.0) return -1.0;
        return std::max(priorSpeed_, (now - stageStart_) / double(done_ + 1) / cost);
    }
    // The pace of the stage since its first frames. Its waits (a pool's batch ending with its
    // slowest frame) count in proportion, not as the whole pace; a wait for the next frames does
    // not slow it (remaining() holds the count meanwhile), a slower rate shows in the frames
    // that follow.
    const double own = (doneAt_ - firstDoneAt_) / double(done_ - firstDone_) / cost;
    if (priorSpeed_ < 0.0) return own;
    const double blend = blendFrames();
    const double w = double(done_) / (double(done_) + blend);
    return w * own + (1.0 - w) * priorSpeed_;
}

double AnalysisTimeEstimate::remaining(double now) const {
    if (!running_) return 0.0;
    if (currentIndex_ < 0) return -1.0;
    const double s = speed(now);
    if (s < 0.0) return -1.0;
    double left = 0.0;
    const double cost = this->cost(current_);
    if (reportsFrames(current_)) {
        // The time since the last frame counts down for one frame's time; a longer wait holds the
        // estimate where it is until frames come again.
        const double perFrame = s * cost;
        const double waited = std::min(now - doneAt_, perFrame);
        left = std::max(0.0, double(frames_ + inFlight_[int(current_)] - done_) * perFrame - waited);
    } else {
        const double expected = work(current_) * s;
        const double ran = now - stageStart_;
        left = std::max(expected - ran, kOverrunShare * ran);
    }
    for (size_t i = size_t(currentIndex_) + 1; i < plan_.size(); ++i) left += work(plan_[i].stage) * s;
    return std::max(1.0, left);
}

bool AnalysisTimeEstimate::paced() const {
    return !reportsFrames(current_) || (firstDone_ >= 0 && double(done_ - firstDone_) >= blendFrames());
}

bool AnalysisTimeEstimate::paceKnown() const {
    if (currentIndex_ < 0) return false;
    return priorSpeed_ >= 0.0 || paced() || (firstDone_ >= 0 && done_ >= frames_);
}

double AnalysisTimeEstimate::shown(double now) {
    double forecast = remaining(now);
    // The run's first figure waits for a pace that holds: the first frames' pace (a pool's first
    // batch, decoders starting, other work beside the run) is often half or several times the
    // stage's. Until then the time is not known.
    if (running_ && shownValue_ < 0.0 && !paceKnown()) forecast = -1.0;
    if (!running_ || forecast < 0.0 || shownValue_ < 0.0) {
        shownValue_ = forecast;
        shownAt_ = now;
        return forecast;
    }
    const double held = std::max(1.0, shownValue_ - 0.5 * std::max(0.0, now - shownAt_));
    // A stage's first frames (its start: a writer opening, decoders starting, slower still on a
    // busy machine) tell no pace to jump to: its first tenth (the frames its pace is blended over).
    const bool paced = this->paced();
    const double value = forecast <= held || (paced && forecast > 1.25 * held + 3.0) ? forecast : held;
    shownValue_ = value;
    shownAt_ = now;
    return value;
}

int AnalysisTimeEstimate::passNumber() const {
    if (currentIndex_ < 0) return 0;
    int number = 0, last = -1;
    for (int i = 0; i <= currentIndex_ && size_t(i) < plan_.size(); ++i) {
        const int g = Group(plan_[size_t(i)].stage);
        if (g != last) ++number;
        last = g;
    }
    return number;
}

int AnalysisTimeEstimate::passCount() const {
    int count = 0, last = -1;
    for (const Planned& p : plan_) {
        const int g = Group(p.stage);
        if (g != last) ++count;
        last = g;
    }
    return count;
}
