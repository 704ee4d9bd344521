/*
 * Supplies the tools and groundwork for rolling-shutter analysis: finding and tracking feature
 * points, computing dense flow, wiring the flow-maps processor and turning time requests into
 * frames. CUnshearTools::Initialize hands the state plain pointers to its tools and has to run
 * before SetupOpticalFlowProcessor, which copies the flow tool pointer along with the flow source
 * and scan format. A time request passes through ClipToFrameRange, which limits it and puts it on
 * the frame grid, and TimeCodes then lists its frames. Undefined times pass through these helpers
 * unchanged and end as an empty list.
 */
#include "rollingshutter/OpticalFeature.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <mutex>

#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

// ---- Tools ----

void CUnshearFeatureDetector::Detect(const cv::Mat& image, const cv::Mat& mask, PointList& points) {
    cv::goodFeaturesToTrack(image, points, maxCorners, qualityLevel, minDistance, mask, blockSize, useHarrisDetector,
                            k);
}

void CUnshearPointTracker::Track(const cv::Mat& from, const cv::Mat& to, const PointList& points, PointList& tracked,
                                 std::vector<uint8_t>& status, std::vector<float>& errors) {
    if (points.empty()) return;
    cv::calcOpticalFlowPyrLK(from, to, points, tracked, status, errors, cv::Size(windowWidth, windowHeight), maxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01), 0, 1e-4);
    if (refineWindow <= 0) return;
    // The pyramid's window averages the motion over its rows, which a rolling shutter shears
    // differently in every frame: a last pass with a small window at full resolution takes each
    // point's own motion. A point whose refinement is lost or jumps keeps its first position.
    PointList refined = tracked;
    std::vector<uint8_t> found;
    std::vector<float> refinedErrors;
    // Level 0 keeps this pass at full resolution, and the initial-flow flag starts it from the
    // positions copied into refined; without the flag the search would start again from points.
    cv::calcOpticalFlowPyrLK(from, to, points, refined, found, refinedErrors, cv::Size(refineWindow, refineWindow), 0,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                             cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
    for (size_t i = 0; i < refined.size() && i < tracked.size(); ++i) {
        const cv::Point2f d = refined[i] - tracked[i];
        // The limit is one pixel of squared distance: a shift of (0.6, 0.7) gives 0.85 and is
        // taken, (0.8, 0.7) gives 1.13 and is dropped. The caller's status and errors still
        // describe the first pass.
        if (found[i] && d.x * d.x + d.y * d.y < 1.0f) tracked[i] = refined[i];
    }
}

void CUnshearFlowProcessor::CalcFlow(int32_t slot, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to,
                                     const MediaTime& timeFrom, const MediaTime& timeTo) {
    const float unit[2] = {1.0f, 1.0f};
    CalcOpticalFlowOGLTVL1(&flow, from, to, &timeFrom, &timeTo, parameters, unit, slot);
}

// The state gets addresses of members, so this object must stay in place for as long as the state
// uses the tools.
void CUnshearTools::Initialize(CQuillaneOpticalFeature& state) {
    detector.qualityLevel = 5e-6;
    detector.minDistance = 16.0;
    flowProcessor.parameters = &tvl1;
    state.detector = &detector;
    state.tracker = &tracker;
    state.flowProcessor = &flowProcessor;
}

// ---- State ----

CQuillaneOpticalFeature::CQuillaneOpticalFeature()
    : flowMapsProcessor(std::make_unique<COcvOpticalFlowMapsProcessor>(15, 0u)) {
    ComPtr<Media::IOcvTools> shared;
    if (GetSharedInstance(Media::CLSID_OcvTools, &shared) >= 0) tools = std::move(shared);
}

CQuillaneOpticalFeature::~CQuillaneOpticalFeature() {
    // The processor's worker reads the flow source and maps: it goes before them.
    flowMapsProcessor.reset();
    // Released after the processor, which holds a plain pointer to this box's pool.
    threadPoolBox.Reset();
}

HRESULT CQuillaneOpticalFeature::SetupOpticalFlowProcessor() {
    const int32_t n = gpuDeviceCount;
    // A count of 3 gives 3 threads and 3 groups, 8 gives 4 of each, and 0 gives one group run
    // synchronously.
    const int32_t threads = std::min(n, 4);
    COcvOpticalFlowMapsProcessor& p = *flowMapsProcessor;
    p.calculator = flowProcessor;
    p.map12 = &processorFlows12;
    p.map21 = &processorFlows21;
    p.imageSource = flowSource;
    p.format = scanFormat;
    p.size = &scanSize;
    p.groupCount = std::max(threads, 1);
    p.asynchronous = threads != 0;
    p.pool = nullptr;
    // The processor's pool pointer is cleared first, so it does not outlast the old box when the
    // setup is repeated.
    threadPoolBox.Reset();
    if (n >= 1) {
        ComPtr<ICommonThreadPoolBox> box;
        HRESULT hr = CreateClassObject(CLSID_CommonThreadPoolBox, &box);
        if (hr < 0) return hr;
        hr = box->Create1(threads, "OpticalFlowProcessorThreadBox", false, boxArgument);
        if (hr < 0) return hr;
        IThreadPool* pool = nullptr;
        hr = box->GetThreadPool(&pool);
        if (hr < 0) return hr;
        // The box is kept only once its pool was obtained; an earlier return releases it and
        // leaves the processor's pool null.
        threadPoolBox = std::move(box);
        p.pool = pool;
    }
    return S_OK;
}

bool CQuillaneOpticalFeature::GetCmosSensorShutterMeanSpeed(float* mean, bool* isCmos) {
    float sum = 0.0f;
    size_t count = 0;
    {
        // Held over the whole walk, since another thread may add speeds meanwhile.
        std::lock_guard<SpeedDictionary> guard(speedMap.speeds);
        for (auto it = speedMap.speeds.begin(); it != speedMap.speeds.end(); ++it) {
            sum += it->second;
            ++count;
        }
    }
    if (count == 0) return false;
    const float m = sum / static_cast<float>(count);
    // Written as a negated comparison so that a NaN mean is rejected too.
    if (!(m >= kMinShutterSpeed)) return false;
    if (mean) *mean = m;
    if (isCmos) *isCmos = m < kCmosSpeedLimit;
    return true;
}

// t rescaled (truncating) to the base and snapped to the nearest whole frame.
static MediaTime SnapTimeToFrame(const MediaTime& t, int64_t ticksPerFrame, int64_t ticksPerSecond) {
    if (Media::IsUndefinedMediaTime(t)) return t;
    MediaTime r;
    Media::RescaleMediaTime(&t, ticksPerFrame, ticksPerSecond, &r, Media::MediaTimeRound_Truncate);
    const int64_t d = ticksPerFrame;
    if (d >= 2 && !Media::IsUndefinedMediaTime(r)) {
        // The C++ remainder takes the sign of the dividend, so negative times need the shift into
        // 0..d-1. With d = 1001 and -300 ticks, rem becomes 701, the time drops to -1001, and as
        // 701 >= 500 it moves up to 0.
        int64_t rem = r.Ticks % d;
        if (rem < 0) rem += d;
        r.Ticks -= rem;
        if (rem >= d / 2) r.Ticks += d;
    }
    return r;
}

MediaTime CQuillaneOpticalFeature::SnapToFrame(const MediaTime& t) const {
    return SnapTimeToFrame(t, ticksPerFrame, ticksPerSecond);
}

MediaTime CQuillaneOpticalFeature::FrameRangeEnd() const {
    MediaTime end;
    Media::AddMediaTime(&end, &frameRange.Start, &frameRange.Duration);
    return end;
}

void CQuillaneOpticalFeature::ClipToFrameRange(MediaTime* begin, MediaTime* end, const MediaTimeRange& request) const {
    const MediaTime frameEnd = FrameRangeEnd();
    MediaTime requestEnd;
    Media::AddMediaTime(&requestEnd, &request.Start, &request.Duration);
    // The later start and the earlier end are taken. A request outside the frame range gives a
    // begin at or past the end, from which TimeCodes lists nothing.
    MediaTime b = Media::CompareMediaTime(&request.Start, &frameRange.Start) >= 0 ? request.Start : frameRange.Start;
    MediaTime e = Media::CompareMediaTime(&requestEnd, &frameEnd) <= 0 ? requestEnd : frameEnd;
    // An undefined end never lets a time code through.
    if (Media::IsUndefinedMediaTime(frameRange.Start) || Media::IsUndefinedMediaTime(frameEnd)) {
        b = Media::UndefinedMediaTime;
        e = Media::UndefinedMediaTime;
    }
    if (begin) *begin = SnapTimeToFrame(b, ticksPerFrame, ticksPerSecond);
    if (end) *end = SnapTimeToFrame(e, ticksPerFrame, ticksPerSecond);
}

std::vector<MediaTime> CQuillaneOpticalFeature::TimeCodes(const MediaTime& begin, const MediaTime& end) const {
    std::vector<MediaTime> times;
    // A step of zero or less would keep the loop below from reaching end.
    if (Media::IsUndefinedMediaTime(begin) || Media::IsUndefinedMediaTime(end) || begin.TicksPerFrame <= 0) return times;
    // The end is exclusive: from 0 to 3003 with 1001 ticks per frame the list is 0, 1001, 2002.
    for (MediaTime t = begin; Media::CompareMediaTime(&t, &end) < 0; t.Ticks += t.TicksPerFrame) {
        if (times.size() == times.capacity()) times.reserve(times.size() + 16000);
        times.push_back(t);
    }
    return times;
}

MediaTime CQuillaneOpticalFeature::FrameOffset(const MediaTime& t, int64_t n) const {
    if (Media::IsUndefinedMediaTime(t)) return t;
    MediaTime r = t;
    // The step is t's own TicksPerFrame, so t = 2002 with 1001 per frame and n = -1 gives 1001.
    r.Ticks += n * t.TicksPerFrame;
    return r;
}

IThreadPool* CQuillaneOpticalFeature::TrackingPool() const {
    // A pool set on the state wins; otherwise the level-2 box is validated before its pool is
    // fetched.
    if (trackingPool) return trackingPool;
    ValidateThreadPoolBoxLevel2();
    return GetThreadPoolLevel2();
}

IThreadPool* CQuillaneOpticalFeature::SearchPool() const {
    if (searchPool) return searchPool;
    ValidateThreadPoolBoxLevel1();
    return GetThreadPoolLevel1();
}

}  // namespace Orvane::Quillane
