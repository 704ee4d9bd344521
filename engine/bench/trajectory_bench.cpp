// Render time per 1080p frame of the trajectory engine beside the row-correction renderer, on
// the same generated skewed pan (true shutter speed 2) in the same run. Each renderer gets its
// own analysis state, so both pay their tracking and dense flows (Farneback at the 960 x 540
// scan size); the source frames are generated once up front. Prints figures, asserts nothing.
//
//   trajectory_bench [frames]
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "RollingShutterSource.h"
#include "media/ThreadPoolBoxes.h"
#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/UnshearRenderer.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"
#include "runtime/ComServer.h"
#include "runtime/System.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using RollingShutterTesting::BulletMediaMat;
using RollingShutterTesting::CRollingShutterSource;
using RollingShutterTesting::RollingShutterClip;

namespace {

// The frames of a source kept after their first read (a copy per read), so that the timed
// renders do not pay for generating them.
class CCachedSource final : public Orvane::Media::IOcvImageSource {
public:
    explicit CCachedSource(Orvane::Media::IOcvImageSource* inner) : inner_(inner) {}
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime* time, const GUID* format, const cv::Size* size) override {
        if (!time || !format || !size) return E_POINTER;
        const auto key = std::make_tuple(time->Ticks, format->Data1, size->width, size->height);
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = frames_.find(key);
            if (it != frames_.end()) {
                out.Assign(it->second.clone());
                return 0;
            }
        }
        BulletMediaMat m;
        const HRESULT hr = inner_->ReadMat(m, time, format, size);
        if (hr < 0) return hr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            frames_[key] = m.mat.clone();
        }
        out.Assign(m.mat);
        return 0;
    }

private:
    Orvane::Media::IOcvImageSource* inner_;
    std::mutex lock_;
    std::map<std::tuple<int64_t, uint32_t, int, int>, cv::Mat> frames_;
};

class CFarnebackFlow final : public IOpticalFlowCalculator {
public:
    void CalcFlow(int32_t, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to, const MediaTime&,
                  const MediaTime&) override {
        cv::Mat a = from, b = to;
        if (a.channels() == 3) {
            cv::cvtColor(from, a, cv::COLOR_BGR2GRAY);
            cv::cvtColor(to, b, cv::COLOR_BGR2GRAY);
        }
        cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    }
};

constexpr int64_t kTicksPerFrame = 1000, kTicksPerSecond = 30000;
MediaTime Frame(int64_t n) { return {n * kTicksPerFrame, kTicksPerFrame, kTicksPerSecond}; }

struct State {
    State(Orvane::Media::IOcvImageSource* source, int64_t frames, IOpticalFlowCalculator* flow) {
        tools.Initialize(state);
        state.ticksPerFrame = kTicksPerFrame;
        state.ticksPerSecond = kTicksPerSecond;
        state.frameRange = {Frame(0), Frame(frames)};
        state.scanSize = {960, 540};
        state.trackingSource = source;
        state.flowSource = source;
        state.gpuDeviceCount = 0;
        state.flowProcessor = flow;
        state.SetupOpticalFlowProcessor();
    }
    CUnshearTools tools;
    CQuillaneOpticalFeature state;
};

template <class Fn>
double MsPerFrame(int first, int count, Fn&& render) {
    const double t0 = GetTimeSeconds();
    for (int n = first; n < first + count; ++n) render(n);
    return (GetTimeSeconds() - t0) * 1000.0 / count;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    if (Library_Initialize() < 0 || ValidateThreadPoolBoxLevel1() < 0 || ValidateThreadPoolBoxLevel2() < 0) {
        std::fprintf(stderr, "engine start failed\n");
        return 1;
    }
    RollingShutterClip clip;
    clip.render = {1920, 1080};
    clip.speed = 2.0;
    clip.maxFrames = 60;
    clip.path = RollingShutterTesting::SwingingPan(24.0, 8.0, 5.0);
    CRollingShutterSource generated(clip);
    CCachedSource source(&generated);
    const int first = 10, frames = first + count + 12;
    const cv::Size render(1920, 1080);

    // Every frame of the range at every size and format the renders ask for, up front.
    {
        State warm(&source, frames, nullptr);
        for (int n = 0; n < frames; ++n) {
            BulletMediaMat m;
            const MediaTime t = Frame(n);
            for (const GUID& f : {Orvane::Media::MediaFormat_BGR_UNIT8, Orvane::Media::MediaFormat_Gray_UNIT8}) {
                source.ReadMat(m, &t, &f, &render);
                source.ReadMat(m, &t, &f, &warm.state.scanSize);
            }
        }
    }
    CFarnebackFlow flow;
    std::printf("trajectory_bench: %d frames of 1920 x 1080 (scan 960 x 540), speed 2, %d processors\n", count,
                GetProcessorCount());

    State p(&source, frames, &flow);
    CQuillaneUnshearP rowRenderer(&p.state);
    rowRenderer.source = &source;
    rowRenderer.renderSize = render;
    rowRenderer.speed = 2.0f;
    const double rowMs = MsPerFrame(first, count, [&](int n) {
        cv::Mat out;
        rowRenderer.RenderMat(out, nullptr, nullptr, Frame(n), nullptr);
    });

    State t(&source, frames, &flow);
    CQuillaneUnshearT trajectory(&t.state);
    trajectory.source = &source;
    trajectory.renderSize = render;
    trajectory.shutterSpeed = 2.0f;
    trajectory.CommitSettings();
    const double trajectoryMs = MsPerFrame(first, count, [&](int n) {
        cv::Mat out;
        trajectory.RenderMat(out, nullptr, nullptr, Frame(n), nullptr);
    });
    // The same frames again: the final trajectories are reused, no pairs and no solves.
    const double againMs = MsPerFrame(first, count, [&](int n) {
        cv::Mat out;
        trajectory.RenderMat(out, nullptr, nullptr, Frame(n), nullptr);
    });

    std::printf("  row-correction renderer   %8.1f ms/frame\n", rowMs);
    std::printf("  trajectory engine         %8.1f ms/frame  (%.2fx the row-correction renderer)\n", trajectoryMs,
                trajectoryMs / rowMs);
    std::printf("  trajectory, solved times  %8.1f ms/frame  (%.2fx)\n", againMs, againMs / rowMs);
    return 0;
}
