/*
 * Works out what a row-correction render needs around one frame time: the snapped neighbour times,
 * the field passes, the filled image and the flows to both neighbours. InitFieldPasses comes
 * first, SetPassTimes then gives the first pass its neighbour times, and Advance does so for a
 * second one; the field helpers reach alternate rows through FieldView. CalcRepairedNeighborFlow
 * tops the flow path: it takes dense flows from CalcOpticalNeighborFlow and repairs them by their
 * masks, or falls back to CalcFeatureNeighborFlow, which builds grid flows from stored tracks.
 * Tracks and flows live in dictionaries of the shared CQuillaneOpticalFeature, locked here for
 * each lookup or trim.
 */
#include "rollingshutter/RowHelpers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "media/ParallelCv.h"
#include "runtime/Exception.h"
#include "vision/AverageInpainter.h"
#include "vision/FeaturePointGridFlow.h"
#include "vision/FlowField.h"
#include "vision/NeighborPixelInpainter.h"
#include "vision/NeighborVideoInpaint.h"
#include "vision/OpticalFlowMapsProcessor.h"
#include "vision/PyramidalFlowInpaint.h"
#include "media/ThreadPoolBoxes.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

void GetNeighborFrameTimes(const CQuillaneOpticalFeature& state, const MediaTime& t, MediaTime* prev, MediaTime* cur,
                           MediaTime* next) {
    // Both neighbours are counted from the snapped time, not from t, so the three results lie
    // whole frames apart. A t at 1.6 frames gives 2 for cur, 1 for prev and 3 for next.
    const MediaTime c = state.SnapToFrame(t);
    if (cur) *cur = c;
    if (prev) *prev = state.FrameOffset(c, -1);
    if (next) *next = state.FrameOffset(c, 1);
}

// ---- Field passes ----

void FieldPassIterator::SetPassTimes() {
    // Ticks are rebuilt from frameIndex, so a remainder that cur had within its frame is dropped.
    // With 1001 ticks per frame and frameIndex 4 they become 4004, with 3003 and 5005 around them.
    const int64_t d = cur.TicksPerFrame;
    cur.Ticks = frameIndex * d;
    prev = cur;
    next = cur;
    prev.Ticks = cur.Ticks - d;
    next.Ticks = cur.Ticks + d;
}

// The index rises before the test: with count 2 the first call prepares the second pass, and the
// second call returns false with that pass's rows and times still in place. Each field has its own
// frame index, hence the step of one.
bool FieldPassIterator::Advance() {
    ++index;
    if (index >= count) return false;
    targetEvenRows = !targetEvenRows;
    ++frameIndex;
    SetPassTimes();
    return true;
}

void InitFieldPasses(FieldPassIterator& it, bool fieldFlag) {
    it.frameIndex = it.cur.TicksPerFrame == 0 ? 0 : it.cur.Ticks / it.cur.TicksPerFrame;
    // Both neighbours hold cur's own time until SetPassTimes runs, so the first pass has no real
    // neighbour times before that call.
    it.prev = it.cur;
    it.next = it.cur;
    if (fieldFlag && it.state && it.state->interlaced) {
        it.count = 2;
        it.fieldMode = true;
        // Rounds down to an even index, so either time of a field pair starts at the same first
        // field. Adding 2 handles the negative remainder of C++: 5 becomes 4, while -3 has
        // remainder -1, which turns into 1 and gives -4.
        it.frameIndex -= ((it.frameIndex % 2) + 2) % 2;
        it.targetEvenRows = it.state->firstField;
    }
}

void FieldView(cv::Mat& out, const cv::Mat& source, bool isField, bool secondField) {
    if (!isField || source.empty()) {
        out = source;
        return;
    }
    const int rows = source.rows / 2;
    // A single row leaves no field. The empty result still carries width and type, so later
    // comparisons of size and type work.
    if (rows == 0) {
        out = cv::Mat(0, source.cols, source.type());
        return;
    }
    // The doubled step skips the other field's rows. The header owns nothing, so source's pixels
    // must outlive it, and writing through it changes them although source is const. Of 5 rows the
    // first field gets 0 and 2, the second 1 and 3, and row 4 belongs to neither.
    out = cv::Mat(rows, source.cols, source.type(), const_cast<uchar*>(source.ptr(secondField ? 1 : 0)),
                  source.step[0] * 2);
}

void CopyFieldRows(const FieldPassIterator& it, const cv::Mat& source, cv::Mat& target) {
    cv::Mat s, t;
    FieldView(s, source, it.fieldMode, !it.sourceFirstRows);
    FieldView(t, target, it.fieldMode, !it.targetEvenRows);
    // On a mismatch copyTo would give t new storage and leave target unchanged, so unequal views
    // are rejected first.
    if (s.size() != t.size() || s.type() != t.type()) TESSARY_THROW(E_INVALIDARG, "CopyFieldRows");
    s.copyTo(t);
}

void ScaleFieldFlow(cv::Mat& out, const FieldPassIterator& it, const cv::Mat& flow, const cv::Scalar& scale) {
    // Outside field mode scale plays no part and out shares flow's pixels, so writing to out would
    // change flow.
    if (!it.fieldMode) {
        out = flow;
        return;
    }
    cv::Mat view;
    FieldView(view, flow, true, !it.sourceFirstRows);
    cv::multiply(view, scale, out, 1.0);
}

void StoreCorrectionFlow(const FieldPassIterator& it, cv::Mat* out, const cv::Mat& flow, cv::Size size) {
    if (!out) return;
    if (!it.fieldMode) {
        flow.copyTo(*out);
        return;
    }
    // The matrix is made anew just when it does not fit, so a second pass keeps the rows that the
    // first one wrote. New storage is not cleared: until both passes have run, the other field's
    // rows hold arbitrary values.
    if (out->empty() || out->size() != size || out->type() != flow.type()) out->create(size, flow.type());
    cv::Mat target, source;
    FieldView(target, *out, true, !it.targetEvenRows);
    // A flow as tall as the output gives its odd rows, whichever rows the pass targets. A flow of
    // another height is taken whole and must match the target field: 540 rows for an output of
    // 1080.
    if (flow.rows == size.height)
        FieldView(source, flow, true, true);
    else
        source = flow;
    if (source.size() != target.size()) TESSARY_THROW(E_INVALIDARG, "StoreCorrectionFlow");
    source.copyTo(target);
}

cv::Size CorrectionThumbnailSize(cv::Size size) {
    // The width must not be zero. One factor serves both sides and the results are cut to
    // integers: 400 x 300 gives 0.5 and so 200 x 150, and a height of 1080 at width 1920 comes to
    // 112.5 and is cut to 112.
    const float f = 200.0f / static_cast<float>(size.width);
    return {static_cast<int>(f * static_cast<float>(size.width)), static_cast<int>(static_cast<float>(size.height) * f)};
}

void StoreCorrectionFlowThumbnail(const FieldPassIterator& it, cv::Mat* out, const cv::Mat& flow, cv::Size size) {
    if (!out || it.index != 0 || flow.empty() || size.width <= 0) return;
    // Nearest sampling takes vectors as they are instead of averaging across motion edges, and
    // their lengths stay in pixels of the full flow.
    ParallelResize(flow, *out, CorrectionThumbnailSize(size), 0, 0, cv::INTER_NEAREST);
}

// ---- Fill ----

int32_t FillWeightBoxSize(int32_t mapWidth, int32_t a, int32_t b) { return b + a * mapWidth / 1024; }

void BuildFillWeightMask(cv::Mat& mask, const cv::Mat& map, int32_t a, int32_t b) {
    cv::Mat covered, blurred;
    GetRemapFillMask(&covered, map);
    // The box grows with the map: at width 1920 with a = 30 and b = 5, 30 x 1920 / 1024 is cut to
    // 56, so the box is 61 pixels wide.
    const int32_t k = FillWeightBoxSize(map.cols, a, b);
    ParallelBlur(covered, blurred, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    // Coverage serves as a bit mask: a byte of 255 lets the average through unchanged and 0 clears
    // it, so the blur does not leak into the holes.
    cv::bitwise_and(covered, blurred, mask);
}

void FillFromNeighbors(cv::Mat& image, const cv::Mat& map, const cv::Mat& forwardFlow, const cv::Mat& backwardFlow,
                       const cv::Mat& previousImage, const cv::Mat& nextImage) {
    cv::Mat mask;
    BuildFillWeightMask(mask, map, 30, 5);
    // The two arrays run in parallel: the forward flow goes with the next image, the backward flow
    // with the previous one. Reordering just one of them would warp each image by the other's
    // motion.
    const cv::Mat* frames[2] = {&nextImage, &previousImage};
    const cv::Mat* flows[2] = {&forwardFlow, &backwardFlow};
    SimpleNeighborVideoInpaint(mask, image, &map, frames, flows, 2, InpaintMargins{1, 1, 2, 2}, 2, 0);
    // Nearby pixels come after the neighbour frames. PerformPhotoInpainter gets the same mask and
    // image just when this call returns false.
    if (!NeighborPixelInpainter(mask, image, 8, true)) PerformPhotoInpainter(mask, image);
}

void FillPassFromNeighbors(const FieldPassIterator& it, cv::Mat& target, const cv::Mat& map,
                           const cv::Mat& forwardFlow, const cv::Mat& backwardFlow, const cv::Mat& previousImage,
                           const cv::Mat& nextImage) {
    if (map.empty() || forwardFlow.empty() || backwardFlow.empty() || previousImage.empty() || nextImage.empty())
        return;
    // A field has half the rows, so a vertical shift of 6 frame rows is 3 field rows, while
    // columns stay as they are.
    const cv::Scalar halfRows(1.0, 0.5, 0, 0);
    cv::Mat forward, backward, previous, next;
    ScaleFieldFlow(forward, it, forwardFlow, halfRows);
    ScaleFieldFlow(backward, it, backwardFlow, halfRows);
    // These views borrow the caller's pixels, which is enough because they are used within this
    // call. The target and map go on as given, with no field view taken here.
    FieldView(previous, previousImage, it.fieldMode, !it.sourceFirstRows);
    FieldView(next, nextImage, it.fieldMode, !it.sourceFirstRows);
    FillFromNeighbors(target, map, forward, backward, previous, next);
}

// ---- Flow profiles ----

void SampleFlowProfile(const cv::Mat& flow, FlowProfile& profile, float factor) {
    // Clearing first makes an empty or wrongly typed flow yield a zero profile instead of old
    // values.
    std::fill(std::begin(profile.values), std::end(profile.values), 0.0f);
    if (flow.empty() || flow.type() != CV_32FC2) return;
    const int64_t rows = flow.rows, cols = flow.cols;
    for (int64_t i = 0; i < 16; ++i) {
        // Takes the middle of the i-th of 16 equal bands in 16.16 fixed point: 144 rows give row 4
        // for i = 0 and row 139 for i = 15, so the index stays inside the matrix. The 64-bit
        // operands give the shifted product room.
        const int r = static_cast<int>((((rows << 16) * (2 * i + 1)) / 32) >> 16);
        for (int64_t j = 0; j < 16; ++j) {
            const int c = static_cast<int>((((cols << 16) * (2 * j + 1)) / 32) >> 16);
            const cv::Vec2f v = flow.at<cv::Vec2f>(r, c);
            // A sample enters four sums, its dx and dy once by row and once by column, so every
            // slot ends up with 16 terms.
            profile.values[i] += v[0];
            profile.values[32 + j] += v[0];
            profile.values[16 + j] += v[1];
            profile.values[48 + i] += v[1];
        }
    }
    // Divides by a slot's 16 samples and by the frame side at once: a uniform dx of 2 on 256
    // columns sums to 32 and becomes 32 / 4096 = 0.0078125 times factor.
    const float sx = factor / (16.0f * static_cast<float>(cols)), sy = factor / (16.0f * static_cast<float>(rows));
    for (int k = 0; k < 16; ++k) {
        profile.values[k] *= sx;
        profile.values[32 + k] *= sx;
        profile.values[16 + k] *= sy;
        profile.values[48 + k] *= sy;
    }
}

FlowProfile* GetFlowProfileRecord(FlowProfileMap& map, const MediaTime& t) {
    // A record that is found keeps its values, so repeated calls do not wipe an earlier profile.
    if (FlowProfile* found = map.Find(t)) return found;
    FlowProfile& created = map.GetOrCreate(t);
    std::fill(std::begin(created.values), std::end(created.values), 0.0f);
    return &created;
}

// ---- Feature flows ----

void BlendCloseFlow(cv::Mat& flow, const cv::Mat& other, const cv::Mat& mask, float distance) {
    // The loops walk three row pointers by flow's bounds alone, so equal sizes and these exact
    // types are a precondition.
    if (flow.size() != other.size() || flow.size() != mask.size() || flow.type() != CV_32FC2 ||
        other.type() != CV_32FC2 || mask.type() != CV_8UC1)
        TESSARY_THROW(E_INVALIDARG, "BlendCloseFlow");
    const float d2 = distance * distance;
    for (int y = 0; y < flow.rows; ++y) {
        cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
        const cv::Vec2f* o = other.ptr<cv::Vec2f>(y);
        const uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < flow.cols; ++x) {
            if (!m[x]) continue;
            const float dx = o[x][0] - f[x][0], dy = o[x][1] - f[x][1];
            // Squares are compared to spare the root. The test is strict, so distance 0 replaces
            // nothing, and a NaN difference fails it and keeps flow's own vector.
            if (dx * dx + dy * dy < d2) f[x] = o[x];
        }
    }
}

namespace {

// The lock covers just the lookup, so the flow calculation that follows does not hold up other
// users of the dictionary.
bool Copy(PointDictionary& d, const MediaTime& t, PointList& out) {
    std::lock_guard<PointDictionary> guard(d);
    return d.TryGet(t, out);
}

}  // namespace

bool BuildFeatureGridFlows(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                           PointList* a, PointList* b, PointList* c, PointList* d, const cv::Size* grid) {
    MediaTime cur;
    GetNeighborFrameTimes(state, t, nullptr, &cur, nullptr);
    const MediaTime p = state.FrameOffset(cur, -1);
    PointList A, B, C, D;
    // A holds cur's points and B their places in the next frame; C holds the previous frame's
    // points and D their places in cur. Without A or C the call ends before an output is touched.
    if (!Copy(state.filteredReference, cur, A) || !Copy(state.filteredReference, p, C)) return false;
    Copy(state.filteredNext, cur, B);
    Copy(state.filteredNext, p, D);
    if (forward || backward) {
        cv::Mat localForward, localBackward;
        // The grid calculation fills two flows in one call, so one that the caller did not ask for
        // goes to a local matrix.
        cv::Mat* flows[2] = {forward ? forward : &localForward, backward ? backward : &localBackward};
        // The backward flow runs from D to C: D lies in cur, so its vectors start on cur's grid
        // and lead back to the previous frame.
        const cv::Point2f* sources[2] = {A.empty() ? nullptr : A.data(), D.empty() ? nullptr : D.data()};
        const cv::Point2f* targets[2] = {B.empty() ? nullptr : B.data(), C.empty() ? nullptr : C.data()};
        // Points pair up by index and the shorter list sets the count: 40 sources with 38 targets
        // make 38 pairs.
        const uint32_t counts[2] = {static_cast<uint32_t>(std::min(A.size(), B.size())),
                                    static_cast<uint32_t>(std::min(D.size(), C.size()))};
        const cv::Size g = grid ? *grid : kDefaultFeatureGrid;
        const int32_t resultSize[2] = {g.width, g.height};
        const int32_t frameSize[2] = {state.scanSize.width, state.scanSize.height};
        const GridFlowSettings settings{16, 9, 0, 72};
        CalcOpticalFlowFeaturePointGrid(flows, sources, targets, counts, 2, resultSize, frameSize, &settings);
    }
    // The lists are moved out last because the source and target pointers above point into them.
    if (a) *a = std::move(A);
    if (b) *b = std::move(B);
    if (c) *c = std::move(C);
    if (d) *d = std::move(D);
    return true;
}

bool IsFirstFrameOfRange(const CQuillaneOpticalFeature& state, const MediaTime& t) {
    MediaTime cur, first;
    GetNeighborFrameTimes(state, t, nullptr, &cur, nullptr);
    state.ClipToFrameRange(&first, nullptr, state.frameRange);
    return Media::CompareMediaTime(&cur, &first) == 0;
}

bool IsLastFrameOfRange(const CQuillaneOpticalFeature& state, const MediaTime& t) {
    MediaTime cur, end;
    GetNeighborFrameTimes(state, t, nullptr, &cur, nullptr);
    state.ClipToFrameRange(nullptr, &end, state.frameRange);
    // A range with an open end has no last frame.
    if (Media::IsUndefinedMediaTime(end)) return false;
    // The end is exclusive: in a range that ends at frame 20 the last frame is 19.
    const MediaTime last = state.FrameOffset(end, -1);
    return Media::CompareMediaTime(&cur, &last) == 0;
}

bool BuildFirstFrameGridFlows(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                              const cv::Size* grid) {
    MediaTime cur;
    GetNeighborFrameTimes(state, t, nullptr, &cur, nullptr);
    if (!IsFirstFrameOfRange(state, cur)) return false;
    PointList A, B;
    if (!Copy(state.filteredReference, cur, A) || !Copy(state.filteredNext, cur, B)) return false;
    cv::Mat localForward, localBackward;
    cv::Mat* flows[2] = {forward ? forward : &localForward, backward ? backward : &localBackward};
    // Null pointers with a count of 0 fill the backward slot, so the two-flow call of
    // BuildFeatureGridFlows serves here too, with the same settings.
    const cv::Point2f* sources[2] = {A.empty() ? nullptr : A.data(), nullptr};
    const cv::Point2f* targets[2] = {B.empty() ? nullptr : B.data(), nullptr};
    const uint32_t counts[2] = {static_cast<uint32_t>(std::min(A.size(), B.size())), 0};
    const cv::Size g = grid ? *grid : kDefaultFeatureGrid;
    const int32_t resultSize[2] = {g.width, g.height};
    const int32_t frameSize[2] = {state.scanSize.width, state.scanSize.height};
    const GridFlowSettings settings{16, 9, 0, 72};
    CalcOpticalFlowFeaturePointGrid(flows, sources, targets, counts, 2, resultSize, frameSize, &settings);
    return true;
}

// ---- Dense neighbour flows ----

std::vector<MediaTime> NeighborFlowRequests(const CQuillaneOpticalFeature& state, const MediaTime& t) {
    MediaTime next;
    GetNeighborFrameTimes(state, t, nullptr, nullptr, &next);
    const int32_t G = state.gpuDeviceCount;
    const int32_t P = state.flowMapsProcessor ? state.flowMapsProcessor->groupCount : 1;
    const int32_t L = state.lookAheadCount;
    // N limits the pairs of a batch and m is the frame step between batches: P = 4 with L = 3
    // gives 13 and 8, with L = 6 it gives 12 and 6.
    const int64_t N = L <= P ? 2 * P + 5 : 2 * L;
    const int64_t m = L <= P ? 2 * P : L;
    const int64_t k = next.TicksPerFrame == 0 ? 0 : next.Ticks / next.TicksPerFrame;
    const MediaTime end = state.FrameRangeEnd();
    std::vector<MediaTime> pairs;
    auto before = [&](const MediaTime& a) { return Media::CompareMediaTime(&a, &end) < 0; };
    const bool scheduled = P > 1 && G > 0 && m != 0 && k % m == 0;
    // The equality picks a single pair in two cases: fewer than three groups on a batch frame, or
    // three and more off it. With P = 4, L = 3 and one device, frame 17 asks for 17-18 alone,
    // while 16, divisible by 8, goes on to the batch.
    if (scheduled == (P < 3)) {
        const MediaTime second = state.FrameOffset(next, 1);
        if (G > 0 && before(second)) {
            pairs.push_back(next);
            pairs.push_back(second);
        }
        return pairs;
    }
    // The cap counts times, two to a pair: 30 allows 15 pairs, so the batch at frame 16 keeps its
    // 13, from 16-17 to 28-29, if the range reaches that far. One device with P = 1 gives 3 and so
    // one pair. Without a device both paths return an empty list.
    const int64_t lmax = P < 3 ? 2 * G + 1 : 30;
    if (lmax < 2) return pairs;
    const int64_t most = std::min<int64_t>(N, lmax / 2);
    for (int64_t i = 0; i < most; ++i) {
        const MediaTime first = state.FrameOffset(next, i);
        if (!before(first)) break;
        pairs.push_back(first);
        pairs.push_back(state.FrameOffset(next, i + 1));
    }
    return pairs;
}

bool CalcOpticalNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* forwardMask,
                             cv::Mat* backward, cv::Mat* backwardMask, const MediaTime& t) {
    MediaTime prev, cur, next;
    GetNeighborFrameTimes(state, t, &prev, &cur, &next);
    const std::vector<MediaTime> requests = NeighborFlowRequests(state, t);
    const int32_t count = static_cast<int32_t>(requests.size());
    // With no flow outputs the work is just queued and the masks stay unwritten. Without a device
    // the call goes on to the full calculation instead.
    if (!forward && !backward && state.gpuDeviceCount > 0) {
        if (count > 0) {
            const HRESULT hr = state.flowMapsProcessor->Request(requests.data(), count);
            if (hr < 0) TESSARY_THROW(hr, "Request");
        }
        return true;
    }
    // The window reaches six frames beyond either neighbour: for cur at frame 100 it runs from 93
    // to 107.
    const MediaTime keepFrom = state.FrameOffset(prev, -6), keepTo = state.FrameOffset(next, 6);
    for (ImageDictionary* d : {&state.processorFlows12, &state.processorFlows21}) {
        std::lock_guard<ImageDictionary> guard(*d);
        // Relies on the dictionary's time order to stop at the first key that is not before
        // keepFrom. Erase hands back the iterator to go on with, as the removed one can't be
        // advanced.
        for (auto it = d->begin(); it != d->end() && Media::CompareMediaTime(&it->first, &keepFrom) < 0;)
            it = d->Erase(it);
        d->EraseAfter(keepTo, false);
    }
    return CalcSimpleCorrectedNeighborOpticalFlow(state.flowMapsProcessor.get(), forward, forwardMask, backward,
                                                  backwardMask, &prev, &cur, &next,
                                                  requests.empty() ? nullptr : requests.data(), count,
                                                  static_cast<uint32_t>(state.flowFlags));
}

bool CalcFeatureNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                             const cv::Mat& opticalForward, const cv::Mat& forwardMask, const cv::Mat& opticalBackward,
                             const cv::Mat& backwardMask, PointList* a, PointList* b, PointList* c, PointList* d,
                             const cv::Size* grid) {
    // Without a forward mask there is nothing to blend by, so the optical flows are ignored and
    // the caller's grid applies.
    if (forwardMask.empty()) return BuildFeatureGridFlows(state, forward, backward, t, a, b, c, d, grid);
    // Local results keep the optical flows readable until both blends are done, even when forward
    // is the same matrix as opticalForward.
    cv::Mat localForward, localBackward;
    // The mask's size replaces grid, because BlendCloseFlow takes equal sizes alone.
    const cv::Size maskGrid = forwardMask.size();
    if (!BuildFeatureGridFlows(state, &localForward, &localBackward, t, a, b, c, d, &maskGrid)) {
        // The optical flows are handed on although the result is false. The pointer test covers an
        // output that is the input matrix itself.
        if (forward && forward != &opticalForward) *forward = opticalForward;
        if (backward && backward != &opticalBackward) *backward = opticalBackward;
        return false;
    }
    const double r = forwardMask.rows, cl = forwardMask.cols;
    // The limit grows with the mask's diagonal: 960 x 540 gives 20 pixels, 256 x 144 about 5.33.
    const float distance = static_cast<float>(20.0 * std::sqrt((r * r + cl * cl) / 1213200.0));
    if (!opticalForward.empty()) BlendCloseFlow(localForward, opticalForward, forwardMask, distance);
    if (!opticalBackward.empty() && !backwardMask.empty())
        BlendCloseFlow(localBackward, opticalBackward, backwardMask, distance);
    if (forward) *forward = localForward;
    if (backward) *backward = localBackward;
    return true;
}

bool CalcRepairedNeighborFlow(CQuillaneOpticalFeature& state, cv::Mat* forward, cv::Mat* backward, const MediaTime& t,
                              bool allowFeatureFallback) {
    cv::Mat f, fm, b, bm;
    // Local matrices are passed even when forward and backward are null, so this call does not
    // take the queue-only path.
    bool ok = CalcOpticalNeighborFlow(state, &f, &fm, &b, &bm, t);
    if (ok) {
        // Both masks are needed, as the repair below treats the two directions in one call.
        if ((state.flowFlags & 1) || fm.empty() || bm.empty()) {
            if (forward) *forward = f;
            if (backward) *backward = b;
        } else {
            cv::Mat rf, rb;
            cv::Mat* outs[2] = {&rf, &rb};
            const cv::Mat* ins[2] = {&f, &b};
            const cv::Mat* masks[2] = {&fm, &bm};
            PyramidalFlowInpaint(outs, nullptr, ins, masks, 2, 0, 0.0f, 0.5f, GetThreadPoolLevel2(), nullptr);
            if (forward) *forward = rf;
            if (backward) *backward = rb;
        }
    } else if (allowFeatureFallback) {
        // Whatever the failed attempt left in f, b and the masks goes along: an empty fm leads to
        // plain grid flows of 256 x 144, a filled one to blending at its size. Without the
        // fallback the outputs stay untouched and the result is false.
        ok = CalcFeatureNeighborFlow(state, forward, backward, t, f, fm, b, bm, nullptr, nullptr, nullptr, nullptr,
                                     nullptr);
    }
    return ok;
}

}  // namespace Orvane::Quillane
