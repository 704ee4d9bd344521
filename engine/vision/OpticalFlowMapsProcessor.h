// Dense flows of the frame being corrected to its neighbours: the flow-maps processor that
// computes flows of requested time pairs ahead of need and keeps the most recent ones, the
// corrected neighbour flow that checks a frame's two flows against each other and repairs
// them, and the entry to the GPU TV-L1 flow object.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaGuids.h"
#include "media/MediaTimeDictionary.h"
#include "media/OcvImageSource.h"
#include "media/OcvTimeCodePreProcessor.h"
#include "runtime/ThreadPool.h"
#include "vision/FlowEngines.h"
#include "vision/OpticalFlowTVL1.h"

namespace Orvane::Quillane {

// Most pairs in one message to the worker.
inline constexpr int32_t kFlowRequestPairsPerMessage = 32;
// Bounds of the recent-times capacity.
inline constexpr int32_t kMaxRecentFlowTimes = 256;
// A reader gives up after this long (and at least ten attempts) on the monotonic clock.
inline constexpr int64_t kGetFlowTimeoutMs = 5000;

// Computes the flows of time pairs into map12 (first -> second) and map21 (second -> first),
// keyed by the first time, on its worker thread (or on the reader's thread when not
// asynchronous), and forgets the flows of first times that fall out of its recent-times list.
//
// The owner fills the public fields before the first Request or GetFlow and does not change
// them while calls run; the maps belong to the owner. Request and GetFlow may be called from
// any thread.
class COcvOpticalFlowMapsProcessor final : public Media::COcvTimeCodePreProcessor {
public:
    // Throws E_INVALIDARG "capacity" outside 1..256, and as the worker's base.
    COcvOpticalFlowMapsProcessor(int32_t capacity, uint32_t threadFlags);
    ~COcvOpticalFlowMapsProcessor() override;

    // Empties the recent-times list and gives it the new capacity (1..256, else E_INVALIDARG
    // "capacity" thrown and nothing changed). Flows already stored stay.
    void SetCapacity(int32_t capacity);
    // The recent first times, most recent first.
    std::vector<MediaTime> RecentTimes();

    // Queues the pairs (count times: first, second, first, ...) whose flows are missing from a
    // given map, at most 32 pairs per message, without waiting. Answers 0, the first failing
    // Send status, or E_INVALIDARG / E_POINTER for a negative count or null pairs.
    HRESULT Request(const MediaTime* pairs, int32_t count);

    // Shares into each non-null output the flow of its map at time1 (an output whose map is
    // absent counts as filled), computing missing pairs (time1, time2) first: through the
    // worker, waking on its triggers, when asynchronous; on this thread otherwise. Answers 0,
    // or the reported failure: "Send", "WaitTrigger", a computation's own status ("Perform"
    // for a negative XPerform answer), or 0x8000FFFF "Timeout" once 5000 ms of wall time and
    // ten attempts have passed without the worker storing any flow (each stored flow starts
    // the 5000 ms again, so a slow but working worker is waited for).
    HRESULT GetFlow(cv::Mat* flow12, cv::Mat* flow21, const MediaTime* time1, const MediaTime* time2);

    IOpticalFlowCalculator* calculator = nullptr;
    ImageDictionary* map12 = nullptr;
    ImageDictionary* map21 = nullptr;
    Media::IOcvImageSource* imageSource = nullptr;
    GUID format = Media::MediaFormat_BGR_UNIT8;
    const cv::Size* size = nullptr;
    float scale[2] = {1.0f, 1.0f};
    Tessary::IThreadPool* pool = nullptr;
    int32_t groupCount = 1;
    bool asynchronous = true;

protected:
    // Computes the pairs of one message, then touches their first times in the recent list,
    // erasing the flows of evicted times from both maps. Throws the computation's failure
    // (the recent list is then left as it was).
    HRESULT XPerform(const MediaTime* times, int32_t count) override;

private:
    // Moves t to the front; answers true and the evicted time when the list was full.
    bool TouchRecent(const MediaTime& t, MediaTime* evicted);
    bool IsMissing(const MediaTime& t);

    // Counts the flows stored by XPerform, then triggers.
    class CStoreNotify final : public Media::ITimeCodeTrigger {
    public:
        explicit CStoreNotify(COcvOpticalFlowMapsProcessor* owner) : owner_(owner) {}
        int32_t SetTrigger() override {
            owner_->stored_.fetch_add(1, std::memory_order_release);
            return owner_->SetTrigger();
        }

    private:
        COcvOpticalFlowMapsProcessor* owner_;
    };

    CStoreNotify storeNotify_{this};
    std::atomic<uint64_t> stored_{0};
    CMediaTimeSpinLock recentLock_;
    std::vector<MediaTime> recent_;  // size = capacity
    int32_t recentCount_ = 0;
};

// Repair flags of CalcSimpleCorrectedNeighborOpticalFlow.
inline constexpr uint32_t kNeighborFlow_Repair = 0x1;
inline constexpr uint32_t kNeighborFlow_CombineMasks = 0x2;
inline constexpr uint32_t kNeighborFlow_ScheduleShift = 8;  // bits 8-11: schedule (0: no check)

// The flows of timeCur to timeNext and to timePrev from the processor, their consistency masks
// against the opposite flows and, with kNeighborFlow_Repair, the inconsistent areas repaired
// by pyramidal flow inpainting. Repairs work on copies: the flows stored in the processor's
// maps are never changed. prefetch (count times, in pairs) is requested after the reads.
// Answers false (masks empty) when more than 80 % of the pixels are inconsistent; true
// otherwise, also for schedule 0 (masks empty, flows as stored). Each output may be null.
// Throws: E_POINTER "processor"; a failed read with its status and "GetFlow"; the
// consistency and repair steps' failures.
bool CalcSimpleCorrectedNeighborOpticalFlow(COcvOpticalFlowMapsProcessor* processor, cv::Mat* flowNext,
                                            cv::Mat* maskNext, cv::Mat* flowPrev, cv::Mat* maskPrev,
                                            const MediaTime* timePrev, const MediaTime* timeCur,
                                            const MediaTime* timeNext, const MediaTime* prefetch,
                                            int32_t prefetchCount, uint32_t flags);

// The TV-L1 flow from imageA to imageB through the registered GPU flow object, computed at
// (cols / backScale[0], rows / backScale[1]) and returned at A's size with its vectors scaled
// back. parameters null: the entry's own record. worker selects the GPU worker. Null times go
// to the object as undefined.
// Throws: E_POINTER "pResultFlow", "backScale"; E_INVALIDARG "backScale" (below 1, not
// finite, or a working size of 0), "ImageA.type" (not CV_8UC1 or CV_8UC3), "ImageB" (another
// size or type than A); the creation status with "CreateOglOpticalFlowTVL1" while no class is
// registered; "WriteValue" and "Run" with the object's status.
void CalcOpticalFlowOGLTVL1(cv::Mat* pResultFlow, const cv::Mat& imageA, const cv::Mat& imageB, const MediaTime* timeA,
                            const MediaTime* timeB, const T_TVL1Param* parameters, const float backScale[2],
                            int32_t worker);

// The record the entry writes when the caller gives none.
inline constexpr T_TVL1Param kEntryTVL1Param{5, 2, 0.5f, 0.25f, 0.12f, 0.3f, 0.01f, 5, 2, 0, 1, 3, 7, 4};

}  // namespace Orvane::Quillane
