// Fixture of the benchmark code's tests. OpenCV's TBB workers are not instrumented, so under
// ThreadSanitizer OpenCV runs on the calling thread; the bench's own threads stay.
#pragma once

#include <opencv2/core.hpp>

#include "TessaryTest.h"

class BenchTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        savedThreads_ = cv::getNumThreads();
        cv::setNumThreads(1);
#endif
    }
    void TearDown() override {
#if defined(__SANITIZE_THREAD__)
        cv::setNumThreads(savedThreads_);
#endif
        TessaryTest::TearDown();
    }

private:
    int savedThreads_ = 0;
};
