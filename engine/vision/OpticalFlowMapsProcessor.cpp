/*
 * Serves optical flows between pairs of frame times from two dictionaries, map12 and map21, both
 * keyed by the first time of the pair. GetFlow looks there first; on a miss it either sends the
 * pair to the worker and waits, or runs XPerform on the calling thread, and then looks again.
 * XPerform has the flows computed into the maps and uses a list of recent times, guarded by its
 * own spin lock, to decide which entries to erase. On top of this, one function builds checked and
 * optionally repaired flows from a frame to its two neighbours, and another computes a single flow
 * through a COM object.
 */
#include "vision/OpticalFlowMapsProcessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "media/ParallelCv.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/ReportAt.h"
#include "runtime/System.h"
#include "vision/FlowField.h"
#include "vision/PyramidalFlowInpaint.h"
#include "vision/TrackedPoints.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr const char* kModule = "OpticalFlowMapsProcessor";

// The lower bound matters: TouchRecent writes element 0 and reads element capacity - 1, so the
// list must never be empty.
void CheckCapacity(int32_t capacity, const char* function) {
    if (capacity < 1 || capacity > kMaxRecentFlowTimes) ThrowAt(E_INVALIDARG, kModule, __LINE__, function, "capacity");
}

bool SameTime(const MediaTime& a, const MediaTime& b) { return Media::CompareMediaTime(&a, &b) == 0; }

// Shares the flow of map at t into out; true when found.
bool Lookup(ImageDictionary* map, const MediaTime& t, cv::Mat* out) {
    // The dictionary is locked for the whole lookup, as XPerform erases entries under the same
    // lock.
    std::lock_guard<ImageDictionary> guard(*map);
    return map->TryGet(t, *out);
}

}  // namespace

// ---- Processor ----

COcvOpticalFlowMapsProcessor::COcvOpticalFlowMapsProcessor(int32_t capacity, uint32_t threadFlags)
    : COcvTimeCodePreProcessor("COcvOpticalFlowMapsProcessor", threadFlags) {
    // When a constructor throws, its own destructor does not run, so Stop has to be called here
    // for the base that is already built.
    try {
        CheckCapacity(capacity, "COcvOpticalFlowMapsProcessor");
    } catch (...) {
        Stop();
        throw;
    }
    // The vector's size is the capacity; only the first recentCount_ elements hold real times, the
    // zero times are filler.
    recent_.assign(static_cast<size_t>(capacity), MediaTime{0, 0, 0});
}

// Stop comes while recent_ and the other members still exist, because XPerform uses them.
COcvOpticalFlowMapsProcessor::~COcvOpticalFlowMapsProcessor() { Stop(); }

void COcvOpticalFlowMapsProcessor::SetCapacity(int32_t capacity) {
    CheckCapacity(capacity, "SetCapacity");
    // Allocated before the lock is taken, and declared before the guard, so the old buffer is also
    // freed after unlocking. The spin lock thus covers only the swap and the reset of the count.
    std::vector<MediaTime> fresh(static_cast<size_t>(capacity), MediaTime{0, 0, 0});
    std::lock_guard<CMediaTimeSpinLock> guard(recentLock_);
    recent_.swap(fresh);
    recentCount_ = 0;
}

// Returns a copy, most recently used time first.
std::vector<MediaTime> COcvOpticalFlowMapsProcessor::RecentTimes() {
    std::lock_guard<CMediaTimeSpinLock> guard(recentLock_);
    return std::vector<MediaTime>(recent_.begin(), recent_.begin() + recentCount_);
}

// Moves t to the front of the list, inserting it if new. Returns true only if a full list had to
// drop its last time, which is then in *evicted; otherwise *evicted is left alone. With capacity 3
// and [C, B, A], touching A gives [A, C, B] and false; touching D then gives [D, A, C], evicts B
// and returns true.
bool COcvOpticalFlowMapsProcessor::TouchRecent(const MediaTime& t, MediaTime* evicted) {
    std::lock_guard<CMediaTimeSpinLock> guard(recentLock_);
    const int32_t capacity = static_cast<int32_t>(recent_.size());
    for (int32_t p = recentCount_ - 1; p >= 0; --p) {
        if (SameTime(recent_[static_cast<size_t>(p)], t)) {
            // Shifts the elements before p up by one, over the old place of t. The ranges overlap,
            // so the move has to run from the back.
            std::move_backward(recent_.begin(), recent_.begin() + p, recent_.begin() + p + 1);
            recent_[0] = t;
            return false;
        }
    }
    bool evict = false;
    if (recentCount_ < capacity) {
        ++recentCount_;
    } else {
        *evicted = recent_[static_cast<size_t>(capacity - 1)];
        evict = true;
    }
    // recentCount_ already includes the new entry here, so for the first entry the range is empty.
    // On a full list the shift overwrites the evicted time.
    std::move_backward(recent_.begin(), recent_.begin() + (recentCount_ - 1), recent_.begin() + recentCount_);
    recent_[0] = t;
    return evict;
}

// A null map counts as not wanted: with both maps null nothing is ever missing.
bool COcvOpticalFlowMapsProcessor::IsMissing(const MediaTime& t) {
    return (map12 && !map12->Contains(t)) || (map21 && !map21->Contains(t));
}

// Sends the pairs whose flows are not stored yet, split into messages of at most
// kFlowRequestPairsPerMessage pairs. It does not wait for the results. After a failed Send the
// remaining messages are still tried, and the first failure is returned.
HRESULT COcvOpticalFlowMapsProcessor::Request(const MediaTime* pairs, int32_t count) {
    if (count < 0) return E_INVALIDARG;
    if (count >= 2 && !pairs) return E_POINTER;
    std::vector<MediaTime> message;
    message.reserve(2 * kFlowRequestPairsPerMessage);
    HRESULT result = S_OK;
    auto flush = [&] {
        if (message.empty()) return;
        const HRESULT hr = Send(message);
        if (hr < 0 && result >= 0) result = hr;
        message.clear();
    };
    // An odd last time is ignored: count = 5 handles the pairs (0, 1) and (2, 3).
    for (int32_t i = 0; i + 1 < count; i += 2) {
        if (!IsMissing(pairs[i])) continue;
        message.push_back(pairs[i]);
        message.push_back(pairs[i + 1]);
        if (static_cast<int32_t>(message.size()) == 2 * kFlowRequestPairsPerMessage) flush();
    }
    flush();
    return result;
}

// Takes times interleaved as first, second, first, second, and splits them into two parallel
// lists. Flows are stored before any time is touched, so eviction follows the whole batch.
HRESULT COcvOpticalFlowMapsProcessor::XPerform(const MediaTime* times, int32_t count) {
    const double start = GetTimeSeconds();
    const int32_t pairs = count / 2;
    std::vector<MediaTime> first, second;
    first.reserve(static_cast<size_t>(pairs));
    second.reserve(static_cast<size_t>(pairs));
    for (int32_t i = 0; i < pairs; ++i) {
        first.push_back(times[2 * i]);
        second.push_back(times[2 * i + 1]);
    }
    // The last call takes the rest, so n never exceeds kMaxFlowPairsPerCall.
    for (int32_t offset = 0; offset < pairs; offset += kMaxFlowPairsPerCall) {
        const int32_t n = std::min(kMaxFlowPairsPerCall, pairs - offset);
        UpdateOpticalFlowMaps(calculator, map12, map21, first, offset, second, offset, n, imageSource, &format, size,
                              scale, &storeNotify_, pool, groupCount);
    }
    // Only first times enter the list, matching the key of the maps. A batch with more distinct
    // first times than the capacity evicts its own earlier ones: with capacity 2 and new times A,
    // B, C, touching C erases A. The single pair of GetFlow always survives its own touch.
    for (const MediaTime& t : first) {
        MediaTime evicted{};
        if (!TouchRecent(t, &evicted)) continue;
        if (map12) {
            // Each map is locked separately and only for its erase, so the two locks are never
            // held together here.
            std::lock_guard<ImageDictionary> guard(*map12);
            map12->EraseTime(evicted);
        }
        if (map21) {
            std::lock_guard<ImageDictionary> guard(*map21);
            map21->EraseTime(evicted);
        }
    }
    if (GetGlobalObserverLevel() & 1) {
        const double elapsed = GetTimeSeconds() - start;
        TESSARY_TRACE(1, "UpdateOpticalFlowMaps %fs %fc/s\n", elapsed, elapsed > 0.0 ? 1.0 / elapsed : 0.0);
    }
    return S_OK;
}

// Loops until every requested flow is found. Only time1 is the key; time2 is needed to request or
// compute the pair. A null output or a null map is skipped, so S_OK does not prove that an output
// was written. Failures raised inside come back as an HRESULT from the handlers below.
HRESULT COcvOpticalFlowMapsProcessor::GetFlow(cv::Mat* flow12, cv::Mat* flow21, const MediaTime* time1,
                                              const MediaTime* time2) {
    try {
        if ((flow12 || flow21) && (!time1 || !time2)) ThrowAt(E_POINTER, kModule, __LINE__, "GetFlow", "time");
        auto start = std::chrono::steady_clock::now();
        // Read before the first lookup, so that a store which happens between the lookup and the
        // wait still counts as progress.
        uint64_t progress = stored_.load(std::memory_order_acquire);
        auto elapsedMs = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        };
        constexpr int64_t kResendMs = 50;
        int64_t lastSend = 0;
        for (int32_t attempt = 0;; ++attempt) {
            bool missing = false;
            if (flow12 && map12 && !Lookup(map12, *time1, flow12)) missing = true;
            if (flow21 && map21 && !Lookup(map21, *time1, flow21)) missing = true;
            if (!missing) return S_OK;
            // Both conditions must hold: at least 10 attempts and the full timeout since the start
            // or the last progress.
            if (attempt >= 10 && elapsedMs() >= kGetFlowTimeoutMs)
                ThrowAt(E_UNEXPECTED, kModule, __LINE__, "GetFlow", "Timeout");
            if (asynchronous) {
                // The first attempts send at every wake; later ones at most every 50 ms, so a
                // worker that keeps failing does not keep the reader busy.
                const int64_t now = elapsedMs();
                const bool send = attempt < 10 || now - lastSend >= kResendMs;
                if (send) {
                    const MediaTime pair[2] = {*time1, *time2};
                    const HRESULT sent = Send(pair, 2);
                    if (sent < 0) ThrowAt(sent, kModule, __LINE__, "GetFlow", "Send");
                    lastSend = now;
                }
                // After a send the wait may last 500 ms; otherwise only until the next resend is
                // due. At attempt 12 with now = 130 and lastSend = 100, nothing is sent and the
                // wait is 50 - 30 = 20 ms.
                const int64_t window = send ? 500 : kResendMs - (now - lastSend);
                // Also cut to the time left before the timeout. The lower limit of 1 covers a
                // deadline already passed, where the difference is zero or negative and would turn
                // huge as uint32_t.
                const int64_t wait = std::clamp<int64_t>(std::min(window, kGetFlowTimeoutMs - now), 1, 500);
                const HRESULT woke = WaitTriggerTimeout(static_cast<uint32_t>(wait));
                if (woke < 0) ThrowAt(woke, kModule, __LINE__, "GetFlow", "WaitTrigger");
                const uint64_t now2 = stored_.load(std::memory_order_acquire);
                if (now2 != progress) {
                    // The worker stored flows: it is alive, so the wait starts again.
                    progress = now2;
                    start = std::chrono::steady_clock::now();
                    // lastSend is measured from start, so it must be reset along with it.
                    lastSend = 0;
                }
            } else {
                // Computes on the calling thread; the next turn of the loop then fetches the
                // result from the maps.
                const MediaTime pair[2] = {*time1, *time2};
                const HRESULT done = XPerform(pair, 2);
                if (done < 0) ThrowAt(done, kModule, __LINE__, "GetFlow", "Perform");
            }
        }
    } catch (IException* e) {
        const SourceLocation where{kModule, __LINE__, "GetFlow"};
        return HandleException(e, where);
    } catch (const cv::Exception& e) {
        ReportAt(0x40, kModule, __LINE__, "GetFlow", "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    } catch (const std::bad_alloc&) {
        return HandleOutOfMemory(SourceLocation{kModule, __LINE__, "GetFlow"});
    }
}

// ---- Corrected neighbour flow ----

bool CalcSimpleCorrectedNeighborOpticalFlow(COcvOpticalFlowMapsProcessor* processor, cv::Mat* flowNext,
                                            cv::Mat* maskNext, cv::Mat* flowPrev, cv::Mat* maskPrev,
                                            const MediaTime* timePrev, const MediaTime* timeCur,
                                            const MediaTime* timeNext, const MediaTime* prefetch,
                                            int32_t prefetchCount, uint32_t flags) {
    // fPrev and fNext both belong to the current frame: one is the 21 flow of the pair (timePrev,
    // timeCur), the other the 12 flow of (timeCur, timeNext). B and C are the opposite flows of
    // the same pairs and serve only for the consistency check.
    static constexpr const char* kFn = "CalcSimpleCorrectedNeighborOpticalFlow";
    if (!processor) ThrowAt(E_POINTER, kModule, __LINE__, kFn, "processor");
    if (!timePrev || !timeCur || !timeNext) ThrowAt(E_POINTER, kModule, __LINE__, kFn, "time");
    cv::Mat B, C, fPrev, fNext;
    HRESULT hr = processor->GetFlow(&B, &fPrev, timePrev, timeCur);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, "LoadOpticalFlows", "GetFlow");
    hr = processor->GetFlow(&fNext, &C, timeCur, timeNext);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, "LoadOpticalFlows", "GetFlow");
    // Sent after the two flows needed now, so they go first. The status is dropped: a failed
    // prefetch does not fail this call.
    if (prefetch && prefetchCount > 0) processor->Request(prefetch, prefetchCount);

    cv::Mat mPrev, mNext;
    bool result = true;
    // Schedule 0 skips checking and repair; the flows are returned as loaded, with empty masks and
    // true.
    const uint32_t schedule = (flags >> kNeighborFlow_ScheduleShift) & 0xF;
    if (schedule != 0) {
        if (fPrev.size() != B.size() || fNext.size() != C.size() || fPrev.size() != fNext.size() ||
            fPrev.type() != CV_32FC2 || fNext.type() != CV_32FC2 || B.type() != CV_32FC2 || C.type() != CV_32FC2)
            ThrowAt(E_INVALIDARG, kModule, __LINE__, kFn, "Flow");
        bool copied = false;  // repairs go to copies, never into the stored flows
        for (int32_t i = 0; i < 2; ++i) {
            float d = 0.0f, q = 0.0f;
            // d is the distance limit given to the mask filter, q the share of invalid pixels that
            // is tolerated. Schedule 1 gives d = 5, q = 0.003 and then d = 6, q = 0.008; schedule
            // 2 keeps d = 3 with q = 0.003 and then 0.013.
            if (schedule == 1) {
                d = (static_cast<float>(i) + 3.5f) + 1.5f;
                q = static_cast<float>(i) * 0.005f + 0.003f;
            } else if (schedule == 2) {
                d = 3.0f;
                q = static_cast<float>(i) * 0.01f + 0.003f;
            }
            cv::Mat* masks[2] = {&mPrev, &mNext};
            const cv::Mat* flowsA[2] = {&fPrev, &fNext};
            const cv::Mat* flowsB[2] = {&B, &C};
            CalcOpticalFlowDistanceMaskFilter(masks, flowsA, nullptr, flowsB, nullptr, 2, d, 3);
            double o;
            if (flags & kNeighborFlow_CombineMasks) {
                cv::Mat both;
                // Keeps a pixel only if it is valid in both masks, so afterwards the two masks
                // have the same zeros.
                cv::bitwise_and(mPrev != 0, mNext != 0, both);
                mPrev.setTo(0, both == 0);
                mNext.setTo(0, both == 0);
                const double invalid = static_cast<double>(both.total() - static_cast<size_t>(cv::countNonZero(both)));
                // The added 1 avoids a division by zero for an empty mask. 100 invalid pixels out
                // of 1000 give 100 / 1001, about 0.1.
                o = invalid / (static_cast<double>(both.total()) + 1.0);
            } else {
                const double zeros =
                    static_cast<double>(mNext.total() - static_cast<size_t>(cv::countNonZero(mNext)));
                o = zeros / (static_cast<double>(mNext.total()) + 1.0);
            }
            // Too little is left to rely on: the masks come back empty and the result is false,
            // but the flows are still handed out, with any repair of the first pass.
            if (o > 0.8) {
                result = false;
                mPrev.release();
                mNext.release();
                break;
            }
            // Few enough invalid pixels: the masks of this pass are final and no repair is made.
            if (!(q < o)) break;
            if (flags & kNeighborFlow_Repair) {
                if (!copied) {
                    fPrev = fPrev.clone();
                    fNext = fNext.clone();
                    copied = true;
                }
                // Repairs in place, with zeros in the masks marking the bad vectors. The next pass
                // computes the masks anew from the repaired flows; after a repair in the second
                // pass they still describe the flows before it.
                cv::Mat* flows[2] = {&fPrev, &fNext};
                const cv::Mat* in[2] = {&fPrev, &fNext};
                const cv::Mat* inMasks[2] = {&mPrev, &mNext};
                PyramidalFlowInpaint(flows, nullptr, in, inMasks, 2, 0, static_cast<float>(i) * 35.0f + 5.0f, 0.5f,
                                     GetThreadPoolLevel2(), nullptr);
            }
        }
    }
    // Without a repair these share their pixels with the stored flows, so a caller must clone them
    // before writing.
    if (flowNext) *flowNext = fNext;
    if (maskNext) *maskNext = mNext;
    if (flowPrev) *flowPrev = fPrev;
    if (maskPrev) *maskPrev = mPrev;
    return result;
}

// ---- GPU flow entry ----

void CalcOpticalFlowOGLTVL1(cv::Mat* pResultFlow, const cv::Mat& imageA, const cv::Mat& imageB, const MediaTime* timeA,
                            const MediaTime* timeB, const T_TVL1Param* parameters, const float backScale[2],
                            int32_t worker) {
    // Shrinks both images by backScale, runs the flow object on them, then scales the vectors and
    // enlarges the field to the size of imageA. *pResultFlow is assigned only at the end, so it is
    // unchanged if anything throws.
    static constexpr const char* kFn = "CalcOpticalFlowOGLTVL1";
    if (!pResultFlow) ThrowAt(E_POINTER, kModule, __LINE__, kFn, "pResultFlow");
    if (!backScale) ThrowAt(E_POINTER, kModule, __LINE__, kFn, "backScale");
    // The negated comparisons reject NaN as well as values below 1; isfinite is there for
    // infinity.
    if (!(backScale[0] >= 1.0f) || !(backScale[1] >= 1.0f) || !std::isfinite(backScale[0]) ||
        !std::isfinite(backScale[1]))
        ThrowAt(E_INVALIDARG, kModule, __LINE__, kFn, "backScale");
    // 0xFEF leaves out only bit 0x10, so just the types 0 (CV_8UC1) and 16 (CV_8UC3) pass; CV_8UC4
    // is 24 and fails on bit 8.
    if ((imageA.type() & 0xFEF) != 0 || imageA.empty() || imageA.dims != 2)
        ThrowAt(E_INVALIDARG, kModule, __LINE__, kFn, "ImageA.type");
    if (imageB.type() != imageA.type() || imageB.size() != imageA.size() || imageB.dims != 2)
        ThrowAt(E_INVALIDARG, kModule, __LINE__, kFn, "ImageB");
    // Truncates: 101 columns at a scale of 2 give 50. A scale larger than the image gives 0 and is
    // rejected below.
    const int32_t w = static_cast<int32_t>(static_cast<float>(imageA.cols) / backScale[0]);
    const int32_t h = static_cast<int32_t>(static_cast<float>(imageA.rows) / backScale[1]);
    if (w < 1 || h < 1) ThrowAt(E_INVALIDARG, kModule, __LINE__, kFn, "backScale");
    const bool scaled = w != imageA.cols || h != imageA.rows;
    // Without scaling, A and B remain headers on the caller's pixels and nothing is copied.
    cv::Mat A = imageA, B = imageB;
    if (scaled) {
        ParallelResize(imageA, A, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        ParallelResize(imageB, B, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat F(h, w, CV_32FC2);

    ComPtr<IOpticalFlowTVL1> flow;
    HRESULT hr = CreateClassObject(CLSID_OglOpticalFlowTVL1, &flow);
    // A success code with no object is also treated as an error, here and for the value set.
    if (hr < 0 || !flow) ThrowAt(hr < 0 ? hr : E_POINTER, kModule, __LINE__, kFn, "CreateOglOpticalFlowTVL1");
    {
        ComPtr<IValueSet> set;
        hr = flow->GetValueSet(set.Put());
        if (hr >= 0 && !set) hr = E_POINTER;
        if (hr >= 0) {
            const T_TVL1Param& record = parameters ? *parameters : kEntryTVL1Param;
            hr = set->SetValueData(&TVL1ParamKey, &TVL1ParamKey, &record, static_cast<int32_t>(sizeof(T_TVL1Param)));
        }
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, kFn, "WriteValue");
    }
    Media::CVideoFrameCpuMemoryProperty frames[2] = {};
    const GUID frameFormat = A.type() == CV_8UC3 ? Media::MediaFormat_BGR_UNIT8 : Media::MediaFormat_Gray_UNIT8;
    const cv::Mat* images[2] = {&A, &B};
    for (int32_t k = 0; k < 2; ++k) {
        frames[k].Format = frameFormat;
        frames[k].Width = w;
        frames[k].Height = h;
        // The plane descriptor takes a non-const pointer, hence the cast. Pitch comes from step,
        // so images with padded rows or cut from larger ones work too.
        frames[k].Planes[0].Data = const_cast<uint8_t*>(images[k]->ptr<uint8_t>(0));
        frames[k].Planes[0].Pitch = static_cast<int32_t>(images[k]->step[0]);
    }
    Media::CVideoFrameCpuMemoryProperty result{};
    result.Format = Media::MediaFormat_UV_FLOAT32;
    result.Width = w;
    result.Height = h;
    // The object writes straight into F, which must therefore be allocated at its final size
    // before Run.
    result.Planes[0].Data = F.ptr<uint8_t>(0);
    result.Planes[0].Pitch = static_cast<int32_t>(F.step[0]);
    const MediaTime times[2] = {timeA ? *timeA : Media::UndefinedMediaTime, timeB ? *timeB : Media::UndefinedMediaTime};
    hr = flow->Run(worker, frames, times, 2, &result, 1);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, kFn, "Run");
    if (scaled) {
        // The vectors are in pixels of the reduced images; at a scale of 2, a shift of 3 becomes
        // 6. x and y each use their own factor.
        cv::multiply(F, cv::Scalar(backScale[0], backScale[1]), F);
        cv::Mat out;
        ParallelResize(F, out, imageA.size(), 0, 0, cv::INTER_LINEAR);
        *pResultFlow = out;
    } else {
        *pResultFlow = F;
    }
}

}  // namespace Orvane::Quillane
