// The rolling-shutter analysis state: the per-frame flows and tracked points that the
// shutter-speed search, the tracking and the renderers compute and share, the time base and
// frame range they work in, the measured shutter speeds, and the detector, tracker and flow
// tools they work with.
//
// Threading: the dictionaries and the speed map carry their own spin locks; the progress
// flags are atomics that pool threads read while the operating thread writes them; every
// other field is written by the owner before the analysis runs and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaGuids.h"
#include "media/MediaTime.h"
#include "media/MediaTimeDictionary.h"
#include "media/OcvImageSource.h"
#include "media/OcvTools.h"
#include "runtime/Object.h"
#include "runtime/Task.h"
#include "runtime/ThreadPool.h"
#include "runtime/ThreadPoolBox.h"
#include "vision/FlowEngines.h"
#include "vision/OpticalFlowMapsProcessor.h"
#include "vision/OpticalFlowTVL1.h"

namespace Orvane::Quillane {

using Media::MediaTimeRange;

// Speeds below this are a rolling-shutter ("Cmos") sensor, at or above a global shutter.
inline constexpr float kCmosSpeedLimit = 8.0f;
// Largest speed a block search stores.
inline constexpr float kMaxStoredShutterSpeed = 12.0f;
// What a search answers when it never brackets a minimum.
inline constexpr float kUnbracketedShutterSpeed = 1000.0f;
// Speeds below this count as no measurement.
inline constexpr float kMinShutterSpeed = 1e-4f;
// Fewest time codes (frames with both neighbours) a search measures from: fewer frame pairs do
// not pin the readout down, and the search stores the global-shutter verdict, so that the
// frames pass uncorrected as those of a clip of one or two frames do.
inline constexpr int32_t kMinShutterSearchTimes = 4;

// Media time to a measured speed.
class SpeedDictionary : public TMediaTimeMap<float> {
public:
    // Caller holds the lock. The first entry whose key is not earlier than t, or end().
    iterator LowerBoundLocked(const MediaTime& t) { return entries_.lower_bound(t); }
};

// Measured shutter speeds per block-centre time. Entries are only added or replaced.
struct ShutterSpeedMap {
    int32_t window = 30;  // sample frames one block search wants (it collects up to 2 x window)
    int32_t step = 15;    // one block search per `step` time codes of a request
    SpeedDictionary speeds;
    // The union of the spans that searches have covered; written by the operating thread.
    MediaTimeRange scanned = Media::UndefinedMediaTimeRange;
};

// goodFeaturesToTrack with its stored values.
class CUnshearFeatureDetector final : public IFeaturePointDetector {
public:
    void Detect(const cv::Mat& image, const cv::Mat& mask, PointList& points) override;

    int32_t blockSize = 3;
    int32_t maxCorners = 1000;
    bool useHarrisDetector = true;
    double k = 0.04;
    double qualityLevel = 1e-5;
    double minDistance = 12.0;
};

// Pyramidal Lucas-Kanade; an empty point list leaves the outputs untouched.
class CUnshearPointTracker final : public IFeaturePointTracker {
public:
    void Track(const cv::Mat& from, const cv::Mat& to, const PointList& points, PointList& tracked,
               std::vector<uint8_t>& status, std::vector<float>& errors) override;

    int32_t windowWidth = 21;
    int32_t windowHeight = 21;
    int32_t maxLevel = 3;
    // Side of the window of a last pass at full resolution from the pyramid's positions; 0:
    // none.
    int32_t refineWindow = 11;
};

// Dense flow through the GPU TV-L1 entry with the owner's parameter record (null: the entry's
// own), the slot choosing the GPU worker.
class CUnshearFlowProcessor final : public IOpticalFlowCalculator {
public:
    void CalcFlow(int32_t slot, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to, const MediaTime& timeFrom,
                  const MediaTime& timeTo) override;

    const T_TVL1Param* parameters = nullptr;
};

class CQuillaneOpticalFeature;

// The three tools of one rolling-shutter object with their parameter record; Initialize
// gives the detector its analysis values and points the state at the tools.
struct CUnshearTools {
    void Initialize(CQuillaneOpticalFeature& state);

    CUnshearFeatureDetector detector;
    CUnshearPointTracker tracker;
    CUnshearFlowProcessor flowProcessor;
    T_TVL1Param tvl1 = kDefaultTVL1Param;
};

class CQuillaneOpticalFeature {
public:
    // Every field at its construction value; then the shared OcvTools instance is fetched
    // (left null when that fails).
    CQuillaneOpticalFeature();
    ~CQuillaneOpticalFeature();
    CQuillaneOpticalFeature(const CQuillaneOpticalFeature&) = delete;
    CQuillaneOpticalFeature& operator=(const CQuillaneOpticalFeature&) = delete;

    // Wires the flow-maps processor to the flow tool, the processor dictionaries, the flow
    // source, the scan format and size, and, for a GPU device count n >= 1, a thread-pool box
    // "OpticalFlowProcessorThreadBox" of min(n, 4) threads; n = 0 leaves it without a pool and
    // synchronous. Answers 0 or the failing status of the box (the pool then stays unset).
    HRESULT SetupOpticalFlowProcessor();

    // The mean of the speed map (single precision): false for an empty map or a mean below
    // 1e-4; otherwise the mean and whether it is below 8. Either output may be null.
    bool GetCmosSensorShutterMeanSpeed(float* mean, bool* isCmos);

    // The request clipped to the frame range, both ends in the state's time base (truncated)
    // and snapped to the nearest frame, half a frame rounding up.
    void ClipToFrameRange(MediaTime* begin, MediaTime* end, const MediaTimeRange& request) const;

    // t in the state's time base (truncated), snapped to the nearest frame.
    MediaTime SnapToFrame(const MediaTime& t) const;
    // The time codes begin, begin + 1 frame, ... below end.
    std::vector<MediaTime> TimeCodes(const MediaTime& begin, const MediaTime& end) const;
    // t moved by n frames of the state's time base (t's own fields otherwise kept).
    MediaTime FrameOffset(const MediaTime& t, int64_t n) const;
    // The frame range's end (start + duration).
    MediaTime FrameRangeEnd() const;

    // ---- Tracking and point filtering ----

    // Tracks the features of every time code of the clipped request not yet tracked into the
    // previous and the next frame; clears filtered-all when entries were added. Nothing when
    // tracked-all is set.
    void UpdateTrackFeaturePoints(const MediaTimeRange& request, Tessary::ITaskStatus* status);
    // The whole frame range; sets tracked-all unless the status asked to abort. Answers
    // whether it did not.
    bool TrackAllFeaturePoints(Tessary::ITaskStatus* status);
    void TrackAllFeaturePointsStatus(Tessary::ITaskStatus* status) { TrackAllFeaturePoints(status); }
    void UpdateTrackFeaturePointsAround(const MediaTime& t, int32_t n);
    // Homography-filters the tracked times of the clipped request not yet filtered (after
    // emptying filtered dictionaries that grew beyond max(frames, 1000) entries); clears
    // speed-done when it filtered any.
    void UpdateHomoFltFeaturePoints(const MediaTimeRange& request, Tessary::ITaskStatus* status);
    void FilterAllFeaturePoints(Tessary::ITaskStatus* status);
    void UpdateHomoFltFeaturePointsAround(const MediaTime& t, int32_t n);
    // Makes sure the frame at t and its predecessor are filtered, tracking and filtering
    // {t - n, 2n frames} when they are not. Always true.
    bool PrepareTrackedPoints(const MediaTime& t, int32_t n);
    // Copies of the lists of t (each output may be null); false when t is not tracked.
    bool GetTrackedPoints(const MediaTime& t, PointList* previous, PointList* reference, PointList* next);
    // The features of the frame at t; false when it cannot be read.
    bool DetectFeaturePoints(const MediaTime& t, PointList& out);
    // Features of t1 tracked into t2 and homography-filtered in place; true with at least 5
    // surviving pairs.
    bool DetectAndTrackPointPair(const MediaTime& t1, const MediaTime& t2, PointList& out1, PointList& out2);

    // Stores given lists (each may be null), resized to count, as the tracks of t. The first
    // push makes the frame range the frame at t, in t's time base, and sets tracked-all; later
    // pushes extend the range to t. Clears filtered-all and speed-done.
    void PushTrackedPoints(const MediaTime& t, int32_t count, const PointList* previous, const PointList* reference,
                           const PointList* next);
    // The reference count of t (0 when absent), with copies of the previous and next lists.
    int32_t GetTrackedPointData(const MediaTime& t, PointList* previous, PointList* next);

    // ---- Shutter speed ----

    // Searches the shutter speed over the clipped request (less its first and last frame),
    // bringing the tracks up to date first. Nothing when speed-done is set.
    void UpdateCmosSensorShutterSpeed(const MediaTimeRange& request, Tessary::ITaskStatus* status);
    // The whole frame range; sets speed-done unless the status asked to abort.
    void UpdateCmosSensorShutterSpeedAll(Tessary::ITaskStatus* status);
    // Searches around t unless speed-done is set or the window around t was scanned.
    void UpdateCmosSensorShutterSpeedAround(const MediaTime& t);
    // The interpolated speed at t (8.0 for an empty map); false when it is below 1e-4.
    bool GetCmosSensorShutterSpeedAt(const MediaTime& t, float* speed, bool* isCmos);

    // ---- Fields ----

    ImageDictionary backwardFlows, forwardFlows;
    ImageDictionary processorFlows12, processorFlows21;
    PointDictionary previousPoints, referencePoints, nextPoints;
    PointDictionary filteredReference, filteredNext, filteredPrevious;
    PointDictionary correctedReference, correctedNext;

    Tessary::ComPtr<Tessary::ICommonThreadPoolBox> threadPoolBox;
    Tessary::ComPtr<Media::IOcvTools> tools;
    std::unique_ptr<COcvOpticalFlowMapsProcessor> flowMapsProcessor;
    ShutterSpeedMap speedMap;

    cv::Size scanSize{0, 0};
    GUID scanFormat = Media::MediaFormat_BGR_UNIT8;
    MediaTimeRange frameRange = Media::UndefinedMediaTimeRange;
    int64_t ticksPerSecond = Media::kUndefinedTicks;
    int64_t ticksPerFrame = Media::kUndefinedTicks;
    bool interlaced = false;
    bool firstField = false;
    // Interlaced: scan rows by which the odd-row field's rows lie below the even-row field's.
    float fieldRowShift = 0.0f;
    Media::IOcvImageSource* trackingSource = nullptr;
    Media::IOcvImageSource* flowSource = nullptr;
    IFeaturePointDetector* detector = nullptr;
    IFeaturePointTracker* tracker = nullptr;
    IOpticalFlowCalculator* flowProcessor = nullptr;
    int32_t flowFlags = 259;
    int32_t lookAheadCount = 0;
    int32_t gpuDeviceCount = 3;
    int32_t boxArgument = -1;
    std::atomic<bool> trackedAll{false};
    std::atomic<bool> filteredAll{false};
    std::atomic<bool> speedDone{false};
    bool parallelTracking = true;

    // Pools of the block searches and of the tracking; null: the level-1 and the level-2
    // pool. searchThreads is the thread count asked of the search pool (1: the calling
    // thread).
    Tessary::IThreadPool* searchPool = nullptr;
    Tessary::IThreadPool* trackingPool = nullptr;
    uint32_t searchThreads = 0xFFFFFFFFu;

private:
    Tessary::IThreadPool* TrackingPool() const;
    Tessary::IThreadPool* SearchPool() const;
    void CorrectPointPairs(const MediaTime& t, const PointList* previous, const PointList* next,
                           const PointList* reference, float speed);

public:
    // Filtered reference and next points of t, row-time-corrected while the speed there says
    // Cmos; answers the filtered reference count (0 when t is not filtered).
    int32_t GetCorrectedPointPairs(const MediaTime& t, PointList* reference, PointList* next);
};

// ---- Shutter-speed search pieces ----

// Result of FitPointSetMotion: p maps to (sx (x cos a - y sin a) + tx, sy (x sin a + y cos a) + ty).
struct PointSetMotion {
    double tx;
    double ty;
    double sx;
    double sy;
    double angle;
    bool valid;
};

inline constexpr int32_t kFitTranslation = 1;
inline constexpr int32_t kFitRotation = 2;
inline constexpr int32_t kFitScale = 4;

// The similarity motion from a[0..count) to b[0..count): translation always, rotation with
// flag 2 (cosine never negative), scale with flag 4.
PointSetMotion FitPointSetMotion(const cv::Point2f* a, const cv::Point2f* b, int32_t count, int32_t flags);

// Each pair (earlier[i], later[i]) extrapolated from its two row capture instants to 0.1
// frame after the later frame's start, for readout fraction x and H rows. out gets the
// length of earlier; later must be at least as long.
void ShutterCorrectPoints(const PointList& earlier, const PointList& later, PointList& out, float x, float H);

// The three dictionaries a block search reads, without locks and without inserting.
struct ShutterSearchInput {
    PointDictionary* previous;
    PointDictionary* reference;
    PointDictionary* next;
    float H;
};

// The cost of a trial speed over a block's sample list; work holds two scratch lists.
float ShutterSpeedCost(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float speed,
                       PointList work[2]);

// The sample list of the block centred at index centre of times.
std::vector<MediaTime> ShutterSampleList(const ShutterSearchInput& input, const std::vector<MediaTime>& times,
                                         int32_t centre, int32_t window);

// The descent over a cost function of the speed: the best probed speed, or 1000 when the
// search never bracketed a minimum.
float SearchShutterSpeed(const std::function<float(float)>& cost);
// The robust RMS residual (scan pixels) of the camera's row trajectory fitted to the tracks of
// the samples with their rows placed at a readout of `readout` frame periods (RowTrajectory.h);
// below 0 when the tracks cannot carry a fit.
float RowTrajectoryCost(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float readout);
// The readout that minimises RowTrajectoryCost, searched between 0.7 and 1.4 times the readout
// of speed (at most a whole frame period), as a speed; speed itself when no fit is possible.
float RefineShutterSpeed(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float speed);
// The search of one block of times around centre: the descent on ShutterSpeedCost, refined on
// the row trajectory when it bracketed a minimum.
float SearchShutterSpeed(const ShutterSearchInput& input, const std::vector<MediaTime>& times, int32_t centre,
                         int32_t window);
// True when the frame pairs of times rule out a found readout (frame periods): each pair's
// affine shape (shear and anisotropic stretch) regressed on its motion and on the motion's change
// (CShearRegression) shows a change coefficient well below the readout's. Parallax and a
// camera that straightens its rows shear with the motion itself, or not at all; a row-by-row
// readout shears with the change. False when the pairs cannot tell (too few, or a motion that
// does not change).
bool ReadoutContradicted(const ShutterSearchInput& input, const std::vector<MediaTime>& times, float readout);

// Running 3-tap median of the block results (ends see themselves twice), then
// speeds[times[b x step]] = results[b].
void StoreShutterSpeeds(ShutterSpeedMap& map, const std::vector<MediaTime>& times, int32_t step,
                        std::vector<float> results);

// Interlaced tracks: the time codes alternate between the fields, and the points of the
// odd-row field lie `shift` scan rows above where the even-row field sees the same content.
struct ShutterFieldRows {
    float shift = 0.0f;          // 0: progressive
    int32_t oddRowsParity = 1;   // parity of the time index (ticks / ticks per frame) of the odd-row field
};

// Distance-filters the tracks of times, moves odd-row field points onto the even-row field's
// row grid, runs one block search per `step` time codes on pool
// (threads as PerformOnThreadPool) and stores the results. An abort stores nothing; fewer than
// kMinShutterSearchTimes time codes store kMaxStoredShutterSpeed without a search.
void CmosFindSensorShutterSpeed(Tessary::ITaskStatus* status, ShutterSpeedMap& map, const std::vector<MediaTime>& times,
                                PointDictionary* previous, PointDictionary* reference, PointDictionary* next, float H,
                                int32_t window, int32_t step, Tessary::IThreadPool* pool, uint32_t threads,
                                const ShutterFieldRows& fields = {});

// Adds the span of times to the scanned range, then searches them with the map's window and
// step. An empty list does nothing.
void ScanShutterSpeeds(ShutterSpeedMap& map, Tessary::ITaskStatus* status, PointDictionary* previous,
                       PointDictionary* reference, PointDictionary* next, float H, const std::vector<MediaTime>& times,
                       Tessary::IThreadPool* pool, uint32_t threads, const ShutterFieldRows& fields = {});

// The speed at t: linear between the neighbouring keys (in seconds), the end values beyond
// them, fallback for an empty map.
float InterpolateShutterSpeed(ShutterSpeedMap& map, const MediaTime& t, float fallback);

}  // namespace Orvane::Quillane
