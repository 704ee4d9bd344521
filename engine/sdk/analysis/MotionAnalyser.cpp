#include "sdk/analysis/MotionAnalyser.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/core.hpp>

#include "runtime/DebugOutput.h"
#include "sdk/EngineBase.h"
#include "sdk/EnginePool.h"
#include "sdk/analysis/FeatureSelect.h"
#include "sdk/analysis/MotionFit.h"
#include "sdk/analysis/Tracking.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr int32_t kWindowSlots = 20;
constexpr int32_t kLookAhead = kWindowSlots - 1;
constexpr int32_t kScoreLookBack = 1500;
constexpr int32_t kThrottleNodes = 8;
constexpr int32_t kThrottleSleeps = 500;
constexpr int32_t kThrottleSleepMs = 5;
constexpr int32_t kIdleSleepMs = 3;
constexpr int32_t kSyncSleepMs = 10;
constexpr int32_t kFlushLoops = 1000;

std::atomic<int32_t> gSyncWaitChecks{1000};
std::atomic<int32_t> gMapFailure{-1};
std::atomic<int32_t> gTrackFailure{-1};

// What the stages of one frame need of the configuration in force when the frame was
// submitted; the caller may change the path's values while the stages run.
struct FrameConf {
    MScanConf Scan;
    MPathConf Path;
    bool AlternateMode;
    int32_t FitPass;
    T_CameraIntrinsic Lens;  // the path's source camera
    int32_t Field;           // the path's field order
    float PixelAspect;       // the path's pixel aspect
    int32_t MapWidth;
    int32_t MapHeight;
};

// A luma map shared between the frame and the track jobs of its two frame pairs, which may
// run on different threads; the buffer goes when the last holder lets go.
struct SharedMap {
    std::shared_ptr<uint8_t[]> Owner;
    cv::Mat Map;  // a header over the buffer
    // The tracker's pyramid of the map, built once after the selection for both frame pairs.
    std::shared_ptr<const std::vector<cv::Mat>> Pyramid;

    bool Allocate(int32_t h, int32_t w) {
        Owner.reset(new (std::nothrow) uint8_t[static_cast<size_t>(h) * static_cast<size_t>(w)]);
        if (!Owner) return false;
        Map = cv::Mat(h, w, CV_8UC1, Owner.get());
        return true;
    }
    void Release() {
        Pyramid.reset();
        Map = cv::Mat();
        Owner.reset();
    }
};

// A queue node; the nodes of one frame are allocated together when it is submitted, so the
// stages themselves allocate nothing but their results.
struct Node {
    virtual ~Node() = default;
    Node* Prev = nullptr;
    Node* Next = nullptr;
    int32_t Index = 0;
    FrameConf Conf{};
};

// A scoring job of one pass; the pass-0 job carries the frame's pass-1 job, and the job that
// feeds the fit carries its point list to the results.
struct ScoreJob final : Node {
    ~ScoreJob() override { EngineFree(Points); }
    int32_t Start = 0;
    int32_t End = 0;
    int32_t Pass = 0;
    bool Rescore = false;  // the frame was scored in this pass before (after a restart)
    std::unique_ptr<ScoreJob> Spare;
    PointList* Points = nullptr;
};

// The tracking of one frame pair, then the frame's link node and its place in window 0.
struct TrackJob final : Node {
    SharedMap PrevMap;
    SharedMap CurMap;
    std::vector<cv::Point2f> PrevCorners;
    std::vector<cv::Point2f> Start;  // positions in the previous frame, kept for the linking
    std::unique_ptr<ScoreJob> Score;
};

struct FrameJob final : Node {
    T_ScanFrame Scan{};
    SharedMap Map;
    std::vector<cv::Point2f> Corners;
    std::unique_ptr<TrackJob> Track;
};

template <class T>
void FreeVector(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Nodes ordered by index; a new node goes after every node whose index is lower or equal.
class NodeQueue {
public:
    NodeQueue() = default;
    NodeQueue(const NodeQueue&) = delete;
    NodeQueue& operator=(const NodeQueue&) = delete;
    ~NodeQueue() {
        while (Node* n = TakeFirstLocked()) delete n;
    }

    std::mutex& Region() { return region_; }
    int32_t Count() const { return count_.load(std::memory_order_acquire); }

    void Insert(Node* node) {
        std::lock_guard<std::mutex> lock(region_);
        InsertLocked(node);
    }
    void InsertLocked(Node* node) {
        Node* after = tail_;
        while (after && after->Index > node->Index) after = after->Prev;
        node->Prev = after;
        node->Next = after ? after->Next : head_;
        (node->Next ? node->Next->Prev : tail_) = node;
        (after ? after->Next : head_) = node;
        count_.fetch_add(1, std::memory_order_release);
    }
    Node* TakeFirst() {
        std::lock_guard<std::mutex> lock(region_);
        return TakeFirstLocked();
    }
    Node* TakeFirstLocked() { return head_ ? Unlink(head_) : nullptr; }
    // The first node with exactly this index.
    Node* TakeIndexLocked(int32_t index) {
        for (Node* n = head_; n && n->Index <= index; n = n->Next) {
            if (n->Index == index) return Unlink(n);
        }
        return nullptr;
    }
    int32_t FirstIndexLocked() const { return head_ ? head_->Index : -1; }
    template <class Fn>
    void ForEachLocked(Fn&& fn) {
        for (Node* n = head_; n; n = n->Next) fn(n);
    }

private:
    Node* Unlink(Node* n) {
        (n->Prev ? n->Prev->Next : head_) = n->Next;
        (n->Next ? n->Next->Prev : tail_) = n->Prev;
        n->Prev = n->Next = nullptr;
        count_.fetch_sub(1, std::memory_order_release);
        return n;
    }

    std::mutex region_;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::atomic<int32_t> count_{0};
};

// The sliding window of one consistency pass; guarded by the region of its input queue.
struct Window {
    std::deque<Node*> Slots;  // oldest first, at most kWindowSlots
    bool EndOfInput = false;
    bool Done = false;
    bool Restart = false;
    int32_t NextToScore = 1;
    int32_t LastScoredOpen = 1;
    int32_t LastInWindow = 0;
};

}  // namespace

class CAnalyserB final : public IGmpAnalyser {
public:
    explicit CAnalyserB(T_GlobalMotionPath* path) : path_(path) {}
    ~CAnalyserB();
    CAnalyserB(const CAnalyserB&) = delete;
    CAnalyserB& operator=(const CAnalyserB&) = delete;

    void Release() override {
        Sync(kSyncFull);
        delete this;
    }
    void FramesShifted(int32_t k) override { ShiftIndices(k); }

    bool Begin(int32_t index);
    HRESULT Scan(const T_ScanFrame& scan);
    void Sync(int32_t type);
    void ShiftIndices(int32_t delta);

    MScanConf ScanConf{};
    MPathConf PathConf{};

private:
    HRESULT SubmitFrame(const T_ScanFrame& scan);
    void StartWorkers();
    void StopWorkers();
    void RunInline();
    bool ProcessAll();
    bool DrainResults();
    bool WaitForPipeline(int32_t checks);
    void Flush();
    bool Step();
    void DrainWithWorkers(int32_t* loops);
    bool ReleaseHeldLink();
    void RestartWindows();
    void Pad();

    bool Select();
    bool Pair();
    bool Track();
    bool Link();
    void LinkAndCheck(TrackJob* job);
    bool Homography(int32_t p);
    bool WindowStage(int32_t p);
    bool Score(int32_t p);
    bool Fit();
    void Schedule(int32_t p, bool final);
    bool FinalAllowed(int32_t p);

    static bool WorkerChunk(void* self);
    static void WorkerItem(EngineWorkItem* item);
    void Progress();
    void Wake();
    template <class Done>
    bool WaitFor(Done&& done, std::chrono::milliseconds limit);

    int32_t RecordCount() const { return path_->AnalysedMotion ? path_->AnalysedMotion->Count : 0; }
    PointerList* Tables() const { return path_->AttachmentList; }

    T_GlobalMotionPath* path_;
    int32_t maxCorners_ = kMaxCorners;
    int32_t currentIndex_ = 0;
    int32_t fitPass_ = 0;
    bool alternateMode_ = false;

    NodeQueue A_;  // frames to select
    NodeQueue B_;  // selected frames to pair
    NodeQueue C_;  // track jobs
    NodeQueue D_;  // tracked frames to link
    NodeQueue H_[2];
    NodeQueue W_[2];
    NodeQueue S_[2];
    NodeQueue F_;
    NodeQueue R_;

    TrackJob* linkHeld_ = nullptr;  // under D's region
    int32_t linkNext_ = 1;          // the index the link stage takes next; under D's region
    FrameJob* pairPrev_ = nullptr;  // under B's region
    Window window_[2];

    EnginePool* pool_ = nullptr;
    std::atomic<bool> running_{false};

    // Idle workers, a throttled caller and Sync wait for the stages' progress rather than
    // sleeping their whole interval; the interval stays the longest wait between checks.
    std::mutex wakeRegion_;
    std::condition_variable wake_;
    std::atomic<uint64_t> progress_{0};
    std::atomic<int32_t> waiting_{0};
    // Threads inside ProcessAll, and the ordered stages found locked by another thread: the
    // flush knows from them when no thread has work left.
    std::atomic<int32_t> busy_{0};
    std::atomic<uint64_t> contended_{0};
    std::atomic<bool> flushing_{false};  // the caller waits for the busy count to reach 0

    // Corner detectors with their memory, one per Select stage running at a time.
    std::mutex detectorRegion_;
    std::vector<std::unique_ptr<CornerDetector>> detectors_;
};

CAnalyserB::~CAnalyserB() {
    StopWorkers();
    for (Window& w : window_) {
        for (Node* n : w.Slots) delete n;
    }
    delete linkHeld_;
    delete pairPrev_;
}

// ---- Caller side ------------------------------------------------------------------------------

bool CAnalyserB::Begin(int32_t index) {
    currentIndex_ = index;
    if (index < 0 || index >= RecordCount()) return false;
    if (index == 0 || index == 1) {
        fitPass_ = PathConf.TwoPassFilter ? 1 : 0;
        alternateMode_ = PathConf.TwoPassFilter && !ScanConf.DefaultMode;
    }
    path_->Intrinsic[2] = path_->Intrinsic[0];
    RestartWindows();
    return true;
}

// Reopens windows that were closed at an end of input: the frames scored there with a short
// look-ahead are scored again.
void CAnalyserB::RestartWindows() {
    for (int32_t p = 0; p < 2; ++p) {
        std::lock_guard<std::mutex> lock(W_[p].Region());
        Window& w = window_[p];
        if (w.Done) {
            w.NextToScore = w.LastScoredOpen;
            w.Restart = true;
        }
        w.EndOfInput = w.Done = false;
    }
}

HRESULT CAnalyserB::SubmitFrame(const T_ScanFrame& scan) {
    std::unique_ptr<FrameJob> job(new (std::nothrow) FrameJob());
    std::unique_ptr<TrackJob> track(new (std::nothrow) TrackJob());
    std::unique_ptr<ScoreJob> score0(new (std::nothrow) ScoreJob());
    std::unique_ptr<ScoreJob> score1(new (std::nothrow) ScoreJob());
    if (!job || !track || !score0 || !score1) return E_OUTOFMEMORY;
    score0->Spare = std::move(score1);
    track->Score = std::move(score0);
    job->Track = std::move(track);

    job->Index = currentIndex_;
    job->Scan = scan;
    SelectMapReader(path_, &job->Scan, true);
    FrameConf& conf = job->Conf;
    conf.Scan = ScanConf;
    conf.Path = PathConf;
    conf.AlternateMode = alternateMode_;
    conf.FitPass = fitPass_;
    conf.Lens = path_->Intrinsic[0];
    conf.Field = path_->Media.FieldOrder;
    conf.PixelAspect = path_->Media.PixelAspect;
    conf.MapWidth = job->Scan.Width;
    conf.MapHeight = job->Scan.Height;

    // A frame whose map or corner buffer is missing still enters the pipeline, without data,
    // so that the ordered stages go on past it.
    bool complete = false;
    try {
        if (gMapFailure.load() == job->Index) throw std::bad_alloc();
        if (!job->Map.Allocate(job->Scan.Height, job->Scan.Width)) throw std::bad_alloc();
        job->Corners.reserve(static_cast<size_t>(maxCorners_));
        const cv::Mat& data = job->Map.Map;
        const MapDescription map{data.cols, data.rows, static_cast<int32_t>(data.step[0]), 0, 1, data.data};
        job->Scan.Reader(&job->Scan, &map);
        complete = true;
    } catch (const std::bad_alloc&) {
    } catch (const cv::Exception&) {
    }
    if (!complete) {
        job->Map.Release();
        FreeVector(job->Corners);
        DebugOutputF("Quillane: T_AnalyserB frame %d dropped: out of memory\n", job->Index);
    }
    A_.Insert(job.release());
    return complete ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAnalyserB::Scan(const T_ScanFrame& scan) {
    const HRESULT hr = SubmitFrame(scan);
    Progress();
    if (!pool_) StartWorkers();
    WaitFor([this] { return A_.Count() <= kThrottleNodes && C_.Count() <= kThrottleNodes; },
            std::chrono::milliseconds(kThrottleSleeps * kThrottleSleepMs));
    while (DrainResults()) {
    }
    return hr;
}

void CAnalyserB::StartWorkers() {
    const ParallelOps* ops = GetParallelOps();
    const int32_t n = ops->GetThreadCount();
    EnginePool* pool = n >= 2 ? ops->AcquirePool() : nullptr;
    if (pool) {
        running_.store(true);
        EngineWorkItem item{};
        item.Function = WorkerItem;
        item.JobState = this;
        int32_t posted = 0;
        for (int32_t i = 0; i < n && i < kEnginePoolSlots; ++i) posted += ops->PostWork(pool, &item) ? 1 : 0;
        if (posted > 0) {
            pool_ = pool;
            return;
        }
        running_.store(false);
        ops->WaitAndReleasePool(pool);
    }
    RunInline();
}

void CAnalyserB::StopWorkers() {
    running_.store(false);
    Progress();
    if (!pool_) return;
    GetParallelOps()->WaitAndReleasePool(pool_);
    pool_ = nullptr;
}

void CAnalyserB::RunInline() {
    while (ProcessAll()) {
    }
    while (DrainResults()) {
    }
}

// A worker runs as a one-thread engine job, so any engine job started inside a stage runs
// inline rather than waiting for the pool this analyser holds. It stops as soon as Running is
// cleared; what is left is done by the next workers or by the caller's flush.
bool CAnalyserB::WorkerChunk(void* self) {
    auto* analyser = static_cast<CAnalyserB*>(self);
    if (!analyser->running_.load()) return false;
    const uint64_t seen = analyser->progress_.load();
    if (!analyser->Step()) {
        analyser->WaitFor([analyser, seen] { return analyser->progress_.load() != seen || !analyser->running_.load(); },
                          std::chrono::milliseconds(kIdleSleepMs));
    }
    return true;
}

void CAnalyserB::Progress() {
    progress_.fetch_add(1);
    Wake();
}

void CAnalyserB::Wake() {
    if (waiting_.load() == 0) return;
    std::lock_guard<std::mutex> lock(wakeRegion_);
    wake_.notify_all();
}

// One round of the stages on this thread; answers whether any stage worked. The progress
// count moves before the thread leaves the busy count, so that a thread seeing no one busy
// and the count unchanged knows that nothing was done meanwhile.
bool CAnalyserB::Step() {
    busy_.fetch_add(1);
    const bool worked = ProcessAll();
    if (worked) progress_.fetch_add(1);
    const bool last = busy_.fetch_sub(1) == 1;
    if (worked || (last && flushing_.load())) Wake();
    return worked;
}

// Waits until done() or the limit has passed, looking again after each step of progress and
// at least every kIdleSleepMs; answers done().
template <class Done>
bool CAnalyserB::WaitFor(Done&& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const uint64_t seen = progress_.load();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto until = std::min(deadline, now + std::chrono::milliseconds(kIdleSleepMs));
        waiting_.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(wakeRegion_);
            wake_.wait_until(lock, until, [&] { return progress_.load() != seen || done(); });
        }
        waiting_.fetch_sub(1);
    }
}

void CAnalyserB::WorkerItem(EngineWorkItem* item) { RunEngineJob(WorkerChunk, item->JobState, 1); }

bool CAnalyserB::DrainResults() {
    auto* result = static_cast<ScoreJob*>(R_.TakeFirst());
    if (!result) return false;
    path_->SmoothedFrameCount = 0;
    if (result->Index > path_->LastAnalysedFrame) {
        EngineFree(path_->CurrentAttachment);
        path_->CurrentAttachment = result->Points;
        result->Points = nullptr;
        path_->LastAnalysedFrame = result->Index;
    }
    delete result;
    return true;
}

bool CAnalyserB::WaitForPipeline(int32_t checks) {
    auto idle = [this] {
        return A_.Count() == 0 && C_.Count() == 0 && D_.Count() == 0 && F_.Count() == 0 && H_[0].Count() == 0 &&
               S_[0].Count() == 0 && H_[1].Count() == 0 && S_[1].Count() == 0 && B_.Count() <= 1;
    };
    return WaitFor(idle, std::chrono::milliseconds(int64_t(checks) * kSyncSleepMs)) || idle();
}

void CAnalyserB::Sync(int32_t type) {
    if (type == kSyncNone) return;
    if (type == kSyncStopWorkers) {
        StopWorkers();
        return;
    }
    if (type == kSyncDrain) {
        while (DrainResults()) {
        }
        return;
    }
    if (running_.load()) {
        const int32_t checks = type == kSyncEndOfInput ? 1 : std::max(gSyncWaitChecks.load(), 1);
        if (!WaitForPipeline(checks) && type != kSyncEndOfInput) DebugOutputF("Quillane: T_AnalyserB::Sync Timeout\n");
    }
    if (type == kSyncEndOfInput) {
        for (int32_t p = 0; p < 2; ++p) {
            std::lock_guard<std::mutex> lock(W_[p].Region());
            window_[p].EndOfInput = true;
        }
        Progress();
        return;
    }
    // The workers stay for the flush. The caller's part runs as a one-thread engine job, as
    // theirs does: an engine job started inside a stage must not wait for the pool they hold.
    RunEngineJob(
        [](void* self) {
            static_cast<CAnalyserB*>(self)->Flush();
            return false;
        },
        this, 1);
    StopWorkers();
    while (DrainResults()) {
    }
    {
        std::lock_guard<std::mutex> lock(detectorRegion_);
        detectors_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(B_.Region());
        if (B_.Count() > 0) {
            const int32_t expected = pairPrev_ ? pairPrev_->Index + 1 : 0;
            DebugOutputF("Quillane: T_AnalyserB::Sync frame %d missing, %d later frames wait for it\n", expected,
                         B_.Count());
        }
    }
    Pad();
}

// Processes the end of the input, on the caller's thread and the workers (when they run):
// first everything up to the windows, then the end of each window in pass order. Each step
// ends when no thread finds work left, so that no window ends before its input has arrived.
void CAnalyserB::Flush() {
    flushing_.store(true);
    int32_t loops = 0;
    auto drain = [&] { DrainWithWorkers(&loops); };
    drain();
    // The last tracked frame has no successor to wait for: it goes on to its checks and fit.
    if (ReleaseHeldLink()) drain();
    for (int32_t p = 0; p < 2; ++p) {
        {
            std::lock_guard<std::mutex> lock(W_[p].Region());
            window_[p].EndOfInput = true;
        }
        drain();
    }
    flushing_.store(false);
    if (loops >= kFlushLoops) DebugOutputF("Quillane: T_AnalyserB::Sync ProcessAll loops\n");
}

// Runs the stages on this thread until neither it nor a worker finds work: a round of this
// thread without work and without a locked ordered stage, with no thread busy and no progress
// since the round began. Counts this thread's rounds with work in loops, up to kFlushLoops.
void CAnalyserB::DrainWithWorkers(int32_t* loops) {
    while (*loops < kFlushLoops) {
        const uint64_t seen = progress_.load();
        const uint64_t contended = contended_.load();
        if (Step()) {
            ++*loops;
            continue;
        }
        const bool idle = busy_.load() == 0;
        if (idle && progress_.load() == seen && contended_.load() == contended) return;
        WaitFor([&] { return progress_.load() != seen || busy_.load() == 0; }, std::chrono::milliseconds(kIdleSleepMs));
    }
}

// The link stage holds each tracked frame until its successor is tracked; at the end of the
// input the held frame is linked and checked without it. Frames scanned later continue from
// it (the windows reopen, so it is scored and fitted again with its successor).
bool CAnalyserB::ReleaseHeldLink() {
    TrackJob* held = nullptr;
    {
        std::lock_guard<std::mutex> lock(D_.Region());
        held = linkHeld_;
        linkHeld_ = nullptr;
    }
    if (!held) return false;
    RestartWindows();
    LinkAndCheck(held);
    return true;
}

// The end of the analysed records. The last scanned frame keeps the motion it was fitted
// with; when it has none (it had no pair, its pair could not be tracked, or its fit was
// rejected) it carries the motion of the frame before it, so the path goes on as it was
// moving instead of stopping at its last frame. The record after the last stored one is
// padded the same way when it is a scanned frame without a result, and neutral when it lies
// past the scanned frames (or has no measured predecessor); a padded record counts one point.
void CAnalyserB::Pad() {
    T_FrameMotion* records = path_->AnalysedMotion ? path_->AnalysedMotion->Records : nullptr;
    if (!records) return;
    const auto carry = [&](int32_t k) {
        if (k < 2 || k > currentIndex_ || records[k - 1].PointCount <= 0) return false;
        records[k] = records[k - 1];
        records[k].Measured = 0;
        records[k].PointCount = 1;
        return true;
    };
    const int32_t last = path_->LastAnalysedFrame;
    if (last == currentIndex_ && last >= 0 && last < RecordCount() && records[last].PointCount == 0) carry(last);
    const int32_t next = last + 1;
    if (next < 0 || next >= RecordCount()) return;
    if (!carry(next)) {
        SetNeutralMotion(&records[next]);
        records[next].PointCount = 1;
    }
    if (path_->LastAnalysedFrame < currentIndex_) path_->LastAnalysedFrame = next;
}

void CAnalyserB::ShiftIndices(int32_t delta) {
    auto shift = [delta](Node* n) { n->Index += delta; };
    for (NodeQueue* q : {&A_, &B_, &C_, &D_, &H_[0], &H_[1], &W_[0], &W_[1], &S_[0], &S_[1], &F_, &R_}) {
        std::lock_guard<std::mutex> lock(q->Region());
        q->ForEachLocked(shift);
    }
    {
        std::lock_guard<std::mutex> lock(D_.Region());
        if (linkHeld_) shift(linkHeld_);
        linkNext_ = std::max(linkNext_ + delta, 1);
    }
    {
        std::lock_guard<std::mutex> lock(B_.Region());
        if (pairPrev_) shift(pairPrev_);
    }
    for (int32_t p = 0; p < 2; ++p) {
        std::lock_guard<std::mutex> lock(W_[p].Region());
        Window& w = window_[p];
        std::deque<Node*> kept;
        for (Node* n : w.Slots) {
            shift(n);
            if (n->Index <= 0) {
                delete n;
            } else {
                kept.push_back(n);
            }
        }
        w.Slots.swap(kept);
        w.NextToScore = std::max(w.NextToScore + delta, 1);
        w.LastScoredOpen = std::max(w.LastScoredOpen + delta, 1);
        w.LastInWindow = std::max(w.LastInWindow + delta, 1);
    }
}

// ---- Stages -----------------------------------------------------------------------------------

bool CAnalyserB::ProcessAll() {
    bool worked = false;
    worked |= Select();
    worked |= Pair();
    worked |= Track();
    worked |= Link();
    worked |= Homography(0);
    worked |= WindowStage(0);
    worked |= Score(0);
    worked |= Homography(1);
    worked |= WindowStage(1);
    worked |= Score(1);
    worked |= Fit();
    return worked;
}

bool CAnalyserB::Select() {
    auto* job = static_cast<FrameJob*>(A_.TakeFirst());
    if (!job) return false;
    if (!job->Map.Map.empty()) {
        SelectParams params;
        params.StretchLuma = job->Conf.Scan.StretchLuma != 0;
        params.UseOpenCvCorners = job->Conf.Scan.UseOpenCvCorners != 0;
        params.AlternateMode = job->Conf.AlternateMode;
        params.Lens = &job->Conf.Lens;
        params.MaxCorners = maxCorners_;
        std::unique_ptr<CornerDetector> detector;
        {
            std::lock_guard<std::mutex> lock(detectorRegion_);
            if (!detectors_.empty()) {
                detector = std::move(detectors_.back());
                detectors_.pop_back();
            }
        }
        try {
            if (!detector && !job->Conf.Scan.UseOpenCvCorners) detector = std::make_unique<CornerDetector>();
            params.Detector = detector.get();
            SelectFeatures(job->Map.Map, params, job->Corners);
        } catch (...) {
            job->Corners.clear();
            DebugOutputF("Quillane: T_AnalyserB frame %d: feature selection failed\n", job->Index);
        }
        // Without it the tracker builds the pyramid itself.
        try {
            auto pyramid = std::make_shared<std::vector<cv::Mat>>();
            BuildTrackPyramid(job->Map.Map, *pyramid);
            job->Map.Pyramid = std::move(pyramid);
        } catch (...) {
        }
        if (detector) {
            std::lock_guard<std::mutex> lock(detectorRegion_);
            detectors_.push_back(std::move(detector));
        }
    }
    B_.Insert(job);
    return true;
}

bool CAnalyserB::Pair() {
    std::unique_lock<std::mutex> lock(B_.Region(), std::try_to_lock);
    if (!lock) {
        contended_.fetch_add(1);
        return false;
    }
    const int32_t expected = pairPrev_ ? pairPrev_->Index + 1 : 0;
    // A frame scanned again after its index was paired can never be paired.
    while (B_.Count() > 0 && B_.FirstIndexLocked() < expected) {
        Node* repeat = B_.TakeFirstLocked();
        DebugOutputF("Quillane: T_AnalyserB frame %d scanned again, the repeat is ignored\n", repeat->Index);
        delete repeat;
    }
    auto* job = static_cast<FrameJob*>(B_.TakeIndexLocked(expected));
    if (!job) return false;
    if (pairPrev_) {
        std::unique_ptr<TrackJob> track = std::move(job->Track);
        track->Index = job->Index;
        track->Conf = job->Conf;
        track->PrevMap = pairPrev_->Map;
        track->CurMap = job->Map;
        track->PrevCorners = std::move(pairPrev_->Corners);
        C_.Insert(track.release());
    }
    delete pairPrev_;
    pairPrev_ = job;
    return true;
}

bool CAnalyserB::Track() {
    auto* job = static_cast<TrackJob*>(C_.TakeFirst());
    if (!job) return false;
    std::vector<cv::Point2f> end;
    bool stored = false;
    try {
        if (gTrackFailure.load() == job->Index) throw std::bad_alloc();
        const TrackPair pair{&job->PrevMap.Map,      &job->CurMap.Map, &job->PrevCorners,
                             job->Index,             job->Conf.Field,  &job->Conf.Lens,
                             job->PrevMap.Pyramid.get(), job->CurMap.Pyramid.get()};
        TrackFeatures(pair, job->Start, end);
        stored = StoreTracks(Tables(), job->Index, job->Start.data(), end.data(),
                             static_cast<int32_t>(job->Start.size()));
    } catch (...) {
    }
    if (!stored) {
        // The frame keeps an empty table (when even that can be had) and its link node goes
        // on without tracks, so the ordered stages do not wait for it.
        FreeVector(job->Start);
        StoreTracks(Tables(), job->Index, nullptr, nullptr, 0);
        DebugOutputF("Quillane: T_AnalyserB frame %d: tracking failed, frame has no tracks\n", job->Index);
    }
    job->PrevMap.Release();
    job->CurMap.Release();
    FreeVector(job->PrevCorners);
    D_.Insert(job);
    return true;
}

bool CAnalyserB::Link() {
    TrackJob* held = nullptr;
    {
        std::lock_guard<std::mutex> lock(D_.Region());
        auto* found = static_cast<TrackJob*>(D_.TakeIndexLocked(linkNext_));
        if (!found) return false;
        held = linkHeld_;
        linkHeld_ = found;
        linkNext_ = found->Index + 1;
    }
    if (held) LinkAndCheck(held);
    return true;
}

// Links a tracked frame to its predecessor's tracks and hands it to the first consistency pass.
void CAnalyserB::LinkAndCheck(TrackJob* job) {
    try {
        LinkTracks(Tables(), job->Index, job->Start.data(), static_cast<int32_t>(job->Start.size()));
    } catch (...) {
        DebugOutputF("Quillane: T_AnalyserB frame %d: track linking failed\n", job->Index);
    }
    FreeVector(job->Start);
    H_[0].Insert(job);
}

bool CAnalyserB::Homography(int32_t p) {
    Node* node = H_[p].TakeFirst();
    if (!node) return false;
    try {
        CheckConsistency(Tables(), node->Index, p, node->Conf.AlternateMode);
    } catch (...) {
        DebugOutputF("Quillane: T_AnalyserB frame %d: consistency check failed\n", node->Index);
    }
    W_[p].Insert(node);
    return true;
}

bool CAnalyserB::FinalAllowed(int32_t p) {
    if (A_.Count() || C_.Count() || D_.Count() || H_[0].Count()) return false;
    if (p == 0) return true;
    if (S_[0].Count() || H_[1].Count()) return false;
    std::lock_guard<std::mutex> lock(W_[0].Region());
    return window_[0].Done;
}

bool CAnalyserB::WindowStage(int32_t p) {
    std::unique_lock<std::mutex> lock(W_[p].Region(), std::try_to_lock);
    if (!lock) {
        contended_.fetch_add(1);
        return false;
    }
    Window& w = window_[p];
    if (w.Done) return false;
    if (w.Restart) {
        w.Restart = false;
        Schedule(p, w.EndOfInput);
        return true;
    }
    if (Node* node = W_[p].TakeIndexLocked(w.LastInWindow + 1)) {
        if (static_cast<int32_t>(w.Slots.size()) == kWindowSlots) {
            delete w.Slots.front();
            w.Slots.pop_front();
        }
        w.Slots.push_back(node);
        w.LastInWindow = node->Index;
        Schedule(p, false);
        return true;
    }
    if (w.EndOfInput) {
        lock.unlock();
        const bool allowed = FinalAllowed(p);
        lock.lock();
        if (allowed && !w.Done && w.EndOfInput) {
            Schedule(p, true);
            return true;
        }
    }
    return false;
}

// Posts the scoring jobs of the frames that now have their look-ahead (all remaining frames
// when final). Called under the window's region.
void CAnalyserB::Schedule(int32_t p, bool final) {
    Window& w = window_[p];
    if (w.Slots.empty()) {
        if (final) w.Done = true;
        return;
    }
    const int32_t first = w.Slots.front()->Index;
    const int32_t last = w.Slots.back()->Index;
    int32_t e = std::max(w.NextToScore, first);
    auto endOf = [&](int32_t at) { return final ? std::min(at + kLookAhead, last) : at + kLookAhead; };
    std::vector<ScoreJob*> posted;
    for (int32_t end = endOf(e); last >= end && e <= last; end = endOf(++e)) {
        Node* slot = w.Slots[static_cast<size_t>(e - first)];
        std::unique_ptr<ScoreJob> job;
        if (p == 0) {
            job = std::move(static_cast<TrackJob*>(slot)->Score);
        } else {
            job = std::move(static_cast<ScoreJob*>(slot)->Spare);
        }
        const bool rescore = !job;
        if (rescore) job.reset(new (std::nothrow) ScoreJob());
        if (!final) w.LastScoredOpen = e;
        w.NextToScore = e + 1;
        if (!job) {
            DebugOutputF("Quillane: T_AnalyserB frame %d: no memory for scoring\n", e);
            continue;
        }
        job->Index = e;
        job->Conf = slot->Conf;
        job->Pass = p;
        job->Rescore = rescore;
        job->Start = e > kScoreLookBack ? e - kScoreLookBack : 0;
        job->End = end;
        posted.push_back(job.release());
    }
    if (!posted.empty()) {
        std::lock_guard<std::mutex> lock(S_[p].Region());
        for (ScoreJob* job : posted) S_[p].InsertLocked(job);
    }
    if (final) w.Done = true;
}

bool CAnalyserB::Score(int32_t p) {
    auto* job = static_cast<ScoreJob*>(S_[p].TakeFirst());
    if (!job) return false;
    try {
        std::vector<TrackScore> items =
            ScoreTracks(Tables(), p, job->Conf.AlternateMode, job->Index, job->Start, job->End);
        SelectTracks(Tables(), p, job->Index, items);
    } catch (...) {
        DebugOutputF("Quillane: T_AnalyserB frame %d: track scoring failed\n", job->Index);
    }
    // A frame scored again in pass 0 keeps its pass-1 check: the second pass may be scoring
    // its neighbours from those flags right now, and scores them again itself.
    if (p == job->Conf.FitPass) {
        F_.Insert(job);
    } else if (p == 0 && !job->Rescore) {
        H_[1].Insert(job);
    } else {
        delete job;
    }
    return true;
}

bool CAnalyserB::Fit() {
    auto* job = static_cast<ScoreJob*>(F_.TakeFirst());
    if (!job) return false;
    const int32_t index = job->Index;
    if (index >= 0 && index < RecordCount()) {
        PointList* inputCopy = nullptr;
        const FitFrameParams params{job->Pass,
                                    job->Conf.AlternateMode,
                                    job->Conf.MapWidth,
                                    job->Conf.MapHeight,
                                    job->Conf.PixelAspect,
                                    &job->Conf.Path,
                                    &job->Conf.Lens,
                                    job->Conf.Scan.KeepPointSets ? &inputCopy : nullptr};
        try {
            job->Points = FitFrame(GetTrackList(Tables(), index), params, &path_->AnalysedMotion->Records[index]);
        } catch (...) {
            DebugOutputF("Quillane: T_AnalyserB frame %d: motion fit failed\n", index);
        }
        if (inputCopy) {
            void*& kept = path_->AnalysedMotion->Attachments[index];
            EngineFree(kept);
            kept = inputCopy;
        }
    }
    if (!job->Points) {
        delete job;
        return true;
    }
    R_.Insert(job);
    return true;
}

// ---- Free functions ---------------------------------------------------------------------------

CAnalyserB* NewAnalyserB(T_GlobalMotionPath* path) {
    if (!path || !path->AnalysedMotion) return nullptr;
    auto* analyser = new (std::nothrow) CAnalyserB(path);
    if (!analyser) return nullptr;
    if (GmpConfRecords* kept = GetGmpConfRecords(path)) {
        analyser->ScanConf = kept->Scan;
        analyser->PathConf = kept->Path;
    }
    FreePointerList(path->AttachmentList);
    path->AttachmentList = CreatePointerList(path->AnalysedMotion->Count);
    if (!path->AttachmentList) {
        delete analyser;
        return nullptr;
    }
    path->Analyser = analyser;
    return analyser;
}

CAnalyserB* GetAnalyserB(T_GlobalMotionPath* path) {
    return path ? static_cast<CAnalyserB*>(path->Analyser) : nullptr;
}

bool AnalyserBegin(CAnalyserB* analyser, int32_t index) { return analyser && analyser->Begin(index); }
HRESULT AnalyserScan(CAnalyserB* analyser, const T_ScanFrame& scan) {
    return analyser ? analyser->Scan(scan) : E_POINTER;
}
MScanConf* AnalyserScanConf(CAnalyserB* analyser) { return analyser ? &analyser->ScanConf : nullptr; }
MPathConf* AnalyserPathConf(CAnalyserB* analyser) { return analyser ? &analyser->PathConf : nullptr; }
void AnalyserSync(CAnalyserB* analyser, int32_t type) {
    if (analyser) analyser->Sync(type);
}
void SyncGmpAnalyser(T_GlobalMotionPath* path, int32_t type) { AnalyserSync(GetAnalyserB(path), type); }

void SetAnalyserSyncWaitChecks(int32_t checks) { gSyncWaitChecks.store(checks > 0 ? checks : 1000); }
void SetAnalyserMapFailure(int32_t index) { gMapFailure.store(index); }
void SetAnalyserTrackFailure(int32_t index) { gTrackFailure.store(index); }

}  // namespace Orvane::Quillane
