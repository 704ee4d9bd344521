// The neighbour-pixel inpainter: the fill rule, pass budget, checks, and pooled passes that
// do not depend on the threads' timing.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

#include "FillTestSupport.h"
#include "vision/NeighborPixelInpainter.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;

namespace {

class NeighborPixelInpainterTest : public FillTest {};

TEST_F(NeighborPixelInpainterTest, LonePixelTakesTheMeanInOnePass) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled);
        cv::Mat image(5, 5, CV_8UC1, cv::Scalar(0));
        const uint8_t around[8] = {10, 10, 10, 10, 20, 20, 20, 20};
        int i = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx || dy) image.at<uint8_t>(2 + dy, 2 + dx) = around[i++];
            }
        }
        image.at<uint8_t>(2, 2) = 99;
        cv::Mat mask(5, 5, CV_8UC1, cv::Scalar(255));
        mask.at<uint8_t>(2, 2) = 0;
        EXPECT_TRUE(NeighborPixelInpainter(mask, image, 1, pooled));
        EXPECT_EQ(image.at<uint8_t>(2, 2), 15);
        EXPECT_EQ(mask.at<uint8_t>(2, 2), 255);
    }
}

// A 3 x 3 hole closes in the first pass, for every image type; sums truncate.
TEST_F(NeighborPixelInpainterTest, SmallHoleClosesInOnePass) {
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC3, CV_32FC2}) {
        for (bool pooled : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (pooled ? " pooled" : ""));
            cv::Mat image(64, 48, type, cv::Scalar::all(77));
            cv::Mat mask(64, 48, CV_8UC1, cv::Scalar(255));
            const cv::Rect hole(20, 36, 3, 3);  // inside a block of 16 rows
            image(hole).setTo(cv::Scalar::all(3));
            mask(hole).setTo(0);
            EXPECT_TRUE(NeighborPixelInpainter(mask, image, 1, pooled));
            EXPECT_EQ(cv::countNonZero(mask == 255), 64 * 48);
            cv::Mat diff;
            cv::absdiff(image, cv::Scalar::all(77), diff);
            EXPECT_EQ(cv::norm(diff, cv::NORM_INF), 0.0);
        }
    }
}

TEST_F(NeighborPixelInpainterTest, NothingToFillOrNoBudget) {
    cv::Mat image = RandomMat(20, 20, CV_8UC3, 0, 255, 3);
    const cv::Mat before = image.clone();
    cv::Mat empty(20, 20, CV_8UC1, cv::Scalar(0));
    EXPECT_FALSE(NeighborPixelInpainter(empty, image, 5, true));
    EXPECT_EQ(cv::countNonZero(empty), 0);
    EXPECT_TRUE(SameBytes(image, before));

    cv::Mat holes(20, 20, CV_8UC1, cv::Scalar(255));
    holes.at<uint8_t>(5, 5) = 0;
    EXPECT_FALSE(NeighborPixelInpainter(holes, image, 0, false));
    EXPECT_EQ(holes.at<uint8_t>(5, 5), 0);
    EXPECT_TRUE(SameBytes(image, before));

    cv::Mat full(20, 20, CV_8UC1, cv::Scalar(1));
    EXPECT_TRUE(NeighborPixelInpainter(full, image, 1, false));
    EXPECT_TRUE(SameBytes(image, before));
}

// A hole in the top-left corner grows closed from its bottom-right side, a little per pass:
// one pass leaves holes, and the call completes within a larger budget.
TEST_F(NeighborPixelInpainterTest, PassesRepeatUntilComplete) {
    for (bool pooled : {false, true}) {
        cv::Mat image(40, 40, CV_8UC3, cv::Scalar::all(120));
        cv::Mat mask(40, 40, CV_8UC1, cv::Scalar(255));
        mask(cv::Rect(0, 0, 20, 20)).setTo(0);
        cv::Mat once = mask.clone(), image1 = image.clone();
        EXPECT_FALSE(NeighborPixelInpainter(once, image1, 1, pooled));
        EXPECT_GT(cv::countNonZero(once == 0), 0);
        EXPECT_TRUE(NeighborPixelInpainter(mask, image, 40, pooled));
        EXPECT_EQ(cv::countNonZero(mask == 0), 0);
    }
}

TEST_F(NeighborPixelInpainterTest, RefusesSizesAndFormats) {
    cv::Mat image(10, 10, CV_8UC3, cv::Scalar::all(0));
    cv::Mat mask(10, 10, CV_8UC1, cv::Scalar(0));
    cv::Mat shortMask(9, 10, CV_8UC1, cv::Scalar(0));
    cv::Mat wideMask(10, 10, CV_8UC3, cv::Scalar::all(0));
    cv::Mat grey16(10, 10, CV_16UC1, cv::Scalar(0));
    EXPECT_EQ(Thrown([&] { NeighborPixelInpainter(shortMask, image, 1, false); }),
              std::make_pair(E_INVALIDARG, std::string("size differs")));
    EXPECT_EQ(Thrown([&] { NeighborPixelInpainter(wideMask, image, 1, false); }),
              std::make_pair(E_INVALIDARG, std::string("mask format")));
    EXPECT_EQ(Thrown([&] { NeighborPixelInpainter(mask, grey16, 1, true); }),
              std::make_pair(E_NOT_SUPPORTED_BY_INSTANCE, std::string("image format")));
}

// Pooled passes over a 1080p frame with holes that cross block edges: the same input gives
// the same result every run, and a result as complete as on the calling thread.
TEST_F(NeighborPixelInpainterTest, PooledRunsAgree) {
    const cv::Mat image = RandomMat(1080, 1920, CV_8UC3, 0, 255, 21);
    cv::Mat mask(1080, 1920, CV_8UC1, cv::Scalar(255));
    cv::RNG rng(5);
    for (int i = 0; i < 400; ++i) {
        const int y = rng.uniform(0, 1070), x = rng.uniform(0, 1900);
        cv::rectangle(mask, cv::Rect(x, y, rng.uniform(1, 12), rng.uniform(1, 12)), cv::Scalar(0), cv::FILLED);
    }
    for (int y = 15; y < 1080; y += 16) mask.row(y).colRange(100, 140).setTo(0);  // on the block edges
    cv::Mat firstImage, firstMask;
    for (int run = 0; run < 4; ++run) {
        cv::Mat im = image.clone(), m = mask.clone();
        EXPECT_TRUE(NeighborPixelInpainter(m, im, 8, true));
        if (run == 0) {
            firstImage = im;
            firstMask = m;
        } else {
            EXPECT_TRUE(SameBytes(im, firstImage)) << "run " << run;
            EXPECT_TRUE(SameBytes(m, firstMask)) << "run " << run;
        }
    }
}

}  // namespace
