// The per-frame flow work of a rolling-shutter pass against one dense optical flow.
// For 960 x 540 and 1920 x 1080 frames, on one thread (no pools, OpenCV on one thread) and on
// all threads (the level-1 and level-2 pools, OpenCV's own threads), prints median times of:
//   - cv::calcOpticalFlowFarneback of two frames of that size (the reference);
//   - CalcOpticalFlowFeaturePointGrid from 1000 and from 4000 point pairs into 256 x 144
//     (grid 16 x 9, minCells 72), goal at most 0.05x the reference;
//   - UnshearPluger from a backward and a forward flow of the frame size into a flow of the
//     frame size, goal at most 0.5x the reference.
// Asserts nothing.
//
//   rolling_flow_bench [runs per measurement]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/System.h"
#include "vision/FeaturePointGridFlow.h"
#include "vision/UnshearPluger.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

// Median wall time in ms of run() over `runs` runs, after one warm-up run.
double MedianMs(int runs, const std::function<void()>& run) {
    run();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const double t0 = GetTimeSeconds();
        run();
        ms.push_back((GetTimeSeconds() - t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A smooth grey texture, and the same texture moved by a small zoom and shift.
void MakeFrames(int rows, int cols, cv::Mat& prev, cv::Mat& next) {
    cv::Mat noise(rows, cols, CV_8UC1);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, prev, cv::Size(0, 0), 2.0);
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1.004, 0.0, 2.5 - 0.002 * cols, 0.0, 1.004, -1.5 - 0.002 * rows);
    cv::warpAffine(prev, next, move, prev.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
}

// Point pairs of a zoom and shift with a little tracking noise.
void MakePoints(int count, int rows, int cols, std::vector<cv::Point2f>& features, std::vector<cv::Point2f>& tracks) {
    cv::RNG rng(static_cast<uint64_t>(count) * 31 + rows);
    features.clear();
    tracks.clear();
    for (int i = 0; i < count; ++i) {
        const float x = rng.uniform(0.0f, static_cast<float>(cols));
        const float y = rng.uniform(0.0f, static_cast<float>(rows));
        features.emplace_back(x, y);
        tracks.emplace_back(x + 0.004f * (x - cols / 2.0f) + 2.5f + static_cast<float>(rng.gaussian(0.3)),
                            y + 0.004f * (y - rows / 2.0f) - 1.5f + static_cast<float>(rng.gaussian(0.3)));
    }
}

// A backward and a forward flow of horizontal pan with a slow vertical drift.
void MakeFlows(int rows, int cols, cv::Mat& backward, cv::Mat& forward) {
    backward.create(rows, cols, CV_32FC2);
    forward.create(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const float u = 6.0f + 0.002f * x, v = 0.5f - 0.001f * y;
            forward.at<cv::Vec2f>(y, x) = cv::Vec2f(u, v);
            backward.at<cv::Vec2f>(y, x) = cv::Vec2f(-u * 0.98f, -v * 1.02f);
        }
    }
}

struct Figures {
    double farneback;
    double grid1000, grid4000;
    double unshear;
};

Figures Measure(int rows, int cols, int runs) {
    Figures f{};
    cv::Mat prev, next, dense;
    MakeFrames(rows, cols, prev, next);
    f.farneback = MedianMs(runs, [&] { cv::calcOpticalFlowFarneback(prev, next, dense, 0.5, 3, 15, 3, 5, 1.2, 0); });

    const int32_t resultSize[2] = {256, 144};
    const int32_t frameSize[2] = {cols, rows};
    const GridFlowSettings settings{16, 9, 0, 72};
    std::vector<cv::Point2f> features, tracks;
    cv::Mat grid;
    for (int count : {1000, 4000}) {
        MakePoints(count, rows, cols, features, tracks);
        const double ms = MedianMs(runs, [&] {
            CalcOpticalFlowFeaturePointGrid(&grid, features.data(), tracks.data(), static_cast<uint32_t>(count),
                                            resultSize, frameSize, &settings);
        });
        (count == 1000 ? f.grid1000 : f.grid4000) = ms;
    }

    cv::Mat backward, forward, correction;
    MakeFlows(rows, cols, backward, forward);
    const int32_t size[2] = {cols, rows};
    f.unshear = MedianMs(runs, [&] { UnshearPluger(&correction, backward, forward, size, 1.0f, static_cast<float>(rows)); });
    return f;
}

void Print(int rows, int cols, const Figures& f) {
    std::printf("  %4d x %4d  Farneback %8.2f ms\n", cols, rows, f.farneback);
    std::printf("              grid flow, 1000 points  %8.3f ms   ratio %.4fx (goal <= 0.05x)\n", f.grid1000,
                f.grid1000 / f.farneback);
    std::printf("              grid flow, 4000 points  %8.3f ms   ratio %.4fx (goal <= 0.05x)\n", f.grid4000,
                f.grid4000 / f.farneback);
    std::printf("              UnshearPluger           %8.2f ms   ratio %.4fx (goal <= 0.5x)\n", f.unshear,
                f.unshear / f.farneback);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (Library_Initialize() < 0) {
        std::fprintf(stderr, "framework start failed\n");
        return 1;
    }
    const int sizes[2][2] = {{540, 960}, {1080, 1920}};
    std::printf("rolling_flow_bench: %d runs per figure (median)\n", runs);

    // Before the pools exist, every job runs on the calling thread.
    const int openCvThreads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::printf("1 thread (no pools, OpenCV on one thread):\n");
    for (const auto& s : sizes) Print(s[0], s[1], Measure(s[0], s[1], runs));
    cv::setNumThreads(openCvThreads);

    if (ValidateThreadPoolBoxLevel1() < 0 || ValidateThreadPoolBoxLevel2() < 0) {
        std::fprintf(stderr, "thread pools failed\n");
        return 1;
    }
    std::printf("all threads (level-1 pool of %d, OpenCV on %d):\n", GetThreadPoolLevel1()->GetThreadCount(),
                openCvThreads);
    for (const auto& s : sizes) Print(s[0], s[1], Measure(s[0], s[1], runs));
    Library_Shutdown();
    return 0;
}
