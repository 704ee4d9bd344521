/*
 * Fills per-time dictionaries with tracked points and optical flow, and thins out points that
 * disagree with their neighbours. Tracking finds or reuses features at a time, follows them into
 * several other images and stores only those that survive in every one, so entry i means the same
 * feature in each list of that time. The filters depend on this alignment: they compute one set of
 * keep flags and apply it to all lists together. Tracking and flow skip times already stored,
 * which lets a repeated call continue where an earlier one stopped. Work is divided into items run
 * through a thread pool, and argument checks come before any item starts.
 */
#include "vision/TrackedPoints.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "media/MediaGuids.h"
#include "media/MediaMat.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/ReportAt.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;
using Media::BulletMediaMat;

namespace {

// A null status means the work cannot be aborted; otherwise a negative status is the abort signal,
// and items and batches poll it.
bool Aborted(ITaskStatus* status) { return status && status->GetStatus() < 0; }

// The thread id is hashed because std::thread::id has no portable conversion to a number that
// could be printed.
void TraceAbort(const char* driver) {
    TESSARY_TRACE(1, "Abort %s ThreadID:%lld\n", driver,
                  static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

cv::Mat ReadGrey(Media::IOcvImageSource* source, const MediaTime& time, const cv::Size* size) {
    BulletMediaMat m;
    Media::ReadMat(m, source, &time, &Media::MediaFormat_Gray_UNIT8, size);
    return m.mat;
}

// Keeps the entries of list whose flag is set, in order.
template <class T>
void Compact(std::vector<T>& list, const std::vector<uint8_t>& keep) {
    // n never overtakes k, so compacting forward in place overwrites only entries already read.
    // keep needs at least as many flags as the list has entries.
    size_t n = 0;
    for (size_t k = 0; k < list.size(); ++k)
        if (keep[k]) list[n++] = list[k];
    list.resize(n);
}

// Writes the kept points of source into target (in place when both are one list).
void CompactInto(PointList* source, PointList* target, const std::vector<uint8_t>& keep) {
    if (source == target) {
        Compact(*target, keep);
        return;
    }
    // The kept points are gathered in a separate list and moved in at the end, so source stays
    // unchanged and any former contents of target are replaced.
    PointList kept;
    kept.reserve(source->size());
    for (size_t k = 0; k < source->size(); ++k)
        if (keep[k]) kept.push_back((*source)[k]);
    *target = std::move(kept);
}

// The filters index all lists with one k and share one flag array, so a list of a different length
// would be read out of bounds or lose its alignment. Everything is compared with the first list.
void CheckEqualLengths(PointList* const* sources, int32_t count, const char* function) {
    for (int32_t i = 1; i < count; ++i)
        if (sources[i]->size() != sources[0]->size())
            ThrowAt(E_INVALIDARG, "TrackedPoints", __LINE__, function, "Point-Count");
}

// Gives each thread that works items of one call its own slot, in order of entry.
class CSlotTable {
public:
    // slots must be at least 1, because it is the divisor in the wrap-around below.
    explicit CSlotTable(int32_t slots) : slots_(slots) {}
    int32_t SlotOfCurrentThread() {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& entry : threads_)
            if (entry.first == self) return entry.second;
        // Slots are handed out as 0, 1, 2 and so on. The modulo keeps the number in range, but
        // with more threads than slots two threads would share one: with 4 slots the fifth thread
        // gets slot 0 again. Exclusive use therefore depends on the caller limiting the threads.
        const int32_t slot = static_cast<int32_t>(threads_.size()) % slots_;
        threads_.emplace_back(self, slot);
        return slot;
    }

private:
    const int32_t slots_;
    std::mutex lock_;
    std::vector<std::pair<std::thread::id, int32_t>> threads_;
};

}  // namespace

// ---- UpdateTrackFeaturePoints ----

void UpdateTrackFeaturePoints(ITaskStatus* status, IThreadPool* pool, PointDictionary* featureDictionary,
                              PointDictionary* resultDictionary, const std::vector<MediaTime>& times,
                              PointDictionary* const* trackPointDictionary, float maxError,
                              const std::vector<MediaTime>* const* trackTimeCode, int32_t elementCount,
                              IFeaturePointDetector* detector, IFeaturePointTracker* tracker,
                              Media::IOcvImageSource* imageSource, Media::IOcvImageSource* maskSource,
                              const cv::Size* size, uint8_t chain, int32_t minCount) {
    static constexpr const char* kFn = "UpdateTrackFeaturePoints";
    auto fail = [](HRESULT code, int32_t line, const char* text) { ThrowAt(code, "TrackedPoints", line, kFn, text); };
    if (!trackPointDictionary) fail(E_POINTER, __LINE__, "trackPointDictionary");
    if (!trackTimeCode) fail(E_POINTER, __LINE__, "trackTimeCode");
    if (!imageSource) fail(E_POINTER, __LINE__, "imageSource");
    if (!resultDictionary) fail(E_POINTER, __LINE__, "resultDictionary");
    if (!detector) fail(E_POINTER, __LINE__, "detector");
    if (!tracker) fail(E_POINTER, __LINE__, "tracker");
    if (elementCount < 1) fail(E_INVALIDARG, __LINE__, "elementCount");
    // The time lists run parallel to times and are read at the same index, so one that is shorter
    // is refused here rather than read past its end. A longer one is accepted.
    for (int32_t e = 0; e < elementCount; ++e) {
        if (!trackPointDictionary[e]) fail(E_POINTER, __LINE__, "trackPointDictionary[]");
        if (!trackTimeCode[e]) fail(E_POINTER, __LINE__, "trackTimeCode[]");
        if (trackTimeCode[e]->size() < times.size()) fail(E_INVALIDARG, __LINE__, "trackTimeCode[]");
    }

    // The index is the position in times, kept because skipped times make batch positions differ
    // from it. If times[1] is already done, batch entry 1 holds index 2, and that is where the
    // track times must be looked up.
    struct Entry {
        MediaTime time;
        size_t index;
    };
    std::vector<Entry> batch;
    batch.reserve(kTrackBatchSize);

    auto item = [&](int32_t k) {
        // An aborted item stores nothing, so its time stays absent from resultDictionary and is
        // picked up again by a later call.
        if (Aborted(status)) {
            TraceAbort(kFn);
            return;
        }
        const MediaTime t = batch[static_cast<size_t>(k)].time;
        const size_t j = batch[static_cast<size_t>(k)].index;
        const cv::Mat A = ReadGrey(imageSource, t, size);

        PointList P;
        bool haveFeatures = false;
        // featureDictionary serves as an optional cache of detections. The guard covers just the
        // lookup, so the slow detection below does not hold up other threads.
        if (featureDictionary) {
            std::lock_guard<PointDictionary> guard(*featureDictionary);
            haveFeatures = featureDictionary->TryGet(t, P);
        }
        if (!haveFeatures) {
            cv::Mat mask;
            if (maskSource) mask = ReadGrey(maskSource, t, size);
            detector->Detect(A, mask, P);
            if (featureDictionary) featureDictionary->Set(t, P);
        }

        // idx lists the features still alive, as ascending positions in P. It starts with all of
        // them and can only shrink from one element to the next, so a feature lost once is not
        // tried again.
        std::vector<int32_t> idx(P.size());
        for (size_t k2 = 0; k2 < idx.size(); ++k2) idx[k2] = static_cast<int32_t>(k2);
        std::vector<PointList> T(static_cast<size_t>(elementCount));
        std::vector<std::vector<int32_t>> idxOf(static_cast<size_t>(elementCount));
        cv::Mat from = A;
        PointList Q, tracked;
        std::vector<uint8_t> found;
        std::vector<float> errors;
        for (int32_t e = 0; e < elementCount; ++e) {
            const cv::Mat C = ReadGrey(imageSource, (*trackTimeCode[e])[j], size);
            Q.clear();
            for (int32_t i : idx) Q.push_back(P[static_cast<size_t>(i)]);
            PointList& Te = T[static_cast<size_t>(e)];
            std::vector<int32_t>& idxE = idxOf[static_cast<size_t>(e)];
            if (!Q.empty()) {
                tracked.clear();
                found.clear();
                errors.clear();
                tracker->Track(from, C, Q, tracked, found, errors);
                // The loop below reads all three outputs at every index of Q, so a tracker that
                // returns fewer entries must be stopped here.
                if (tracked.size() < Q.size() || found.size() < Q.size() || errors.size() < Q.size())
                    ThrowAt(E_UNEXPECTED, "TrackedPoints", __LINE__, kFn, "Track");
                for (size_t q = 0; q < Q.size(); ++q) {
                    // An error equal to maxError is still accepted, while a NaN error fails the
                    // comparison and drops the point.
                    if (found[q] != 0 && errors[q] <= maxError) {
                        Te.push_back(tracked[q]);
                        idxE.push_back(idx[q]);
                    }
                }
            }
            // This is a copy, not a move, because idxOf[e] is needed again when the earlier lists
            // are cut down to the final survivors.
            idx = idxE;
            if (chain) from = C;
        }

        // Empty lists are stored rather than nothing, so the time counts as done and is not
        // tracked again. The separate empty test covers a minCount of zero or less.
        if (static_cast<int32_t>(idx.size()) < minCount || idx.empty()) {
            resultDictionary->Set(t, PointList());
            for (int32_t e = 0; e < elementCount; ++e) trackPointDictionary[e]->Set(t, PointList());
            return;
        }
        // The last list already matches idx; earlier ones may hold points that were lost later.
        // For example, if element 0 kept features 0, 1, 3, 4 and the final idx is 1, 4, the walk
        // takes entries 1 and 3 of T[0], leaving two points in both lists.
        const int32_t last = elementCount - 1;
        for (int32_t e = last - 1; e >= 0; --e) {
            // Both index lists ascend: a merge walk keeps the entries of the final list.
            PointList& Te = T[static_cast<size_t>(e)];
            const std::vector<int32_t>& idxE = idxOf[static_cast<size_t>(e)];
            PointList reduced;
            reduced.reserve(idx.size());
            size_t f = 0;
            for (size_t q = 0; q < idxE.size() && f < idx.size(); ++q) {
                if (idxE[q] == idx[f]) {
                    reduced.push_back(Te[q]);
                    ++f;
                }
            }
            Te = std::move(reduced);
        }
        // From here every list for this time has idx.size() entries in the order of P, which is
        // the alignment the filters require.
        for (int32_t e = 0; e < elementCount; ++e) trackPointDictionary[e]->Set(t, T[static_cast<size_t>(e)]);
        PointList features;
        features.reserve(idx.size());
        for (int32_t i : idx) features.push_back(P[static_cast<size_t>(i)]);
        resultDictionary->Set(t, std::move(features));
    };

    // The items read batch by reference, so it may be cleared only once PerformItems is finished
    // with them.
    auto runBatch = [&] {
        PerformItems(pool, static_cast<int32_t>(batch.size()), kFn, SourceLocation{"TrackedPoints", __LINE__, kFn}, item);
        batch.clear();
    };
    for (size_t j = 0; j < times.size(); ++j) {
        // Presence in resultDictionary alone decides whether a time is done; the track
        // dictionaries are not consulted.
        if (resultDictionary->Contains(times[j])) continue;
        batch.push_back({times[j], j});
        if (static_cast<int32_t>(batch.size()) == kTrackBatchSize) {
            runBatch();
            // An abort ends the call without an exception, and times finished before it keep their
            // results.
            if (Aborted(status)) return;
        }
    }
    if (!batch.empty() && !Aborted(status)) runBatch();
}

// ---- UpdateOpticalFlowMaps ----

void UpdateOpticalFlowMaps(IOpticalFlowCalculator* calculator, ImageDictionary* map12, ImageDictionary* map21,
                           const std::vector<MediaTime>& firstTimes, int32_t firstOffset,
                           const std::vector<MediaTime>& secondTimes, int32_t secondOffset, int32_t count,
                           Media::IOcvImageSource* imageSource, const GUID* format, const cv::Size* size,
                           const float scale[2], Media::ITimeCodeTrigger* notify, IThreadPool* pool,
                           int32_t groupCount) {
    static constexpr const char* kFn = "UpdateOpticalFlowMaps";
    auto fail = [](HRESULT code, int32_t line, const char* text) { ThrowAt(code, "TrackedPoints", line, kFn, text); };
    if (!calculator) fail(E_POINTER, __LINE__, "calculator");
    if (!imageSource) fail(E_POINTER, __LINE__, "imageSource");
    if (!format) fail(E_POINTER, __LINE__, "format");
    if (!scale) fail(E_POINTER, __LINE__, "scale");
    // The cast turns a negative count into a very large unsigned value, so one comparison rejects
    // both negative and oversized counts.
    if (static_cast<uint32_t>(count) > static_cast<uint32_t>(kMaxFlowPairsPerCall)) fail(E_INVALIDARG, __LINE__, "count");
    // The sums are formed in 64 bits so that an offset near the 32-bit limit cannot wrap around
    // and pass the check.
    if (firstOffset < 0 || secondOffset < 0 ||
        static_cast<int64_t>(firstOffset) + count > static_cast<int64_t>(firstTimes.size()) ||
        static_cast<int64_t>(secondOffset) + count > static_cast<int64_t>(secondTimes.size()))
        fail(E_INVALIDARG, __LINE__, "count");
    // Only a scale of exactly 1 on both axes is accepted; any other value, NaN included, is
    // refused.
    if (scale[0] != 1.0f || scale[1] != 1.0f) fail(E_INVALIDARG, __LINE__, "scale");
    if (!map12 && !map21) return;

    std::vector<std::pair<MediaTime, MediaTime>> needed;
    for (int32_t i = 0; i < count; ++i) {
        const MediaTime& t1 = firstTimes[static_cast<size_t>(firstOffset + i)];
        // Both maps are keyed by the first time of the pair, even map21, whose flow runs from the
        // second image to the first. A pair is queued if either requested direction is missing.
        if ((map12 && !map12->Contains(t1)) || (map21 && !map21->Contains(t1)))
            needed.emplace_back(t1, secondTimes[static_cast<size_t>(secondOffset + i)]);
    }
    const int32_t f = static_cast<int32_t>(needed.size());
    if (f == 0) return;
    const int32_t g = std::max(groupCount, 1);
    // Rounding down gives at least one pair per item and may give more items than groups. With 11
    // pairs and 4 groups, per is 2 and items is 6, the last holding a single pair; with 3 pairs
    // and 4 groups there are 3 items of one.
    const int32_t per = std::max(f / g, 1);
    const int32_t items = (f + per - 1) / per;
    CSlotTable slots(g);
    const GUID fmt = *format;

    auto item = [&](int32_t k) {
        const int32_t slot = slots.SlotOfCurrentThread();
        const int32_t end = std::min(k * per + per, f);
        for (int32_t p = k * per; p < end; ++p) {
            const MediaTime t1 = needed[static_cast<size_t>(p)].first;
            const MediaTime t2 = needed[static_cast<size_t>(p)].second;
            BulletMediaMat A, B;
            Media::ReadMat(A, imageSource, &t1, &fmt, size);
            Media::ReadMat(B, imageSource, &t2, &fmt, size);
            bool stored = false;
            // The maps are asked again because a pair is queued when just one direction is
            // missing, and the direction already present must not be computed a second time.
            if (map12 && !map12->Contains(t1)) {
                cv::Mat F;
                calculator->CalcFlow(slot, F, A.mat, B.mat, t1, t2);
                map12->Set(t1, F);
                stored = true;
            }
            if (map21 && !map21->Contains(t1)) {
                cv::Mat F;
                calculator->CalcFlow(slot, F, B.mat, A.mat, t2, t1);
                map21->Set(t1, F);
                stored = true;
            }
            // One trigger is sent per pair, after whatever was missing has been stored, even if
            // both directions were computed.
            if (stored && notify) notify->SetTrigger();
        }
    };
    // At most g threads enter, so each slot serves one computation at a time.
    const SourceLocation itemWhere{"TrackedPoints", __LINE__, "ThreadFunc"};
    TClaimJob<decltype(item)> job(items, itemWhere, item);
    HRESULT hr;
    // Without a pool, or with nothing to divide, the job runs on the calling thread, which then
    // takes slot 0.
    if (!pool || items <= 1 || g <= 1) {
        job.Run(nullptr);
        hr = job.Status();
    } else {
        hr = PerformOnThreadPool(pool, &job, kFn, static_cast<uint32_t>(g));
        // A failure recorded by the job itself takes precedence over the pool's result, so the
        // caller sees the cause from the item.
        if (job.Status() < 0) hr = job.Status();
    }
    if (hr < 0) ThrowAt(hr, "TrackedPoints", __LINE__, kFn, "Perform UpdateOpticalFlowMaps");
}

// ---- Filters ----

void CDistancePointFilter::FilterPoints(PointList* const* sources, PointList* const* targets, int32_t count,
                                        const MediaTime* /*time*/) {
    static constexpr const char* kFn = "FilterPoints";
    if (count < 1 || !sources || !targets) return;
    CheckEqualLengths(sources, count, kFn);
    if (pairCount_ > 0 && !compareMap_) ThrowAt(E_POINTER, "TrackedPoints", __LINE__, kFn, "CompareMap");
    // Zero pairs is valid: no flag is cleared, and the targets receive the complete lists.
    const int32_t pairs = std::max(pairCount_, 0);
    for (int32_t j = 0; j < pairs; ++j) {
        const int32_t a = compareMap_[j][0], b = compareMap_[j][1];
        if (a < 0 || a >= count || b < 0 || b >= count || a == b)
            ThrowAt(E_INVALIDARG, "TrackedPoints", __LINE__, kFn, "CompareMap[][2]");
    }
    const size_t m = sources[0]->size();
    // m keep flags and 4 bytes per point and pair, sized in 64 bits.
    const uint64_t bytes = static_cast<uint64_t>(m) + static_cast<uint64_t>(pairs) * 4u * static_cast<uint64_t>(m);
    if (bytes > 0x7FFFFFFFull) ThrowAt(E_INVALIDARG, "TrackedPoints", __LINE__, kFn, "Alloc");

    std::vector<uint8_t> keep(m, 1);
    std::vector<float> d(m);
    // The statistics of each pair cover all m points, including those an earlier pair has already
    // rejected, so the order of the pairs does not affect the result.
    for (int32_t j = 0; j < pairs && m > 0; ++j) {
        const PointList& Sa = *sources[compareMap_[j][0]];
        const PointList& Sb = *sources[compareMap_[j][1]];
        double sum = 0.0;
        for (size_t k = 0; k < m; ++k) {
            const float dx = Sa[k].x - Sb[k].x, dy = Sa[k].y - Sb[k].y;
            d[k] = std::sqrt(dx * dx + dy * dy);
            sum += d[k];
        }
        const double mean = sum / static_cast<double>(m);
        double var = 0.0;
        for (size_t k = 0; k < m; ++k) var += (mean - d[k]) * (mean - d[k]);
        const double sd = std::sqrt(var / static_cast<double>(m));
        // Only unusually large distances are cut, not small ones. Distances 1, 1, 1, 9 have mean 3
        // and deviation about 3.46, so factor 1 and offset 0 give a limit of about 6.46 and drop
        // the 9.
        const float limit = static_cast<float>(sd * factor_ + (mean + offset_));
        for (size_t k = 0; k < m; ++k)
            if (!(d[k] <= limit)) keep[k] = 0;
    }
    // Compaction waits until all pairs are measured, because a target may be the very list the
    // distances are read from. A point rejected by one pair leaves every list.
    for (int32_t i = 0; i < count; ++i) CompactInto(sources[i], targets[i], keep);
}

void CHomographyPointFilter::FilterPoints(PointList* const* sources, PointList* const* targets, int32_t count,
                                          const MediaTime* /*time*/) {
    static constexpr const char* kFn = "FilterPoints";
    if (count < 1 || !sources || !targets) return;
    // Only the first pair of the compare map is used, with lists 0 and 1 as the default. A single
    // list therefore fails the range check below.
    int32_t a = 0, b = 1;
    if (pairCount_ > 0 && compareMap_) {
        a = compareMap_[0][0];
        b = compareMap_[0][1];
    }
    if (a < 0 || a >= count || b < 0 || b >= count || a == b)
        ThrowAt(E_INVALIDARG, "TrackedPoints", __LINE__, kFn, "CompareMap[][2]");
    CheckEqualLengths(sources, count, kFn);
    const PointList& Sa = *sources[a];
    const PointList& Sb = *sources[b];
    const size_t n = Sa.size();
    // A homography needs at least four point pairs, so with fewer nothing can be confirmed and the
    // targets are emptied.
    if (n < 4) {
        for (int32_t i = 0; i < count; ++i) targets[i]->clear();
        return;
    }
    std::vector<uint8_t> mark;
    size_t marked = 0;
    for (int32_t i = 0; i < iterations_; ++i) {
        if (i > 0 && static_cast<double>(marked) / static_cast<double>(n) > targetShare_) break;
        // The tolerance tightens toward 1 pixel with each round: a threshold_ of 5 gives 5, then
        // about 3.67, then 3. A threshold_ below 1 gives 1 throughout.
        const float threshold = std::max(threshold_ - 1.0f, 0.0f) / (static_cast<float>(i) * 0.5f + 1.0f) + 1.0f;
        if (mark.empty()) {
            cv::Mat mask;
            // If the very first fit fails, mark stays empty and the code after the loop clears the
            // targets. A failure in a later round only ends the search and keeps what was marked
            // so far.
            if (!CheckHomography(Sa, Sb, &mask, threshold)) break;
            mark.assign(n, 0);
            for (size_t k = 0; k < n; ++k)
                if (mask.at<uint8_t>(static_cast<int>(k)) != 0) {
                    mark[k] = 255;
                    ++marked;
                }
            continue;
        }
        // Later rounds fit another homography to the points not yet explained, so points on a
        // second plane can be kept as well. at translates positions in the reduced lists back to
        // positions in the full ones.
        PointList ra, rb;
        std::vector<size_t> at;
        for (size_t k = 0; k < n; ++k)
            if (!mark[k]) {
                ra.push_back(Sa[k]);
                rb.push_back(Sb[k]);
                at.push_back(k);
            }
        if (ra.size() < 30) break;
        cv::Mat mask;
        if (!CheckHomography(ra, rb, &mask, threshold)) break;
        const int inliers = cv::countNonZero(mask);
        // This test comes before any marking, so a weak fit adds nothing: 29 inliers among 100
        // remaining points end the search, while 30 are accepted.
        if (static_cast<double>(inliers) / static_cast<double>(ra.size()) < 0.3) break;
        for (size_t q = 0; q < at.size(); ++q)
            if (mask.at<uint8_t>(static_cast<int>(q)) != 0) {
                mark[at[q]] = 255;
                ++marked;
            }
    }
    if (mark.empty()) {
        for (int32_t i = 0; i < count; ++i) targets[i]->clear();
        return;
    }
    for (int32_t i = 0; i < count; ++i) CompactInto(sources[i], targets[i], mark);
}

// Returns false for fewer than four pairs, unequal lengths or a failed fit, and leaves *inlierMask
// untouched in those cases. threshold is the RANSAC reprojection tolerance in pixels of b.
bool CheckHomography(const PointList& a, const PointList& b, cv::Mat* inlierMask, float threshold) {
    if (a.size() < 4 || b.size() != a.size()) return false;
    cv::Mat mask;
    const cv::Mat H = cv::findHomography(a, b, cv::RANSAC, threshold, mask);
    if (H.empty()) {
        ReportAt(0x10, "TrackedPoints", __LINE__, "CheckHomography", "findHomography failed");
        return false;
    }
    // The mask becomes one channel with one row per point, so callers can address it with a single
    // index.
    if (inlierMask) *inlierMask = mask.reshape(1, static_cast<int>(a.size()));
    return true;
}

// ---- FilterTrackedPoints ----

void FilterTrackedPoints(ITaskStatus* status, CTrackedPointsFilter* filter, const std::vector<MediaTime>& times,
                         int32_t timeCodeIndex, int32_t timeCount, PointDictionary* const* sourcePointDictionary,
                         PointDictionary* const* targetPointDictionary, int32_t dicCount) {
    static constexpr const char* kFn = "FilterTrackedPoints";
    auto fail = [](HRESULT code, int32_t line, const char* text) { ThrowAt(code, "TrackedPoints", line, kFn, text); };
    if (!sourcePointDictionary) fail(E_POINTER, __LINE__, "sourcePointDictionary");
    if (!targetPointDictionary) fail(E_POINTER, __LINE__, "targetPointDictionary");
    if (!filter) fail(E_POINTER, __LINE__, "filter");
    // The upper bound keeps the lists of one time within the fixed 32-entry arrays in the item.
    if (dicCount < 1 || dicCount > 31) fail(E_INVALIDARG, __LINE__, "dicCount");
    if (timeCodeIndex < 0 || timeCount < 0 ||
        static_cast<int64_t>(timeCodeIndex) + timeCount > static_cast<int64_t>(times.size()))
        fail(E_INVALIDARG, __LINE__, "timeCodeIndex, timeCount");
    for (int32_t d = 0; d < dicCount; ++d) {
        if (!sourcePointDictionary[d]) fail(E_POINTER, __LINE__, "sourcePointDictionary[]");
        if (!targetPointDictionary[d]) fail(E_POINTER, __LINE__, "targetPointDictionary[]");
    }
    if (timeCount == 0) return;

    auto item = [&](int32_t k) {
        if (Aborted(status)) {
            TraceAbort(kFn);
            return;
        }
        const MediaTime t = times[static_cast<size_t>(timeCodeIndex + k)];
        PointList* sources[32];
        PointList* targets[32];
        int32_t n = 0;
        for (int32_t d = 0; d < dicCount; ++d) {
            PointDictionary* src = sourcePointDictionary[d];
            PointDictionary* tgt = targetPointDictionary[d];
            PointList* s;
            {
                std::lock_guard<PointDictionary> guard(*src);
                s = src->Find(t);
            }
            // A dictionary without this time is left out and the arrays are packed, so n can be
            // smaller than dicCount.
            if (!s) continue;
            // With the same dictionary on both sides the filter works in place; otherwise the
            // target entry is created if it does not exist yet.
            PointList* target = s;
            if (tgt != src) {
                std::lock_guard<PointDictionary> guard(*tgt);
                target = &tgt->GetOrCreate(t);
            }
            sources[n] = s;
            targets[n] = target;
            ++n;
        }
        // If no source has this time, the filter is not called.
        if (n > 0) filter->FilterPoints(sources, targets, n, &t);
    };
    PerformItems(GetThreadPoolLevel2(), timeCount, kFn, SourceLocation{"TrackedPoints", __LINE__, kFn}, item);
}

}  // namespace Orvane::Quillane
