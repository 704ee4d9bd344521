// The flow-maps processor and the corrected neighbour flow against plain Farneback flow, on
// consecutive frames of a real clip (848 x 480, grey) and of a generated 1080p pan. Prints:
//   - plain sequential cv::calcOpticalFlowFarneback of every pair, both directions (reference);
//   - the processor with a Farneback calculator: synchronous (goal at most 1.1x the reference)
//     and asynchronous with 2 slots on the level-1 pool, every pair read through GetFlow;
//   - CalcSimpleCorrectedNeighborOpticalFlow (flags 0x103) per frame with the flows in place,
//     as a ratio to one Farneback flow (goal at most 0.5x).
// Asserts nothing.
//
//   flow_maps_bench [clip path] [frames]
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/OcvImageSource.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/System.h"
#include "vision/OpticalFlowMapsProcessor.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using Orvane::Media::MediaTime;

namespace {

// Both the reference loop and FarnebackCalculator call this, so the ratios compare equal work per
// flow: pyramid scale 0.5, 3 levels, window 15, 3 iterations. With flags 0 the old contents of
// flow are not taken as a starting estimate.
void Farneback(const cv::Mat& a, const cv::Mat& b, cv::Mat& flow) {
    cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
}

// Holds no state and ignores the slot and the times, so calls from two slots at once share nothing
// through this object.
class FarnebackCalculator final : public IOpticalFlowCalculator {
public:
    void CalcFlow(int32_t, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to, const MediaTime&,
                  const MediaTime&) override {
        Farneback(from, to, flow);
    }
};

// Frame n lies at n * 1001 / 30000 s, so frame 30 is at 1.001 s. The same n gives the same
// integers each time, which matters because images are stored and flows are requested by these
// times.
MediaTime FrameTime(int64_t n) { return MediaTime{n * 1001, 1001, 30000}; }

// A clip that cannot be opened or a count of 0 gives an empty vector, and a short clip gives fewer
// frames; Run skips what is too short.
std::vector<cv::Mat> ReadClip(const std::string& path, int count) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path);
    cv::Mat frame, grey;
    while (static_cast<int>(frames.size()) < count && capture.read(frame)) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        // The next cvtColor writes into the same grey buffer, so without the clone the stored
        // frames would share one set of pixels.
        frames.push_back(grey.clone());
    }
    return frames;
}

std::vector<cv::Mat> MakePan(int count) {
    cv::Mat noise(1200, 2400, CV_8UC1), texture;
    // The fixed seed gives the same texture on each run, which keeps timings comparable.
    cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 2.5);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < count; ++k) {
        // The matrix maps texture to frame, so the content moves 6 px left and 1.5 px up per
        // frame, starting 40 px inside the texture. The 1200 rows suffice up to k = 53 (119.5 +
        // 1079 = 1198.5); later frames show reflected rows at the bottom.
        const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, -6.0 * k - 40.0, 0, 1, -1.5 * k - 40.0);
        cv::Mat f;
        cv::warpAffine(texture, f, move, cv::Size(1920, 1080), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        frames.push_back(f);
    }
    return frames;
}

double Seconds() { return GetTimeSeconds(); }

void Run(const char* name, const std::vector<cv::Mat>& frames) {
    const int n = static_cast<int>(frames.size());
    // The corrected flow needs a frame on either side, and its mean divides by n - 2, so 3 frames
    // are the least that work.
    if (n < 3) {
        std::printf("%s: fewer than 3 frames, skipped\n", name);
        return;
    }
    const int pairs = n - 1;
    ImageDictionary source;
    for (int k = 0; k < n; ++k) source.Set(FrameTime(k), frames[static_cast<size_t>(k)]);
    Orvane::Media::CImageDictionarySource imageSource(&source);
    FarnebackCalculator calculator;

    // Reference: both directions of every pair, one after another.
    double t0 = Seconds();
    for (int k = 0; k < pairs; ++k) {
        cv::Mat f12, f21;
        Farneback(frames[static_cast<size_t>(k)], frames[static_cast<size_t>(k + 1)], f12);
        Farneback(frames[static_cast<size_t>(k + 1)], frames[static_cast<size_t>(k)], f21);
    }
    const double reference = Seconds() - t0;
    // The reference time covers two flows per pair: 24 frames make 23 pairs and 46 flows.
    const double oneFlow = reference / (2.0 * pairs);

    // Each run gets a new processor and the caller's own empty maps, so the asynchronous run
    // cannot pick up flows the synchronous one stored. The clock starts after the setup and is
    // read before the processor is destroyed.
    auto runProcessor = [&](bool asynchronous, int32_t groups, ImageDictionary& m12, ImageDictionary& m21) {
        COcvOpticalFlowMapsProcessor p(n, 0);
        p.calculator = &calculator;
        p.map12 = &m12;
        p.map21 = &m21;
        p.imageSource = &imageSource;
        p.format = Orvane::Media::MediaFormat_Gray_UNIT8;
        p.asynchronous = asynchronous;
        p.groupCount = groups;
        p.pool = asynchronous ? GetThreadPoolLevel1() : nullptr;
        const double start = Seconds();
        if (asynchronous) {
            // The times go in as a flat list of pairs, 0 1, 1 2, 2 3 and so on, and Request gets
            // the number of times, not of pairs: 46 for 24 frames.
            std::vector<MediaTime> ahead;
            for (int k = 0; k < pairs; ++k) {
                ahead.push_back(FrameTime(k));
                ahead.push_back(FrameTime(k + 1));
            }
            p.Request(ahead.data(), static_cast<int32_t>(ahead.size()));
        }
        // Every pair is read back in order, so the asynchronous time includes waiting for the
        // results and not just queueing them.
        for (int k = 0; k < pairs; ++k) {
            const MediaTime a = FrameTime(k), b = FrameTime(k + 1);
            cv::Mat f12, f21;
            if (p.GetFlow(&f12, &f21, &a, &b) < 0) std::printf("GetFlow failed\n");
        }
        return Seconds() - start;
    };
    ImageDictionary s12, s21, a12, a21;
    const double sync = runProcessor(false, 1, s12, s21);
    const double async2 = runProcessor(true, 2, a12, a21);

    // Corrected neighbour flow with the flows in place.
    COcvOpticalFlowMapsProcessor p(n, 0);
    // No calculator, image source or pool is set here: this stage works from the maps of the
    // synchronous run, which therefore has to come first.
    p.map12 = &s12;
    p.map21 = &s21;
    p.asynchronous = false;
    int accepted = 0;
    t0 = Seconds();
    // The first and last frames lack a neighbour, which leaves n - 2 calls.
    for (int k = 1; k < n - 1; ++k) {
        const MediaTime prev = FrameTime(k - 1), cur = FrameTime(k), next = FrameTime(k + 1);
        cv::Mat fn, mn, fp, mp;
        accepted += CalcSimpleCorrectedNeighborOpticalFlow(&p, &fn, &mn, &fp, &mp, &prev, &cur, &next, nullptr, 0, 0x103);
    }
    const double corrected = (Seconds() - t0) / (n - 2);

    std::printf("%s: %d frames %dx%d\n", name, n, frames[0].cols, frames[0].rows);
    std::printf("  Farneback, sequential, both directions  %8.1f ms per pair\n", 1000.0 * reference / pairs);
    std::printf("  processor synchronous                   %8.1f ms per pair  %.2fx (goal <= 1.1x)\n",
                1000.0 * sync / pairs, sync / reference);
    std::printf("  processor asynchronous, 2 slots         %8.1f ms per pair  %.2fx\n", 1000.0 * async2 / pairs,
                async2 / reference);
    std::printf("  corrected neighbour flow (0x103)        %8.1f ms per frame %.2fx one flow (goal <= 0.5x), %d/%d accepted\n",
                1000.0 * corrected, corrected / oneFlow, accepted, n - 2);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string clip = argc > 1 ? argv[1] : "../shared/clips/gopro_max-heromode.mp4";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 24;
    // The pools must be up before Run, which takes the level-1 pool for its asynchronous pass.
    if (Library_Initialize() < 0 || ValidateThreadPoolBoxLevel1() < 0 || ValidateThreadPoolBoxLevel2() < 0) {
        std::printf("start failed\n");
        return 1;
    }
    Run("real clip", ReadClip(clip, frames));
    // Larger frames, so fewer of them: 24 becomes 14. The added 2 keeps a request for 2 frames at
    // the minimum of 3.
    Run("generated 1080p pan", MakePan(frames / 2 + 2));
    Library_Shutdown();
    return 0;
}
