/*
 * Drives one corrected render from settings to output image. CommitSettings moves the staged
 * settings into the applied snapshot and drops results computed under the old ones; RenderMat then
 * takes its window shape from that snapshot, so it refuses to run before a first commit. Each
 * field pass solves trajectories into the engine's stores, gathers them into the window's samples,
 * integrates those into poses, and remaps the source through the map built from them. Footage
 * whose measured readout is fast enough skips all this and is passed through. Stores persist
 * between renders, so a frame with a final trajectory need not be solved again.
 */
#include "rollingshutter/trajectory/TrajectoryEngine.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "media/MediaGuidNames.h"
#include "media/ParallelCv.h"
#include "media/ThreadPoolBoxes.h"
#include "rollingshutter/RowHelpers.h"
#include "rollingshutter/trajectory/TrajectoryMap.h"
#include "rollingshutter/trajectory/TrajectorySolver.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "vision/FlowField.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// The do/while makes the throw a single statement, usable after an unbraced if. The location says
// "RenderMat" even when the throw comes from the Read helper, while __LINE__ is that of the place
// of use.
#define UNSHEAR_T_THROW(code, text)                                                            \
    do {                                                                                       \
        const ::Orvane::Tessary::SourceLocation where_{"OcvQuillaneUnshearT", __LINE__, "RenderMat"}; \
        throw ::Orvane::Tessary::CreateException((code), &where_, (text));                     \
    } while (0)

LensProfile AppliedLensDefault() {
    LensProfile lens{};
    lens.keepFocal = 1;
    return lens;
}

// Join must succeed before m.mat is handed out. The returned cv::Mat is a counted header on the
// same pixels, not a deep copy.
cv::Mat Read(Media::IOcvImageSource* source, const MediaTime& t, const GUID& format, const cv::Size& size) {
    if (!source) UNSHEAR_T_THROW(E_POINTER, "ReadMat");
    Media::BulletMediaMat m;
    const HRESULT hr = source->ReadMat(m, &t, &format, &size);
    if (hr < 0) UNSHEAR_T_THROW(hr, "ReadMat");
    const HRESULT joined = m.Join();
    if (joined < 0) UNSHEAR_T_THROW(joined, "Join");
    return m.mat;
}

// Steps n whole frames, backwards when n is negative: with 1001 ticks per frame, n = -5 subtracts
// 5005 ticks.
MediaTime Frames(const MediaTime& t, int64_t n) { return {t.Ticks + n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}; }

}  // namespace

// The clamps keep a negative count from turning into a huge size_t. Shape and frame size are kept
// as pointers, so both must outlive the window and later changes to them show through it.
TrajectoryWindow::TrajectoryWindow(const TrajectoryWindowShape* s, const cv::Size* size)
    : samples(static_cast<size_t>(std::max(s->frames, 0)) * static_cast<size_t>(std::max(s->bands, 0))),
      path(s->bands),
      shape(s),
      frameSize(size) {}

// Comparison is exact, without tolerance: the smallest change in a value counts as a new lens and
// makes CommitSettings empty the stores.
bool EqualLensProfile(const LensProfile& a, const LensProfile& b) {
    if (a.width != b.width || a.height != b.height || a.cx != b.cx || a.cy != b.cy || a.fx != b.fx || a.fy != b.fy)
        return false;
    for (int i = 0; i < 6; ++i)
        if (a.coef[i] != b.coef[i]) return false;
    return a.keepFocal == b.keepFocal && a.LensType == b.LensType;
}

CQuillaneUnshearT::CQuillaneUnshearT(CQuillaneOpticalFeature* featureState)
    : state(featureState), appliedSourceLens(AppliedLensDefault()), appliedTargetLens(AppliedLensDefault()) {}

IThreadPool* CQuillaneUnshearT::Pool() const { return pool ? pool : GetThreadPoolLevel1(); }

void CQuillaneUnshearT::CommitSettings() {
    // Unchanged settings leave here so that the stored trajectories survive. The applied shape
    // starts at 0 x 0, so a first commit with the default 10 x 19 gets past this test.
    if (applied.frames == windowFrames && applied.bands == bandsPerFrame && appliedIterations == maxIterations &&
        appliedUseTrackedPoints == useTrackedPoints && EqualLensProfile(appliedSourceLens, sourceLens) &&
        EqualLensProfile(appliedTargetLens, targetLens))
        return;
    applied.frames = windowFrames;
    applied.bands = bandsPerFrame;
    appliedIterations = maxIterations;
    appliedUseTrackedPoints = useTrackedPoints;
    appliedSourceLens = sourceLens;
    appliedTargetLens = targetLens;
    // Samples are laid out K per frame, so an entry solved under another K would shift every frame
    // after it in an assembled window; stale lenses or points would likewise mix two solutions.
    frameTrajectories.Clear();
    finalTrajectories.Clear();
    statisticsMap.Clear();
    pointCache.Clear();
    nextPointCache.Clear();
}

void AssembleWindowSamples(CQuillaneUnshearT& engine, TrajectoryWindow& window, const MediaTime& time,
                           bool preferFinal) {
    const int32_t N = engine.applied.frames;
    if (N < 2) return;
    size_t write = 0;
    // The window leans to the past: for N = 10, k runs 0 to 8 and the offsets -5 to +3, with the
    // frame itself at k = 5.
    for (int32_t k = 0; k <= N - 2; ++k) {
        const MediaTime tk = Frames(time, k - N / 2);
        std::vector<TrajectorySample> stored;
        // The short-circuit makes the per-frame solution a fallback, read when no final one is
        // stored for that time.
        const bool found = preferFinal ? (engine.finalTrajectories.Get(tk, stored) || engine.frameTrajectories.Get(tk, stored))
                                       : engine.frameTrajectories.Get(tk, stored);
        if (!found) continue;
        if (window.samples.size() < write + stored.size()) window.samples.resize(write + stored.size());
        std::copy(stored.begin(), stored.end(), window.samples.begin() + static_cast<std::ptrdiff_t>(write));
        write += stored.size();
        // Trimming after each copy drops what the vector held beyond the gathered samples,
        // including the zeros it was built with.
        window.samples.resize(write);
    }
}

HRESULT CQuillaneUnshearT::RenderMat(cv::Mat& out, cv::Mat* previewA, cv::Mat* previewB, const MediaTime& t,
                                     TrajectoryWindow* window) {
    // A window below three frames stores no trajectory for the solved time.
    if (applied.frames < 3 || applied.bands < 1) UNSHEAR_T_THROW(E_INVALIDARG, "window shape");
    const uint32_t level = GetGlobalObserverLevel();
    TrajectoryWindow local(&applied, &state->scanSize);
    TrajectoryWindow& w = window ? *window : local;

    MediaTime cur;
    GetNeighborFrameTimes(*state, t, nullptr, &cur, nullptr);
    float v = shutterSpeed;
    bool isCmos = true;
    // A fixed speed skips measurement, the lower clamp and the Ccd test, so it goes through the
    // correction whatever its value.
    if (v < 0.001f) {
        state->UpdateCmosSensorShutterSpeedAround(cur);
        bool measuredCmos = true;
        if (!state->GetCmosSensorShutterSpeedAt(cur, &v, &measuredCmos))
            UNSHEAR_T_THROW(E_INVALIDARG, "GetCmosSensorShutterSpeedAt: time range not scanned");
        // The speed divides the row time, so 1.05 limits the readout to 1 / 1.05, about 0.95 of a
        // frame period, and rows of one frame never reach into the next.
        v = std::max(v, 1.05f);
        isCmos = v < kCmosSpeedLimit;
    }
    w.shutterSpeed = v;

    if (level & DebugLevel_Info) {
        char name[96];
        const std::string when = Media::SmpteTimecodeString(cur, 0, 0);
        TESSARY_TRACE(DebugLevel_Info, "CQuillaneUnshearT::RenderMat %s %dx%d %s Speed:%f %s %s Remap:%d %s\n",
                      when.c_str(), renderSize.width, renderSize.height, isCmos ? "Cmos" : "Ccd", v,
                      borderFill ? "Border-Fill" : "", Media::GetMediaGuidName(renderFormat, name, sizeof(name)),
                      remapInterpolation, state->interlaced ? "Interlace" : "");
    }

    FieldPassIterator it;
    it.state = state;
    it.cur = cur;
    InitFieldPasses(it, w.fieldPasses);
    it.SetPassTimes();

    cv::Mat target;
    if (isCmos) {
        // With every output null, this call matters just for what it leaves in the feature state
        // before the passes ask for repaired flows.
        if (borderFill) CalcOpticalNeighborFlow(*state, nullptr, nullptr, nullptr, nullptr, cur);
        const cv::Size working(renderSize.width, it.fieldMode ? renderSize.height / 2 : renderSize.height);
        const int32_t N = applied.frames;
        do {
            const cv::Mat src = Read(source, it.cur, renderFormat, renderSize);
            // Pairs must be collected before the solve, which takes them from w.frames. Both steps
            // are skipped when a final trajectory is stored and preferred.
            if (!(finalTrajectories.Contains(it.cur) && w.preferFinal)) {
                CollectPointPairs(*this, w.frames, it.cur, -N / 2, N, nullptr, nullptr);
                SolveTrajectory(*this, w, it.cur);
            }
            AssembleWindowSamples(*this, w, it.cur, w.preferFinal);
            // A caller's window may have been built under an earlier K, so the path gets the
            // applied one before it integrates.
            w.path.bandsPerFrame = applied.bands;
            w.path.Integrate(w.samples);
            cv::Mat map;
            // The map has the pass's rows but its displacements are in full render pixels, which
            // is what the previews are given.
            BuildRenderMap(*this, map, working, w, &renderSize);
            StoreCorrectionFlow(it, previewA, map, renderSize);
            StoreCorrectionFlowThumbnail(it, previewB, map, renderSize);
            if (statistics) {
                // The lock covers the sampling as well, because the overlay being written lives
                // inside the shared map.
                std::lock_guard<TrajectoryStatisticsMap> guard(statisticsMap);
                SampleFlowProfile(map, statisticsMap.GetOrCreate(it.cur).overlay, 1.0f);
            }
            // Allocation happens on a mismatch alone; in field mode the second pass must find the
            // first field's rows still in place.
            if (target.empty() || target.size() != src.size() || target.type() != src.type())
                target.create(src.size(), src.type());
            cv::Mat srcView, targetView;
            FieldView(srcView, src, it.fieldMode, !it.sourceFirstRows);
            FieldView(targetView, target, it.fieldMode, !it.targetEvenRows);
            // Without a fitting map the source rows go through uncorrected. The continue jumps to
            // it.Advance(), so the other field is still processed.
            if (map.empty() || map.size() != srcView.size()) {
                srcView.copyTo(targetView);
                continue;
            }
            cv::Mat remap;
            // A field has half the rows, so a vertical shift of 10 render pixels becomes 5 field
            // rows; horizontal shifts stay as they are.
            const float scale[2] = {1.0f, it.fieldMode ? 0.5f : 1.0f};
            FlowForRemap(&remap, map, scale, 1, Pool());
            // Positions outside the source sample as zero. Those pixels stay that way unless the
            // border fill below replaces them, so the fill has to follow the remap.
            ParallelRemap(srcView, targetView, remap, cv::noArray(), remapInterpolation, cv::BORDER_CONSTANT,
                          cv::Scalar());
            if (borderFill) {
                const cv::Mat previous = Read(source, it.prev, renderFormat, renderSize);
                const cv::Mat next = Read(source, it.next, renderFormat, renderSize);
                cv::Mat forward, backward;
                CalcRepairedNeighborFlow(*state, &forward, &backward, it.cur, true);
                FillPassFromNeighbors(it, targetView, remap, forward, backward, previous, next);
            }
        } while (it.Advance());
    } else {
        do {
            const cv::Mat src = Read(source, it.cur, renderFormat, renderSize);
            if (it.fieldMode) {
                if (target.empty() || target.size() != src.size() || target.type() != src.type())
                    target.create(src.size(), src.type());
                CopyFieldRows(it, src, target);
            } else {
                // Progressive frames are passed on by header, without copying pixels; field mode
                // needs its own buffer because two passes write into it.
                target = src;
            }
        } while (it.Advance());
        // No correction took place, so previews and samples from an earlier render are emptied
        // rather than left to look current.
        if (previewA) previewA->release();
        if (previewB) previewB->release();
        w.samples.clear();
    }
    if (target.empty()) target = Read(source, cur, renderFormat, renderSize);
    // Assigned last: a throw during the passes leaves the caller's image as it was, though the
    // previews may already have changed.
    out = target;
    return S_OK;
}

}  // namespace Orvane::Quillane
