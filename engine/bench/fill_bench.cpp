// The fill chain of a rolling-shutter-corrected frame against OpenCV's Telea inpainting.
// A 1080p BGR frame carries the holes a rolling-shutter remap leaves: a border band of a few
// percent (wider towards the bottom, as a readout skew leaves it) plus scattered pixels.
// Prints median times on the calling thread (no pools) and with the level-1 and level-2 pools,
// and the ratio of each engine figure to cv::inpaint (Telea, radius 3) on the same input:
//   - PerformPhotoInpainter on the frame and mask;
//   - the chain: neighbour frames, then neighbour pixels (8 passes), then PerformPhotoInpainter
//     when holes remain;
//   - PyramidalFlowInpaint of two 960 x 540 flows with 20 % untrusted vectors, against
//     cv::inpaint of their four float channels.
// Asserts nothing.
//
//   fill_bench [runs per measurement]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/System.h"
#include "vision/AverageInpainter.h"
#include "vision/NeighborPixelInpainter.h"
#include "vision/NeighborVideoInpaint.h"
#include "vision/PyramidalFlowInpaint.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPan = 24;  // pixels between neighbouring frames

// A textured scene wider than the frame, so that neighbours can show shifted views.
cv::Mat MakeScene(int rows, int cols) {
    cv::Mat noise(rows, cols, CV_8UC3);
    cv::RNG(17).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat scene;
    cv::GaussianBlur(noise, scene, cv::Size(0, 0), 2.0);
    for (int y = 0; y < rows; ++y) {
        cv::Vec3b* row = scene.ptr<cv::Vec3b>(y);
        for (int x = 0; x < cols; ++x) {
            row[x][0] = cv::saturate_cast<uint8_t>(row[x][0] / 2 + x / 16);
            row[x][1] = cv::saturate_cast<uint8_t>(row[x][1] / 2 + y / 10);
        }
    }
    return scene;
}

// 255 known, 0 uncovered: a left band 1 % wide at the top and 4 % at the bottom, a top band of
// 2 %, and 0.2 % scattered pixels.
cv::Mat MakeRemapMask(int rows, int cols) {
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < rows; ++y) {
        const int band = static_cast<int>(cols * (0.01 + 0.03 * y / rows));
        mask.row(y).colRange(0, band).setTo(0);
    }
    mask.rowRange(0, rows / 50).setTo(0);
    cv::RNG rng(3);
    for (int i = 0; i < rows * cols / 500; ++i) mask.at<uint8_t>(rng.uniform(0, rows), rng.uniform(0, cols)) = 0;
    return mask;
}

// A smooth flow (zoom and shift) with a little noise.
cv::Mat MakeFlow(int rows, int cols, float zoom, uint64_t seed) {
    cv::Mat flow(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            flow.at<cv::Vec2f>(y, x) = cv::Vec2f(zoom * (x - cols / 2) + 3.0f, zoom * (y - rows / 2) - 1.5f);
        }
    }
    cv::Mat noise(rows, cols, CV_32FC2);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0.0, 0.1);
    return flow + noise;
}

// 255 trusted; about 20 % of the vectors untrusted in blobs.
cv::Mat MakeFlowMask(int rows, int cols, uint64_t seed) {
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(255));
    cv::RNG rng(seed);
    while (cv::countNonZero(mask) > rows * cols * 0.8) {
        const int w = rng.uniform(4, 40), h = rng.uniform(4, 40);
        cv::rectangle(mask, cv::Rect(rng.uniform(0, cols - w), rng.uniform(0, rows - h), w, h), cv::Scalar(0),
                      cv::FILLED);
    }
    return mask;
}

// Median wall time in ms of run() over `runs` runs, each after its own untimed setup().
double MedianMs(int runs, const std::function<void()>& setup, const std::function<void()>& run) {
    setup();
    run();  // warm-up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        setup();
        const double t0 = GetTimeSeconds();
        run();
        ms.push_back((GetTimeSeconds() - t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

struct Inputs {
    cv::Mat frame;    // the corrected frame with its uncovered pixels black
    cv::Mat mask;     // 255 covered, 0 uncovered
    cv::Mat hole;     // cv::inpaint's mask: non-zero where to fill
    cv::Mat prev;     // neighbouring frames, the scene kPan pixels to either side
    cv::Mat next;
    cv::Mat base;     // the remap map (identity)
    cv::Mat prevFlow; // offsets from the base into the neighbours, at half size
    cv::Mat nextFlow;
    cv::Mat flows[2];  // 960 x 540 flows and their masks
    cv::Mat flowMasks[2];
};

Inputs MakeInputs() {
    Inputs in;
    const cv::Mat scene = MakeScene(kHeight, kWidth + 2 * kPan);
    in.frame = scene.colRange(kPan, kPan + kWidth).clone();
    in.prev = scene.colRange(0, kWidth).clone();
    in.next = scene.colRange(2 * kPan, 2 * kPan + kWidth).clone();
    in.mask = MakeRemapMask(kHeight, kWidth);
    in.frame.setTo(cv::Scalar::all(0), in.mask == 0);
    in.hole = in.mask == 0;
    in.base.create(kHeight, kWidth, CV_32FC2);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) in.base.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
    }
    in.prevFlow = cv::Mat(kHeight / 2, kWidth / 2, CV_32FC2, cv::Scalar(kPan / 2.0, 0));
    in.nextFlow = cv::Mat(kHeight / 2, kWidth / 2, CV_32FC2, cv::Scalar(-kPan / 2.0, 0));
    for (int i = 0; i < 2; ++i) {
        in.flows[i] = MakeFlow(540, 960, i ? -0.004f : 0.004f, 40 + i);
        in.flowMasks[i] = MakeFlowMask(540, 960, 50 + i);
    }
    return in;
}

struct Figures {
    double photo, telea, chain, pyramid, teleaFlow;
    int chainPhotoCalls;
};

Figures Measure(const Inputs& in, int runs, bool pooled) {
    Figures f{};
    cv::Mat frame, mask, out;
    auto fresh = [&] {
        in.frame.copyTo(frame);
        in.mask.copyTo(mask);
    };
    f.photo = MedianMs(runs, fresh, [&] { PerformPhotoInpainter(mask, frame); });
    f.telea = MedianMs(runs, fresh, [&] { cv::inpaint(frame, in.hole, out, 3.0, cv::INPAINT_TELEA); });

    const cv::Mat* frames[] = {&in.prev, &in.next};
    const cv::Mat* flows[] = {&in.prevFlow, &in.nextFlow};
    int photoCalls = 0;
    f.chain = MedianMs(runs, fresh, [&] {
        SimpleNeighborVideoInpaint(mask, frame, &in.base, frames, flows, 2, {1, 1, 2, 2}, 2, 0);
        if (!NeighborPixelInpainter(mask, frame, 8, pooled)) {
            PerformPhotoInpainter(mask, frame);
            ++photoCalls;
        }
    });
    f.chainPhotoCalls = photoCalls;

    cv::Mat outFlows[2];
    cv::Mat* outs[] = {&outFlows[0], &outFlows[1]};
    const cv::Mat* ins[] = {&in.flows[0], &in.flows[1]};
    const cv::Mat* masks[] = {&in.flowMasks[0], &in.flowMasks[1]};
    f.pyramid = MedianMs(runs, [] {}, [&] {
        PyramidalFlowInpaint(outs, nullptr, ins, masks, 2, 0, 0.0f, 0.5f, pooled ? GetThreadPoolLevel2() : nullptr,
                             nullptr);
    });
    std::vector<cv::Mat> planes[2], holes(2);
    for (int i = 0; i < 2; ++i) {
        cv::split(in.flows[i], planes[i]);
        holes[i] = in.flowMasks[i] == 0;
    }
    f.teleaFlow = MedianMs(runs, [] {}, [&] {
        cv::Mat filled;
        for (int i = 0; i < 2; ++i) {
            for (const cv::Mat& p : planes[i]) cv::inpaint(p, holes[i], filled, 3.0, cv::INPAINT_TELEA);
        }
    });
    return f;
}

void Print(const char* label, const Figures& f) {
    std::printf("%s\n", label);
    std::printf("  PerformPhotoInpainter      %8.2f ms   cv::inpaint %8.2f ms   ratio %.3fx (goal <= 1.0x)\n", f.photo,
                f.telea, f.photo / f.telea);
    std::printf("  neighbour frames + pixels  %8.2f ms   cv::inpaint %8.2f ms   ratio %.3fx (photo fill ran %d times)\n",
                f.chain, f.telea, f.chain / f.telea, f.chainPhotoCalls);
    std::printf("  PyramidalFlowInpaint x 2   %8.2f ms   cv::inpaint %8.2f ms   ratio %.3fx (goal <= 0.5x)\n",
                f.pyramid, f.teleaFlow, f.pyramid / f.teleaFlow);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (Library_Initialize() < 0) {
        std::fprintf(stderr, "framework start failed\n");
        return 1;
    }
    const Inputs in = MakeInputs();
    std::printf("fill_bench: %dx%d BGR frame, %.2f %% uncovered; flows 960x540, %.1f %% untrusted; %d runs\n", kWidth,
                kHeight, 100.0 * cv::countNonZero(in.hole) / (kWidth * kHeight),
                100.0 - 100.0 * cv::countNonZero(in.flowMasks[0]) / (960 * 540), runs);

    // Before the pools exist, every job runs on the calling thread.
    const int openCvThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    Print("1 thread (no pools, OpenCV on one thread):", Measure(in, runs, false));
    cv::setNumThreads(openCvThreads);

    if (ValidateThreadPoolBoxLevel1() < 0 || ValidateThreadPoolBoxLevel2() < 0) {
        std::fprintf(stderr, "thread pools failed\n");
        return 1;
    }
    char label[96];
    std::snprintf(label, sizeof label, "all threads (level-1 pool of %d, OpenCV on %d):",
                  GetThreadPoolLevel1()->GetThreadCount(), openCvThreads);
    Print(label, Measure(in, runs, true));
    Library_Shutdown();
    return 0;
}
