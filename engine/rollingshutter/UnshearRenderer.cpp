/*
 * Corrects the skew that a sensor reading its rows one after another leaves in moving pictures.
 * Both entry points take the same path: SpeedAt gives the shutter speed, NeighborFlows the motion
 * to the previous and next frame, and CorrectionFlow turns the two into a displacement field
 * through which the source is remapped. RenderMat reads its own source, handles fields and split
 * views and copies the source when no motion is found; RenderDirectMat works on one whole image
 * and then leaves the target as it was. Speed and motion come from the shared state, which may
 * have to update itself first, so a render is not a read-only use of it.
 */
#include "rollingshutter/UnshearRenderer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "media/MediaGuidNames.h"
#include "media/ParallelCv.h"
#include "media/PixelFormats.h"
#include "media/Splitscreen.h"
#include "media/ThreadPoolBoxes.h"
#include "rollingshutter/RowHelpers.h"
#include "rollingshutter/RowTrajectory.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "vision/FlowField.h"
#include "vision/UnshearPluger.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Both tables are used only for tracing and are indexed without a test, so RenderMat brings its
// values into range first.
constexpr const char* kBorderNames[4] = {"UJBFILMD_None", "UJBFILMD_Inpaint", "UJBFILMD_Reflect", "UJBFILMD_Replicate"};
constexpr const char* kRemapNames[3] = {"QREMPMD_Nearest", "QREMPMD_Linear", "QREMPMD_Cubic"};

// An unknown mode is treated as inpainting, the same fallback SetValue uses.
int32_t BorderMode(int32_t borderFill) { return (borderFill < 0 || borderFill > 3) ? UJBFILMD_Inpaint : borderFill; }

// None and Inpaint both remap with a constant border, so pixels from outside the source come out
// black; for Inpaint they are filled from the neighbour frames afterwards.
int RemapBorder(int32_t mode) {
    switch (mode) {
        case UJBFILMD_Reflect: return cv::BORDER_REFLECT;
        case UJBFILMD_Replicate: return cv::BORDER_REPLICATE;
        default: return cv::BORDER_CONSTANT;
    }
}

cv::Mat Read(Media::IOcvImageSource* source, const MediaTime& t, const GUID& format, const cv::Size& size) {
    if (!source) TESSARY_THROW(E_POINTER, "ReadMat");
    Media::BulletMediaMat m;
    const HRESULT hr = source->ReadMat(m, &t, &format, &size);
    if (hr < 0) TESSARY_THROW(hr, "ReadMat");
    // The image may still be in the making when ReadMat returns, so its pixels must not be used
    // before Join has succeeded.
    if (m.Join() < 0) TESSARY_THROW(E_FAIL, "ReadMat");
    // Copying a cv::Mat copies only its header. The result can share pixels with the source's own
    // image, so callers treat it as read-only.
    return m.mat;
}

}  // namespace

float CQuillaneUnshearP::SpeedAt(const MediaTime& cur, bool* isCmos, const char* failure) {
    *isCmos = true;
    float v = speed;
    // Near zero stands for automatic mode, where the speed around this frame is updated before it
    // is asked for. A fixed speed skips the measurement and leaves isCmos true, so the frame is
    // always corrected.
    if (v < 0.001f) {
        state->UpdateCmosSensorShutterSpeedAround(cur);
        if (!state->GetCmosSensorShutterSpeedAt(cur, &v, isCmos)) TESSARY_THROW(E_INVALIDARG, failure);
    }
    return v;
}

// Tries the dense optical flow first and falls back to the tracked points. It returns true only if
// both flows hold data, and trajectory tells CorrectionFlow that tracks are prepared around t.
bool CQuillaneUnshearP::NeighborFlows(const MediaTime& t, int32_t prepareFrames, cv::Mat& forward, cv::Mat& backward,
                                      bool* trajectory) {
    cv::Mat forwardMask, backwardMask;
    bool have = false;
    *trajectory = false;
    if (useOpticalFlow) {
        try {
            have = CalcOpticalNeighborFlow(*state, &forward, &forwardMask, &backward, &backwardMask, t);
        } catch (IException* e) {
            // The flow processor answers 0x8000FFFF when its worker stored nothing in time
            // (a stalled GL job): this flow kind fails, the tracked points may still serve.
            if (e->GetHResult() != E_UNEXPECTED) throw;
            // The exception is a reference-counted object thrown by pointer, so a handler that
            // does not rethrow it has to release it.
            e->Release();
            // Half-written flows and masks must go, as the fallback below takes them as input and
            // would use them as real data.
            forward.release();
            backward.release();
            forwardMask.release();
            backwardMask.release();
            have = false;
        }
        if (!have) TESSARY_TRACE(DebugLevel_Trace, "CalcOpticalNeighborFlow failed\n");
        // The inequality of the two flags is true at exactly one end of the range. A range of one
        // frame is both first and last and has no inner frames to fit a trajectory to.
        if (have && useFeatureFlow && IsFirstFrameOfRange(*state, t) != IsLastFrameOfRange(*state, t)) {
            // At either end of the range the dense flows reach one neighbour only, which tells
            // the mean motion to it but not the motion during the frame's own readout: the
            // tracks' row trajectory, fitted over the frames inside, does.
            state->PrepareTrackedPoints(t, prepareFrames);
            *trajectory = true;
        }
    }
    if (!have && useFeatureFlow) {
        state->PrepareTrackedPoints(t, prepareFrames);
        // These headers keep the dense flows reachable as inputs while forward and backward are
        // passed as outputs.
        const cv::Mat opticalForward = forward, opticalBackward = backward;
        have = CalcFeatureNeighborFlow(*state, &forward, &backward, t, opticalForward, forwardMask, opticalBackward,
                                       backwardMask, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!have) {
            // The range's first frame has no previous frame: it is corrected from its next
            // one, as the last frame is from its previous one.
            const cv::Size maskGrid = forwardMask.size();
            have = BuildFirstFrameGridFlows(*state, &forward, &backward, t, forwardMask.empty() ? nullptr : &maskGrid);
        }
        if (!have) TESSARY_TRACE(DebugLevel_Trace, "CalcFeatureNeighborFlow failed\n");
        *trajectory = have;
    }
    return have && !forward.empty() && !backward.empty();
}

void CQuillaneUnshearP::CorrectionFlow(const MediaTime& t, float v, const cv::Mat& forward, const cv::Mat& backward,
                                       bool trajectory, cv::Size size, cv::Mat* flow) {
    const int32_t resultSize[2] = {size.width, size.height};
    // From tracked points, the motion during the frame's own readout follows from the tracks of
    // the frames around it (the neighbour flows only give the mean motion over two frames);
    // every row then moves to the middle of the readout, where the middle row stays.
    cv::Mat displacement;
    // The readout is a fraction of the frame interval: a speed of 2 gives 0.5, and rows are then
    // moved to the moment 0.25, its middle.
    const float readout = 1.0f / v;
    // If no trajectory can be fitted, control falls through to the neighbour flows, so a failure
    // here costs accuracy but not the frame.
    if (trajectory && RowTrajectoryDisplacement(*state, t, readout, 0.5f * readout, forward.size(), &displacement)) {
        UnshearDisplacement(flow, displacement, resultSize);
        return;
    }
    // A frame at either end of the range has one neighbour only: the flow to the missing one
    // reads the frame itself and is zero, which would halve the correction. The motion to the
    // missing neighbour is taken as the mirror of the motion to the other one.
    const bool first = IsFirstFrameOfRange(*state, t), last = IsLastFrameOfRange(*state, t);
    // On the first frame a forward motion of (5, 0) gives a backward one of (-5, 0). In a range of
    // one frame neither flow is mirrored, because there is no real neighbour to mirror from.
    const cv::Mat before = first && !last ? cv::Mat(-forward) : backward;
    const cv::Mat after = last && !first ? cv::Mat(-backward) : forward;
    UnshearPluger(flow, before, after, resultSize, readout, static_cast<float>(forward.rows));
}

HRESULT CQuillaneUnshearP::RenderMat(cv::Mat& target, cv::Mat* correctionFlow, cv::Mat* thumbnail, const MediaTime& t,
                                     const bool* fieldFlag) {
    MediaTime cur;
    GetNeighborFrameTimes(*state, t, nullptr, &cur, nullptr);
    bool isCmos = true;
    const float v = SpeedAt(cur, &isCmos, "GetCmosSensorShutterSpeedAt: time range not scanned");
    const bool onlySource = splitscreen == Media::MediaSplitscreenValue_OnlySource;
    const bool compose = splitscreen != GUID_Null && splitscreen != Media::MediaSplitscreenValue_OnlyTarget;
    const int32_t mode = BorderMode(borderFill);
    const int border = RemapBorder(mode);
    const int interpolation = std::clamp(remapIndex, 0, 2);
    // This shares the caller's buffer. If size and type fit, the result is written straight into
    // it; otherwise create allocates a new one, which target receives at the end.
    cv::Mat out = target;

    int32_t code = 0;
    const HRESULT found = MediaGuid2QuillaneFormat(renderFormat, &code);
    if (found < 0) TESSARY_THROW(found, "MediaGuid2QuillaneFormat");
    // Black is worked out for the render format because it is not all zeros in every format, YUV
    // ones for instance.
    cv::Scalar black;
    QuillaneFormatColor2Scalar(code, &black, 0, 0, 0);

    // Tested up front so that the timecode string is not built for each frame when nobody traces.
    if (GetGlobalObserverLevel() & DebugLevel_Info) {
        char name[96];
        const std::string when = Media::SmpteTimecodeString(cur, 0, 0);
        TESSARY_TRACE(DebugLevel_Info, "CQuillaneUnshearP::RenderMat %s %dx%d %s Speed:%f %s %s %s %s\n", when.c_str(),
                      renderSize.width, renderSize.height, isCmos ? "Cmos" : "Ccd", v, kBorderNames[mode],
                      Media::GetMediaGuidName(renderFormat, name, sizeof(name)), kRemapNames[interpolation],
                      state->interlaced ? "Interlace" : "");
    }

    FieldPassIterator it;
    it.state = state;
    it.cur = cur;
    // Without a field flag the passes start as if it were true. The state and time must be set in
    // the iterator before this call.
    InitFieldPasses(it, fieldFlag ? *fieldFlag : true);
    it.SetPassTimes();

    // A sensor that exposes all rows at once needs no correction, so this case is handled like the
    // source-only view. The flow outputs are emptied, so no result of an earlier frame remains in
    // them.
    if (onlySource || !isCmos) {
        do {
            const cv::Mat src = Read(source, it.cur, renderFormat, renderSize);
            if (!it.fieldMode) {
                out = src;
            } else {
                // Allocated at most once: the second field pass finds a matching image and adds
                // its rows to those of the first.
                if (out.empty() || out.size() != renderSize || out.type() != src.type()) out.create(renderSize, src.type());
                CopyFieldRows(it, src, out);
            }
        } while (it.Advance());
        if (correctionFlow) correctionFlow->release();
        if (thumbnail) thumbnail->release();
    } else {
        do {
            const cv::Mat src = Read(source, it.cur, renderFormat, renderSize);
            if (out.empty() || out.dims != 2 || out.size() != renderSize || out.type() != src.type())
                out.create(renderSize, src.type());
            cv::Mat srcView, outView;
            FieldView(srcView, src, it.fieldMode, !it.sourceFirstRows);
            FieldView(outView, out, it.fieldMode, !it.targetEvenRows);
            cv::Mat forward, backward;
            // With the default of 3 GPU devices 24 frames are prepared, with fewer than 2 only
            // one.
            const int32_t prepare = state->gpuDeviceCount < 2 ? 1 : 24;
            bool trajectory = false;
            if (!NeighborFlows(it.cur, prepare, forward, backward, &trajectory)) {
                TESSARY_TRACE(DebugLevel_Info, "Calc Flows failed; Copy Image\n");
                CopyFieldRows(it, src, out);
            } else {
                cv::Mat flow;
                CorrectionFlow(it.cur, v, forward, backward, trajectory, renderSize, &flow);
                // Stored while the flow still has the full render size and frame units; the steps
                // below reduce it to one field and change it for the remap.
                StoreCorrectionFlow(it, correctionFlow, flow, renderSize);
                StoreCorrectionFlowThumbnail(it, thumbnail, flow, renderSize);
                if (it.fieldMode) {
                    cv::Mat field;
                    FieldView(field, flow, true, !it.sourceFirstRows);
                    // The field is a view onto every other row of flow, so it is cloned into a
                    // matrix of its own before flow is replaced and modified.
                    flow = field.clone();
                }
                // Vertical motion is measured in frame rows, but a field has half of them: 4 rows
                // in the frame are 2 in the field.
                const float scale[2] = {1.0f, it.fieldMode ? 0.5f : 1.0f};
                // For a 1920x1080 frame this is {2, 3, 1916, 1074}, for one of its fields {2, 2,
                // 1916, 537}. It is passed on only for the reflect and replicate modes; the others
                // need to see where the flow leaves the picture.
                const int32_t rect[4] = {2, it.fieldMode ? 2 : 3, flow.cols - 4, flow.rows - (it.fieldMode ? 3 : 6)};
                const bool clipped = mode == UJBFILMD_Reflect || mode == UJBFILMD_Replicate;
                FlowForRemap2(&flow, flow, scale, clipped ? rect : nullptr, border == cv::BORDER_REPLICATE ? 1 : 0,
                              GetThreadPoolLevel1());
                ParallelRemap(srcView, outView, flow, cv::noArray(), interpolation, border, black);
                // Runs after the remap since it completes the picture already in outView. Only
                // this mode pays for reading the two neighbour frames.
                if (mode == UJBFILMD_Inpaint) {
                    const cv::Mat previous = Read(source, it.prev, renderFormat, renderSize);
                    const cv::Mat next = Read(source, it.next, renderFormat, renderSize);
                    FillPassFromNeighbors(it, outView, flow, forward, backward, previous, next);
                }
            }
            if (compose) {
                // Done per pass on the views, so in field content each field is composed with its
                // own source rows.
                Media::ComposeSplitscreen(outView, srcView, outView, splitscreen, renderFormat, 5, nullptr, 1);
            }
        } while (it.Advance());
    }
    if (out.empty()) out = Read(source, cur, renderFormat, renderSize);
    target = out;
    return S_OK;
}

HRESULT CQuillaneUnshearP::RenderDirectMat(cv::Mat& target, cv::Mat* correctionFlow, const MediaTime& t,
                                           const cv::Mat& sourceImage, Media::IOcvImageSource* images) {
    MediaTime prev, cur, next;
    GetNeighborFrameTimes(*state, t, &prev, &cur, &next);
    bool isCmos = true;
    const float v = SpeedAt(cur, &isCmos, "GetCmosSensorShutterSpeedAt");
    // S_OK does not mean that target was written: here, and when no flows are found, it keeps what
    // the caller put in it.
    if (!isCmos) return S_OK;
    cv::Mat forward, backward;
    bool trajectory = false;
    if (!NeighborFlows(cur, 3, forward, backward, &trajectory)) return S_OK;
    cv::Mat flow;
    CorrectionFlow(cur, v, forward, backward, trajectory, sourceImage.size(), &flow);
    // Cloned because the next step rewrites flow into the form the remap needs.
    if (correctionFlow) *correctionFlow = flow.clone();
    const float scale[2] = {1.0f, 1.0f};
    FlowForRemap(&flow, flow, scale, 1, GetThreadPoolLevel1());
    ParallelRemap(sourceImage, target, flow, cv::noArray(), std::clamp(remapIndex, 0, 2), cv::BORDER_CONSTANT,
                  cv::Scalar());
    // The border is always remapped as constant here, so filling is the only border mode with an
    // effect, and it needs an image source. Neighbours are read at the size of sourceImage but in
    // renderFormat, so sourceImage has to be in that format too.
    if (images && borderFill == UJBFILMD_Inpaint) {
        const cv::Size s = sourceImage.size();
        const cv::Mat previous = Read(images, prev, renderFormat, s), nextImage = Read(images, next, renderFormat, s);
        FillFromNeighbors(target, flow, forward, backward, previous, nextImage);
    }
    return S_OK;
}

}  // namespace Orvane::Quillane
