// Tracking of the feature points of every frame into its neighbours and their filtering.
#include <algorithm>
#include <mutex>
#include <utility>

#include "media/MediaGuids.h"
#include "rollingshutter/OpticalFeature.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"
#include "vision/TrackedPoints.h"
#include "vision/UnshearPluger.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Tuning value of the tracker's error bound.
constexpr float kTrackMaxError = 90.0f;
// Fewer survivors than this store empty lists.
constexpr int32_t kTrackMinCount = 8;

// A null status means that the work cannot be cancelled; a negative status code counts as aborted.
bool Aborted(ITaskStatus* status) { return status && status->GetStatus() < 0; }

void TraceRuntime(const char* what, size_t count, double start) {
    if (!(GetGlobalObserverLevel() & DebugLevel_Trace)) return;
    const double seconds = GetTimeSeconds() - start;
    TESSARY_TRACE(DebugLevel_Trace, "Runtime %s Count:%d [%f %fc/s]\n", what, static_cast<int>(count), seconds,
                  seconds > 0.0 ? 1.0 / seconds : 0.0);
}

// The lock is held over the lookup and the copy. A time without an entry clears the output, so the
// caller does not keep points of an earlier call.
void CopyOut(PointDictionary& d, const MediaTime& t, PointList* out) {
    if (!out) return;
    std::lock_guard<PointDictionary> guard(d);
    if (!d.TryGet(t, *out)) out->clear();
}

// Reads the grey scan image at t; false when the source fails.
bool ReadGrey(Media::IOcvImageSource* source, const MediaTime& t, const cv::Size& size, cv::Mat& out) {
    if (!source) return false;
    Media::BulletMediaMat m;
    // Without a positive width and height no size is requested from the source.
    const cv::Size* wanted = size.width > 0 && size.height > 0 ? &size : nullptr;
    if (source->ReadMat(m, &t, &Media::MediaFormat_Gray_UNIT8, wanted) < 0 || m.mat.empty()) return false;
    if (m.Join() < 0) return false;
    // Assigned only after every check has passed, so a failed read leaves out unchanged.
    out = m.mat;
    return true;
}

}  // namespace

// Tracks the frames of the request, clipped to the frame range, into the frame after and the frame
// before. It does nothing once trackedAll is set, be it by a full run or by pushed points.
void CQuillaneOpticalFeature::UpdateTrackFeaturePoints(const MediaTimeRange& request, ITaskStatus* status) {
    if (trackedAll.load(std::memory_order_acquire)) return;
    const double start = GetTimeSeconds();
    MediaTime b, e;
    ClipToFrameRange(&b, &e, request);
    const std::vector<MediaTime> times = TimeCodes(b, e);
    if (times.empty()) return;
    std::vector<MediaTime> plus, minus;
    plus.reserve(times.size());
    minus.reserve(times.size());
    for (const MediaTime& t : times) {
        // Entry i of plus and minus belongs to entry i of times; the tracking call takes the lists
        // side by side, with nextPoints for +1 and previousPoints for -1.
        plus.push_back(FrameOffset(t, 1));
        minus.push_back(FrameOffset(t, -1));
    }
    const size_t before = referencePoints.Size();
    PointDictionary* neighbours[2] = {&nextPoints, &previousPoints};
    const std::vector<MediaTime>* neighbourTimes[2] = {&plus, &minus};
    // The namespace qualifier is needed: inside the class the method of the same name hides the
    // free function.
    Quillane::UpdateTrackFeaturePoints(status, parallelTracking ? TrackingPool() : nullptr, nullptr, &referencePoints,
                                       times, neighbours, kTrackMaxError, neighbourTimes, 2, detector, tracker,
                                       trackingSource, nullptr, &scanSize, 0, kTrackMinCount);
    // A changed number of reference entries means that there are frames not yet filtered, so the
    // filter pass must be allowed to run again.
    if (referencePoints.Size() != before) filteredAll.store(false, std::memory_order_release);
    TraceRuntime("UpdateTrackFeaturePoints", times.size(), start);
}

// trackedAll is set only after a run that was not cancelled; otherwise a later call would skip the
// frames that are still open.
bool CQuillaneOpticalFeature::TrackAllFeaturePoints(ITaskStatus* status) {
    UpdateTrackFeaturePoints(frameRange, status);
    if (!status) {
        trackedAll.store(true, std::memory_order_release);
        return true;
    }
    const bool ok = status->GetStatus() >= 0;
    if (ok) trackedAll.store(true, std::memory_order_release);
    return ok;
}

// The window starts n frames before t and is 2n frames long: for frame 10 and n = 3 it starts at
// frame 7 and lasts 6 frames.
void CQuillaneOpticalFeature::UpdateTrackFeaturePointsAround(const MediaTime& t, int32_t n) {
    if (trackedAll.load(std::memory_order_acquire)) return;
    const MediaTime start = FrameOffset(t, -n);
    UpdateTrackFeaturePoints({start, {2 * n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}}, nullptr);
}

// Filters only frames that have reference points and no filtered entry yet, so overlapping windows
// cost little and an interrupted run can be continued.
void CQuillaneOpticalFeature::UpdateHomoFltFeaturePoints(const MediaTimeRange& request, ITaskStatus* status) {
    if (filteredAll.load(std::memory_order_acquire)) return;
    const double start = GetTimeSeconds();
    MediaTime s, e;
    ClipToFrameRange(&s, &e, request);
    const std::vector<MediaTime> range = TimeCodes(s, e);
    // The limit is at least 1000 entries and grows with the request, so a run over 5000 frames
    // does not drop its lists for having 5000 of them. Clearing comes before times is collected,
    // so that dropped frames in the range are filtered again.
    const size_t limit = std::max<size_t>(range.size(), 1000);
    for (PointDictionary* d : {&filteredReference, &filteredNext, &filteredPrevious}) {
        if (d->Size() > limit) d->Clear();
    }
    std::vector<MediaTime> times;
    for (const MediaTime& t : range)
        if (referencePoints.Contains(t) && !filteredReference.Contains(t)) times.push_back(t);
    if (!times.empty()) {
        CHomographyPointFilter filter(nullptr, 0, 4.0f, 0.67f, 1);
        // sources and targets are matched by index; all three lists of a frame go through the
        // filter in one call.
        PointDictionary* sources[3] = {&referencePoints, &nextPoints, &previousPoints};
        PointDictionary* targets[3] = {&filteredReference, &filteredNext, &filteredPrevious};
        FilterTrackedPoints(status, &filter, times, 0, static_cast<int32_t>(times.size()), sources, targets, 3);
        speedDone.store(false, std::memory_order_release);
    }
    TraceRuntime("UpdateHomoFltFeaturePoints", times.size(), start);
}

void CQuillaneOpticalFeature::FilterAllFeaturePoints(ITaskStatus* status) {
    if (status) {
        if (status->GetStatus() >= 0) UpdateHomoFltFeaturePoints(frameRange, status);
    } else {
        UpdateHomoFltFeaturePoints(frameRange, nullptr);
    }
    // After an abort the flag stays as it was, so later calls still filter the remaining frames.
    if (!Aborted(status)) filteredAll.store(true, std::memory_order_release);
}

void CQuillaneOpticalFeature::UpdateHomoFltFeaturePointsAround(const MediaTime& t, int32_t n) {
    if (filteredAll.load(std::memory_order_acquire)) return;
    const MediaTime start = FrameOffset(t, -n);
    UpdateHomoFltFeaturePoints({start, {2 * n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}}, nullptr);
}

bool CQuillaneOpticalFeature::PrepareTrackedPoints(const MediaTime& t, int32_t n) {
    if (filteredAll.load(std::memory_order_acquire)) return true;
    const MediaTime cur = SnapToFrame(t);
    // The frame and its predecessor are both needed; if both are filtered, the window is not
    // worked on again.
    if (filteredReference.Contains(cur) && filteredReference.Contains(FrameOffset(cur, -1))) return true;
    const MediaTimeRange window{FrameOffset(t, -n), {2 * n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}};
    // Tracking must come first, since the filter takes only frames that are present in
    // referencePoints.
    UpdateTrackFeaturePoints(window, nullptr);
    UpdateHomoFltFeaturePoints(window, nullptr);
    return true;
}

// Returns the unfiltered lists. The entry in referencePoints decides: without it the result is
// false and no output is touched, while a missing neighbour list only gives an empty output.
bool CQuillaneOpticalFeature::GetTrackedPoints(const MediaTime& t, PointList* previous, PointList* reference,
                                               PointList* next) {
    {
        std::lock_guard<PointDictionary> guard(referencePoints);
        const PointList* found = referencePoints.Find(t);
        if (!found) return false;
        // found points into the dictionary, so the copy is made before the lock is released.
        if (reference) *reference = *found;
    }
    CopyOut(previousPoints, t, previous);
    CopyOut(nextPoints, t, next);
    return true;
}

void CQuillaneOpticalFeature::PushTrackedPoints(const MediaTime& t, int32_t count, const PointList* previous,
                                                const PointList* reference, const PointList* next) {
    if (count < 0) TESSARY_THROW(E_INVALIDARG, "count");
    {
        std::lock_guard<PointDictionary> guard(referencePoints);
        const MediaTimeRange frame{t, {t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}};
        // The first push, when nothing counts as tracked yet, makes this one frame the whole frame
        // range and takes over its time base; setting trackedAll also keeps the object's own
        // tracking from running. Later pushes widen the range.
        if (!trackedAll.load(std::memory_order_acquire)) {
            trackedAll.store(true, std::memory_order_release);
            frameRange = frame;
            ticksPerFrame = t.TicksPerFrame;
            ticksPerSecond = t.TicksPerSecond;
        } else {
            Media::UnionMediaTimeRange(&frameRange, &frameRange, &frame);
        }
    }
    filteredAll.store(false, std::memory_order_release);
    speedDone.store(false, std::memory_order_release);
    const std::pair<PointDictionary*, const PointList*> lists[3] = {
        {&previousPoints, previous}, {&referencePoints, reference}, {&nextPoints, next}};
    for (const auto& [d, list] : lists) {
        if (!list) continue;
        PointList copy = *list;
        // Brings each list to count entries, so that equal indices mean the same point in all of
        // them. With count = 10, a list of 12 loses its last two and a list of 8 gains two default
        // points. A null list leaves the stored one as it is.
        copy.resize(static_cast<size_t>(count));
        d->Set(t, std::move(copy));
    }
}

// The returned count is that of the reference list. It is 0 for a time without an entry, and then
// the outputs are not touched.
int32_t CQuillaneOpticalFeature::GetTrackedPointData(const MediaTime& t, PointList* previous, PointList* next) {
    size_t count = 0;
    {
        std::lock_guard<PointDictionary> guard(referencePoints);
        const PointList* found = referencePoints.Find(t);
        if (!found) return 0;
        count = found->size();
    }
    CopyOut(previousPoints, t, previous);
    CopyOut(nextPoints, t, next);
    return static_cast<int32_t>(count);
}

// The empty mask lets the detector use the whole image. A picture without any features still gives
// true; false means that there is no detector or no image.
bool CQuillaneOpticalFeature::DetectFeaturePoints(const MediaTime& t, PointList& out) {
    cv::Mat image;
    if (!detector || !ReadGrey(trackingSource, t, scanSize, image)) return false;
    detector->Detect(image, cv::Mat(), out);
    return true;
}

bool CQuillaneOpticalFeature::DetectAndTrackPointPair(const MediaTime& t1, const MediaTime& t2, PointList& out1,
                                                      PointList& out2) {
    cv::Mat a, b;
    if (!detector || !tracker) return false;
    // Both images are read before the outputs are cleared, so a failed read leaves the caller's
    // lists intact.
    if (!ReadGrey(trackingSource, t1, scanSize, a) || !ReadGrey(trackingSource, t2, scanSize, b)) return false;
    out1.clear();
    out2.clear();
    detector->Detect(a, cv::Mat(), out1);
    if (out1.empty()) return false;
    std::vector<uint8_t> found;
    std::vector<float> errors;
    tracker->Track(a, b, out1, out2, found, errors);
    // The filter takes the two lists as pairs by index, so they must have equal length. It works
    // in place, with the same lists as input and output.
    if (out2.size() != out1.size()) return false;
    CHomographyPointFilter filter(nullptr, 0, 5.0f, 0.75f, 3);
    PointList* lists[2] = {&out1, &out2};
    filter.FilterPoints(lists, lists, 2, &t1);
    return out1.size() >= 5;
}

// The pair (previous, reference) is stored in correctedReference and the pair (reference, next) in
// correctedNext. speed is divided by and must not be 0; GetCorrectedPointPairs calls this only
// after its range check.
void CQuillaneOpticalFeature::CorrectPointPairs(const MediaTime& t, const PointList* previous, const PointList* next,
                                                const PointList* reference, float speed) {
    if (!reference) return;
    const float H = static_cast<float>(scanSize.height);
    if (previous) {
        PointList out;
        UnshearPlugerPoints(&out, *previous, *reference, 1.0f / speed, H);
        correctedReference.Set(t, std::move(out));
    }
    if (next) {
        PointList out;
        UnshearPlugerPoints(&out, *reference, *next, 1.0f / speed, H);
        correctedNext.Set(t, std::move(out));
    }
}

int32_t CQuillaneOpticalFeature::GetCorrectedPointPairs(const MediaTime& t, PointList* reference, PointList* next) {
    if (!filteredAll.load(std::memory_order_acquire))
        UpdateHomoFltFeaturePoints({FrameOffset(t, -3), {6 * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}},
                                   nullptr);
    PointList ref, prev, nxt;
    bool haveRef, havePrev, haveNext;
    {
        // The dictionaries are locked one after another, never two at once, and the work continues
        // on copies.
        std::lock_guard<PointDictionary> guard(filteredReference);
        haveRef = filteredReference.TryGet(t, ref);
    }
    if (!haveRef) return 0;
    {
        std::lock_guard<PointDictionary> guard(filteredPrevious);
        havePrev = filteredPrevious.TryGet(t, prev);
    }
    {
        std::lock_guard<PointDictionary> guard(filteredNext);
        haveNext = filteredNext.TryGet(t, nxt);
    }
    if (!havePrev && !haveNext) return 0;
    const float v = InterpolateShutterSpeed(speedMap, t, kCmosSpeedLimit);
    // Outside this speed range the correction is left out and the caller receives the filtered
    // points as they are.
    if (v >= kMinShutterSpeed && v < kCmosSpeedLimit) {
        for (PointDictionary* d : {&correctedReference, &correctedNext})
            if (d->Size() > 1000) d->Clear();
        // A stored correctedReference entry spares the computation. If there is no previous list,
        // no such entry is written, and the next pair is computed at each call.
        if (!correctedReference.Contains(t))
            CorrectPointPairs(t, havePrev ? &prev : nullptr, haveNext ? &nxt : nullptr, &ref, v);
        {
            std::lock_guard<PointDictionary> guard(correctedReference);
            correctedReference.TryGet(t, ref);
        }
        if (haveNext) {
            std::lock_guard<PointDictionary> guard(correctedNext);
            correctedNext.TryGet(t, nxt);
        }
    }
    if (reference) *reference = ref;
    if (next) {
        if (haveNext)
            *next = nxt;
        else
            next->clear();
    }
    return static_cast<int32_t>(ref.size());
}

}  // namespace Orvane::Quillane
